// Backup schedules through the assembled API: the four kinds, the checks of
// the create and update routes, the own-target rules of a customer's
// package, the one local schedule per customer, the repository conflict
// rule, the lists and the key routes; the repository identity on its own.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "db/record.h"
#include "handlers/backup/backup_handler.h"
#include "models/hosting.h"
#include "services/backup/backup_requests.h"
#include "services/services.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"
#include "support/statement_calls.h"
#include "support/webhook_log.h"

namespace zorvik::testing {
namespace {

using models::BackupSchedule;

// Keeps the full payload of each event next to the text lines of WebhookLog, so a test can check
// fields that the lines leave out, such as scope_level and backup_type.
struct Raised : WebhookLog {
  Raised() : WebhookLog("schedule_id", "name") {}
  std::vector<std::map<std::string, std::variant<std::string, int64_t>>> data;
  void EmitWebhook(std::string event, uint64_t user_id,
                   std::map<std::string, std::variant<std::string, int64_t>> d) override {
    // The copy has to be taken first, because the next line moves the payload into the base class.
    data.push_back(d);
    WebhookLog::EmitWebhook(std::move(event), user_id, std::move(d));
  }
};

// Drives the schedule routes as customers and as the administrator. Customers come from owner(),
// each with a package of its own, and the permissions in that package decide what the routes
// allow. The tests then compare the answer with the stored row, the raised events or the calls the
// agent received.
class BackupScheduleTest : public FleetTest {
 protected:
  // raised_ is created with the fixture, so it already exists when this hook hands it to the
  // services as their event emitter.
  void configure(config::Config&) override { services::PublishEventEmitter(*services_, raised_); }
  void SetUp() override {
    FleetTest::SetUp();
    ASSERT_TRUE(pool().exec_script("TRUNCATE backup_schedules, backup_jobs RESTART IDENTITY CASCADE"));
    // The test's own resolver: names of "*.example" are public, two of
    // them point inside; nothing asks the network.
    services_->outbound->set_backup_target_guard(
        {.lookup = [](const std::string& host) -> Result<std::vector<std::string>> {
          // The two internal names also end in ".example", so they have to be matched before the
          // general rule, or they would resolve to the public address. Other names fail the
          // lookup.
          if (host == "minio.internal.example") return std::vector<std::string>{"192.168.10.5"};
          if (host == "meta.internal.example") return std::vector<std::string>{"169.254.169.254"};
          if (host.ends_with(".example")) return std::vector<std::string>{"1.0.0.1"};
          return fail("lookup " + host + ": no such host");
        }});
  }

  struct Owner {
    models::Customer customer;
    models::Subscription sub;
    std::string auth;
  };
  // Builds a customer with a subscription and a login on a new package. As packages are not shared
  // between owners, a test can change one owner's permissions by SQL and leave the others as they
  // were.
  Owner owner(models::Package wanted = {.perm_manage_backup = true}) {
    auto pkg = h_.package(wanted);
    // false is a value here, not the column default.
    EXPECT_TRUE(pool().exec(
        "UPDATE packages SET perm_manage_backup = $1, perm_custom_backup_target = $2, "
        "perm_require_custom_backup_target = $3 WHERE id = $4",
        {wanted.perm_manage_backup, wanted.perm_custom_backup_target,
         wanted.perm_require_custom_backup_target, pkg.id}));
    auto cust = h_.customer();
    auto sub = h_.subscription(cust, pkg);
    return {cust, sub, bearer_of(cust.user_id)};
  }
  static std::string body(const boost::json::object& o) { return boost::json::serialize(o); }
  // The smallest body the create route accepts. It names no target, so the panel's default
  // applies, and it has no active field. Sent as an update it therefore switches the schedule off,
  // which several tests below rely on.
  static boost::json::object daily(std::string name = "nightly") {
    return {{"name", std::move(name)}, {"scope", "full"}, {"frequency", "daily"}};
  }
  // A missing row and a failed read both give nullopt, so a test that dereferences the result
  // needs the row to be there.
  std::optional<BackupSchedule> row(uint64_t id) {
    auto s = db::find<BackupSchedule>(pool(), id);
    if (!s) return std::nullopt;
    return *s;
  }
  // A failed read gives -1, which can't be mistaken for an expected count of 0.
  int64_t schedules() { return db::count<BackupSchedule>(pool()).value_or(-1); }
  // The object keeps the order in which its keys were read, so comparing this list also pins the
  // order of the fields in the answer.
  static std::vector<std::string> keys_of(const boost::json::object& o) {
    std::vector<std::string> keys;
    for (auto& kv : o) keys.emplace_back(kv.key());
    return keys;
  }
  // The id of a created schedule; 0 with a failure otherwise.
  uint64_t created(const HttpResponse& r) {
    EXPECT_EQ(r.status, 201) << r.body;
    if (r.status != 201) return 0;
    return json_of(r)["data"].as_object()["id"].to_number<uint64_t>();
  }

  // A backup row of the schedule; live with a snapshot id, not pruned.
  void backup_row(uint64_t schedule_id, std::string status, std::string snapshot,
                  bool pruned = false, std::string type = "backup") {
    // The CASE has no ELSE, so pruned_at stays NULL unless pruned is true. The routes count a row
    // as a live backup when its type is backup, its status is success or prune_failed, it has a
    // snapshot id and it is not pruned.
    auto st = pool().exec(
        "INSERT INTO backup_jobs (schedule_id, type, status, snapshot_id, pruned_at, created_at) "
        "VALUES ($1, $2, $3, $4, CASE WHEN $5 THEN now() END, now())",
        {schedule_id, type, status, snapshot, pruned});
    ASSERT_TRUE(st) << st.error().message();
  }
  // Reads the key through the API and not from the table, so it shows what the caller would see
  // after decryption.
  std::string shown_key(const std::string& auth, uint64_t id) {
    auto r = as(auth, "GET", "/backup/schedules/" + std::to_string(id) + "/encryption-key");
    EXPECT_EQ(r.status, 200) << r.body;
    return text(json_of(r)["data"].as_object()["encryption_key"]);
  }
  std::vector<AgentCall> calls_to(std::string_view path) {
    std::vector<AgentCall> out;
    for (auto& c : agent_.calls())
      if (c.path == path) out.push_back(c);
    return out;
  }

  // Shared ownership, because the services hold the emitter as well while the test reads what it
  // collected.
  std::shared_ptr<Raised> raised_ = std::make_shared<Raised>();
  Hosting h_{pool()};
  StandInAgent agent_;
};

// --- the four kinds -------------------------------------------------------------------

TEST_F(BackupScheduleTest, AdministratorCreatesEachKindWithItsOwnKey) {
  auto o = owner();
  // The node schedule needs an existing server to point at.
  auto node = server({.name = "node1", .hostname = "node1.example", .agent_token = "t"});

  auto in = daily("cust");
  in["customer_id"] = o.customer.id;
  const uint64_t cust_id = created(admin("POST", "/backup/schedules", body(in)));

  in = daily("server");
  in["scope_level"] = "server";
  in["customer_id"] = o.customer.id;  // the kind wins over the customer
  const uint64_t server_id = created(admin("POST", "/backup/schedules", body(in)));

  in = daily("panel");
  in["backup_type"] = "panel";
  in["scope_level"] = "server";
  const uint64_t panel_id = created(admin("POST", "/backup/schedules", body(in)));

  in = daily("node");
  in["backup_type"] = "node";
  // The customer sent here is dropped: a node schedule belongs to a server, and the stored row has
  // node_server_id set and customer_id empty.
  in["customer_id"] = o.customer.id;
  in["node_server_id"] = node.id;
  auto r = admin("POST", "/backup/schedules", body(in));
  const uint64_t node_id = created(r);
  auto item = json_of(r)["data"].as_object();
  // The answer reports scope_level "server" for a node schedule although the request did not send
  // it, because the schedule has no customer.
  EXPECT_EQ(text(item["scope_level"]), "server");
  EXPECT_EQ(text(item["backup_type"]), "node");
  EXPECT_EQ(item["node_server_id"].to_number<uint64_t>(), node.id);

  struct Want {
    uint64_t id;
    std::string type, scope;
    std::optional<uint64_t> customer, node;
  };
  // The four requests asked for scope full. The customer and server-wide rows keep it, whereas the
  // panel and node rows get their kind as scope.
  const Want wants[] = {{cust_id, "customer", "full", o.customer.id, std::nullopt},
                        {server_id, "customer", "full", std::nullopt, std::nullopt},
                        {panel_id, "panel", "panel", std::nullopt, std::nullopt},
                        {node_id, "node", "node", std::nullopt, node.id}};
  std::set<std::string> keys;
  for (const auto& w : wants) {
    auto s = row(w.id);
    ASSERT_TRUE(s) << w.id;
    EXPECT_EQ(s->backup_type, w.type) << w.id;
    EXPECT_EQ(s->scope, w.scope) << w.id;
    EXPECT_EQ(s->customer_id, w.customer) << w.id;
    EXPECT_EQ(s->node_server_id, w.node) << w.id;
    EXPECT_TRUE(s->active);
    // Decrypting with the panel's secret shows that the column holds a sealed key which can be
    // used, not just any text. Collecting the clear keys in a set shows below that no two are
    // equal.
    auto key = crypto::Decrypt(test_secret_key(), s->repo_key_enc);
    ASSERT_TRUE(key) << w.id;
    EXPECT_EQ(key->size(), 64u);
    keys.insert(*key);
  }
  EXPECT_EQ(keys.size(), 4u);  // every schedule its own key

  // No event for a node schedule; the server-wide and panel events name their kind.
  auto admin_user = db::first(pool(), db::Query<models::User>().where_eq(&models::User::role,
                                                                          std::string("admin")));
  ASSERT_TRUE(admin_user);
  const std::string u = std::to_string(admin_user->id);
  // Each line is the event, the acting user, the schedule id and its name. The user is the
  // administrator who created the schedules, also for the one that belongs to a customer. Four
  // schedules were created and three events are expected.
  EXPECT_EQ(raised_->taken(),
            (std::vector<std::string>{"backup.completed " + u + " " + std::to_string(cust_id) + " cust",
                                      "backup.completed " + u + " " + std::to_string(server_id) + " server",
                                      "backup.completed " + u + " " + std::to_string(panel_id) + " panel"}));
  // Must hold before the payloads are read by index below.
  ASSERT_EQ(raised_->data.size(), 3u);
  EXPECT_EQ(raised_->data[0].count("scope_level"), 0u);
  EXPECT_EQ(std::get<std::string>(raised_->data[1]["scope_level"]), "server");
  EXPECT_EQ(std::get<std::string>(raised_->data[2]["backup_type"]), "panel");
}

// Each case breaks one rule of a kind, and the error texts depend on the kind: a node schedule
// answers "invalid target", a server-wide one adds the list of allowed values. The row count at
// the end shows that none of the refused requests was stored.
TEST_F(BackupScheduleTest, AdministratorCreateRefusals) {
  auto node = server({.name = "node1", .hostname = "node1.example", .agent_token = "t"});
  struct Case {
    std::string what;
    boost::json::object in;
    int status;
    std::string error;
  };
  // Takes the object by value, so each case changes its own copy of the daily body. A key that is
  // already there is overwritten.
  auto with = [](boost::json::object o, std::initializer_list<std::pair<std::string, boost::json::value>> kv) {
    for (auto& [k, v] : kv) o[k] = v;
    return o;
  };
  const Case cases[] = {
      {"no kind, customer 0", with(daily(), {{"customer_id", 0}}), 400,
       "customer_id required for per-customer schedule"},
      {"no kind", daily(), 400, "customer_id required for per-customer schedule"},
      {"node without server", with(daily(), {{"backup_type", "node"}}), 400,
       "node_server_id required for node backup"},
      {"node on unknown server", with(daily(), {{"backup_type", "node"}, {"node_server_id", node.id + 7}}),
       400, "server not found"},
      {"node, bad frequency",
       with(daily(), {{"backup_type", "node"}, {"node_server_id", node.id}, {"frequency", "yearly"}}),
       400, "invalid frequency"},
      {"node, bad target",
       with(daily(), {{"backup_type", "node"}, {"node_server_id", node.id}, {"target", "nfs"}}), 400,
       "invalid target"},
      {"server, bad target", with(daily(), {{"scope_level", "server"}, {"target", "nfs"}}), 400,
       "invalid target (local|s3|ftp)"},
      {"server, scope panel", with(daily(), {{"scope_level", "server"}, {"scope", "panel"}}), 400,
       "invalid scope (full|web|db|mail|ssl|config)"},
      {"server, weekday 7", with(daily(), {{"scope_level", "server"}, {"weekday", 7}}), 400,
       "weekday must be 0-6"},
      {"panel, bad frequency", with(daily(), {{"backup_type", "panel"}, {"frequency", "often"}}), 400,
       "invalid frequency (hourly|daily|weekly|monthly)"},
      // Not checked for panel schedules: the column's rule refuses it.
      {"panel, weekday 7", with(daily(), {{"backup_type", "panel"}, {"weekday", 7}}), 500,
       "internal server error"},
  };
  for (const auto& c : cases) {
    auto r = admin("POST", "/backup/schedules", body(c.in));
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    auto j = json_of(r);
    EXPECT_EQ(text(j["error"]), c.error) << c.what;
    // These refusals have no data key at all, unlike the own-target refusals further down, which
    // carry data as null.
    EXPECT_FALSE(j.contains("data")) << c.what;
  }
  // A body without name answers the binder's text.
  auto r = admin("POST", "/backup/schedules", R"({"frequency":"daily","scope_level":"server"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(text(json_of(r)["message"]), "Bad Request");
  EXPECT_EQ(schedules(), 0);
}

// --- customer create ----------------------------------------------------------------

TEST_F(BackupScheduleTest, CustomerCreateRefusalsStoreNothing) {
  // The second owner exists to provide a subscription that is real but belongs to someone else.
  // That case must answer 403, while an id without a row answers 400.
  auto o = owner();
  auto other = owner();
  // An initializer_list does not own its elements. Their array lives as long as cases because each
  // Case is brace-initialised in place, so a Case copied out of this scope would point at values
  // that are gone.
  struct Case {
    std::string what;
    std::initializer_list<std::pair<std::string_view, boost::json::value>> set;
    int status;
    std::string error;
  };
  // The first case asks for a server-wide panel backup, and the answer speaks of the server-wide
  // part, so scope_level is judged before backup_type. The last one names S3 credentials without a
  // bucket and is still stopped by the missing permission for own targets.
  const Case cases[] = {
      {"server-wide", {{"scope_level", "server"}, {"backup_type", "panel"}}, 403,
       "server-wide backups require admin"},
      {"panel", {{"backup_type", "panel"}}, 403, "panel/node backups require admin"},
      {"node", {{"backup_type", "node"}}, 403, "panel/node backups require admin"},
      {"scope node", {{"scope", "node"}}, 400, "invalid scope (full|web|db|mail|ssl|config)"},
      {"frequency", {{"frequency", "yearly"}}, 400, "invalid frequency (hourly|daily|weekly|monthly)"},
      {"target", {{"target", "nfs"}}, 400, "invalid target (local|s3)"},
      {"weekday", {{"weekday", -1}}, 400, "weekday must be 0-6"},
      {"month day", {{"frequency", "monthly"}, {"month_day", 0}}, 400, "month_day must be 1-31"},
      {"unknown subscription", {{"subscription_id", 999999}}, 400, "subscription not found"},
      {"foreign subscription", {{"subscription_id", other.sub.id}}, 403,
       "subscription does not belong to customer"},
      {"credentials without permission", {{"target", "s3"}, {"s3_access_key", "AK"}}, 403,
       "permission_denied"},
  };
  // Every case starts from a fresh daily body and overrides only its own fields, so the error must
  // come from those.
  for (const auto& c : cases) {
    auto in = daily();
    for (auto& [k, v] : c.set) in[k] = v;
    auto r = as(o.auth, "POST", "/backup/schedules", body(in));
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(text(json_of(r)["error"]), c.error) << c.what;
  }
  EXPECT_EQ(schedules(), 0);
}

// Shows which create values are replaced by defaults and which are kept. Hour 0 is midnight and is
// kept, while retention 0 becomes 7, the missing FTP port becomes 21 and the missing target
// becomes local.
TEST_F(BackupScheduleTest, CustomerCreateStoresDefaultsAndHourZero) {
  auto o = owner();
  auto in = daily();
  in["hour"] = 0;
  in["month_day"] = 0;  // daily: stored as 1
  in["retention"] = 0;
  in["customer_id"] = 12345;  // not the caller's to choose
  in["subscription_id"] = o.sub.id;
  auto r = as(o.auth, "POST", "/backup/schedules", body(in));
  const uint64_t id = created(r);
  EXPECT_EQ(text(json_of(r)["message"]), "Created");
  auto s = row(id);
  ASSERT_TRUE(s);
  // The customer comes from the login, so the 12345 in the body has no effect.
  EXPECT_EQ(s->customer_id, o.customer.id);
  EXPECT_EQ(s->subscription_id, o.sub.id);
  EXPECT_EQ(s->hour, 0);
  EXPECT_EQ(s->month_day, 1);
  EXPECT_EQ(s->retention, 7);
  EXPECT_EQ(s->ftp_port, 21);
  EXPECT_EQ(s->target, "local");
  EXPECT_EQ(s->backup_type, "customer");

  // 24 is out of range at create: the default 2. S3 so the local rule stays out.
  auto p = owner({.perm_manage_backup = true, .perm_custom_backup_target = true});
  in = daily("late");
  // Create replaces an hour outside 0 to 23 with the default, so 24 is stored as 2. The update
  // route refuses the same value, as the update test shows.
  in["hour"] = 24;
  in["target"] = "s3";
  in["s3_bucket"] = "b";
  auto late = row(created(as(p.auth, "POST", "/backup/schedules", body(in))));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->hour, 2);
}

TEST_F(BackupScheduleTest, OneLocalSchedulePerCustomerEvenWhenInactive) {
  auto o = owner();
  const uint64_t first = created(as(o.auth, "POST", "/backup/schedules", body(daily())));
  // Done by SQL so that nothing but the flag changes. The second create is still refused, so an
  // inactive local schedule uses up the customer's one place. The repository conflict rule
  // differs: there an inactive schedule does not block.
  ASSERT_TRUE(pool().exec("UPDATE backup_schedules SET active = false WHERE id = $1", {first}));
  auto r = as(o.auth, "POST", "/backup/schedules", body(daily("second")));
  EXPECT_EQ(r.status, 409) << r.body;
  auto j = json_of(r);
  EXPECT_EQ(text(j["error"]), "customer already has a local backup schedule");
  EXPECT_TRUE(text(j["message"]).starts_with("Pro Kunde ist nur ein lokales Backup-Schedule"));
  EXPECT_EQ(schedules(), 1);
}

// Two package flags govern own targets. Requiring one also grants it, and a target of s3 without a
// bucket does not count as naming one, so it fails under the requirement just like a body without
// a target.
TEST_F(BackupScheduleTest, OwnTargetRulesOfThePackage) {
  struct Case {
    std::string what;
    models::Package pkg;
    boost::json::object in;
    int status;
    std::string error;
  };
  auto s3 = [](std::string bucket) {
    auto in = daily();
    in["target"] = "s3";
    in["s3_bucket"] = bucket;
    return in;
  };
  const Case cases[] = {
      {"required, none named", {.perm_manage_backup = true, .perm_require_custom_backup_target = true},
       daily(), 403, "custom_backup_target_required"},
      {"required, s3 without bucket",
       {.perm_manage_backup = true, .perm_require_custom_backup_target = true}, s3(""), 403,
       "custom_backup_target_required"},
      {"required grants it", {.perm_manage_backup = true, .perm_require_custom_backup_target = true},
       s3("mine"), 201, ""},
      {"own target not granted", {.perm_manage_backup = true}, s3("mine"), 403,
       "custom_backup_target_not_allowed"},
      {"own target granted", {.perm_manage_backup = true, .perm_custom_backup_target = true},
       s3("mine"), 201, ""},
      {"no backup permission", {}, daily(), 403, "permission_denied"},
  };
  // Each case gets a new customer, so the one local schedule rule and the repository conflicts of
  // an earlier case can't affect it.
  for (const auto& c : cases) {
    auto o = owner(c.pkg);
    auto r = as(o.auth, "POST", "/backup/schedules", body(c.in));
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // The remaining checks read error fields, which a created schedule does not have.
    if (c.status == 201) continue;
    auto j = json_of(r);
    EXPECT_EQ(text(j["error"]), c.error) << c.what;
    // The two own-target refusals carry data as null. permission_denied comes in another shape, so
    // it is left out of this check.
    if (c.error.starts_with("custom_backup_target")) {
      EXPECT_TRUE(j["data"].is_null()) << c.what;
    }
  }
  // Without any subscription.
  auto cust = h_.customer();
  auto r = as(bearer_of(cust.user_id), "POST", "/backup/schedules", body(daily()));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(text(json_of(r)["error"]), "no_subscription");
}

TEST_F(BackupScheduleTest, NoTargetTakesThePanelDefaultButNamesNoOwnTarget) {
  // The panel-wide default becomes S3 before the schedule is created, as the target is settled at
  // that moment and stored in the row.
  set_setting("backup_default_target", "s3");
  set_setting("backup_s3_bucket", "panel-bucket");
  // Own targets are not granted: the default S3 target is the provider's.
  auto o = owner();
  auto r = as(o.auth, "POST", "/backup/schedules", body(daily()));
  auto s = row(created(r));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->target, "s3");
  // The panel's bucket is not copied into the row. The empty field is filled from the setting when
  // the repository is worked out, as the RepoIdentity cases show, so a later change of the setting
  // applies to this schedule too.
  EXPECT_EQ(s->s3_bucket, "");
}

// An update is judged by what its body names, not by what the row already holds. The stored
// schedule has a bucket of its own, and a body without target and bucket is still refused once the
// package requires an own target.
TEST_F(BackupScheduleTest, CustomerUpdatePassesTheOwnTargetRules) {
  auto o = owner({.perm_manage_backup = true, .perm_custom_backup_target = true});
  auto in = daily();
  in["target"] = "s3";
  in["s3_bucket"] = "mine";
  const uint64_t id = created(as(o.auth, "POST", "/backup/schedules", body(in)));
  // The package now requires an own target; the body names none.
  ASSERT_TRUE(pool().exec(
      "UPDATE packages SET perm_require_custom_backup_target = true WHERE id = "
      "(SELECT package_id FROM subscriptions WHERE id = $1)",
      {o.sub.id}));
  auto r = as(o.auth, "PUT", "/backup/schedules/" + std::to_string(id), body(daily("renamed")));
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(text(json_of(r)["error"]), "custom_backup_target_required");
  EXPECT_EQ(row(id)->name, "nightly");

  // This time the body names an own target, so the requirement is met and only the foreign
  // subscription is left to refuse the update.
  auto other = owner();
  in = daily("renamed");
  in["subscription_id"] = other.sub.id;
  in["target"] = "s3";
  in["s3_bucket"] = "mine";
  r = as(o.auth, "PUT", "/backup/schedules/" + std::to_string(id), body(in));
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(text(json_of(r)["error"]), "subscription does not belong to customer");
  EXPECT_EQ(row(id)->name, "nightly");
}

// A package that lost the backup permission lets its customer switch a
// schedule off, never keep it running.
TEST_F(BackupScheduleTest, CustomerUpdateKeepsARunningScheduleOnlyWithThePermission) {
  auto o = owner();
  const uint64_t id = created(as(o.auth, "POST", "/backup/schedules", body(daily())));
  // Takes the permission away after the schedule was created, which is the state of a customer
  // whose package was downgraded.
  ASSERT_TRUE(pool().exec(
      "UPDATE packages SET perm_manage_backup = false WHERE id = "
      "(SELECT package_id FROM subscriptions WHERE id = $1)",
      {o.sub.id}));
  // The same body is sent twice and only active differs: true is refused with nothing changed,
  // false is accepted. The permission is thus asked for when the schedule would go on running.
  auto in = daily("renamed");
  in["active"] = true;
  auto r = as(o.auth, "PUT", "/backup/schedules/" + std::to_string(id), body(in));
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(text(json_of(r)["error"]), "permission_denied");
  EXPECT_EQ(row(id)->name, "nightly");
  EXPECT_TRUE(row(id)->active);

  in["active"] = false;
  r = as(o.auth, "PUT", "/backup/schedules/" + std::to_string(id), body(in));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(row(id)->active);
}

// --- repository conflicts ---------------------------------------------------------------

TEST_F(BackupScheduleTest, RepositoryConflictNamesTheOtherSchedule) {
  // Own targets are allowed for both customers, so that the package rules don't answer before the
  // conflict rule is reached.
  models::Package pkg{.perm_manage_backup = true, .perm_custom_backup_target = true};
  auto o = owner(pkg);
  auto other = owner(pkg);
  auto s3 = [](std::string name, std::string bucket, std::string path, std::string scope) {
    boost::json::object in{{"name", name}, {"scope", scope}, {"frequency", "daily"},
                           {"target", "s3"}, {"s3_bucket", bucket}, {"s3_path", path}};
    return in;
  };
  const uint64_t first =
      created(as(o.auth, "POST", "/backup/schedules", body(s3("a", "Offsite", "/site-data/", "db"))));
  // Another customer's schedule on the same bucket and path is another repository.
  created(as(other.auth, "POST", "/backup/schedules", body(s3("b", "Offsite", "/site-data/", "db"))));

  // The same repository as the first one in another spelling. The bucket is compared in lower case
  // and the path without its outer slashes, so "Offsite" with "/site-data/" and "offsite" with
  // "site-data" are one place. The different scope, web instead of db, does not keep them apart.
  auto r = as(o.auth, "POST", "/backup/schedules", body(s3("c", "offsite", "site-data", "web")));
  EXPECT_EQ(r.status, 409) << r.body;
  auto j = json_of(r);
  EXPECT_EQ(text(j["error"]), "repo_conflict");
  EXPECT_TRUE(j["data"].is_null());
  EXPECT_TRUE(text(j["message"]).starts_with("Zeitplan #" + std::to_string(first) + " sichert"))
      << text(j["message"]);

  // A second schedule elsewhere, then moved onto the first one's repository,
  // deactivated or not: refused, and nothing changes.
  const uint64_t second =
      created(as(o.auth, "POST", "/backup/schedules", body(s3("d", "other", "x", "web"))));
  // Again the first schedule's repository, with a third spelling. The body has no active field, so
  // it would switch the schedule off, and it is refused nevertheless.
  auto up = s3("d", "OFFSITE", "site-data/", "web");
  r = as(o.auth, "PUT", "/backup/schedules/" + std::to_string(second), body(up));
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(row(second)->s3_bucket, "other");

  // An inactive schedule blocks nobody.
  ASSERT_TRUE(pool().exec("UPDATE backup_schedules SET active = false WHERE id = $1", {first}));
  // The same move with the flag set goes through now, because the schedule that holds the
  // repository is inactive.
  up["active"] = true;
  r = as(o.auth, "PUT", "/backup/schedules/" + std::to_string(second), body(up));
  EXPECT_EQ(r.status, 200) << r.body;
}

// Tests the two functions directly, without server or database. The identity is target, host or
// bucket, path and owner joined by bars, and two schedules conflict when their identities are
// equal. The owner part is cust, node with an id, server or panel, which is why two customers can
// use the same bucket and path.
TEST(RepoIdentity, TargetHostPathOwner) {
  // The transparent comparator std::less<> lets find() take the string_view key without building a
  // string from it.
  const std::map<std::string, std::string, std::less<>> settings{
      {"backup_s3_bucket", "Panel-Bucket"},
      {"backup_s3_path", "/panel/"},
      {"backup_ftp_host", "FTP.example"},
      {"backup_ftp_path", "ftp-root"},
      {"backup_local_path", "/var/backups/zorvik/"}};
  // A setting that does not exist reads as an empty string.
  const handlers::PanelSettingFn setting = [&](std::string_view k) {
    auto it = settings.find(k);
    return it == settings.end() ? std::string() : it->second;
  };
  struct Case {
    BackupSchedule s;
    std::string want;
  };
  // Fields of the schedule win over the panel settings. For ftp with host "Backup.Example" and
  // path "//d/" the host is put in lower case and all outer slashes go, giving
  // "ftp|backup.example|d|server". Without own fields the same target takes the settings and gives
  // "ftp|ftp.example|ftp-root|server". A local target has the fixed host part "local".
  const Case cases[] = {
      {{.customer_id = 12, .target = "s3", .s3_bucket = "Offsite", .s3_path = "/site-data/"},
       "s3|offsite|site-data|cust:12"},
      {{.customer_id = 12, .target = "s3"}, "s3|panel-bucket|panel|cust:12"},
      {{.target = "ftp", .ftp_host = "Backup.Example", .ftp_path = "//d/"}, "ftp|backup.example|d|server"},
      {{.target = "ftp"}, "ftp|ftp.example|ftp-root|server"},
      {{.backup_type = "panel", .target = "local"}, "local|local|var/backups/zorvik|panel"},
      {{.backup_type = "node", .node_server_id = 3, .target = "local"},
       "local|local|var/backups/zorvik|node:3"},
      // A panel row with a customer is still the panel's.
      {{.customer_id = 5, .backup_type = "panel", .target = "local"},
       "local|local|var/backups/zorvik|panel"},
  };
  for (const auto& c : cases) EXPECT_EQ(handlers::repoIdentity(c.s, setting), c.want);

  // The endpoint, credentials and scope play no part; inactive rows are the caller's to leave out.
  BackupSchedule a{.id = 1, .customer_id = 7, .scope = "db", .target = "s3", .s3_bucket = "b",
                   .s3_endpoint = "https://one.example"};
  BackupSchedule b = a;
  b.id = 2;
  b.scope = "web";
  b.s3_endpoint = "https://two.example";
  // The list contains b itself, which has the same identity as b, of course. The answer is 1, so a
  // schedule is not held to be in conflict with itself. The next line checks the same with nothing
  // else in the list.
  EXPECT_EQ(handlers::conflictingScheduleID(b, {a, b}, setting), std::optional<uint64_t>(1));
  EXPECT_EQ(handlers::conflictingScheduleID(a, {a}, setting), std::nullopt);
}

// --- update ---------------------------------------------------------------------------------

TEST_F(BackupScheduleTest, UpdateAppliesTheBodyAndKeepsSecretsAndKind) {
  auto in = daily("panel");
  in["backup_type"] = "panel";
  in["target"] = "s3";
  in["s3_bucket"] = "pb";
  in["s3_endpoint"] = "https://s3.example";
  in["s3_secret_key"] = "S3CRET";
  const uint64_t id = created(admin("POST", "/backup/schedules", body(in)));
  // Kept to compare the sealed secrets after the update with these.
  auto before = row(id);
  ASSERT_TRUE(before);
  EXPECT_EQ(services::resolveS3SecretKey(test_secret_key(), *before), "S3CRET");

  // Mixes what an update applies, ignores and takes as absent. Name, frequency, weekday, hour 0
  // and port 0 are stored, the kind and the scope of a panel schedule are not changed, and target,
  // endpoint, secret key, retention and active are left out on purpose.
  boost::json::object up{{"name", "panel2"}, {"scope", "web"},     {"frequency", "weekly"},
                         {"weekday", 3},     {"s3_bucket", "pb"}, {"hour", 0},
                         {"ftp_port", 0},    {"backup_type", "node"}};
  auto r = admin("PUT", "/backup/schedules/" + std::to_string(id), body(up));
  ASSERT_EQ(r.status, 200) << r.body;
  auto s = row(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "panel2");
  EXPECT_EQ(s->scope, "panel");  // kept
  EXPECT_EQ(s->backup_type, "panel");
  EXPECT_EQ(s->frequency, "weekly");
  EXPECT_EQ(s->weekday, 3);
  EXPECT_EQ(s->hour, 0);
  // An update stores port 0 as sent, whereas create puts 21 when the port is missing.
  EXPECT_EQ(s->ftp_port, 0);
  EXPECT_EQ(s->target, "s3");    // empty target keeps the stored one
  EXPECT_EQ(s->s3_endpoint, "");  // absent clears
  EXPECT_FALSE(s->active);        // absent deactivates
  EXPECT_EQ(s->retention, 7);     // 0 keeps
  // The sealed texts themselves are equal, so an update that does not mention the secrets leaves
  // the stored values alone and does not seal them anew.
  EXPECT_EQ(s->s3_secret_key_enc, before->s3_secret_key_enc);
  EXPECT_EQ(s->repo_key_enc, before->repo_key_enc);

  struct Case {
    std::string what;
    std::initializer_list<std::pair<std::string_view, boost::json::value>> set;
    int status;
    std::string error;
  };
  // The update route has shorter texts than create for frequency and target, and it refuses an
  // hour out of range instead of replacing it. The month day is tested together with a monthly
  // frequency, as a daily schedule does not use it.
  const Case cases[] = {
      {"frequency", {{"frequency", "yearly"}}, 400, "invalid frequency"},
      {"weekday", {{"weekday", 7}}, 400, "weekday must be 0-6"},
      {"month day", {{"frequency", "monthly"}, {"month_day", 32}}, 400, "month_day must be 1-31"},
      {"hour 24", {{"hour", 24}}, 400, "hour must be 0-23"},
      {"hour -1", {{"hour", -1}}, 400, "hour must be 0-23"},
      {"target", {{"target", "nfs"}}, 400, "invalid target"},
      {"subscription", {{"subscription_id", 99999}}, 400, "subscription not found"},
  };
  // Each case starts from the body that was accepted above, so its one changed rule is the reason
  // for the refusal.
  for (const auto& c : cases) {
    auto b = up;
    for (auto& [k, v] : c.set) b[k] = v;
    auto res = admin("PUT", "/backup/schedules/" + std::to_string(id), body(b));
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
    EXPECT_EQ(text(json_of(res)["error"]), c.error) << c.what;
  }
  EXPECT_EQ(row(id)->name, "panel2");

  // Scope "panel" is no scope of a customer or server-wide schedule.
  auto srv = daily("srv");
  // A server-wide schedule is used because its scope is taken from the body. For the panel
  // schedule above the scope was kept and the value in the body ignored.
  srv["scope_level"] = "server";
  srv["target"] = "ftp";
  srv["ftp_host"] = "ftp.example";
  const uint64_t srv_id = created(admin("POST", "/backup/schedules", body(srv)));
  srv["scope"] = "panel";
  r = admin("PUT", "/backup/schedules/" + std::to_string(srv_id), body(srv));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(text(json_of(r)["error"]), "invalid scope");
}

TEST_F(BackupScheduleTest, CertificateAndConfigurationScopesAreStored) {
  // The customer's own target, so that the one local schedule rule stays out.
  auto o = owner({.perm_manage_backup = true, .perm_custom_backup_target = true});
  std::vector<uint64_t> ids;
  // The bucket carries the scope in its name, so the two schedules have different repositories and
  // do not run into the conflict rule.
  for (std::string scope : {"ssl", "config"}) {
    SCOPED_TRACE(scope);
    boost::json::object in{{"name", "scope-" + scope}, {"scope", scope}, {"frequency", "daily"},
                           {"hour", 22},              {"target", "s3"}, {"s3_bucket", "scope-" + scope}};
    const uint64_t id = created(as(o.auth, "POST", "/backup/schedules", body(in)));
    ASSERT_NE(id, 0u);
    EXPECT_EQ(row(id)->scope, scope);
    ids.push_back(id);
  }
  // The administrator's server-wide one too, and an update to each.
  auto srv = daily("srv");
  srv["scope_level"] = "server";
  srv["scope"] = "config";
  srv["target"] = "ftp";
  srv["ftp_host"] = "ftp.example";
  const uint64_t srv_id = created(admin("POST", "/backup/schedules", body(srv)));
  EXPECT_EQ(row(srv_id)->scope, "config");
  // The update has to accept the same scopes as create.
  srv["scope"] = "ssl";
  auto r = admin("PUT", "/backup/schedules/" + std::to_string(srv_id), body(srv));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(row(srv_id)->scope, "ssl");
  // The second schedule takes scope ssl but keeps its bucket scope-config. With the bucket of the
  // first one it would be a repository conflict.
  boost::json::object up{{"name", "scope-ssl"}, {"scope", "ssl"}, {"frequency", "daily"},
                         {"target", "s3"},      {"s3_bucket", "scope-config"}, {"active", true}};
  r = admin("PUT", "/backup/schedules/" + std::to_string(ids[1]), body(up));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(row(ids[1])->scope, "ssl");
}

TEST_F(BackupScheduleTest, CustomerRoutesReachOnlyOwnSchedules) {
  auto o = owner();
  auto other = owner();
  const uint64_t mine = created(as(o.auth, "POST", "/backup/schedules", body(daily("mine"))));
  const uint64_t theirs = created(as(other.auth, "POST", "/backup/schedules", body(daily("theirs"))));
  // A customer can't create a panel schedule, so the administrator does it, and the customer's id
  // is then written into the row by SQL.
  auto panel = daily("panel");
  panel["backup_type"] = "panel";
  const uint64_t panel_id = created(admin("POST", "/backup/schedules", body(panel)));
  // A panel row that names the customer is still not the customer's.
  ASSERT_TRUE(pool().exec("UPDATE backup_schedules SET customer_id = $1 WHERE id = $2",
                          {o.customer.id, panel_id}));

  struct Case {
    std::string method, path;
    int status;
    std::string error;
  };
  const std::string t = "/backup/schedules/" + std::to_string(theirs);
  const std::string p = "/backup/schedules/" + std::to_string(panel_id);
  // A foreign schedule answers 403 and an unknown id 404, and an id that is not a number is
  // refused with 400 before any lookup. The key routes are included, as they would hand out or
  // replace someone else's key.
  const Case cases[] = {
      {"PUT", t, 403, "access denied"},
      {"DELETE", t, 403, "access denied"},
      {"GET", t + "/encryption-key", 403, "access denied"},
      {"PUT", t + "/encryption-key", 403, "access denied"},
      {"GET", p + "/encryption-key", 403, "access denied"},
      {"DELETE", p, 403, "access denied"},
      {"DELETE", "/backup/schedules/999999", 404, "schedule not found"},
      {"DELETE", "/backup/schedules/x1", 400, "invalid id"},
  };
  for (const auto& c : cases) {
    auto r = as(o.auth, c.method, c.path, body(daily("changed")));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(text(json_of(r)["error"]), c.error) << c.method << " " << c.path;
  }
  EXPECT_EQ(row(theirs)->name, "theirs");
  // Mine, theirs and the panel schedule: none of the refused deletes removed a row.
  EXPECT_EQ(schedules(), 3);

  // Own update and delete work; the jobs go with the row.
  auto r = as(o.auth, "PUT", "/backup/schedules/" + std::to_string(mine), body(daily("renamed")));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(row(mine)->name, "renamed");
  // This job has no snapshot id, so it is not a live backup and does not block the delete. It is
  // there to show that the jobs are removed along with their schedule.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO backup_jobs (schedule_id, type, status, created_at) VALUES ($1, 'backup', "
      "'success', now())",
      {mine}));
  r = as(o.auth, "DELETE", "/backup/schedules/" + std::to_string(mine));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(row(mine));
  EXPECT_EQ(db::count<models::BackupJob>(pool()).value_or(-1), 0);
}

// --- lists ---------------------------------------------------------------------------------

TEST_F(BackupScheduleTest, ListsShowNoSecretsAndOnlyTheCallersCustomerSchedules) {
  auto o = owner({.perm_manage_backup = true, .perm_custom_backup_target = true});
  // Sets secrets for both kinds of target although the target is ftp, to check below that neither
  // of them is listed. It is the one schedule with a subscription, which the filter at the end
  // needs.
  auto in = daily("ftp");
  in["target"] = "ftp";
  in["ftp_host"] = "ftp.example";
  in["ftp_password"] = "pw-secret";
  in["ftp_tls"] = "explicit";
  in["ftp_no_check_cert"] = true;
  in["s3_access_key"] = "AKIA";
  in["subscription_id"] = o.sub.id;
  created(as(o.auth, "POST", "/backup/schedules", body(in)));
  created(as(o.auth, "POST", "/backup/schedules", body(daily("a-local"))));
  auto srv = daily("srv");
  srv["scope_level"] = "server";
  created(admin("POST", "/backup/schedules", body(srv)));

  auto r = admin("GET", "/backup/schedules");
  ASSERT_EQ(r.status, 200) << r.body;
  // Searches the whole raw body, so a secret would be found under whatever field it appeared.
  EXPECT_EQ(r.body.find("pw-secret"), std::string::npos);
  EXPECT_EQ(r.body.find("AKIA"), std::string::npos);
  auto all = json_of(r)["data"].as_array();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(text(all[0].as_object()["name"]), "a-local");  // by customer, then name
  EXPECT_EQ(text(all[2].as_object()["name"]), "srv");       // no customer: last
  auto item = all[1].as_object();
  // The complete list of fields in their order. A field added to the answer fails here, which
  // makes it a deliberate decision to show one more.
  EXPECT_EQ(keys_of(item),
            (std::vector<std::string>{"id", "customer_id", "scope_level", "backup_type",
                                      "node_server_id", "name", "scope", "frequency", "hour",
                                      "weekday", "month_day", "retention", "target", "s3_bucket",
                                      "s3_path", "ftp_host", "ftp_port", "ftp_user", "ftp_path",
                                      "ftp_tls", "ftp_no_check_cert", "active", "created_at"}));
  EXPECT_EQ(text(item["ftp_tls"]), "explicit");
  EXPECT_TRUE(item["ftp_no_check_cert"].as_bool());
  EXPECT_TRUE(item["node_server_id"].is_null());
  EXPECT_TRUE(all[2].as_object()["customer_id"].is_null());
  EXPECT_EQ(text(all[2].as_object()["scope_level"]), "server");

  r = as(o.auth, "GET", "/backup/schedules");
  ASSERT_EQ(r.status, 200) << r.body;
  // The server-wide schedule is missing here, so two of the three remain. The filter by
  // subscription then leaves only the ftp schedule, because a-local was created without one.
  auto mine = json_of(r)["data"].as_array();
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(text(mine[0].as_object()["name"]), "a-local");
  r = as(o.auth, "GET", "/backup/schedules?subscription_id=" + std::to_string(o.sub.id));
  mine = json_of(r)["data"].as_array();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(text(mine[0].as_object()["name"]), "ftp");

  // No customer profile behind the login.
  auto admin_auth = auth_;
  r = as(admin_auth, "GET", "/backup/schedules");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(text(json_of(r)["error"]), "customer profile not found");
}

// The administrator's list of every schedule is written as it is read: the
// same bytes as the items encoded at once, from one statement however many
// schedules there are.
TEST_F(BackupScheduleTest, TheAdministratorsListArrivesWholeReadByOneStatement) {
  auto o = owner();
  auto other = owner();
  // Seeds 3000 rows by SQL, which also avoids the one local schedule rule. Every third row goes to
  // the second customer, so the customers have 2000 and 1000. The names are scrambled: g = 1 gives
  // 7919 % 3000 = 1919 and g = 2 gives 838. As 7919 and 3000 share no factor, the 3000 names are
  // distinct, so the order by customer and name has no ties and differs from the order of
  // insertion.
  auto seeded = pool().exec(
      "INSERT INTO backup_schedules (subscription_id, customer_id, name, scope, frequency, "
      "backup_type, created_at, updated_at) SELECT CASE WHEN g % 3 = 0 THEN $3::bigint ELSE "
      "$1::bigint END, CASE WHEN g % 3 = 0 THEN $4::bigint ELSE $2::bigint END, 'nightly ' || (g * 7919 % 3000), 'full', "
      "'daily', 'customer', now(), now() FROM generate_series(1, 3000) g",
      {o.sub.id, o.customer.id, other.sub.id, other.customer.id});
  ASSERT_TRUE(seeded) << seeded.error().message();
  // Has to use the same order as the route, because the two texts are compared byte by byte.
  auto rows = db::list(pool(), db::Query<BackupSchedule>().order("customer_id, name"));
  ASSERT_TRUE(rows) << rows.error().message();
  const std::string expected = R"({"data":)" + json::encode(handlers::toScheduleItems(*rows)) +
                               R"(,"error":null,"message":"OK"})";
  constexpr std::string_view kRead = R"(FROM "backup_schedules" ORDER BY customer_id, name)";
  // Taken after the list above has run the same statement, so the difference below counts only
  // what the request does.
  const auto before = StatementCalls(pool(), kRead);
  ASSERT_TRUE(before);
  auto r = admin("GET", "/backup/schedules");
  ASSERT_EQ(r.status, 200);
  // Exactly one read for 3000 rows rules out paging and a query per row.
  EXPECT_EQ(*StatementCalls(pool(), kRead) - *before, 1);
  // Compares with == inside EXPECT_TRUE so that a failure prints the first 300 characters and not
  // two bodies of 3000 items.
  EXPECT_TRUE(r.body == expected) << r.body.substr(0, 300);
  EXPECT_EQ(json_of(r)["data"].as_array().size(), 3000u);
}

// --- keys -------------------------------------------------------------------------------------

TEST_F(BackupScheduleTest, KeyRoutesRevealAndReplace) {
  auto o = owner();
  const uint64_t id = created(as(o.auth, "POST", "/backup/schedules", body(daily())));
  const std::string path = "/backup/schedules/" + std::to_string(id) + "/encryption-key";

  auto r = as(o.auth, "GET", path);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string key = text(json_of(r)["data"].as_object()["encryption_key"]);
  // A generated key is 64 lower-case hex digits, which is 32 bytes.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  // The administrator reads the same key as the owner, so the two routes do not derive it
  // differently.
  r = admin("GET", path);
  EXPECT_EQ(text(json_of(r)["data"].as_object()["encryption_key"]), key);

  struct Case {
    std::string body;
    int status;
    std::string error, message;
  };
  // A missing and an empty field get the same message, while a key made of blanks passes that
  // check and is refused after trimming with an error of its own. An empty error in a case means
  // that the text is not checked.
  const Case refused[] = {
      {R"({})", 400, "", "Encryption Key fehlt"},
      {R"({"encryption_key":""})", 400, "", "Encryption Key fehlt"},
      {R"({"encryption_key":" \t "})", 400, "empty key", "Encryption Key darf nicht leer sein"},
  };
  for (const auto& c : refused) {
    r = as(o.auth, "PUT", path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    auto j = json_of(r);
    if (!c.error.empty()) {
      EXPECT_EQ(text(j["error"]), c.error);
    }
    EXPECT_EQ(text(j["message"]), c.message) << c.body;
    EXPECT_TRUE(j["data"].is_null());
  }
  r = as(o.auth, "GET", path);
  EXPECT_EQ(text(json_of(r)["data"].as_object()["encryption_key"]), key);  // unchanged

  // Blanks around the key are removed and those inside it are kept, so the key read back is "my
  // own key".
  r = as(o.auth, "PUT", path, R"({"encryption_key":"  my own key  "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(json_of(r)["data"].as_object()["ok"].as_bool());
  r = admin("GET", "/backup/schedules/" + std::to_string(id) + "/encryption-key");
  EXPECT_EQ(text(json_of(r)["data"].as_object()["encryption_key"]), "my own key");

  // Without a key of its own: the legacy password of the customer.
  ASSERT_TRUE(pool().exec("UPDATE backup_schedules SET repo_key_enc = '' WHERE id = $1", {id}));
  r = as(o.auth, "GET", path);
  // The legacy password is derived from the panel's secret and the customer id. The schedule id
  // plays no part in it.
  EXPECT_EQ(text(json_of(r)["data"].as_object()["encryption_key"]),
            services::deriveResticPassword(kTestJwtSecret, o.customer.id));
}

// A stored key that no longer decrypts is never replaced by the legacy
// password a customer would then write down.
TEST_F(BackupScheduleTest, KeyThatDoesNotDecryptIsAnError) {
  auto o = owner();
  const uint64_t id = created(as(o.auth, "POST", "/backup/schedules", body(daily())));
  // Valid ciphertext sealed under another key, so decryption fails at authentication, as it would
  // after the panel's secret was changed.
  const std::string foreign =
      crypto::Encrypt(crypto::DeriveKey("another panel"), std::string(64, 'a')).value();
  ASSERT_TRUE(pool().exec("UPDATE backup_schedules SET repo_key_enc = $1 WHERE id = $2",
                          {foreign, id}));
  for (auto r : {as(o.auth, "GET", "/backup/schedules/" + std::to_string(id) + "/encryption-key"),
                 admin("GET", "/backup/schedules/" + std::to_string(id) + "/encryption-key")}) {
    EXPECT_EQ(r.status, 500) << r.body;
    auto j = json_of(r);
    // data is present and null here, so both the presence of the key and its value are checked.
    EXPECT_TRUE(j.contains("data") && j["data"].is_null()) << r.body;
    EXPECT_EQ(text(j["error"]), "repository key of schedule " + std::to_string(id) +
                                    ": decrypt: message authentication failed");
    EXPECT_EQ(text(j["message"]), "Encryption Key konnte nicht entschlüsselt werden");
    // The legacy password must not appear anywhere in the answer. A customer who saved it would
    // hold a key that does not open the repository.
    EXPECT_EQ(r.body.find(services::deriveResticPassword(kTestJwtSecret, o.customer.id)),
              std::string::npos);
  }
}

// While snapshots written with the key are live, the key changes only to
// one that is seen to open the repository.
TEST_F(BackupScheduleTest, KeyChangeWithLiveBackupsNeedsAKeyThatOpensTheRepository) {
  agent_.strict();
  auto web = agent_server(agent_, "web1", "web");
  auto o = owner();
  // The proof of a new key is done by listing the snapshots of the site's system user on its
  // server, so the customer needs a site there. web_own appears again in the path of the listing.
  h_.site(o.sub, web.id, "own.example", "web_own");
  const uint64_t id = created(as(o.auth, "POST", "/backup/schedules", body(daily())));
  const std::string path = "/backup/schedules/" + std::to_string(id) + "/encryption-key";
  const std::string listing = "/api/v1/backup/web_own/snapshots";
  const std::string old_key = shown_key(o.auth, id);

  // Rows that are no live backup do not hold the key.
  backup_row(id, "failed", "aaaa0001");
  // The failed row above misses the status, and these three miss one condition each: no snapshot
  // id, already pruned, and a restore instead of a backup.
  backup_row(id, "success", "");
  backup_row(id, "success", "aaaa0002", /*pruned=*/true);
  backup_row(id, "success", "aaaa0003", false, "restore");
  auto r = as(o.auth, "PUT", path, R"({"encryption_key":"first-new-key"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(shown_key(o.auth, id), "first-new-key");
  EXPECT_TRUE(agent_.calls().empty());  // nothing to prove without live backups
  agent_.strict(false);

  // A run whose pruning failed has still written its snapshot, so prune_failed has to hold the key
  // just like success.
  for (std::string status : {"success", "prune_failed"}) {
    SCOPED_TRACE(status);
    // Clears the rows of the round before, so that the status under test is the only thing that
    // can hold the key.
    ASSERT_TRUE(pool().exec("DELETE FROM backup_jobs WHERE schedule_id = $1", {id}));
    backup_row(id, status, "bbbb0001");
    // The agent cannot open the repository with the new key.
    agent_.on("POST", listing, {.status = 500, .body = R"({"error":"wrong password"})"});
    r = as(o.auth, "PUT", path, R"({"encryption_key":"my-new-key"})");
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.body,
              R"({"data":null,"error":"repo_has_snapshots","message":"Das Repository enthält )"
              R"(noch Sicherungen mit dem bisherigen Schlüssel"})");
    // The refused key was not stored, and the one set before is still in use.
    EXPECT_EQ(shown_key(o.auth, id), "first-new-key");
    auto tried = calls_to(listing);
    ASSERT_FALSE(tried.empty());
    // The listing has to be tried with the new key. Trying it with the stored one would succeed
    // and prove nothing about the change.
    EXPECT_EQ(text(boost::json::parse(tried.back().body).as_object()["restic_password"]),
              "my-new-key");
  }

  // A key the repository opens with is taken.
  agent_.on("POST", listing, {.body = R"({"data":[{"id":"bbbb0001"}]})"});
  // The administrator's route follows the same rule: the listing succeeds now, so the key is
  // accepted although a live backup exists.
  r = admin("PUT", path, R"({"encryption_key":"same-repo-key"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(shown_key(o.auth, id), "same-repo-key");
  EXPECT_NE(old_key, "same-repo-key");
}

TEST_F(BackupScheduleTest, KeyWithControlCharactersIsRefused) {
  auto o = owner();
  const uint64_t id = created(as(o.auth, "POST", "/backup/schedules", body(daily())));
  const std::string key = shown_key(o.auth, id);
  const std::string path = "/backup/schedules/" + std::to_string(id) + "/encryption-key";
  // The raw strings hold JSON escapes, so the bodies are valid JSON and the check meets the
  // decoded characters: line feed, escape and delete. The last body has no such character but 1025
  // letters, and a key that long is refused with the same text.
  const std::string bodies[] = {R"({"encryption_key":"a\nb"})", R"({"encryption_key":"a\u001bb"})",
                                R"({"encryption_key":"a\u007fb"})",
                                R"({"encryption_key":")" + std::string(1025, 'k') + R"("})"};
  for (const auto& bad : bodies) {
    auto r = as(o.auth, "PUT", path, bad);
    EXPECT_EQ(r.status, 400) << bad << ": " << r.body;
    EXPECT_EQ(r.body,
              R"({"data":null,"error":"invalid key","message":"Encryption Key enthält )"
              R"(unzulässige Zeichen"})")
        << bad;
  }
  EXPECT_EQ(shown_key(o.auth, id), key);
}

TEST_F(BackupScheduleTest, DeleteKeepsASchedulesWithLiveBackups) {
  auto o = owner();
  const uint64_t id = created(as(o.auth, "POST", "/backup/schedules", body(daily())));
  const std::string key = shown_key(o.auth, id);
  // The snapshot exists although its pruning failed, so deleting the schedule would also delete
  // the key that opens it.
  backup_row(id, "prune_failed", "cccc0001");
  const std::string path = "/backup/schedules/" + std::to_string(id);
  // The administrator is held to the rule as well.
  for (auto r : {as(o.auth, "DELETE", path), admin("DELETE", path)}) {
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.body,
              R"({"error":"repo_has_snapshots","message":"Zeitplan hat noch Sicherungen — erst )"
              R"(vergessen oder deaktivieren"})");
  }
  ASSERT_TRUE(row(id));
  EXPECT_EQ(shown_key(o.auth, id), key);
  EXPECT_EQ(db::count<models::BackupJob>(pool()).value_or(-1), 1);

  // Deactivating stays possible; the row and its key stay with it.
  auto r = as(o.auth, "PUT", path, body(daily()));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(row(id)->active);
  // An inactive schedule is still kept while its snapshot is live: what counts is the backup, not
  // the flag.
  EXPECT_EQ(as(o.auth, "DELETE", path).status, 409);

  // Once the snapshot is forgotten (the row marked pruned) the delete goes.
  ASSERT_TRUE(pool().exec("UPDATE backup_jobs SET pruned_at = now() WHERE schedule_id = $1", {id}));
  r = as(o.auth, "DELETE", path);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(row(id));
  EXPECT_EQ(db::count<models::BackupJob>(pool()).value_or(-1), 0);
}

// Every target field of a customer reaches the agent at every run: a
// hostile value is refused on create and on update, stored nowhere, sent
// nowhere.
TEST_F(BackupScheduleTest, HostileTargetFieldsAreRefusedAndNeverSent) {
  agent_.strict();
  auto web = agent_server(agent_, "web1", "web");
  auto o = owner({.perm_manage_backup = true, .perm_custom_backup_target = true});
  h_.site(o.sub, web.id, "own.example", "web_own");
  // Fills the S3 and the FTP fields at the same time, so that each of them has a known stored
  // value to compare with and a hostile value in any of them would be noticed.
  auto sound = daily("offsite");
  sound["target"] = "s3";
  sound["s3_bucket"] = "offsite";
  sound["s3_path"] = "site-data";
  sound["s3_endpoint"] = "https://s3.example";
  sound["s3_access_key"] = "AKIA";
  sound["ftp_host"] = "ftp.example";
  sound["ftp_user"] = "u";
  sound["ftp_path"] = "/backups";
  sound["active"] = true;
  const uint64_t id = created(as(o.auth, "POST", "/backup/schedules", body(sound)));
  auto before = row(id);
  ASSERT_TRUE(before);
  const std::string internal = "URL zeigt auf eine interne/private Adresse";

  struct Case {
    std::string field;
    std::string value;
    std::string error;
  };
  // The first cases break the form of a field: control characters, a path that climbs upwards, an
  // endpoint with a wrong or missing scheme, a host with a foreign character. The others are well
  // formed but lead to an internal address, written as IPv4 or IPv6 literal or as a name that the
  // resolver in SetUp maps to one.
  const Case cases[] = {
      {"s3_bucket", "b\nX", "invalid s3_bucket"},
      {"s3_path", "../../X", "invalid s3_path"},
      {"s3_path", "a\rb", "invalid s3_path"},
      {"s3_endpoint", "ftp://s3.example", "invalid s3_endpoint"},
      {"s3_endpoint", "s3.example", "invalid s3_endpoint"},
      {"s3_endpoint", "https://s3.example/\tX", "invalid s3_endpoint"},
      {"s3_access_key", "AK\nX", "invalid s3_access_key"},
      {"ftp_host", "ftp.example.org;X", "invalid ftp_host"},
      {"ftp_user", "u\nX", "invalid ftp_user"},
      {"ftp_path", "/a/../../X", "invalid ftp_path"},
      {"ftp_path", "a\x1b[2Jb", "invalid ftp_path"},
      {"s3_endpoint", "http://169.254.169.254", internal},
      {"s3_endpoint", "https://127.0.0.1:9000", internal},
      {"s3_endpoint", "http://[fd00::1]", internal},
      {"s3_endpoint", "https://minio.internal.example", internal},
      {"ftp_host", "127.0.0.1", internal},
      {"ftp_host", "10.0.0.7", internal},
      {"ftp_host", "fe80::1", internal},
      {"ftp_host", "meta.internal.example", internal},
  };
  const int64_t stored = schedules();
  const std::string sched = "/backup/schedules/" + std::to_string(id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + "=" + c.value);
    // The accepted body with one bad field, sent as an update of the existing schedule.
    auto update = sound;
    update[c.field] = c.value;
    // A new schedule with a bucket of its own, so that the conflict rule has no reason to answer
    // in place of the field check.
    auto fresh = daily("fresh");
    fresh["target"] = "s3";
    fresh["s3_bucket"] = "fresh";
    fresh[c.field] = c.value;
    // The administrator creating a schedule for a customer is held to the customer's rules,
    // internal addresses included.
    auto for_customer = fresh;
    for_customer["customer_id"] = o.customer.id;
    for (auto r : {as(o.auth, "POST", "/backup/schedules", body(fresh)),
                   admin("POST", "/backup/schedules", body(for_customer)),
                   as(o.auth, "PUT", sched, body(update)), admin("PUT", sched, body(update))}) {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.body, R"({"error":")" + c.error + R"(","message":"Bad Request"})");
    }
  }
  // The count shows that no create got through, and the fields below show the same for the
  // updates.
  EXPECT_EQ(schedules(), stored);
  auto after = row(id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->s3_bucket, before->s3_bucket);
  EXPECT_EQ(after->s3_path, before->s3_path);
  EXPECT_EQ(after->s3_endpoint, before->s3_endpoint);
  EXPECT_EQ(after->s3_access_key, before->s3_access_key);
  EXPECT_EQ(after->ftp_host, before->ftp_host);
  EXPECT_EQ(after->ftp_user, before->ftp_user);
  EXPECT_EQ(after->ftp_path, before->ftp_path);
  // An unchanged timestamp shows that the row was not written at all, not even with equal values.
  EXPECT_EQ(after->updated_at, before->updated_at);
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);

  // A run of the schedule sends what was stored before, none of the above.
  agent_.on("POST", "/api/v1/backup/start", {.body = R"({"data":{"token":"tk"}})"});
  // Reporting a failure ends the run at once. The outcome does not matter here, since the test
  // looks at the request that started it.
  agent_.on("GET", "/api/v1/backup/status/tk",
            {.body = R"({"data":{"status":"failed","error":"stand-in"}})"});
  auto r = as(o.auth, "POST", "/backup/schedules/" + std::to_string(id) + "/trigger");
  ASSERT_EQ(r.status, 202) << r.body;
  (void)services_->lifecycle->wait_jobs(std::chrono::seconds(30));
  auto sent = calls_to("/api/v1/backup/start");
  // One start request in the whole test, although there were many refused ones before. It carries
  // the S3 and the FTP fields together, although the target is s3, and so every one of them has to
  // be checked when it is saved.
  ASSERT_EQ(sent.size(), 1u);
  auto req = boost::json::parse(sent[0].body).as_object();
  EXPECT_EQ(text(req["s3_bucket"]), "offsite");
  EXPECT_EQ(text(req["s3_path"]), "site-data");
  EXPECT_EQ(text(req["s3_endpoint"]), "https://s3.example");
  EXPECT_EQ(text(req["s3_access_key"]), "AKIA");
  EXPECT_EQ(text(req["ftp_host"]), "ftp.example");
  EXPECT_EQ(text(req["ftp_user"]), "u");
  EXPECT_EQ(text(req["ftp_path"]), "/backups");

  // Administrators' own schedules may name internal hosts; the form still holds.
  auto srv = daily("srv");
  srv["scope_level"] = "server";
  srv["target"] = "s3";
  srv["s3_bucket"] = "internal";
  srv["s3_endpoint"] = "http://10.0.0.9:9000";
  created(admin("POST", "/backup/schedules", body(srv)));
  srv["name"] = "srv2";
  // The same kind of schedule with a line break in the bucket. An administrator is free to choose
  // the host, but the form of the fields is checked for them too.
  srv["s3_bucket"] = "b\nX";
  r = admin("POST", "/backup/schedules", body(srv));
  EXPECT_EQ(r.status, 400) << r.body;
}

// The counterpart to the refusals above: public literals, names that resolve publicly and FTP
// hosts have to be accepted, so a guard that became too strict fails here.
TEST_F(BackupScheduleTest, PublicTargetsStillSave) {
  auto o = owner({.perm_manage_backup = true, .perm_custom_backup_target = true});
  struct Case {
    std::string what;
    std::initializer_list<std::pair<std::string_view, boost::json::value>> set;
  };
  // Each case uses another bucket, from a to e. They are created for one customer, so equal
  // buckets would be a repository conflict.
  const Case cases[] = {
      {"public IPv4 literal", {{"s3_bucket", "a"}, {"s3_endpoint", "http://8.8.8.8:9000"}}},
      {"public IPv6 literal", {{"s3_bucket", "b"}, {"s3_endpoint", "https://[2606:4700::1111]/"}}},
      {"name the resolver answers publicly", {{"s3_bucket", "c"}, {"s3_endpoint", "https://s3.eu.example"}}},
      {"FTP host by name", {{"s3_bucket", "d"}, {"ftp_host", "ftp.example"}, {"ftp_user", "u@x"}}},
      {"FTP host literal", {{"s3_bucket", "e"}, {"ftp_host", "1.1.1.1"}}},
  };
  for (const auto& c : cases) {
    auto in = daily(c.what);
    in["target"] = "s3";
    for (auto& [k, v] : c.set) in[k] = v;
    auto r = as(o.auth, "POST", "/backup/schedules", body(in));
    const uint64_t id = created(r);
    auto s = row(id);
    ASSERT_TRUE(s) << c.what;
    // The endpoint is read back to show that it is stored exactly as sent, including a trailing
    // slash or a port.
    for (auto& [k, v] : c.set) {
      if (k == "s3_endpoint") {
        EXPECT_EQ(s->s3_endpoint, std::string(v.as_string())) << c.what;
      }
    }
  }

  // The panel-wide host and endpoint are the administrator's, internal or
  // not: a customer schedule may name them (automatic schedules copy them).
  set_setting("backup_ftp_host", "10.0.0.8");
  set_setting("backup_s3_endpoint", "http://minio.internal.example:9000");
  // Both values equal the panel settings just made, and that match lets them pass although they
  // are internal.
  auto in = daily("panel-wide");
  in["target"] = "ftp";
  in["ftp_host"] = "10.0.0.8";
  in["s3_endpoint"] = "http://minio.internal.example:9000";
  created(as(o.auth, "POST", "/backup/schedules", body(in)));
  in["name"] = "another internal";
  // Another internal host that no setting names, so it is refused like those in the test before.
  in["ftp_host"] = "10.0.0.9";
  auto r = as(o.auth, "POST", "/backup/schedules", body(in));
  EXPECT_EQ(r.body, R"({"error":"URL zeigt auf eine interne/private Adresse","message":"Bad Request"})");
}

}  // namespace
}  // namespace zorvik::testing
