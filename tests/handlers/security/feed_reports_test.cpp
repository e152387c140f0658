// The feed reports on the assembled API: the fleet's inventory from
// stand-in agents, the feeds from stand-in HTTPS services, the cache and
// refresh rules, failed feeds, and the workers' notifications.

#include <gtest/gtest.h>

#include <mutex>

#include "handlers/security/feed_reports.h"
#include "handlers/security/report_cache.h"
#include "models/notify.h"
#include "handlers/security/security_fixture.h"
#include "services/services.h"
#include "support/loopback.h"
#include "support/statement_faults.h"
#include "worker/lifecycle.h"

namespace zorvik::testing {
namespace {

// Keeps every notification as "event count message".
class NotifyLog : public services::EventEmitter {
 public:
  // The stored order is event, customer, language, link, count, message. The 99 keeps a missing
  // customer apart from customer 0, and vars.at throws if a worker leaves out one of the three
  // variables.
  void Notify(std::string_view event, std::optional<uint64_t> customer, std::string_view language,
              const std::map<std::string, std::string>& vars) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(event) + " " + std::to_string(customer.value_or(99)) + " " +
                     std::string(language) + " " + vars.at("link") + " " + vars.at("count") + " " +
                     vars.at("message"));
  }
  // Returns a copy made under the lock, so a test can compare it while a worker may still add
  // lines.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The server is declared before the trust file because the file is written from the server's
// certificate, and members are built in declaration order.
struct Feed {
  StandInAgent server;
  TrustFile ca{server.certificate_pem()};
  services::OutboundEndpoint at(std::string_view path) const { return {server.url() + std::string(path), ca.path}; }
  // Counts the requests received since the server was built. Tests compare it before and after a
  // step to show whether a feed was asked.
  size_t calls() const { return server.calls().size(); }
};

class FeedReportsTest : public SecurityTest {
 protected:
  // GoogleTest runs the constructor before SetUp, so the environment is complete when the base
  // SetUp runs.
  FeedReportsTest() {
    env_["DEBIAN_TRACKER_URL"] = tracker_.server.url() + "/tracker/data/json";
    env_["DEBIAN_TRACKER_CA_FILE"] = tracker_.ca.path;
    env_["OSV_API_URL"] = osv_.server.url() + "/";
    env_["OSV_API_CA_FILE"] = osv_.ca.path;
    env_["PHP_EOL_FEED_URL"] = eol_.server.url() + "/api/php.json";
    env_["PHP_EOL_FEED_CA_FILE"] = eol_.ca.path;
  }
  void SetUp() override {
    SecurityTest::SetUp();
    // Removing the switches puts each test back on the defaults, and removing the caches keeps one
    // test from being served the report of another.
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE extensions, extension_settings CASCADE; DELETE FROM panel_settings WHERE key IN "
        "('cve_feed_enabled', 'sbom_cve_enabled', 'php_support_enabled', 'cve_feed_cache', "
        "'sbom_cve_cache', 'container_cve_cache', 'php_support_cache')"));
    feeds_.tracker = tracker_.at("/tracker/data/json");
    feeds_.osv = osv_.at("");
    feeds_.php_eol = eol_.at("/api/php.json");
    handler_ = std::make_shared<handlers::SecurityHandler>(services_, feeds_);
    // From here on notifications land in notes_, where the worker tests read them.
    services::PublishEventEmitter(*services_, notes_);
  }
  // Two servers' inventories.
  void inventory(const std::string& web1, const std::string& web2 = "[]") {
    // The two server rows are made on the first call only. A later call just replaces what the
    // agents answer.
    if (!servers_) {
      agent_server(agent_one_, "web1", "web");
      agent_server(agent_two_, "web2", "web");
      servers_ = true;
    }
    agent_one_.on("GET", "/api/v1/agent/sbom", data_reply(R"({"os":"debian","components":)" + web1 + "}"));
    agent_two_.on("GET", "/api/v1/agent/sbom", data_reply(R"({"os":"debian","components":)" + web2 + "}"));
  }
  static std::string deb(std::string name, std::string version, std::string codename = "bookworm") {
    return R"({"name":")" + name + R"(","version":")" + version + R"(","type":"library","purl":"pkg:deb/debian/)" +
           name + "@" + version + (codename.empty() ? "" : "?arch=amd64&distro=debian-" + codename) + R"("})";
  }

  Feed tracker_;
  Feed osv_;
  Feed eol_;
  StandInAgent agent_two_;
  // Set once both server rows exist.
  bool servers_ = false;
  handlers::FeedSources feeds_;
  // Shared with the services, so the test can still read the log after publishing it as the
  // emitter.
  std::shared_ptr<NotifyLog> notes_ = std::make_shared<NotifyLog>();
};

// Issues 0003 to 0006 each carry one reason to be left out: a nodsa note, the urgencies
// "unimportant" and "end-of-life" whatever their blanks or case, and the status "undetermined".
// Issue 0007 stays because the status is compared by exact case, and 0008 drops out as it has no
// entry for bookworm.
constexpr std::string_view kTracker = R"({
  "nginx": {
    "CVE-2023-0001": {"description": "fixed upstream",
      "releases": {"bookworm": {"status": "resolved", "urgency": "high", "fixed_version": "1.22.1-9+deb12u1"}}},
    "CVE-2024-0002": {"description": "still open", "releases": {"bookworm": {"status": "open", "urgency": "medium"}}},
    "CVE-2024-0003": {"description": "no dsa", "releases": {"bookworm": {"status": "open", "urgency": "high", "nodsa": "Minor"}}},
    "CVE-2024-0004": {"description": "unimportant", "releases": {"bookworm": {"status": "open", "urgency": "unimportant "}}},
    "CVE-2024-0005": {"description": "eol", "releases": {"bookworm": {"status": "open", "urgency": "End-Of-Life"}}},
    "CVE-2024-0006": {"description": "undetermined", "releases": {"bookworm": {"status": "undetermined"}}},
    "CVE-2024-0007": {"description": "capital U", "releases": {"bookworm": {"status": "Undetermined", "urgency": "low"}}},
    "CVE-2024-0008": {"description": "elsewhere", "releases": {"sid": {"status": "open"}, "bullseye": {"status": "open"}}},
    "CVE-2024-0009": {"description": "resolved, no version", "releases": {"bookworm": {"status": "resolved", "urgency": "low"}}}
  },
  "php8.2": {"CVE-2025-0001": {"description": "php", "releases": {"bookworm": {"status": "open", "urgency": "high"}}}},
  "openssl": {"CVE-2025-9999": {"description": "not tracked", "releases": {"bookworm": {"status": "open"}}}}
})";

TEST_F(FeedReportsTest, CVEReportComparesInstalledVersionsWithTheTracker) {
  // Only three of these count. The php8.2-fpm and openssl packages map to no tracked source, one
  // nginx has no codename, and the last entry is no Debian package although its distro says
  // bookworm.
  inventory("[" + deb("nginx-core", "1.22.1-9+deb12u1") + "," + deb("php8.2", "8.2.26-1") + "," +
                deb("php8.2-fpm", "8.2.26-1") + "," + deb("openssl", "3.0.11") + "," +
                deb("nginx", "1.22.1-9", "") + R"(,{"name":"nginx","version":"1","type":"library","purl":"pkg:rpm/x?distro=debian-bookworm"}])",
            "[" + deb("nginx-core", "1.22.1-9") + "]");
  // The reply stays in place for later requests until on() sets another for the same path.
  tracker_.server.on("GET", "/tracker/data/json", {.body = std::string(kTracker)});
  auto r = admin("GET", "/security/cra/cve");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = json_of(r)["data"].as_object();
  EXPECT_EQ(data["enabled"], true);
  // The clock of the test stands still, so the timestamp can be compared exactly.
  EXPECT_EQ(data["checked_at"], "2026-12-16T14:03:09Z");
  EXPECT_EQ(data["source"], "Debian Security Tracker");
  // The same package in two versions is two components: nginx-core twice and php8.2 once.
  EXPECT_EQ(data["components"], 3);
  // CVE-2023-0001 is fixed in 1.22.1-9+deb12u1, which web1 has. web2 runs 1.22.1-9, which sorts
  // lower, so there the issue is still open.
  EXPECT_EQ(data["resolved_count"], 1);
  std::vector<std::string> got;
  for (auto& f : data["findings"].as_array()) {
    auto o = f.as_object();
    // A dash stands for a key that is absent from the finding, which keeps a missing fixed_version
    // apart from an empty one.
    got.push_back(text(o["component"]) + " " + text(o["version"]) + " " + text(o["cve"]) + " " +
                  text(o["severity"]) + " " + (o.contains("fixed_version") ? text(o["fixed_version"]) : "-") +
                  " " + (o.contains("servers") ? text(o["servers"]) : "-"));
  }
  // By component, then issue id descending; two installed versions give
  // two findings of one issue.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "nginx-core 1.22.1-9+deb12u1 CVE-2024-0009 Low - web1",
                     "nginx-core 1.22.1-9 CVE-2024-0009 Low - web2",
                     "nginx-core 1.22.1-9+deb12u1 CVE-2024-0007 Low - web1",
                     "nginx-core 1.22.1-9 CVE-2024-0007 Low - web2",
                     "nginx-core 1.22.1-9+deb12u1 CVE-2024-0002 Medium - web1",
                     "nginx-core 1.22.1-9 CVE-2024-0002 Medium - web2",
                     "nginx-core 1.22.1-9 CVE-2023-0001 High 1.22.1-9+deb12u1 web2",
                     "php8.2 8.2.26-1 CVE-2025-0001 High - web1",
                 }));
  // Three issues for web1's nginx-core, four for web2's and one for php8.2. CVE-2024-0009 is among
  // them because "resolved" without a fixed version proves nothing about the installed one.
  EXPECT_EQ(data["open_count"], 8);
  // The summary is the tracker's description of the issue.
  EXPECT_EQ(text(data["findings"].as_array()[0].as_object()["summary"]), "resolved, no version");
  EXPECT_TRUE(text(data["note"]).starts_with("Nur auf DIESER Box offene CVEs"));
  // Three components on two servers cost a single download.
  ASSERT_EQ(tracker_.calls(), 1u);

  // Served from the cache, rebuilt on refresh=1 only.
  EXPECT_EQ(admin("GET", "/security/cra/cve").body, r.body);
  // The body would be equal after a rebuild too, as clock and feed are unchanged, so the call
  // count below is what proves the cache was used.
  EXPECT_EQ(admin("GET", "/security/cra/cve?refresh=true").body, r.body);
  EXPECT_EQ(tracker_.calls(), 1u);
  EXPECT_EQ(admin("GET", "/security/cra/cve?refresh=1").status, 200);
  EXPECT_EQ(tracker_.calls(), 2u);

  // A tracker that fails answers 502 and keeps the stored report.
  tracker_.server.on("GET", "/tracker/data/json", {.status = 500, .body = "{}"});
  EXPECT_EQ(head(admin("GET", "/security/cra/cve?refresh=1")),
            "502 tracker_unreachable | Debian-Security-Tracker nicht erreichbar: HTTP 500");
  // This reply has status 200, so the failure has to come from the parser and not from the HTTP
  // status.
  tracker_.server.on("GET", "/tracker/data/json", {.body = "<html>oops</html>"});
  auto broken = admin("GET", "/security/cra/cve?refresh=1");
  EXPECT_EQ(broken.status, 502);
  EXPECT_TRUE(text(json_of(broken)["message"]).starts_with("Debian-Security-Tracker nicht erreichbar: invalid tracker JSON"))
      << broken.body;
  // Without refresh the route reads the cache, and the 8 shows that neither failure overwrote it.
  EXPECT_EQ(json_of(admin("GET", "/security/cra/cve"))["data"].as_object()["open_count"], 8);

  // Switched off: the zero report, nothing read.
  set("cve_feed_enabled", "TRUE");
  // "TRUE" in capitals does not count as on.
  const size_t calls = tracker_.calls();
  // The switch comes before refresh=1. The findings are null here, unlike the empty list of a
  // report that was built and found nothing.
  EXPECT_EQ(admin("GET", "/security/cra/cve?refresh=1").body,
            R"({"data":{"enabled":false,"checked_at":"","source":"","components":0,"open_count":0,)"
            R"("resolved_count":0,"findings":null,"note":""},"error":null,"message":"OK"})");
  EXPECT_EQ(tracker_.calls(), calls);
}

// libssl3 maps to no tracked source, so no component is left to look up. The tracker is fetched
// all the same, and an empty object is a valid feed.
TEST_F(FeedReportsTest, CVEReportWithoutTrackedPackagesStillReadsTheTracker) {
  inventory("[" + deb("libssl3", "3.0.11") + "]");
  tracker_.server.on("GET", "/tracker/data/json", {.body = "{}"});
  auto data = json_of(admin("GET", "/security/cra/cve"))["data"].as_object();
  EXPECT_EQ(data["components"], 0);
  EXPECT_EQ(data["open_count"], 0);
  // A built report without findings holds an empty list and not null.
  EXPECT_EQ(boost::json::serialize(data["findings"]), "[]");
  EXPECT_EQ(tracker_.calls(), 1u);
}

// An open issue per count, for the worker's successive runs.
std::string open_issues(int n) {
  // open_issues(3) gives nginx the issues CVE-2025-1000 to CVE-2025-1002, all open in bookworm, so
  // a fleet with one nginx package has exactly n findings.
  std::string out = R"({"nginx":{)";
  // The comma goes before each entry but the first, so n = 0 would still give valid JSON.
  for (int i = 0; i < n; ++i)
    out += (i ? "," : "") + std::string(R"("CVE-2025-)") + std::to_string(1000 + i) +
           R"(":{"releases":{"bookworm":{"status":"open","urgency":"high"}}})";
  return out + "}}";
}

// A run notifies when its count is above the one stored by the last good run, so the order of the
// replies below matters.
TEST_F(FeedReportsTest, CVEWorkerNotifiesWhenTheCountRises) {
  inventory("[" + deb("nginx", "1.22.1-9") + "]");
  std::vector<AgentReply> replies;
  for (int n : {3, 5, 2, 4}) replies.push_back({.body = open_issues(n)});
  replies.push_back({.status = 503, .body = "down"});
  replies.push_back({.body = open_issues(3)});
  // Each run downloads the tracker once and so takes the next reply of the sequence.
  tracker_.server.on_sequence("GET", "/tracker/data/json", replies);
  // The returned worker is driven by hand through run_once, so the test does not wait for the 12h
  // interval.
  auto& worker = handler_->StartCVEFeedWorker(*services_->lifecycle);
  // The router started the panel's own one too.
  auto started = logs_.with_msg("cve feed worker started");
  // The later entry belongs to the worker started here.
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(text(started[1]["interval"]), "12h");
  // The first run has nothing stored to compare with and stays silent. The failed run must leave 4
  // in place: had it stored 0, the last run's 3 would look like a rise.
  for (int i = 0; i < 6; ++i) worker.run_once(CallContext::background());
  // 3, 5 (+), 2, 4 (+), a failed run that changes nothing, 3 (below 4).
  EXPECT_EQ(notes_->lines(), (std::vector<std::string>{
                                 "cve_found 0 de /security-advisor 5 5 offene CVE(s) in installierten Paketen",
                                 "cve_found 0 de /security-advisor 4 4 offene CVE(s) in installierten Paketen"}));
  EXPECT_EQ(logs_.with_msg("cve feed worker: refresh failed").size(), 1u);
  // Switched off, a run does nothing at all.
  set("cve_feed_enabled", "false");
  // The count is taken after the switch is set, so a single request by the run below would show.
  const size_t calls = tracker_.calls();
  worker.run_once(CallContext::background());
  EXPECT_EQ(tracker_.calls(), calls);
}

// --- SBOM against OSV --------------------------------------------------------------

// An OSV stand-in that answers each query of a batch with the vulns the
// test names for "name@version", and records the batch sizes.
struct OSVScript {
  std::map<std::string, std::vector<std::string>> vulns;
  // Takes no lock although it changes both members, so the calling handlers hold their own mutex
  // around it.
  AgentReply reply(const AgentCall& call) {
    auto body = boost::json::parse(call.body).as_object();
    boost::json::array results;
    for (auto& q : body["queries"].as_array()) {
      // A copy, so the lookups with [] cannot change the parsed request.
      auto o = q.as_object();
      const std::string key = std::string(o["package"].as_object()["name"].as_string()) + "@" +
                              std::string(o["version"].as_string()) + " " +
                              std::string(o["package"].as_object()["ecosystem"].as_string());
      boost::json::array vs;
      // A key the test did not name gets an empty list, so an unexpected query still has its place
      // in the results.
      for (auto& id : vulns[key]) vs.push_back(boost::json::object{{"id", id}});
      // One result is added per query in the same order, because a result names no package and can
      // only be matched by position.
      results.push_back(boost::json::object{{"vulns", vs}});
    }
    sizes.push_back(results.size());
    return {.body = boost::json::serialize(boost::json::object{{"results", results}})};
  }
  // One entry for each batch request, in order of arrival.
  std::vector<size_t> sizes;
};

TEST_F(FeedReportsTest, SBOMReportListsEachVulnerabilityOnceWithSummaries) {
  set("sbom_cve_enabled", "true");
  // Six components give four queries: buster has no ecosystem to ask under, and the npm package is
  // not asked about. The others map by codename: bookworm to Debian:12, trixie to Debian:13 and
  // bullseye to Debian:11.
  inventory("[" + deb("nginx", "1.22.1-9") + "," + deb("nginx-core", "1.22.1-9") + "," +
                deb("php8.2", "8.2.26-1", "trixie") + "," + deb("oldpkg", "1", "buster") + "," +
                deb("curl", "7.88", "bullseye") + R"(,{"name":"left-pad","version":"1","type":"library","purl":"pkg:npm/left-pad@1"}])");
  OSVScript script;
  // The empty id must be dropped and give no finding.
  script.vulns["nginx@1.22.1-9 Debian:12"] = {"CVE-1", "", "CVE-2"};
  // CVE-2 was already listed under nginx, so php8.2 adds only DSA/5.
  script.vulns["php8.2@8.2.26-1 Debian:13"] = {"CVE-2", "DSA/5"};
  script.vulns["curl@7.88 Debian:11"] = {"CVE-3"};
  std::mutex mu;
  // The server may call this from its own threads, so the lock covers the script.
  osv_.server.handle([&](const AgentCall& call) -> AgentReply {
    std::lock_guard lock(mu);
    if (call.path == "/v1/querybatch") return script.reply(call);
    if (call.path == "/v1/vulns/CVE-1") return {.body = R"({"summary":"first","details":"x"})"};
    // Without a summary the details are used, cut to 160 characters and an ellipsis. These 200
    // letters show the cut.
    if (call.path == "/v1/vulns/CVE-3") return {.body = R"({"details":")" + std::string(200, 'd') + R"("})"};
    // The slash in the id has to be sent as %2F, or it would split the path.
    if (call.path == "/v1/vulns/DSA%2F5") return {.body = R"({"summary":"slashed id"})"};
    // CVE-2 ends up here. A summary that cannot be read leaves its finding without one and does
    // not fail the report.
    return {.status = 404, .body = R"({"code":5})"};
  });
  auto r = admin("GET", "/security/cra/sbom-cve");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = json_of(r)["data"].as_object();
  EXPECT_EQ(data["source"], "osv-v1");
  // All six inventory entries count, including the two that were never asked about.
  EXPECT_EQ(data["components"], 6);
  // CVE-1 and CVE-2 under nginx, DSA/5 under php8.2 and CVE-3 under curl. nginx-core got the same
  // two ids as nginx and adds nothing.
  EXPECT_EQ(data["open_count"], 4);
  // The findings follow the order of the inventory, and the summary key is missing altogether
  // where no text was found.
  EXPECT_EQ(boost::json::serialize(data["findings"]),
            R"([{"component":"nginx","version":"1.22.1-9","servers":"web1","osv_id":"CVE-1","summary":"first"},)"
            R"({"component":"nginx","version":"1.22.1-9","servers":"web1","osv_id":"CVE-2"},)"
            R"({"component":"php8.2","version":"8.2.26-1","servers":"web1","osv_id":"DSA/5","summary":"slashed id"},)"
            R"({"component":"curl","version":"7.88","servers":"web1","osv_id":"CVE-3","summary":")" +
                std::string(160, 'd') + R"(…"}])");
  EXPECT_TRUE(text(data["note"]).starts_with("OSV.dev-Abgleich"));
  // nginx and nginx-core both asked under the source name.
  auto batch = boost::json::parse(osv_.server.calls()[0].body).as_object()["queries"].as_array();
  // The batch is the first request, as the ids it returns are needed before any summary can be
  // fetched. Index 1 is the query made for nginx-core.
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(boost::json::serialize(batch[1]),
            R"({"package":{"name":"nginx","ecosystem":"Debian:12"},"version":"1.22.1-9"})");
  EXPECT_EQ(osv_.server.calls()[0].header("Content-Type"), "application/json");

  // A failing OSV answers 502 and keeps the stored report.
  osv_.server.handle([](const AgentCall&) -> AgentReply { return {.status = 500, .body = R"({"code":13})"}; });
  EXPECT_EQ(head(admin("GET", "/security/cra/sbom-cve?refresh=1")),
            "502 osv_unreachable | OSV.dev nicht erreichbar: HTTP 500");
  osv_.server.handle([](const AgentCall&) -> AgentReply { return {.body = R"({"results":[]})"}; });
  // Results belong to queries by position, so a list of another length cannot be assigned and
  // fails the whole build.
  EXPECT_EQ(head(admin("GET", "/security/cra/sbom-cve?refresh=1")),
            "502 osv_unreachable | OSV.dev nicht erreichbar: OSV answered 0 results for 4 queries");
  // Still the four findings of the first build, after two failed refreshes.
  EXPECT_EQ(json_of(admin("GET", "/security/cra/sbom-cve"))["data"].as_object()["open_count"], 4);
  // A 200 without results is a batch without findings.
  osv_.server.handle([](const AgentCall&) -> AgentReply { return {.body = "{}"}; });
  auto empty = json_of(admin("GET", "/security/cra/sbom-cve?refresh=1"))["data"].as_object();
  EXPECT_EQ(empty["open_count"], 0);
  EXPECT_EQ(boost::json::serialize(empty["findings"]), "[]");
}

// Two limits are tested: 1000 queries in one batch, and 60 summary requests for one report.
TEST_F(FeedReportsTest, SBOMReportSendsBatchesOfAThousandAndSixtySummaries) {
  set("sbom_cve_enabled", "true");
  std::string comps = "[";
  // The names are distinct and in no table, so none of the 2500 queries fall together.
  for (int i = 0; i < 2500; ++i) comps += (i ? "," : "") + deb("pkg" + std::to_string(i), "1.0");
  inventory(comps + "]");
  OSVScript script;
  // Only the first 75 packages have a vulnerability, each with its own id, which gives more
  // findings than summaries allowed.
  for (int i = 0; i < 75; ++i) script.vulns["pkg" + std::to_string(i) + "@1.0 Debian:12"] = {"V-" + std::to_string(i)};
  std::mutex mu;
  // Changed under the mutex in the handler, since summary requests may overlap.
  size_t summaries = 0;
  osv_.server.handle([&](const AgentCall& call) -> AgentReply {
    std::lock_guard lock(mu);
    if (call.path == "/v1/querybatch") return script.reply(call);
    ++summaries;
    return {.body = R"({"summary":"s"})"};
  });
  auto data = json_of(admin("GET", "/security/cra/sbom-cve"))["data"].as_object();
  // 2500 queries split into two full batches and a rest of 500.
  EXPECT_EQ(script.sizes, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(data["open_count"], 75);
  EXPECT_EQ(summaries, 60u);
  auto findings = data["findings"].as_array();
  // Index 59 is the sixtieth finding, the last to get a summary. Findings past the limit stay in
  // the report without one.
  EXPECT_TRUE(findings[59].as_object().contains("summary"));
  EXPECT_FALSE(findings[60].as_object().contains("summary"));

  // Off by default: without the switch the zero report, nothing asked.
  set("sbom_cve_enabled", "yes");
  // "yes" does not count as on either, and refresh=1 does not get round the switch.
  const size_t calls = osv_.calls();
  EXPECT_EQ(json_of(admin("GET", "/security/cra/sbom-cve?refresh=1"))["data"].as_object()["enabled"], false);
  EXPECT_EQ(osv_.calls(), calls);
}

TEST_F(FeedReportsTest, SBOMWorkerNotifiesWhenTheCountRises) {
  set("sbom_cve_enabled", "true");
  inventory("[" + deb("nginx", "1") + "]");
  // Counts batch requests. With a single package each worker run sends one batch, so it is also
  // the index of the run, and counts needs one entry for every run.
  int run = 0;
  const int counts[] = {1, 3, 3, 2};
  std::mutex mu;
  osv_.server.handle([&](const AgentCall& call) -> AgentReply {
    std::lock_guard lock(mu);
    // Summary requests leave here before the counter moves, or they would use up the counts of
    // later runs.
    if (call.path != "/v1/querybatch") return {.status = 404, .body = "{}"};
    boost::json::array vs;
    // The ids are distinct within a run, because equal ones would be merged into one finding.
    for (int i = 0; i < counts[run]; ++i) vs.push_back(boost::json::object{{"id", "V" + std::to_string(i)}});
    ++run;
    return {.body = boost::json::serialize(boost::json::object{
                {"results", boost::json::array{boost::json::object{{"vulns", vs}}}}})};
  });
  auto& worker = handler_->StartSBOMOSVFeedWorker(*services_->lifecycle);
  for (int i = 0; i < 4; ++i) worker.run_once(CallContext::background());
  // Of 1, 3, 3, 2 only the step from 1 to 3 notifies. An equal count is no rise, and the first run
  // has nothing to compare with.
  EXPECT_EQ(notes_->lines(), std::vector<std::string>{
                                 "sbom_vulnerability_found 0 de /security-advisor 3 3 Schwachstelle(n) im OSV-Abgleich der SBOM"});
}

// --- PHP branch support -------------------------------------------------------------

TEST(PHPBranchEOL, DatesAndFlags) {
  const Time now = Time::from_unix_micros(int64_t(1797429789) * 1000000);  // 2026-12-16T14:03:09Z
  struct Case {
    std::string raw;
    std::string date;
    bool past;
  };
  // The raw value is JSON text: a boolean is the flag itself, and a quoted date is past from the
  // start of its day, so 2026-12-16 is past at 14:03 on that day. Text that is no valid date is
  // passed on but never counts as past, and other kinds give an empty date and false.
  const Case cases[] = {{"true", "", true},           {" false ", "", false},
                        {"null", "", false},          {"", "", false},
                        {R"("2026-12-16")", "2026-12-16", true}, {R"("2026-12-15")", "2026-12-15", true},
                        {R"("2026-12-17")", "2026-12-17", false}, {R"("soon")", "soon", false},
                        {R"("2026-13-01")", "2026-13-01", false}, {"42", "", false},
                        {R"({"a":1})", "", false}};
  for (const auto& c : cases) {
    // The pair holds the date to show and whether support has ended. For "true" there is no date,
    // yet the flag is set.
    auto [date, past] = handlers::phpBranchEOL(c.raw, now);
    EXPECT_EQ(date, c.date) << c.raw;
    EXPECT_EQ(past, c.past) << c.raw;
  }
}

TEST_F(FeedReportsTest, PHPSupportRatesEveryInstalledBranch) {
  // The purl is left empty, so the report has to recognise PHP by the package name alone.
  auto php = [](std::string name, std::string version) {
    return R"({"name":")" + name + R"(","version":")" + version + R"(","type":"library","purl":""})";
  };
  // php8.2-fpm and php-common name no branch and give no finding. 8.2.26 is on both servers and
  // 8.2.20 on web2 only, so branch 8.2 has two findings.
  inventory("[" + php("php8.2", "8.2.26-1~deb12u1") + "," + php("php8.1", "8.1.2-1") + "," +
                php("php8.3", "1:8.3.0-1") + "," + php("php8.2-fpm", "8.2.26-1") + "," +
                php("php-common", "93") + "]",
            "[" + php("php8.2", "8.2.26-1~deb12u1") + "," + php("php7.4", "7.4.33-1") + "," +
                php("php8.0", "8.0.30") + "," + php("php8.2", "8.2.20-1") + "]");
  // The cycle 8.2 is listed twice and the later entry wins, with 8.2.27 as latest patch. There is
  // no entry for 7.4.
  eol_.server.on("GET", "/api/php.json",
                 {.body = R"([{"cycle":"8.2","latest":"8.2.1","eol":"2030-01-01"},)"
                          R"({"cycle":"8.2","latest":"8.2.27","eol":"2026-12-31","lts":false},)"
                          R"({"cycle":"8.1","latest":"8.1.2","eol":"2026-12-16"},)"
                          R"({"cycle":"8.3","latest":"8.3.14","eol":false},)"
                          R"({"cycle":"8.0","latest":"8.0.30","eol":true}])"});
  auto r = admin("GET", "/security/cra/php-support");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = json_of(r)["data"].as_object();
  EXPECT_EQ(data["source"], "endoflife.date");
  // Only 8.3 is rated ok. The five problems are both 8.2 versions and the branches 8.1, 7.4 and
  // 8.0.
  EXPECT_EQ(data["ok_count"], 1);
  EXPECT_EQ(data["problem_count"], 5);
  // An ended branch is "high", a missing patch "medium", and findings come in the order first
  // seen. 7.4 counts as ended because the feed does not know it. The epoch in "1:8.3.0-1" leaves
  // no readable version, so installed is empty and the branch is not called behind.
  EXPECT_EQ(boost::json::serialize(data["findings"]),
            R"([{"branch":"8.2","installed":"8.2.26","latest_patch":"8.2.27","eol_date":"2026-12-31","is_eol":false,"behind_patch":true,"severity":"medium","servers":"web1, web2"},)"
            R"({"branch":"8.1","installed":"8.1.2","latest_patch":"8.1.2","eol_date":"2026-12-16","is_eol":true,"behind_patch":false,"severity":"high","servers":"web1"},)"
            R"({"branch":"8.3","installed":"","latest_patch":"8.3.14","eol_date":"","is_eol":false,"behind_patch":false,"severity":"ok","servers":"web1"},)"
            R"({"branch":"7.4","installed":"7.4.33","latest_patch":"","eol_date":"","is_eol":true,"behind_patch":false,"severity":"high","servers":"web2"},)"
            R"({"branch":"8.0","installed":"8.0.30","latest_patch":"8.0.30","eol_date":"","is_eol":true,"behind_patch":false,"severity":"high","servers":"web2"},)"
            R"({"branch":"8.2","installed":"8.2.20","latest_patch":"8.2.27","eol_date":"2026-12-31","is_eol":false,"behind_patch":true,"severity":"medium","servers":"web2"}])");
  EXPECT_EQ(text(data["note"]),
            "Support-Status jeder installierten PHP-Version (endoflife.date). EOL = keine Sicherheitsupdates "
            "mehr → migrieren; „hinter Patch“ = neuere Patch-Version des Zweigs verfügbar → aktualisieren. "
            "Ergänzt den CVE-Feed, der nur die vom OS getrackte PHP-Version abdeckt.");
  // One request covers all the branches.
  ASSERT_EQ(eol_.calls(), 1u);
  EXPECT_EQ(eol_.server.calls()[0].header("Accept"), "application/json");

  eol_.server.on("GET", "/api/php.json", {.status = 500, .body = "[]"});
  EXPECT_EQ(head(admin("GET", "/security/cra/php-support?refresh=1")),
            "502 eol_unreachable | endoflife.date nicht erreichbar: HTTP 500");
  eol_.server.on("GET", "/api/php.json", {.body = R"({"cycle":"8.2"})"});
  // A single object instead of a list is refused although it is valid JSON.
  EXPECT_EQ(head(admin("GET", "/security/cra/php-support?refresh=1")),
            "502 eol_unreachable | endoflife.date nicht erreichbar: invalid end-of-life feed: not a list");
  // The five problems come from the stored report, which both failures left alone.
  EXPECT_EQ(json_of(admin("GET", "/security/cra/php-support"))["data"].as_object()["problem_count"], 5);

  // The worker only refreshes the cache.
  eol_.server.on("GET", "/api/php.json", {.body = R"([{"cycle":"8.2","latest":"8.2.26","eol":false},)"
                                                   R"({"cycle":"8.1","latest":"8.1.2","eol":false},)"
                                                   R"({"cycle":"8.3","latest":"8.3.0","eol":false}])"});
  auto& worker = handler_->StartPHPSupportWorker(*services_->lifecycle);
  // The route below is called without refresh, so it can only show the new numbers if this run
  // stored them.
  worker.run_once(CallContext::background());
  auto cached = json_of(admin("GET", "/security/cra/php-support"))["data"].as_object();
  // 8.2.26, 8.1.2 and 8.3 are now fine. 8.2.20 is still behind, and 7.4 and 8.0 are missing from
  // this feed.
  EXPECT_EQ(cached["ok_count"], 3);
  EXPECT_TRUE(notes_->lines().empty());
}

TEST_F(FeedReportsTest, PHPSupportWithoutPHPAsksNoFeed) {
  inventory("[" + deb("nginx", "1") + "]");
  auto data = json_of(admin("GET", "/security/cra/php-support"))["data"].as_object();
  EXPECT_EQ(data["enabled"], true);
  EXPECT_EQ(data["ok_count"], 0);
  EXPECT_EQ(boost::json::serialize(data["findings"]), "[]");
  // The CVE report fetches its feed even with nothing to look up; this one does not.
  EXPECT_EQ(eol_.calls(), 0u);
  // The empty report is stored all the same.
  EXPECT_TRUE(setting("php_support_cache").has_value());
}

// --- container images ---------------------------------------------------------------

TEST_F(FeedReportsTest, ContainerReportScansEachSiteImage) {
  // Off while the runtime extension is not enabled.
  EXPECT_EQ(json_of(admin("GET", "/security/cra/container-cve"))["data"].as_object()["enabled"], false);
  // This report has no setting of its own in these tests. The enabled row for "docker-runtime" is
  // what turns it on.
  models::Extension rt{.id = "docker-runtime", .name = "{}", .version = "1", .type = "http",
                       .enabled = true, .manifest = "{}"};
  ASSERT_TRUE(db::insert(pool(), rt, {.as_given = {&models::Extension::enabled}}));

  auto web1 = agent_server(agent_one_, "web1", "web");
  // The address, token and fingerprint belong to a running agent, so the error expected for this
  // server comes from active = false and not from a failed connection.
  auto off = server({.name = "old", .hostname = "old.example", .agent_url = agent_two_.url(),
                     .agent_token = "tok", .agent_tls_fingerprint = agent_two_.fingerprint(), .active = false});
  const uint64_t sub = subscription(web1.id);
  // "six" names a server id that does not exist and "seven" has an empty image. "bad image;rm" is
  // no valid image reference and must be refused before it is sent.
  for (auto [user, srv, image] : {std::tuple{"one", web1.id, "nginx:1.27"}, {"two", web1.id, "redis:7"},
                                  {"three", web1.id, "bad image;rm"}, {"four", off.id, "nginx:1"},
                                  {"five", off.id, "nginx:2"}, {"six", uint64_t(999999), "nginx:3"},
                                  {"seven", web1.id, ""}}) {
    site(sub, srv, user);
    // site() makes an ordinary site, and this update turns it into a container site whose
    // app_command is the image.
    ASSERT_TRUE(pool().exec("UPDATE sites SET app_type = 'container', app_command = $1 WHERE linux_username = $2",
                            {std::string(image), std::string(user)}));
  }
  // Stays an ordinary site, so it must not be counted.
  site(sub, web1.id, "plain");
  std::mutex mu;
  agent_one_.handle([&](const AgentCall& call) -> AgentReply {
    std::lock_guard lock(mu);
    if (call.path != "/api/v1/system/scan-image") return {.status = 404, .body = "{}"};
    // The redis scan fails at the agent, while the refused reference fails in the panel. Both give
    // the same error text.
    if (call.body.find("redis") != std::string::npos) return failing();
    return data_reply(R"({"critical":2,"high":3,"medium":4,"low":9,"fixable_critical":1})");
  });
  auto r = admin("GET", "/security/cra/container-cve");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = json_of(r)["data"].as_object();
  // Seven container sites less the one with an empty image. Sites that could not be scanned still
  // count.
  EXPECT_EQ(data["sites"], 6);
  // Only the scan of nginx:1.27 succeeded. Failed scans add zero.
  EXPECT_EQ(data["critical_total"], 2);
  std::vector<std::string> got;
  for (auto& f : data["findings"].as_array()) {
    auto o = f.as_object();
    got.push_back(text(o["domain"]) + " " + text(o["image"]) + " " + (o.contains("server") ? text(o["server"]) : "-") +
                  " " + text(o["critical"]) + "/" + text(o["high"]) + "/" + text(o["medium"]) + "/" +
                  text(o["fixable_critical"]) + " " + (o.contains("error") ? text(o["error"]) : "-"));
  }
  // Each failure stays in its own row and does not stop the others. The row for "six" has no
  // server key because there is no server to name.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "one.example nginx:1.27 web1 2/3/4/1 -",
                     "two.example redis:7 web1 0/0/0/0 Scan fehlgeschlagen",
                     "three.example bad image;rm web1 0/0/0/0 Scan fehlgeschlagen",
                     "four.example nginx:1 old 0/0/0/0 agent nicht erreichbar",
                     "five.example nginx:2 old 0/0/0/0 agent nicht erreichbar",
                     "six.example nginx:3 - 0/0/0/0 agent nicht erreichbar",
                 }));
  // Two scans reached the agent; the refused reference never did.
  size_t scans = 0;
  // Other agent requests are left out by the path. The two scans are nginx:1.27 and redis:7.
  for (auto& c : agent_one_.calls()) scans += c.path == "/api/v1/system/scan-image";
  EXPECT_EQ(scans, 2u);
  // Stored: served again without scanning.
  EXPECT_EQ(admin("GET", "/security/cra/container-cve").body, r.body);

  // The worker notifies when the critical total rises.
  auto& worker = handler_->StartContainerCVEFeedWorker(*services_->lifecycle);
  // Scans again and finds the same total of 2 that the request above stored, so nothing is sent.
  worker.run_once(CallContext::background());
  // Replaces the failing redis image by one whose scan succeeds, which lifts the total from 2 to
  // 4.
  ASSERT_TRUE(pool().exec("UPDATE sites SET app_command = 'nginx:1.28' WHERE linux_username = 'two'"));
  worker.run_once(CallContext::background());
  EXPECT_EQ(notes_->lines(), std::vector<std::string>{
                                 "container_vulnerability_detected 0 de /security-advisor 4 4 kritische CVE(s) in bereitgestellten Container-Images"});
}

TEST_F(FeedReportsTest, ContainerReportWithoutSitesIsNotStored) {
  models::Extension rt{.id = "docker-runtime", .name = "{}", .version = "1", .type = "http",
                       .enabled = true, .manifest = "{}"};
  ASSERT_TRUE(db::insert(pool(), rt, {.as_given = {&models::Extension::enabled}}));
  // The runtime is enabled but there are no container sites, so the report is on with an empty
  // list, not the zero report with null.
  EXPECT_EQ(admin("GET", "/security/cra/container-cve").body,
            R"({"data":{"enabled":true,"checked_at":"2026-12-16T14:03:09Z","sites":0,"critical_total":0,"findings":[],)"
            R"("note":"Grype-Scan der bereitgestellten Container-Images pro Website."},"error":null,"message":"OK"})");
  // Unlike the PHP report, an empty result is not kept here.
  EXPECT_FALSE(setting("container_cve_cache").has_value());
}

// A build that could not read the servers is no report of an empty fleet:
// each report route answers the 500 with its line and keeps nothing, the
// worker logs and saves nothing, and the next request builds the report.
TEST_F(FeedReportsTest, ABuildThatCannotReadTheServersAnswers500AndKeepsNothing) {
  // One inventory serves all three reports: nginx-core has the purl the CVE and SBOM reports need,
  // and php8.2 is found by its name.
  inventory("[" + deb("nginx-core", "1.22.1-9") + "," +
            R"({"name":"php8.2","version":"8.2.26-1","type":"library","purl":""}])");
  set("sbom_cve_enabled", "true");
  tracker_.server.on("GET", "/tracker/data/json", {.body = std::string(kTracker)});
  // No vulnerabilities are named, so each OSV query gets an empty list and the report builds
  // without findings.
  OSVScript script;
  std::mutex mu;
  osv_.server.handle([&](const AgentCall& call) -> AgentReply {
    std::lock_guard lock(mu);
    if (call.path == "/v1/querybatch") return script.reply(call);
    return {.status = 404, .body = R"({"code":5})"};
  });
  eol_.server.on("GET", "/api/php.json", {.body = R"([{"cycle":"8.2","latest":"8.2.26","eol":false}])"});
  // The three routes share one body, and it says nothing about the database.
  constexpr std::string_view kUnread =
      R"({"data":null,"error":"internal server error","message":"An unexpected error occurred"})";
  // Pairs each route with the settings key its report is stored under.
  const std::pair<std::string, std::string> reports[] = {{"/security/cra/cve", "cve_feed_cache"},
                                                         {"/security/cra/sbom-cve", "sbom_cve_cache"},
                                                         {"/security/cra/php-support", "php_support_cache"}};
  for (const auto& [route, cache] : reports) {
    SCOPED_TRACE(route);
    // The sum covers all three feeds, so a request to the wrong one would show as well.
    const size_t feed_calls = tracker_.calls() + osv_.calls() + eol_.calls();
    // A lost connection and an error reported by the server must end alike, as neither means an
    // empty server list.
    for (const Error& e : {ConnectionLost(), ServerError()}) {
      // The log keeps the lines of earlier rounds, so only the difference can be checked.
      const size_t lines = logs_.with_msg("security report: servers could not be read").size();
      // Fails statements whose text contains this fragment and leaves other queries working.
      database().faults().fail(R"(FROM "servers")", e);
      auto r = admin("GET", route);
      // Proves that the fault was really met. It is read before clear() and the later checks.
      EXPECT_GT(database().faults().failed(), 0);
      // Cleared before the cache is looked up, so the injected fault cannot touch the checks that
      // follow.
      database().faults().clear();
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, kUnread);
      EXPECT_EQ(logs_.with_msg("security report: servers could not be read").size(), lines + 1);
      EXPECT_EQ(setting(cache), std::nullopt);
    }
    EXPECT_EQ(tracker_.calls() + osv_.calls() + eol_.calls(), feed_calls) << "no feed was asked";

    // After the fault: built, and cached.
    auto built = admin("GET", route);
    ASSERT_EQ(built.status, 200) << built.body;
    EXPECT_EQ(json_of(built)["data"].as_object()["enabled"], true);
    EXPECT_TRUE(setting(cache));
    // A refresh that meets the fault keeps the stored report as it was.
    const auto stored = setting(cache);
    // Set again with a report now in the cache, to show that a failed refresh neither removes nor
    // changes it.
    database().faults().fail(R"(FROM "servers")", ConnectionLost());
    EXPECT_EQ(admin("GET", route + "?refresh=1").body, kUnread);
    database().faults().clear();
    EXPECT_EQ(setting(cache), stored);
    // Served from the cache, with the same body as the first good build.
    EXPECT_EQ(admin("GET", route).body, built.body);
  }

  // The worker: a refresh failed, nothing saved and nothing notified.
  ASSERT_TRUE(pool().exec("DELETE FROM panel_settings WHERE key = 'cve_feed_cache'"));
  // The stored CVE report was deleted just above, so anything this run saved would be visible.
  auto& worker = handler_->StartCVEFeedWorker(*services_->lifecycle);
  database().faults().fail(R"(FROM "servers")", ConnectionLost());
  worker.run_once(CallContext::background());
  database().faults().clear();
  // The failed route requests above do not write this line, so the one entry comes from the
  // worker.
  EXPECT_EQ(logs_.with_msg("cve feed worker: refresh failed").size(), 1u);
  EXPECT_EQ(setting("cve_feed_cache"), std::nullopt);
  // A failed build taken for a count would have shown here or in the cache.
  EXPECT_TRUE(notes_->lines().empty());
}

}  // namespace
}  // namespace zorvik::testing
