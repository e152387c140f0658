// The CRA readiness report and its snapshots against stand-in agents: the
// check map, the rating by the worst check, the AppArmor rating per server,
// the snapshot routes and the weekly worker's pass.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <string>
#include <vector>

#include "base/process.h"
#include "handlers/security/security_fixture.h"
#include "models/security.h"
#include "support/statement_faults.h"
#include "worker/lifecycle.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using handlers::craMappedCheck;

// Reduces the report to requirement id against status, so a test can ask for a requirement by id
// and not by its place in the list. An id the report lacks reads as an empty string later, which
// matches no expected status.
std::map<std::string, std::string> statuses(const boost::json::object& report) {
  std::map<std::string, std::string> out;
  for (auto& r : report.at("requirements").as_array())
    out[std::string(r.at("id").as_string())] = std::string(r.at("status").as_string());
  return out;
}

// Calls the rating function directly with hand-made checks, so neither agents nor the database
// take part. The input mixes the three known statuses with an empty one, an odd one and a check
// name the map does not hold.
TEST(CraRating, TheWorstCheckRatesARequirement) {
  const Time now = Time::from_unix_micros(0);
  auto r = handlers::rateCRAChecks(
      {{"ssh_port", "pass", "", "w1"},
       {"ssh_root_login", "warn", "", "w1"},
       {"mariadb_local_bind", "fail", "", "w1"},
       {"mail_tls", "pass", "", "w1"},
       {"new_agent_check", "fail", "", "w1"},
       {"firewall_active", "", "", "w1"},
       {"fail2ban_active", "odd", "", "w1"}},
      now);
  // All nine requirements are listed even when few checks came in. The assertion stops the test
  // here because an entry is read by index further down.
  ASSERT_EQ(r.requirements.size(), 9u);
  std::map<std::string, std::string> got;
  for (auto& q : r.requirements) got[q.id] = q.status;
  EXPECT_EQ(got["access_control"], "warn");
  EXPECT_EQ(got["data_protection"], "fail");
  EXPECT_EQ(got["attack_surface"], "fail");  // mariadb_local_bind evidences both
  EXPECT_EQ(got["dos_resilience"], "pass");  // other texts count as passing
  // No check in the input belongs to this requirement, which gives "unknown" and not "fail": a
  // missing answer is kept apart from a bad one.
  EXPECT_EQ(got["vuln_handling"], "unknown");
  EXPECT_EQ(r.requirements[1].checks.size(), 2u);
  // A check without a place in the map is dropped, so a failing check that the panel does not know
  // lowers no rating.
  for (auto& q : r.requirements)
    for (auto& c : q.checks) EXPECT_NE(c.check, "new_agent_check");
  // The four requirements rated above are the assessed ones and one of them passes: 1 * 100 / 4 =
  // 25. The five unknown ones stay out of the divisor; counted in, 1 of 9 would give 11.
  EXPECT_EQ(r.assessed, 4);
  EXPECT_EQ(r.passed, 1);
  EXPECT_EQ(r.readiness_pct, 25);
  EXPECT_EQ(r.total, 9);

  // 7 of 8 assessed: 87; nothing assessed: 0.
  std::vector<craMappedCheck> eight = {
      {"ssh_port", "pass"},          {"firewall_active", "pass"}, {"fail2ban_active", "pass"},
      {"unattended_upgrades", "pass"}, {"os_eol", "pass"},         {"apparmor_confinement", "pass"},
      {"incident_register", "pass"}, {"security_txt", "warn"}};
  // 7 * 100 / 8 is 87.5 and the fraction is dropped, not rounded up to 88. The "warn" counts as
  // assessed but not as passed. With an empty list the divisor would be zero, so that result has
  // to be a plain 0.
  EXPECT_EQ(handlers::rateCRAChecks(eight, now).readiness_pct, 87);
  EXPECT_EQ(handlers::rateCRAChecks({}, now).readiness_pct, 0);
}

// Walks through the states of a server's AppArmor answer; the empty optional stands for a server
// that gave no status.
TEST(CraRating, AppArmorIsRatedPerServer) {
  using S = agent::AppArmorStatus;
  struct Case {
    std::optional<S> st;
    std::string status, message;
  };
  // The cases fix the order of the questions. Unavailable wins over the counts, so 3 enforced
  // profiles still warn; then one enforced profile is enough to pass, even beside 4 in complain
  // mode; then complain mode alone warns, as does having no profile at all. None of these cases
  // rates as "fail".
  const Case cases[] = {
      {std::nullopt, "warn", "AppArmor nicht verfügbar / keine Kunden-Profile geladen"},
      {S{.available = false, .brantul_enforced = 3}, "warn",
       "AppArmor nicht verfügbar / keine Kunden-Profile geladen"},
      {S{.available = true, .brantul_enforced = 1, .brantul_complain = 4}, "pass",
       "AppArmor-Confinement im Enforce-Mode aktiv"},
      {S{.available = true, .brantul_complain = 2}, "warn",
       "AppArmor-Profile geladen (Complain-Mode) — Enforce empfohlen"},
      {S{.available = true}, "warn", "Keine Kunden-AppArmor-Profile geladen"},
  };
  for (const auto& c : cases) {
    auto got = handlers::appArmorCraCheck(c.st, "web1");
    EXPECT_EQ(got.check, "apparmor_confinement");
    EXPECT_EQ(got.server_name, "web1");
    EXPECT_EQ(got.status, c.status) << c.message;
    EXPECT_EQ(got.message, c.message);
  }
}

// Adds nothing to the fixture but a suite name of its own. The CraRating tests above are plain
// TESTs and run without its database and agents.
class CraTest : public SecurityTest {};

// With no server registered, only three requirements get a rating, from checks the panel makes
// about itself; the six that depend on servers stay unknown.
TEST_F(CraTest, WithoutServersOnlyThePanelsOwnChecksRate) {
  auto r = admin("GET", "/security/cra");
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = json_of(r);
  EXPECT_EQ(text(o["message"]), "OK");
  auto report = o["data"].as_object();
  auto st = statuses(report);
  for (auto id : {"exploitation_mitigation", "attack_surface", "dos_resilience", "vuln_handling",
                  "support_period", "data_protection"})
    EXPECT_EQ(st[id], "unknown") << id;
  EXPECT_EQ(st["access_control"], "pass");
  EXPECT_EQ(st["vuln_disclosure"], "warn");
  EXPECT_EQ(st["incident_handling"], "pass");
  // Two passes and one warning: 2 * 100 / 3 = 66.67, cut to 66.
  EXPECT_EQ(report["assessed"].as_int64(), 3);
  EXPECT_EQ(report["passed"].as_int64(), 2);
  EXPECT_EQ(report["readiness_pct"].as_int64(), 66);
  // This is the fixture's now_, so the report is stamped from the injected clock and not from the
  // machine's time.
  EXPECT_EQ(text(report["generated_at"]), "2026-12-16T14:03:09Z");
  EXPECT_EQ(text(report["regulation"]), "Cyber Resilience Act — Regulation (EU) 2024/2847");
  auto& req0 = report["requirements"].as_array()[0].as_object();
  // The object yields its keys in the order they were inserted, and comparing vectors makes that
  // order part of what the test fixes.
  std::vector<std::string> keys;
  for (auto& kv : req0) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title_de", "title_en", "desc_de", "desc_en",
                                            "annex_ref", "status", "checks"}));
  // A requirement without checks carries an empty array, not null, so a client can loop over it
  // without asking first.
  EXPECT_EQ(boost::json::serialize(report["requirements"].as_array()[1].at("checks")), "[]");
}

// Three servers cover the mix: web1 answers with a failing audit and enforced profiles, web2 has
// an empty audit and complain mode only, and web3 has an agent address where nothing answers.
TEST_F(CraTest, ServersContributeTheirAuditAndAppArmorRating) {
  StandInAgent complain;
  RefusingPort gone;
  agent_server(agent_one_, "web1", "web");
  agent_server(complain, "web2", "web");
  server({.name = "web3", .hostname = "web3.example", .agent_url = gone.url(),
          .agent_token = "tok", .active = true});
  agent_one_.on("GET", "/api/v1/security/audit",
                data_reply(R"([{"check":"mariadb_local_bind","status":"fail","message":"0.0.0.0"},)"
                           R"({"check":"brand_new","status":"fail","message":"x"}])"));
  agent_one_.on("GET", "/api/v1/apparmor/status", {.body = R"({"available":true,"brantul_enforced":2})"});
  complain.on("GET", "/api/v1/security/audit", data_reply("[]"));
  complain.on("GET", "/api/v1/apparmor/status", {.body = R"({"available":true,"brantul_complain":2})"});

  auto r = admin("GET", "/security/cra");
  ASSERT_EQ(r.status, 200) << r.body;
  auto report = json_of(r)["data"].as_object();
  auto st = statuses(report);
  // One failing mariadb_local_bind on web1 is enough to fail both requirements it evidences,
  // whatever the other servers say.
  EXPECT_EQ(st["data_protection"], "fail");
  EXPECT_EQ(st["attack_surface"], "fail");
  // web1 passes, web2 and web3 warn, so the worst of the three decides.
  EXPECT_EQ(st["exploitation_mitigation"], "warn");
  EXPECT_EQ(r.body.find("brand_new"), std::string::npos);
  // There is one AppArmor entry per server, in the order they were registered. The unreachable
  // web3 is rated with a warning and does not vanish from the report.
  auto& em = report["requirements"].as_array()[5].as_object();
  ASSERT_EQ(em.at("checks").as_array().size(), 3u);
  EXPECT_EQ(boost::json::serialize(em.at("checks").as_array()[2]),
            R"({"check":"apparmor_confinement","status":"warn","message":"AppArmor nicht verfügbar / keine Kunden-Profile geladen","server_name":"web3"})");
  // The agent's audit answer names no server; the panel adds the name, so that a reader can tell
  // whose check failed.
  auto& ds = report["requirements"].as_array()[8].as_object();
  EXPECT_EQ(text(ds.at("checks").as_array()[0].at("server_name")), "web1");
}

// Follows a snapshot through its life: created, read back from its row, downloaded, listed beside
// a second one and deleted.
TEST_F(CraTest, SnapshotsAreTakenListedDownloadedAndDeleted) {
  auto r = admin("POST", "/security/cra/snapshots");
  ASSERT_EQ(r.status, 201) << r.body;
  auto d = json_of(r)["data"].as_object();
  // The creation answer and the list leave the stored report out; only the download delivers it.
  EXPECT_FALSE(d.contains("payload"));
  EXPECT_EQ(text(d["triggered_by"]), "manual");
  EXPECT_EQ(d["total"].as_int64(), 9);
  EXPECT_EQ(d["assessed"].as_int64(), 3);
  EXPECT_EQ(d["readiness_pct"].as_int64(), 66);
  EXPECT_EQ(text(d["panel_version"]), std::string(process::kVersion));
  const std::string id = std::to_string(d["id"].as_int64());

  auto stored = db::find<models::CraSnapshot>(pool(), d["id"].as_int64());
  ASSERT_TRUE(stored);
  auto dl = admin("GET", "/security/cra/snapshots/" + id);
  ASSERT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, stored->payload);
  EXPECT_EQ(text(boost::json::parse(dl.body).at("generated_at")), "2026-12-16T14:03:09Z");
  // What was stored is sent as it stands.
  ASSERT_TRUE(pool().exec("UPDATE cra_snapshots SET payload = '{\"frozen\":1}' WHERE id = $1",
                          {stored->id}));
  EXPECT_EQ(admin("GET", "/security/cra/snapshots/" + id).body, "{\"frozen\":1}");

  ASSERT_EQ(admin("POST", "/security/cra/snapshots").status, 201);
  auto list = json_of(admin("GET", "/security/cra/snapshots"))["data"].as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].as_object().contains("payload"));
  EXPECT_GT(list[0].at("id").as_int64(), list[1].at("id").as_int64());

  // An id that does not exist and one that is not a number get the same answer.
  EXPECT_EQ(head(admin("GET", "/security/cra/snapshots/999")), "404 not_found | Snapshot nicht gefunden");
  EXPECT_EQ(head(admin("GET", "/security/cra/snapshots/x")), "404 not_found | Snapshot nicht gefunden");
  EXPECT_EQ(admin("DELETE", "/security/cra/snapshots/" + id).status, 200);
  // Deleting a missing snapshot also succeeds, so a repeated delete is no error. The count below
  // shows that of the two snapshots just the named one went.
  EXPECT_EQ(admin("DELETE", "/security/cra/snapshots/999").status, 200);
  EXPECT_EQ(db::count<models::CraSnapshot>(pool()).value_or(-1), 1);
}

// Servers that cannot be read are no empty fleet: the report, the SBOM
// export and a snapshot answer their 500, and no snapshot is kept, by a
// request or by the weekly pass.
TEST_F(CraTest, AFailedReadOfTheServersIsNoReport) {
  agent_server(agent_one_, "web1", "web");
  agent_one_.on("GET", "/api/v1/agent/sbom", data_reply(R"({"os":"debian","components":[]})"));
  constexpr std::string_view kUnread =
      R"({"data":null,"error":"internal server error","message":"An unexpected error occurred"})";
  const std::pair<std::string, std::string> routes[] = {
      {"/security/cra", "cra report: servers could not be read"},
      {"/security/cra/sbom", "cra sbom: servers could not be read"}};
  for (const auto& [route, line] : routes) {
    SCOPED_TRACE(route);
    // The fault hits statements that read the servers table and is cleared before the checks, so
    // the same route can be asked again. Its 200 then shows that the 500 came from the failed read
    // and not from the setup.
    database().faults().fail(R"(FROM "servers")", ConnectionLost());
    auto r = admin("GET", route);
    database().faults().clear();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, kUnread);
    EXPECT_EQ(logs_.with_msg(line).size(), 1u);
    EXPECT_EQ(admin("GET", route).status, 200);
  }

  // This fault stays set across both the request and the worker's pass, so each of them meets the
  // failed read.
  database().faults().fail(R"(FROM "servers")", ConnectionLost());
  EXPECT_EQ(head(admin("POST", "/security/cra/snapshots")),
            "500 snapshot_failed | Snapshot konnte nicht erstellt werden");
  auto lifecycle = std::make_shared<worker::Lifecycle>();
  handler_->StartCRASnapshotWorker(*lifecycle).run_once(CallContext::background());
  database().faults().clear();
  EXPECT_EQ(logs_.with_msg("scheduled CRA snapshot failed").size(), 1u);
  EXPECT_EQ(db::count(pool(), db::Query<models::CraSnapshot>()).value_or(-1), 0);
}

// Drives one worker by hand through three passes: no earlier snapshot, one that is too recent, and
// a full store of old ones.
TEST_F(CraTest, TheWeeklyPassTakesAScheduledSnapshotAndKeepsSixty) {
  auto lifecycle = std::make_shared<worker::Lifecycle>();
  auto* worker = &handler_->StartCRASnapshotWorker(*lifecycle);
  // The router started one too; both say so with their schedule.
  auto started = logs_.with_msg("CRA snapshot worker started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started.back()["interval"].as_string(), "24h");
  EXPECT_EQ(started.back()["min_gap"].as_string(), "7d");

  // A fresh installation: the first pass takes one.
  worker->run_once(CallContext::background());
  // A failed query counts as -1, which no expectation below accepts.
  auto count = [&](std::string_view trigger) {
    return db::count(pool(), db::Query<models::CraSnapshot>().where_eq(
                                 &models::CraSnapshot::triggered_by, std::string(trigger)))
        .value_or(-1);
  };
  EXPECT_EQ(count("scheduled"), 1);
  // Six days later nothing; a manual snapshot since does not count.
  ASSERT_EQ(admin("POST", "/security/cra/snapshots").status, 201);
  // Times count on the handler's clock, not the database's.
  ASSERT_TRUE(pool().exec("UPDATE cra_snapshots SET created_at = $1::timestamptz - interval '6 days' "
                          "WHERE triggered_by = 'scheduled'",
                          {now_}));
  // The scheduled snapshot is 6 days old, short of the 7 day gap, so this pass adds nothing.
  worker->run_once(CallContext::background());
  EXPECT_EQ(count("scheduled"), 1);

  // 60 scheduled, all older than a week, and five manual: the pass adds
  // one and drops the oldest scheduled one.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO cra_snapshots (created_at, triggered_by, payload) "
      "SELECT $1::timestamptz - (interval '8 days') - g * interval '1 day', 'scheduled', '{}' "
      "FROM generate_series(1, 59) g",
      {now_}));
  // Id 1 is the first pass's snapshot, as SetUp restarts the numbering. It moves to 8 days old;
  // the inserted rows are 9 to 67 days old, which makes 59 + 1 = 60 scheduled ones.
  ASSERT_TRUE(pool().exec(
      "UPDATE cra_snapshots SET created_at = $1::timestamptz - interval '8 days' WHERE id = 1",
      {now_}));
  ASSERT_TRUE(pool().exec(
      "INSERT INTO cra_snapshots (created_at, triggered_by, payload) "
      "SELECT $1::timestamptz - interval '400 days', 'manual', '{}' FROM generate_series(1, 5)",
      {now_}));
  ASSERT_EQ(count("scheduled"), 60);
  const auto oldest = pool().exec(
      "SELECT id FROM cra_snapshots WHERE triggered_by = 'scheduled' ORDER BY created_at LIMIT 1");
  ASSERT_TRUE(oldest);
  // The newest scheduled snapshot is now 8 days old, so one is due, although the manual one
  // requested above is recent: only scheduled snapshots decide the gap.
  worker->run_once(CallContext::background());
  EXPECT_EQ(count("scheduled"), 60);
  // Five inserted and one requested remain. At 400 days they are older than any scheduled one, yet
  // the limit of 60 leaves manual snapshots alone.
  EXPECT_EQ(count("manual"), 6);
  // The count went from 60 to 61 and back, which looks the same as a pass that did nothing. The
  // missing 67 day old row shows that it did run.
  EXPECT_FALSE(db::find<models::CraSnapshot>(pool(), oldest->get<uint64_t>(0, 0)));
  (void)lifecycle->stop(std::chrono::seconds(5));
}

}  // namespace
}  // namespace zorvik::testing
