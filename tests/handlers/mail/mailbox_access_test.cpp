// The webmail's password change and the IMAP migration through the
// assembled API, against stand-in mail servers.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "handlers/mail/mail_fixture.h"
#include "models/mail.h"

namespace zorvik::testing {
namespace {

using models::Mailbox;

// Writes mailboxes straight into the table, encrypted with the key the tests also read with, and
// sends the webmail's password change. What the API stored is then read back through
// stored_password().
class MailboxAccessTest : public MailTest {
 protected:
  // A mailbox whose stored copy of the password is `password` (none when
  // empty).
  Mailbox mailbox(std::string email, std::string domain, std::string password,
                  uint64_t customer_id = 0) {
    // A customer_id of 0 means the fixture's own customer. The subscription stays the fixture's
    // even when another customer is given.
    Mailbox m{.subscription_id = sub_.id,
              .customer_id = customer_id ? customer_id : cust_.id,
              .email = std::move(email),
              .domain = std::move(domain),
              .quota_mb = 512,
              .active = true};
    // A failed encryption leaves the field empty, just like a mailbox without a stored copy.
    if (!password.empty()) m.password_enc = crypto::Encrypt(key_, password).value_or("");
    // EXPECT instead of ASSERT, because gtest's ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(db::insert(pool(), m, {.as_given = {&Mailbox::active}}));
    return m;
  }
  // No Authorization header is passed: the user name and the old password in the body are the only
  // proof of who is asking.
  HttpResponse change(std::string_view user, std::string_view old_pw, std::string_view new_pw) {
    boost::json::object o{{"username", user}, {"old_password", old_pw}, {"new_password", new_pw}};
    return call("POST", "/api/v1/webmail/change-password", boost::json::serialize(o));
  }
  std::string stored_password(uint64_t id) {
    auto m = db::find<Mailbox>(pool(), id);
    EXPECT_TRUE(m);
    return m ? crypto::Decrypt(key_, m->password_enc).value_or("<none>") : "<none>";
  }

  crypto::Key key_ = crypto::DeriveKey(kTestJwtSecret);
};

TEST_F(MailboxAccessTest, WebmailChangesThePasswordWhereTheMailboxLives) {
  StandInAgent mail, gateway, storage;
  single_layout(mail);
  split_layout(gateway, storage);
  auto one = mailbox("box@post.example", "post.example", "Alt-Passwort");
  auto two = mailbox("box@split.example", "split.example", "Alt-Passwort");
  // The user name is matched without its outer blanks and in lower case. The new password is eight
  // characters in sixteen bytes of UTF-8, and it must reach both the table and the agent
  // unaltered.
  auto r = change("  Box@Post.Example ", "Alt-Passwort", "ÄÖÜäöüßé");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":{"changed":true},"error":null,"message":"Passwort geändert"})");
  EXPECT_EQ(stored_password(one.id), "ÄÖÜäöüßé");
  ASSERT_EQ(change("box@split.example", "Alt-Passwort", "Neu-Passwort").status, 200);
  EXPECT_EQ(stored_password(two.id), "Neu-Passwort");

  EXPECT_EQ(
      seen(mail),
      (std::vector<std::string>{
          R"(PUT /api/v1/email/mailboxes/box@post.example/password {"password":"ÄÖÜäöüßé"})"}));
  // In the split layout the password is kept by the storage server, so the change goes there and
  // the gateway gets no call.
  EXPECT_EQ(
      seen(storage),
      (std::vector<std::string>{
          R"(PUT /api/v1/mail-storage/mailbox/box@split.example/password {"password":"Neu-Passwort"})"}));
  EXPECT_TRUE(seen(gateway).empty());
}

TEST_F(MailboxAccessTest, WebmailRefusalsChangeNothing) {
  StandInAgent mail;
  auto mx = single_layout(mail);
  auto box = mailbox("box@post.example", "post.example", "Alt-Passwort");
  // Without a stored copy there is nothing to compare the old password with, so the answer is "not
  // available" and not a failed login.
  mailbox("locked@post.example", "post.example", "");
  struct Case {
    std::string user, old_pw, new_pw, want;
  };
  // A wrong password and an unknown address get the same answer, so it does not tell which
  // mailboxes exist. "kurz123" has seven characters, one fewer than the shortest password accepted
  // above.
  const Case cases[] = {
      {"box@post.example", "Alt-Passwort", "", "400 "},
      {"box@post.example", "Alt-Passwort", "kurz123", "400 weak password | "},
      {"locked@post.example", "x", "Neu-Passwort", "400 not available | "},
      {"box@post.example", "falsch", "Neu-Passwort", "401 authentication failed | "},
      {"nobody@post.example", "x", "Neu-Passwort", "401 authentication failed | "},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(head(change(c.user, c.old_pw, c.new_pw)).starts_with(c.want)) << c.user << c.new_pw;
  // With its server out of service the change fails although the old password is right. The stored
  // copy must then stay as it was, or the table and the mail server would disagree.
  ASSERT_TRUE(db::update_id<models::Server>(pool(), mx.id, {{&models::Server::active, false}}));
  auto r = change("box@post.example", "Alt-Passwort", "Neu-Passwort");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(stored_password(box.id), "Alt-Passwort");
  EXPECT_TRUE(seen(mail).empty());
}

TEST_F(MailboxAccessTest, WebmailGuessesAreThrottledAlsoInParallel) {
  StandInAgent mail;
  single_layout(mail);
  auto box = mailbox("box@post.example", "post.example", "Alt-Passwort");
  // Each thread writes only its own element and the vector is read after the joins, so no lock is
  // needed.
  std::vector<int> statuses(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      statuses[i] = change("box@post.example", "rate-" + std::to_string(i), "Neu-Passwort").status;
    });
  for (auto& t : threads) t.join();
  // Exactly five of the eight guesses are judged. If parallel requests could all read the count
  // before one of them was recorded, more than five would get a 401.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 5);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 3);
  // Closed now, even for the right password.
  auto r = change("box@post.example", "Alt-Passwort", "Neu-Passwort");
  ASSERT_EQ(r.status, 429) << r.body;
  auto o = json_of(r);
  EXPECT_EQ(text(o["error"]), "too_many_attempts");
  EXPECT_GT(o["data"].as_object()["remaining_seconds"].as_int64(), 0);
  EXPECT_FALSE(text(o["message"]).empty());
  EXPECT_EQ(stored_password(box.id), "Alt-Passwort");
  // These failures leave no row in login_attempts, so they are counted somewhere else than in that
  // table.
  EXPECT_EQ(scalar("SELECT count(*) FROM login_attempts"), 0);
  // Another mailbox is not held by these.
  mailbox("other@post.example", "post.example", "Alt-Passwort");
  EXPECT_EQ(change("other@post.example", "Alt-Passwort", "Neu-Passwort").status, 200);
}

TEST_F(MailboxAccessTest, MigrationStartsOnlyFromOutsideAndStatusStaysWithTheOwner) {
  StandInAgent mail;
  single_layout(mail);
  auto box = mailbox("box@post.example", "post.example", "");
  auto other = h_.customer();
  // Same domain and same subscription as the first mailbox; only the customer differs, so the
  // refusal below can only come from the ownership.
  auto theirs = mailbox("theirs@post.example", "post.example", "", other.id);
  mail.on("POST", "/api/v1/email/mailboxes/box@post.example/migrate",
          {.body = R"({"data":{"job_id":"job-1"}})"});
  // The status path carries just the job id. The address in this reply is what links the job to a
  // mailbox of the first customer.
  mail.on("GET", "/api/v1/email/migrate-status/job-1",
          {.body = R"({"data":{"id":"job-1","email":"box@post.example","status":"running",)"
                   R"("imported":3,"folder":"INBOX"}})"});
  mail.on("GET", "/api/v1/email/migrate-status/job-x",
          {.status = 404, .body = R"({"error":"unknown job"})"});
  const std::string start = "/email/mailboxes/" + std::to_string(box.id) + "/migrate";
  // The host is pasted into the JSON without escaping, so it has to be plain text.
  auto src = [](std::string_view host) {
    return R"({"source_host":")" + std::string(host) +
           R"(","source_user":"old","source_password":"pw","source_ssl":true})";
  };
  // A name that does not resolve here is no address checked: the agent
  // might resolve it to one of its neighbours.
  for (std::string_view host : {"127.0.0.1", "10.0.0.5", "::1", "imap.nowhere.invalid",
                                "100.100.100.200", "198.18.0.1", "::127.0.0.1"})
    EXPECT_EQ(head(as(auth_cust_, "POST", start, src(host))).substr(0, 3), "400") << host;
  // The host is one that passes further down. What gets this start refused is the missing user and
  // password.
  EXPECT_EQ(head(as(auth_cust_, "POST", start, R"({"source_host":"93.184.216.34"})")).substr(0, 3),
            "400");
  // Answered as not found instead of forbidden, the same as for a mailbox that does not exist.
  EXPECT_EQ(
      head(as(auth_cust_, "POST", "/email/mailboxes/" + std::to_string(theirs.id) + "/migrate",
              src("93.184.216.34"))),
      "404 not found | Postfach nicht gefunden");
  // Checked before the one valid start, so that a call made for a refused one would show.
  EXPECT_TRUE(seen(mail).empty());

  // 202, because the job is only started here; how far it has come is asked for separately through
  // its id.
  auto r = as(auth_cust_, "POST", start, src("93.184.216.34"));
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(
      r.body,
      R"({"data":{"job_id":"job-1","email":"box@post.example"},"error":null,"message":"Migration gestartet"})");
  EXPECT_EQ(
      seen(mail),
      (std::vector<std::string>{
          R"(POST /api/v1/email/mailboxes/box@post.example/migrate {"source_host":"93.184.216.34","source_user":"old","source_password":"pw","source_ssl":true})"}));

  EXPECT_EQ(as(auth_cust_, "GET", "/email/migrate-status/job-1").status, 200);
  // The job exists and the agent would answer for it, but another customer is told that there is
  // no such mailbox.
  EXPECT_EQ(head(as(bearer_of(other.user_id), "GET", "/email/migrate-status/job-1")),
            "404 not found | Postfach nicht gefunden");
  r = admin("GET", "/email/migrate-status/job-1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["data"].as_object()["imported"].as_int64(), 3);
  // The agent's 404 is not passed on as a 404: a refusal by the agent answers as a 502 here.
  EXPECT_EQ(admin("GET", "/email/migrate-status/job-x").status, 502);
}

}  // namespace
}  // namespace zorvik::testing
