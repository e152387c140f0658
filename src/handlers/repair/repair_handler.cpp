/*
 * Answers the repair routes from a shared registry: it lists the repairers' names, runs all of
 * them or runs one found by name. Both run routes read dry_run from the query and pass it on with
 * the request's call context.
 */
#include "handlers/repair/repair_handler.h"

#include <string>
#include <vector>

#include "handlers/common/answer.h"

namespace zorvik::handlers {

namespace {

struct RepairerName {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(RepairerName, (), (name))

struct RunAllAnswer {
  // dry_run repeats the mode that was used, so a reader can tell a trial from a real run.
  std::vector<zorvik::repair::Report> reports;
  bool completed = false;
  bool dry_run = false;
};
BOOST_DESCRIBE_STRUCT(RunAllAnswer, (), (reports, completed, dry_run))

// Only the exact value "true" asks for a dry run.
bool dry_run_of(const http::Context& c) { return c.query("dry_run") == "true"; }

}  // namespace

void RepairHandler::ListRepairers(http::Context& c) {
  std::vector<RepairerName> out;
  for (const auto& r : registry_->List()) out.push_back({r->Name()});
  c.ok(out);
}

void RepairHandler::RunAll(http::Context& c) {
  const bool dry_run = dry_run_of(c);
  auto res = registry_->RunAll(c.call_context(), dry_run);
  // The reports are moved out of res; completed is a separate member and stays readable.
  c.ok(RunAllAnswer{std::move(res.reports), res.completed, dry_run});
}

void RepairHandler::RunOne(http::Context& c) {
  const std::string name(c.param("name"));
  auto repairer = registry_->Find(name);
  if (!repairer) {
    const std::string message = "Repairer nicht gefunden: " + name;
    answer(c, Answer{404, "not_found", message});
    return;
  }
  auto report = repairer->Run(c.call_context(), dry_run_of(c));
  // Only a run that yields no report becomes a 500; whatever a report contains is answered as
  // success.
  if (!report) {
    const std::string error = shown(report.error());
    const std::string message = "Repair " + name + " fehlgeschlagen (Infrastruktur-Fehler)";
    answer_error(c, report.error(), {.log = "repair run failed", .internal = {500, error, message}},
                 {{"repairer", name}});
    return;
  }
  c.ok(*report);
}

}  // namespace zorvik::handlers
