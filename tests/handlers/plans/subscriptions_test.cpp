// Subscription creation through the provisioner against a stand-in agent,
// the lists and the detail view, and the reseller's ownership check.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "db/record.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "models/sites.h"
#include "support/fleet_fixture.h"
#include "support/eventually.h"
#include "support/hosting.h"
#include "support/log_capture.h"
#include "services/provisioning/provisioner.h"
#include "worker/fair_slots.h"
#include "worker/lifecycle.h"

namespace zorvik::testing {
namespace {

// The detached certificate reconcile runs beside the order; its calls are
// left out of the order's sequence.
bool reconcile_call(const AgentCall& c) {
  // The certificate list is the start-up registry backfill's.
  return c.path.starts_with("/api/v1/mail/sni") || c.path.starts_with("/api/v1/ftp/tls") ||
         c.path == "/api/v1/ssl/list";
}

class SubscriptionsTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    ASSERT_TRUE(pool().exec("TRUNCATE ftp_accounts, backup_schedules, cron_jobs, databases "
                            "RESTART IDENTITY CASCADE"));
    agent_.on("GET", "/api/v1/system/version", version_reply("3.1.0"));
  }
  // The stand-in as the one standalone server, with a shared public IPv4.
  models::Server web_server(std::string roles = "standalone") {
    auto s = server({.name = "web1", .hostname = "web1.example", .agent_url = agent_.url(),
                     .agent_token = "tok", .roles = std::move(roles),
                     .agent_tls_fingerprint = agent_.fingerprint(), .active = true});
    address(s.id, "203.0.113.10");
    return s;
  }
  void address(uint64_t server_id, std::string addr, std::string type = "shared") {
    models::IPAddress ip{.server_id = server_id, .address = std::move(addr), .type = std::move(type),
                         .active = true};
    auto st = db::insert(pool(), ip, {.as_given = {&models::IPAddress::active}});
    // A failed assertion here returns from this helper alone: the test is marked failed, but its
    // body goes on without the address.
    ASSERT_TRUE(st) << st.error().message();
  }
  // A package without certificates or limits unless sets say otherwise.
  models::Package package(std::initializer_list<db::Set<models::Package>> sets = {}) {
    // Certificates are switched off first and sets is applied second, so a test that passes
    // ssl_enabled = true wins over the default. The row is then read again, because p still holds
    // the values from before both updates.
    auto p = h_.package();
    EXPECT_TRUE(db::update_id<models::Package>(pool(), p.id, {{&models::Package::ssl_enabled, false}}));
    if (sets.size() > 0) {
      EXPECT_TRUE(db::update_id<models::Package>(pool(), p.id, sets));
    }
    return *db::find<models::Package>(pool(), p.id);
  }
  HttpResponse create(const boost::json::object& body) {
    return admin("POST", "/subscriptions", boost::json::serialize(body));
  }
  template <class T>
  int64_t rows() {
    auto n = db::count(pool(), db::Query<T>());
    EXPECT_TRUE(n);
    // A failed count gives -1, which no real row count can equal, so a comparison in the caller
    // fails as well.
    return n.value_or(-1);
  }
  // Gives the recorded calls as "METHOD path" in the order they arrived. The reconcile calls run
  // in a job of their own and could land between any two steps, so a comparison of the whole
  // sequence would be unstable with them in it.
  std::vector<std::string> order_calls() {
    std::vector<std::string> out;
    for (const auto& c : agent_.calls())
      if (!reconcile_call(c)) out.push_back(c.method + " " + c.path);
    return out;
  }
  // Returns the first recorded call that matches, or null. The calls are copied into a
  // thread-local vector so that the pointer outlives this function; the next find_call on the same
  // thread replaces that vector, so a result must be used before asking again.
  const AgentCall* find_call(std::string_view method, std::string_view path) {
    static thread_local std::vector<AgentCall> calls;
    calls = agent_.calls();
    for (const auto& c : calls)
      if (c.method == method && c.path == path) return &c;
    return nullptr;
  }
  // A call that was not found becomes a JSON null here, so callers can chain this onto find_call
  // without a null check of their own.
  static boost::json::value body_of(const AgentCall* c) {
    return c ? boost::json::parse(c->body) : boost::json::value();
  }

  StandInAgent agent_;
  Hosting h_{pool()};
};

TEST_F(SubscriptionsTest, NewCustomerIsProvisionedOnTheServersAndInTheRows) {
  const auto web = web_server();
  // The second address is IPv6. The answer reports the two families in separate fields, so both
  // must be there for the checks on server_ipv4 and server_ipv6.
  address(web.id, "2001:db8::10");
  // Certificate, disk, inode, mail, CPU and validity values are all set, so that the sequence
  // compared below contains the ssl, quota, ratelimit and slices calls and the subscription gets
  // an expiry date.
  const auto pkg = package({{&models::Package::ssl_enabled, true},
                            {&models::Package::disk_quota_mb, 1000},
                            {&models::Package::max_inodes, 50000},
                            {&models::Package::max_outgoing_per_hour, 40},
                            {&models::Package::default_cpu_quota_percent, 150},
                            {&models::Package::validity_period_days, 30}});
  ASSERT_TRUE(services_->settings->set("backup_auto_schedule", "true"));
  // Counted beforehand because the fixture may have user rows of its own; the check below is on
  // the difference of one.
  const int64_t users_before = rows<models::User>();

  auto r = create({{"first_name", "Ada"}, {"last_name", "Muster"}, {"email", "ada@example.com"},
                   {"company", "ACME"}, {"package_id", pkg.id}, {"domain", "mein-shop.example"}});
  ASSERT_EQ(r.status, 201) << r.body;
  auto body = json_of(r);
  EXPECT_EQ(text(body["message"]), "Kunde und Subscription erstellt");
  auto& d = body["data"].as_object();
  // The JSON parser stores a small positive number as signed, so to_number converts it where
  // as_uint64 would refuse it.
  const uint64_t sub_id = d["subscription_id"].to_number<uint64_t>();
  EXPECT_EQ(text(d["main_domain"]), "mein-shop.example");
  EXPECT_EQ(text(d["generated_password"]).size(), 16u);
  EXPECT_EQ(text(d["server_ipv4"]), "203.0.113.10");
  EXPECT_EQ(text(d["server_ipv6"]), "2001:db8::10");
  // The master account's password replaced the site FTP password.
  EXPECT_EQ(text(d["ftp_password"]).size(), 32u);
  EXPECT_FALSE(d.contains("warnings"));

  EXPECT_EQ(rows<models::User>(), users_before + 1);
  auto sub = db::find<models::Subscription>(pool(), sub_id);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->status, "active");
  EXPECT_EQ(sub->server_id, web.id);
  EXPECT_TRUE(sub->ip_address_id.has_value());
  EXPECT_EQ(sub->master_ftp_username, "sub" + std::to_string(sub_id));
  EXPECT_EQ(sub->master_ftp_home, "/var/www/subscriptions/" + std::to_string(sub_id));
  ASSERT_TRUE(sub->expires_at);
  // The difference is in microseconds: dividing by 3.6e9 gives hours and by 24 gives days, so
  // 2.592e12 becomes 720 hours and then 30 days. The tolerance of 0.01 day is about 14 minutes,
  // enough for the two timestamps to be taken at slightly different moments.
  EXPECT_NEAR(double((*sub->expires_at - sub->created_at).count()) / 3.6e9 / 24, 30, 0.01);
  auto site = db::first(pool(), db::Query<models::Site>().where_eq(&models::Site::subscription_id, sub_id));
  ASSERT_TRUE(site);
  // The Linux user comes from the domain's first label without its hyphen: "mein-shop" gives the 8
  // characters "meinshop", and 4 more bring it to the fixed length of 12.
  EXPECT_TRUE(site->linux_username.starts_with("meinshop")) << site->linux_username;
  EXPECT_EQ(site->linux_username.size(), 12u);
  // The home directory hangs on the Linux user and not on the subscription id; the id names the
  // separate master FTP home checked above.
  EXPECT_EQ(sub->home_dir, "/var/www/customers/" + site->linux_username);
  EXPECT_EQ(site->document_root, sub->home_dir + "/public_html");
  EXPECT_EQ(site->php_version, "8.4");
  EXPECT_TRUE(site->redirect_http_to_https);
  auto dom = db::first(pool(), db::Query<models::Domain>().where_eq(&models::Domain::site_id, site->id));
  ASSERT_TRUE(dom);
  EXPECT_TRUE(dom->ssl_enabled);
  EXPECT_EQ(rows<models::DNSZone>(), 1);
  EXPECT_EQ(rows<models::FTPAccount>(), 1);
  auto sched = db::first(pool(), db::Query<models::BackupSchedule>());
  ASSERT_TRUE(sched);
  // The hour depends on the id, so that automatic backups spread over the night from 1 to 6: id 5
  // gives 6, id 6 gives 1, id 7 gives 2.
  EXPECT_EQ(sched->hour, int64_t(sub_id % 6 + 1));
  EXPECT_EQ(sched->name, "Auto-Backup mein-shop.example");

  const std::string u = site->linux_username;
  // The zone is addressed by its absolute name, hence the dot after "example" in the path.
  const std::string zone = "/api/v1/dns/zones/mein-shop.example./records";
  // The whole list is compared, so a missing, extra or swapped call fails. The site exists before
  // its certificate is asked for, the DNS records are written before that too, and the site is
  // reconfigured once the certificate's details are known. The master account's sync closes the
  // sequence because it needs both the site and the account.
  std::vector<std::string> want = {
      "GET /api/v1/system/version", "POST /api/v1/sites", "POST /api/v1/dns/zones",
      "PATCH " + zone, "POST /api/v1/ssl/obtain", "GET /api/v1/ssl/mein-shop.example/info",
      "PUT /api/v1/sites/" + u + "/reconfigure", "POST /api/v1/ftp/accounts", "POST /api/v1/quota",
      "POST /api/v1/ratelimit", "POST /api/v1/slices",
      "POST /api/v1/subscriptions/" + std::to_string(sub_id) + "/master-ftp",
      "POST /api/v1/subscriptions/" + std::to_string(sub_id) + "/master-ftp/sync"};
  auto got = order_calls();
  EXPECT_EQ(got, want);
  auto site_req = body_of(find_call("POST", "/api/v1/sites")).as_object();
  EXPECT_EQ(text(site_req["username"]), u);
  EXPECT_EQ(text(site_req["php_version"]), "8.4");
  // The last entry of want reads "POST /api/v1/...", so dropping its first 5 characters, "POST ",
  // leaves the bare path that find_call compares.
  auto sync = body_of(find_call("POST", want.back().substr(5)));
  // Compared as text, so an added field would fail too. The webroot handed to the sync is the
  // customer's home directory and not the public_html folder below it.
  EXPECT_EQ(boost::json::serialize(sync),
            R"({"sites":[{"domain":"mein-shop.example","user":")" + u +
                R"(","webroot":"/var/www/customers/)" + u + R"("}]})");
  // The TLS reconcile ran as a job of its own.
  EXPECT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(10)));
  // These two can be looked for only after wait_jobs has returned: until then the job may still be
  // sending them.
  EXPECT_TRUE(find_call("POST", "/api/v1/mail/sni/reconcile"));
  EXPECT_TRUE(find_call("PUT", "/api/v1/ftp/tls"));
}

TEST_F(SubscriptionsTest, ExistingCustomerAndBillingOnlyOrders) {
  web_server();
  // The validity period gives the accepted orders an expiry date, with or without a web space.
  const auto pkg = package({{&models::Package::validity_period_days, 30}});
  const auto cust = h_.customer();
  // agent_calls works as a switch and not as an exact count: 0 demands that no call is added, 1
  // that at least one is.
  struct Case {
    std::string name;
    boost::json::object body;
    int status;
    std::string message_or_error;
    size_t agent_calls;  // 0: no agent is called
  } cases[] = {
      {"billing only", {{"customer_id", cust.id}, {"package_id", pkg.id}}, 201,
       "Subscription erstellt", 0},
      // The name fields are ignored and the e-mail is never checked.
      {"with a domain", {{"customer_id", cust.id}, {"package_id", pkg.id}, {"domain", "zwei.example"},
                         {"email", cust.email}, {"first_name", "X"}}, 201, "Subscription erstellt", 1},
      {"customer 0", {{"customer_id", 0}, {"package_id", pkg.id}, {"domain", "drei.example"}}, 500,
       "Erstellung fehlgeschlagen: customer not found: ", 0},
      {"no package", {{"customer_id", cust.id}}, 400, "", 0},
      {"new customer without name", {{"email", "n@example.com"}, {"package_id", pkg.id}}, 400,
       "Für neue Kunden sind first_name, last_name und email erforderlich", 0},
      {"e-mail in use", {{"email", cust.email}, {"first_name", "A"}, {"last_name", "B"},
                         {"package_id", pkg.id}}, 409, "E-Mail wird bereits verwendet", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = agent_.calls().size();
    agent_.strict(c.agent_calls == 0);  // a row meant to reach no agent fails if it does
    auto r = create(c.body);
    // Switched back before the first assertion, so the next row and the tear-down start from the
    // lenient state however this one ends.
    agent_.strict(false);
    ASSERT_EQ(r.status, c.status) << r.body;
    auto o = json_of(r);
    if (c.status == 201) {
      EXPECT_EQ(text(o["message"]), c.message_or_error);
      auto& d = o["data"].as_object();
      // An existing customer already has a login, so no password is generated and the field is
      // absent instead of empty.
      EXPECT_FALSE(d.contains("generated_password"));
      auto sub = db::find<models::Subscription>(pool(), d["subscription_id"].to_number<uint64_t>());
      ASSERT_TRUE(sub);
      EXPECT_EQ(sub->status, "active");
      EXPECT_TRUE(sub->expires_at.has_value());
      // Without a domain there is no web space to place: the subscription is active straight away,
      // but it has no server, home directory, FTP password or address.
      if (c.agent_calls == 0) {
        EXPECT_FALSE(sub->server_id.has_value());
        EXPECT_EQ(sub->home_dir, "");
        EXPECT_EQ(text(d["ftp_password"]), "");
        EXPECT_EQ(text(d["server_ipv4"]), "");
      } else {
        EXPECT_EQ(text(d["server_ipv4"]), "203.0.113.10");
      }
    } else {
      EXPECT_TRUE(o["data"].is_null());
      // Compared as a prefix, because the "customer 0" text ends in a colon and what follows it is
      // left open.
      EXPECT_TRUE(text(o["error"]).starts_with(c.message_or_error)) << r.body;
      EXPECT_EQ(text(o["message"]), "");
    }
    if (c.agent_calls == 0) {
      EXPECT_EQ(agent_.calls().size(), before);
    } else {
      EXPECT_GT(agent_.calls().size(), before);
    }
  }
}

// A web space the agent refused (or did not answer) leaves its subscription
// "error", whoever ordered it; the rest of the set-up and the answer are
// those of an order the agent took.
TEST_F(SubscriptionsTest, AWebSpaceTheAgentRefusedLeavesTheSubscriptionInError) {
  web_server();
  const auto pkg = package({{&models::Package::disk_quota_mb, 1000}});
  // The reseller orders for customers made under its own id; for anybody else's customer the route
  // would refuse before the agent came into play.
  const auto reseller = h_.reseller();
  const std::string rauth = bearer_of(reseller.user_id);
  int n = 0;
  struct Case {
    std::string name;
    std::function<HttpResponse(const std::string& domain)> order;
  } cases[] = {
      {"a new customer's",
       [&](const std::string& d) {
         return create({{"first_name", "A"}, {"last_name", "B"},
                        {"email", "neu" + std::to_string(++n) + "@example.com"},
                        {"package_id", pkg.id}, {"domain", d}});
       }},
      {"added by the administrator",
       [&](const std::string& d) {
         return create({{"customer_id", h_.customer().id}, {"package_id", pkg.id}, {"domain", d}});
       }},
      {"added by the reseller",
       [&](const std::string& d) {
         boost::json::object body{{"customer_id", h_.customer(reseller.id).id},
                                  {"package_id", pkg.id}, {"domain", d}};
         return call("POST", "/api/v1/reseller/subscriptions", boost::json::serialize(body),
                     {{"Authorization", rauth}});
       }},
  };
  // What an order made: its answer and its agent calls, with the values
  // that differ between orders (ids, domain, passwords, Linux user) named.
  struct Made {
    uint64_t sub_id = 0;
    std::string answer;
    std::vector<std::string> calls;
  };
  // Places one order and returns it in a form that can be compared with another. The mark
  // remembers how many calls were recorded before, so the calls from that index onwards are the
  // ones this order caused.
  const auto place = [&](const Case& c, const std::string& domain) {
    const size_t mark = agent_.calls().size();
    HttpResponse r = c.order(domain);
    EXPECT_EQ(r.status, 201) << r.body;
    Made m;
    auto o = json_of(r);
    auto& d = o["data"].as_object();
    m.sub_id = d["subscription_id"].to_number<uint64_t>();
    EXPECT_EQ(text(d["ftp_password"]).size(), 32u);  // the master account was set up
    // Values that differ between orders are replaced by the name of their key. Only keys that are
    // present are touched: assigning a missing one would insert it and hide that one answer had
    // generated_password and the other did not.
    for (auto key : {"subscription_id", "customer_id", "ftp_password", "generated_password"})
      if (d.contains(key)) d[key] = key;
    EXPECT_EQ(text(d["main_domain"]), domain);
    d["main_domain"] = "domain";
    m.answer = boost::json::serialize(o);
    auto calls = agent_.calls();
    std::string user;
    // The Linux user is generated, so it has to be read from the body of the site call before the
    // paths that contain it can be rewritten.
    for (size_t i = mark; i < calls.size(); ++i)
      if (calls[i].path == "/api/v1/sites") user = text(boost::json::parse(calls[i].body).at("username"));
    EXPECT_FALSE(user.empty());
    const auto name = [&](std::string line) {
      // Replaces each occurrence, searching again from the start until none is left. An empty
      // search text would be found at position 0 without end, hence the guard. The id is matched
      // together with its slashes: with id 7, "/subscriptions/7/master-ftp" becomes
      // "/subscriptions/ID/master-ftp", while a 7 elsewhere in the path stays.
      for (auto [from, to] : {std::pair{user, std::string("USER")},
                              {domain, std::string("DOMAIN")},
                              {"/subscriptions/" + std::to_string(m.sub_id) + "/", std::string("/subscriptions/ID/")}})
        for (size_t at; !from.empty() && (at = line.find(from)) != std::string::npos;)
          line.replace(at, from.size(), to);
      return line;
    };
    for (size_t i = mark; i < calls.size(); ++i)
      if (!reconcile_call(calls[i])) m.calls.push_back(name(calls[i].method + " " + calls[i].path));
    return m;
  };

  // Refused, or read and never answered (the connection cut).
  const AgentReply refusals[] = {{.status = 500, .body = R"({"error":"disk full"})"},
                                 {.reset = true}};
  // Three ways to order times two refusals make six rounds. The counter gives every round its own
  // pair of domains, taken1 and refused1 up to taken6 and refused6, as a domain already hosted
  // would be answered with 409.
  int k = 0;
  for (const auto& c : cases) {
    for (const auto& refusal : refusals) {
      SCOPED_TRACE(c.name + (refusal.reset ? ", no answer" : ", refused"));
      ++k;
      // The round before left its refusal registered for this path, so the default reply is put
      // back first; otherwise the order meant as the yardstick would be refused too.
      agent_.on("POST", "/api/v1/sites", {});
      const Made taken = place(c, "taken" + std::to_string(k) + ".example");
      EXPECT_EQ(db::find<models::Subscription>(pool(), taken.sub_id)->status, "active");

      agent_.on("POST", "/api/v1/sites", refusal);
      const std::string domain = "refused" + std::to_string(k) + ".example";
      const Made refused = place(c, domain);
      // Neither the answer nor the sequence of calls gives the refusal away. It shows in the
      // subscription's status and in the log, both checked next.
      EXPECT_EQ(refused.answer, taken.answer);
      EXPECT_EQ(refused.calls, taken.calls);

      auto sub = db::find<models::Subscription>(pool(), refused.sub_id);
      ASSERT_TRUE(sub);
      EXPECT_EQ(sub->status, "error");
      using S = models::Site;
      // The site and FTP rows stay although the agent has no web space for them; they hold what
      // was ordered.
      EXPECT_EQ(db::count(pool(), db::Query<S>().where_eq(&S::subscription_id, sub->id)).value_or(0), 1);
      using F = models::FTPAccount;
      EXPECT_EQ(db::count(pool(), db::Query<F>().where_eq(&F::subscription_id, sub->id)).value_or(0), 1);
      // The log runs over all rounds, so the lines are picked by this order's domain and
      // subscription id. Counting every line with the message would also find those of earlier
      // rounds.
      std::vector<boost::json::object> failed, marked;
      for (auto& l : logs_.with_msg("agent create site failed"))
        if (text(l["domain"]) == domain) failed.push_back(l);
      for (auto& l : logs_.with_msg("subscription marked as error due to agent failure"))
        if (l["sub_id"].to_number<uint64_t>() == sub->id) marked.push_back(l);
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(text(failed[0]["level"]), "ERROR");
      EXPECT_EQ(text(failed[0]["domain"]), domain);
      EXPECT_EQ(text(failed[0]["server"]), "web1");
      EXPECT_TRUE(text(failed[0]["error"]).starts_with("agent: ")) << text(failed[0]["error"]);
      ASSERT_EQ(marked.size(), 1u);
      EXPECT_EQ(text(marked[0]["level"]), "WARN");
    }
  }
  // A refused site is not removed again: the agent never made it.
  for (const auto& c : agent_.calls()) EXPECT_NE(c.method, "DELETE") << c.path;
}

TEST_F(SubscriptionsTest, AFailedRowAfterTheAgentStepLeavesNothingAndRemovesTheSite) {
  web_server();
  const auto pkg = package();
  // A trigger that raises an exception makes PostgreSQL refuse the FTP account row. That row is
  // written after the site call, so the order fails at a point where the agent has already made
  // something that must be taken back.
  ASSERT_TRUE(pool().exec_script(
      "CREATE FUNCTION refuse_row() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RAISE EXCEPTION 'refused by test'; END$$; "
      "CREATE TRIGGER refuse_ftp BEFORE INSERT ON ftp_accounts FOR EACH ROW EXECUTE FUNCTION refuse_row()"));
  const int64_t customers = rows<models::Customer>();
  auto r = create({{"first_name", "A"}, {"last_name", "B"}, {"email", "fail@example.com"},
                   {"package_id", pkg.id}, {"domain", "weg.example"}});
  // Removed before anything is asserted, because a failed ASSERT leaves the test at once and the
  // trigger would go on refusing rows. The trigger goes first, as the function cannot be dropped
  // while a trigger depends on it.
  ASSERT_TRUE(pool().exec_script("DROP TRIGGER refuse_ftp ON ftp_accounts; DROP FUNCTION refuse_row()"));
  ASSERT_EQ(r.status, 500) << r.body;
  auto o = json_of(r);
  // The caller learns just that the database failed; neither the table nor the trigger's message
  // is passed on.
  EXPECT_EQ(text(o["error"]), "Erstellung fehlgeschlagen: database error") << r.body;
  // Which row failed, and why, is the log line's.
  const auto failed = logs_.with_msg("failed to create customer with subscription");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(text(failed[0].at("error")).starts_with("create ftp account: ")) << text(failed[0].at("error"));
  // The whole order is one unit: the new customer goes as well, not just the rows from the failed
  // step onwards.
  EXPECT_EQ(rows<models::Customer>(), customers);
  EXPECT_EQ(rows<models::Subscription>(), 0);
  EXPECT_EQ(rows<models::Site>(), 0);
  EXPECT_EQ(rows<models::Domain>(), 0);
  EXPECT_EQ(rows<models::DNSZone>(), 0);
  // The user name was generated during the order and no row is left to read it from, so the
  // recorded create call is the one place to learn which site must have been deleted.
  auto created = body_of(find_call("POST", "/api/v1/sites")).as_object();
  const std::string u = text(created["username"]);
  EXPECT_TRUE(find_call("DELETE", "/api/v1/sites/" + u)) << u;
  EXPECT_FALSE(find_call("POST", "/api/v1/subscriptions/1/master-ftp"));
}

TEST_F(SubscriptionsTest, ASetUpRolledBackAfterUnansweredCreatesNamesThemAndRemovesNothing) {
  const auto web = web_server();
  const auto pkg = package();
  // Read and never answered: the agent may have made both.
  agent_.on("POST", "/api/v1/sites", {.reset = true});
  agent_.on("POST", "/api/v1/ftp/accounts", {.reset = true});
  // Kept as "error", the rows tell of them: nothing more is said.
  auto r = create({{"first_name", "A"}, {"last_name", "B"}, {"email", "kept@example.com"},
                   {"package_id", pkg.id}, {"domain", "kept.example"}});
  ASSERT_EQ(r.status, 201) << r.body;
  // The first order is kept, and its rows still name the site and the account, so a warning about
  // them would add nothing.
  EXPECT_TRUE(logs_.with_msg("agent outcome unknown").empty());

  // The replies that cut the connection are still registered. The second order therefore fails on
  // its FTP row with both creates unanswered, and the rollback takes away the rows that would have
  // told of them.
  ASSERT_TRUE(pool().exec_script(
      "CREATE FUNCTION refuse_row() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RAISE EXCEPTION 'refused by test'; END$$; "
      "CREATE TRIGGER refuse_ftp BEFORE INSERT ON ftp_accounts FOR EACH ROW EXECUTE FUNCTION refuse_row()"));
  // Without this mark the search below could pick up the first order's user name.
  const size_t mark = agent_.calls().size();
  r = create({{"first_name", "A"}, {"last_name", "B"}, {"email", "lost@example.com"},
              {"package_id", pkg.id}, {"domain", "lost.example"}});
  ASSERT_TRUE(pool().exec_script("DROP TRIGGER refuse_ftp ON ftp_accounts; DROP FUNCTION refuse_row()"));
  ASSERT_EQ(r.status, 500) << r.body;
  // The one subscription left belongs to the first order.
  EXPECT_EQ(rows<models::Subscription>(), 1);
  std::string user;
  auto calls = agent_.calls();
  for (size_t i = mark; i < calls.size(); ++i)
    if (calls[i].path == "/api/v1/sites") user = text(boost::json::parse(calls[i].body).at("username"));
  ASSERT_FALSE(user.empty());
  auto warned = logs_.with_msg("agent outcome unknown");
  // The first order logged none, so both lines come from the second: the site first, then the FTP
  // account, in the order of the calls. Kind, name, server and call together let an operator look
  // on the server for what may have been left there.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(text(warned[0]["level"]), "WARN");
  EXPECT_EQ(text(warned[0]["kind"]), "site");
  EXPECT_EQ(text(warned[0]["name"]), user);
  EXPECT_EQ(warned[0]["server_id"].to_number<uint64_t>(), web.id);
  EXPECT_EQ(text(warned[0]["call"]), "POST /api/v1/sites");
  EXPECT_EQ(text(warned[1]["kind"]), "ftp account");
  EXPECT_EQ(text(warned[1]["name"]), user);
  EXPECT_EQ(text(warned[1]["call"]), "POST /api/v1/ftp/accounts");
  // Nobody knows whether the creates took effect, so nothing is deleted on a guess; the warnings
  // stand in for a clean-up.
  for (const auto& c : agent_.calls()) EXPECT_NE(c.method, "DELETE") << c.path;
}

TEST_F(SubscriptionsTest, AFailedSideRowKeepsTheOrder) {
  web_server();
  // Both side steps need something to do: certificates bring the later update of the domain's
  // flags, and the setting below brings the backup schedule.
  const auto pkg = package({{&models::Package::ssl_enabled, true}});
  ASSERT_TRUE(services_->settings->set("backup_auto_schedule", "true"));
  // One function serves both cases; each case attaches it to a different table with a trigger of
  // its own.
  ASSERT_TRUE(pool().exec_script(
      "CREATE FUNCTION refuse_row() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RAISE EXCEPTION 'refused by test'; END$$"));
  // ssl_flags and schedules give the state expected afterwards. A failed schedule leaves the flags
  // set and 0 schedules; failed flags leave them off but still give 1 schedule, so one side step
  // does not take the other down.
  struct Case {
    std::string name;
    db::Sql trigger, drop;
    bool ssl_flags;
    int64_t schedules;
  } cases[] = {
      {"schedule insert", "CREATE TRIGGER side BEFORE INSERT ON backup_schedules FOR EACH ROW "
                          "EXECUTE FUNCTION refuse_row()",
       "DROP TRIGGER side ON backup_schedules", true, 0},
      {"SSL flags", "CREATE TRIGGER side BEFORE UPDATE ON domains FOR EACH ROW "
                    "EXECUTE FUNCTION refuse_row()",
       "DROP TRIGGER side ON domains", false, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so the count below is that of one order alone.
    ASSERT_TRUE(pool().exec_script("TRUNCATE backup_schedules RESTART IDENTITY CASCADE"));
    ASSERT_TRUE(pool().exec_script(c.trigger));
    const std::string domain = "side" + std::to_string(++n) + ".example";
    auto r = create({{"customer_id", h_.customer().id}, {"package_id", pkg.id}, {"domain", domain}});
    // Dropped before the status is asserted, so that a failed assertion does not leave the trigger
    // behind.
    ASSERT_TRUE(pool().exec_script(c.drop));
    ASSERT_EQ(r.status, 201) << r.body;
    using D = models::Domain;
    auto dom = db::first(pool(), db::Query<D>().where_eq(&D::name, domain));
    ASSERT_TRUE(dom);
    EXPECT_EQ(dom->ssl_enabled, c.ssl_flags);
    EXPECT_EQ(rows<models::BackupSchedule>(), c.schedules);
  }
}

TEST_F(SubscriptionsTest, ATakenOrMalformedDomainIsRefusedBeforeAnyAgentCall) {
  web_server();
  const auto pkg = package();
  const auto other = h_.customer();
  auto sub = h_.subscription(other, pkg);
  // The two domains are taken in different ways: hosted.example is the main domain of a site and
  // has no domain row, while parked.example has nothing but a domain row. An order has to look in
  // both tables to refuse both.
  models::Site site{.subscription_id = sub.id, .customer_id = other.id, .server_id = 1,
                    .linux_username = "hosted1", .domain = "hosted.example", .document_root = "/d"};
  ASSERT_TRUE(db::insert(pool(), site));
  models::Domain dom{.subscription_id = sub.id, .customer_id = other.id, .name = "parked.example"};
  ASSERT_TRUE(db::insert(pool(), dom));
  // Taken after the other customer's subscription was made, so the number at the end must be the
  // same and not zero.
  const int64_t subs = rows<models::Subscription>();
  // The reseller orders for a customer of its own.
  const auto reseller = h_.reseller();
  const auto own = h_.customer(reseller.id);
  const std::string rauth = bearer_of(reseller.user_id);
  // Letter case does not make a domain free: HOSTED.example collides with hosted.example, though
  // the error repeats the caller's spelling. A malformed name gets 400 and not 409, since it is
  // wrong whoever holds it.
  struct Case {
    std::string domain;
    int status;
    std::string error_start;
  } cases[] = {
      {"hosted.example", 409, "Erstellung fehlgeschlagen: die Domain \"hosted.example\" wird bereits"},
      {"HOSTED.example", 409, "Erstellung fehlgeschlagen: die Domain \"HOSTED.example\" wird bereits"},
      {"parked.example", 409, "Erstellung fehlgeschlagen: die Domain \"parked.example\" wird bereits"},
      {"not a domain", 400, "Erstellung fehlgeschlagen: ungültiger Domainname"},
  };
  int fresh = 0;
  agent_.strict();  // a refusal that reaches the agent fails the test with its call
  for (const auto& c : cases) {
    // Four domains in three kinds of order give twelve requests, so a check that sits in just one
    // of the three paths does not pass.
    for (std::string who : {"existing", "new", "reseller's"}) {
      SCOPED_TRACE(c.domain + " " + who);
      boost::json::object body{{"package_id", pkg.id}, {"domain", c.domain}};
      HttpResponse r;
      if (who == "existing") {
        body["customer_id"] = other.id;
        r = create(body);
      } else if (who == "new") {
        body["first_name"] = "A";
        body["last_name"] = "B";
        body["email"] = "dup" + std::to_string(++fresh) + "@example.com";
        r = create(body);
      } else {
        body["customer_id"] = own.id;
        r = call("POST", "/api/v1/reseller/subscriptions", boost::json::serialize(body),
                 {{"Authorization", rauth}});
      }
      EXPECT_EQ(r.status, c.status) << r.body;
      auto o = json_of(r);
      EXPECT_TRUE(o["data"].is_null());
      EXPECT_TRUE(text(o["error"]).starts_with(c.error_start)) << r.body;
      EXPECT_EQ(text(o["message"]), "");
      // SQLSTATE in the body would mean that the database's own error text had reached the caller.
      EXPECT_EQ(r.body.find("SQLSTATE"), std::string::npos) << r.body;
    }
  }
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);
  EXPECT_EQ(rows<models::Subscription>(), subs);
}

TEST_F(SubscriptionsTest, AnotherCustomersZoneIsNeverPatched) {
  web_server();
  const auto pkg = package();
  const auto other = h_.customer();
  // Zone names are stored with the trailing dot while orders come without it, so the comparison
  // has to bring the two forms together.
  models::DNSZone z{.customer_id = other.id, .zone_name = "fremd.example.", .kind = "Native"};
  ASSERT_TRUE(db::insert(pool(), z));
  // One customer: below another customer's domain nothing is provisioned.
  const auto mine = h_.customer();
  // The second domain has no zone of its own but lies below the other customer's. Both orders are
  // still accepted; the caller is told through a single warning that DNS was left alone.
  for (std::string domain : {"fremd.example", "shop.fremd.example"}) {
    SCOPED_TRACE(domain);
    auto r = create({{"customer_id", mine.id}, {"package_id", pkg.id}, {"domain", domain}});
    ASSERT_EQ(r.status, 201) << r.body;
    auto d = json_of(r)["data"].as_object();
    ASSERT_TRUE(d.contains("warnings")) << r.body;
    EXPECT_EQ(d["warnings"].as_array().size(), 1u);
  }
  // The prefix covers the creation of a zone as well as changes to its records.
  for (const auto& c : agent_.calls()) EXPECT_FALSE(c.path.starts_with("/api/v1/dns")) << c.path;
  // The one row is the other customer's; none was added for the orders.
  EXPECT_EQ(rows<models::DNSZone>(), 1);
}

TEST_F(SubscriptionsTest, AnExistingZoneOnTheDNSServerIsReused) {
  web_server();
  const auto pkg = package();
  // A 409 from the DNS server says that the zone is there already. The order treats this as
  // success: it writes its zone row and goes on to fill in the records.
  agent_.on("POST", "/api/v1/dns/zones", {.status = 409, .body = R"({"error":"zone exists"})"});
  auto r = create({{"customer_id", h_.customer().id}, {"package_id", pkg.id}, {"domain", "alt.example"}});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(rows<models::DNSZone>(), 1);
  auto patch = body_of(find_call("PATCH", "/api/v1/dns/zones/alt.example./records")).as_object();
  auto& sets = patch["rrsets"].as_array();
  // A, www A, MX, SPF, DMARC, CAA, mail A (the server's public IPv4).
  ASSERT_EQ(sets.size(), 7u) << boost::json::serialize(patch);
  // The positions follow the order listed above: 0 is the A record of the domain and 3 is the SPF
  // text. Both must carry the server's public address. DNS text records hold their content in
  // double quotes, which are therefore part of the expected string.
  EXPECT_EQ(text(sets[0].at("records").at(0).at("content")), "203.0.113.10");
  EXPECT_EQ(text(sets[3].at("records").at(0).at("content")),
            "\"v=spf1 a mx ip4:203.0.113.10 ~all\"");
}

TEST_F(SubscriptionsTest, ListsAndDetail) {
  const auto web = web_server();
  const auto pkg = package({{&models::Package::max_sites, 3}});
  const auto reseller = h_.reseller();
  const auto mine = h_.customer(reseller.id);
  const auto theirs = h_.customer();
  // Created in the order a, b, orphan, so a newest-first list shows orphan at 0, b at 1 and a at
  // 2; the indexes below rely on that.
  auto a = h_.subscription(mine, pkg);
  auto b = h_.subscription(theirs, pkg, "suspended");
  // b alone gets a server and a main domain, so that the server filter and the search for
  // b.example can each match exactly one row.
  ASSERT_TRUE(db::update_id<models::Subscription>(pool(), b.id, {{&models::Subscription::server_id, web.id},
                                                                 {&models::Subscription::main_domain, "b.example"}}));
  h_.add("site", a);
  h_.add("domain", a);
  // The alias is there to tell the two counts apart: the list counts 1 domain for this
  // subscription, the detail view 2.
  h_.add("domain", a, 1, {.is_alias = true});
  auto orphan = h_.subscription(theirs, pkg);
  // Points at a package that does not exist. Such a subscription must still appear in the list and
  // open in the detail view.
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET package_id = 999 WHERE id = $1", {orphan.id}));

  auto list = admin("GET", "/subscriptions?sort=main_domain&order=asc&per_page=0&page=0");
  ASSERT_EQ(list.status, 200) << list.body;
  auto data = json_of(list)["data"].as_object();
  EXPECT_EQ(data["total"].as_int64(), 3);
  // A page size of 0 falls back to 25, and page 0 gives the first page instead of nothing.
  EXPECT_EQ(data["per_page"].as_int64(), 25);
  auto& items = data["data"].as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].at("id").as_int64(), int64_t(orphan.id));  // newest first, whatever the sort
  auto& ia = items[2].as_object();
  EXPECT_EQ(ia.at("sites_count").as_int64(), 1);
  EXPECT_EQ(ia.at("domains_count").as_int64(), 1);
  EXPECT_EQ(text(ia.at("customer_name")), mine.first_name + " " + mine.last_name);
  EXPECT_EQ(text(ia.at("created_at")).size(), 16u);
  // The list leaves an unset expiry out, whereas the detail view further down gives it as null.
  EXPECT_FALSE(ia.contains("expires_at"));
  EXPECT_EQ(text(items[1].at("server_name")), "web1");

  // Filters narrow each other: b matches b.example but is suspended, so asking for active ones as
  // well gives 0. The e-mail search finds b and orphan, which share a customer. A customer id that
  // is not a number makes the read fail, and the route answers 500 instead of an empty list.
  struct Filter {
    std::string query;
    int status;
    int64_t total;
  } filters[] = {
      {"status=suspended", 200, 1},
      {"status=suspended&search=b.example", 200, 1},
      {"status=active&search=b.example", 200, 0},
      {"search=" + theirs.email, 200, 2},
      {"server_id=" + std::to_string(web.id), 200, 1},
      {"customer_id=abc", 500, 0},
  };
  for (const auto& f : filters) {
    SCOPED_TRACE(f.query);
    auto r = admin("GET", "/subscriptions?" + f.query);
    ASSERT_EQ(r.status, f.status) << r.body;
    if (f.status == 200) {
      EXPECT_EQ(json_of(r)["data"].at("total").as_int64(), f.total);
    } else {
      EXPECT_EQ(text(json_of(r)["error"]), "internal server error");
    }
  }

  // The reseller sees its customer's subscription only, never a server,
  // and its search leaves the e-mail out.
  const std::string rauth = bearer_of(reseller.user_id);
  auto rl = call("GET", "/api/v1/reseller/subscriptions?search=" + mine.email, "", {{"Authorization", rauth}});
  ASSERT_EQ(rl.status, 200) << rl.body;
  EXPECT_EQ(json_of(rl)["data"].at("total").as_int64(), 0);
  // The same list without the search holds one row, so the 0 before came from the search and not
  // from a reseller without subscriptions.
  rl = call("GET", "/api/v1/reseller/subscriptions", "", {{"Authorization", rauth}});
  auto ritems = json_of(rl)["data"].at("data").as_array();
  ASSERT_EQ(ritems.size(), 1u);
  EXPECT_EQ(ritems[0].at("id").as_int64(), int64_t(a.id));
  EXPECT_TRUE(ritems[0].at("server_id").is_null());
  // A failed read is answered as the administrator's is, not as no rows.
  rl = call("GET", "/api/v1/reseller/subscriptions?customer_id=abc", "", {{"Authorization", rauth}});
  EXPECT_EQ(rl.status, 500) << rl.body;
  EXPECT_EQ(text(json_of(rl)["error"]), "internal server error");

  // Detail: alias domains count here; a missing package gives {}.
  auto det = json_of(admin("GET", "/subscriptions/" + std::to_string(a.id)))["data"].as_object();
  EXPECT_EQ(det["domains_count"].as_int64(), 2);
  EXPECT_EQ(det["limits"].at("max_sites").as_int64(), 3);
  EXPECT_EQ(det["master_ftp"].at("port").as_int64(), 22);
  EXPECT_TRUE(det["expires_at"].is_null());
  auto o = json_of(admin("GET", "/subscriptions/" + std::to_string(orphan.id)))["data"].as_object();
  EXPECT_EQ(text(o["package_name"]), "");
  EXPECT_EQ(boost::json::serialize(o["limits"]), "{}");
  auto bdet = json_of(admin("GET", "/subscriptions/" + std::to_string(b.id)))["data"].as_object();
  // The host comes from the hostname of the server row that b was put on.
  EXPECT_EQ(text(bdet["master_ftp"].at("host")), "web1.example");
  // In the path, an id that is not a number is simply not found; as a filter in the list it was a
  // failed read.
  for (std::string id : {"999", "abc"}) {
    auto r = admin("GET", "/subscriptions/" + id);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(text(json_of(r)["error"]), "not found");
  }

  // The reseller reads its own only; the customer lists its own.
  struct Own {
    // A subscription that exists but belongs to another's customer gives 403, a missing one 404:
    // the two are told apart.
    uint64_t id;
    int status;
    std::string error;
  } own[] = {{a.id, 200, ""}, {b.id, 403, "not your customer"}, {999, 404, "not found"}};
  for (const auto& c : own) {
    auto r = call("GET", "/api/v1/reseller/subscriptions/" + std::to_string(c.id), "", {{"Authorization", rauth}});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(text(json_of(r)["error"]), c.error);
    }
  }
  auto cl = call("GET", "/api/v1/subscriptions", "", {{"Authorization", bearer_of(theirs.user_id)}});
  ASSERT_EQ(cl.status, 200) << cl.body;
  // Both of this customer's subscriptions are listed, the suspended one and the one whose package
  // is gone.
  EXPECT_EQ(json_of(cl)["data"].as_array().size(), 2u);
  auto al = call("GET", "/api/v1/subscriptions", "", {{"Authorization", auth_}});
  // The administrator has no subscriptions of its own, and this route answers with an empty array
  // instead of an error or null.
  EXPECT_EQ(boost::json::serialize(json_of(al)["data"]), "[]");
}

TEST_F(SubscriptionsTest, ThirtyProvisioningsBeyondThePoolAllComplete) {
  web_server();
  const auto pkg = package();
  const auto cust = h_.customer();
  // The delay keeps each order in its agent call for a while, so that the thirty overlap instead
  // of finishing one by one.
  agent_.on("POST", "/api/v1/sites", {.delay = std::chrono::milliseconds(300)});
  constexpr int kOrders = 30;
  std::atomic<int> created{0};
  std::atomic<bool> running{true};
  std::vector<std::thread> orders;
  for (int i = 0; i < kOrders; ++i) {
    orders.emplace_back([&, i] {
      auto r = create({{"customer_id", cust.id}, {"package_id", pkg.id},
                       {"domain", "last" + std::to_string(i) + ".example"}});
      // Only accepted orders are counted, and in an atomic, since thirty threads add to it. A
      // refused order shows as a total below 30 at the end.
      if (r.status == 201) ++created;
    });
  }
  // Another database-backed route keeps answering meanwhile.
  int answered = 0;
  // Ends when all orders are through, after 200 answers, or on the first answer other than 200 or
  // 404. The bound matters because a failed order never raises created, and the loop would then go
  // on for ever. 404 is fine as long as subscription 1 is not there yet.
  while (created.load() < kOrders && answered < 200) {
    auto r = admin("GET", "/subscriptions/1");
    if (r.status != 200 && r.status != 404) break;
    ++answered;
  }
  for (auto& t : orders) t.join();
  running = false;
  EXPECT_EQ(created.load(), kOrders);
  // With the orders holding back all connections, the other route would have had no answer to
  // give.
  EXPECT_GT(answered, 0);
  EXPECT_EQ(rows<models::Subscription>(), kOrders);
}

TEST_F(SubscriptionsTest, TwoOrdersForOneNewAddressAtOnceGiveOneCustomerAndA409) {
  web_server();
  const auto pkg = package();
  // Both pass the address check before either order's user row is committed.
  agent_.on("POST", "/api/v1/sites", {.delay = std::chrono::milliseconds(500)});
  const int64_t users = rows<models::User>();
  // Each thread writes its own element and the main thread reads after joining both, so no lock is
  // needed.
  HttpResponse answers[2];
  std::vector<std::thread> orders;
  for (int i = 0; i < 2; ++i)
    orders.emplace_back([&, i] {
      // The domains differ, twice0.example and twice1.example, so the e-mail address is the one
      // thing the orders can collide on.
      answers[i] = create({{"first_name", "A"}, {"last_name", "B"}, {"email", "twice@example.com"},
                           {"package_id", pkg.id}, {"domain", "twice" + std::to_string(i) + ".example"}});
    });
  for (auto& t : orders) t.join();
  // Which order wins is not fixed, so the two statuses are compared as a set without order.
  std::multiset<int> statuses{answers[0].status, answers[1].status};
  EXPECT_EQ(statuses, (std::multiset<int>{201, 409})) << answers[0].body << answers[1].body;
  for (const auto& r : answers)
    if (r.status == 409) {
      // The loser passed the early check and failed later, yet it gets the same text as an order
      // whose address was plainly in use.
      EXPECT_EQ(text(json_of(r)["error"]), "E-Mail wird bereits verwendet");
    }
  // The losing order leaves no user row behind.
  EXPECT_EQ(rows<models::User>(), users + 1);
}

// Holds each web-space create on the stand-in until the test releases its
// domain; records the domains in the order their creates arrived.
class SiteGate {
 public:
  // Any call other than a web-space create is answered at once with the default reply; a create
  // keeps its caller waiting inside this function, so the provisioner sees an agent that takes its
  // time.
  AgentReply answer(const AgentCall& c) {
    if (c.method != "POST" || c.path != "/api/v1/sites") return {};
    const auto body = boost::json::parse(c.body).as_object();
    const std::string domain(body.at("domain").as_string());
    std::unique_lock lock(mu_);
    // Recorded before the wait, so wait_arrived can tell that an order is being held and not just
    // that it has been answered.
    arrived_.push_back(domain);
    cv_.notify_all();
    // Waiting gives the mutex up, so other creates can arrive and the test can release domains
    // meanwhile. The condition is checked on every wake-up: a release for another domain sends
    // this one back to sleep, and one that came before the create arrived lets it through
    // immediately.
    cv_.wait(lock, [&] { return open_ || released_.count(domain) > 0; });
    return {};
  }
  void release(const std::string& domain) {
    std::lock_guard lock(mu_);
    released_.insert(domain);
    cv_.notify_all();
  }
  // Stays in force: creates that arrive later pass without being held.
  void open_all() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // n is the total of creates so far, released ones included, and not how many are held at this
  // moment. After 20 seconds without enough of them it returns false, so a stuck test fails
  // instead of hanging.
  bool wait_arrived(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_.size() >= n; });
  }
  std::vector<std::string> arrived() {
    // Hands out a copy made under the lock, as agent calls may still be adding to the list.
    std::lock_guard lock(mu_);
    return arrived_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> arrived_;
  std::set<std::string> released_;
  bool open_ = false;
};

// Two set-up slots of the test's own, with the wait bound a fixture gives.
class SetUpSlotsTest : public SubscriptionsTest {
 protected:
  explicit SetUpSlotsTest(std::chrono::milliseconds wait)
      : slots_(std::make_shared<worker::FairSlots>(2, wait)) {}
  void configure(config::Config& cfg) override {
    SubscriptionsTest::configure(cfg);
    // The slots replace whatever the base configuration set. The fixture keeps its own shared
    // pointer to the same object, so a test can watch how many orders are waiting.
    services_->provision_slots = slots_;
  }
  void SetUp() override {
    SubscriptionsTest::SetUp();
    // Set after the base set-up; from here on the agent's calls pass through the gate.
    agent_.handle([this](const AgentCall& c) { return gate_.answer(c); });
  }
  void TearDown() override {
    // The order matters: clearing orders_ joins the threads, and a thread whose create is still
    // held would never end, so the gate opens first. The base is torn down last, when no order
    // uses the fixture any more.
    gate_.open_all();
    orders_.clear();
    SubscriptionsTest::TearDown();
  }
  // Starts an order of a domain on a thread of its own; its answer lands
  // in answers_ in the order the answers came.
  void start(boost::json::object body) {
    // The thread owns its copy of the body, as the caller's argument is gone once start returns.
    // It also uses the fixture through this, so it must be joined before the fixture ends.
    orders_.emplace_back([this, body = std::move(body)] {
      auto r = create(body);
      // Taken after the request has been answered. Held around create, it would let just one order
      // run at a time.
      std::lock_guard lock(mu_);
      answers_.emplace_back(std::string(body.at("domain").as_string()), std::move(r));
    });
  }
  size_t answered() {
    std::lock_guard lock(mu_);
    return answers_.size();
  }

  std::shared_ptr<worker::FairSlots> slots_;
  SiteGate gate_;
  std::mutex mu_;
  std::vector<std::pair<std::string, HttpResponse>> answers_;
  // Declared last and so destroyed first: the threads are joined while the mutex and the answers
  // they write to still exist.
  std::vector<std::jthread> orders_;
};

class OrderedSetUpsTest : public SetUpSlotsTest {
 protected:
  // A minute is longer than the 20 seconds that single steps of the test may take, so that a
  // waiting order is not refused as busy in between.
  OrderedSetUpsTest() : SetUpSlotsTest(std::chrono::minutes(1)) {}
};

// Set-ups get their slots first come, first served: five orders started
// one after another, two slots, each held on the agent until released, are
// taken up and answered in the order they came.
TEST_F(OrderedSetUpsTest, SetUpsWaitTheirTurnInArrivalOrder) {
  web_server();
  const auto pkg = package();
  const auto cust = h_.customer();
  std::vector<std::string> domains;
  for (int i = 0; i < 5; ++i) {
    domains.push_back("turn" + std::to_string(i) + ".example");
    start({{"customer_id", cust.id}, {"package_id", pkg.id}, {"domain", domains.back()}});
    // The next order comes only once this one holds a slot or stands in line.
    if (i < 2) {
      ASSERT_TRUE(gate_.wait_arrived(i + 1));
    } else {
      // The first two orders hold the slots, so the third, i = 2, makes one waiting and the fifth,
      // i = 4, makes three. Starting the next thread only then fixes the order of arrival, which
      // the threads alone would leave to chance.
      ASSERT_TRUE(Eventually([&] { return slots_->waiting() == i - 1; }, std::chrono::seconds(20)));
    }
  }
  // Three orders are in line and none of them has reached the agent.
  EXPECT_EQ(gate_.arrived(), (std::vector<std::string>{domains[0], domains[1]}));
  for (int i = 0; i < 5; ++i) {
    gate_.release(domains[i]);
    // The next domain is released only once this answer is in, so the order of the answers cannot
    // depend on which thread happens to be faster.
    ASSERT_TRUE(Eventually([&] { return answered() == size_t(i) + 1; }, std::chrono::seconds(20)));
    // The slot it gave back went to the first in line.
    if (i + 2 < 5) {
      // Two creates had arrived at the start and each finished order lets one more through: after
      // i = 0 there must be 3, after i = 2 all 5. From i = 3 on nobody is left in line.
      ASSERT_TRUE(gate_.wait_arrived(i + 3));
    }
  }
  // Joins the threads, after which answers_ can be read without its lock.
  orders_.clear();
  EXPECT_EQ(gate_.arrived(), domains);
  std::vector<std::string> answered_in;
  for (const auto& [domain, r] : answers_) {
    EXPECT_EQ(r.status, 201) << domain << ": " << r.body;
    answered_in.push_back(domain);
  }
  EXPECT_EQ(answered_in, domains);
  EXPECT_EQ(rows<models::Subscription>(), 5);
}

class BusySetUpsTest : public SetUpSlotsTest {
 protected:
  // Short, so that the refused orders do not hold the test up; the two held ones have their slots
  // already and are not touched by this bound.
  BusySetUpsTest() : SetUpSlotsTest(std::chrono::milliseconds(300)) {}
};

// With every slot taken past the wait bound, an order is refused as busy:
// nothing written, no agent called, and the caller told to come back.
TEST_F(BusySetUpsTest, AnOrderThatFindsNoSlotInTimeIsBusyAndLeavesNothing) {
  web_server();
  const auto pkg = package();
  const auto cust = h_.customer();
  start({{"customer_id", cust.id}, {"package_id", pkg.id}, {"domain", "held1.example"}});
  ASSERT_TRUE(gate_.wait_arrived(1));
  start({{"customer_id", cust.id}, {"package_id", pkg.id}, {"domain", "held2.example"}});
  // From here both slots are known to be taken: each create has reached the agent and stays there
  // until the gate opens.
  ASSERT_TRUE(gate_.wait_arrived(2));

  // Counted while the two orders stand still at the agent, so any change after this comes from the
  // refused orders.
  const int64_t subscriptions = rows<models::Subscription>(), customers = rows<models::Customer>(),
                users = rows<models::User>();
  const size_t calls = agent_.calls().size();
  LogCapture logs;
  // One order for an existing customer and one that would create a new customer. The second
  // matters for the user and customer counts: waiting for a slot must come before those rows are
  // written.
  const boost::json::object orders[] = {
      {{"customer_id", cust.id}, {"package_id", pkg.id}, {"domain", "third.example"}},
      {{"first_name", "New"}, {"last_name", "Kunde"}, {"email", "new@example.com"},
       {"package_id", pkg.id}, {"domain", "fourth.example"}},
  };
  for (const auto& body : orders) {
    auto r = create(body);
    ASSERT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.body,
              R"({"data":null,"error":"provisioning busy","message":"Zu viele Einrichtungen gleichzeitig, bitte erneut versuchen"})");
    // Retry-After counts in seconds, so a client that respects it comes back after five.
    EXPECT_EQ(r.header("Retry-After"), "5");
  }
  EXPECT_EQ(agent_.calls().size(), calls);
  EXPECT_EQ(rows<models::Subscription>(), subscriptions);
  EXPECT_EQ(rows<models::Customer>(), customers);
  EXPECT_EQ(rows<models::User>(), users);
  EXPECT_EQ(logs.with_msg("provisioner: no set-up slot came free").size(), 2u);

  // The held ones still finish.
  gate_.open_all();
  // Joins both threads, so their answers are complete before they are read.
  orders_.clear();
  for (const auto& [domain, r] : answers_) EXPECT_EQ(r.status, 201) << domain << ": " << r.body;
}

// The ceiling follows the pool: half its connections, at least 2, and the
// provisioner says what it took.
TEST(ProvisionCeilingTest, HalfThePoolAtLeastTwo) {
  // Half is rounded down, 25 giving 12, and raised to 2 where it falls below: 3 gives 1 and then
  // 2. Pools of 1 and 2 are the exception and get 1, so a pool of 2 keeps a connection outside the
  // set-ups.
  const std::pair<int, int> cases[] = {{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 2}, {10, 5}, {25, 12}, {100, 50}};
  for (auto [max_open, ceiling] : cases) EXPECT_EQ(services::ProvisionCeiling(max_open), ceiling) << max_open;
}

TEST_F(SubscriptionsTest, TheCeilingIsTakenFromThePoolAndLogged) {
  // A pool and a provisioner of their own for each size, since the ones in the fixture have a size
  // fixed by its configuration.
  for (int max_open : {10, 25}) {
    auto pool = db::Pool::open(database().dsn(), {.max_open = max_open});
    ASSERT_TRUE(pool) << pool.error().message();
    LogCapture logs;
    // The line is written while the provisioner is constructed, so the capture has to be in place
    // before it.
    services::Provisioner p(*pool, services_->resolver, services_->settings, nullptr, {}, {});
    auto lines = logs.with_msg("provisioner: concurrent set-ups");
    ASSERT_EQ(lines.size(), 1u);
    // 10 gives 5, and 25 gives 12 because the half is rounded down.
    EXPECT_EQ(lines[0].at("ceiling").as_int64(), max_open == 10 ? 5 : 12);
    EXPECT_EQ(lines[0].at("max_open").as_int64(), max_open);
  }
}

}  // namespace
}  // namespace zorvik::testing
