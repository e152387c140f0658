// Conformance of the security endpoints against the stand-in agent.

#include <gtest/gtest.h>

#include "agent/security_endpoints.h"
#include "conformance.h"

namespace zorvik::agent {
namespace {

using conformance::answer;
using conformance::data;
using conformance::Harness;
using conformance::kBg;
using conformance::Row;
using conformance::shown;

// All but the last test hand a table of rows to a harness. A row pairs a lambda calling one
// endpoint function with the HTTP method, target and, where given, body that the call must send,
// then with the agent's reply and the text the outcome must be shown as. One row can thus cover
// both encoding on the way out and decoding on the way back. Rows marked not ok carry the complete
// error text as their result. The last two tests concern the scan progress call, which treats
// certain failing replies as a normal answer; the final one uses a port that refuses connections
// instead of the harness.
TEST(SecurityEndpoints, AppArmor) {
  Harness h;
  // The status is read from the top level of the answer, while the denials are read from its data
  // member. The second row therefore puts a status under data and expects a zero record: available
  // is false and total is 0 although 40 was sent. In that result kernel_version and loaded_brantul
  // are missing, while current_mode is an empty string and the counters are 0. Code that reads the
  // encoded form has to expect the first two to be absent.
  h.check(std::vector<Row>{
      {.name = "GetAppArmorStatus from the top level",
       .run = [](const Client& c) { return shown(GetAppArmorStatus(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/apparmor/status",
       .reply =
           answer(200, R"({"available":true,"kernel_version":"6.1.0","current_mode":"enforce",)"
                       R"("total":40,"enforced":30,"complain":8,"unconfined":2,)"
                       R"("brantul_profiles":5,"brantul_enforced":4,"brantul_complain":1,)"
                       R"("loaded_brantul":["php-fpm-web1"]})"),
       .result = R"({"available":true,"kernel_version":"6.1.0","current_mode":"enforce",)"
                 R"("total":40,"enforced":30,"complain":8,"unconfined":2,)"
                 R"("brantul_profiles":5,"brantul_enforced":4,"brantul_complain":1,)"
                 R"("loaded_brantul":["php-fpm-web1"]})"},
      {.name = "GetAppArmorStatus under data stays empty",
       .run = [](const Client& c) { return shown(GetAppArmorStatus(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/apparmor/status",
       .reply = data(R"({"available":true,"kernel_version":"6.1.0","total":40})"),
       .result =
           R"({"available":false,"current_mode":"","total":0,"enforced":0,"complain":0,)"
           R"("unconfined":0,"brantul_profiles":0,"brantul_enforced":0,"brantul_complain":0})"},
      {.name = "SetAppArmorMode",
       .run = [](const Client& c) { return shown(SetAppArmorMode(c, kBg, "complain")); },
       .method = "POST",
       .target = "/api/v1/apparmor/mode",
       .body = R"({"mode":"complain"})"},
      {.name = "GetAppArmorDenials",
       .run = [](const Client& c) { return shown(GetAppArmorDenials(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/apparmor/denials",
       .reply = data(R"([{"time":"Dec 15 08:00:01","profile":"php-fpm-web1","operation":"open",)"
                     R"("target":"/etc/shadow"}])"),
       .result = R"([{"time":"Dec 15 08:00:01","profile":"php-fpm-web1","operation":"open",)"
                 R"("target":"/etc/shadow"}])"},
  });
}

TEST(SecurityEndpoints, Fail2ban) {
  Harness h;
  // GetFail2ban keeps a missing list apart from an empty one: the answer {} gives null, and data
  // holding [] gives []. The first means that the agent sent no list, the second that it sent one
  // with no entries. Folding both into one value would break the second and third rows.
  h.check(std::vector<Row>{
      {.name = "GetFail2ban",
       .run = [](const Client& c) { return shown(GetFail2ban(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/system/fail2ban",
       .reply =
           data(R"([{"jail":"sshd","total_banned":12,"currently_banned_ips":["198.51.100.4"]}])"),
       .result = R"([{"jail":"sshd","total_banned":12,"currently_banned_ips":["198.51.100.4"]}])"},
      {.name = "GetFail2ban without data",
       .run = [](const Client& c) { return shown(GetFail2ban(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/system/fail2ban",
       .reply = answer(200, "{}"),
       .result = "null"},
      {.name = "GetFail2ban with an empty list",
       .run = [](const Client& c) { return shown(GetFail2ban(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/system/fail2ban",
       .reply = data("[]"),
       .result = "[]"},
      {.name = "UnbanIP",
       .run = [](const Client& c) { return shown(UnbanIP(c, kBg, "sshd", "198.51.100.4")); },
       .method = "POST",
       .target = "/api/v1/system/fail2ban/unban",
       .body = R"({"jail":"sshd","ip":"198.51.100.4"})"},
      {.name = "Fail2banListJails",
       .run = [](const Client& c) { return shown(Fail2banListJails(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/fail2ban/jails",
       .reply = data(R"([{"name":"sshd","enabled":true,"maxretry":5,"bantime":600,"findtime":300,)"
                     R"("active_bans":2}])"),
       .result = R"([{"name":"sshd","enabled":true,"maxretry":5,"bantime":600,"findtime":300,)"
                 R"("active_bans":2}])"},
      {.name = "Fail2banUpdateJail only enabled false",
       .run =
           [](const Client& c) {
             // Only the field that is set reaches the body, so maxretry, bantime and findtime are
             // absent here instead of 0. A false that was set must still be sent. If false were
             // treated like an unset field, the body would be {} and the jail could not be
             // switched off through this call.
             return shown(Fail2banUpdateJail(c, kBg, "sshd", {.enabled = false}));
           },
       .method = "PUT",
       .target = "/api/v1/fail2ban/jails/sshd",
       .body = R"({"enabled":false})"},
      {.name = "Fail2banUpdateJail zeros are sent",
       .run =
           [](const Client& c) {
             // Zero counts as a set value: maxretry 0 and bantime 0 are sent beside findtime 60,
             // while enabled, which is not set, stays out. The jail name is escaped as a single
             // path segment, the space becoming %20 and the slash %2F. A raw slash would split
             // nginx limit/req into two segments and address a different path.
             return shown(Fail2banUpdateJail(c, kBg, "nginx limit/req",
                                             {.maxretry = 0, .bantime = 0, .findtime = 60}));
           },
       .method = "PUT",
       .target = "/api/v1/fail2ban/jails/nginx%20limit%2Freq",
       .body = R"({"maxretry":0,"bantime":0,"findtime":60})"},
      {.name = "Fail2banUpdateJail nothing set",
       .run = [](const Client& c) { return shown(Fail2banUpdateJail(c, kBg, "sshd", {})); },
       .method = "PUT",
       .target = "/api/v1/fail2ban/jails/sshd",
       .body = "{}"},
      {.name = "Fail2banUnbanIP keeps IPv6 colons",
       .run = [](const Client& c) { return shown(Fail2banUnbanIP(c, kBg, "sshd", "2001:db8::1")); },
       .method = "DELETE",
       .target = "/api/v1/fail2ban/jails/sshd/bans/2001:db8::1"},
      {.name = "Fail2banUnbanIP of a range",
       .run =
           [](const Client& c) {
             return shown(Fail2banUnbanIP(c, kBg, "recidive", "198.51.100.0/24"));
           },
       .method = "DELETE",
       .target = "/api/v1/fail2ban/jails/recidive/bans/198.51.100.0%2F24"},
      {.name = "SetFail2banWhitelist",
       .run =
           [](const Client& c) {
             // The addresses are sent in the order given. The row after this one passes nullopt
             // and expects ips to be present with the value null, so the member itself is not
             // dropped when there is no list.
             return shown(
                 SetFail2banWhitelist(c, kBg, std::vector<std::string>{"203.0.113.1", "::1"}));
           },
       .method = "POST",
       .target = "/api/v1/fail2ban/whitelist",
       .body = R"({"ips":["203.0.113.1","::1"]})"},
      {.name = "SetFail2banWhitelist none",
       .run = [](const Client& c) { return shown(SetFail2banWhitelist(c, kBg, std::nullopt)); },
       .method = "POST",
       .target = "/api/v1/fail2ban/whitelist",
       .body = R"({"ips":null})"},
  });
}

TEST(SecurityEndpoints, FirewallAndGeoBlock) {
  Harness h;
  // The values are JSON text, not C++ values. The port is the bare number 443, while tcp and allow
  // bring their own quotes inside the raw strings. Without those quotes the body would contain a
  // bare word and would not be JSON.
  const JSONMap rule{{"port", {"443"}}, {"proto", {R"("tcp")"}}, {"action", {R"("allow")"}}};
  // The members are expected in key order, action, port, proto, although the map above is written
  // as port, proto, action. The same text serves the add, update and delete rows, which differ
  // only in the HTTP method.
  const std::string rule_body = R"({"action":"allow","port":443,"proto":"tcp"})";
  // allow_ips, bots and allow_acme are not set, and the first SetGeoBlock row expects each of them
  // as null, neither absent nor an empty list. The custom bot is filled by position, name first
  // and then source. Both are strings, so swapping them would still compile.
  GeoBlockInput geo{.countries = std::vector<std::string>{"RU", "CN"},
                    .mode = "block",
                    .custom_bots = std::vector<GeoCustomBot>{{"scraper", "ua:Scrapy"}}};
  // The copy makes the two requests differ in a single field. geo leaves allow_acme unset and must
  // send null, while the copy sets it to false and must send false. The receiver can then tell a
  // setting that was not stated from one that was turned off.
  GeoBlockInput geo_acme_off = geo;
  geo_acme_off.allow_acme = false;
  // Some lambdas capture rule, geo and geo_acme_off by reference, so these locals have to stay
  // alive while the table runs. The rules list is passed through without a fixed shape: an object,
  // a string and the number 7 come back as they were sent. The delete row expects a body on a
  // DELETE, because the rule is identified by its content and the path names only the collection.
  // The last row sets no reply of its own and expects an empty object, not null.
  h.check(std::vector<Row>{
      {.name = "GetFirewallStatus",
       .run = [](const Client& c) { return shown(GetFirewallStatus(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/firewall/status",
       .reply = data(R"({"enabled":true,"backend":"nftables"})"),
       .result = R"({"backend":"nftables","enabled":true})"},
      {.name = "GetFirewallRules as it came",
       .run = [](const Client& c) { return shown(GetFirewallRules(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/firewall/rules",
       .reply = data(R"([{"port":22},"raw rule",7])"),
       .result = R"([{"port":22},"raw rule",7])"},
      {.name = "GetFirewallRules without data",
       .run = [](const Client& c) { return shown(GetFirewallRules(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/firewall/rules",
       .reply = answer(200, "{}"),
       .result = "null"},
      {.name = "AddFirewallRule",
       .run = [&](const Client& c) { return shown(AddFirewallRule(c, kBg, rule)); },
       .method = "POST",
       .target = "/api/v1/firewall/rules",
       .body = rule_body},
      {.name = "UpdateFirewallRule",
       .run = [&](const Client& c) { return shown(UpdateFirewallRule(c, kBg, rule)); },
       .method = "PUT",
       .target = "/api/v1/firewall/rules",
       .body = rule_body},
      {.name = "DeleteFirewallRule carries its body",
       .run = [&](const Client& c) { return shown(DeleteFirewallRule(c, kBg, rule)); },
       .method = "DELETE",
       .target = "/api/v1/firewall/rules",
       .body = rule_body},
      {.name = "ToggleFirewall",
       .run = [](const Client& c) { return shown(ToggleFirewall(c, kBg, true)); },
       .method = "POST",
       .target = "/api/v1/firewall/toggle",
       .body = R"({"enabled":true})"},
      {.name = "GetGeoBlock",
       .run = [](const Client& c) { return shown(GetGeoBlock(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/firewall/geoip",
       .reply = data(R"({"countries":["RU"],"allow_ips":[],"mode":"block","bots":["ahrefs"],)"
                     R"("custom_bots":[{"name":"x","source":"ua:x"}],"allow_acme":true,)"
                     R"("known_bots":["ahrefs","semrush"]})"),
       .result = R"({"countries":["RU"],"allow_ips":[],"mode":"block","bots":["ahrefs"],)"
                 R"("custom_bots":[{"name":"x","source":"ua:x"}],"allow_acme":true,)"
                 R"("known_bots":["ahrefs","semrush"]})"},
      {.name = "SetGeoBlock without allow-ACME sends null",
       .run = [&](const Client& c) { return shown(SetGeoBlock(c, kBg, geo)); },
       .method = "POST",
       .target = "/api/v1/firewall/geoip",
       .body = R"({"countries":["RU","CN"],"allow_ips":null,"mode":"block","bots":null,)"
               R"("custom_bots":[{"name":"scraper","source":"ua:Scrapy"}],"allow_acme":null})",
       .reply = data(R"({"applied":true})"),
       .result = R"({"applied":true})"},
      {.name = "SetGeoBlock with allow-ACME false sends false",
       .run = [&](const Client& c) { return shown(SetGeoBlock(c, kBg, geo_acme_off)); },
       .method = "POST",
       .target = "/api/v1/firewall/geoip",
       .body = R"({"countries":["RU","CN"],"allow_ips":null,"mode":"block","bots":null,)"
               R"("custom_bots":[{"name":"scraper","source":"ua:Scrapy"}],"allow_acme":false})",
       .result = "{}"},
  });
}

TEST(SecurityEndpoints, SettingsAndAudit) {
  Harness h;
  // The values are JSON text again, so 2222 is sent as a number and false as a boolean, both
  // without quotes. The body is expected with password_auth ahead of port, in key order, whatever
  // order is written here.
  const JSONMap ssh{{"port", {"2222"}}, {"password_auth", {"false"}}};
  // The second audit finding arrives without fix_action and comes back with an empty string, so a
  // caller should test for empty text and not for a missing member. SecurityFix returns the
  // message that stands beside data; applied and result inside data are dropped. When the agent
  // refuses with 422, the outcome is an error whose text joins the method, path, status and raw
  // reply body.
  h.check(std::vector<Row>{
      {.name = "GetSecurityConfig",
       .run = [](const Client& c) { return shown(GetSecurityConfig(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/security/config",
       .reply = data(R"({"ssh":{"port":22},"updates":true})"),
       .result = R"({"ssh":{"port":22},"updates":true})"},
      {.name = "UpdateSSHConfig",
       .run = [&](const Client& c) { return shown(UpdateSSHConfig(c, kBg, ssh)); },
       .method = "PUT",
       .target = "/api/v1/security/ssh",
       .body = R"({"password_auth":false,"port":2222})"},
      {.name = "UpdateUnattendedUpgrades",
       .run = [](const Client& c) { return shown(UpdateUnattendedUpgrades(c, kBg, false)); },
       .method = "PUT",
       .target = "/api/v1/security/updates",
       .body = R"({"enabled":false})"},
      {.name = "SecurityAudit",
       .run = [](const Client& c) { return shown(SecurityAudit(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/security/audit",
       .reply = data(R"([{"check":"ssh_root_login","status":"fail","message":"root may log in",)"
                     R"("fix_action":"disable_root_login"},{"check":"ufw","status":"pass",)"
                     R"("message":"on"}])"),
       .result = R"([{"check":"ssh_root_login","status":"fail","message":"root may log in",)"
                 R"("fix_action":"disable_root_login"},{"check":"ufw","status":"pass",)"
                 R"("message":"on","fix_action":""}])"},
      {.name = "SecurityFix returns the top-level message",
       .run = [](const Client& c) { return shown(SecurityFix(c, kBg, "ssh_root_login")); },
       .method = "POST",
       .target = "/api/v1/security/fix",
       .body = R"({"check":"ssh_root_login"})",
       .reply = answer(
           200, R"({"data":{"applied":true,"result":"done"},"message":"Root login disabled"})"),
       .result = R"("Root login disabled")"},
      {.name = "SecurityFix refused",
       .run = [](const Client& c) { return shown(SecurityFix(c, kBg, "x")); },
       .method = "POST",
       .target = "/api/v1/security/fix",
       .body = R"({"check":"x"})",
       .reply = answer(422, "unknown check"),
       .result = "agent: request POST /api/v1/security/fix returned HTTP 422: unknown check",
       .ok = false},
  });
}

TEST(SecurityEndpoints, MalwareScanner) {
  Harness h;
  // incremental_days is not set, yet the StartMalwareScan row expects it in the body as 0. This
  // field is written even when the caller leaves it alone, so an incremental scan without a day
  // count reaches the agent with an explicit 0.
  const StartMalwareScanRequest start{
      .scan_id = 42,
      .callback_url = "https://panel.example.com/api/v1/internal/malware/callback",
      .agent_token = "agent-secret",
      .scan_type = "incremental"};
  // The progress row sends 08:01:02.5 at offset +01:00 and expects 07:01:02.5Z, the same instant
  // in UTC with its fraction kept. The cancel row uses 18446744073709551615, the largest uint64_t.
  // Passing the id through a signed 64-bit type would put -1 in the path, and a double could not
  // hold it exactly.
  h.check(std::vector<Row>{
      {.name = "EnsureMaldet",
       .run = [](const Client& c) { return shown(EnsureMaldet(c, kBg)); },
       .method = "POST",
       .target = "/api/v1/system/ensure-maldet",
       .reply = data(R"({"maldet":"installed","bin":"/usr/local/sbin/maldet"})"),
       .result = R"({"maldet":"installed","bin":"/usr/local/sbin/maldet"})"},
      {.name = "StartMalwareScan",
       .run = [&](const Client& c) { return shown(StartMalwareScan(c, kBg, "web 1", start)); },
       .method = "POST",
       .target = "/api/v1/sites/web%201/malware-scan",
       .body =
           R"({"scan_id":42,"callback_url":"https://panel.example.com/api/v1/internal/malware/callback",)"
           R"("agent_token":"agent-secret","scan_type":"incremental","incremental_days":0})",
       .reply = data(R"({"status":"started"})"),
       .result = R"({"status":"started"})"},
      {.name = "GetMalwareScanProgress",
       .run = [](const Client& c) { return shown(GetMalwareScanProgress(c, kBg, 42)); },
       .method = "GET",
       .target = "/api/v1/malware-scan/progress/42",
       .reply = data(R"({"total":100,"scanned":40,"hits":1,"cleaned":0,)"
                     R"("updated_at":"2026-12-15T08:01:02.5+01:00"})"),
       .result = R"({"total":100,"scanned":40,"hits":1,"cleaned":0,)"
                 R"("updated_at":"2026-12-15T07:01:02.5Z"})"},
      {.name = "CancelMalwareScan",
       .run =
           [](const Client& c) { return shown(CancelMalwareScan(c, kBg, 18446744073709551615u)); },
       .method = "POST",
       .target = "/api/v1/malware-scan/cancel/18446744073709551615"},
      {.name = "QuarantineMalwareFile",
       .run =
           [](const Client& c) {
             // The file path travels in the JSON body, so its slashes need no escaping. Only the
             // site name is part of the URL path.
             return shown(
                 QuarantineMalwareFile(c, kBg, "web1", {.file_path = "/var/www/web1/x.php"}));
           },
       .method = "POST",
       .target = "/api/v1/sites/web1/malware-scan/quarantine",
       .body = R"({"file_path":"/var/www/web1/x.php"})"},
  });
}

// The scan has ended on the agent only when the agent says so; any other
// failure, wherever a "404" may stand in its text, is an error.
TEST(SecurityEndpoints, ScanProgressEndsOnlyOnTheAgentsWord) {
  Harness h;
  // Builds the run function for one scan id. The inner lambda takes the id by value because it is
  // called after this one has returned, when a reference to the parameter would no longer be
  // valid.
  auto progress = [](uint64_t id) {
    return [id](const Client& c) { return shown(GetMalwareScanProgress(c, kBg, id)); };
  };
  // Two replies mean that there is no scan: status 404, and status 500 whose body is not_running.
  // Both give null with no error. The row with scan id 404 and status 500 shows why the status
  // must be compared and not the text: its message contains /progress/404, so a search for 404
  // would report a failure as a finished scan. A 200 reply that cannot be decoded is an error too,
  // and the message names the field by its full path, data.updated_at.
  h.check(std::vector<Row>{
      {.name = "404: no progress, no error",
       .run = progress(7),
       .method = "GET",
       .target = "/api/v1/malware-scan/progress/7",
       .reply = answer(404, "scan not found"),
       .result = "null"},
      {.name = "500 not_running: no progress, no error",
       .run = progress(7),
       .method = "GET",
       .target = "/api/v1/malware-scan/progress/7",
       .reply = answer(500, "not_running"),
       .result = "null"},
      {.name = "500 with another body is an error",
       .run = progress(7),
       .method = "GET",
       .target = "/api/v1/malware-scan/progress/7",
       .reply = answer(500, "disk full"),
       .result = "agent: request GET /api/v1/malware-scan/progress/7 returned HTTP 500: disk full",
       .ok = false},
      {.name = "500 for scan 404 is an error",
       .run = progress(404),
       .method = "GET",
       .target = "/api/v1/malware-scan/progress/404",
       .reply = answer(500, "boom"),
       .result = "agent: request GET /api/v1/malware-scan/progress/404 returned HTTP 500: boom",
       .ok = false},
      {.name = "a progress that does not decode is an error",
       .run = progress(7),
       .method = "GET",
       .target = "/api/v1/malware-scan/progress/7",
       .reply = data(R"({"updated_at":"yesterday"})"),
       .result = "agent: decode response: json: cannot unmarshal string \"yesterday\" into "
                 "field data.updated_at of type time.Time",
       .ok = false},
  });
}

TEST(SecurityEndpoints, ScanProgressOfAnUnreachableAgentIsAnError) {
  testing::RefusingPort port;
  ClientOptions o;
  // The lookup finds no variable, so the environment of the machine that runs the test cannot
  // change how this client is set up.
  o.env = [](const char*) { return std::nullopt; };
  // Replaces the pause between attempts, so the test spends no real time waiting.
  o.sleep = [](const CallContext&, std::chrono::milliseconds) { return false; };
  auto c = NewClient(port.url(), "t", {}, std::move(o));
  // The scan id is 404 again, this time with no HTTP status at all because the connection is
  // refused. The request path contains 404, yet the outcome must be an error and not the empty
  // progress that a real 404 gives.
  auto got = GetMalwareScanProgress(*c, kBg, 404);
  // This has to be an ASSERT, because the next line reads the error, which exists only when the
  // call failed.
  ASSERT_FALSE(got);
  EXPECT_TRUE(isDialError(got.error())) << got.error().message();
}

}  // namespace
}  // namespace zorvik::agent
