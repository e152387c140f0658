/*
 * Keeps the progress of running and finished jobs in a map guarded by one mutex. put adds a job,
 * the methods that alter it all go through change, and get hands out a copy, so no caller holds a
 * reference into the map. fail and complete set a drop time; expired entries go on the next put or
 * get, not by a timer.
 */
#include "handlers/extensions/install_jobs.h"

#include <algorithm>

namespace zorvik::handlers {

std::span<const json::Field> zorvik_json_fields(const InstallJob*) {
  static constexpr json::Field f[] = {{"extension_id", {}, json::kOmitEmpty},
                                      {"error", {}, json::kOmitEmpty}};
  return f;
}

void InstallJobs::drop_expired() {
  const auto t = steady_now();
  std::erase_if(jobs_, [&](const auto& kv) { return kv.second.drop_at && *kv.second.drop_at <= t; });
}

void InstallJobs::put(InstallJob job) {
  std::lock_guard lk(mu_);
  drop_expired();
  // Copied out before the job is moved into its entry. An id already in the table gets a fresh
  // entry without a drop time.
  std::string id = job.id;
  jobs_[std::move(id)] = Entry{std::move(job), std::nullopt};
}

void InstallJobs::change(const std::string& id, const std::function<void(InstallJob&)>& edit,
                         std::optional<std::chrono::steady_clock::duration> keep) {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  // A copy changed and stored whole: a reader sees the old or the new one.
  InstallJob next = it->second.job;
  edit(next);
  next.updated_at = now();
  it->second.job = std::move(next);
  // Without keep an earlier drop time stays, so a late update does not prolong a finished job.
  if (keep) it->second.drop_at = steady_now() + *keep;
}

void InstallJobs::update(const std::string& id, std::string_view phase, std::string_view message,
                         int64_t percent) {
  change(id, [&](InstallJob& j) {
    j.phase = phase;
    j.message = message;
    // Steps may report out of order: at 60, an update with 40 changes phase and message but leaves
    // 60.
    j.percent = std::max(j.percent, percent);
  });
}

void InstallJobs::fail(const std::string& id, std::string_view error) {
  change(id, [&](InstallJob& j) {
    j.phase = "failed";
    j.error = error;
  }, kFailedJobKept);
}

void InstallJobs::set_extension(const std::string& id, std::string_view extension_id) {
  change(id, [&](InstallJob& j) { j.extension_id = extension_id; });
}

void InstallJobs::complete(const std::string& id, std::string_view message) {
  change(id, [&](InstallJob& j) {
    j.phase = "completed";
    j.message = message;
    j.percent = 100;
  }, kCompletedJobKept);
}

std::optional<InstallJob> InstallJobs::get(const std::string& id) {
  std::lock_guard lk(mu_);
  // Runs before the lookup, so an expired job is reported as unknown even if nothing else touched
  // the table.
  drop_expired();
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second.job;
}

}  // namespace zorvik::handlers
