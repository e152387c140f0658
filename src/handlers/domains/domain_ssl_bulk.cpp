// The bulk certificate run: every active site domain without a real
// certificate, switched on one after another by the same worker as an
// administrator's request.

#include <chrono>

#include "db/pool.h"
#include "handlers/common/answer.h"
#include "handlers/common/jobs.h"
#include "handlers/domains/domain_handler.h"
#include "http/context.h"
#include "log/log.h"

namespace zorvik::handlers {

namespace {
constexpr Answer kBulkSslRunning{409, "bulk_ssl_running", "Ein Bulk-SSL-Vorgang läuft bereits."};
constexpr Answer kShuttingDown{503, "shutting_down", "Der Dienst wird beendet."};
}  // namespace

// An empty message is left out of the JSON; a filled one is written under its own name.
constexpr json::Field kSSLBulkResultFields[] = {{"message", "", json::kOmitEmpty}};
std::span<const json::Field> zorvik_json_fields(const sslBulkResult*) {
  return kSSLBulkResultFields;
}

namespace {

using namespace std::chrono_literals;

// Both a domain with no registry row and one whose rows are all 'snakeoil' are picked. The sort by
// name also fixes the order in which the run works and in which results appear.
constexpr db::Sql kBulkDomains =
    "SELECT id, name FROM domains WHERE status = 'active' AND site_id IS NOT NULL "
    "AND name NOT IN (SELECT domain FROM cert_registry WHERE cert_type <> 'snakeoil') "
    "ORDER BY name";

struct bulkStarted {
  int64_t total = 0;
};
BOOST_DESCRIBE_STRUCT(bulkStarted, (), (total))

}  // namespace

// Test and set happen under one lock, so of two simultaneous requests just one gets true. Whoever
// gets true owes one end().
bool sslBulkState::begin() {
  std::lock_guard lock(mu_);
  if (s_.running) return false;
  s_.running = true;
  return true;
}

// Clears the previous run's counters and results but leaves running alone, so it belongs between
// begin() and the first record().
void sslBulkState::reset(int64_t total) {
  std::lock_guard lock(mu_);
  s_.total = total;
  s_.done = s_.issued = s_.skipped = s_.failed = 0;
  s_.results.clear();
}

// Raises done and exactly one of the three outcome counters, so done equals issued + skipped +
// failed. An outcome text that is neither "issued" nor "skipped" counts as failed.
void sslBulkState::record(sslBulkResult r) {
  std::lock_guard lock(mu_);
  ++s_.done;
  if (r.outcome == "issued")
    ++s_.issued;
  else if (r.outcome == "skipped")
    ++s_.skipped;
  else
    ++s_.failed;
  // Moving r has to come last, since the comparisons above still read its outcome.
  s_.results.push_back(std::move(r));
}

void sslBulkState::end() {
  std::lock_guard lock(mu_);
  s_.running = false;
}

// Returns a copy made under the lock, so a poll during the run sees counters and results that
// belong together.
sslBulkSnapshot sslBulkState::snapshot() const {
  std::lock_guard lock(mu_);
  return s_;
}

sslBulkResult DomainHandler::bulkEnableOne(const CallContext& ctx, uint64_t id,
                                           std::string name) const {
  // The 300 seconds apply to this one domain; each call derives a fresh limit from the run's
  // context.
  const sslAnswer a = setDomainSSL(ctx.limited(300s), id, 0, true);
  if (a.cause)
    best_effort("bulk ssl", Status(std::unexpected(*a.cause)), a.log,
                {{"domain_id", id}, {"domain", name}});
  else if (!a.log.empty())
    log::error(a.log, {{"domain_id", id}, {"domain", name}});
  // For example 200 gives "issued", 409 gives "skipped", and 500 gives "failed". Neither of the
  // last two stops the run.
  const char* outcome = a.status == 200 ? "issued" : a.status == 409 ? "skipped" : "failed";
  return {.domain = std::move(name), .outcome = outcome, .message = a.message};
}

// Claims the run before reading the domains, so a second request gets the 409 without a query.
// From here on, each early return must give the claim back with end().
void DomainHandler::AdminBulkEnableSSL(http::Context& c) {
  if (!bulk_->begin()) return answer(c, kBulkSslRunning);
  // Unread, the domains are no "none to issue": no run of 0 is started.
  auto rows = db_->exec(kBulkDomains);
  if (!rows) {
    bulk_->end();
    return answer_error(c, rows.error(), {.log = "bulk SSL: failed to list the domains"});
  }
  std::vector<std::pair<uint64_t, std::string>> list;
  for (int i = 0; i < rows->size(); ++i)
    list.emplace_back(rows->get<uint64_t>(i, 0), rows->get<std::string>(i, 1));
  bulk_->reset(int64_t(list.size()));
  // The job outlives this request, so it holds the handler through shared_from_this() and its own
  // copy of list; the answer below still needs the original for its count.
  const bool started = StartJob(
      lifecycle_, "bulk ssl", [self = shared_from_this(), list](const CallContext& ctx) {
        // The destructor releases the claim however the job body is left: after the last domain,
        // at the shutdown break or through an exception.
        struct EndRun {
          sslBulkState& s;
          ~EndRun() { s.end(); }
        } end{*self->bulk_};
        for (const auto& [id, name] : list) {
          // At shutdown the rest is left; what was done is stored.
          if (ctx.stopped()) break;
          self->bulk_->record(self->bulkEnableOne(ctx, id, name));
        }
        log::info("bulk SSL run finished", {{"total", static_cast<int64_t>(list.size())}});
      });
  // The job body did not run, so no EndRun exists to release the claim.
  if (!started) {
    bulk_->end();
    return answer_failure(c, "bulk SSL run not started: shutting down", kShuttingDown);
  }
  // Answers once the job is started, not when it is done; with an empty list this is still a 200,
  // with total 0.
  c.respond(200, bulkStarted{int64_t(list.size())},
            "SSL-Ausstellung für " + std::to_string(list.size()) + " Domain(s) gestartet");
}

void DomainHandler::AdminBulkEnableSSLStatus(http::Context& c) { c.ok(bulk_->snapshot()); }

}  // namespace zorvik::handlers
