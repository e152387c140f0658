// The registry's order, look-up and full run, and the report's JSON shape.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "json/json.h"
#include "repair/registry.h"

namespace zorvik::repair {
namespace {

// Tests the registry with scripted repairers that either return a fixed report or fail outright,
// and tests the JSON shape of reports. All scripted repairers of a test count into one shared
// counter, which shows how many of them ran. The difference that matters is between an error
// inside a report, after which a full run goes on, and a failed Result, which ends it.
class Scripted final : public Repairer {
 public:
  // The counter is borrowed, so it has to outlive the repairer. The tests declare it before the
  // registry for that reason.
  Scripted(std::string name, bool infra_failure, std::atomic<int>* runs)
      : name_(std::move(name)), infra_failure_(infra_failure), runs_(runs) {}
  const std::string& Name() const override { return name_; }
  Result<Report> Run(const CallContext&, bool dry_run) const override {
    // Counted before the failure branch, so a repairer that fails still counts as run.
    ++*runs_;
    if (infra_failure_) return fail("load active sites: connection lost");
    Pass pass(name_, dry_run);
    // Unchanged is not set here. Finish works it out from the other figures, as 3 - 1 - 1 = 1.
    pass.report().planned = 3;
    pass.report().written = 1;
    pass.report().add_error("u1 (a.example)", "no agent for server 7");
    return pass.Finish();
  }

 private:
  std::string name_;
  bool infra_failure_;
  std::atomic<int>* runs_;
};

TEST(RepairRegistry, ListAndFindKeepOrderAndExactNames) {
  std::atomic<int> runs = 0;
  Registry reg;
  for (auto n : {"RepairTLS", "RepairGhostSites", "RepairSSL"})
    reg.Register(std::make_shared<Scripted>(n, false, &runs));
  std::vector<std::string> names;
  for (auto& r : reg.List()) names.push_back(r->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"RepairTLS", "RepairGhostSites", "RepairSSL"}));
  ASSERT_NE(reg.Find("RepairSSL"), nullptr);
  EXPECT_EQ(reg.Find("RepairSSL")->Name(), "RepairSSL");
  // Near misses in case, an empty name and a trailing space must all give a null pointer: the
  // look-up neither folds nor trims.
  for (auto n : {"RepairTls", "repairssl", "", "RepairSSL "}) EXPECT_EQ(reg.Find(n), nullptr) << n;
  // Listing and finding must not start a repair.
  EXPECT_EQ(runs, 0);
}

TEST(RepairRegistry, RunAllStopsAtTheFirstInfrastructureFailure) {
  std::atomic<int> runs = 0;
  Registry reg;
  reg.Register(std::make_shared<Scripted>("A", false, &runs));
  reg.Register(std::make_shared<Scripted>("B", false, &runs));
  reg.Register(std::make_shared<Scripted>("C", true, &runs));
  reg.Register(std::make_shared<Scripted>("D", false, &runs));
  auto res = reg.RunAll(CallContext::background(), true);
  EXPECT_FALSE(res.completed);
  // A, B and C ran, and D after the failure did not. A and B each report an entity error, which
  // does not stop the run.
  EXPECT_EQ(runs, 3);
  // The failed repairer returned no report, so the registry adds one for it, with zero counts, the
  // dry-run flag and the message under the entity "infrastructure".
  ASSERT_EQ(res.reports.size(), 3u);
  const Report& failed = res.reports[2];
  EXPECT_EQ(failed.name, "C");
  EXPECT_EQ(failed.planned + failed.written + failed.unchanged, 0);
  EXPECT_TRUE(failed.dry_run);
  EXPECT_EQ(json::encode(failed.errors),
            R"j([{"entity":"infrastructure","message":"load active sites: connection lost"}])j");
  auto text = json::encode(failed);
  // An empty list of diffs is left out of the JSON altogether.
  EXPECT_EQ(text.find("\"diffs\""), std::string::npos) << text;

  // The counter is reset because the second registry reports into the same one.
  runs = 0;
  Registry ok;
  ok.Register(std::make_shared<Scripted>("A", false, &runs));
  ok.Register(std::make_shared<Scripted>("B", false, &runs));
  auto all = ok.RunAll(CallContext::background(), false);
  EXPECT_TRUE(all.completed);
  ASSERT_EQ(all.reports.size(), 2u);
  // planned 3 - written 1 - one error
  EXPECT_EQ(all.reports[0].unchanged, 1);
  EXPECT_FALSE(all.reports[0].dry_run);
}

TEST(RepairReport, JsonKeysInOrderWithNullErrorsAndOmittedParts) {
  Report r;
  r.name = "RepairNginxVhosts";
  r.planned = 1;
  r.unchanged = 1;
  r.dry_run = true;
  r.duration_ns = 5;
  // Errors that were never added are written as null, unlike diffs, whose key is missing when
  // there are none.
  EXPECT_EQ(json::encode(r),
            R"j({"name":"RepairNginxVhosts","planned":1,"written":0,"unchanged":1,)j"
            R"j("errors":null,"dry_run":true,"duration_ns":5})j");
  r.add_diff("u (a.example)", "vhost would be re-rendered from DB state");
  r.add_diff("site_id=4 path=/x", "why",
             Action{.label_key = "settings.repair.htpasswd_recreate",
                    .method = "GET",
                    .url = "/admin/sites/4/protected-dirs"});
  // The action key appears only in the diff that was given one.
  EXPECT_EQ(json::encode(r.diffs),
            R"j([{"entity":"u (a.example)","reason":"vhost would be re-rendered from DB state"},)j"
            R"j({"entity":"site_id=4 path=/x","reason":"why","action":{"label_key":)j"
            R"j("settings.repair.htpasswd_recreate","method":"GET",)j"
            R"j("url":"/admin/sites/4/protected-dirs"}}])j");
}

}  // namespace
}  // namespace zorvik::repair
