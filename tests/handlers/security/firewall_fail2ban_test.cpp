// The host firewall with its GeoIP block-list and fail2ban through the
// assembled API against stand-in agents: the choice of server, the rule
// list with its protected flag, the strict patterns in front of every
// change (a refusal reaches no agent), and the whitelist pushed to every
// server.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "handlers/security/agent_input.h"
#include "handlers/security/fail2ban_handler.h"
#include "handlers/security/firewall_handler.h"
#include "handlers/security/security_fixture.h"
#include "support/hosting.h"

namespace zorvik::testing {
namespace {

class FirewallTest : public SecurityTest {
 protected:
  // Calls of the agent below the prefix, as "METHOD path body".
  static std::vector<std::string> seen(const StandInAgent& a, std::string_view prefix) {
    // The prefix is matched against the path, while the text returned holds the target. A call
    // without a body still gets the separating blank, so expected strings for such calls end in a
    // space, as in "GET /api/v1/fail2ban/jails ".
    std::vector<std::string> out;
    for (const auto& call : a.calls())
      if (call.path.starts_with(prefix)) out.push_back(call.method + " " + call.target + " " + call.body);
    return out;
  }
  // Reads the stored setting rather than the API's answer. Being optional, it tells a setting that
  // was never written from one stored as empty text.
  std::optional<std::string> whitelist() { return setting("fail2ban_whitelist"); }
};

// --- patterns -------------------------------------------------------------------------

TEST(AgentInput, AddressesAndNetworks) {
  struct Case {
    std::string text;
    bool ip, ip_or_cidr;
  };
  const Case cases[] = {
      {"10.0.0.1", true, true},        {"2001:db8::1", true, true},
      {"10.0.0.5/24", false, true},    {"2001:db8::/32", false, true},
      {"10.0.0.300", false, false},    {"10.0.0.1/33", false, false},
      {"host.example", false, false},  {"", false, false},
      {"10.0.0.1\n", false, false},    {std::string("10.0.0.1\0", 9), false, false},
      {"fe80::1%eth0", false, false},  {"010.0.0.1", false, false},
      {"10.0.0.0/", false, false},     {"10.0.0.0/+8", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(handlers::isIPAddress(c.text), c.ip);
    EXPECT_EQ(handlers::isIPOrCIDR(c.text), c.ip_or_cidr);
  }
  // Dots, underscores, hyphens and digits are fine inside a name. A leading hyphen, blanks,
  // slashes, quotes and a trailing newline are not, because the name becomes part of the agent's
  // URL path.
  for (std::string_view ok : {"sshd", "nginx-http-auth", "postfix.sasl", "recidive_2"})
    EXPECT_TRUE(handlers::validJailName(ok)) << ok;
  for (std::string_view bad : {"", "-sshd", "ss hd", "../x", "sshd\n", "a/b", "s\"d"})
    EXPECT_FALSE(handlers::validJailName(bad)) << bad;
}

TEST(AgentInput, FirewallRulesPassOnlyTheirPatterns) {
  // No value in problem means the rule passes. Otherwise it is the text the check returns: "key:
  // value" when the offending value is a string, the key alone when it is a number or nested
  // value, and the word "key" when the key's own name is refused.
  struct Case {
    std::string rule;
    std::optional<std::string> problem;
  };
  // Ports must lie in 1 to 65535, in single values as well as in lists and ranges, so "0" and
  // "1-65536" both fail. A port sent as the string "22" fails too, since the type counts and not
  // only the content. Unknown keys such as "family" are let through as long as their value is
  // plain. The first rule uses the delimiter j because its comment contains the sequence that
  // would close an ordinary raw string.
  const Case cases[] = {
      {R"({"chain":"input","protocol":"tcp","port":443,"source":"10.0.0.0/8","action":"accept",)"
       R"j("comment":"Web - Zugriff (öffentlich)"})j", std::nullopt},
      {R"({"handle":12,"chain":"INPUT"})", std::nullopt},
      {R"({"ports":"8000-8100,9000","protocol":"tcp/udp","ipv6":true,"family":"inet"})", std::nullopt},
      {R"({"port":70000})", "port"},
      {R"({"port":-1})", "port"},
      {R"({"port":"22"})", "port"},
      {R"({"handle":1.5})", "handle"},
      {R"({"ports":"22;reboot"})", "ports: 22;reboot"},
      {R"({"ports":"0"})", "ports: 0"},
      {R"({"ports":"1-65536"})", "ports: 1-65536"},
      {R"({"source":"10.0.0.300"})", "source: 10.0.0.300"},
      {R"({"chain":"in put"})", "chain: in put"},
      {R"({"action":"accept; flush ruleset"})", "action: accept; flush ruleset"},
      {R"({"comment":"a\"b"})", "comment: a\"b"},
      {R"({"comment":"line\nbreak"})", "comment: line\nbreak"},
      {R"({"comment":"nul\u0000"})", std::string("comment: nul\0", 13)},
      {R"({"X-Y":"1"})", "key"},
      {R"({"extra":{"nested":1}})", "extra"},
      {R"({"extra":"a b"})", "extra: a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    auto o = boost::json::parse(c.rule).as_object();
    EXPECT_EQ(handlers::firewallRuleProblem(o), c.problem);
  }
}

TEST(AgentInput, RuleListMarksProtectedRulesAndDropsPolicies) {
  // Eight entries go in and five come out. The text and the 42 are dropped for not being objects,
  // and handle 7 for having no protocol, port, ports or source, which is how a chain policy looks
  // here.
  auto rules = handlers::addProtectedFlag(
      R"([{"handle":3.9,"chain":"input","protocol":"tcp","port":22.7,"comment":"SSH"},)"
      R"({"handle":4,"protocol":"tcp","port":2222,"comment":"ssh"},)"
      R"({"handle":5,"source":"10.0.0.1","comment":"SSH "},)"
      R"({"handle":6,"ports":"1-2","comment":"Loopback - Lokale Kommunikation zwischen Diensten"},)"
      R"({"handle":7,"chain":"input","action":"drop"},"text",42,)"
      R"({"handle":"x","port":"22","protocol":1,"source":"1.2.3.4"}])");
  ASSERT_TRUE(rules);
  // Each surviving rule gets the full set of fields in a fixed order. Fractions are cut, so 3.9
  // becomes 3 and 22.7 becomes 22; a value of the wrong type becomes 0 or empty text, as with
  // handle "x". The protected flag needs an exact comment: "SSH" has it, while "ssh" and "SSH "
  // with a trailing blank do not.
  EXPECT_EQ(json::encode(*rules),
            R"([{"handle":3,"chain":"input","protocol":"tcp","port":22,"ports":"","source":"",)"
            R"("action":"","comment":"SSH","protected":true},)"
            R"({"handle":4,"chain":"","protocol":"tcp","port":2222,"ports":"","source":"","action":"",)"
            R"("comment":"ssh","protected":false},)"
            R"({"handle":5,"chain":"","protocol":"","port":0,"ports":"","source":"10.0.0.1",)"
            R"("action":"","comment":"SSH ","protected":false},)"
            R"({"handle":6,"chain":"","protocol":"","port":0,"ports":"1-2","source":"","action":"",)"
            R"("comment":"Loopback - Lokale Kommunikation zwischen Diensten","protected":true},)"
            R"({"handle":0,"chain":"","protocol":"","port":0,"ports":"","source":"1.2.3.4",)"
            R"("action":"","comment":"","protected":false}])");
  EXPECT_FALSE(handlers::addProtectedFlag(R"({"rules":[]})"));
  // A list from which no rule survives gives no value, just like input that is not a list, and not
  // an empty list.
  EXPECT_FALSE(handlers::addProtectedFlag(R"([{"chain":"input","action":"drop"}])"));
  EXPECT_FALSE(handlers::addProtectedFlag("null"));
}

TEST(AgentInput, WhitelistEntries) {
  // Blanks around an entry are trimmed before duplicates are looked for, so five inputs shrink to
  // two. Entries that are empty after trimming are skipped instead of being refused.
  auto ok = handlers::normalizeWhitelist({"10.0.0.1", "  10.0.0.1 ", "", "192.168.0.0/16", "\t"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"10.0.0.1", "192.168.0.0/16"}));
  auto wide = handlers::normalizeWhitelist({"10.0.0.5/24"});
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, std::vector<std::string>{"10.0.0.5/24"});
  for (std::string bad : {"10.0.0.300", "host.example", "10.0.0.1 # office"}) {
    // One bad entry refuses the whole list, even after a good one, and the error message is
    // exactly that entry so that callers can build their own text around it.
    auto r = handlers::normalizeWhitelist({"10.0.0.1", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), bad);
  }
  // The counterpart of the newline-joined form in which the setting is stored: it splits at
  // newlines, trims each piece and skips blank ones.
  EXPECT_EQ(handlers::splitWhitelist(" 10.0.0.1 \n\n::1\n"), (std::vector<std::string>{"10.0.0.1", "::1"}));
  EXPECT_TRUE(handlers::splitWhitelist("").empty());
}

// --- firewall -------------------------------------------------------------------------

TEST_F(FirewallTest, EveryRouteTakesOnlyAWellFormedServerId) {
  StandInAgent second;
  agent_server(agent_one_, "panel", "standalone");
  auto other = agent_server(second, "web2", "web");
  // The inactive server shares the URL of the second agent, so a call sent to it by mistake would
  // show up in that agent's count.
  auto retired = server({.name = "old", .hostname = "old.example", .agent_url = second.url(),
                         .agent_token = "tok", .active = false});
  struct Route {
    std::string method, path, body;
  };
  // One request for each route that takes a server id, with a body valid enough to reach the
  // agent. Each must cause exactly one agent call, or the counts below do not add up.
  const Route routes[] = {
      {"GET", "/firewall/status", ""},
      {"GET", "/firewall/rules", ""},
      {"POST", "/firewall/rules", R"({"protocol":"tcp","port":22})"},
      {"PUT", "/firewall/rules", R"({"handle":3,"port":22})"},
      {"DELETE", "/firewall/rules", R"({"handle":3,"chain":"input"})"},
      {"POST", "/firewall/toggle", R"({"enabled":true})"},
      {"GET", "/firewall/geoip", ""},
      {"POST", "/firewall/geoip", R"({"countries":["CN"]})"},
      {"GET", "/fail2ban/jails", ""},
      {"PUT", "/fail2ban/jails/sshd", R"({"maxretry":5})"},
      {"DELETE", "/fail2ban/jails/sshd/bans/10.0.0.9", ""},
  };
  // The prefix stops at the "f" so that one count covers both the firewall and the fail2ban paths.
  const auto calls_one = [&] { return seen(agent_one_, "/api/v1/f").size(); };
  const auto calls_two = [&] { return seen(second, "/api/v1/f").size(); };
  for (const auto& r : routes) {
    SCOPED_TRACE(r.method + " " + r.path);
    // The agents keep their calls across loop passes, so the counts are compared with the values
    // at the start of each route.
    const size_t one = calls_one(), two = calls_two();
    // "%201" decodes to a blank followed by 1, which must not be trimmed into a valid id.
    for (std::string bad : {"7x", "-1", "1.0", "%201"}) {
      auto a = admin(r.method, r.path + "?server_id=" + bad, r.body);
      EXPECT_EQ(a.body, R"({"data":null,"error":"ungültige server_id","message":""})") << bad;
    }
    // An inactive server is answered just like an id that does not exist.
    for (uint64_t missing : {uint64_t(99), retired.id}) {
      auto a = admin(r.method, r.path + "?server_id=" + std::to_string(missing), r.body);
      EXPECT_EQ(a.status, 404) << a.body;
      EXPECT_EQ(text(json_of(a)["message"]), "Server not found");
    }
    EXPECT_EQ(calls_one(), one);
    EXPECT_EQ(calls_two(), two);

    // A missing, an empty and a zero id all select the default server, here the standalone one.
    // That makes three requests, hence the count of one + 3 below, with nothing reaching the
    // second agent.
    for (std::string def : {"", "?server_id=", "?server_id=0"}) {
      auto a = admin(r.method, r.path + def, r.body);
      EXPECT_LT(a.status, 300) << def << " " << a.body;
    }
    EXPECT_EQ(calls_one(), one + 3);
    EXPECT_EQ(calls_two(), two);
    // An explicit id wins over the default, and reaches a server whose role is only "web".
    auto a = admin(r.method, r.path + "?server_id=" + std::to_string(other.id), r.body);
    EXPECT_LT(a.status, 300) << a.body;
    EXPECT_EQ(calls_two(), two + 1);
  }
}

TEST_F(FirewallTest, ReadsFallBackToTheirPlaceholders) {
  // No active server at all.
  EXPECT_EQ(admin("GET", "/firewall/status").body,
            R"({"data":{"active":false,"backend":"nftables"},"error":null,"message":""})");
  EXPECT_EQ(admin("GET", "/firewall/rules").body, R"({"data":[],"error":null,"message":""})");
  EXPECT_EQ(admin("GET", "/firewall/geoip").body,
            R"({"data":{"countries":[],"allow_ips":[],"your_ip":"127.0.0.1"},"error":null,"message":""})");
  // Only the first element names its type; the braced ones after it are converted to the same
  // tuple. Unlike the reads above, changes have no placeholder and report the missing agent as an
  // error.
  for (auto [method, path, body] : {std::tuple{"POST", "/firewall/rules", "{}"},
                                    {"PUT", "/firewall/rules", "{}"},
                                    {"DELETE", "/firewall/rules", "{}"},
                                    {"POST", "/firewall/toggle", "{}"},
                                    {"POST", "/firewall/geoip", "{}"}}) {
    EXPECT_EQ(admin(method, path, body).body,
              R"({"data":null,"error":"Kein Agent verbunden","message":""})")
        << method << " " << path;
  }

  // An agent that fails.
  agent_server(agent_one_, "panel", "standalone");
  // From here the server exists but its agent answers with a failure. The reads return the same
  // placeholders as without a server, so the caller cannot tell the two apart and the log line is
  // what records the failure.
  agent_one_.otherwise(failing());
  EXPECT_EQ(admin("GET", "/firewall/status").body,
            R"({"data":{"active":false,"backend":"nftables"},"error":null,"message":""})");
  EXPECT_EQ(admin("GET", "/firewall/rules").body, R"({"data":[],"error":null,"message":""})");
  EXPECT_EQ(text(json_of(admin("GET", "/firewall/geoip"))["data"].at("your_ip")), "127.0.0.1");
  // The count of one covers both halves of the test: the earlier reads without a server logged
  // nothing under this message.
  EXPECT_EQ(logs_.with_msg("failed to get firewall status from agent").size(), 1u);
  EXPECT_EQ(logs_.with_msg("failed to get firewall rules from agent").size(), 1u);
  EXPECT_EQ(logs_.with_msg("failed to get geoip block-list from agent").size(), 1u);
}

TEST_F(FirewallTest, ReadsPassTheAgentsAnswersOn) {
  agent_server(agent_one_, "panel", "standalone");
  // The status is handed on unchanged, including "rules", which the placeholder does not have.
  agent_one_.on("GET", "/api/v1/firewall/status", data_reply(R"({"active":true,"backend":"nftables","rules":9})"));
  agent_one_.on("GET", "/api/v1/firewall/rules",
                data_reply(R"([{"handle":1,"protocol":"tcp","port":22,"comment":"SSH"}])"));
  // Has a null allow_ips and no mode on purpose. In the answer they become an empty list and
  // "block", and the caller's own address is added as your_ip.
  agent_one_.on("GET", "/api/v1/firewall/geoip",
                data_reply(R"({"countries":["CN"],"allow_ips":null,"bots":["GPTBot"],"allow_acme":true,)"
                           R"("custom_bots":[{"name":"x","source":"y"}],"known_bots":["GPTBot","CCBot"]})"));
  EXPECT_EQ(admin("GET", "/firewall/status").body,
            R"({"data":{"active":true,"backend":"nftables","rules":9},"error":null,"message":""})");
  EXPECT_EQ(boost::json::serialize(json_of(admin("GET", "/firewall/rules"))["data"]),
            R"([{"handle":1,"chain":"","protocol":"tcp","port":22,"ports":"","source":"","action":"",)"
            R"("comment":"SSH","protected":true}])");
  EXPECT_EQ(boost::json::serialize(json_of(admin("GET", "/firewall/geoip"))["data"]),
            R"({"countries":["CN"],"allow_ips":[],"mode":"block","bots":["GPTBot"],)"
            R"("custom_bots":[{"name":"x","source":"y"}],"allow_acme":true,"known_bots":["GPTBot","CCBot"],)"
            R"("your_ip":"127.0.0.1"})");
  // An answer that is not a list gives null data without an error, which differs from the empty
  // list returned when the agent fails.
  agent_one_.on("GET", "/api/v1/firewall/rules", data_reply(R"({"not":"a list"})"));
  EXPECT_EQ(admin("GET", "/firewall/rules").body, R"({"data":null,"error":null,"message":""})");
}

TEST_F(FirewallTest, RuleChangesGoThroughAsGivenOrNotAtAll) {
  agent_server(agent_one_, "panel", "standalone");
  // The agent's copy is compared with this text character by character, so key order and spacing
  // count as well as the values.
  const std::string rule = R"({"action":"accept","comment":"SSH","port":22,"protocol":"tcp","source":"10.0.0.0/8"})";
  EXPECT_EQ(head(admin("POST", "/firewall/rules", rule)), "201 null | Firewall-Regel erstellt");
  EXPECT_EQ(head(admin("PUT", "/firewall/rules", rule)), "200 null | Firewall-Regel geändert");
  // A protected rule is deleted like any other.
  EXPECT_EQ(head(admin("DELETE", "/firewall/rules", R"({"chain":"input","handle":4})")),
            "200 null | Firewall-Regel gelöscht");
  EXPECT_EQ(seen(agent_one_, "/api/v1/firewall"),
            (std::vector<std::string>{"POST /api/v1/firewall/rules " + rule,
                                      "PUT /api/v1/firewall/rules " + rule,
                                      R"(DELETE /api/v1/firewall/rules {"chain":"input","handle":4})"}));

  // An empty error means that it is not checked. An empty message is compared as it stands: a body
  // that is not a JSON object gets an empty message, while a refused field gets the German one.
  struct Case {
    std::string method, body, error, message;
  };
  const Case refused[] = {
      {"POST", R"({"protocol":"tcp","port":22,"comment":"x\"; flush ruleset; \""})", "", "Ungültige Firewall-Regel"},
      {"POST", R"({"protocol":"tcp","source":"0.0.0.0/0\n"})", "", "Ungültige Firewall-Regel"},
      {"PUT", R"({"handle":3,"port":65536})", "invalid firewall rule: port", "Ungültige Firewall-Regel"},
      {"DELETE", R"({"handle":3,"chain":"input\u0000"})", "", "Ungültige Firewall-Regel"},
      {"POST", R"([{"port":22}])", "", ""},
      {"PUT", "not json", "", ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    auto r = admin(c.method, "/firewall/rules", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    auto o = json_of(r);
    EXPECT_TRUE(o["data"].is_null());
    EXPECT_EQ(text(o["message"]), c.message);
    if (!c.error.empty()) {
      EXPECT_EQ(text(o["error"]), c.error);
    }
  }
  // Still the three calls from the accepted changes, so none of the refused bodies got as far as
  // the agent.
  EXPECT_EQ(seen(agent_one_, "/api/v1/firewall").size(), 3u);

  agent_one_.otherwise(failing());
  EXPECT_TRUE(head(admin("POST", "/firewall/rules", rule)).ends_with("| Firewall-Regel konnte nicht erstellt werden"));
  EXPECT_TRUE(head(admin("PUT", "/firewall/rules", rule)).ends_with("| Firewall-Regel konnte nicht geändert werden"));
  EXPECT_TRUE(head(admin("DELETE", "/firewall/rules", rule)).ends_with("| Firewall-Regel konnte nicht gelöscht werden"));
  EXPECT_EQ(logs_.with_msg("failed to add firewall rule").size(), 1u);
}

TEST_F(FirewallTest, ToggleSendsOnlyTheSwitch) {
  agent_server(agent_one_, "panel", "standalone");
  // A missing "enabled" counts as false, so an empty object switches the firewall off.
  EXPECT_EQ(head(admin("POST", "/firewall/toggle", "{}")), "200 null | Firewall deaktiviert");
  EXPECT_EQ(head(admin("POST", "/firewall/toggle", R"({"enabled":true,"extra":"x"})")),
            "200 null | Firewall aktiviert");
  // The text "yes" is refused rather than converted, and leaves no call in the list below.
  EXPECT_EQ(admin("POST", "/firewall/toggle", R"({"enabled":"yes"})").status, 400);
  EXPECT_EQ(seen(agent_one_, "/api/v1/firewall"),
            (std::vector<std::string>{R"(POST /api/v1/firewall/toggle {"enabled":false})",
                                      R"(POST /api/v1/firewall/toggle {"enabled":true})"}));
  agent_one_.otherwise(failing());
  EXPECT_EQ(admin("POST", "/firewall/toggle", "{}").body,
            R"({"data":null,"error":"Firewall konnte nicht umgeschaltet werden","message":""})");
  EXPECT_EQ(logs_.with_msg("failed to toggle firewall").size(), 1u);
}

TEST_F(FirewallTest, GeoBlockKeepsTheCallerReachable) {
  agent_server(agent_one_, "panel", "standalone");
  agent_one_.on("POST", "/api/v1/firewall/geoip", data_reply(R"({"applied":true})"));
  // The caller's address is already in the list here, to show that it is appended regardless of
  // duplicates. Without that step a country block could shut out the very person setting it.
  auto r = admin("POST", "/firewall/geoip",
                 R"({"countries":["CN","ru"],"allow_ips":["127.0.0.1","10.0.0.0/8"],"mode":"block"})");
  EXPECT_EQ(r.body, R"({"data":{"applied":true},"error":null,"message":"GeoIP-Filter aktualisiert"})");
  r = admin("POST", "/firewall/geoip", R"j({"custom_bots":[{"name":"Scraper 1","source":"Mozilla/5.0 (compatible; X)"}]})j");
  EXPECT_EQ(r.status, 200) << r.body;
  // Fields that were not sent travel as null, except mode, which becomes empty text, and
  // allow_ips, which holds at least the caller's address. The unknown-to-known order of keys is
  // fixed by the handler.
  EXPECT_EQ(seen(agent_one_, "/api/v1/firewall"),
            (std::vector<std::string>{
                R"(POST /api/v1/firewall/geoip {"countries":["CN","ru"],"allow_ips":["127.0.0.1","10.0.0.0/8","127.0.0.1"],"mode":"block","bots":null,"custom_bots":null,"allow_acme":null})",
                R"j(POST /api/v1/firewall/geoip {"countries":null,"allow_ips":["127.0.0.1"],"mode":"","bots":null,"custom_bots":[{"name":"Scraper 1","source":"Mozilla/5.0 (compatible; X)"}],"allow_acme":null})j"}));

  // One bad value per field: a three-letter country, a network with trailing text, a mode with a
  // newline, a bot name with a blank, a source with a quote and an empty bot name.
  const std::string refused[] = {
      R"({"countries":["DEU"]})",
      R"({"allow_ips":["10.0.0.0/8; rm"]})",
      R"({"mode":"block\nallow"})",
      R"({"bots":["GPT Bot"]})",
      R"({"custom_bots":[{"name":"x","source":"a\"b"}]})",
      R"({"custom_bots":[{"name":"","source":"y"}]})",
  };
  for (const auto& body : refused) {
    r = admin("POST", "/firewall/geoip", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(text(json_of(r)["message"]), "Ungültiger GeoIP-Filter") << body;
  }
  // "C" plus a NUL is two characters long, so checking the length of a country code would not be
  // enough to refuse it.
  EXPECT_EQ(admin("POST", "/firewall/geoip", R"({"countries":["C\u0000"]})").status, 400);
  EXPECT_EQ(seen(agent_one_, "/api/v1/firewall").size(), 2u);

  // This route had its own reply set at the start of the test, so the failure is set on the route
  // itself.
  agent_one_.on("POST", "/api/v1/firewall/geoip", failing());
  EXPECT_TRUE(head(admin("POST", "/firewall/geoip", "{}")).ends_with("| GeoIP-Regeln konnten nicht angewendet werden"));
  EXPECT_EQ(logs_.with_msg("failed to apply geoip block-list").size(), 1u);
}

// --- fail2ban -------------------------------------------------------------------------

TEST_F(FirewallTest, JailsActOnThePanelRoleServer) {
  StandInAgent web;
  // Fail2ban routes without a server id look for a server with the panel role. With only a web
  // server present they answer 503, and their error body has no "data" key.
  agent_server(web, "web1", "web");
  // No server for the role "panel" yet: the web server does not count.
  auto r = admin("GET", "/fail2ban/jails");
  EXPECT_EQ(r.body, R"({"error":"no agent configured","message":"Kein Agent konfiguriert"})");
  EXPECT_EQ(admin("PUT", "/fail2ban/jails/sshd", "{}").status, 503);
  EXPECT_EQ(admin("DELETE", "/fail2ban/jails/sshd/bans/10.0.0.1").status, 503);

  // The role is a comma-separated list, and having "panel" as one of its items is enough.
  auto panel = agent_server(agent_one_, "panel", "web,panel");
  agent_one_.on("GET", "/api/v1/fail2ban/jails",
                data_reply(R"([{"name":"sshd","enabled":true,"maxretry":5,"bantime":600,"findtime":600,"active_bans":2}])"));
  r = admin("GET", "/fail2ban/jails");
  EXPECT_EQ(r.body,
            R"({"data":[{"name":"sshd","enabled":true,"maxretry":5,"bantime":600,"findtime":600,"active_bans":2}],"error":null,"message":"OK"})");
  // A null bantime is left out of what is sent on, so the agent receives only the value that was
  // really given.
  EXPECT_EQ(admin("PUT", "/fail2ban/jails/nginx-http-auth", R"({"maxretry":5,"bantime":null})").body,
            R"({"data":null,"error":null,"message":"OK"})");
  // An IPv6 address keeps its colons unescaped in the agent's path.
  EXPECT_EQ(admin("DELETE", "/fail2ban/jails/sshd/bans/2001:db8::7").body,
            R"({"data":null,"error":null,"message":"OK"})");
  EXPECT_EQ(seen(agent_one_, "/api/v1/fail2ban"),
            (std::vector<std::string>{"GET /api/v1/fail2ban/jails ",
                                      R"(PUT /api/v1/fail2ban/jails/nginx-http-auth {"maxretry":5})",
                                      "DELETE /api/v1/fail2ban/jails/sshd/bans/2001:db8::7 "}));
  EXPECT_TRUE(seen(web, "/api/v1/fail2ban").empty());

  struct Case {
    std::string method, path, body, answer;
  };
  const Case refused[] = {
      {"PUT", "/fail2ban/jails/ss%20hd", "{}", R"({"error":"invalid jail name","message":"Ungültiger Jail-Name"})"},
      {"PUT", "/fail2ban/jails/sshd%0A", "{}", R"({"error":"invalid jail name","message":"Ungültiger Jail-Name"})"},
      {"PUT", "/fail2ban/jails/..", "{}", R"({"error":"invalid jail name","message":"Ungültiger Jail-Name"})"},
      {"DELETE", "/fail2ban/jails/-x/bans/10.0.0.1", "", R"({"error":"invalid jail name","message":"Ungültiger Jail-Name"})"},
      {"DELETE", "/fail2ban/jails/sshd/bans/10.0.0.0%2F8", "", R"({"error":"invalid IP address","message":"Ungültige IP-Adresse"})"},
      {"DELETE", "/fail2ban/jails/sshd/bans/host.example", "", R"({"error":"invalid IP address","message":"Ungültige IP-Adresse"})"},
      {"PUT", "/fail2ban/jails/sshd", R"({"maxretry":"five"})", ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    r = admin(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
    auto o = json_of(r);
    // Firewall refusals carry "data" as null, whereas fail2ban refusals leave the key out.
    EXPECT_FALSE(o.contains("data"));
  }
  EXPECT_EQ(seen(agent_one_, "/api/v1/fail2ban").size(), 3u);
  EXPECT_EQ(text(json_of(admin("PUT", "/fail2ban/jails/sshd", R"({"maxretry":"five"})"))["message"]),
            "Bad Request");

  // The jail list was given its own reply earlier, so it is set to fail separately from the
  // fallback used by the other two routes.
  agent_one_.on("GET", "/api/v1/fail2ban/jails", failing());
  agent_one_.otherwise(failing());
  for (auto [method, path, message] :
       {std::tuple{"GET", "/fail2ban/jails", "Fail2ban-Abfrage fehlgeschlagen"},
        {"PUT", "/fail2ban/jails/sshd", "Fail2ban-Update fehlgeschlagen"},
        {"DELETE", "/fail2ban/jails/sshd/bans/10.0.0.1", "Unban fehlgeschlagen"}}) {
    // The tuple holds C strings. Wrapping them in std::string makes the comparison look at the
    // characters instead of the pointers, and allows the path to be joined with the query.
    r = admin(method, path + std::string("?server_id=") + std::to_string(panel.id),
              std::string(method) == "PUT" ? "{}" : "");
    EXPECT_EQ(r.status, 502) << path;
    auto o = json_of(r);
    EXPECT_EQ(text(o["message"]), message);
    EXPECT_FALSE(o.contains("data"));
  }
  EXPECT_EQ(logs_.with_msg("fail2ban unban failed").size(), 1u);
}

// An agent that cannot be reached is named to the caller as that alone:
// its address and port are the log line's.
TEST_F(FirewallTest, AnUnreachableAgentIsNotNamedByItsAddress) {
  auto panel = agent_server(agent_one_, "panel", "panel");
  // The row is changed after the server was registered, so that the connection itself fails
  // instead of the agent replying with an error.
  ASSERT_TRUE(pool().exec("UPDATE servers SET agent_url = 'https://127.0.0.1:1' WHERE id = $1",
                          {panel.id}));
  auto r = admin("GET", "/fail2ban/jails");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(r.body, R"({"error":"agent unreachable","message":"Fail2ban-Abfrage fehlgeschlagen"})");
  const auto lines = logs_.with_msg("fail2ban list jails failed");
  ASSERT_EQ(lines.size(), 1u);
  // The address has to stay in the log, since the reply no longer tells an operator which agent
  // could not be reached.
  EXPECT_NE(text(lines[0].at("error")).find("127.0.0.1"), std::string::npos) << text(lines[0].at("error"));
}

TEST_F(FirewallTest, WhitelistIsStoredAndPushedToEveryActiveServer) {
  StandInAgent second, failing_agent;
  agent_server(agent_one_, "panel", "standalone");
  agent_server(second, "web2", "web");
  agent_server(failing_agent, "web3", "web");
  failing_agent.on("POST", "/api/v1/fail2ban/whitelist", failing());
  // Inactive but sharing the second agent's URL: a push to it would appear there as an extra call
  // and raise the pushed count.
  server({.name = "retired", .hostname = "r.example", .agent_url = second.url(),
          .agent_token = "tok", .active = false});

  EXPECT_EQ(admin("GET", "/fail2ban/whitelist").body,
            R"({"data":{"ips":[],"client_ip":"127.0.0.1"},"error":null,"message":"OK"})");

  auto r = admin("PUT", "/fail2ban/whitelist",
                 R"({"ips":["10.0.0.1"," 10.0.0.1 ","","192.168.0.0/16"]})");
  // The list is cleaned before it is stored and sent. One failing agent does not undo the save or
  // stop the others; it is reported by server name, giving two pushed and one failed.
  EXPECT_EQ(r.body,
            R"({"data":{"ips":["10.0.0.1","192.168.0.0/16"],"pushed":2,"failed":["web3"]},"error":null,"message":"Whitelist gespeichert"})");
  EXPECT_EQ(whitelist(), "10.0.0.1\n192.168.0.0/16");
  const std::string pushed = R"(POST /api/v1/fail2ban/whitelist {"ips":["10.0.0.1","192.168.0.0/16"]})";
  EXPECT_EQ(seen(agent_one_, "/api/v1/fail2ban"), std::vector<std::string>{pushed});
  EXPECT_EQ(seen(second, "/api/v1/fail2ban"), std::vector<std::string>{pushed});
  EXPECT_EQ(logs_.with_msg("fail2ban whitelist push failed").size(), 1u);
  EXPECT_EQ(admin("GET", "/fail2ban/whitelist").body,
            R"({"data":{"ips":["10.0.0.1","192.168.0.0/16"],"client_ip":"127.0.0.1"},"error":null,"message":"OK"})");

  // A refused entry stores and pushes nothing.
  for (std::string bad : {"10.0.0.300", "host.example", "10.0.0.1\n10.0.0.2"}) {
    r = admin("PUT", "/fail2ban/whitelist", R"({"ips":["10.0.0.9",)" + json::encode(bad) + "]}");
    EXPECT_EQ(r.status, 400) << bad;
    auto o = json_of(r);
    EXPECT_EQ(text(o["error"]), "invalid IP/CIDR: " + bad);
    EXPECT_EQ(text(o["message"]), "Ungültige IP oder CIDR: " + bad);
    EXPECT_FALSE(o.contains("data"));
  }
  EXPECT_EQ(json_of(admin("PUT", "/fail2ban/whitelist", "[1]"))["message"], "Bad Request");
  EXPECT_EQ(whitelist(), "10.0.0.1\n192.168.0.0/16");
  EXPECT_EQ(seen(second, "/api/v1/fail2ban").size(), 1u);

  // An empty list is a real change: the setting becomes empty text and the agents are still
  // called, as they would otherwise keep the old addresses.
  r = admin("PUT", "/fail2ban/whitelist", R"({"ips":[]})");
  EXPECT_EQ(text(json_of(r)["data"].at("pushed")), "2");
  EXPECT_EQ(whitelist(), "");
  EXPECT_EQ(seen(second, "/api/v1/fail2ban").back(), R"(POST /api/v1/fail2ban/whitelist {"ips":[]})");

  failing_agent.on("POST", "/api/v1/fail2ban/whitelist", {});
  // A body without "ips" acts like an empty list and clears the whitelist. With all three agents
  // answering, "failed" is null and not an empty list.
  r = admin("PUT", "/fail2ban/whitelist", "{}");
  EXPECT_EQ(r.body, R"({"data":{"ips":[],"pushed":3,"failed":null},"error":null,"message":"Whitelist gespeichert"})");
}

}  // namespace
}  // namespace zorvik::testing
