// Mailboxes through the assembled API, in the single layout (one
// standalone server) and the split layout (a gateway in front of a
// storage server), against stand-in agents.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "crypto/crypto.h"
#include "db/record.h"
#include "handlers/mail/mail_fixture.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "models/mail.h"
#include "models/packages.h"
#include "services/events.h"
#include "services/services.h"
#include "support/eventually.h"
#include "support/hosting.h"
#include "worker/lifecycle.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using models::Mailbox;

// Adds the request body of a creation and the lookup of a stored row to the mail fixture. The
// fixtures further down build on it for events, lists and late agents.
class MailboxesTest : public MailTest {
 protected:
  // A quota of 0 leaves the size to the server, which takes 512 MB when the package sets nothing
  // else. The address is pasted in without escaping.
  std::string create_body(std::string_view email, int64_t quota = 0) {
    return R"({"email":")" + std::string(email) + R"(","password":"Geheim-123","quota_mb":)" +
           std::to_string(quota) + "}";
  }
  // Compares the address exactly, letter case included. If no row is found the test is marked as
  // failed but goes on with an empty Mailbox.
  Mailbox stored(std::string_view email) {
    auto m = db::first(pool(), db::Query<Mailbox>().where_eq(&Mailbox::email, std::string(email)));
    EXPECT_TRUE(m) << email;
    return m.value_or(Mailbox{});
  }
};

// Takes one mailbox through creation, password, quota and deletion, and compares the agent's calls
// at the end in one go. This also shows that no step made a call beyond its own.
TEST_F(MailboxesTest, SingleLayoutCallSequence) {
  StandInAgent mail;
  single_layout(mail);
  // An administrator has no customer of their own, so the body names one. The address is sent in
  // mixed case and must be stored, answered and passed to the agent in lower case.
  auto r = admin("POST", "/email/mailboxes",
                 R"({"customer_id":)" + std::to_string(cust_.id) +
                     R"(,"email":"Info@Post.example","password":"Geheim-123","quota_mb":0})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto item = json_of(r)["data"].as_object();
  EXPECT_EQ(text(item["email"]), "info@post.example");
  EXPECT_EQ(item["quota_mb"].as_int64(), 512);
  // Empty because this domain has no mail host of its own switched on. The list test below
  // switches it on and gets "mail.post.example".
  EXPECT_EQ(text(item["mail_host"]), "");
  EXPECT_EQ(text(item["customer_name"]), cust_.first_name + " " + cust_.last_name);
  auto box = stored("info@post.example");
  EXPECT_EQ(box.subscription_id, sub_.id);
  // The table holds the password only encrypted, so it is decrypted with the key derived from the
  // test's secret before it is compared.
  EXPECT_EQ(crypto::Decrypt(crypto::DeriveKey(kTestJwtSecret), box.password_enc).value_or(""),
            "Geheim-123");
  const std::string path = "/email/mailboxes/" + std::to_string(box.id);

  // Suspended by hand so that the next request has something to clear: a new password allows
  // sending again.
  ASSERT_TRUE(db::update_id<Mailbox>(pool(), box.id, {{&Mailbox::sending_suspended, true}}));
  r = as(auth_cust_, "PUT", path + "/password", R"({"password":"Neu-456789"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(stored("info@post.example").sending_suspended);
  r = as(auth_cust_, "PUT", path, R"({"quota_mb":256})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(stored("info@post.example").quota_mb, 256);
  r = admin("DELETE", path);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(scalar("SELECT count(*) FROM mailboxes"), 0);

  EXPECT_EQ(
      seen(mail),
      (std::vector<std::string>{
          R"(POST /api/v1/email/mailboxes {"email":"info@post.example","password":"Geheim-123","quota_mb":512})",
          R"(PUT /api/v1/email/mailboxes/info@post.example/password {"password":"Neu-456789"})",
          R"(PUT /api/v1/email/mailboxes/info@post.example/quota {"quota_mb":256})",
          "DELETE /api/v1/email/mailboxes/info@post.example"}));
}

TEST_F(MailboxesTest, SplitLayoutCallSequence) {
  StandInAgent gateway, storage;
  split_layout(gateway, storage);
  auto r = as(auth_cust_, "POST", "/email/mailboxes", create_body("box@split.example", 100));
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string path = "/email/mailboxes/" + std::to_string(stored("box@split.example").id);
  ASSERT_EQ(as(auth_cust_, "PUT", path + "/password", R"({"password":"Neu-456789"})").status, 200);
  ASSERT_EQ(as(auth_cust_, "PUT", path, R"({"quota_mb":200})").status, 200);
  ASSERT_EQ(as(auth_cust_, "DELETE", path).status, 200);

  // Passwords and quotas concern only the storage server, so the second and third call have no
  // counterpart on the gateway.
  EXPECT_EQ(
      seen(storage),
      (std::vector<std::string>{
          R"(POST /api/v1/mail-storage/mailbox {"email":"box@split.example","password":"Geheim-123","quota_mb":100})",
          R"(PUT /api/v1/mail-storage/mailbox/box@split.example/password {"password":"Neu-456789"})",
          R"(PUT /api/v1/mail-storage/mailbox/box@split.example/quota {"quota_mb":200})",
          "DELETE /api/v1/mail-storage/mailbox/box@split.example"}));
  // Creating sets up the address, the way to the backend and the proxy entry, then reloads once.
  // Deleting takes back the two entries that belong to the address. The transport entry stays, as
  // it is keyed by the domain, which other mailboxes may share.
  EXPECT_EQ(
      seen(gateway),
      (std::vector<std::string>{
          R"(POST /api/v1/mail-gateway/virtual-users {"email":"box@split.example"})",
          R"(POST /api/v1/mail-gateway/transport-map {"domain":"split.example","backend_host":"store1.example","backend_port":24})",
          R"(POST /api/v1/mail-gateway/dovecot-proxy-map {"email":"box@split.example","backend_host":"store1.example","backend_port":993})",
          "POST /api/v1/mail-gateway/reload",
          "DELETE /api/v1/mail-gateway/virtual-users/box@split.example",
          "DELETE /api/v1/mail-gateway/dovecot-proxy-map/box@split.example",
          "POST /api/v1/mail-gateway/reload"}));
}

TEST_F(MailboxesTest, StorageRefusalAnswers502AndLeavesTheGatewayAlone) {
  StandInAgent gateway, storage;
  split_layout(gateway, storage);
  // The storage server is asked first. When it refuses, the gateway must not have learned of an
  // address that no server holds, and no row may be written.
  storage.on("POST", "/api/v1/mail-storage/mailbox",
             {.status = 500, .body = R"({"error":"disk full"})"});
  auto r = as(auth_cust_, "POST", "/email/mailboxes", create_body("box@split.example"));
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Mail-Storage konnte das Postfach nicht anlegen");
  EXPECT_TRUE(seen(gateway).empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM mailboxes"), 0);
}

TEST_F(MailboxesTest, RefusalsStoreNothing) {
  StandInAgent mail;
  auto mx = single_layout(mail);
  auto off = domain("off.example");
  ASSERT_TRUE(
      db::update_id<models::Domain>(pool(), off.id, {{&models::Domain::mail_enabled, false}}));
  auto other = h_.customer();
  auto other_sub = h_.subscription(other, h_.package());
  // Written by SQL because the row has to belong to the other customer and not to the fixture's.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO domains (subscription_id, customer_id, name, status, created_at, updated_at) "
      "VALUES ($1, $2, 'theirs.example', 'active', now(), now())",
      {other_sub.id, other.id}));
  // The only creation here that succeeds. Its row and its single agent call are the ones counted
  // at the end.
  ASSERT_EQ(as(auth_cust_, "POST", "/email/mailboxes", create_body("taken@post.example")).status,
            201);
  // As an import may have stored it.
  ASSERT_TRUE(pool().exec("UPDATE mailboxes SET email = 'Taken@Post.example'"));
  struct Case {
    std::string email;
    std::string want;
  };
  // Each text is the status, the error code and the message shown to the user, joined as head()
  // returns them. "TAKEN" meets a row stored as "Taken", so the check for duplicates has to ignore
  // case on both sides.
  const Case cases[] = {
      {"no-at-sign", "400 invalid email address | Ungültige E-Mail-Adresse"},
      {"x@theirs.example", "403 domain not owned | Diese Domain gehört nicht zu diesem Kunden"},
      {"x@off.example",
       "403 mail_disabled_for_domain | Der E-Mail-Dienst ist für diese Domain deaktiviert"},
      {"TAKEN@post.example",
       "409 email already in use | Diese E-Mail-Adresse ist bereits vergeben"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(head(as(auth_cust_, "POST", "/email/mailboxes", create_body(c.email))), c.want)
        << c.email;
  // Back to lower case, because stored() compares exactly and is used for this address below.
  ASSERT_TRUE(pool().exec("UPDATE mailboxes SET email = 'taken@post.example'"));
  EXPECT_EQ(head(admin("POST", "/email/mailboxes", create_body("a@post.example"))),
            "400 customer_id required | Bitte einen Kunden auswählen");
  // This login has the reseller role but no customer profile, so there is no one to own the
  // mailbox.
  EXPECT_EQ(head(as(bearer_of_new("reseller").front().second, "POST", "/email/mailboxes",
                    create_body("a@post.example"))),
            "404 customer profile not found | Kein Kundenprofil gefunden");

  // The subscription's main domain has no domains row; without a gateway
  // no server would hold the mailbox or take its changes.
  ASSERT_TRUE(db::update_id<models::Server>(pool(), mx.id, {{&models::Server::active, false}}));
  // The server was switched off just above and this domain has no row naming one, so there is no
  // agent to ask: 503 instead of the 500 of a known server that cannot be reached.
  EXPECT_EQ(head(as(auth_cust_, "POST", "/email/mailboxes", create_body("x@" + sub_.main_domain))),
            "503 no agent | Kein Mailserver für diese Domain verfügbar");
  // Inserted directly, since the API has just refused to create a mailbox in this domain.
  Mailbox orphan{.subscription_id = sub_.id,
                 .customer_id = cust_.id,
                 .email = "y@" + sub_.main_domain,
                 .domain = sub_.main_domain,
                 .quota_mb = 512,
                 .active = true};
  ASSERT_TRUE(db::insert(pool(), orphan));
  const std::string orphan_path = "/email/mailboxes/" + std::to_string(orphan.id);
  EXPECT_EQ(head(as(auth_cust_, "PUT", orphan_path, R"({"quota_mb":100})")),
            "503 no agent | Kein Mailserver für diese Domain verfügbar");
  EXPECT_EQ(head(as(auth_cust_, "PUT", orphan_path + "/password", R"({"password":"Neu-456789"})")),
            "503 no agent | Kein Mailserver für diese Domain verfügbar");
  // Without an agent to carry out the change the row must keep its old quota, or it would promise
  // a size that no server applies.
  EXPECT_EQ(stored(orphan.email).quota_mb, 512);
  // A known domain whose server is out of service.
  const std::string path = "/email/mailboxes/" + std::to_string(stored("taken@post.example").id);
  // This domain has a row and with it a server, which is only out of service. That makes it a
  // different answer from the orphan's.
  auto r = as(auth_cust_, "PUT", path, R"({"quota_mb":100})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Server nicht erreichbar");
  EXPECT_EQ(stored("taken@post.example").quota_mb, 512);
  // Each of these answers named its cause in one line of its own.
  EXPECT_EQ(logs_.with_msg("no agent for the mail server").size(), 3u);
  // The three 503 answers above are the creation, the quota and the password of the main domain.
  // This one belongs to the 500 for the known domain.
  EXPECT_EQ(logs_.with_msg("failed to resolve mail agent for domain").size(), 1u);
  // The general line for server errors must not be added on top, or one cause would be logged
  // twice.
  EXPECT_TRUE(logs_.with_msg("server error answered").empty());

  // The mailbox created at the start and the orphan inserted by hand.
  EXPECT_EQ(scalar("SELECT count(*) FROM mailboxes"), 2);
  // The one call is the creation of "taken"; no refusal got as far as the agent.
  EXPECT_EQ(seen(mail).size(), 1u) << ::testing::PrintToString(seen(mail));
  // Another customer's mailbox is not found.
  EXPECT_EQ(head(as(bearer_of(other.user_id), "DELETE", path)),
            "404 mailbox not found | Postfach nicht gefunden");
  EXPECT_EQ(scalar("SELECT count(*) FROM mailboxes"), 2);
}

TEST_F(MailboxesTest, GateAndPackageCaps) {
  StandInAgent mail;
  single_layout(mail);
  // Three mailboxes, 500 MB each at most and 1000 MB together. The numbers are chosen so that each
  // cap can be met exactly and then passed by one.
  ASSERT_TRUE(db::update_id<models::Package>(pool(), pkg_.id,
                                             {{&models::Package::max_mailboxes, 3},
                                              {&models::Package::max_mailbox_quota_mb, 500},
                                              {&models::Package::max_mail_quota_total_mb, 1000}}));
  auto create = [&](std::string local, int64_t quota) {
    return head(
        as(auth_cust_, "POST", "/email/mailboxes", create_body(local + "@post.example", quota)));
  };
  // 501 is over the cap for one mailbox, while the total would still have room.
  EXPECT_EQ(create("big", 501),
            "409 quota_exceeded | Mailbox-Quota (501 MB) überschreitet das Paket-Limit (500 MB)");
  EXPECT_EQ(create("a", 400).substr(0, 3), "201");
  EXPECT_EQ(create("b", 500).substr(0, 3), "201");
  // 400 + 500 = 900 MB are taken, and 101 more would make 1001.
  EXPECT_EQ(create("c", 101),
            "409 quota_exceeded | Gesamt-Mail-Quota (900 MB belegt + 101 MB neu) überschreitet "
            "das Paket-Limit (1000 MB)");
  // 900 + 100 = 1000: reaching the cap exactly is allowed. This is also the third and last mailbox
  // of the package.
  EXPECT_EQ(create("c", 100).substr(0, 3), "201");
  // Both the number of mailboxes and the total are used up now, so just the error code they share
  // is compared and not the message.
  EXPECT_EQ(error_of(as(auth_cust_, "POST", "/email/mailboxes", create_body("d@post.example", 1))),
            "quota_exceeded");
  // Its own quota is not counted twice: 400 + 100 + 500 fills the total
  // cap; one more megabyte passes neither cap.
  const std::string b = "/email/mailboxes/" + std::to_string(stored("b@post.example").id);
  // The quota is replaced by the same value. Counting the old 500 as well would give 1500 and
  // refuse it.
  EXPECT_EQ(as(auth_cust_, "PUT", b, R"({"quota_mb":500})").status, 200);
  EXPECT_EQ(as(auth_cust_, "PUT", b, R"({"quota_mb":501})").status, 409);
  EXPECT_EQ(head(as(auth_cust_, "PUT", b, R"({"quota_mb":-5})")),
            "400 quota_mb must be > 0 | Quota muss größer als 0 sein");

  // The permission is checked on its own: its code differs from the one for a full package,
  // although this package is full too.
  ASSERT_TRUE(db::update_id<models::Package>(pool(), pkg_.id,
                                             {{&models::Package::perm_create_mailboxes, false}}));
  EXPECT_EQ(error_of(as(auth_cust_, "POST", "/email/mailboxes", create_body("e@post.example"))),
            "permission_denied");
  EXPECT_EQ(scalar("SELECT count(*) FROM mailboxes"), 3);
}

TEST_F(MailboxesTest, AFailedInsertIsUndoneOnTheAgent) {
  StandInAgent mail;
  single_layout(mail);
  // Lets the agent's call succeed and the insert after it fail, which no ordinary input would do.
  ASSERT_TRUE(pool().exec(
      "ALTER TABLE mailboxes ADD CONSTRAINT test_refuse CHECK (email <> 'refused@post.example')"));
  auto r = as(auth_cust_, "POST", "/email/mailboxes", create_body("refused@post.example"));
  // Dropped right after the request, so that a failing ASSERT below cannot leave the constraint on
  // the table.
  ASSERT_TRUE(pool().exec("ALTER TABLE mailboxes DROP CONSTRAINT test_refuse"));
  EXPECT_EQ(r.status, 500) << r.body;
  auto calls = seen(mail);
  // ASSERT, because the next lines index into the list. The creation must be followed by a
  // deletion, or the agent would keep a mailbox that has no row.
  ASSERT_EQ(calls.size(), 2u) << ::testing::PrintToString(calls);
  EXPECT_TRUE(calls[0].starts_with("POST /api/v1/email/mailboxes "));
  EXPECT_EQ(calls[1], "DELETE /api/v1/email/mailboxes/refused@post.example");
}

TEST_F(MailboxesTest, ParallelCreatesOfOneAddressLeaveOneMailbox) {
  StandInAgent mail;
  single_layout(mail);
  // A slow agent keeps the first creation between its check and its
  // insert while the second one arrives.
  mail.on("POST", "/api/v1/email/mailboxes", {.delay = 300ms});
  // One slot for each thread, read only after both have been joined.
  std::vector<int> statuses(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      statuses[i] =
          as(auth_cust_, "POST", "/email/mailboxes", create_body("same@post.example")).status;
    });
  for (auto& t : threads) t.join();
  // Which of the two requests wins is open, so the statuses are sorted before they are compared.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{201, 409}));
  EXPECT_EQ(scalar("SELECT count(*) FROM mailboxes"), 1);
  auto calls = seen(mail);
  // The loser is turned away before it calls the agent, not only when its insert fails.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.starts_with("POST "); }),
            1);
  // An undo by the loser would delete the winner's mailbox, since both have the same address.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.starts_with("DELETE "); }),
            0);
}

// What a creation raises besides its answer.
struct Raised : services::EventEmitter, services::ExtensionRegistry {
  // Guards seen, because events may be raised on the threads that serve requests.
  std::mutex mu;
  std::vector<std::string> seen;  // "kind name payload"
  // Notifications are taken and dropped; they leave no line in seen.
  void Notify(std::string_view, std::optional<uint64_t>, std::string_view,
              const std::map<std::string, std::string>&) override {}
  void EmitWebhook(std::string event, uint64_t user_id,
                   std::map<std::string, std::variant<std::string, int64_t>> data) override {
    // The line is put together before the lock is taken, which is then held only for the append.
    std::string line = "webhook " + event + " user=" + std::to_string(user_id);
    // std::map runs through its keys in order, so the text is the same each time: "email" comes
    // before "mailbox_id".
    for (const auto& [k, v] : data)
      line += " " + k + "=" +
              std::visit(
                  [](const auto& x) {
                    // Decided at compile time, because std::to_string does not accept a string and
                    // both branches would otherwise have to compile for both types.
                    if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>)
                      return x;
                    else
                      return std::to_string(x);
                  },
                  v);
    std::lock_guard lock(mu);
    seen.push_back(std::move(line));
  }
  void Fire(std::string_view hook, std::string payload_json) override {
    std::lock_guard lock(mu);
    // The payload is kept as the raw JSON text, so a test that compares it also fixes the order of
    // its keys.
    seen.push_back("hook " + std::string(hook) + " " + payload_json);
  }
};

class MailboxEventsTest : public MailboxesTest {
 protected:
  void configure(config::Config&) override {
    // One object is published in both roles. Hooks and webhooks therefore land in the same list,
    // in the order in which they were raised.
    services::PublishEventEmitter(*services_, raised_);
    services::PublishExtensionRegistry(*services_, raised_);
  }
  std::shared_ptr<Raised> raised_ = std::make_shared<Raised>();
};

TEST_F(MailboxEventsTest, CreationRaisesTheHookAndTheWebhookOnly) {
  StandInAgent mail;
  single_layout(mail);
  auto r = as(auth_cust_, "POST", "/email/mailboxes", create_body("info@post.example"));
  ASSERT_EQ(r.status, 201) << r.body;
  const auto id = std::to_string(stored("info@post.example").id);
  // The deletion is there to show that it adds nothing: the list below ends with the two entries
  // of the creation.
  ASSERT_EQ(as(auth_cust_, "DELETE", "/email/mailboxes/" + id).status, 200);
  EXPECT_EQ(
      raised_->seen,
      (std::vector<std::string>{
          "hook on_mailbox_created {\"mailbox_id\":" + id +
              ",\"email\":\"info@post.example\",\"customer_id\":" + std::to_string(cust_.id) + "}",
          "webhook email.created user=" + std::to_string(cust_.user_id) +
              " email=info@post.example mailbox_id=" + id}));
}

// Fills the table without the API, so that lists have many rows with known ages and no agent calls
// were made for them.
class MailboxListsTest : public MailboxesTest {
 protected:
  // n mailboxes of the customer in the domain, straight into the table.
  // Created one second apart, later calls after earlier ones.
  void boxes(std::string_view domain, int n, uint64_t customer_id, uint64_t sub_id) {
    // The addresses are m1 to mn. used_mb starts at 1, which a test can tell apart from a
    // refreshed value, and created_at moves on by one second for each row.
    auto st = pool().exec(
        "INSERT INTO mailboxes (subscription_id, customer_id, email, domain, quota_mb, used_mb, "
        "active, created_at, updated_at) SELECT $1, $2, 'm' || g || '@' || $3, $3, 512, 1, true, "
        "timestamp '2026-01-01' + ($5::int + g) * interval '1 second', now() "
        "FROM generate_series(1, $4::int) g",
        {sub_id, customer_id, std::string(domain), static_cast<int64_t>(n), created_});
    ASSERT_TRUE(st) << st.error().message();
    // Moves the start for the next call. After three rows and then two, the first call holds
    // seconds 1 to 3 and the second holds 4 and 5, so the order by age is fixed.
    created_ += n;
  }
  int64_t created_ = 0;
  // at() throws if a key is missing, so an answer of the wrong shape fails the test instead of
  // looking like an empty list.
  static std::vector<std::string> emails(const boost::json::object& page) {
    std::vector<std::string> out;
    for (const auto& i : page.at("data").as_array()) out.emplace_back(i.at("email").as_string());
    return out;
  }
};

TEST_F(MailboxListsTest, AListRefreshesUsageInBatchesPerServer) {
  StandInAgent mail;
  agent_server(mail, "mx1", "standalone");
  auto d = domain("post.example");
  // With this switched on the list names "mail." plus the domain as the mail host.
  ASSERT_TRUE(
      db::update_id<models::Domain>(pool(), d.id, {{&models::Domain::mail_host_enabled, true}}));
  boxes("post.example", 150, cust_.id, sub_.id);
  // Answers 42 MB for each address it is asked about, so a mailbox left out of a batch keeps its
  // stored 1 and shows up in the final count.
  mail.handle([](const AgentCall& call) -> AgentReply {
    if (call.path != "/api/v1/email/mailboxes/usage") return {};
    boost::json::array out;
    const auto body = boost::json::parse(call.body);
    for (const auto& e : body.at("emails").as_array())
      out.push_back({{"email", e}, {"used_mb", 42}});
    return {.body = boost::json::serialize(boost::json::object{{"data", out}})};
  });
  auto r = as(auth_cust_, "GET", "/email/mailboxes?per_page=150&sort=email&order=desc");
  ASSERT_EQ(r.status, 200) << r.body;
  auto page = json_of(r)["data"].as_object();
  EXPECT_EQ(page["total"].as_int64(), 150);
  auto first = page["data"].as_array().front().as_object();
  // Sorted as text and not by number, so m9 stands before m150 in descending order.
  EXPECT_EQ(text(first["email"]), "m9@post.example");
  EXPECT_EQ(text(first["mail_host"]), "mail.post.example");
  // The list does not wait for the agent: it answers with the old value, and the new one is seen
  // only by later readers.
  EXPECT_EQ(first["used_mb"].as_int64(), 1) << "the value stored before this list";
  // The refresh goes on beside the answer, so the agent's calls and the table are looked at only
  // after this.
  settle();
  std::vector<size_t> batch_sizes;
  for (const auto& c : calls(mail))
    if (c.path == "/api/v1/email/mailboxes/usage")
      batch_sizes.push_back(boost::json::parse(c.body).at("emails").as_array().size());
  // The batches may arrive in either order, so only their sizes are compared.
  std::sort(batch_sizes.begin(), batch_sizes.end());
  // 150 addresses at no more than 100 a call make one full batch and one of 50.
  EXPECT_EQ(batch_sizes, (std::vector<size_t>{50, 100}));
  EXPECT_EQ(scalar("SELECT count(*) FROM mailboxes WHERE used_mb = 42"), 150);
}

TEST_F(MailboxListsTest, ScopesFiltersAndPages) {
  // The second customer belongs to this reseller and the fixture's customer does not, so the
  // reseller's list must show the second one alone.
  auto reseller = h_.reseller();
  auto other = h_.customer(reseller.id);
  auto other_sub = h_.subscription(other, h_.package());
  // A last name that occurs in no address, so a hit for "zett" can only come from the customer.
  ASSERT_TRUE(db::update_id<models::Customer>(
      pool(), other.id, {{&models::Customer::last_name, std::string("Zettel")}}));
  boxes("mine.example", 3, cust_.id, sub_.id);
  boxes("theirs.example", 2, other.id, other_sub.id);
  struct Case {
    std::string auth;
    std::string path;
    std::vector<std::string> want;
    int64_t total;
  };
  // Without a usable sort the oldest row comes first: page two of five rows holds the third and
  // the fourth. A customer_id that is no number and an unknown sort or order are ignored instead
  // of refused. A customer who asks for a foreign subscription gets an empty list, not an error.
  const Case cases[] = {
      {auth_,
       "/admin/email/mailboxes?per_page=2&page=2",
       {"m3@mine.example", "m1@theirs.example"},
       5},
      {auth_,
       "/admin/email/mailboxes?customer_id=" + std::to_string(other.id),
       {"m1@theirs.example", "m2@theirs.example"},
       2},
      {auth_, "/admin/email/mailboxes?customer_id=abc&search=m3", {"m3@mine.example"}, 1},
      {auth_,
       "/admin/email/mailboxes?sort=password_enc&order=sideways&search=zett",
       {"m1@theirs.example", "m2@theirs.example"},
       2},
      {auth_cust_,
       "/email/mailboxes?order=desc&sort=email",
       {"m3@mine.example", "m2@mine.example", "m1@mine.example"},
       3},
      {auth_cust_, "/email/mailboxes?subscription_id=" + std::to_string(other_sub.id), {}, 0},
      {bearer_of(reseller.user_id),
       "/reseller/email/mailboxes",
       {"m1@theirs.example", "m2@theirs.example"},
       2},
  };
  for (const auto& c : cases) {
    auto r = call("GET", "/api/v1" + c.path, {}, {{"Authorization", c.auth}});
    ASSERT_EQ(r.status, 200) << c.path << " " << r.body;
    auto page = json_of(r)["data"].as_object();
    EXPECT_EQ(emails(page), c.want) << c.path;
    // The total counts the matches across all pages, so it is 5 where the page holds two rows.
    EXPECT_EQ(page["total"].as_int64(), c.total) << c.path;
  }
  // A customer without mail in the package is refused the list.
  ASSERT_TRUE(
      db::update_id<models::Package>(pool(), pkg_.id, {{&models::Package::mail_enabled, false}}));
  EXPECT_EQ(error_of(as(auth_cust_, "GET", "/email/mailboxes")), "permission_denied");
}

TEST_F(MailboxListsTest, FiltersCombineAsConditionsOfOneList) {
  auto reseller = h_.reseller();
  auto other = h_.customer(reseller.id);
  auto other_sub = h_.subscription(other, h_.package());
  // The second customer gets two subscriptions, so that filtering by subscription can give less
  // than filtering by customer.
  auto second_sub = h_.subscription(other, h_.package());
  ASSERT_TRUE(db::update_id<models::Customer>(
      pool(), other.id, {{&models::Customer::last_name, std::string("Zettel")}}));
  boxes("mine.example", 2, cust_.id, sub_.id);
  boxes("theirs.example", 2, other.id, other_sub.id);
  boxes("second.example", 2, other.id, second_sub.id);
  const std::string mine = std::to_string(cust_.id), theirs = std::to_string(other.id);
  const std::string sub1 = std::to_string(other_sub.id), sub2 = std::to_string(second_sub.id);
  const std::string res = bearer_of(reseller.user_id);
  struct Case {
    std::string auth;
    std::string query;
    std::vector<std::string> want;
  };
  // A search matches the address or the customer's name, ignoring case. That either-or has to stay
  // one condition beside the others: the first customer combined with "zettel" must be empty, and
  // a reseller searching for "mine" must find nothing outside their own customers.
  const Case cases[] = {
      {auth_, "/admin/email/mailboxes?subscription_id=" + sub2,
       {"m1@second.example", "m2@second.example"}},
      {auth_, "/admin/email/mailboxes?customer_id=" + theirs + "&subscription_id=" + sub1,
       {"m1@theirs.example", "m2@theirs.example"}},
      {auth_, "/admin/email/mailboxes?customer_id=" + mine + "&subscription_id=" + sub1, {}},
      {auth_, "/admin/email/mailboxes?customer_id=" + theirs + "&search=m1",
       {"m1@theirs.example", "m1@second.example"}},
      {auth_, "/admin/email/mailboxes?customer_id=" + mine + "&search=zettel", {}},
      {auth_, "/admin/email/mailboxes?subscription_id=" + sub2 + "&search=zettel",
       {"m1@second.example", "m2@second.example"}},
      {auth_,
       "/admin/email/mailboxes?customer_id=" + theirs + "&subscription_id=" + sub2 +
           "&search=m2",
       {"m2@second.example"}},
      {auth_, "/admin/email/mailboxes?search=THEIRS", {"m1@theirs.example", "m2@theirs.example"}},
      {res, "/reseller/email/mailboxes?search=second", {"m1@second.example", "m2@second.example"}},
      {res, "/reseller/email/mailboxes?search=mine", {}},
      {res, "/reseller/email/mailboxes?order=desc&sort=email",
       {"m2@theirs.example", "m2@second.example", "m1@theirs.example", "m1@second.example"}},
      {auth_cust_, "/email/mailboxes?subscription_id=" + std::to_string(sub_.id) + "&search=m2",
       {"m2@mine.example"}},
      {auth_cust_, "/email/mailboxes?search=theirs", {}},
  };
  for (const auto& c : cases) {
    auto r = call("GET", "/api/v1" + c.query, {}, {{"Authorization", c.auth}});
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    auto page = json_of(r)["data"].as_object();
    EXPECT_EQ(emails(page), c.want) << c.query;
    // These lists all fit on one page, so the total has to equal the number of rows.
    EXPECT_EQ(page["total"].as_int64(), static_cast<int64_t>(c.want.size())) << c.query;
  }
}

// The usage refresh of the lists, on the services' clock that the test
// moves by hand.
class UsageRefreshTest : public MailboxListsTest {
 protected:
  using Steady = std::chrono::steady_clock;
  // The lambda holds its own share of now_, so the clock stays readable even for work that
  // outlives the fixture. now_ is a member with an initializer and thus set before this body runs.
  UsageRefreshTest() {
    clock_.steady = [now = now_] { return now->load(); };
  }
  // Load and store are two steps, which is enough because only the test's own thread moves the
  // clock.
  void advance(Steady::duration d) { now_->store(now_->load() + d); }

  // Usage calls the agent took, counted as they come in.
  struct Usage {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    bool held = true;  // the first call waits for release()
    void release() {
      std::lock_guard lock(mu);
      held = false;
      cv.notify_all();
    }
    // Returns true as soon as at least n calls have come in, and false after ten seconds, so a
    // missing call fails the test instead of hanging it.
    bool wait_calls(int n) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, 10s, [&] { return calls >= n; });
    }
    int count() {
      std::lock_guard lock(mu);
      return calls;
    }
  };
  void serve_usage(StandInAgent& mail) {
    // The handler keeps its own share of the counters, so they live for as long as it may be
    // called.
    mail.handle([u = usage_](const AgentCall& call) -> AgentReply {
      if (call.path != "/api/v1/email/mailboxes/usage") return {};
      std::unique_lock lock(u->mu);
      // The number is taken under the lock, so exactly one call sees itself as the first, even
      // when several arrive together.
      const bool first = u->calls++ == 0;
      u->cv.notify_all();
      // Waiting gives up the lock, so later calls are still counted and answered while the first
      // one hangs. The limit of 20 seconds ends the wait if a failed test never releases it.
      if (first) u->cv.wait_for(lock, 20s, [&] { return !u->held; });
      // An empty list of values: this fixture is about when calls are made, not about what they
      // store.
      return {.body = R"({"data":[]})"};
    });
  }
  void list(const std::string& auth, const std::string& path) {
    auto r = as(auth, "GET", path);
    ASSERT_EQ(r.status, 200) << path << " " << r.body;
  }

  // Starts at the real time and from then on moves only through advance().
  std::shared_ptr<std::atomic<Steady::time_point>> now_ =
      std::make_shared<std::atomic<Steady::time_point>>(Steady::now());
  std::shared_ptr<Usage> usage_ = std::make_shared<Usage>();
};

TEST_F(UsageRefreshTest, OneRefreshASubscriptionAtATimeAndAMinuteApart) {
  StandInAgent mail;
  agent_server(mail, "mx1", "standalone");
  domain("post.example");
  boxes("post.example", 3, cust_.id, sub_.id);
  // Another customer's subscription; its domain has no row, so the
  // gateway (the same standalone server) answers for it.
  auto other = h_.customer();
  // A subscription of its own, on the same package and the same agent. Refreshes are held apart by
  // subscription, not by server.
  auto other_sub = h_.subscription(other, pkg_);
  boxes("other.example", 2, other.id, other_sub.id);
  serve_usage(mail);
  const std::string others = "/admin/email/mailboxes?customer_id=" + std::to_string(other.id);

  list(auth_cust_, "/email/mailboxes");
  // From here on the first refresh hangs in the agent until release(), so the lists below meet it
  // while it is running.
  ASSERT_TRUE(usage_->wait_calls(1));
  // The first refresh is still running: lists of its subscription answer
  // as usual and start none; another subscription's list starts its own.
  for (int i = 0; i < 5; ++i) list(auth_cust_, "/email/mailboxes");
  // The administrator's list of the other customer starts a second call although the first is
  // still held.
  list(auth_, others);
  ASSERT_TRUE(usage_->wait_calls(2));
  // Covers both subscriptions and may start neither: one is being refreshed and the other has only
  // just been.
  list(auth_, "/admin/email/mailboxes");
  usage_->release();
  settle();
  // Eight lists so far, but one refresh for each of the two subscriptions.
  EXPECT_EQ(usage_->count(), 2);

  // Both rest for a minute from the end of their refresh.
  list(auth_cust_, "/email/mailboxes");
  // Still one second short of the minute.
  advance(59s);
  list(auth_cust_, "/email/mailboxes");
  list(auth_, "/admin/email/mailboxes");
  settle();
  EXPECT_EQ(usage_->count(), 2);

  // 59 + 2 = 61 seconds on the test's clock, so both subscriptions are due again.
  advance(2s);
  list(auth_cust_, "/email/mailboxes");
  settle();
  EXPECT_EQ(usage_->count(), 3);
  // The list shows both subscriptions, but the first was refreshed at this same clock time. Only
  // the other one is asked for, which gives four calls and not five.
  list(auth_, "/admin/email/mailboxes");
  settle();
  EXPECT_EQ(usage_->count(), 4);
  // Each refresh asks for the listed mailboxes of the subscriptions it won.
  std::vector<std::string> asked;
  for (const auto& c : calls(mail))
    if (c.path == "/api/v1/email/mailboxes/usage")
      asked.push_back(boost::json::serialize(boost::json::parse(c.body).at("emails")));
  const std::string mine = R"(["m1@post.example","m2@post.example","m3@post.example"])";
  const std::string theirs = R"(["m1@other.example","m2@other.example"])";
  // The last request came from a list with all five mailboxes and still names just two, those of
  // the subscription that was due.
  EXPECT_EQ(asked, (std::vector<std::string>{mine, theirs, mine, theirs}));
}

// A client that hangs up while its list waits for the database: the
// statement is cancelled on the server instead of running on for nobody.
TEST_F(MailboxListsTest, AClientThatLeavesCancelsItsListStatement) {
  boxes("post.example", 3, cust_.id, sub_.id);
  // Counts the list's own statement among the active ones. The pattern is tied to the start of the
  // text, so this query, which starts differently, does not count itself. A failed query gives -1,
  // which reads as not running, but the test is already marked as failed.
  auto statements = [&] {
    auto r = pool().exec(
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
        "query LIKE 'SELECT count(*) FROM mailboxes LEFT JOIN customers%'");
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->get<int64_t>(0, 0) : -1;
  };
  // Polls every 5 ms until the statement is in the wanted state, and gives false when the limit
  // passes first.
  auto until = [&](bool running, std::chrono::milliseconds limit) {
    return Eventually([&] { return (statements() > 0) == running; }, limit, 5ms);
  };
  // The list's count waits behind this lock for as long as it is held.
  auto locker = pool().acquire();
  ASSERT_TRUE(locker) << locker.error().message();
  // BEGIN keeps the lock beyond the statement that takes it. ACCESS EXCLUSIVE is the one mode that
  // also holds up a plain SELECT.
  ASSERT_TRUE(locker->exec_script("BEGIN; LOCK TABLE mailboxes IN ACCESS EXCLUSIVE MODE"));

  // A bare socket instead of the usual helpers, because the client has to hang up before the
  // answer comes.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET /api/v1/email/mailboxes HTTP/1.1\r\nHost: panel\r\nAuthorization: " +
                              auth_cust_ + "\r\n\r\n";
  // With MSG_NOSIGNAL a connection that is already closed fails this check instead of ending the
  // whole test program with SIGPIPE.
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  // The count must be seen running before the client leaves. Otherwise the wait for its end would
  // succeed at once and prove nothing.
  ASSERT_TRUE(until(true, 10s)) << "the list's count never reached the server";
  ::close(fd);
  // The lock is still held at this point, so the statement cannot have finished by itself; it is
  // gone only if it was cancelled.
  EXPECT_TRUE(until(false, 1s)) << "the count still runs a second after its client left";
  // Only now may the table be free again. An earlier release would let the count end normally.
  EXPECT_TRUE(locker->exec_script("ROLLBACK"));
}

// Agent calls that end at a short limit.
class MailboxesLateAgentTest : public MailboxesTest {
 protected:
  void configure(config::Config& cfg) override {
    // The settings of the base come first, and the short limit is put on top of them.
    MailboxesTest::configure(cfg);
    agent_call_limit(300ms);
  }
};

TEST_F(MailboxesLateAgentTest, ACreateAnsweredAfterTheLimitIsNamedAndNeverUndone) {
  StandInAgent mail;
  auto server = single_layout(mail);
  // Ten times the limit: the agent has received the request, but its answer comes too late to be
  // read.
  mail.on("POST", "/api/v1/email/mailboxes", {.delay = 3s});
  auto r = as(auth_cust_, "POST", "/email/mailboxes", create_body("late@post.example"));
  EXPECT_EQ(r.status, 502) << r.body;
  auto warned = logs_.with_msg("agent outcome unknown");
  // One warning names the kind, the address, the server and the call. That is what someone needs
  // to look up on the agent whether the mailbox exists.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["kind"].as_string(), "mailbox");
  EXPECT_EQ(warned[0]["name"].as_string(), "late@post.example");
  EXPECT_EQ(warned[0]["server_id"].as_int64(), static_cast<int64_t>(server.id));
  EXPECT_EQ(warned[0]["agent"].as_string(), mail.url());
  EXPECT_EQ(warned[0]["call"].as_string(), "POST /api/v1/email/mailboxes");
  // Whether the agent made the mailbox is not known, so no row claims that it did.
  EXPECT_EQ(scalar("SELECT count(*) FROM mailboxes"), 0);
  // Unlike after a failed insert, where the agent has confirmed the creation, there is no known
  // result to undo here, so no deletion may be sent.
  for (const auto& call : seen(mail)) EXPECT_FALSE(call.starts_with("DELETE")) << call;
}

}  // namespace
}  // namespace zorvik::testing
