#pragma once
// The table of install, update and enable jobs, in memory only. A record
// is replaced whole on every change, so a reader never sees half of one;
// a finished job stays readable for a while, then is dropped on the next
// access.

#include <boost/describe.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/time.h"
#include "json/json.h"

namespace zorvik::handlers {

struct InstallJob {
  std::string id;
  std::string url;           // empty for an enable job
  std::string extension_id;  // left out while empty
  std::string phase;
  int64_t percent = 0;  // never decreases
  std::string message;
  std::string error;  // left out while empty
  Time started_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(InstallJob, (), (id, url, extension_id, phase, percent, message, error,
                                        started_at, updated_at))
std::span<const json::Field> zorvik_json_fields(const InstallJob*);

inline constexpr auto kCompletedJobKept = std::chrono::minutes(2);
inline constexpr auto kFailedJobKept = std::chrono::minutes(5);

class InstallJobs {
 public:
  using SteadyFn = std::function<std::chrono::steady_clock::time_point()>;
  using WallFn = std::function<Time()>;
  InstallJobs(SteadyFn steady, WallFn wall) : steady_(std::move(steady)), wall_(std::move(wall)) {}

  Time now() const { return wall_ ? wall_() : Time::now(); }

  void put(InstallJob job);
  // Phase and message replaced, percent raised (never lowered), updated_at
  // now; an unknown id is ignored.
  void update(const std::string& id, std::string_view phase, std::string_view message,
              int64_t percent);
  // Phase "failed" with the error; percent and message stay. Dropped after
  // kFailedJobKept.
  void fail(const std::string& id, std::string_view error);
  // The extension an install job learnt from its package.
  void set_extension(const std::string& id, std::string_view extension_id);
  // Phase "completed" at 100; dropped after kCompletedJobKept.
  void complete(const std::string& id, std::string_view message);
  std::optional<InstallJob> get(const std::string& id);

 private:
  struct Entry {
    InstallJob job;
    std::optional<std::chrono::steady_clock::time_point> drop_at;
  };
  std::chrono::steady_clock::time_point steady_now() const {
    return steady_ ? steady_() : std::chrono::steady_clock::now();
  }
  void drop_expired();  // with mu_ held
  void change(const std::string& id, const std::function<void(InstallJob&)>& edit,
              std::optional<std::chrono::steady_clock::duration> keep = std::nullopt);

  SteadyFn steady_;
  WallFn wall_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> jobs_;
};

}  // namespace zorvik::handlers
