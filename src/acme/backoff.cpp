/*
 * Keeps the retry state of a certificate name in its CertRegistry row. A failed obtain takes the
 * gap stored by the previous attempt, doubles it within limits and may move the result later by a
 * time found in the error text. A successful one clears the stored next time, so the following
 * failure starts again at one hour. The two text functions work on the error string alone and
 * touch no database.
 */
#include "acme/backoff.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include "db/record.h"
#include "models/hosting.h"

namespace zorvik::acme {

namespace {

using models::CertRegistry;
using namespace std::chrono_literals;

constexpr std::string_view kRetryAfter = "retry after ";
constexpr std::string_view kRateLimitMarkers[] = {"rateLimited", "too many certificates", "429"};

bool digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYY-MM-DD HH:MM:SS UTC" at the start of s.
std::optional<Time> read_moment(std::string_view s) {
  // The length test has to come first, because the code below reads fixed positions: 19 characters
  // of date and time, then the 4 of " UTC".
  if (s.size() < 23 || s.substr(19, 4) != " UTC") return std::nullopt;
  const std::string_view d = s.substr(0, 19);
  // Only the shape is checked: a month of 13 passes here and goes on to the parser.
  if (!digits(d.substr(0, 4)) || d[4] != '-' || !digits(d.substr(5, 2)) || d[7] != '-' ||
      !digits(d.substr(8, 2)) || d[10] != ' ' || !digits(d.substr(11, 2)) || d[13] != ':' ||
      !digits(d.substr(14, 2)) || d[16] != ':' || !digits(d.substr(17, 2)))
    return std::nullopt;
  // The blank at index 10 becomes a T and a Z is appended, which gives the RFC 3339 form in UTC.
  std::string rfc(d);
  rfc[10] = 'T';
  return Time::parse_rfc3339(rfc + "Z");
}

}  // namespace

std::optional<Time> ParseLERetryAfter(std::string_view text) {
  // The first place whose shape matches decides, as a pattern search would.
  for (size_t at = text.find(kRetryAfter); at != std::string_view::npos;
       at = text.find(kRetryAfter, at + 1)) {
    const std::string_view rest = text.substr(at + kRetryAfter.size());
    if (rest.size() < 23 || rest.substr(19, 4) != " UTC") continue;
    return read_moment(rest);
  }
  return std::nullopt;
}

bool IsRateLimitError(std::string_view text) {
  return std::ranges::any_of(kRateLimitMarkers,
                             [&](std::string_view m) { return text.find(m) != text.npos; });
}

Status RecordObtainFailure(db::Executor& db, std::string_view name, std::string_view error,
                           Time now) {
  auto row =
      db::first(db, db::Query<CertRegistry>().where_eq(&CertRegistry::domain, std::string(name)));
  std::chrono::microseconds backoff = 1h;
  if (row && row->next_allowed_at && row->last_attempt_at) {
    // A previous gap of 1 h gives 2 h, and one of 16 h gives 24 h instead of 32 h. The gap is the
    // stored one, so a retry time that stretched it to 3 h leads to 6 h next.
    backoff = std::clamp<std::chrono::microseconds>(
        (*row->next_allowed_at - *row->last_attempt_at) * 2, 1h, 24h);
  }
  Time next = now + backoff;
  // The named time can only lengthen the wait; one before now + backoff is ignored.
  if (auto retry = ParseLERetryAfter(error); retry && *retry > next) next = *retry;
  if (row) {
    auto n =
        db::update_id<CertRegistry>(db, row->id,
                                    {{&CertRegistry::last_attempt_at, now},
                                     {&CertRegistry::next_allowed_at, next},
                                     {&CertRegistry::attempt_count_24h, row->attempt_count_24h + 1},
                                     {&CertRegistry::last_error, std::string(error)}});
    if (!n) return fail(n.error());
    return {};
  }
  CertRegistry fresh{.domain = std::string(name),
                     .cert_type = "letsencrypt",
                     .last_error = std::string(error),
                     .last_attempt_at = now,
                     .attempt_count_24h = 1,
                     .next_allowed_at = next};
  return db::insert(db, fresh);
}

Status RecordObtainSuccess(db::Executor& db, std::string_view name, Time now) {
  auto n = db::update<CertRegistry>(
      db, db::Query<CertRegistry>().where_eq(&CertRegistry::domain, std::string(name)),
      {{&CertRegistry::next_allowed_at, std::optional<Time>{}},
       {&CertRegistry::last_attempt_at, now},
       {&CertRegistry::attempt_count_24h, int64_t{0}},
       {&CertRegistry::last_error, std::string()}});
  // Only a database error counts as failure; a name without a row still succeeds.
  if (!n) return fail(n.error());
  return {};
}

}  // namespace zorvik::acme
