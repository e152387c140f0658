// The feed reports on the assembled API: the fleet's inventory from
// stand-in agents, the feeds from stand-in HTTPS services, the cache and
// refresh rules, failed feeds, and the workers' notifications.

#include <gtest/gtest.h>

#include <mutex>

#include "handlers/security/report_cache.h"
#include "handlers/security/security_fixture.h"
#include "services/services.h"
#include "support/loopback.h"
#include "worker/lifecycle.h"

namespace zorvik::testing {
namespace {

// Keeps every notification as "event count message".
class NotifyLog : public services::EventEmitter {
 public:
  void Notify(std::string_view event, std::optional<uint64_t> customer, std::string_view language,
              const std::map<std::string, std::string>& vars) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(event) + " " + std::to_string(customer.value_or(99)) + " " +
                     std::string(language) + " " + vars.at("link") + " " + vars.at("count") + " " +
                     vars.at("message"));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Feed {
  StandInAgent server;
  TrustFile ca{server.certificate_pem()};
  services::OutboundEndpoint at(std::string_view path) const { return {server.url() + std::string(path), ca.path}; }
  size_t calls() const { return server.calls().size(); }
};

class FeedReportsTest : public SecurityTest {
 protected:
  FeedReportsTest() {
    env_["DEBIAN_TRACKER_URL"] = tracker_.server.url() + "/tracker/data/json";
    env_["DEBIAN_TRACKER_CA_FILE"] = tracker_.ca.path;
  }
  void SetUp() override {
    SecurityTest::SetUp();
    feeds_.tracker = tracker_.at("/tracker/data/json");
    handler_ = std::make_shared<handlers::SecurityHandler>(services_, feeds_);
    services::PublishEventEmitter(*services_, notes_);
  }
  // Two servers' inventories.
  void inventory(const std::string& web1, const std::string& web2 = "[]") {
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
  StandInAgent agent_two_;
  bool servers_ = false;
  handlers::FeedSources feeds_;
  std::shared_ptr<NotifyLog> notes_ = std::make_shared<NotifyLog>();
};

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
  inventory("[" + deb("nginx-core", "1.22.1-9+deb12u1") + "," + deb("php8.2", "8.2.26-1") + "," +
                deb("php8.2-fpm", "8.2.26-1") + "," + deb("openssl", "3.0.11") + "," +
                deb("nginx", "1.22.1-9", "") + R"(,{"name":"nginx","version":"1","type":"library","purl":"pkg:rpm/x?distro=debian-bookworm"}])",
            "[" + deb("nginx-core", "1.22.1-9") + "]");
  tracker_.server.on("GET", "/tracker/data/json", {.body = std::string(kTracker)});
  auto r = admin("GET", "/security/cra/cve");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = json_of(r)["data"].as_object();
  EXPECT_EQ(data["enabled"], true);
  EXPECT_EQ(data["checked_at"], "2026-12-16T14:03:09Z");
  EXPECT_EQ(data["source"], "Debian Security Tracker");
  EXPECT_EQ(data["components"], 3);
  EXPECT_EQ(data["resolved_count"], 1);
  std::vector<std::string> got;
  for (auto& f : data["findings"].as_array()) {
    auto o = f.as_object();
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
  EXPECT_EQ(data["open_count"], 8);
  EXPECT_EQ(text(data["findings"].as_array()[0].as_object()["summary"]), "resolved, no version");
  EXPECT_TRUE(text(data["note"]).starts_with("Nur auf DIESER Box offene CVEs"));
  ASSERT_EQ(tracker_.calls(), 1u);

  // Served from the cache, rebuilt on refresh=1 only.
  EXPECT_EQ(admin("GET", "/security/cra/cve").body, r.body);
  EXPECT_EQ(admin("GET", "/security/cra/cve?refresh=true").body, r.body);
  EXPECT_EQ(tracker_.calls(), 1u);
  EXPECT_EQ(admin("GET", "/security/cra/cve?refresh=1").status, 200);
  EXPECT_EQ(tracker_.calls(), 2u);

  // A tracker that fails answers 502 and keeps the stored report.
  tracker_.server.on("GET", "/tracker/data/json", {.status = 500, .body = "{}"});
  EXPECT_EQ(head(admin("GET", "/security/cra/cve?refresh=1")),
            "502 tracker_unreachable | Debian-Security-Tracker nicht erreichbar: HTTP 500");
  tracker_.server.on("GET", "/tracker/data/json", {.body = "<html>oops</html>"});
  auto broken = admin("GET", "/security/cra/cve?refresh=1");
  EXPECT_EQ(broken.status, 502);
  EXPECT_TRUE(text(json_of(broken)["message"]).starts_with("Debian-Security-Tracker nicht erreichbar: invalid tracker JSON"))
      << broken.body;
  EXPECT_EQ(json_of(admin("GET", "/security/cra/cve"))["data"].as_object()["open_count"], 8);

  // Switched off: the zero report, nothing read.
  set("cve_feed_enabled", "TRUE");
  const size_t calls = tracker_.calls();
  EXPECT_EQ(admin("GET", "/security/cra/cve?refresh=1").body,
            R"({"data":{"enabled":false,"checked_at":"","source":"","components":0,"open_count":0,)"
            R"("resolved_count":0,"findings":null,"note":""},"error":null,"message":"OK"})");
  EXPECT_EQ(tracker_.calls(), calls);
}

TEST_F(FeedReportsTest, CVEReportWithoutTrackedPackagesStillReadsTheTracker) {
  inventory("[" + deb("libssl3", "3.0.11") + "]");
  tracker_.server.on("GET", "/tracker/data/json", {.body = "{}"});
  auto data = json_of(admin("GET", "/security/cra/cve"))["data"].as_object();
  EXPECT_EQ(data["components"], 0);
  EXPECT_EQ(data["open_count"], 0);
  EXPECT_EQ(boost::json::serialize(data["findings"]), "[]");
  EXPECT_EQ(tracker_.calls(), 1u);
}

// An open issue per count, for the worker's successive runs.
std::string open_issues(int n) {
  std::string out = R"({"nginx":{)";
  for (int i = 0; i < n; ++i)
    out += (i ? "," : "") + std::string(R"("CVE-2025-)") + std::to_string(1000 + i) +
           R"(":{"releases":{"bookworm":{"status":"open","urgency":"high"}}})";
  return out + "}}";
}

TEST_F(FeedReportsTest, CVEWorkerNotifiesWhenTheCountRises) {
  inventory("[" + deb("nginx", "1.22.1-9") + "]");
  std::vector<AgentReply> replies;
  for (int n : {3, 5, 2, 4}) replies.push_back({.body = open_issues(n)});
  replies.push_back({.status = 503, .body = "down"});
  replies.push_back({.body = open_issues(3)});
  tracker_.server.on_sequence("GET", "/tracker/data/json", replies);
  auto& worker = handler_->StartCVEFeedWorker(*services_->lifecycle);
  // The router started the panel's own one too.
  auto started = logs_.with_msg("cve feed worker started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(text(started[1]["interval"]), "12h");
  for (int i = 0; i < 6; ++i) worker.run_once(CallContext::background());
  // 3, 5 (+), 2, 4 (+), a failed run that changes nothing, 3 (below 4).
  EXPECT_EQ(notes_->lines(), (std::vector<std::string>{
                                 "cve_found 0 de /security-advisor 5 5 offene CVE(s) in installierten Paketen",
                                 "cve_found 0 de /security-advisor 4 4 offene CVE(s) in installierten Paketen"}));
  EXPECT_EQ(logs_.with_msg("cve feed worker: refresh failed").size(), 1u);
  // Switched off, a run does nothing at all.
  set("cve_feed_enabled", "false");
  const size_t calls = tracker_.calls();
  worker.run_once(CallContext::background());
  EXPECT_EQ(tracker_.calls(), calls);
}

}  // namespace
}  // namespace zorvik::testing
