#pragma once
// The repair steps and their ordered registry. A repairer rebuilds one kind
// of server configuration from the database; a dry run only reports.
//
// Run returns an error only when the work list cannot be built at all; a
// failure of one entity is an entry of the report and the pass goes on.

#include <boost/describe.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"
#include "json/json.h"

namespace zorvik::repair {

struct Action {
  std::string label_key;
  std::string method;
  std::string url;
  boost::json::object payload;  // left out when empty
  std::string confirm;          // left out when empty
};
BOOST_DESCRIBE_STRUCT(Action, (), (label_key, method, url, payload, confirm))
std::span<const json::Field> zorvik_json_fields(const Action*);

struct EntityError {
  std::string entity;
  std::string message;
};
BOOST_DESCRIBE_STRUCT(EntityError, (), (entity, message))

struct EntityDiff {
  std::string entity;
  std::string reason;
  std::optional<Action> action;  // left out when none
};
BOOST_DESCRIBE_STRUCT(EntityDiff, (), (entity, reason, action))
std::span<const json::Field> zorvik_json_fields(const EntityDiff*);

struct Report {
  std::string name;
  int64_t planned = 0;
  int64_t written = 0;
  int64_t unchanged = 0;
  std::optional<std::vector<EntityError>> errors;  // null when none
  std::vector<EntityDiff> diffs;                   // left out when empty
  bool dry_run = false;
  int64_t duration_ns = 0;

  void add_error(std::string entity, std::string message);
  void add_diff(std::string entity, std::string reason, std::optional<Action> action = {});
  size_t error_count() const { return errors ? errors->size() : 0; }
};
BOOST_DESCRIBE_STRUCT(Report, (),
                      (name, planned, written, unchanged, errors, diffs, dry_run, duration_ns))
std::span<const json::Field> zorvik_json_fields(const Report*);

class Repairer {
 public:
  virtual ~Repairer() = default;
  virtual const std::string& Name() const = 0;
  // ctx reaches every agent call of the pass.
  virtual Result<Report> Run(const CallContext& ctx, bool dry_run) const = 0;
};

struct RunAllResult {
  std::vector<Report> reports;
  bool completed = false;
};

class Registry {
 public:
  void Register(std::shared_ptr<const Repairer> r);
  std::vector<std::shared_ptr<const Repairer>> List() const;
  // Exact, case-sensitive name; nullptr when none.
  std::shared_ptr<const Repairer> Find(std::string_view name) const;
  // In registration order; stops at the first infrastructure failure. No
  // lock is held while repairers run.
  RunAllResult RunAll(const CallContext& ctx, bool dry_run) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const Repairer>> list_;
};

// The start of a pass: the report with name and mode, and the clock to end
// it by Finish, which counts unchanged as planned - written - errors (minus
// extra, for repairers that subtract more) and logs "repair complete".
class Pass {
 public:
  Pass(std::string_view name, bool dry_run);
  Report& report() { return report_; }
  Report Finish(int64_t extra = 0);
  // The same without the log line, for repairers whose "repair complete"
  // carries keys of its own: unchanged as the repairer counts it.
  Report Close(int64_t unchanged);

 private:
  Report report_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace zorvik::repair
