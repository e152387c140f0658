// The servers' operating-system settings and the PHP versions of the fleet
// through the assembled routes, against stand-in agents.
#include <gtest/gtest.h>

#include <atomic>

#include "handlers/settings/settings_fixture.h"
#include "support/hosting.h"

namespace zorvik::testing {
namespace {

// Sends administrator requests for server settings and PHP versions and checks what is answered
// against what reached the agents. Each StandInAgent plays one server: it gives scripted answers
// and records its calls, so a test can tell which server was chosen and what was forwarded.
// Servers are addressed by id, and the tests count on ids following the order in which they are
// added, starting at 1. PHP installs run as background jobs, so wait_jobs has to come before a
// job's result is read. The steady clock is replaced by a counter that a test moves by hand.
class ServerSystemTest : public SettingsApiTest {
 protected:
  // The clock stands still at one hour plus seconds_, so time passes only when a test adds to the
  // counter. GoogleTest constructs the fixture before it calls SetUp, so the replacement is
  // already in place by then.
  ServerSystemTest() {
    clock_.steady = [this] {
      return std::chrono::steady_clock::time_point() + std::chrono::hours(1) +
             std::chrono::seconds(seconds_.load());
    };
  }

  // A failed ASSERT leaves only this helper, not the test that called it.
  void deactivate(uint64_t id) {
    ASSERT_TRUE(pool().exec("UPDATE servers SET active = false WHERE id = $1", {id}));
  }

  // Expects the job to exist. A test that wants the 404 of a dropped job has to call the route
  // directly.
  boost::json::value job(std::string_view id) {
    auto r = admin("GET", "/api/v1/admin/php-versions/jobs/" + std::string(id));
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r).at("data");
  }

  // Atomic, so that the clock can be read on another thread while the test moves it.
  std::atomic<int64_t> seconds_{0};
};

// The servers get the ids 1, 2 and 3 in the order they are added, and both the queries and
// deactivate(3) rely on that.
TEST_F(ServerSystemTest, ServerIdChoosesTheServer) {
  StandInAgent first, second;
  add_agent_server(first, "first");
  add_agent_server(second, "second");
  add_server("gone", "https://127.0.0.1:1");
  deactivate(3);
  first.on("GET", "/api/v1/server/settings", {.body = R"({"data":{"tz":"UTC","n":1}})"});

  struct Case {
    const char* query;
    int status;
    std::string error;
    const StandInAgent* reached;
  };
  // A missing or empty id means the first server, and leading zeros are accepted, so 002 is server
  // 2. Anything that isn't plain digits is a 400, including %2B3, which decodes to +3.
  // 18446744073709551616 is 2^64, one more than a 64-bit id can hold. 0 is a well-formed number
  // without a server, so it gets 404, as does the inactive server 3.
  const Case cases[] = {
      {"", 200, "", &first},
      {"?server_id=", 200, "", &first},
      {"?server_id=002", 200, "", &second},
      {"?server_id=abc", 400, "ungültige server_id", nullptr},
      {"?server_id=-1", 400, "ungültige server_id", nullptr},
      {"?server_id=%2B3", 400, "ungültige server_id", nullptr},
      {"?server_id=18446744073709551616", 400, "ungültige server_id", nullptr},
      {"?server_id=0", 404, "server 0 not found", nullptr},
      {"?server_id=3", 404, "server 3 (gone) is inactive", nullptr},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.query);
    // The agents keep their calls across the loop, so only the difference shows what this request
    // caused: one call to the expected agent and none to the other.
    const size_t before_first = calls(first).size(), before_second = calls(second).size();
    auto r = admin("GET", std::string("/api/v1/admin/settings/server-info") + cs.query);
    EXPECT_EQ(r.status, cs.status) << r.body;
    if (cs.status == 200) {
      EXPECT_EQ(parse(r).at("message"), "");
    } else {
      // Only the beginning is compared, so the error may carry more text after it.
      EXPECT_TRUE(error_of(r).starts_with(cs.error)) << r.body;
    }
    EXPECT_EQ(calls(first).size() - before_first, cs.reached == &first ? 1u : 0u);
    EXPECT_EQ(calls(second).size() - before_second, cs.reached == &second ? 1u : 0u);
  }
  // The body is compared as text, so key order counts: the agent sent tz before n, and the answer
  // has n first.
  auto r = admin("GET", "/api/v1/admin/settings/server-info");
  EXPECT_EQ(r.body, R"({"data":{"n":1,"tz":"UTC"},"error":null,"message":""})");

  // Here the server is chosen by a number in the body. It is used for routing only, and the agent
  // receives the timezone without server_id.
  auto tz = admin("PUT", "/api/v1/admin/settings/timezone",
                  R"({"timezone":"Europe/Berlin","server_id":2})");
  ASSERT_EQ(tz.status, 200) << tz.body;
  EXPECT_EQ(parse(tz).at("message"), "Zeitzone aktualisiert");
  ASSERT_EQ(calls(second).back().path, "/api/v1/server/settings/timezone");
  EXPECT_EQ(calls(second).back().body, R"({"timezone":"Europe/Berlin"})");

  // An empty timezone and a missing hostname are refused before an agent is called, so the total
  // must stay the same.
  const size_t seen = calls(first).size() + calls(second).size();
  EXPECT_EQ(admin("PUT", "/api/v1/admin/settings/timezone", R"({"timezone":"","server_id":2})")
                .status,
            400);
  EXPECT_EQ(admin("PUT", "/api/v1/admin/settings/hostname", R"({"server_id":1})").status, 400);
  EXPECT_EQ(calls(first).size() + calls(second).size(), seen);

  first.on("PUT", "/api/v1/server/settings/hostname", {.status = 500, .body = "{}"});
  // Without server_id this goes to the first server, whose 500 was just scripted. The caller sees
  // a fixed text, and the failure is logged.
  auto host = admin("PUT", "/api/v1/admin/settings/hostname", R"({"hostname":"h.example"})");
  EXPECT_EQ(host.status, 500);
  EXPECT_EQ(error_of(host), "Hostname konnte nicht gesetzt werden");
  EXPECT_EQ(logs_.with_msg("failed to set hostname").size(), 1u);
}

TEST_F(ServerSystemTest, DefaultServerPassThrough) {
  StandInAgent agent;
  add_agent_server(agent);
  agent.on("GET", "/api/v1/web/config", {.body = R"({"data":{"gzip":true}})"});
  agent.on("GET", "/api/v1/system/mysql-remote", {.body = R"({"data":{"enabled":true}})"});

  EXPECT_EQ(admin("GET", "/api/v1/admin/settings/web").body,
            R"({"data":{"gzip":true},"error":null,"message":""})");
  // Valid JSON is not enough; an array is refused where an object is expected.
  EXPECT_EQ(admin("PUT", "/api/v1/admin/settings/web", "[1]").status, 400);
  auto web = admin("PUT", "/api/v1/admin/settings/web", "{}");
  EXPECT_EQ(web.body, R"({"data":null,"error":null,"message":"Webserver-Configuration aktualisiert"})");
  EXPECT_EQ(calls(agent).back().body, "{}");

  // Unlike the web configuration, which forwards {} unchanged, this route fills in the missing
  // flag and sends enabled as false. Each calls(agent).back() has to be read before the next
  // request replaces it as the latest call.
  ASSERT_EQ(admin("PUT", "/api/v1/admin/settings/security/updates", "{}").status, 200);
  EXPECT_EQ(calls(agent).back().path, "/api/v1/security/updates");
  EXPECT_EQ(calls(agent).back().body, R"({"enabled":false})");
  ASSERT_EQ(admin("PUT", "/api/v1/admin/settings/security/ssh", R"({"port":2222})").status, 200);
  EXPECT_EQ(calls(agent).back().body, R"({"port":2222})");

  EXPECT_EQ(admin("GET", "/api/v1/admin/settings/mysql-remote").body,
            R"({"data":{"enabled":true},"error":null,"message":""})");
  auto put = admin("PUT", "/api/v1/admin/settings/mysql-remote", R"({"enabled":true})");
  EXPECT_EQ(put.body, R"({"data":null,"error":null,"message":"MySQL Remote-Zugriff aktualisiert"})");
  // The method is compared too, because the agent's GET and PUT share one path and the last call
  // could otherwise be the earlier read.
  EXPECT_EQ(calls(agent).back().method + " " + calls(agent).back().body, R"(PUT {"enabled":true})");

  // The MySQL routes show the agent's own error text.
  agent.on("GET", "/api/v1/system/mysql-remote", {.status = 500, .body = "boom"});
  // A failed read still carries usable data, enabled as false, next to the error.
  auto failed = parse(admin("GET", "/api/v1/admin/settings/mysql-remote"));
  EXPECT_EQ(failed.at("data"), (boost::json::object{{"enabled", false}}));
  EXPECT_TRUE(failed.at("error").as_string().starts_with("agent: request GET /api/v1/system/mysql-remote returned HTTP 500"));
}

TEST_F(ServerSystemTest, NoActiveServer) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* error;
  };
  // The rows also fix the order of the checks. For settings/web the server is looked up first, so
  // even "not json" gives 503. For mysql-remote the body is parsed first: "not json" gives 400,
  // and only the valid {} gets as far as the 503.
  const Case cases[] = {
      {"GET", "/api/v1/admin/settings/server-info", "", 503, "Kein Agent verbunden"},
      {"PUT", "/api/v1/admin/settings/timezone", R"({"timezone":"UTC"})", 503, "Kein Agent verbunden"},
      {"GET", "/api/v1/admin/settings/web", "", 503, "Kein Agent verbunden"},
      {"PUT", "/api/v1/admin/settings/web", "not json", 503, "Kein Agent verbunden"},
      {"GET", "/api/v1/admin/settings/security", "", 503, "Kein Agent verbunden"},
      {"PUT", "/api/v1/admin/settings/security/updates", "{}", 503, "Kein Agent verbunden"},
      {"PUT", "/api/v1/admin/settings/mysql-remote", "not json", 400, nullptr},
      {"PUT", "/api/v1/admin/settings/mysql-remote", "{}", 503, "kein Agent erreichbar"},
      {"POST", "/api/v1/admin/php-versions/install", R"({"version":"8.3"})", 503,
       "kein Agent erreichbar"},
      {"DELETE", "/api/v1/admin/php-versions/8.3", "", 503, "kein Agent erreichbar"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(std::string(cs.method) + " " + cs.path + " " + cs.body);
    auto r = admin(cs.method, cs.path, cs.body);
    EXPECT_EQ(r.status, cs.status) << r.body;
    if (cs.error) {
      EXPECT_EQ(error_of(r), cs.error);
    }
  }
  // These reads don't fail without a server. They answer with an empty value and a null error:
  // enabled as false here, and an empty list for the PHP routes below.
  EXPECT_EQ(admin("GET", "/api/v1/admin/settings/mysql-remote").body,
            R"({"data":{"enabled":false},"error":null,"message":""})");
  for (const char* path : {"/api/v1/admin/php-versions/available", "/api/v1/admin/php-versions/8.3/modules"})
    EXPECT_EQ(admin("GET", path).body, R"({"data":[],"error":null,"message":""})") << path;
}

TEST_F(ServerSystemTest, PHPInstallOverTheFleet) {
  StandInAgent first;
  // Stands for a server that is registered and active but can't be reached, so that one target of
  // the install fails.
  RefusingPort dead;
  add_agent_server(first, "alpha");
  add_server("beta", dead.url());

  // The server_id in the body has no effect: the job still counts both servers, and alpha receives
  // only the version.
  auto r = admin("POST", "/api/v1/admin/php-versions/install", R"({"version":"8.3","server_id":1})");
  ASSERT_EQ(r.status, 202) << r.body;
  auto started = parse(r);
  EXPECT_EQ(started.at("message"), "PHP 8.3 Installation gestartet auf 2 Server(n)");
  EXPECT_EQ(started.at("data").at("total_servers"), 2);
  const std::string id(started.at("data").at("job_id").as_string());
  EXPECT_TRUE(id.starts_with("php-8.3-")) << id;
  // The 202 is answered while the install may still be running, so the job's final state can be
  // read only after this wait.
  wait_jobs();

  // One failed server makes the whole job an error, but completed counts failures too and reaches
  // 2 of 2. The error text begins with the name of the server it came from.
  auto j = job(id);
  EXPECT_EQ(j.at("status"), "error");
  EXPECT_EQ(j.at("completed"), 2);
  EXPECT_EQ(j.at("total_servers"), 2);
  EXPECT_EQ(j.at("current_server"), "");
  ASSERT_EQ(j.at("errors").as_array().size(), 1u);
  EXPECT_TRUE(j.at("errors").at(0).as_string().starts_with("beta: ")) << j;
  ASSERT_EQ(calls(first).size(), 1u);
  EXPECT_EQ(calls(first)[0].path, "/api/v1/php-versions/install");
  EXPECT_EQ(calls(first)[0].body, R"({"version":"8.3"})");

  // All targets good: done, and no errors key at all.
  deactivate(2);
  // With beta inactive, alpha is the only target left.
  auto ok = parse(admin("POST", "/api/v1/admin/php-versions/install", R"({"version":"8.4"})"));
  wait_jobs();
  auto done = job(std::string(ok.at("data").at("job_id").as_string()));
  EXPECT_EQ(done.at("status"), "done");
  EXPECT_FALSE(done.as_object().contains("errors")) << done;

  // Kept five minutes after its end, then dropped.
  seconds_ += 299;
  // The clock has not moved since the job ended, so its age is now 299 seconds, one short of the
  // limit.
  EXPECT_EQ(admin("GET", "/api/v1/admin/php-versions/jobs/" + id).status, 200);
  // 299 + 2 = 301 seconds, past the limit of 300. The read at 299 did not extend the job's life.
  seconds_ += 2;
  auto gone = admin("GET", "/api/v1/admin/php-versions/jobs/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(error_of(gone), "job not found");

  EXPECT_EQ(admin("POST", "/api/v1/admin/php-versions/install", R"({"version":""})").status, 400);
  EXPECT_EQ(admin("POST", "/api/v1/admin/php-versions/install", "{}").status, 400);
}

TEST_F(ServerSystemTest, PHPListsAndRemoval) {
  StandInAgent first, second;
  second.strict();
  add_agent_server(first, "alpha");
  add_agent_server(second, "beta");
  first.on("GET", "/api/v1/php-versions/available", {.body = R"({"data":["8.2","8.3"]})"});
  first.on("GET", "/api/v1/php-versions/8.3/modules", {.body = R"({"data":["gd"]})"});

  EXPECT_EQ(admin("GET", "/api/v1/admin/php-versions/available").body,
            R"({"data":["8.2","8.3"],"error":null,"message":"OK"})");
  EXPECT_EQ(admin("GET", "/api/v1/admin/php-versions/8.3/modules").body,
            R"({"data":["gd"],"error":null,"message":"OK"})");
  first.on("GET", "/api/v1/php-versions/available", {.status = 502, .body = "down"});
  // A failing agent gives an empty list together with the error text, so a reader of data still
  // finds an array.
  auto failed = parse(admin("GET", "/api/v1/admin/php-versions/available"));
  EXPECT_EQ(failed.at("data"), boost::json::array());
  EXPECT_TRUE(failed.at("error").as_string().starts_with("agent: request GET")) << failed;

  // The refusal below names an exact number of sites, so rows from elsewhere must be gone first.
  // CASCADE also empties the tables that refer to sites.
  ASSERT_TRUE(pool().exec("TRUNCATE sites CASCADE"));
  Hosting h(pool());
  auto sub = h.subscription(h.customer(), h.package());
  h.add("site", sub, 2);
  // Puts both sites on 8.1 and makes only those with an even id active. With two consecutive ids
  // that is one active and one inactive site, and the expected count of 2 shows that inactive
  // sites block a removal too.
  ASSERT_TRUE(pool().exec("UPDATE sites SET php_version = $1, active = (id % 2 = 0)", {"8.1"}));
  const size_t before = calls(first).size();
  first.strict();
  auto in_use = admin("DELETE", "/api/v1/admin/php-versions/8.1");
  EXPECT_EQ(in_use.status, 409);
  EXPECT_EQ(in_use.body,
            R"({"data":null,"error":"version_in_use","message":"PHP 8.1 wird noch von 2 Sites genutzt"})");
  // The refusal comes from the database alone; no agent was asked to remove anything.
  EXPECT_EQ(calls(first).size(), before);
  first.strict(false);

  // No site uses 7.4, so the removal goes through.
  auto removed = admin("DELETE", "/api/v1/admin/php-versions/7.4");
  EXPECT_EQ(removed.body, R"({"data":null,"error":null,"message":"PHP 7.4 deinstalliert"})");
  EXPECT_EQ(calls(first).back().method + " " + calls(first).back().path,
            "DELETE /api/v1/php-versions/7.4");
  // Lists and removal go to the first server only, whereas an install goes to every active one.
  EXPECT_TRUE(calls(second).empty());
}

}  // namespace
}  // namespace zorvik::testing
