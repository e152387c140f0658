/*
 * Records the course of an import in the session's item rows, its migrated counter and its log.
 * During a run, report() sets one item at a time and remembers the failures;
 * updateCustomerChildItems takes such a set and marks the customer's other items done.
 * updateMigratedCount reads those stored statuses, so it has to come after them to count them. Log
 * lines pass through LogBatch, which turns many lines into one insert. The failure set is the
 * state that reports share, and a mutex guards it.
 */
#include "handlers/imports/session_log.h"

#include <vector>

#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "log/log.h"
#include "models/apps.h"

namespace zorvik::handlers::imports {

namespace {

constexpr std::string_view kWhere = "import session bookkeeping";

// Log lines written in one statement, in the order added.
class LogBatch {
 public:
  // The phase is held as a view, so its text must outlive the batch; the k-phase constants do.
  // Levels, targets and messages are copied or moved in.
  LogBatch(uint64_t session_id, std::string_view phase) : session_id_(session_id), phase_(phase) {}
  void add(std::string_view level, std::string_view target, std::string message) {
    levels_.emplace_back(level);
    targets_.emplace_back(target);
    messages_.push_back(std::move(message));
  }
  // The vectors run in parallel, with index i making up row i. The phase is repeated to their
  // length because unnest pads shorter arrays with nulls. Ordering by the ordinality keeps the
  // order of add(); created_at cannot show it, as now() is the same for all rows of a statement.
  void write(db::Pool& db) const {
    if (levels_.empty()) return;
    const std::vector<std::string> phases(levels_.size(), std::string(phase_));
    auto st = db.exec(
        "INSERT INTO import_logs (session_id, level, phase, target, message, created_at) "
        "SELECT $1, l, p, t, m, now() FROM unnest($2::text[], $3::text[], $4::text[], $5::text[]) "
        "WITH ORDINALITY AS x(l, p, t, m, n) ORDER BY n",
        {session_id_, levels_, phases, targets_, messages_});
    best_effort(kWhere, st, "write import log", {{"session_id", session_id_}});
  }

 private:
  uint64_t session_id_;
  std::string_view phase_;
  std::vector<std::string> levels_, targets_, messages_;
};

// Treats an absent list like an empty one, so callers need no check of their own.
template <class T, class F>
void each(const std::optional<std::vector<T>>& list, F f) {
  if (list)
    for (const auto& x : *list) f(x);
}

}  // namespace

void writeImportLog(db::Pool& db, uint64_t session_id, std::string_view level,
                    std::string_view phase, std::string_view target, std::string_view message) {
  LogBatch batch(session_id, phase);
  batch.add(level, target, std::string(message));
  batch.write(db);
}

void updateItemStatus(db::Pool& db, uint64_t session_id, std::string_view type,
                      std::string_view source_name, std::string_view customer_login,
                      std::string_view status, std::string_view error_message) {
  using Item = models::ImportSessionItem;
  // The error text is written with every status, so an empty one clears what an earlier failure
  // left in the row.
  auto n = db::update<Item>(db,
                            db::Query<Item>()
                                .where_eq(&Item::session_id, session_id)
                                .where_eq(&Item::type, type)
                                .where_eq(&Item::source_name, source_name)
                                .where_eq(&Item::customer_login, customer_login),
                            {{&Item::status, status}, {&Item::error_message, error_message}});
  best_effort(kWhere, n, "update item status", {{"session_id", session_id}, {"type", type}});
}

SessionProgress::SessionProgress(std::shared_ptr<db::Pool> db, uint64_t session_id,
                                 std::string customer_login)
    : db_(std::move(db)), session_id_(session_id), login_(std::move(customer_login)) {}

ProgressCallback SessionProgress::callback() {
  return [this](std::string_view type, std::string_view name, std::string_view status,
                std::string_view detail) { report(type, name, status, detail); };
}

void SessionProgress::report(std::string_view type, std::string_view name,
                             std::string_view status, std::string_view detail) {
  bool keep_error = false;
  {
    // The lock covers the set alone; the database writes below run without it and do not hold up
    // other reports or failed().
    std::lock_guard lock(mu_);
    auto key = std::pair(std::string(type), std::string(name));
    if (status == "error")
      failed_.insert(std::move(key));
    else
      keep_error = failed_.contains(key);
  }
  // If database "shop" is reported "error" and later "done", the second report leaves the row
  // alone but still adds its log line. The key includes the type, so a site of the same name is
  // not affected.
  if (!keep_error) updateItemStatus(*db_, session_id_, type, name, login_, status, detail);
  const std::string_view level = status == "error" ? "error" : status == "warning" ? "warn" : "info";
  std::string message = std::string(type) + " " + std::string(name) + ": " + std::string(status);
  if (!detail.empty()) message.append(" — ").append(detail);
  writeImportLog(*db_, session_id_, level, kPhaseExecute, name, message);
}

// Returns a copy taken under the lock, which later reports do not change.
FailedItems SessionProgress::failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

void updateCustomerChildItems(db::Pool& db, uint64_t session_id, std::string_view login,
                              const CustomerPlan& customer, const ExecuteResult& result,
                              const FailedItems& failed) {
  std::vector<std::string> types, names;
  // Collects type and name at the same index of two vectors, which the update below pairs up
  // again. Each item is judged by itself: a failed site does not keep its databases or mailboxes
  // from being marked done.
  auto done = [&](std::string_view type, std::string_view name) {
    if (failed.contains(std::pair(std::string(type), std::string(name)))) return;
    types.emplace_back(type);
    names.emplace_back(name);
  };
  each(customer.sites, [&](const SitePlan& s) {
    done("site", s.domain);
    each(s.databases, [&](const DatabasePlan& x) { done("database", x.name); });
    each(s.mailboxes, [&](const MailboxPlan& x) { done("mailbox", x.address); });
    each(s.forwarders, [&](const ForwarderPlan& x) { done("forwarder", x.source); });
    // A zone has no name of its own and goes by the site's domain; a site without records adds no
    // zone.
    if (s.dns_records && !s.dns_records->empty()) done("dns_zone", s.domain);
    each(s.ftp_accounts, [&](const FTPPlan& x) { done("ftp", x.login); });
    each(s.cron_jobs, [&](const CronJobPlan& x) { done("cronjob", x.command); });
  });
  if (!types.empty()) {
    // One statement covers all collected pairs. A pair that occurs twice or matches no row does no
    // harm, and the login keeps equal names of other customers out.
    auto st = db.exec(
        "UPDATE import_session_items SET status = 'done', error_message = '', updated_at = now() "
        "WHERE session_id = $1 AND customer_login = $2 AND (type, source_name) IN "
        "(SELECT * FROM unnest($3::text[], $4::text[]))",
        {session_id, login, types, names});
    best_effort(kWhere, st, "mark child items done", {{"session_id", session_id}});
  }
  if (result.warnings)
    for (const auto& w : *result.warnings)
      log::warn("import session item warning",
                {{"session_id", session_id}, {"customer", login}, {"warning", w}});
}

// Counts the rows afresh instead of adding to the old value, so an item migrated a second time is
// not counted twice.
void updateMigratedCount(db::Pool& db, uint64_t session_id) {
  auto st = db.exec(
      "UPDATE import_sessions SET migrated_count = (SELECT count(*) FROM import_session_items "
      "WHERE session_id = $1 AND status = 'done'), updated_at = now() WHERE id = $1",
      {session_id});
  best_effort(kWhere, st, "recount migrated items", {{"session_id", session_id}});
}

void logPlanSummary(db::Pool& db, uint64_t session_id, std::string_view phase,
                    const ImportPlan* plan) {
  if (!plan) return;
  int64_t customers = 0, sites = 0;
  // Redirects and aliases count as websites here, so a source that has only those does not trigger
  // the warning about missing websites.
  each(plan->customers, [&](const CustomerPlan& c) {
    ++customers;
    if (c.sites) sites += int64_t(c.sites->size());
  });
  LogBatch batch(session_id, phase);
  batch.add(sites == 0 ? "warn" : "info", "",
            "Source analyzed: " + std::to_string(customers) + " customers, " +
                std::to_string(sites) + " websites detected");
  if (sites == 0)
    batch.add("warn", "",
              "No websites detected — no domains were found on the source. Check access / the "
              "Plesk database. Without detected websites nothing is imported.");
  each(plan->warnings, [&](const std::string& w) { batch.add("warn", "", w); });
  each(plan->customers, [&](const CustomerPlan& c) {
    each(c.sites, [&](const SitePlan& s) {
      std::string label = "Website";
      std::string_view level = "info";
      // A site with both flags is shown as a redirect, since that test comes first; only an alias
      // raises the line to a warning.
      if (s.is_redirect) {
        label = "Redirect";
      } else if (s.is_alias) {
        label = "Alias of " + s.alias_of;
        level = "warn";
      }
      batch.add(level, s.domain,
                s.domain + " → " + label + " (docroot=" + text::quote(s.doc_root) + ")");
    });
  });
  batch.write(db);
}

void logExecuteResult(db::Pool& db, uint64_t session_id, std::string_view phase,
                      const ExecuteResult& r) {
  LogBatch batch(session_id, phase);
  auto n = [](int64_t v) { return std::to_string(v); };
  // The second website figure is created plus skipped: 3 created and 1 skipped read "3/4
  // websites".
  batch.add("info", "",
            "Result: " + n(r.sites_created) + "/" + n(r.sites_created + r.sites_skipped) +
                " websites, " + n(r.subdomains_created) + " subdomains, " + n(r.domains_created) +
                " domains, " + n(r.databases_created) + " databases, " + n(r.mailboxes_created) +
                " mailboxes, " + n(r.ftp_accounts_created) + " FTP, " + n(r.dns_zones_created) +
                " DNS zones created (" + n(r.customers_created) + " customers new, " +
                n(r.customers_skipped) + " already existed)");
  for (const auto& note : r.notes) batch.add("info", "", note);
  each(r.warnings, [&](const std::string& w) { batch.add("warn", "", w); });
  // Added last because its text points to the warnings above it, and the batch keeps that order.
  if (r.data_copy_failures >= 1)
    batch.add("error", "",
              "WARNING: For " + n(r.data_copy_failures) +
                  " item(s) the structure was created but NO data was transferred (see warnings "
                  "above). Migration incomplete — please check.");
  batch.write(db);
}

}  // namespace zorvik::handlers::imports
