#pragma once
// ReadFaultTest: the routes whose reads are failed on purpose, one case at
// a time, each expected to answer its 500 with its error line, no agent
// call and no row changed in the tables watched.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/failure.h"
#include "db/sql.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"
#include "support/statement_faults.h"

namespace zorvik::testing {

class ReadFaultTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    // The middlewares' cached settings are read before any case: a case's
    // statement is then the first of its request a fault meets, and a lost
    // connection there is the request's first (its later calls fail with it).
    (void)call("GET", "/api/v1/admin/uptime/monitors", {}, {{"Authorization", auth_}});
  }
  void TearDown() override {
    database().faults().clear();
    FleetTest::TearDown();
  }

  struct Case {
    const char* name;
    std::string fragment;  // the statement that fails
    std::string method, target, body;
    std::string_view line;  // the error line logged
    int pass = 0;           // statements of the fragment that run first
    // The answer to a lost connection: the login tells its client to come
    // back (503).
    int lost_status = 500;
  };

  // Whether a line logged since line `from` holds text.
  bool logged(std::string_view text, size_t from = 0) const {
    const auto lines = logs_.lines();
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return true;
    return false;
  }
  std::string joined_logs() const {
    std::string out;
    for (const auto& l : logs_.lines()) out += l;
    return out;
  }

  // A digest of every row of the watched tables.
  std::string snapshot() {
    std::string out;
    for (const std::string& t : watched_) {
      auto rows = pool().exec(
          db::DynamicSql("SELECT md5(coalesce(string_agg(t::text, '|' ORDER BY t::text), '')) FROM ")
              .ident(t)
              .add(" t"));
      EXPECT_TRUE(rows) << t << ": " << rows.error().message();
      if (rows) out += t + "=" + std::string(rows->text(0, 0)) + " ";
    }
    return out;
  }

  // Statements holding fragment run `pass` times, then fail with e.
  void fail_after(const std::string& fragment, int pass, const Error& e) {
    if (pass == 0) return database().faults().fail(fragment, e);
    database().faults().before(fragment, [=, this] { fail_after(fragment, pass - 1, e); });
  }

  // Each case with a lost connection and with a refused statement: the
  // statement ran (and failed), the answer is a 5xx that states no fact
  // about the caller, the line is logged, the agent heard nothing and the
  // watched tables are as they were.
  void expect_each_fails(std::span<const Case> cases, const std::string& auth) {
    for (const Case& k : cases) {
      for (const Error& error : {ConnectionLost(), ServerError()}) {
        SCOPED_TRACE(std::string(k.name) + ", " + error.message());
        const std::string before = snapshot();
        const size_t agent_calls = calls(agent_).size();
        const size_t mark = logs_.lines().size();
        fail_after(k.fragment, k.pass, error);
        auto r = call(k.method, k.target, k.body, {{"Authorization", auth}});
        const int failed = database().faults().failed();
        database().faults().clear();
        EXPECT_GT(failed, 0) << "the statement named never ran";
        EXPECT_EQ(r.status, db::is_unavailable(error) ? k.lost_status : 500) << r.body;
        for (std::string_view word : {"forbidden", "no_subscription", "permission_denied",
                                      "not found", "not owned", "not permitted", "nicht erlaubt",
                                      "mail_disabled", "no server", "in use", "taken"})
          EXPECT_EQ(r.body.find(word), std::string::npos) << r.body;
        EXPECT_TRUE(logged(k.line, mark)) << joined_logs();
        EXPECT_EQ(calls(agent_).size(), agent_calls);
        EXPECT_EQ(snapshot(), before);
      }
    }
  }

  StandInAgent agent_;
  Hosting h_{pool()};
  // The tables whose rows no failed case may change; a suite adds its own.
  std::vector<std::string> watched_{"cron_jobs",  "mailboxes", "backup_schedules",
                                    "uptime_monitors", "domain_spam_settings", "audit_logs",
                                    "sites",      "domains",   "forwarders",
                                    "catch_alls", "databases"};
};

}  // namespace zorvik::testing
