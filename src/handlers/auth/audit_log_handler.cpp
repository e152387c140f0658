/*
 * Answers one page of the audit log from a single query object that collects the optional filters.
 * The order of steps matters: the filters come first, then the total is counted, and only then are
 * sorting, limit and offset added for fetching the rows. A user_id, from or to value that cannot
 * be parsed adds no condition and causes no error answer.
 */
#include "handlers/auth/audit_log_handler.h"

#include <charconv>
#include <chrono>
#include <optional>
#include <string>

#include "base/time.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/list_counts.h"
#include "handlers/common/list_order.h"
#include "handlers/common/pagination.h"
#include "http/context.h"
#include "models/accounts.h"

namespace zorvik::handlers {
namespace {

// RFC 3339, else a calendar date read as midnight UTC.
std::optional<Time> parse_instant(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (auto t = Time::parse_rfc3339(s)) return t;
  // Length, dashes and digits are all checked before std::stoi runs, so it sees only digits and
  // cannot throw.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  const int y = std::stoi(std::string(s.substr(0, 4)));
  const unsigned m = unsigned(std::stoi(std::string(s.substr(5, 2))));
  const unsigned d = unsigned(std::stoi(std::string(s.substr(8, 2))));
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m),
                                        std::chrono::day(d)};
  // Digits alone do not make a date: 2023-02-30 passes the checks above and is turned away here.
  if (!ymd.ok()) return std::nullopt;
  const auto days = std::chrono::sys_days(ymd).time_since_epoch();
  // 1970-01-02 is one day after the epoch and gives 86,400,000,000 microseconds.
  return Time::from_unix_micros(std::chrono::duration_cast<std::chrono::microseconds>(days).count());
}

constexpr db::Sql kAllAuditLogs =
    ZORVIK_COUNTED_TOTAL("audit_logs", "SELECT count(*) FROM audit_logs");

// The client's sort key never reaches the query: only these columns do.
std::string_view sort_column(std::string_view key) {
  // An unknown or empty key falls through to created_at. The returned view points at a literal,
  // not at the client's text.
  for (std::string_view col : {"id", "created_at", "action", "resource_type", "user_email"})
    if (key == col) return col;
  return "created_at";
}

}  // namespace

void AuditLogHandler::List(http::Context& c) {
  const PaginationParams p = ParsePagination(c);
  db::Query<models::AuditLog> q;
  if (auto id = c.query("user_id"); !id.empty()) {
    uint64_t v = 0;
    const auto* end = id.data() + id.size();
    // The whole value has to be a number: 12x stops before end, and a number too large for 64 bits
    // sets ec, so neither filters.
    auto [ptr, ec] = std::from_chars(id.data(), end, v);
    if (ec == std::errc() && ptr == end) q.where("user_id = $1", {v});
  }
  if (auto a = c.query("action"); !a.empty()) q.where_eq(&models::AuditLog::action, a);
  if (auto r = c.query("resource_type"); !r.empty()) q.where_eq(&models::AuditLog::resource_type, r);
  if (auto from = parse_instant(c.query("from"))) q.where("created_at >= $1", {*from});
  // A plain date means the whole day: to=2024-05-31 becomes created_at < 2024-06-01 00:00 UTC,
  // which keeps the entries of the 31st.
  if (auto to = parse_instant(c.query("to")))
    q.where("created_at < $1", {*to + std::chrono::hours(24)});
  if (!p.Search.empty()) {
    // The text is not escaped: its own % and _ act as wildcards.
    const std::string like = "%" + p.Search + "%";
    // One bound value serves all four columns. Each where call numbers its own placeholders from
    // $1, whatever filters came before.
    q.where("(user_email ILIKE $1 OR action ILIKE $1 OR resource_type ILIKE $1 OR "
            "resource_name ILIKE $1)",
            {like});
  }

  // The audit list puts its German text in "error" and leaves "message" empty.
  auto total = found(c, countedTotal(*db_, q, kAllAuditLogs),
                     {.log = "failed to count audit logs",
                      .internal = {500, "Audit-Logs konnten nicht gezählt werden", ""}});
  if (!total) return;
  orderWithTie(q, sort_column(p.Sort), p.Order == "desc");
  q.limit(p.PerPage).offset(p.Offset());
  auto rows = found(c, db::list(*db_, q),
                    {.log = "failed to fetch audit logs",
                     .internal = {500, "Audit-Logs konnten nicht geladen werden", ""}});
  if (!rows) return;
  c.json(200, NewPaginatedResponse(*rows, *total, p));
}

}  // namespace zorvik::handlers
