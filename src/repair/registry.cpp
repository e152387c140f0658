/*
 * Keeps the books for the repairers: the report they fill, the pass that times it and works out
 * its totals, and the registry that runs them in turn. A repairer opens a Pass, writes through
 * report() and ends it once with Finish or Close, which moves the report out. RunAll gathers these
 * reports until a Run returns an error. The repairer list is guarded by mu_, taken exclusively to
 * register and shared to read.
 */
#include "repair/registry.h"

#include <mutex>

#include "log/log.h"

namespace zorvik::repair {

using json::Field;
using json::kOmitEmpty;

// The pointer is never read; its type alone selects the overload. The array is static because the
// returned span only refers to it.
std::span<const Field> zorvik_json_fields(const Action*) {
  static constexpr Field f[] = {{"payload", {}, kOmitEmpty}, {"confirm", {}, kOmitEmpty}};
  return f;
}
std::span<const Field> zorvik_json_fields(const EntityDiff*) {
  static constexpr Field f[] = {{"action", {}, kOmitEmpty}};
  return f;
}
std::span<const Field> zorvik_json_fields(const Report*) {
  static constexpr Field f[] = {{"diffs", {}, kOmitEmpty}};
  return f;
}

// The list is created with the first error, so a report without errors keeps null rather than an
// empty list.
void Report::add_error(std::string entity, std::string message) {
  if (!errors) errors.emplace();
  errors->push_back({std::move(entity), std::move(message)});
}

void Report::add_diff(std::string entity, std::string reason, std::optional<Action> action) {
  diffs.push_back({std::move(entity), std::move(reason), std::move(action)});
}

namespace {

int64_t since_ns(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start)
      .count();
}

}  // namespace

Pass::Pass(std::string_view name, bool dry_run) : start_(std::chrono::steady_clock::now()) {
  report_.name = std::string(name);
  report_.dry_run = dry_run;
}

// With 10 planned, 6 written, 1 error and no extra, unchanged is 3; a dry run that writes nothing
// would get 9.
Report Pass::Finish(int64_t extra) {
  report_.unchanged =
      report_.planned - report_.written - int64_t(report_.error_count()) - extra;
  report_.duration_ns = since_ns(start_);
  log::info("repair complete", {{"name", report_.name},
                                {"planned", report_.planned},
                                {"written", report_.written},
                                {"unchanged", report_.unchanged},
                                {"errors", int64_t(report_.error_count())},
                                {"dry_run", report_.dry_run},
                                {"duration_ms", report_.duration_ns / 1000000}});
  return std::move(report_);
}

Report Pass::Close(int64_t unchanged) {
  report_.unchanged = unchanged;
  report_.duration_ns = since_ns(start_);
  return std::move(report_);
}

void Registry::Register(std::shared_ptr<const Repairer> r) {
  std::unique_lock lock(mu_);
  list_.push_back(std::move(r));
}

// Returns a copy, so a repairer registered while RunAll is under way waits for the next call.
std::vector<std::shared_ptr<const Repairer>> Registry::List() const {
  std::shared_lock lock(mu_);
  return list_;
}

// Register accepts duplicate names; the one registered first is found.
std::shared_ptr<const Repairer> Registry::Find(std::string_view name) const {
  std::shared_lock lock(mu_);
  for (const auto& r : list_)
    if (r->Name() == name) return r;
  return nullptr;
}

RunAllResult Registry::RunAll(const CallContext& ctx, bool dry_run) const {
  RunAllResult out;
  for (const auto& r : List()) {
    log::info("repair: running", {{"name", r->Name()}, {"dry_run", dry_run}});
    const auto start = std::chrono::steady_clock::now();
    auto report = r->Run(ctx, dry_run);
    if (!report) {
      const int64_t ns = since_ns(start);
      log::error("repair: infrastructural failure, aborting chain",
                 {{"name", r->Name()}, {"error", report.error()}, {"duration_ms", ns / 1000000}});
      // A failed Run gives no report, so one is built here with planned left at 0. It is the last
      // in the result, and completed stays false.
      Report failed;
      failed.name = r->Name();
      failed.add_error("infrastructure", report.error().message());
      failed.dry_run = dry_run;
      failed.duration_ns = ns;
      out.reports.push_back(std::move(failed));
      return out;
    }
    out.reports.push_back(*std::move(report));
  }
  out.completed = true;
  return out;
}

}  // namespace zorvik::repair
