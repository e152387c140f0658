// The mail routes' reads that decide which server takes an address, what it
// is told or what the caller is answered: each failed read is the route's
// 500, with no agent call and no row changed.

#include <gtest/gtest.h>

#include <string>

#include "db/record.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "models/mail.h"
#include "support/read_faults.h"

namespace zorvik::testing {
namespace {

// Sends requests to the mail, MTA-STS and TLS-RPT routes while one chosen database read is made to
// fail, and compares the error each route gives. SetUp builds one customer whose domain
// one.example has a mailbox, a forwarder and a catch-all, with web1 as its own server and gw1 as
// the gateway. Each case pairs a piece of SQL with a request and the expected message, and
// expect_each_fails runs the table. The cases share those stored rows, so a later case relies on
// the earlier ones having changed nothing.
class MailReadFaultTest : public ReadFaultTest {
 protected:
  void SetUp() override {
    ReadFaultTest::SetUp();
    // The MTA-STS and TLS-RPT cases read this table, so it joins the base fixture's list.
    watched_.push_back("panel_settings");
    // The split layout: a gateway receives, the domain's own server stores.
    web_ = agent_server(agent_, "web1", "web,dns");
    (void)agent_server(agent_, "gw1", "mail_gateway");
    // No agent reply is scripted in this file, because every request has to end at its failed
    // read.
    agent_.strict();
    // The package grants what the customer's requests need, so that they get as far as the read
    // under test instead of being refused for a missing permission.
    models::Package pkg;
    pkg.perm_create_mailboxes = true;
    pkg.perm_create_forwarders = true;
    pkg.perm_catch_all = true;
    pkg.mail_enabled = true;
    const auto package = h_.package(pkg);
    cust_ = h_.customer();
    const auto sub = h_.subscription(cust_, package);
    // The subscription is created without naming a server, so it is tied to web1 here, the same
    // server the site and domain are given.
    ASSERT_TRUE(
        pool().exec("UPDATE subscriptions SET server_id = $1 WHERE id = $2", {web_.id, sub.id}));
    const auto site = h_.site(sub, web_.id, "one.example", "web_1_mail");
    domain_id_ = h_.domain(site, web_.id).id;
    models::Mailbox box{.subscription_id = sub.id,
                        .customer_id = cust_.id,
                        .email = "box@one.example",
                        .domain = "one.example",
                        .quota_mb = 100,
                        .active = true};
    ASSERT_TRUE(db::insert(pool(), box, {.as_given = {&models::Mailbox::active}}));
    // The insert has put the new row's id into box. The URL helpers are built on these ids, so
    // each one is taken only after its insert succeeded.
    mailbox_id_ = box.id;
    models::Forwarder fw{.subscription_id = sub.id,
                         .customer_id = cust_.id,
                         .source = "info@one.example",
                         .destination = "a@x.example"};
    ASSERT_TRUE(db::insert(pool(), fw));
    forwarder_id_ = fw.id;
    models::CatchAll all{.subscription_id = sub.id,
                         .customer_id = cust_.id,
                         .domain = "one.example",
                         .destination = "all@x.example"};
    ASSERT_TRUE(db::insert(pool(), all));
    catch_all_id_ = all.id;
  }

  std::string mailbox() const { return "/api/v1/email/mailboxes/" + std::to_string(mailbox_id_); }
  std::string forwarder() const {
    return "/api/v1/email/forwarders/" + std::to_string(forwarder_id_);
  }
  // The rest must bring its own leading slash: with id 7, "/mta-sts/enable" gives
  // /api/v1/domains/7/mta-sts/enable.
  std::string domain(std::string_view rest) const {
    return "/api/v1/domains/" + std::to_string(domain_id_) + std::string(rest);
  }

  models::Server web_;
  models::Customer cust_;
  uint64_t domain_id_ = 0, mailbox_id_ = 0, forwarder_id_ = 0, catch_all_id_ = 0;
};

// These pieces of SQL text pick the read that fails, so they must stay in step with the wording of
// the queries behind the routes.
constexpr const char* kDomainID = "SELECT id FROM domains WHERE name";
constexpr const char* kLayout = "SELECT mail_server_id FROM domains WHERE id = $1 LIMIT 1";
constexpr const char* kGateway = "(roles LIKE $2 OR roles LIKE $3)";
constexpr const char* kStorageHost = "SELECT s.hostname FROM domains d JOIN servers s";
// This names only the table, so the request decides which setting is meant. MTA-STS enable with an
// mx list fails on the certificate contact, while the same call with an empty object fails on the
// mail host name.
constexpr const char* kSettings = "FROM panel_settings";

TEST_F(MailReadFaultTest, TheReadsThatChooseTheServerFailAsTheRoute) {
  // Both new addresses differ from the stored box@ and info@, so a create does not collide with a
  // row from SetUp.
  const std::string new_box = R"({"email":"new@one.example","password":"Gx7#kP2!wQ9zLm"})";
  const std::string new_fw = R"({"source":"sales@one.example","destination":"b@x.example"})";
  // The same failed read can carry a different message per route: a failed layout read is "failed
  // to resolve mail agent for domain" on mailbox create but "failed to read the domain's mail
  // layout" on mailbox delete. The mailbox is deleted in two cases, and the second needs the row
  // the first one left in place.
  const Case cases[] = {
      {"mailbox create: the domain's id", kDomainID, "POST", "/api/v1/email/mailboxes", new_box,
       "failed to look up the mail domain"},
      {"mailbox create: the domain's layout", kLayout, "POST", "/api/v1/email/mailboxes", new_box,
       "failed to resolve mail agent for domain"},
      {"mailbox create: the mail gateway", kGateway, "POST", "/api/v1/email/mailboxes", new_box,
       "failed to resolve mail agent for domain"},
      {"forwarder update: the mail gateway", kGateway, "PUT", forwarder(),
       R"({"destination":"c@x.example"})", "failed to resolve mail agent for domain"},
      {"mailbox create: the storage host", kStorageHost, "POST", "/api/v1/email/mailboxes",
       new_box, "failed to resolve mail agent for domain"},
      {"mailbox quota: the domain's id", kDomainID, "PUT", mailbox(), R"({"quota_mb":200})",
       "failed to look up the mail domain"},
      {"mailbox password: the domain's id", kDomainID, "PUT", mailbox() + "/password",
       R"({"password":"Hq8$mR3!xT7vNp"})", "failed to look up the mail domain"},
      {"mailbox delete: the domain's id", kDomainID, "DELETE", mailbox(), "",
       "failed to look up the mail domain"},
      {"mailbox delete: the domain's layout", kLayout, "DELETE", mailbox(), "",
       "failed to read the domain's mail layout"},
      {"forwarder create: the domain's id", kDomainID, "POST", "/api/v1/email/forwarders", new_fw,
       "failed to look up the mail domain"},
      {"forwarder create: the domain's layout", kLayout, "POST", "/api/v1/email/forwarders",
       new_fw, "failed to read the domain's mail layout"},
      {"forwarder update: the domain's layout", kLayout, "PUT", forwarder(),
       R"({"destination":"c@x.example"})", "failed to read the domain's mail layout"},
      {"forwarder delete: the domain's id", kDomainID, "DELETE", forwarder(), "",
       "failed to look up the mail domain"},
      {"catch-all delete: the domain's layout", kLayout, "DELETE",
       "/api/v1/email/catchalls/" + std::to_string(catch_all_id_), "",
       "failed to read the domain's mail layout"},
      {"MTA-STS enable: the certificate contact", kSettings, "POST", domain("/mta-sts/enable"),
       R"({"mx":["mx.one.example"]})", "failed to read the certificate contact"},
      {"MTA-STS enable: the mail host name", kSettings, "POST", domain("/mta-sts/enable"), "{}",
       "failed to read the mail host name"},
      {"MTA-STS view: the mail host name", kSettings, "GET", domain("/mta-sts"), "",
       "failed to read the mail host name"},
      {"TLS-RPT enable: the report address", kSettings, "POST", domain("/tls-rpt/enable"), "{}",
       "failed to read the certificate contact"},
      {"TLS-RPT view: the report address", kSettings, "GET", domain("/tls-rpt"), "",
       "failed to read the certificate contact"},
      {"MTA-STS view: the caller's domain", R"(FROM "domains")", "GET", domain("/mta-sts"), "",
       "failed to look up the domain"},
  };
  expect_each_fails(cases, bearer_of(cust_.user_id));
  // A new catch-all needs a domain without one.
  ASSERT_TRUE(pool().exec("DELETE FROM catch_alls"));
  // These creates need their own table, run after the first one, because the catch-all delete
  // above still needs the row from SetUp.
  const Case catch_all[] = {
      {"catch-all create: the domain's id", kDomainID, "POST", "/api/v1/email/catchalls",
       R"({"domain":"one.example","destination":"all@x.example"})",
       "failed to look up the mail domain"},
      {"catch-all create: the domain's layout", kLayout, "POST", "/api/v1/email/catchalls",
       R"({"domain":"one.example","destination":"all@x.example"})",
       "failed to read the domain's mail layout"},
  };
  expect_each_fails(catch_all, bearer_of(cust_.user_id));
}

// The error has to name the failed load, since a caller told that the old password is wrong would
// doubt a password that was never compared.
TEST_F(MailReadFaultTest, AFailedMailboxReadIsNoWrongPassword) {
  const Case cases[] = {
      {"webmail password: the mailbox", R"(FROM "mailboxes")", "POST",
       "/api/v1/webmail/change-password",
       R"({"username":"box@one.example","old_password":"old-secret-1","new_password":"new-secret-2"})",
       "failed to load mailbox for password change"},
  };
  // No bearer token is passed: this route takes the user name and old password in the body.
  expect_each_fails(cases, "");
}

}  // namespace
}  // namespace zorvik::testing
