// The reseller plan catalogue: defaults, booleans sent false, the database's
// own refusals, replace-on-update and the delete guard.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "db/record.h"
#include "models/customers.h"
#include "support/eventually.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"

namespace zorvik::testing {
namespace {

// Drives the plan routes through admin() and checks the answer's status, error and message, then
// the stored rows where a refusal must leave them untouched. SetUp empties the plan table before
// each test, so counts and list positions can be exact. Plans go in either by POST, when creation
// itself is under test, or directly through h_ when they are only a starting point. The concurrent
// test adds a transaction of its own that holds row locks to force the order of events.
class ResellerPlansTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    // CASCADE also empties the tables that reference plans by foreign key, which PostgreSQL would
    // otherwise refuse to leave dangling. The fatal assertion keeps a test from running on
    // leftover rows.
    ASSERT_TRUE(pool().exec_script("TRUNCATE reseller_plans RESTART IDENTITY CASCADE"));
  }
  Hosting h_{pool()};
};

TEST_F(ResellerPlansTest, CreateStoresDefaultsAndWhatWasSent) {
  // The rows share one table and run in order: the second "Kein DNS" is a conflict only because an
  // earlier row stored that name.
  struct Case {
    std::string body;
    int status;
    std::string check;  // "key=value" of the stored plan, or the start of the error
  } cases[] = {
      {R"({"name":"Nur Name"})", 201, "overuse_policy=\"block\""},
      {R"({"name":"Nur Name 2"})", 201, "allow_dns=true"},
      {R"({"name":"Nur Name 3"})", 201, "allow_ssh=false"},
      {R"({"name":"Kein DNS","allow_dns":false})", 201, "allow_dns=false"},
      {R"({"name":"Overselling","allow_overselling":true,"max_sites":5})", 201, "allow_overselling=true"},
      {R"({"name":"PMA aus","allow_phpmyadmin":false})", 201, "allow_phpmyadmin=false"},
      {R"({"name":"Notify","overuse_policy":"notify"})", 201, "overuse_policy=\"notify\""},
      {R"({"name":"Kein DNS"})", 409, "name already in use"},
      {R"({"name":"Schlecht","overuse_policy":"sometimes"})", 400, "invalid overuse_policy"},
      {R"({"name":"Schlecht","overuse_policy":"Block"})", 400, "invalid overuse_policy"},
      {R"({"name":"Negativ","max_sites":-1})", 400, "invalid max_sites"},
      {R"({"name":""})", 400, "Key: 'resellerPlanRequest.name'"},
      {R"({"max_sites":3})", 400, "Key: 'resellerPlanRequest.name'"},
      {"{", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = admin("POST", "/reseller-plans", c.body);
    // Fatal, since a create that went wrong would also spoil the later rows and the final count.
    ASSERT_EQ(r.status, c.status) << r.body;
    auto o = json_of(r);
    if (c.status == 201) {
      EXPECT_EQ(text(o["message"]), "Erstellt");
      auto& d = o["data"].as_object();
      // Splits at the first '='. The right side is compared with serialized JSON, so strings keep
      // their quotes and booleans do not: overuse_policy="block" gives the key overuse_policy and
      // the value "block" with its quotes.
      const auto eq = c.check.find('=');
      EXPECT_EQ(boost::json::serialize(d[c.check.substr(0, eq)]), c.check.substr(eq + 1)) << r.body;
      // No row sends max_customers, so this pins its default.
      EXPECT_EQ(d["max_customers"].as_int64(), 0);
    } else {
      EXPECT_TRUE(o["data"].is_null());
      // A prefix match, so the empty check of the malformed body "{" accepts any error text; that
      // row pins only the status and the empty message.
      EXPECT_TRUE(text(o["error"]).starts_with(c.check)) << r.body;
      EXPECT_EQ(text(o["message"]),
                c.status == 409 ? "Ein Reseller-Plan mit diesem Namen existiert bereits" : "");
      // What the database said stays on the log line.
      EXPECT_EQ(r.body.find("SQLSTATE"), std::string::npos) << r.body;
    }
  }
  auto list = json_of(admin("GET", "/reseller-plans"));
  // Seven rows expect 201; the seven refused ones must have stored nothing.
  EXPECT_EQ(list["data"].as_array().size(), 7u);
  // The first plan created comes first. A list sorted by name would start with "Kein DNS".
  EXPECT_EQ(text(list["data"].as_array()[0].at("name")), "Nur Name");
}

TEST_F(ResellerPlansTest, UpdateReplacesLimitsAndKeepsUnsentFlags) {
  auto r = admin("POST", "/reseller-plans",
                 R"({"name":"Pro","max_sites":10,"allow_dns":false,"overuse_policy":"allow"})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string path = "/reseller-plans/" + std::to_string(json_of(r)["data"].at("id").as_int64());
  // Sends the name alone, to separate the two kinds of field: the limit max_sites falls from 10 to
  // 0, while allow_dns stays false and overuse_policy stays "allow".
  r = admin("PUT", path, R"({"name":"Pro 2"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Copies the object, because json_of() returns a temporary that is gone after this statement.
  auto d = json_of(r)["data"].as_object();
  EXPECT_EQ(text(json_of(r)["message"]), "Aktualisiert");
  EXPECT_EQ(text(d["name"]), "Pro 2");
  EXPECT_EQ(d["max_sites"].as_int64(), 0);
  EXPECT_FALSE(d["allow_dns"].as_bool());
  EXPECT_EQ(text(d["overuse_policy"]), "allow");
  // The reverse case: flags that are sent do change, in both directions.
  r = admin("PUT", path, R"({"name":"Pro 2","allow_dns":true,"allow_ssl":false})");
  d = json_of(r)["data"].as_object();
  EXPECT_TRUE(d["allow_dns"].as_bool());
  EXPECT_FALSE(d["allow_ssl"].as_bool());
  // An id that is no number is answered like an unknown one, and a name of a single space counts
  // as missing.
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  } refusals[] = {{"/reseller-plans/999", R"({"name":"x"})", 404, "not found"},
                  {"/reseller-plans/abc", R"({"name":"x"})", 404, "not found"},
                  {path, R"({"name":" "})", 400, "Key: 'resellerPlanRequest.name' Error:Field validation for 'name' failed on the 'required' tag"}};
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.path + c.body);
    auto x = admin("PUT", c.path, c.body);
    EXPECT_EQ(x.status, c.status) << x.body;
    EXPECT_EQ(text(json_of(x)["error"]), c.error);
  }
}

// What the answer must not carry of the database's refusal.
void expect_no_driver_text(const HttpResponse& r) {
  for (std::string_view word : {"SQLSTATE", "duplicate key", "idx_reseller_plans_name", "ERROR"})
    EXPECT_EQ(r.body.find(word), std::string::npos) << word << ": " << r.body;
}

TEST_F(ResellerPlansTest, ANameAnotherPlanHasIsAConflict) {
  const auto a = h_.plan();
  const auto b = h_.plan();
  // Reads the row afresh on each call, so it shows what the database holds now. The id must exist,
  // because the result is dereferenced unchecked.
  const auto stored_name = [&](uint64_t id) { return db::find<models::ResellerPlan>(pool(), id)->name; };
  const std::string taken = stored_name(a.id);
  // max_sites travels along so that a partly applied update would show: after the 409 neither the
  // name nor the limit may have changed.
  auto r = admin("PUT", "/reseller-plans/" + std::to_string(b.id),
                 R"({"name":")" + taken + R"(","max_sites":4})");
  EXPECT_EQ(r.status, 409) << r.body;
  auto o = json_of(r);
  EXPECT_TRUE(o["data"].is_null());
  EXPECT_EQ(text(o["error"]), "name already in use");
  EXPECT_EQ(text(o["message"]), "Ein Reseller-Plan mit diesem Namen existiert bereits");
  expect_no_driver_text(r);
  EXPECT_NE(stored_name(b.id), taken);
  EXPECT_EQ(db::find<models::ResellerPlan>(pool(), b.id)->max_sites, b.max_sites);
  // Its own name again is no conflict.
  r = admin("PUT", "/reseller-plans/" + std::to_string(a.id), R"({"name":")" + taken + R"("})");
  EXPECT_EQ(r.status, 200) << r.body;
}

// Two renames to one name at the same moment: both have read their plan
// before either writes, one wins and the other is told the name is taken.
TEST_F(ResellerPlansTest, TwoRenamesToOneNameAtOnceGiveOneConflict) {
  const auto a = h_.plan();
  const auto b = h_.plan();
  // locked tells the test that the holder has its row locks; release tells the holder to end its
  // transaction and let them go.
  std::promise<void> locked, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    auto st = pool().transaction([&](db::Tx& tx) -> Status {
      // FOR UPDATE blocks writers of both rows but not plain reads, so each request can load its
      // plan and then has to stop at its own UPDATE.
      auto r = tx.exec("SELECT id FROM reseller_plans WHERE id = ANY($1) FOR UPDATE",
                       {std::vector<int64_t>{int64_t(a.id), int64_t(b.id)}});
      // Signalled even if the query failed, otherwise the main thread would wait forever; the
      // error is returned after the release.
      locked.set_value();
      released.wait();
      return r ? Status{} : fail(r.error());
    });
    EXPECT_TRUE(st) << st.error().message();
  });
  locked.get_future().wait();
  // Each thread writes only its own response, and both are read only after the joins.
  HttpResponse first, second;
  std::thread ta([&] { first = admin("PUT", "/reseller-plans/" + std::to_string(a.id), R"({"name":"Gleich"})"); });
  std::thread tb([&] { second = admin("PUT", "/reseller-plans/" + std::to_string(b.id), R"({"name":"Gleich"})"); });
  // Until both writes wait for their row.
  const bool waiting = Eventually([&] {
    // Counts sessions of this database that wait on a lock; two means both renames have reached
    // their write. A failed or empty query counts as not yet.
    auto n = pool().exec(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
        "AND wait_event_type = 'Lock'");
    return n && !n->empty() && n->get<int64_t>(0, 0) >= 2;
  }, std::chrono::seconds(10));
  // Release and joins come before the assertion on waiting: returning early with joinable threads
  // would terminate the process, and the holder would never finish.
  release.set_value();
  ta.join();
  tb.join();
  holder.join();
  ASSERT_TRUE(waiting);
  // Either request may win, so the statuses are compared without regard to order.
  std::multiset<int> statuses{first.status, second.status};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 409})) << first.body << "\n" << second.body;
  const HttpResponse& lost = first.status == 409 ? first : second;
  EXPECT_EQ(text(json_of(lost)["error"]), "name already in use");
  expect_no_driver_text(lost);
  auto n = pool().exec("SELECT count(*) FROM reseller_plans WHERE name = 'Gleich'");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->get<int64_t>(0, 0), 1);
}

TEST_F(ResellerPlansTest, APlanInUseIsNotDeleted) {
  auto plan = h_.plan();
  auto other = h_.plan();
  auto reseller = h_.reseller(plan.id);
  const std::string path = "/reseller-plans/" + std::to_string(plan.id);
  auto r = admin("DELETE", path);
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(text(json_of(r)["error"]), "plan in use");
  EXPECT_EQ(text(json_of(r)["message"]), "Dieser Plan wird noch von Resellern verwendet");
  // Moving the only reseller to the other plan removes the reference that blocked the delete.
  ASSERT_TRUE(db::update_id<models::Reseller>(pool(), reseller.id,
                                              {{&models::Reseller::reseller_plan_id, other.id}}));
  // Deleting an id that does not exist is answered like a real delete, so repeating the request
  // does no harm.
  for (std::string p : {path, std::string("/reseller-plans/999")}) {
    r = admin("DELETE", p);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(text(json_of(r)["message"]), "Gelöscht");
  }
  EXPECT_FALSE(db::find<models::ResellerPlan>(pool(), plan.id));
}

}  // namespace
}  // namespace zorvik::testing
