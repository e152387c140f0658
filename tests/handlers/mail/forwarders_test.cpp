// Forwarders and catch-all addresses through the assembled API, in the
// single and the split layout; the address list parser on its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "handlers/mail/email_handler.h"
#include "handlers/mail/mail_fixture.h"
#include "models/migrate.h"
#include "models/mail.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using models::CatchAll;
using models::Forwarder;

TEST(ForwarderAddressList, Normalises) {
  struct Case {
    std::string_view text;
    // std::nullopt stands for a refused text; an empty string is an accepted list with no entries.
    std::optional<std::string> destinations;
    std::optional<std::string> senders;
  };
  const Case cases[] = {
      {"A@x.example; a@x.example \n b@y.example", "a@x.example, b@y.example",
       "a@x.example, b@y.example"},
      {"one@x.example", "one@x.example", "one@x.example"},
      {"\t , ;\r\n", std::nullopt, std::nullopt},
      {"   ", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"a@x.example, not-an-address", std::nullopt, std::nullopt},
      {"a@b@x.example", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handlers::parseForwarderDestinations(c.text), c.destinations) << c.text;
    EXPECT_EQ(handlers::parseAllowedSenders(c.text), c.senders) << c.text;
  }
}

// Adds a request body builder and a row lookup to the mail fixture. The lookup reads the table
// directly, so a test can compare what is stored with what the API answered.
class ForwardersTest : public MailTest {
 protected:
  std::string body(std::string_view source, std::string_view destination,
                   std::string_view senders = "") {
    boost::json::object o{{"source", source}, {"destination", destination}};
    // The key is left out for an empty list, so a body built without senders tests the absent
    // field and not an empty string.
    if (!senders.empty()) o["allowed_senders"] = senders;
    return boost::json::serialize(o);
  }
  // Looks the row up by the exact source text, so callers pass the lowercased address that the API
  // stores.
  Forwarder stored(std::string_view source) {
    auto f =
        db::first(pool(), db::Query<Forwarder>().where_eq(&Forwarder::source, std::string(source)));
    // EXPECT and not ASSERT, because ASSERT macros need a function that returns void. A missing
    // row marks the test as failed and the caller goes on with a default Forwarder.
    EXPECT_TRUE(f) << source;
    return f.value_or(Forwarder{});
  }
};

// Walks one forwarder through create, update, the three lists and delete. The steps build on each
// other: the id in the path comes from the row that the create stored, and the closing check
// compares the agent's calls of the whole walk.
TEST_F(ForwardersTest, SingleLayoutLifeCycle) {
  StandInAgent mail;
  single_layout(mail);
  auto r = as(auth_cust_, "POST", "/email/forwarders",
              body("Sales@Post.example", "a@x.example;B@x.example a@x.example", "boss@x.example"));
  ASSERT_EQ(r.status, 201) << r.body;
  auto item = json_of(r)["data"].as_object();
  EXPECT_EQ(text(item["source"]), "sales@post.example");
  EXPECT_EQ(text(item["destination"]), "a@x.example, b@x.example");
  auto fw = stored("sales@post.example");
  EXPECT_EQ(fw.subscription_id, sub_.id);
  // The API names a forwarder by its row id, the agent by its source address; the expected calls
  // at the end show the translation.
  const std::string path = "/email/forwarders/" + std::to_string(fw.id);

  r = as(auth_cust_, "PUT", path, R"({"destination":"c@x.example"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(stored("sales@post.example").allowed_senders, "") << "absent senders clear the list";
  r = as(auth_cust_, "GET", "/email/forwarders");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["data"].as_object()["total"].as_int64(), 1);
  r = admin("GET", "/email/forwarders?search=sales");
  EXPECT_EQ(json_of(r)["data"].as_object()["total"].as_int64(), 1);
  // A reseller sees the forwarders of its own customers only.
  auto reseller = h_.reseller();
  const std::string as_reseller = bearer_of(reseller.user_id);
  r = as(as_reseller, "GET", "/reseller/email/forwarders");
  EXPECT_EQ(json_of(r)["data"].as_object()["total"].as_int64(), 0) << r.body;
  // The same request is sent before and after the customer is given to the reseller. The total
  // going from 0 to 1 shows that the customer's reseller_id decides what the reseller sees.
  ASSERT_TRUE(db::update_id<models::Customer>(pool(), cust_.id,
                                              {{&models::Customer::reseller_id, reseller.id}}));
  r = as(as_reseller, "GET", "/reseller/email/forwarders");
  EXPECT_EQ(json_of(r)["data"].as_object()["total"].as_int64(), 1) << r.body;
  r = as(auth_cust_, "DELETE", path);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(scalar("SELECT count(*) FROM forwarders"), 0);

  // The comparison covers order and number as well as content, so it also proves that the list
  // requests made no agent call.
  EXPECT_EQ(
      seen(mail),
      (std::vector<std::string>{
          R"(POST /api/v1/email/forwarders {"source":"sales@post.example","destination":"a@x.example, b@x.example","allowed_senders":"boss@x.example"})",
          R"(PUT /api/v1/email/forwarders/sales@post.example {"destination":"c@x.example","allowed_senders":""})",
          "DELETE /api/v1/email/forwarders/sales@post.example"}));
}

// On the gateway an update is a delete of the old alias followed by a create of the new one. If
// the create fails, the address would be left without an alias, so the old one has to be created
// again and the row must keep its old destination.
TEST_F(ForwardersTest, SplitLayoutKeepsTheAliasWhenAnUpdateFails) {
  StandInAgent gateway, storage;
  split_layout(gateway, storage);
  auto r = as(auth_cust_, "POST", "/email/forwarders",
              body("list@split.example", "a@x.example", "boss@x.example"));
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string path = "/email/forwarders/" + std::to_string(stored("list@split.example").id);
  // The new alias is refused once; the old one goes back.
  gateway.on_sequence("POST", "/api/v1/mail-gateway/virtual-aliases",
                      {{.status = 500, .body = R"({"error":"busy"})"}, {}});
  // The failure is set up after the first create, so the sequence's 500 meets the update's new
  // alias and the default answer meets the call that puts the old alias back.
  r = as(auth_cust_, "PUT", path, R"({"destination":"new@x.example"})");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Gateway konnte die Weiterleitung nicht aktualisieren");
  // The row has to agree with what the gateway holds after the restore, which is the old
  // destination.
  EXPECT_EQ(stored("list@split.example").destination, "a@x.example");
  // Deleting through the API afterwards shows that the forwarder is still a complete one after the
  // failed update.
  ASSERT_EQ(as(auth_cust_, "DELETE", path).status, 200);

  // Five calls: the create, then delete, refused create and restore from the one failed update,
  // then the final delete. The alias bodies carry no allowed_senders although the request named
  // one.
  EXPECT_EQ(
      seen(gateway),
      (std::vector<std::string>{
          R"(POST /api/v1/mail-gateway/virtual-aliases {"source":"list@split.example","destination":"a@x.example"})",
          "DELETE /api/v1/mail-gateway/virtual-aliases/list@split.example",
          R"(POST /api/v1/mail-gateway/virtual-aliases {"source":"list@split.example","destination":"new@x.example"})",
          R"(POST /api/v1/mail-gateway/virtual-aliases {"source":"list@split.example","destination":"a@x.example"})",
          "DELETE /api/v1/mail-gateway/virtual-aliases/list@split.example"}));
  // In the split layout a forwarder exists on the gateway alone; the storage server gets no call
  // for it.
  EXPECT_TRUE(seen(storage).empty());
}

// Prepares one obstacle for each refusal, then counts rows and agent calls at the end. A refused
// request must change neither, so the totals stay at what the preparation made.
TEST_F(ForwardersTest, RefusalsStoreNothing) {
  StandInAgent mail;
  auto mx = single_layout(mail);
  auto off = domain("off.example");
  ASSERT_TRUE(
      db::update_id<models::Domain>(pool(), off.id, {{&models::Domain::mail_enabled, false}}));
  auto other = h_.customer();
  auto other_sub = h_.subscription(other, h_.package());
  // This row is inserted straight into the database. It counts as a forwarder of another customer
  // but causes no agent call, which matters for the two totals at the end.
  Forwarder theirs{.subscription_id = other_sub.id,
                   .customer_id = other.id,
                   .source = "taken@post.example",
                   .destination = "z@x.example"};
  ASSERT_TRUE(db::insert(pool(), theirs));
  // The limit of 1 is used up by the next request. The cases below thus run with a full quota, and
  // those that expect a 400 or 403 show that address and domain checks answer before the quota
  // does.
  ASSERT_TRUE(
      db::update_id<models::Package>(pool(), pkg_.id, {{&models::Package::max_forwarders, 1}}));
  ASSERT_EQ(
      as(auth_cust_, "POST", "/email/forwarders", body("one@post.example", "a@x.example")).status,
      201);
  struct Case {
    std::string body;
    std::string want;
  };
  // The first source has a leading blank: it is refused, not trimmed. " ; " holds separators but
  // no address, and "nobody" has no @.
  const Case cases[] = {
      {body(" x@post.example", "a@x.example"),
       "400 invalid email address | Ungültige Weiterleitungs-/Listen-Adresse"},
      {body("x@post.example", " ; "), "400 invalid email address | Ungültige Empfänger-Adresse(n)"},
      {body("x@post.example", "a@x.example", "nobody"),
       "400 invalid email address | Ungültige berechtigte Absender-Adresse(n)"},
      {body("x@other.example", "a@x.example"),
       "403 domain not owned | Diese Domain gehört nicht zu diesem Kunden"},
      {body("x@off.example", "a@x.example"),
       "403 mail_disabled_for_domain | Der E-Mail-Dienst ist für diese Domain deaktiviert"},
      {body("two@post.example", "a@x.example"), "409 quota_exceeded"},
  };
  // A prefix is compared because the quota case gives the status and the error code without the
  // message that follows.
  for (const auto& c : cases)
    EXPECT_TRUE(head(as(auth_cust_, "POST", "/email/forwarders", c.body)).starts_with(c.want))
        << c.body;
  // Sets the limit to 0 so that the full quota does not decide the answers below, although the
  // customer already has a forwarder.
  ASSERT_TRUE(
      db::update_id<models::Package>(pool(), pkg_.id, {{&models::Package::max_forwarders, 0}}));
  // The source belongs to another customer's row and differs in case. The conflict still shows, so
  // sources are unique across customers and are compared after lowercasing.
  EXPECT_EQ(
      head(as(auth_cust_, "POST", "/email/forwarders", body("TAKEN@post.example", "a@x.example"))),
      "409 forwarder already exists | Für diese Absenderadresse existiert bereits eine "
      "Weiterleitung");
  // A foreign forwarder is answered with 404 and not 403, as if the id did not exist.
  EXPECT_EQ(head(as(auth_cust_, "PUT", "/email/forwarders/" + std::to_string(theirs.id),
                    R"({"destination":"a@x.example"})")),
            "404 forwarder not found | Weiterleitung nicht gefunden");
  // The main domain has no domains row; without a gateway nothing would
  // hold the forwarder.
  ASSERT_TRUE(db::update_id<models::Server>(pool(), mx.id, {{&models::Server::active, false}}));
  EXPECT_EQ(head(as(auth_cust_, "POST", "/email/forwarders",
                    body("x@" + sub_.main_domain, "a@x.example"))),
            "503 no agent | Kein Mailserver für diese Domain verfügbar");
  EXPECT_EQ(scalar("SELECT count(*) FROM forwarders"), 2);
  EXPECT_EQ(seen(mail).size(), 1u) << ::testing::PrintToString(seen(mail));
}

// Covers the two ways in which the agent and the table could drift apart: the row is refused after
// the agent has accepted the forwarder, and two requests create the same source at once.
TEST_F(ForwardersTest, AFailedInsertIsUndoneAndParallelCreatesLeaveOne) {
  StandInAgent mail;
  single_layout(mail);
  // The constraint makes the database refuse exactly one source, so the insert fails at a point
  // that request validation cannot catch earlier.
  ASSERT_TRUE(
      pool().exec("ALTER TABLE forwarders ADD CONSTRAINT test_refuse CHECK (source <> "
                  "'refused@post.example')"));
  auto r = as(auth_cust_, "POST", "/email/forwarders", body("refused@post.example", "a@x.example"));
  // Dropped right after the request and ahead of the checks: a failing ASSERT leaves the test at
  // once and would leave the constraint on the table.
  ASSERT_TRUE(pool().exec("ALTER TABLE forwarders DROP CONSTRAINT test_refuse"));
  EXPECT_EQ(r.status, 500) << r.body;
  auto calls = seen(mail);
  // The create and its undo. The undo is needed because the agent would otherwise forward mail for
  // an address that the panel does not list.
  ASSERT_EQ(calls.size(), 2u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[1], "DELETE /api/v1/email/forwarders/refused@post.example");

  // The slow answer keeps the first create open while the second request arrives, so that the two
  // really overlap.
  mail.on("POST", "/api/v1/email/forwarders", {.delay = 300ms});
  // Sized in advance so that each thread writes its own element; no lock is needed and the vector
  // does not grow while the threads run.
  std::vector<int> statuses(2);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it. The rest is captured by reference,
  // which holds because the threads are joined before those variables go out of scope.
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      statuses[i] =
          as(auth_cust_, "POST", "/email/forwarders", body("same@post.example", "a@x.example"))
              .status;
    });
  for (auto& t : threads) t.join();
  // Either request may win, so the statuses are sorted before they are compared.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{201, 409}));
  calls = seen(mail);
  // The losing request must be stopped before it reaches the agent, so a single create is seen for
  // this source.
  EXPECT_EQ(
      std::count(
          calls.begin(), calls.end(),
          R"(POST /api/v1/email/forwarders {"source":"same@post.example","destination":"a@x.example","allowed_senders":""})"),
      1);
  // Two calls from the refused insert plus the winner's create make three. A fourth would be the
  // loser's undo, which would delete the winner's forwarder on the server.
  EXPECT_EQ(calls.size(), 3u) << "no undo of the winner: " << ::testing::PrintToString(calls);
  EXPECT_EQ(scalar("SELECT count(*) FROM forwarders"), 1);
}

class CatchAllTest : public MailTest {
 protected:
  std::string body(std::string_view domain, std::string_view destination) {
    return boost::json::serialize(
        boost::json::object{{"domain", domain}, {"destination", destination}});
  }
};

// Follows a catch-all from create to delete, with a second create and another customer's delete in
// between. Both of these are refused and must leave no trace in the agent's calls.
TEST_F(CatchAllTest, SingleLayoutCreateListDelete) {
  StandInAgent mail;
  single_layout(mail);
  // A customer needs this package permission; in the split layout test below, where it is not
  // switched on, the same request ends in permission_denied.
  ASSERT_TRUE(
      db::update_id<models::Package>(pool(), pkg_.id, {{&models::Package::perm_catch_all, true}}));
  // The destination keeps its capital letter through the row, the list and the agent call, unlike
  // a forwarder's addresses, which are lowercased.
  auto r = as(auth_cust_, "POST", "/email/catchalls", body("post.example", "All@x.example"));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(text(json_of(r)["data"].as_object()["customer_name"]), "");
  // A domain holds one catch-all; another destination does not make the second request acceptable.
  EXPECT_EQ(head(as(auth_cust_, "POST", "/email/catchalls", body("post.example", "b@x.example"))),
            "409 catch-all already exists | Für diese Domain existiert bereits ein Catch-All");
  ASSERT_TRUE(db::update_id<models::Customer>(
      pool(), cust_.id, {{&models::Customer::last_name, std::string("Kunz")}}));
  r = as(auth_cust_, "GET", "/email/catchalls");
  ASSERT_EQ(r.status, 200) << r.body;
  // Only the last name was set, and the list is expected to show it with its leading blank,
  // untrimmed.
  EXPECT_EQ(text(json_of(r)["data"].as_array().at(0).as_object()["customer_name"]), " Kunz");
  EXPECT_TRUE(
      json_of(as(bearer_of(h_.customer().user_id), "GET", "/email/catchalls"))["data"].is_null())
      << "a customer without a subscription is refused by the gate";
  r = admin("GET", "/email/catchalls");
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = json_of(r)["data"].as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(text(list[0].as_object()["destination"]), "All@x.example");
  const auto id = list[0].as_object()["id"].as_int64();
  auto other = h_.customer();
  EXPECT_EQ(head(as(bearer_of(other.user_id), "DELETE", "/email/catchalls/" + std::to_string(id))),
            "404 not found | Catch-All nicht gefunden");
  ASSERT_EQ(as(auth_cust_, "DELETE", "/email/catchalls/" + std::to_string(id)).status, 200);
  // The agent names a catch-all by its domain, while the API path uses the row id.
  EXPECT_EQ(
      seen(mail),
      (std::vector<std::string>{
          R"(POST /api/v1/email/catchalls {"domain":"post.example","destination":"All@x.example"})",
          "DELETE /api/v1/email/catchalls/post.example"}));
  EXPECT_EQ(scalar("SELECT count(*) FROM catch_alls"), 0);
}

// A catch-all belongs to its domain's subscription, not to the customer's
// first one; a row stored the old way is mended at the first start.
TEST_F(CatchAllTest, TheRowHoldsItsDomainsSubscription) {
  StandInAgent mail;
  single_layout(mail);
  ASSERT_TRUE(
      db::update_id<models::Package>(pool(), pkg_.id, {{&models::Package::perm_catch_all, true}}));
  // The customer now has two subscriptions on the same package, sub_ being the first.
  auto later = h_.subscription(cust_, pkg_);
  auto d = domain("later.example");
  // Moving the domain to the second subscription makes the two candidates differ; without it the
  // check could not tell the domain's subscription from the customer's first one.
  ASSERT_TRUE(db::update_id<models::Domain>(pool(), d.id,
                                            {{&models::Domain::subscription_id, later.id}}));
  auto r = as(auth_cust_, "POST", "/email/catchalls", body("later.example", "a@x.example"));
  ASSERT_EQ(r.status, 201) << r.body;
  const int64_t id = json_of(r)["data"].as_object()["id"].as_int64();
  EXPECT_EQ(scalar("SELECT subscription_id FROM catch_alls WHERE id = $1", {id}),
            int64_t(later.id));
  // The list of the one subscription shows it, the other's does not.
  r = as(auth_cust_, "GET", "/email/catchalls?subscription_id=" + std::to_string(later.id));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["data"].as_array().size(), 1u) << r.body;
  r = as(auth_cust_, "GET", "/email/catchalls?subscription_id=" + std::to_string(sub_.id));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(json_of(r)["data"].as_array().empty()) << r.body;

  // An older version's row: the heal has not run on its database.
  ASSERT_TRUE(pool().exec("UPDATE catch_alls SET subscription_id = $1", {sub_.id}));
  ASSERT_TRUE(pool().exec(
      "DELETE FROM panel_settings WHERE key = 'catch_all_subscriptions_healed'"));
  // The setting deleted above marks the heal as done, so Migrate now runs it again and must move
  // the row from sub_ back to the subscription of its domain.
  ASSERT_TRUE(models::Migrate(pool()));
  EXPECT_EQ(scalar("SELECT subscription_id FROM catch_alls WHERE id = $1", {id}),
            int64_t(later.id));
}

// In an alias table a "@domain" entry takes the mail of addresses that have no entry of their own.
// Each mailbox therefore gets an alias to itself before the catch-all is created; in the other
// order its mail would go to the catch-all in the meantime.
TEST_F(CatchAllTest, SplitLayoutProtectsTheMailboxesFirst) {
  StandInAgent gateway, storage;
  split_layout(gateway, storage);
  // The mailboxes are written straight to the table, so the gateway's call list starts with the
  // catch-all request.
  for (std::string_view email : {"a@split.example", "b@split.example"}) {
    models::Mailbox m{.subscription_id = sub_.id,
                      .customer_id = cust_.id,
                      .email = std::string(email),
                      .domain = "split.example",
                      .quota_mb = 512,
                      .active = true};
    ASSERT_TRUE(db::insert(pool(), m));
  }
  // The administrator is not held by the package's catch-all switch.
  auto r = admin("POST", "/email/catchalls",
                 R"({"customer_id":)" + std::to_string(cust_.id) +
                     R"(,"domain":"split.example","destination":"all@x.example"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(
      seen(gateway),
      (std::vector<std::string>{
          R"(POST /api/v1/mail-gateway/virtual-aliases {"source":"a@split.example","destination":"a@split.example"})",
          R"(POST /api/v1/mail-gateway/virtual-aliases {"source":"b@split.example","destination":"b@split.example"})",
          R"(POST /api/v1/mail-gateway/virtual-aliases {"source":"@split.example","destination":"all@x.example"})"}));
  // The domain has a catch-all by now, yet the answer is the missing permission: it is checked
  // before the conflict.
  EXPECT_EQ(
      error_of(as(auth_cust_, "POST", "/email/catchalls", body("split.example", "x@x.example"))),
      "permission_denied");
}

// The agent comes before the answer is final: when it refuses, or when there is no active server,
// the table must stay empty. The same body serves both attempts, so the server's state is the one
// thing that differs.
TEST_F(CatchAllTest, AFailedServerStepLeavesNoRow) {
  StandInAgent mail;
  auto mx = single_layout(mail);
  const std::string admin_body = R"({"customer_id":)" + std::to_string(cust_.id) +
                                 R"(,"domain":"post.example","destination":"all@x.example"})";
  mail.on("POST", "/api/v1/email/catchalls", {.status = 500, .body = R"({"error":"nope"})"});
  auto r = admin("POST", "/email/catchalls", admin_body);
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Agent konnte Catch-All nicht anlegen");
  EXPECT_EQ(scalar("SELECT count(*) FROM catch_alls"), 0);
  // No server at all: refused before a row is written.
  ASSERT_TRUE(db::update_id<models::Server>(pool(), mx.id, {{&models::Server::active, false}}));
  EXPECT_EQ(head(admin("POST", "/email/catchalls", admin_body)),
            "503 no agent | Kein Mailserver für diese Domain verfügbar");
  EXPECT_EQ(scalar("SELECT count(*) FROM catch_alls"), 0);
  // Still without an active server, but the answer is 400 and not 503, so the domain name is
  // checked before a server is looked for.
  EXPECT_EQ(head(admin("POST", "/email/catchalls",
                       R"({"customer_id":)" + std::to_string(cust_.id) +
                           R"(,"domain":"bad_domain","destination":"all@x.example"})")),
            "400 invalid domain | Ungültige Domain");
}

// Agent calls that end at a short limit.
class ForwardersLateAgentTest : public ForwardersTest {
 protected:
  // Keeps the settings of the base fixture and then shortens the time that an agent call may take.
  void configure(config::Config& cfg) override {
    ForwardersTest::configure(cfg);
    agent_call_limit(300ms);
  }
};

// After a timeout the panel cannot know whether the agent created the forwarder. It stores no row
// and sends no delete, but logs a warning with the kind, name, server and call, so that the
// leftover can be found by hand.
TEST_F(ForwardersLateAgentTest, ACreateAnsweredAfterTheLimitIsNamedAndNeverUndone) {
  StandInAgent mail;
  auto server = single_layout(mail);
  // Three seconds against a limit of 300 ms: the call times out with a wide margin even on a slow
  // machine.
  mail.on("POST", "/api/v1/email/forwarders", {.delay = 3s});
  auto r = as(auth_cust_, "POST", "/email/forwarders",
              body("late@post.example", "dest@other.example"));
  EXPECT_EQ(r.status, 502) << r.body;
  auto warned = logs_.with_msg("agent outcome unknown");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["kind"].as_string(), "forwarder");
  EXPECT_EQ(warned[0]["name"].as_string(), "late@post.example");
  EXPECT_EQ(warned[0]["server_id"].as_int64(), static_cast<int64_t>(server.id));
  EXPECT_EQ(warned[0]["call"].as_string(), "POST /api/v1/email/forwarders");
  EXPECT_EQ(scalar("SELECT count(*) FROM forwarders"), 0);
  // A delete sent now could overtake the create that is still running on the agent, so none may
  // appear.
  for (const auto& call : seen(mail)) EXPECT_FALSE(call.starts_with("DELETE")) << call;
}

}  // namespace
}  // namespace zorvik::testing
