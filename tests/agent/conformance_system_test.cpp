// Conformance of the system, fleet and log endpoints against the stand-in
// agent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/system_endpoints.h"
#include "conformance.h"

namespace zorvik::agent {
namespace {

using conformance::answer;
using conformance::data;
using conformance::Harness;
using conformance::kBg;
using conformance::Row;
using conformance::shown;

// A row pairs one call with the request expected from it, the canned reply and, in result, the
// text shown() makes of the outcome; where ok is false that text is the error message. Object
// replies come back with sorted keys for ApplyRoles, so applied, z, a turns into a, applied, z.
// SetBindMode reduces its reply to the changed flag, while SetTrustedSource keeps the whole
// object. GetSBOM drops a component key it does not model, here cpe, and turns null components
// into an empty list.
TEST(SystemEndpoints, AgentRolesAndPackages) {
  Harness h;
  // Designated initializers let a row name just the fields it cares about; the ones left out, such
  // as body on a GET or reply on UpgradePackages, take the defaults of Row. They must stay in the
  // declaration order of Row, because C++ rejects designators that are out of order.
  h.check(std::vector<Row>{
      {.name = "GetAgentVersion",
       .run = [](const Client& c) { return shown(GetAgentVersion(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/system/version",
       .reply = data(R"({"version":"1.4.2","build":"x"})"),
       .result = R"("1.4.2")"},
      {.name = "GetAgentVersion refused login",
       .run = [](const Client& c) { return shown(GetAgentVersion(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/system/version",
       .reply = answer(401, "{\"error\":\"unauthorized\"}"),
       .result = "agent: request GET /api/v1/system/version returned HTTP 401: "
                 "{\"error\":\"unauthorized\"}",
       .ok = false},
      {.name = "GetAgentVersion forbidden",
       .run = [](const Client& c) { return shown(GetAgentVersion(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/system/version",
       .reply = answer(403, "forbidden"),
       .result = "agent: request GET /api/v1/system/version returned HTTP 403: forbidden",
       .ok = false},
      {.name = "ApplyRoles minimal",
       .run = [](const Client& c) { return shown(ApplyRoles(c, kBg, {.roles = "web,mail"})); },
       .method = "POST",
       .target = "/api/v1/agent/apply-roles",
       .body = R"({"roles":"web,mail"})",
       .reply = data(R"({"applied":["web"],"z":1,"a":null})"),
       .result = R"({"a":null,"applied":["web"],"z":1})"},
      {.name = "ApplyRoles full",
       .run =
           [](const Client& c) {
             // Compare with the minimal row: a webserver or mail_hostname that is not set leaves
             // no key in the body, and set ones follow roles in this fixed order. A reply whose
             // data is null is a success and reads as an empty object.
             return shown(ApplyRoles(
                 c, kBg,
                 {.roles = "web", .webserver = "apache", .mail_hostname = "mx.example.com"}));
           },
       .method = "POST",
       .target = "/api/v1/agent/apply-roles",
       .body = R"({"roles":"web","webserver":"apache","mail_hostname":"mx.example.com"})",
       .reply = data("null"),
       .result = "{}"},
      {.name = "CheckRoles",
       .run = [](const Client& c) { return shown(CheckRoles(c, kBg, "dns")); },
       .method = "POST",
       .target = "/api/v1/agent/check-roles",
       .body = R"({"roles":"dns"})",
       .reply = data(R"({"dns":true})"),
       .result = R"({"dns":true})"},
      {.name = "SetBindMode changed",
       .run = [](const Client& c) { return shown(SetBindMode(c, kBg, "auto-local")); },
       .method = "POST",
       .target = "/api/v1/agent/bind-mode",
       .body = R"({"mode":"auto-local"})",
       .reply = data(R"({"changed":true,"bind_addr":"127.0.0.1"})"),
       .result = "true"},
      {.name = "SetBindMode unchanged",
       .run = [](const Client& c) { return shown(SetBindMode(c, kBg, "auto-local")); },
       .method = "POST",
       .target = "/api/v1/agent/bind-mode",
       .body = R"({"mode":"auto-local"})",
       .reply = data(R"({"changed":false,"bind_addr":"0.0.0.0"})"),
       .result = "false"},
      {.name = "SetTrustedSource",
       .run = [](const Client& c) { return shown(SetTrustedSource(c, kBg, "controller")); },
       .method = "POST",
       .target = "/api/v1/agent/trusted-source",
       .body = R"({"mode":"controller"})",
       .reply = data(R"({"changed":true,"trusted_source":"203.0.113.7"})"),
       .result = R"({"changed":true,"trusted_source":"203.0.113.7"})"},
      {.name = "GetPackageVersions",
       .run = [](const Client& c) { return shown(GetPackageVersions(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/agent/package-versions",
       .reply = data(R"({"tarnwick_installed":"2.8.30","tarnwick_available":"2.8.31",)"
                     R"("agent_installed":"1.4.1","agent_available":"1.4.2"})"),
       .result = R"({"tarnwick_installed":"2.8.30","tarnwick_available":"2.8.31",)"
                 R"("agent_installed":"1.4.1","agent_available":"1.4.2"})"},
      {.name = "UpgradePackages",
       .run = [](const Client& c) { return shown(UpgradePackages(c, kBg)); },
       .method = "POST",
       .target = "/api/v1/agent/upgrade-packages"},
      {.name = "DowngradePackages",
       .run = [](const Client& c) { return shown(DowngradePackages(c, kBg, "2.8.29")); },
       .method = "POST",
       .target = "/api/v1/agent/downgrade-packages",
       .body = R"({"version":"2.8.29"})"},
      {.name = "ConfigureAutoUpdates off",
       .run = [](const Client& c) { return shown(ConfigureAutoUpdates(c, kBg, false)); },
       .method = "POST",
       .target = "/api/v1/agent/configure-auto-updates",
       .body = R"({"enabled":false})"},
      {.name = "SetAptChannel",
       .run = [](const Client& c) { return shown(SetAptChannel(c, kBg, "testing")); },
       .method = "POST",
       .target = "/api/v1/agent/apt-channel",
       .body = R"({"channel":"testing"})"},
      {.name = "GetSBOM",
       .run = [](const Client& c) { return shown(GetSBOM(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/agent/sbom",
       .reply = data(R"({"os":"debian 12","components":[{"name":"openssl","version":"3.0.11",)"
                     R"("type":"deb","purl":"pkg:deb/debian/openssl@3.0.11","cpe":"x"}]})"),
       .result = R"({"os":"debian 12","components":[{"name":"openssl","version":"3.0.11",)"
                 R"("type":"deb","purl":"pkg:deb/debian/openssl@3.0.11"}]})"},
      {.name = "GetSBOM without components",
       .run = [](const Client& c) { return shown(GetSBOM(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/agent/sbom",
       .reply = data(R"({"os":"debian 12","components":null})"),
       .result = R"({"os":"debian 12","components":[]})"},
  });
}

// The version probe falls back to /health for agents that lack the version
// route, but never after a refused login.
TEST(SystemEndpoints, AgentVersionFallback) {
  // One probe per case: version is the answer of the first route, health that of the fallback.
  // Whether health is set also decides how many requests the checks below expect, two with it and
  // one without.
  struct Case {
    std::string name;
    testing::AgentReply version;
    std::optional<testing::AgentReply> health;  // nullopt: /health must not be asked
    // On success this is the version as a JSON string, quotes included, so an empty version is
    // written as two quote characters. On failure it is the bare error message.
    std::string result;
    // Rows that succeed leave this out; the failing rows must spell out false as their last value.
    bool ok = true;
  };
  // A 404 or a 500 from the version route leads on to /health, while 401 and 403 end the probe
  // with their own error. Once the fallback has been asked, its outcome is the one reported: 404
  // followed by 502 yields the /health message, not the 404. A /health reply without a version
  // still succeeds with an empty string, since the agent did answer, but a body that is not JSON
  // is a decode error.
  const Case cases[] = {
      {"404 then health", answer(404, "404 page not found"),
       data(R"({"status":"ok","version":"0.9.8"})"), R"("0.9.8")"},
      {"500 then health", answer(500, "boom"), data(R"({"version":"0.9.7"})"), R"("0.9.7")"},
      {"health without a version is reachable", answer(404, "nope"),
       answer(200, R"({"status":"ok"})"), R"("")"},
      {"both fail: the second error", answer(404, "nope"), answer(502, "bad gateway"),
       "agent: request GET /health returned HTTP 502: bad gateway", false},
      {"health with a body that is not JSON", answer(404, "nope"), answer(200, "ok"),
       "agent: decode response: invalid character 'o' looking for beginning of value", false},
      {"401 makes no second request", answer(401, "no"), std::nullopt,
       "agent: request GET /api/v1/system/version returned HTTP 401: no", false},
      {"403 makes no second request", answer(403, "no"), std::nullopt,
       "agent: request GET /api/v1/system/version returned HTTP 403: no", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new harness per case keeps the replies registered for one case from answering the next.
    Harness h;
    h.agent().on("GET", "/api/v1/system/version", tc.version);
    // For the 401 and 403 rows /health is still given a working answer with version x. A fallback
    // that should not happen would then succeed and show up as a wrong result as well as an extra
    // call, instead of hiding behind a second error.
    h.agent().on("GET", "/health", tc.health.value_or(answer(200, R"({"data":{"version":"x"}})")));
    // The agent's log may already hold calls at this point, so the probe is measured from here on
    // rather than from zero.
    const auto before = h.agent().calls().size();
    const auto got = shown(GetAgentVersion(h.client(), kBg));
    EXPECT_EQ(got.ok, tc.ok);
    EXPECT_EQ(got.text, tc.result);
    // This is a local copy, so cutting off the earlier calls leaves the agent's own record alone.
    // The cast is there because iterator offsets are signed while size() is not.
    auto calls = h.agent().calls();
    calls.erase(calls.begin(), calls.begin() + std::ptrdiff_t(before));
    // This has to be an ASSERT: the lines below index calls[0] and calls[1], which would read past
    // the end if a request were missing. A failure here leaves the whole test, so later cases do
    // not run.
    ASSERT_EQ(calls.size(), tc.health ? 2u : 1u);
    EXPECT_EQ(calls[0].target, "/api/v1/system/version");
    if (tc.health) {
      EXPECT_EQ(calls[1].method, "GET");
      EXPECT_EQ(calls[1].target, "/health");
      // The fallback request is authenticated just like the version request; /health is not asked
      // anonymously.
      EXPECT_EQ(calls[1].header("Authorization"), "Bearer " + std::string(conformance::kToken));
      // A GET without a body must not announce a content type.
      EXPECT_FALSE(calls[1].has_header("Content-Type"));
    }
  }
}

// The upload sends the program as raw bytes in a single request, even when the agent answers with
// a server error, and goes out on a different connection from ordinary calls. Each case first
// makes an ordinary request, then the upload, and compares the two log entries.
TEST(SystemEndpoints, PushUpdateUploadsTheBytesOnce) {
  Harness h;
  // The literal is split after \x7f because a hex escape takes as many hex digits as follow, and
  // the E of ELF is one. The length is given because of the embedded NUL: without it the string
  // would end after four bytes. Count it as 1 + 3 + 1 + 2 + 7 + 2 = 16, which leaves out the
  // terminator, and update it along with the text.
  const std::string program(
      "\x7f"
      "ELF\0\x01\x02 binary\r\n",
      16);
  struct Case {
    std::string name;
    testing::AgentReply reply;
    std::string error;  // empty: success
  };
  // The 304 row pins that a status in the 300s is not an error, unlike 413 and 503. Error messages
  // carry the reply body unchanged, so the newline after "too large" is expected in the message
  // too.
  const Case cases[] = {
      {"accepted", answer(200, "{}"), ""},
      {"a redirect status counts as success", answer(304, ""), ""},
      {"refused", answer(413, "too large\n"),
       "agent: request POST /api/v1/agent/update returned HTTP 413: too large\n"},
      {"server error is not retried", answer(503, "busy"),
       "agent: request POST /api/v1/agent/update returned HTTP 503: busy"},
  };
  // Unlike the fallback test, all cases share one harness, so the call log grows from case to case
  // and the checks have to be relative to a count taken in each round.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The warm-up request on the next line is asserted to succeed even in the 413 and 503 rows, so
    // the warm path must have a reply of its own and not depend on this one.
    h.agent().otherwise(tc.reply);
    // This puts a call by the ordinary client at the end of the log. It gives the connection check
    // at the end of the loop something to compare with, and guarantees that before is at least 1,
    // so before - 1 cannot wrap around.
    ASSERT_TRUE(h.client().DoJSON(kBg, "GET", conformance::kWarmPath));
    const auto before = h.agent().calls().size();
    auto st = PushUpdate(h.client(), kBg, program);
    if (tc.error.empty()) {
      // The streamed message is evaluated only if the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // The assertion stops the test before error() is read from a result that holds none.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), tc.error);
    }
    auto calls = h.agent().calls();
    // Exactly one new entry is the proof that nothing is retried: a second attempt after the 503
    // would make it before + 2. It also means that back() below is the upload and calls[before -
    // 1] the warm-up.
    ASSERT_EQ(calls.size(), before + 1);
    const auto& call = calls.back();
    EXPECT_EQ(call.method, "POST");
    EXPECT_EQ(call.target, "/api/v1/agent/update");
    // Both sides are compared with their full length, so a body cut off at the NUL or with a
    // changed line ending would fail.
    EXPECT_EQ(call.body, program);
    EXPECT_EQ(call.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(call.header("Authorization"), "Bearer " + std::string(conformance::kToken));
    // An upload through the ordinary client could reuse the connection opened by the warm-up, and
    // the two values would then be equal.
    EXPECT_NE(call.connection, calls[before - 1].connection) << "the long-operation client";
  }
}

// The local settings and expected bodies are built first because several rows share them. Some
// rows fix how a missing or partial answer reads, and this differs by endpoint: a null list stays
// null for GetServices but becomes an empty list for GetFailedUnits. Reboot accepts a 202 with an
// empty body.
TEST(SystemEndpoints, TheMachine) {
  Harness h;
  // The rows capture this object by reference, so it has to outlive h.check(). The three sources
  // not set here, nginx, mail and fail2ban, and the panel audit flag stay false.
  LogForwardingSettings forwarding{.enabled = true,
                         .host = "logs.example.com",
                         .port = 6514,
                         .ca_cert = "-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----\n",
                         .src_auth = true,
                         .src_journal = true};
  // Flags that are off are still sent as false, whereas the empty permitted_peer leaves no key at
  // all. In these raw strings \n is a backslash and an n, which is the JSON escape for the real
  // line breaks held in ca_cert.
  const std::string spec_body =
      R"({"enabled":true,"host":"logs.example.com","port":6514,)"
      R"("ca_cert":"-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----\n",)"
      R"("src_auth":true,"src_nginx":false,"src_mail":false,"src_fail2ban":false,)"
      R"("src_panel_audit":false,"src_journal":true})";
  // A copy is changed, not the original, because other rows still expect a body without the peer.
  LogForwardingSettings with_peer = forwarding;
  with_peer.permitted_peer = "logs.example.com";
  std::string peer_body = spec_body;
  // Replacing zero characters is an insertion: the new pair lands right before src_auth, hence
  // after ca_cert, where the serialized settings have it. If src_auth were ever renamed, find()
  // would return npos and replace() would throw std::out_of_range.
  peer_body.replace(peer_body.find(R"("src_auth")"), 0, R"("permitted_peer":"logs.example.com",)");

  // The total_bytes value in the metrics row is 24 GiB, 24 * 1024^3 = 25769803776, which does not
  // fit in 32 bits. ConfigureLogForwarding returns rsyslog_active and not enabled: the row with a
  // peer gets enabled true and rsyslog_active false and expects false. TestLogForwarding treats ok
  // false as a normal result that carries its error text, not as a failed call.
  h.check(std::vector<Row>{
      {.name = "GetSystemMetrics",
       .run = [](const Client& c) { return shown(GetSystemMetrics(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/system/metrics",
       .reply = data(R"({"collected_at":"2026-12-15T08:00:00Z","cpu":{"usage_pct":12.5,"cores":8},)"
                     R"("memory":{"total_bytes":25769803776,"used_bytes":1,"free_bytes":2,)"
                     R"("buffers_bytes":3,"cached_bytes":4,"usage_pct":0.1},)"
                     R"("disk":[{"device":"/dev/sda1","mount_point":"/","total_bytes":100,)"
                     R"("used_bytes":40,"free_bytes":60,"usage_pct":40}],)"
                     R"("load":{"load1":0.5,"load5":1,"load15":1.25},"uptime_seconds":86400})"),
       .result = R"({"collected_at":"2026-12-15T08:00:00Z","cpu":{"usage_pct":12.5,"cores":8},)"
                 R"("memory":{"total_bytes":25769803776,"used_bytes":1,"free_bytes":2,)"
                 R"("buffers_bytes":3,"cached_bytes":4,"usage_pct":0.1},)"
                 R"("disk":[{"device":"/dev/sda1","mount_point":"/","total_bytes":100,)"
                 R"("used_bytes":40,"free_bytes":60,"usage_pct":40}],)"
                 R"("load":{"load1":0.5,"load5":1,"load15":1.25},"uptime_seconds":86400})"},
      {.name = "GetSystemMetrics with a cores count that is not a number",
       .run = [](const Client& c) { return shown(GetSystemMetrics(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/system/metrics",
       .reply = data(R"({"cpu":{"cores":"8"}})"),
       .result = "agent: decode response: json: cannot unmarshal string into field "
                 "data.cpu.cores of type int64",
       .ok = false},
      {.name = "GetServices",
       .run = [](const Client& c) { return shown(GetServices(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/system/services",
       .reply = data(R"([{"name":"nginx","active":true,"status":"active","sub_state":"running"}])"),
       .result = R"([{"name":"nginx","active":true,"status":"active","sub_state":"running"}])"},
      {.name = "GetServices none",
       .run = [](const Client& c) { return shown(GetServices(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/system/services",
       .reply = data("null"),
       .result = "null"},
      {.name = "GetFailedUnits none",
       .run = [](const Client& c) { return shown(GetFailedUnits(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/system/failed-units",
       .reply = data("null"),
       .result = "[]"},
      {.name = "GetFailedUnits",
       .run = [](const Client& c) { return shown(GetFailedUnits(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/system/failed-units",
       .reply = data(R"([{"unit":"php8.3-fpm.service","load":"loaded","active":"failed",)"
                     R"("sub":"failed","description":"PHP FPM"}])"),
       .result = R"([{"unit":"php8.3-fpm.service","load":"loaded","active":"failed",)"
                 R"("sub":"failed","description":"PHP FPM"}])"},
      {.name = "RepairSystem",
       .run = [](const Client& c) { return shown(RepairSystem(c, kBg)); },
       .method = "POST",
       .target = "/api/v1/system/repair",
       .reply = data(R"({"repairs":["restarted nginx","cleared /tmp"]})"),
       .result = R"(["restarted nginx","cleared /tmp"])"},
      {.name = "ConfigureNotifyFailure without an address sends only enabled",
       .run =
           [](const Client& c) { return shown(ConfigureNotifyFailure(c, kBg, {.enabled = true})); },
       .method = "POST",
       .target = "/api/v1/system/notify-failure-config",
       .body = R"({"enabled":true})"},
      {.name = "ConfigureNotifyFailure with both addresses",
       .run =
           [](const Client& c) {
             // enabled is sent even when false, so switching off is explicit in the body; the two
             // addresses appear because they are set, unlike in the row before.
             return shown(ConfigureNotifyFailure(
                 c, kBg,
                 {.enabled = false, .email = "ops@example.com", .from = "panel@example.com"}));
           },
       .method = "POST",
       .target = "/api/v1/system/notify-failure-config",
       .body = R"({"enabled":false,"email":"ops@example.com","from":"panel@example.com"})"},
      {.name = "ConfigureLogForwarding",
       .run = [&](const Client& c) { return shown(ConfigureLogForwarding(c, kBg, forwarding)); },
       .method = "POST",
       .target = "/api/v1/system/log-forwarding",
       .body = spec_body,
       .reply = data(R"({"enabled":true,"rsyslog_active":true})"),
       .result = "true"},
      {.name = "ConfigureLogForwarding with a permitted peer",
       .run = [&](const Client& c) { return shown(ConfigureLogForwarding(c, kBg, with_peer)); },
       .method = "POST",
       .target = "/api/v1/system/log-forwarding",
       .body = peer_body,
       .reply = data(R"({"enabled":true,"rsyslog_active":false})"),
       .result = "false"},
      {.name = "TestLogForwarding failed",
       .run = [&](const Client& c) { return shown(TestLogForwarding(c, kBg, forwarding)); },
       .method = "POST",
       .target = "/api/v1/system/log-forwarding/test",
       .body = spec_body,
       .reply = data(R"({"ok":false,"error":"handshake: unknown authority"})"),
       .result = R"({"ok":false,"error":"handshake: unknown authority"})"},
      {.name = "TestLogForwarding ok",
       .run = [&](const Client& c) { return shown(TestLogForwarding(c, kBg, forwarding)); },
       .method = "POST",
       .target = "/api/v1/system/log-forwarding/test",
       .body = spec_body,
       .reply = data(R"({"ok":true,"server_cn":"logs.example.com"})"),
       .result = R"({"ok":true,"server_cn":"logs.example.com"})"},
      {.name = "PreflightIP",
       .run = [](const Client& c) { return shown(PreflightIP(c, kBg, "2001:db8::5")); },
       .method = "POST",
       .target = "/api/v1/system/ip/preflight",
       .body = R"({"address":"2001:db8::5"})",
       .reply = data(R"({"reachable":true})"),
       .result = "true"},
      {.name = "ActivateIP",
       .run = [](const Client& c) { return shown(ActivateIP(c, kBg, "203.0.113.9")); },
       .method = "POST",
       .target = "/api/v1/system/ip/activate",
       .body = R"({"address":"203.0.113.9"})"},
      {.name = "DeactivateIP",
       .run = [](const Client& c) { return shown(DeactivateIP(c, kBg, "203.0.113.9")); },
       .method = "POST",
       .target = "/api/v1/system/ip/deactivate",
       .body = R"({"address":"203.0.113.9"})"},
      {.name = "GetServerSettings",
       .run = [](const Client& c) { return shown(GetServerSettings(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/server/settings",
       .reply = data(R"({"timezone":"Europe/Berlin","hostname":"web1","ntp":{"on":true}})"),
       .result = R"({"hostname":"web1","ntp":{"on":true},"timezone":"Europe/Berlin"})"},
      {.name = "SetTimezone",
       .run = [](const Client& c) { return shown(SetTimezone(c, kBg, "America/New_York")); },
       .method = "PUT",
       .target = "/api/v1/server/settings/timezone",
       .body = R"({"timezone":"America/New_York"})"},
      {.name = "SetHostname",
       .run = [](const Client& c) { return shown(SetHostname(c, kBg, "web2.example.com")); },
       .method = "PUT",
       .target = "/api/v1/server/settings/hostname",
       .body = R"({"hostname":"web2.example.com"})"},
      {.name = "GetServerIPs",
       .run = [](const Client& c) { return shown(GetServerIPs(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/server/ips",
       .reply = data(R"([{"address":"203.0.113.9","version":"4","interface":"eth0"}])"),
       .result = R"([{"address":"203.0.113.9","version":"4","interface":"eth0"}])"},
      {.name = "Reboot",
       .run = [](const Client& c) { return shown(Reboot(c, kBg)); },
       .method = "POST",
       .target = "/api/v1/server/reboot",
       .reply = answer(202, "")},
  });
}

// These rows cover configuration objects that are passed through as they are, and shell commands,
// which expect the long-operation client through kLong.
TEST(SystemEndpoints, WebServerAndCommands) {
  Harness h;
  // The values are JSON texts, not strings to be quoted: 4096 goes out as a number, true as a
  // boolean and extra as a nested object. The expected body lists the keys sorted, extra, gzip,
  // worker_connections, and not in the order written here.
  JSONMap config{{"worker_connections", {"4096"}}, {"gzip", {"true"}}, {"extra", {R"({"a":[1]})"}}};
  // A command that ran and failed is still a successful call: exit code 2 comes back in the result
  // with its stderr. An HTTP status such as 500 is what turns RunCommandWithOutput into an error.
  h.check(std::vector<Row>{
      {.name = "GetWebConfig",
       .run = [](const Client& c) { return shown(GetWebConfig(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/web/config",
       .reply = data(R"({"gzip":true,"worker_connections":1024})"),
       .result = R"({"gzip":true,"worker_connections":1024})"},
      {.name = "UpdateWebConfig passes the object on",
       .run = [&](const Client& c) { return shown(UpdateWebConfig(c, kBg, config)); },
       .method = "PUT",
       .target = "/api/v1/web/config",
       .body = R"({"extra":{"a":[1]},"gzip":true,"worker_connections":4096})"},
      {.name = "ReconfigurePanelNginx",
       .run =
           [](const Client& c) {
             return shown(ReconfigurePanelNginx(c, kBg, "panel.example.com"));
           },
       .method = "POST",
       .target = "/api/v1/system/panel-nginx",
       .body = R"({"hostname":"panel.example.com"})"},
      {.name = "RunCommand",
       .run =
           [](const Client& c) {
             return shown(
                 RunCommand(c, kBg, "sudo -u web1 wp cache flush > /dev/null 2>&1 && echo ok"));
           },
       .method = "POST",
       .target = "/api/v1/system/run-command",
       .body =
           R"({"command":"sudo -u web1 wp cache flush \u003e /dev/null 2\u003e\u00261 \u0026\u0026 echo ok"})",
       .client = kLong},
      {.name = "RunCommandWithOutput keeps a failing exit code",
       .run = [](const Client& c) { return shown(RunCommandWithOutput(c, kBg, "false | cat")); },
       .method = "POST",
       .target = "/api/v1/system/run-command",
       .body = R"({"command":"false | cat"})",
       .client = kLong,
       .reply = data(R"({"stdout":"","stderr":"oops\n","exit_code":2})"),
       .result = R"({"stdout":"","stderr":"oops\n","exit_code":2})"},
      {.name = "RunCommandWithOutput status error",
       .run = [](const Client& c) { return shown(RunCommandWithOutput(c, kBg, "ls")); },
       .method = "POST",
       .target = "/api/v1/system/run-command",
       .body = R"({"command":"ls"})",
       .client = kLong,
       .reply = answer(500, "shell unavailable"),
       .result =
           "agent: request POST /api/v1/system/run-command returned HTTP 500: shell unavailable",
       .ok = false},
  });
}

// The two log families order their query differently, and the expected targets pin both. TailLog
// and LogRotation sort by key, so domain comes first and type last; GetSystemLogs starts with type
// and lines and then adds filter, since and until where given.
TEST(SystemEndpoints, Logs) {
  Harness h;
  h.check(std::vector<Row>{
      {.name = "TailLog without filter and status",
       .run =
           [](const Client& c) {
             // The empty filter and status leave no pair in the query, rather than an empty one.
             // The reply has no matched count, and the result then has no such key either.
             return shown(TailLog(c, kBg, "web1", "example.com", "access", 200, "", ""));
           },
       .method = "GET",
       .target = "/api/v1/logs/web1?domain=example.com&lines=200&type=access",
       .reply = data(R"({"lines":["a","b"],"path":"/var/log/nginx/example.com.access.log"})"),
       .result = R"({"lines":["a","b"],"path":"/var/log/nginx/example.com.access.log"})"},
      {.name = "TailLog with every pair, escaped",
       .run =
           [](const Client& c) {
             // Path and query are escaped by different rules: the space in the user becomes %20
             // and its slash %2F, so it stays one path segment, while the space in the filter
             // becomes a plus sign. The domain literal is split because the c after \xBC is a hex
             // digit and would be taken into the escape; the two bytes are UTF-8 and are escaped
             // one by one.
             return shown(TailLog(c, kBg, "web 1/x",
                                  "b\xC3\xBC"
                                  "cher.de",
                                  "error", 2000, "GET /a&b=c", "5xx"));
           },
       .method = "GET",
       .target = "/api/v1/logs/web%201%2Fx?domain=b%C3%BCcher.de&filter=GET+%2Fa%26b%3Dc"
                 "&lines=2000&status=5xx&type=error",
       .reply = data(R"({"lines":[],"path":"/p","matched":3})"),
       .result = R"({"lines":[],"path":"/p","matched":3})"},
      {.name = "TailLog only a status",
       .run =
           [](const Client& c) {
             // Status is independent of filter and is sent without it. In the reply, null lines
             // become an empty list and the absent path an empty string.
             return shown(TailLog(c, kBg, "web1", "example.com", "access", 1, "", "404"));
           },
       .method = "GET",
       .target = "/api/v1/logs/web1?domain=example.com&lines=1&status=404&type=access",
       .reply = data(R"({"lines":null})"),
       .result = R"({"lines":[],"path":""})"},
      {.name = "LogRotation",
       .run = [](const Client& c) { return shown(LogRotation(c, kBg, "web1", "a b.de", "error")); },
       .method = "GET",
       .target = "/api/v1/logs/web1/rotation?domain=a+b.de&type=error",
       .reply = data(R"([{"file":"error.log.1","index":1,"size":2048,"modified":"2026-12-14"}])"),
       .result = R"([{"file":"error.log.1","index":1,"size":2048,"modified":"2026-12-14"}])"},
      {.name = "GetSystemLogs in its own order, type query-encoded",
       .run =
           [](const Client& c) {
             // The type is a query value here, not part of the path, so its space turns into a
             // plus sign.
             return shown(GetSystemLogs(c, kBg, "auth log", 200, "", "", ""));
           },
       .method = "GET",
       .target = "/api/v1/system-logs?type=auth+log&lines=200",
       .reply =
           data(R"({"entries":[{"raw":"sshd: Accepted","level":"info"}],"type":"auth","total":1})"),
       .result =
           R"({"entries":[{"raw":"sshd: Accepted","level":"info"}],"type":"auth","total":1})"},
      {.name = "GetSystemLogs with every pair",
       .run =
           [](const Client& c) {
             // The plus sign of the +01:00 offset must go out as %2B, because a bare plus in a
             // query is read as a space. An empty reply object yields no entries, an empty type
             // and a total of 0.
             return shown(GetSystemLogs(c, kBg, "journal", 50, "a&b", "2026-12-14 10:00",
                                        "2026-12-15T00:00:00+01:00"));
           },
       .method = "GET",
       .target = "/api/v1/system-logs?type=journal&lines=50&filter=a%26b"
                 "&since=2026-12-14+10%3A00&until=2026-12-15T00%3A00%3A00%2B01%3A00",
       .reply = data("{}"),
       .result = R"({"entries":[],"type":"","total":0})"},
      {.name = "GetSystemLogs with only until",
       .run = [](const Client& c) { return shown(GetSystemLogs(c, kBg, "mail", 10, "", "", "x")); },
       .method = "GET",
       .target = "/api/v1/system-logs?type=mail&lines=10&until=x",
       .reply = answer(400, "bad type"),
       .result = "agent: request GET /api/v1/system-logs?type=mail&lines=10&until=x returned "
                 "HTTP 400: bad type",
       .ok = false},
  });
}

// The function just builds an address, so the results are compared as strings and the call log
// must not grow.
TEST(SystemEndpoints, DownloadLogURLSendsNothing) {
  Harness h;
  const auto before = h.agent().calls().size();
  // The expected addresses start with the agent's own base address, taken at run time instead of
  // being written into the test.
  const std::string base = h.agent().url();
  // Index 0 adds no file pair to the query.
  EXPECT_EQ(DownloadLogURL(h.client(), "web1", "example.com", "access", 0),
            base + "/api/v1/logs/web1/download?domain=example.com&type=access");
  // A positive index is sent as file, and sorting by key places it between domain and type.
  EXPECT_EQ(DownloadLogURL(h.client(), "web1", "example.com", "error", 3),
            base + "/api/v1/logs/web1/download?domain=example.com&file=3&type=error");
  // A negative index is treated like 0 and left out. The slash in the user and the & and = in the
  // domain are escaped, so they cannot start a new path segment or query pair.
  EXPECT_EQ(DownloadLogURL(h.client(), "a/b", "x&y=z.de", "access", -1),
            base + "/api/v1/logs/a%2Fb/download?domain=x%26y%3Dz.de&type=access");
  // Checked after all three calls, so a request made by one of them would be noticed.
  EXPECT_EQ(h.agent().calls().size(), before);
}

}  // namespace
}  // namespace zorvik::agent
