// The administrator's customer routes and the deletion job against the
// stand-in agent.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>

#include "db/record.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "models/mail.h"
#include "models/sites.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"
#include "worker/lifecycle.h"

namespace zorvik::testing {
namespace {

class CustomersTest : public FleetTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, so that anything built there from clock_ already sees this clock.
    // The lambda reads offset_ on each call, which lets a test move time by a plain assignment.
    clock_.steady = [this] { return start_ + std::chrono::seconds(offset_.load()); };
    FleetTest::SetUp();
    // Some tests count the rows of a whole table, so rows left by another test would spoil them.
    // CASCADE also empties the tables that refer to these.
    ASSERT_TRUE(pool().exec_script("TRUNCATE ftp_accounts, cron_jobs, databases, mailboxes, forwarders, "
                                   "catch_alls, backup_schedules RESTART IDENTITY CASCADE"));
  }
  // Must be the first server a test registers, since populated() writes server_id 1 into the
  // subscription and the site.
  models::Server web() {
    return agent_server(agent_, "web1", "standalone");
  }
  // A customer on the stand-in with one of each kind of object.
  models::Customer populated() {
    // The rows are made from the outside in, as each one carries the ids of those before it. The
    // checks are EXPECT because the function returns a value, so a failed insert is reported but
    // does not stop the test. No cron job and no catch-all is added.
    auto pkg = h_.package();
    auto cust = h_.customer();
    auto sub = h_.subscription(cust, pkg);
    EXPECT_TRUE(db::update_id<models::Subscription>(pool(), sub.id, {{&models::Subscription::server_id, uint64_t(1)}}));
    models::Site site{.subscription_id = sub.id, .customer_id = cust.id, .server_id = 1,
                      .linux_username = "kunde1", .domain = "kunde.example", .document_root = "/d"};
    // The site goes in before the domain, which stores the site's id as site_id.
    EXPECT_TRUE(db::insert(pool(), site));
    models::Domain dom{.subscription_id = sub.id, .customer_id = cust.id, .site_id = site.id, .name = "kunde.example"};
    EXPECT_TRUE(db::insert(pool(), dom));
    // The engine decides the agent route: a 'postgres' database is later expected as DELETE
    // /api/v1/databases/pg, a path that does not contain the name db1.
    EXPECT_TRUE(pool().exec(
        "INSERT INTO databases (subscription_id, customer_id, name, db_user, engine, created_at, updated_at) "
        "VALUES ($1, $2, 'db1', 'u1', 'postgres', now(), now())", {sub.id, cust.id}));
    models::FTPAccount ftp{.subscription_id = sub.id, .customer_id = cust.id, .username = "kunde1",
                           .home_dir = "/var/www/customers/kunde1", .active = true};
    EXPECT_TRUE(db::insert(pool(), ftp));
    // The trailing dot belongs to the zone name and shows up again in the agent path,
    // /dns/zones/kunde.example. with the dot kept.
    models::DNSZone zone{.subscription_id = sub.id, .customer_id = cust.id, .zone_name = "kunde.example."};
    EXPECT_TRUE(db::insert(pool(), zone));
    EXPECT_TRUE(pool().exec(
        "INSERT INTO mailboxes (subscription_id, customer_id, email, domain, created_at, updated_at) "
        "VALUES ($1, $2, 'info@kunde.example', 'kunde.example', now(), now())", {sub.id, cust.id}));
    EXPECT_TRUE(pool().exec(
        "INSERT INTO forwarders (subscription_id, customer_id, source, destination, created_at, updated_at) "
        "VALUES ($1, $2, 'sales@kunde.example', 'x@y.example', now(), now())", {sub.id, cust.id}));
    return cust;
  }
  boost::json::object status_of(const std::string& job) {
    auto r = admin("GET", "/customers/delete-status/" + job);
    EXPECT_EQ(r.status, 200) << r.body;
    return json_of(r)["data"].as_object();
  }
  // Starts the deletion and waits for its end.
  std::string delete_and_wait(uint64_t id) {
    // The route answers 202 before the work is done, so the job's outcome is not in this reply.
    // After waiting for up to 20 seconds, the job id is returned and the caller reads the result
    // through status_of.
    auto r = admin("DELETE", "/customers/" + std::to_string(id));
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(text(json_of(r)["message"]), "Deletion started");
    EXPECT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(20)));
    return text(json_of(r)["data"].at("job_id"));
  }
  // Joins the steps in the order of the reply as "key=status ", with a blank after the last one
  // too. Expected texts must therefore end in a blank.
  std::string step_line(const boost::json::object& job) {
    std::string out;
    for (const auto& s : job.at("steps").as_array())
      out += text(s.at("key")) + "=" + text(s.at("status")) + " ";
    return out;
  }

  // The clock is start_ plus offset_ seconds and stands still until a test changes offset_. The
  // offset is atomic so that a job's thread can read it while the test writes it.
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> offset_{0};
  StandInAgent agent_;
  // Initialised when the fixture is constructed, which is before SetUp runs, so pool() has to work
  // by then.
  Hosting h_{pool()};
};

TEST_F(CustomersTest, CreateGetAndTheirRefusals) {
  auto r = admin("POST", "/customers",
                 R"({"first_name":"Ada","last_name":"L","email":"ada@example.com","city":"Bern","active":false})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto d = json_of(r)["data"].as_object();
  EXPECT_EQ(text(json_of(r)["message"]), "Kunde erstellt");
  EXPECT_EQ(text(d["generated_password"]).size(), 16u);
  const uint64_t id = d["id"].to_number<uint64_t>();
  auto cust = db::find<models::Customer>(pool(), id);
  ASSERT_TRUE(cust);
  // The request asked for "active":false, yet a new customer and its login both start active; the
  // field has no effect on creation.
  EXPECT_TRUE(cust->active);
  EXPECT_TRUE(db::find<models::User>(pool(), cust->user_id)->active);

  // want is compared with head(), which puts status, error and message into one line. An empty
  // want means that only status 400 is checked and the wording is left open.
  struct Case {
    std::string method, path, body, want;
  } cases[] = {
      {"POST", "/customers", R"({"first_name":"A","last_name":"B","email":"ada@example.com"})",
       "409 E-Mail wird bereits verwendet | Ein Benutzer mit dieser E-Mail existiert bereits"},
      {"POST", "/customers", R"({"first_name":"A","last_name":"B","email":"not-mail"})",
       "400 Key: 'customerRequest.email' Error:Field validation for 'email' failed on the 'email' tag | Invalid request body"},
      {"GET", "/customers/999", "", "404 customer not found | No customer with the given ID exists"},
      {"GET", "/customers/abc", "", "400 invalid id | ID must be a positive integer"},
      {"GET", "/customers/0", "", "400 invalid id | ID must be a positive integer"},
      {"POST", "/customers/999/set-password", R"({"password":"short"})", ""},  // policy first
      {"POST", "/customers/999/set-password", R"({"password":"a long enough passphrase 1"})",
       "404 not found | Kunde nicht gefunden"},
      {"POST", "/customers/999/suspend", "", "404 customer not found | No customer with the given ID exists"},
      {"GET", "/customers/delete-status/nope", "", "404 job not found | No deletion job with the given ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto got = admin(c.method, c.path, c.body);
    if (c.want.empty()) {
      EXPECT_EQ(got.status, 400) << got.body;
    } else {
      EXPECT_EQ(head(got), c.want);
    }
  }
  auto g = json_of(admin("GET", "/customers/" + std::to_string(id)))["data"].as_object();
  EXPECT_EQ(text(g["email"]), "ada@example.com");
  // A customer without a subscription has package_id as null, while city is left out of the reply
  // altogether, even though it was sent on creation.
  EXPECT_TRUE(g["package_id"].is_null());
  EXPECT_FALSE(g.contains("city"));
}

TEST_F(CustomersTest, UpdatePasswordAndActiveState) {
  const auto reseller = h_.reseller();
  const auto cust = h_.customer(reseller.id);
  const std::string old_token = bearer_of(cust.user_id);
  const std::string path = "/customers/" + std::to_string(cust.id);
  // Reads the row anew on each call, so every comparison sees what the last request stored.
  auto version = [&] { return db::find<models::User>(pool(), cust.user_id)->password_version; };
  const uint64_t v0 = version();

  // Same address: no new password version; no reseller_id detaches.
  auto r = admin("PUT", path, R"({"first_name":"N","last_name":"M","email":")" + cust.email + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Customer updated successfully");
  EXPECT_EQ(version(), v0);
  // The update replaces the whole record: the body has no reseller_id, so the customer made under
  // a reseller loses it. An absent active, by contrast, leaves the customer active.
  EXPECT_FALSE(db::find<models::Customer>(pool(), cust.id)->reseller_id.has_value());
  EXPECT_TRUE(db::find<models::Customer>(pool(), cust.id)->active);

  r = admin("PUT", path, R"({"first_name":"N","last_name":"M","email":"neu@example.com","active":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  // A new address and the switch to inactive in one request raise the version by one, not two.
  EXPECT_EQ(version(), v0 + 1);
  auto user = db::find<models::User>(pool(), cust.user_id);
  EXPECT_EQ(user->email, "neu@example.com");
  EXPECT_FALSE(user->active);
  // The token was issued before the change. Both the raised password version and the inactive
  // login speak against it, so this check does not tell which of them led to the 401.
  EXPECT_EQ(call("GET", "/api/v1/auth/me", "", {{"Authorization", old_token}}).status, 401);

  // Another user's address is refused.
  const auto other = h_.customer();
  EXPECT_EQ(head(admin("PUT", path, R"({"first_name":"N","last_name":"M","email":")" + other.email + "\"}")),
            "409 email already in use | A user with this email address already exists");

  r = admin("POST", path + "/set-password", R"({"password":"a long enough passphrase 1"})");
  EXPECT_EQ(head(r), "200 null | Passwort gesetzt");
  // The count runs v0, still v0 after the unchanged address, v0 + 1 after the new one, no change
  // from the refused update, and v0 + 2 through the new password.
  EXPECT_EQ(version(), v0 + 2);

  // The customer enters this table inactive from the update above, so the first step really
  // changes something. The second suspend shows that repeating it succeeds and changes nothing.
  // Login and customer record each have an active flag, and both must follow.
  struct Case {
    std::string action, message;
    bool active;
  } states[] = {{"unsuspend", "Customer unsuspended successfully", true},
                {"suspend", "Customer suspended successfully", false},
                {"suspend", "Customer suspended successfully", false}};
  for (const auto& s : states) {
    auto a = admin("POST", path + "/" + s.action);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(text(json_of(a)["message"]), s.message);
    EXPECT_EQ(json_of(a)["data"].at("active").as_bool(), s.active);
    EXPECT_EQ(db::find<models::User>(pool(), cust.user_id)->active, s.active);
    EXPECT_EQ(db::find<models::Customer>(pool(), cust.id)->active, s.active);
  }
}

TEST_F(CustomersTest, ListSearchSortAndPackages) {
  const auto reseller = h_.reseller();
  // With the company empty, the list falls back to the reseller's first and last name, which the
  // reseller_name check below expects.
  ASSERT_TRUE(pool().exec("UPDATE resellers SET company = '' WHERE id = $1", {reseller.id}));
  auto a = h_.customer(reseller.id);
  auto b = h_.customer();
  // The names and companies are chosen for the queries below: Anna sorts before Zora although her
  // id is higher, and 'a_c' and 'abc' differ only where the search has "_".
  ASSERT_TRUE(pool().exec("UPDATE customers SET first_name = 'Zora', company = 'a_c' WHERE id = $1", {a.id}));
  ASSERT_TRUE(pool().exec("UPDATE customers SET first_name = 'Anna', company = 'abc' WHERE id = $1", {b.id}));
  auto pkg = h_.package({.name = "Basis"});
  h_.subscription(a, pkg);
  // A second subscription to the same package. Its name must still appear once, and "Anfang" comes
  // first although it was added last, which gives "Anfang, Basis".
  h_.subscription(a, pkg);
  h_.subscription(a, h_.package({.name = "Anfang"}));

  auto list = [&](std::string q) {
    auto r = admin("GET", "/customers?" + q);
    EXPECT_EQ(r.status, 200) << r.body;
    // The explicit std::string keeps the lambda's return type the same on both paths. The word
    // "failed" matches no list of ids, so the caller's comparison fails as well.
    if (r.status != 200) return std::string("failed");
    std::string ids;
    // Kept in a variable because the loop walks a reference into it; a temporary would be gone
    // before the first round. The outer "data" is the reply's envelope and the inner one the
    // page's rows.
    const auto body = json_of(r);
    for (const auto& it : body.at("data").at("data").as_array())
      ids += std::to_string(it.at("id").as_int64()) + ",";
    return ids;
  };
  const std::string ab = std::to_string(a.id) + "," + std::to_string(b.id) + ",";
  const std::string ba = std::to_string(b.id) + "," + std::to_string(a.id) + ",";
  EXPECT_EQ(list(""), ab);
  EXPECT_EQ(list("sort=first_name"), ba);
  EXPECT_EQ(list("sort=first_name&order=desc"), ab);
  // An unknown sort key and an unknown direction give the default order rather than an error.
  EXPECT_EQ(list("sort=phone&order=up"), ab);
  EXPECT_EQ(list("search=a_c"), ab);  // "_" is any character
  EXPECT_EQ(list("search=zor"), std::to_string(a.id) + ",");
  auto items = json_of(admin("GET", "/customers"))["data"].at("data").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(text(items[0].at("package_name")), "Anfang, Basis");
  EXPECT_EQ(text(items[0].at("reseller_name")), reseller.first_name + " " + reseller.last_name);
  EXPECT_EQ(text(items[1].at("package_name")), "");
  // Without a reseller the name is missing from the item, whereas reseller_id is present and null.
  EXPECT_FALSE(items[1].as_object().contains("reseller_name"));
  EXPECT_TRUE(items[1].at("reseller_id").is_null());
}

TEST_F(CustomersTest, DeletionRemovesEverythingOnTheServersThenTheRows) {
  web();
  const auto cust = populated();
  const std::string job = delete_and_wait(cust.id);
  auto st = status_of(job);
  EXPECT_EQ(text(st["status"]), "done") << boost::json::serialize(st);
  // The steps on the servers come first and the rows go last, so a failure before that leaves the
  // rows needed for another try. populated() inserts no cron job, so that step is done with
  // nothing to remove.
  EXPECT_EQ(step_line(st),
            "sites=done databases=done ftp_accounts=done cron_jobs=done dns_zones=done "
            "mailboxes=done records=done ");
  EXPECT_EQ(text(st["error"]), "");
  for (std::string want : {"DELETE /api/v1/sites/kunde1", "DELETE /api/v1/databases/pg",
                           "DELETE /api/v1/ftp/accounts/kunde1", "DELETE /api/v1/subscriptions/1/master-ftp",
                           "DELETE /api/v1/dns/zones/kunde.example.",
                           "DELETE /api/v1/email/mailboxes/info@kunde.example"}) {
    bool seen = false;
    // Looks for the call anywhere in the record, so the order of the agent calls is not tested
    // here.
    for (const auto& c : agent_.calls()) seen = seen || c.method + " " + c.path == want;
    EXPECT_TRUE(seen) << want;
  }
  bool forwarder = false;
  for (const auto& c : agent_.calls()) forwarder = forwarder || (c.method == "DELETE" && c.path.find("sales@kunde.example") != std::string::npos);
  EXPECT_TRUE(forwarder);
  EXPECT_FALSE(db::find<models::Customer>(pool(), cust.id));
  EXPECT_FALSE(db::find<models::User>(pool(), cust.user_id));
  // A failed query becomes -1, so it cannot pass for an empty table.
  EXPECT_EQ(db::count(pool(), db::Query<models::Site>()).value_or(-1), 0);

  // Readable for five minutes after its end, then gone.
  offset_ = 299;
  EXPECT_EQ(admin("GET", "/customers/delete-status/" + job).status, 200);
  // The clock stood at start_ during the whole deletion, so the job ended at offset 0. An offset
  // of 299 lies inside the 300 seconds and 301 beyond them.
  offset_ = 301;
  EXPECT_EQ(head(admin("GET", "/customers/delete-status/" + job)),
            "404 job not found | No deletion job with the given ID");
}

TEST_F(CustomersTest, ALeftoverKeepsEveryRowAndARerunFinishes) {
  web();
  const auto cust = populated();
  agent_.on("DELETE", "/api/v1/email/mailboxes/info@kunde.example",
            {.status = 500, .body = R"({"error":"mailbox busy"})"});
  auto st = status_of(delete_and_wait(cust.id));
  EXPECT_EQ(text(st["status"]), "error");
  // The failed step stops the job before records, which stays pending, so no row is deleted.
  EXPECT_EQ(step_line(st),
            "sites=done databases=done ftp_accounts=done cron_jobs=done dns_zones=done "
            "mailboxes=failed records=pending ");
  EXPECT_NE(text(st["error"]).find("info@kunde.example"), std::string::npos) << text(st["error"]);
  EXPECT_TRUE(db::find<models::Customer>(pool(), cust.id));
  EXPECT_EQ(db::count(pool(), db::Query<models::Mailbox>()).value_or(-1), 1);
  // The site is already gone from the server, but its row remains because the rows are removed
  // together at the end.
  EXPECT_EQ(db::count(pool(), db::Query<models::Site>()).value_or(-1), 1);

  // Replaces the 500 reply. The rerun starts from the rows that were kept and asks again for
  // objects the first run had already removed.
  agent_.on("DELETE", "/api/v1/email/mailboxes/info@kunde.example", {});
  st = status_of(delete_and_wait(cust.id));
  EXPECT_EQ(text(st["status"]), "done") << boost::json::serialize(st);
  EXPECT_FALSE(db::find<models::Customer>(pool(), cust.id));
}

// An object the agent no longer has was removed already: the teardown goes
// on as if the agent had removed it, and the rows go.
TEST_F(CustomersTest, ObjectsAlreadyGoneFromTheServersCountAsRemoved) {
  web();
  // A marker, not a path: the last round answers 404 to all seven calls at once, after seven
  // rounds with one each.
  const std::string all = "all";
  const std::string cases[] = {"DELETE /api/v1/sites/kunde1",
                               "DELETE /api/v1/databases/pg",
                               "DELETE /api/v1/ftp/accounts/kunde1",
                               "DELETE /api/v1/subscriptions/{sub}/master-ftp",
                               "DELETE /api/v1/dns/zones/kunde.example.",
                               "DELETE /api/v1/email/mailboxes/info@kunde.example",
                               "DELETE /api/v1/email/forwarders/sales@kunde.example",
                               all};
  const AgentReply gone{.status = 404, .body = R"({"error":"not found"})"};
  for (const std::string& gone_path : cases) {
    SCOPED_TRACE(gone_path);
    const auto cust = populated();
    // Each round creates a new subscription, so its id has to be read back to fill in the {sub} of
    // the master-ftp path.
    auto sub = pool().exec("SELECT id FROM subscriptions WHERE customer_id = $1", {cust.id});
    ASSERT_TRUE(sub && sub->size() == 1);
    const std::string sub_id = std::to_string(sub->get<uint64_t>(0, 0));
    std::vector<std::pair<std::string, std::string>> set;
    for (const std::string& c : cases) {
      // The marker itself is never registered. In a round for a single path, everything but that
      // path is skipped.
      if (c == all || (gone_path != all && c != gone_path)) continue;
      // Drops "DELETE ", which is six letters and a blank, and leaves the bare path that the agent
      // compares.
      std::string path = c.substr(7);
      if (auto at = path.find("{sub}"); at != std::string::npos) path.replace(at, 5, sub_id);
      agent_.on("DELETE", path, gone);
      set.emplace_back("DELETE", path);
    }
    auto st = status_of(delete_and_wait(cust.id));
    EXPECT_EQ(text(st["status"]), "done") << boost::json::serialize(st);
    EXPECT_EQ(step_line(st),
              "sites=done databases=done ftp_accounts=done cron_jobs=done dns_zones=done "
              "mailboxes=done records=done ");
    EXPECT_EQ(text(st["error"]), "");
    EXPECT_FALSE(db::find<models::Customer>(pool(), cust.id));
    EXPECT_EQ(db::count(pool(), db::Query<models::Site>()).value_or(-1), 0);
    EXPECT_EQ(db::count(pool(), db::Query<models::Mailbox>()).value_or(-1), 0);
    for (const auto& [method, path] : set) {
      bool asked = false;
      for (const auto& c : agent_.calls()) asked = asked || (c.method == method && c.path == path);
      EXPECT_TRUE(asked) << path;
      // The agent lives through all rounds, so the 404 is taken back here; otherwise the next
      // round would have more than its own path missing.
      agent_.on(method, path, {});
    }
  }
}

TEST_F(CustomersTest, SplitMailIsRemovedOnTheStorageServerAndTheGateway) {
  web();
  // A standalone server would be the gateway itself.
  ASSERT_TRUE(pool().exec("UPDATE servers SET roles = 'web'"));
  // Separate agents keep separate records, which shows which server received which call.
  StandInAgent gateway_agent, storage_agent;
  agent_server(gateway_agent, "gw", "mail_gateway");
  auto storage = agent_server(storage_agent, "st", "mail_storage");
  auto pkg = h_.package();
  auto cust = h_.customer();
  auto sub = h_.subscription(cust, pkg);
  // mail_server_id marks the domain as split mail: its mailboxes lie on the storage server, while
  // the gateway holds the addresses.
  models::Domain dom{.subscription_id = sub.id, .customer_id = cust.id, .name = "split.example",
                     .mail_server_id = storage.id};
  ASSERT_TRUE(db::insert(pool(), dom));
  ASSERT_TRUE(pool().exec(
      "INSERT INTO mailboxes (subscription_id, customer_id, email, domain, created_at, updated_at) "
      "VALUES ($1, $2, 'a@split.example', 'split.example', now(), now())", {sub.id, cust.id}));
  ASSERT_TRUE(pool().exec(
      "INSERT INTO forwarders (subscription_id, customer_id, source, destination, created_at, updated_at) "
      "VALUES ($1, $2, 'f@split.example', 'x@y.example', now(), now())", {sub.id, cust.id}));
  ASSERT_TRUE(pool().exec(
      "INSERT INTO catch_alls (subscription_id, customer_id, domain, destination, created_at, updated_at) "
      "VALUES ($1, $2, 'split.example', 'x@y.example', now(), now())", {sub.id, cust.id}));
  auto st = status_of(delete_and_wait(cust.id));
  EXPECT_EQ(text(st["status"]), "done") << boost::json::serialize(st);
  auto paths = [](const StandInAgent& a) {
    std::vector<std::string> out;
    for (const auto& c : a.calls()) out.push_back(c.method + " " + c.path);
    return out;
  };
  EXPECT_EQ(paths(storage_agent), std::vector<std::string>{"DELETE /api/v1/mail-storage/mailbox/a@split.example"});
  // The lists are compared whole, so an extra call or another order fails. The mailbox has two
  // entries on the gateway, its virtual user and its proxy map, followed by the forwarder's alias
  // and the catch-all, which is an alias with nothing before the "@".
  EXPECT_EQ(paths(gateway_agent), (std::vector<std::string>{
                                      "DELETE /api/v1/mail-gateway/virtual-users/a@split.example",
                                      "DELETE /api/v1/mail-gateway/dovecot-proxy-map/a@split.example",
                                      "DELETE /api/v1/mail-gateway/virtual-aliases/f@split.example",
                                      "DELETE /api/v1/mail-gateway/virtual-aliases/@split.example"}));
}

}  // namespace
}  // namespace zorvik::testing
