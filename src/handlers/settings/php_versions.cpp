// PHP versions of the fleet: installs over every active server as a job
// that the client polls, and the default server's installable versions,
// modules and removal.
#include <boost/describe.hpp>
#include <chrono>
#include <optional>

#include "agent/endpoint.h"
#include "agent/resolver.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/jobs.h"
#include "handlers/common/object_scope.h"
#include "handlers/settings/server_settings_handler.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "models/servers.h"

namespace zorvik::handlers {

namespace {
// An id that never existed and one whose finished job has expired get the same answer.
constexpr Answer kJobNotFound{404, "job not found", ""};
}  // namespace

// While no server has failed, the errors field is left out of the JSON, so a client has to treat a
// missing list as empty.
std::span<const json::Field> zorvik_json_fields(const phpInstallJob*) {
  static constexpr json::Field f[] = {{"errors", "", json::kOmitEmpty}};
  return f;
}

struct phpInstallRequest {
  std::string version;
};
BOOST_DESCRIBE_STRUCT(phpInstallRequest, (), (version))
constexpr json::Field kPHPInstallFields[] = {{"version", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const phpInstallRequest*) {
  return kPHPInstallFields;
}

struct phpInstallStarted {
  std::string job_id;
  int64_t total_servers = 0;
};
BOOST_DESCRIBE_STRUCT(phpInstallStarted, (), (job_id, total_servers))

namespace {

constexpr std::string_view kNoAgent = "kein Agent erreichbar";
// Applies to each server separately, because the limit is taken inside the loop of runPHPInstall.
// Three servers in a row can therefore take up to 30 minutes.
constexpr auto kInstallDeadline = std::chrono::minutes(10);
constexpr db::Sql kSitesOnVersion = "SELECT count(*) FROM sites WHERE php_version = $1";

// Matches the agent's reply, which wraps the list in a "data" field.
struct phpList {
  std::vector<std::string> data;
};
BOOST_DESCRIBE_STRUCT(phpList, (), (data))

}  // namespace

// --- the job table -----------------------------------------------------------

void PHPInstallJobs::put(phpInstallJob job) {
  // A new entry has no drop time, so a job cannot expire while it runs, however long that takes.
  // An entry with the same id is replaced.
  std::lock_guard lock(mu_);
  drop_expired();
  // Copied first because the job, and its id with it, is moved away in the next statement.
  const std::string id = job.id;
  jobs_.insert_or_assign(id, Entry{std::move(job), std::nullopt});
}

// Returns a copy, so the caller can serialise it after the lock is released while the run goes on
// changing the entry.
std::optional<phpInstallJob> PHPInstallJobs::get(const std::string& id) {
  std::lock_guard lock(mu_);
  drop_expired();
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second.job;
}

// fn runs with the lock held: keep it short and do not call the table from inside it. An unknown
// id is ignored.
void PHPInstallJobs::update(const std::string& id, const std::function<void(phpInstallJob&)>& fn) {
  std::lock_guard lock(mu_);
  if (auto it = jobs_.find(id); it != jobs_.end()) fn(it->second.job);
}

// One failed server is enough for "error", even if the others succeeded; the errors list tells
// which. This is also the only place that sets the drop time, so a run that never got here would
// keep its entry for good.
void PHPInstallJobs::finish(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  auto& job = it->second.job;
  job.status = job.errors.empty() ? "done" : "error";
  job.current_server.clear();
  it->second.drop_at = clock_() + keep_;
}

size_t PHPInstallJobs::size() {
  std::lock_guard lock(mu_);
  drop_expired();
  return jobs_.size();
}

// The caller must hold mu_. There is no timer: expired entries go when put, get or size is next
// called. An entry whose drop time equals now is already dropped.
void PHPInstallJobs::drop_expired() {
  const auto now = clock_();
  std::erase_if(jobs_, [&](const auto& kv) { return kv.second.drop_at && *kv.second.drop_at <= now; });
}

// --- routes --------------------------------------------------------------------

void ServerSettingsHandler::InstallPHPVersion(http::Context& c) {
  // Registers a job for the servers and answers 202 with its id; the installs run in runPHPInstall
  // and the client polls GetPHPInstallJob.
  auto in = bodyAs<phpInstallRequest>(c, {.message = ""});
  if (!in) return;
  std::vector<PHPInstallTarget> targets;
  if (auto rows = db::list(*db_, db::Query<models::Server>().where_eq(&models::Server::active, true)))
    for (auto& s : *rows) targets.push_back({s.id, std::move(s.name)});
  if (targets.empty()) {
    // Asked before a job exists, so a missing agent is a direct 503 and not a job that can only
    // fail.
    if (!resolver_->DefaultClient())
      return answer_failure(c, "PHP install: no agent", {503, kNoAgent, ""});
    targets.push_back({});  // the default server, resolved again when its turn comes
  }

  const Time now = clock_.now();
  const auto total = static_cast<int64_t>(targets.size());
  // The id carries the version and the start time in milliseconds: 1700000000123456 microseconds
  // and version 8.3 give "php-8.3-1700000000123".
  phpInstallJob job{.id = "php-" + in->version + "-" + std::to_string(now.unix_micros() / 1000),
                    .version = in->version,
                    .status = "running",
                    .total_servers = total,
                    .started_at = now};
  const std::string id = job.id;
  // Has to happen before the job starts, since update and finish ignore ids they do not know and
  // the first progress would be lost.
  php_jobs_->put(std::move(job));
  StartJob(lifecycle_, "PHP install " + in->version,
            [self = shared_from_this(), id, version = in->version,
             targets = std::move(targets)](const CallContext& ctx) {
              self->runPHPInstall(ctx, id, version, targets);
            });
  c.respond(202, phpInstallStarted{id, total},
            "PHP " + in->version + " Installation gestartet auf " + std::to_string(total) + " Server(n)");
}

// Works through the servers one after another. A failure is recorded and the loop goes on, and
// completed counts failed servers too, so it reaches total_servers at the end in either case.
void ServerSettingsHandler::runPHPInstall(const CallContext& ctx, const std::string& id,
                                          const std::string& version,
                                          const std::vector<PHPInstallTarget>& targets) {
  for (const auto& t : targets) {
    php_jobs_->update(id, [&](phpInstallJob& j) { j.current_server = t.name; });
    std::shared_ptr<agent::Client> agent;
    // Id 0 marks the placeholder that InstallPHPVersion adds when it has no server rows. Its name
    // is empty, so its error lines start with the colon.
    if (t.server_id == 0) {
      agent = resolver_->DefaultClient();
    } else if (auto client = serverAgent(*resolver_, t.server_id)) {
      agent = *client;
    }
    if (!agent) {
      php_jobs_->update(id, [&](phpInstallJob& j) {
        j.errors.push_back(t.name + ": Agent nicht erreichbar");
        ++j.completed;
      });
      continue;
    }
    auto st = agent->DoJSONLong(ctx.limited(kInstallDeadline), "POST", "/api/v1/php-versions/install",
                                agent::object("version", version));
    if (!st)
      log::warn("PHP install failed on server",
                {{"server", t.name}, {"version", version}, {"error", st.error()}});
    else
      log::info("PHP version installed on server", {{"server", t.name}, {"version", version}});
    php_jobs_->update(id, [&](phpInstallJob& j) {
      if (!st) j.errors.push_back(t.name + ": " + st.error().message());
      ++j.completed;
    });
  }
  // Only this call turns "running" into a final status, so each way through the loop has to lead
  // here.
  php_jobs_->finish(id);
}

void ServerSettingsHandler::GetPHPInstallJob(http::Context& c) {
  auto job = php_jobs_->get(std::string(c.param("id")));
  if (!job) return answer(c, kJobNotFound);
  c.respond(200, *job, "");
}

namespace {

// The default server's list at path; an empty list (with the reason) when
// there is no server or the call fails.
void list_from_default(http::Context& c, const agent::Resolver& resolver,
                       const Result<std::string>& path) {
  const std::vector<std::string> none;
  auto agent = resolver.DefaultClient();
  if (!agent) return c.respond(200, none, "");
  // The path can be an error because GetPHPModules builds it from a request parameter. It is
  // reported like a failed call: status 200, the message and an empty list.
  if (!path) return answer(c, {200, path.error().message(), ""}, none);
  phpList got;
  if (auto st = agent->DoJSON(c.call_context(), "GET", *path, std::nullopt, agent::decodeInto(got));
      !st)
    return answer(c, {200, st.error().message(), ""}, none);
  c.respond(200, got.data, "OK");
}

}  // namespace

void ServerSettingsHandler::GetAvailablePHPVersions(http::Context& c) {
  list_from_default(c, *resolver_, std::string("/api/v1/php-versions/available"));
}

void ServerSettingsHandler::GetPHPModules(http::Context& c) {
  list_from_default(c, *resolver_,
                    agent::target("/api/v1/php-versions/{v}/modules", {c.param("version")}));
}

// Refuses with 409 while any site row uses the version. The count covers the whole sites table,
// not just the default server, although the removal itself runs on the default server only.
void ServerSettingsHandler::RemovePHPVersion(http::Context& c) {
  const std::string version(c.param("version"));
  auto rows = found(c, db_->exec(kSitesOnVersion, {version}),
                    {.log = "failed to count sites on PHP version"});
  if (!rows) return;
  if (const int64_t n = rows->get<int64_t>(0, 0); n > 0)
    return answer(c, {409, "version_in_use",
                      "PHP " + version + " wird noch von " + std::to_string(n) + " Sites genutzt"});
  auto agent = resolver_->DefaultClient();
  if (!agent) return answer_failure(c, "PHP removal: no agent", {503, kNoAgent, ""});
  auto path = agent::target("/api/v1/php-versions/{v}", {version});
  // A path that could not be built becomes a failed Status, so it shares the error answer below
  // with a failed agent call.
  Status st = path ? agent->DoJSON(c.call_context(), "DELETE", *path) : Status(fail(path.error()));
  if (!st)
    return answer_error(c, st.error(),
                        {.log = "failed to remove PHP version", .internal = {500, shown(st.error()), ""}},
                        {{"version", version}});
  log::info("PHP version removed", {{"version", version}});
  c.respond(200, nullptr, "PHP " + version + " deinstalliert");
}

}  // namespace zorvik::handlers
