// The mail server administration routes through the assembled API: each
// passes one call to the chosen server's stand-in agent.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/fleet_fixture.h"

namespace zorvik::testing {
namespace {

class MailConfigTest : public FleetTest {
 protected:
  // The role is "web" on purpose of the checks below: mail routes still reach such a server. With
  // active false the row exists but must not be chosen.
  models::Server add(const StandInAgent& a, std::string name, bool active = true) {
    return server({.name = name, .hostname = name + ".example", .agent_url = a.url(),
                   .agent_token = "tok", .roles = "web",
                   .agent_tls_fingerprint = a.fingerprint(), .active = active});
  }
  static std::vector<std::string> seen(const StandInAgent& a) {
    std::vector<std::string> out;
    for (const auto& c : calls(a)) out.push_back(c.method + " " + c.path);
    return out;
  }
};

struct Route {
  const char* method;
  const char* path;
  const char* body;
  // Same "METHOD path" form as seen() returns, because it is compared with those strings directly.
  const char* agent_call;
  const char* reply;       // the agent's answer on success
  const char* ok;          // head() of the success answer
  const char* data;        // its data, serialised
  const char* refused;     // head() when the agent answers 500
};

// Without a server_id the first active server serves, whatever its roles.
TEST_F(MailConfigTest, EveryRoutePassesThroughAndReportsTheAgentsRefusal) {
  StandInAgent a;
  add(a, "first");
  // The row order matters, since the body checks after the loop index into the call log. The stats
  // row differs from the rest: its data is reshaped, dropping "extra" and adding a null "rspamd",
  // and a failing agent gives 502 instead of 500.
  const Route routes[] = {
      {"GET", "/mail-config", "", "GET /api/v1/mail/config", R"({"data":{"myhostname":"mx","x":[1]}})",
       "200 null | ", R"({"myhostname":"mx","x":[1]})",
       "500 Mail-Configuration konnte nicht abgerufen werden | "},
      {"PUT", "/mail-config", R"({"b":2,"a":{"c":true}})", "PUT /api/v1/mail/config", "{}",
       "200 null | Mail-Configuration gespeichert", "null",
       "500 Mail-Configuration konnte nicht gespeichert werden | "},
      {"GET", "/mail-queue", "", "GET /api/v1/mail/queue", R"({"data":[{"id":"A1"},{"id":"B2"}]})",
       "200 null | ", R"([{"id":"A1"},{"id":"B2"}])", "500 Mail-Queue konnte nicht abgerufen werden | "},
      {"POST", "/mail-queue/flush", "", "POST /api/v1/mail/queue/flush", "{}",
       "200 null | Mail-Queue wird zugestellt", "null", "500 Mail-Queue konnte nicht geleert werden | "},
      {"DELETE", "/mail-queue/4F2A1B", "", "DELETE /api/v1/mail/queue/4F2A1B", "{}",
       "200 null | Queue-Eintrag gelöscht", "null",
       "500 Queue-Eintrag konnte nicht gelöscht werden | "},
      {"DELETE", "/mail-queue", "", "DELETE /api/v1/mail/queue", "{}",
       "200 null | Alle Queue-Einträge gelöscht", "null",
       "500 Mail-Queue konnte nicht geleert werden | "},
      {"PUT", "/mail-rspamd-actions", R"({"reject":15,"greylist":4,"add_header":6})",
       "PUT /api/v1/mail/rspamd-actions", "{}", "200 null | rspamd actions updated", "null",
       "500 rspamd-Configuration konnte nicht gespeichert werden | "},
      {"GET", "/mail-stats", "", "GET /api/v1/mail/stats",
       R"({"data":{"queue_size":3,"extra":1}})", "200 null | ", R"({"rspamd":null,"queue_size":3})",
       "502 agent: request GET /api/v1/mail/stats returned HTTP 500: broken | "
       "Mail-Statistiken nicht verfügbar"},
  };
  for (const Route& r : routes) {
    // Cuts the method off: "GET /api/v1/mail/stats" becomes "/api/v1/mail/stats".
    const std::string agent_path = std::string(r.agent_call).substr(std::string(r.agent_call).find(' ') + 1);
    a.on(std::string(r.method), agent_path, {.body = r.reply});
    auto got = admin(r.method, r.path, r.body);
    EXPECT_EQ(head(got), r.ok) << r.path;
    EXPECT_EQ(boost::json::serialize(json_of(got)["data"]), r.data) << r.path;
    // The same agent route now fails, so the second identical request must produce the refusal.
    a.on(std::string(r.method), agent_path, {.status = 500, .body = "broken"});
    auto refused = admin(r.method, r.path, r.body);
    EXPECT_EQ(head(refused), r.refused) << r.path;
    EXPECT_TRUE(json_of(refused)["data"].is_null()) << r.path;
    auto all = seen(a);
    // Stops the test before size() - 2 could wrap around on a short log.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], r.agent_call) << r.path;
    EXPECT_EQ(all.back(), r.agent_call) << r.path;
  }
  // The configuration object goes out unchanged; the actions as numbers.
  auto all = calls(a);
  // Each row makes two calls, success then failure, so row 1 starts at index 2. The text is
  // compared exactly: "a" now precedes "b", so key order may change while the content does not.
  EXPECT_EQ(all[2].body, R"({"a":{"c":true},"b":2})");
  // Row 6 starts at index 12. That holds only because all three thresholds are given, so no
  // configuration is fetched first.
  EXPECT_EQ(boost::json::parse(all[12].body),
            boost::json::parse(R"({"reject":15,"greylist":4,"add_header":6})"));
  EXPECT_EQ(logs_.with_msg("failed to delete mail queue entry").at(0).at("id"), "4F2A1B");
}

TEST_F(MailConfigTest, TheServerIdChoosesTheServerAndAWrongOneIsRefused) {
  StandInAgent a, b;
  add(a, "first");
  const auto second = add(b, "second");
  // Shares agent b with "second", so a call wrongly sent to the inactive server would raise b's
  // count.
  const auto off = add(b, "off", false);
  struct Case {
    std::string query;
    std::string expect;  // head() of the answer
    int on_a, on_b;      // calls each agent then has
  };
  // Counts are cumulative. Leading zeros still name the same server; text and negative numbers
  // give 400, while a well-formed id that is inactive or unknown gives 404.
  const std::vector<Case> cases = {
      {"", "200 null | ", 1, 0},
      {"?server_id=" + std::to_string(second.id), "200 null | ", 1, 1},
      {"?server_id=00" + std::to_string(second.id), "200 null | ", 1, 2},
      {"?server_id=abc", "400 ungültige server_id | ", 1, 2},
      {"?server_id=-1", "400 ungültige server_id | ", 1, 2},
      {"?server_id=" + std::to_string(off.id), "404 ", 1, 2},
      {"?server_id=999", "404 ", 1, 2},
  };
  for (const auto& cs : cases) {
    auto r = admin("GET", "/mail-queue" + cs.query);
    EXPECT_TRUE(head(r).starts_with(cs.expect)) << cs.query << " " << head(r);
    EXPECT_EQ(calls(a).size(), size_t(cs.on_a)) << cs.query;
    EXPECT_EQ(calls(b).size(), size_t(cs.on_b)) << cs.query;
  }
  // A refused choice sends nothing, also for the writes.
  for (const char* w : {"DELETE /mail-queue", "PUT /mail-config", "POST /mail-queue/flush"}) {
    const std::string s(w);
    // The body is a valid object, so the 400 can only come from the server_id.
    auto r = admin(s.substr(0, s.find(' ')), s.substr(s.find(' ') + 1) + "?server_id=x", "{}");
    EXPECT_EQ(head(r), "400 ungültige server_id | ") << w;
  }
  EXPECT_EQ(calls(a).size() + calls(b).size(), 3u);

  // Must stay last, as no server is active afterwards. With no id given and nothing to fall back
  // on, the answer is 503, not 404.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false"));
  EXPECT_EQ(head(admin("GET", "/mail-stats")), "503 no agent | ");
}

TEST_F(MailConfigTest, MissingRspamdThresholdsTakeTheServersCurrentOnes) {
  StandInAgent a;
  add(a, "first");
  // One threshold is a numeric string and one a fraction; "5" has to reach the agent as the number
  // 5.
  a.on("GET", "/api/v1/mail/config",
       {.body = R"({"data":{"rspamd_reject":18,"rspamd_greylist":"5","rspamd_add_header":7.5}})"});
  struct Case {
    const char* body;
    const char* expect;
    const char* sent;  // the body sent to the agent; empty for none
  };
  // The limits are checked after merging: reject 7 alone fails because the server's add_header 7.5
  // is not below it. An explicit 0 is not treated as missing; if it were, greylist would become 5
  // and 0 < 5 <= 5 < 10 would pass.
  const Case cases[] = {
      {R"({"reject":15,"greylist":4})", "200 null | rspamd actions updated",
       R"({"reject":15,"greylist":4,"add_header":7.5})"},
      {"{}", "200 null | rspamd actions updated", R"({"reject":18,"greylist":5,"add_header":7.5})"},
      {R"({"reject":7})", "400 thresholds must satisfy 0 < greylist <= add_header < reject | ", ""},
      {R"({"reject":10,"greylist":0,"add_header":5})",
       "400 thresholds must satisfy 0 < greylist <= add_header < reject | ", ""},
      {R"({"reject":"x"})", "400 ", ""},
  };
  for (const Case& cs : cases) {
    // Only calls after this point belong to the case, and among them only a PUT counts, since a
    // GET of the configuration may come first.
    const size_t before = calls(a).size();
    auto r = admin("PUT", "/mail-rspamd-actions", cs.body);
    EXPECT_TRUE(head(r).starts_with(cs.expect)) << cs.body << " " << head(r);
    std::string sent;
    for (size_t i = before; i < calls(a).size(); ++i)
      if (calls(a)[i].method == "PUT") sent = calls(a)[i].body;
    // Parsed only when a body is expected, because parsing an empty string throws.
    if (*cs.sent)
      EXPECT_EQ(boost::json::parse(sent), boost::json::parse(cs.sent)) << cs.body;
    else
      EXPECT_EQ(sent, "") << cs.body;
  }
  // The server's configuration lacks one: refused, nothing sent.
  a.on("GET", "/api/v1/mail/config", {.body = R"({"data":{"rspamd_reject":18}})"});
  const size_t before = calls(a).size();
  auto r = admin("PUT", "/mail-rspamd-actions", R"({"reject":15,"greylist":4})");
  EXPECT_EQ(head(r),
            "400 add_header missing and the server's mail config has no rspamd_add_header | ");
  // Exactly one new call, the read of the configuration, shows that the refusal came before any
  // PUT.
  EXPECT_EQ(seen(a).size(), before + 1);
  EXPECT_EQ(seen(a).back(), "GET /api/v1/mail/config");
}

TEST_F(MailConfigTest, AConfigThatIsNoObjectIsRefusedBeforeAnyCall) {
  StandInAgent a;
  a.strict();
  // An active server exists, so the refusal cannot stem from having no agent.
  add(a, "first");
  // Covers valid JSON of other kinds, an array, a string and a number, as well as the broken text
  // "{".
  for (const char* body : {"[1,2]", "\"text\"", "{", "42"}) {
    auto r = admin("PUT", "/mail-config", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_TRUE(json_of(r)["data"].is_null());
    EXPECT_EQ(json_of(r)["message"], "");
  }
  EXPECT_TRUE(calls(a).empty());
}

}  // namespace
}  // namespace zorvik::testing
