/*
 * Keeps a local copy of a vulnerability API's entries for WordPress core, plugins and themes, and
 * matches installed versions against it. EnsureComponents selects the components without a fresh
 * cache stamp, fetches them in parallel and replaces the rows and stamp of each in one
 * transaction. The match functions read the database alone, so they find only what an earlier
 * EnsureComponents stored. A failed fetch or store is logged and leaves the earlier rows and stamp
 * as they were, so the component is tried again on the next call. Rows, stamps and lookups meet on
 * the normalised type and slug.
 */
#include "services/cms/wp_vuln_feed.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <set>
#include <thread>

#include "agent/endpoint.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "json/json.h"
#include "log/log.h"
#include "services/net/http_fetch.h"

namespace zorvik::services {

// The reply of the vulnerability API. operator and impact are read apart,
// so that a malformed one spoils its own entry alone.
struct FeedSource {
  std::string id, link;
};
// Boost.Describe sees just the members listed here, so a new field has to be added to the list
// too.
BOOST_DESCRIBE_STRUCT(FeedSource, (), (id, link))

struct FeedEntry {
  std::string uuid, name, description;
  json::Raw op;
  std::vector<FeedSource> source;
  json::Raw impact;
};
BOOST_DESCRIBE_STRUCT(FeedEntry, (), (uuid, name, description, op, source, impact))
std::span<const json::Field> zorvik_json_fields(const FeedEntry*) {
  // The reply's key is a C++ keyword and cannot name a member, hence the mapping to op.
  static constexpr json::Field kFields[] = {{"op", "operator"}};
  return kFields;
}

struct FeedData {
  std::vector<FeedEntry> vulnerability;
};
BOOST_DESCRIBE_STRUCT(FeedData, (), (vulnerability))

struct FeedReply {
  double error = 0;
  FeedData data;
};
BOOST_DESCRIBE_STRUCT(FeedReply, (), (error, data))

struct FeedOperator {
  std::string min_version, min_operator, max_version, max_operator;
};
BOOST_DESCRIBE_STRUCT(FeedOperator, (), (min_version, min_operator, max_version, max_operator))

struct FeedScore {
  std::string score, severity;
};
BOOST_DESCRIBE_STRUCT(FeedScore, (), (score, severity))

struct FeedImpact {
  FeedScore cvss, cvss3;
};
BOOST_DESCRIBE_STRUCT(FeedImpact, (), (cvss, cvss3))

namespace {

// The age at which a component's stamp stops counting as fresh.
constexpr auto kFresh = std::chrono::hours(24);

// The two arrays are paired element by element, so they must have equal length. A component never
// stored has no row in the result and is thereby stale.
constexpr db::Sql kCacheRows =
    "SELECT c.software_type, c.slug, c.fetched_at FROM wp_vuln_caches c "
    "JOIN unnest($1::text[], $2::text[]) AS k(software_type, slug) "
    "ON c.software_type = k.software_type AND c.slug = k.slug";
// The first key keeps these locks apart from the program's other advisory
// locks; the second is the component.
constexpr db::Sql kLockComponent =
    "SELECT pg_advisory_xact_lock(1280262987, hashtext($1 || '/' || $2))";
constexpr db::Sql kDeleteRows = "DELETE FROM wp_vulnerabilities WHERE software_type = $1 AND slug = $2";
// Type, slug and time are the same for the whole batch; the other eleven parameters are parallel
// arrays, one element per row. The ordinality keeps the rows in array order, and the match query
// later sorts by id.
constexpr db::Sql kInsertRows =
    "INSERT INTO wp_vulnerabilities (feed_id, software_type, slug, title, cve, cvss_score, "
    "severity, from_version, from_inclusive, to_version, to_inclusive, patched_version, ref_url, "
    "updated_at) SELECT u.feed_id, $1::text, $2::text, u.title, u.cve, u.cvss_score, u.severity, "
    "u.from_version, u.from_inclusive, u.to_version, u.to_inclusive, u.patched_version, "
    "u.ref_url, $3 FROM unnest($4::text[], $5::text[], $6::text[], $7::text[], $8::text[], "
    "$9::text[], $10::boolean[], $11::text[], $12::boolean[], $13::text[], $14::text[]) "
    "WITH ORDINALITY AS u(feed_id, title, cve, cvss_score, severity, from_version, "
    "from_inclusive, to_version, to_inclusive, patched_version, ref_url, n) ORDER BY u.n";
// Written also for a component without vulnerabilities, so that its empty result counts as fresh
// and is not fetched again at once.
constexpr db::Sql kUpsertCache =
    "INSERT INTO wp_vuln_caches (software_type, slug, fetched_at) VALUES ($1, $2, $3) "
    "ON CONFLICT (software_type, slug) DO UPDATE SET fetched_at = EXCLUDED.fetched_at";
constexpr db::Sql kMatchRows =
    "SELECT id, feed_id, software_type, slug, title, cve, cvss_score, severity, from_version, "
    "from_inclusive, to_version, to_inclusive, patched_version, ref_url, updated_at "
    "FROM wp_vulnerabilities WHERE software_type = $1 AND slug = ANY($2) ORDER BY id";
constexpr db::Sql kCacheStatus = "SELECT count(*), max(fetched_at) FROM wp_vuln_caches";
constexpr db::Sql kClearCache = "DELETE FROM wp_vuln_caches";
constexpr db::Sql kClearRows = "DELETE FROM wp_vulnerabilities";

std::string trimmed(std::string_view s) { return std::string(text::trim_space(s)); }

// The digits at the start of a version part: "12-beta3" gives 12, "beta" gives 0.
int64_t leadingNumber(std::string_view part) {
  size_t n = 0;
  while (n < part.size() && part[n] >= '0' && part[n] <= '9') ++n;
  if (n == 0) return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(part.data(), part.data() + n, v);
  (void)p;
  // On overflow from_chars leaves v at 0, which would sort a huge number below 1; the maximum
  // keeps it above ordinary ones.
  return ec == std::errc::result_out_of_range ? std::numeric_limits<int64_t>::max() : v;
}

// Builds a PostgreSQL array literal for the boolean[] casts in the insert: true, false becomes
// {t,f}, and an empty vector becomes {}.
std::string boolArray(const std::vector<bool>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += v[i] ? 't' : 'f';
  }
  return out + "}";
}

}  // namespace

// The one form in which components are compared and stored. A key built without it would miss
// cached rows that differ only in case or outer spaces.
Component normalizeComponent(std::string_view software_type, std::string_view slug) {
  return {text::to_lower_ascii(text::trim_space(software_type)),
          text::to_lower_ascii(text::trim_space(slug))};
}

// Expects a normalised type: the comparison is exact, and whatever is not "core" or "theme" goes
// to the plugin path. The slug is escaped because it becomes a path segment.
std::string componentURL(std::string_view base_url, std::string_view software_type,
                         std::string_view slug) {
  std::string url(base_url);
  if (software_type == "core")
    url += "/core/";
  else if (software_type == "theme")
    url += "/theme/";
  else
    url += "/plugin/";
  return url + agent::escapeSegment(slug);
}

// Never returns an empty vector: "" gives {0}, "6.4.2-rc1" gives {6, 4, 2} and "1..2" gives {1, 0,
// 2}.
std::vector<int64_t> splitVersion(std::string_view v) {
  v = text::trim_space(v);
  std::vector<int64_t> out;
  while (true) {
    const size_t dot = v.find('.');
    out.push_back(leadingNumber(v.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

// Parts are compared as numbers, so 6.10 is above 6.9, and missing parts count as 0, so 6.4 equals
// 6.4.0. Text after a part's digits is ignored: 6.4-beta equals 6.4 as well.
int compareVersions(std::string_view a, std::string_view b) {
  const auto x = splitVersion(a), y = splitVersion(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const int64_t l = i < x.size() ? x[i] : 0, r = i < y.size() ? y[i] : 0;
    if (l != r) return l < r ? -1 : 1;
  }
  return 0;
}

bool versionInRange(std::string_view version, std::string_view from, bool from_inclusive,
                    std::string_view to, bool to_inclusive) {
  if (!from.empty()) {
    const int c = compareVersions(version, from);
    if (c < 0 || (c == 0 && !from_inclusive)) return false;
  }
  if (!to.empty()) {
    const int c = compareVersions(version, to);
    if (c > 0 || (c == 0 && !to_inclusive)) return false;
  }
  return true;
}

// A recognised word or letter wins over the score; otherwise the score decides. An empty severity
// with "7.5" gives "high", and an unknown one with "0.0" gives an empty string.
std::string normalizeSeverity(std::string_view severity, std::string_view score) {
  const std::string s = text::to_lower_ascii(text::trim_space(severity));
  if (s == "c" || s == "critical") return "critical";
  if (s == "h" || s == "high") return "high";
  if (s == "m" || s == "medium") return "medium";
  if (s == "l" || s == "low") return "low";
  const std::string t = trimmed(score);
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text has to be a number: "7.5/10" stops at the slash and yields no severity.
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return "";
  if (v >= 9) return "critical";
  if (v >= 7) return "high";
  if (v >= 4) return "medium";
  if (v > 0) return "low";
  return "";
}

CVSSChoice cvssOf(std::string_view cvss_score, std::string_view cvss_severity,
                  std::string_view cvss3_score, std::string_view cvss3_severity) {
  // Score and severity are taken as a pair, so a version 3 severity is never shown beside an older
  // score. A version 3 severity without a score is passed over.
  if (!text::trim_space(cvss3_score).empty())
    return {std::string(cvss3_score), std::string(cvss3_severity)};
  return {std::string(cvss_score), std::string(cvss_severity)};
}

WPVulnFeed::WPVulnFeed(std::shared_ptr<db::Pool> db, OutboundEndpoint api, Clock clock)
    : db_(std::move(db)), api_(std::move(api)), clock_(std::move(clock)) {}

// Returns the components to fetch, normalised, without repeats and in the order given.
std::vector<Component> WPVulnFeed::staleComponents(std::span<const Component> components) const {
  std::vector<Component> wanted;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& c : components) {
    auto n = normalizeComponent(c.software_type, c.slug);
    // The type and slug are judged after normalising: "Plugin" with " Forms " and "plugin" with
    // "forms" give one entry.
    if (n.slug.empty() || !seen.emplace(n.software_type, n.slug).second) continue;
    wanted.push_back(std::move(n));
  }
  if (wanted.empty()) return wanted;
  std::vector<std::string> types, slugs;
  for (const auto& c : wanted) {
    types.push_back(c.software_type);
    slugs.push_back(c.slug);
  }
  // One read for the whole list; a failed read leaves every one stale.
  std::set<std::pair<std::string, std::string>> fresh;
  // The comparison below is strict, so a stamp exactly 24 hours old is already stale.
  const Time cutoff = clock_.now() + std::chrono::duration_cast<Time::Micros>(-kFresh);
  if (auto rows = db_->exec(kCacheRows, {types, slugs}); rows) {
    for (int r = 0; r < rows->size(); ++r)
      if (rows->get<Time>(r, 2) > cutoff)
        fresh.emplace(std::string(rows->text(r, 0)), std::string(rows->text(r, 1)));
  } else {
    log::warn("wp vuln cache read failed", {{"error", rows.error()}});
  }
  std::erase_if(wanted, [&](const Component& c) {
    return fresh.contains({c.software_type, c.slug});
  });
  return wanted;
}

// Blocks until each stale component has been tried. Failures reach only the log, so a return does
// not mean that the cache is now fresh.
void WPVulnFeed::EnsureComponents(const CallContext& ctx,
                                  std::span<const Component> components) const {
  const auto stale = staleComponents(components);
  if (stale.empty()) return;
  // Each runner takes the next component in list order, so at most
  // kMaxInFlight fetches run and they start in the order given.
  std::atomic<size_t> next{0};
  // fetch_add hands each index to one runner alone; the list itself is only read, so it needs no
  // lock.
  auto run = [&] {
    for (size_t i; (i = next.fetch_add(1)) < stale.size();) fetchAndStore(ctx, stale[i]);
  };
  // A jthread joins when destroyed. Declared after stale, next and run, the runners end before the
  // things they refer to go away.
  std::vector<std::jthread> runners;
  const size_t n = std::min(kMaxInFlight, stale.size());
  // Starts at 1 because the calling thread is a runner too: two stale components need one extra
  // thread, a single one needs none.
  for (size_t i = 1; i < n; ++i) runners.emplace_back(run);
  run();
}

// Fetches one component and converts its entries without touching the database. A failed request
// or an unreadable reply is an error for the component, while an entry without a usable version
// range is merely left out.
Result<std::vector<models::WPVulnerability>> WPVulnFeed::fetchComponent(
    const CallContext& ctx, std::string_view software_type, std::string_view slug) const {
  auto doc = FetchDocument(componentURL(api_.base_url, software_type, slug), ctx,
                           {.ca_file = api_.ca_file,
                            .headers = {"User-Agent: zorvik-tarnwick"},
                            .max_body = kMaxBody});
  if (!doc) return std::unexpected(doc.error());
  // Any other status is an error rather than an empty list, so it neither wipes the stored rows
  // nor stamps the component as fresh.
  if (doc->status != 200)
    return fail("wpvulnerability " + std::string(software_type) + "/" + std::string(slug) +
                ": HTTP " + std::to_string(doc->status));
  auto reply = json::bind<FeedReply>(doc->body);
  if (!reply) return std::unexpected(reply.error());

  std::vector<models::WPVulnerability> rows;
  for (const auto& e : reply->data.vulnerability) {
    if (e.op.text.empty() || e.op.text == "null") continue;
    auto op = json::bind<FeedOperator>(e.op.text);
    if (!op) continue;
    const std::string min = trimmed(op->min_version), max = trimmed(op->max_version);
    // Without a bound the entry would match every installed version.
    if (min.empty() && max.empty()) continue;
    FeedImpact impact;
    if (!e.impact.text.empty() && e.impact.text != "null") {
      // An impact that cannot be read leaves score and severity empty; the entry itself is kept.
      if (auto i = json::bind<FeedImpact>(e.impact.text)) impact = std::move(*i);
    }
    const auto cvss =
        cvssOf(impact.cvss.score, impact.cvss.severity, impact.cvss3.score, impact.cvss3.severity);
    models::WPVulnerability v;
    v.feed_id = e.uuid;
    v.software_type = std::string(software_type);
    v.slug = std::string(slug);
    // The name stands in for a blank description.
    v.title = text::CutUTF8(text::trim_space(e.description).empty() ? e.name : e.description, 512);
    // A row has room for one reference, so only the first source is kept.
    if (!e.source.empty()) {
      v.cve = text::CutUTF8(e.source.front().id, 32);
      v.ref_url = text::CutUTF8(e.source.front().link, 512);
    }
    v.cvss_score = text::CutUTF8(text::trim_space(cvss.score), 8);
    v.severity = normalizeSeverity(cvss.severity, cvss.score);
    v.from_version = text::CutUTF8(min, 48);
    // Any operator but "ge", a missing one included, excludes the bound itself; the upper bound
    // does the same with "le".
    v.from_inclusive = op->min_operator == "ge";
    v.to_version = text::CutUTF8(max, 48);
    v.to_inclusive = op->max_operator == "le";
    if (!max.empty() && (op->max_operator == "lt" || op->max_operator == "le"))
      v.patched_version = v.to_version;
    rows.push_back(std::move(v));
  }
  return rows;
}

// Replaces the component's rows as a whole, so entries gone from the feed disappear here too.
// Readers see the old set or the new one, never a mixture. An empty list removes the old rows and
// still sets the stamp.
Status WPVulnFeed::store(const Component& c, std::vector<models::WPVulnerability> rows) const {
  const Time now = clock_.now();
  return db_->transaction([&](db::Tx& tx) -> Status {
    // Held until the transaction ends. Without it two stores of the same component could both
    // delete the old rows and then both insert, leaving each entry twice.
    if (auto r = tx.exec(kLockComponent, {c.software_type, c.slug}); !r)
      return std::unexpected(r.error());
    if (auto r = tx.exec(kDeleteRows, {c.software_type, c.slug}); !r)
      return std::unexpected(r.error());
    for (size_t at = 0; at < rows.size(); at += kInsertBatch) {
      const size_t end = std::min(rows.size(), at + kInsertBatch);
      // All of these must grow together: unnest pads a shorter array with nulls instead of
      // failing.
      std::vector<std::string> feed_id, title, cve, score, severity, from, to, patched, ref;
      std::vector<bool> from_incl, to_incl;
      for (size_t i = at; i < end; ++i) {
        auto& v = rows[i];
        v.updated_at = now;
        feed_id.push_back(v.feed_id);
        title.push_back(v.title);
        cve.push_back(v.cve);
        score.push_back(v.cvss_score);
        severity.push_back(v.severity);
        from.push_back(v.from_version);
        from_incl.push_back(v.from_inclusive);
        to.push_back(v.to_version);
        to_incl.push_back(v.to_inclusive);
        patched.push_back(v.patched_version);
        ref.push_back(v.ref_url);
      }
      if (auto r = tx.exec(kInsertRows,
                           {c.software_type, c.slug, now, feed_id, title, cve, score, severity,
                            from, boolArray(from_incl), to, boolArray(to_incl), patched, ref});
          !r)
        return std::unexpected(r.error());
    }
    // Part of the same transaction, so a failed insert cannot leave a fresh stamp on missing rows.
    if (auto r = tx.exec(kUpsertCache, {c.software_type, c.slug, now}); !r)
      return std::unexpected(r.error());
    return {};
  });
}

void WPVulnFeed::fetchAndStore(const CallContext& ctx, const Component& c) const {
  // The time limit covers the fetch alone. The request is over before store opens its transaction,
  // so the component's lock is not held while waiting for the network.
  auto rows = fetchComponent(ctx.limited(kFetchTimeout), c.software_type, c.slug);
  if (!rows) {
    log::warn("wp vuln fetch failed",
              {{"type", c.software_type}, {"slug", c.slug}, {"error", rows.error()}});
    return;
  }
  if (auto st = store(c, std::move(*rows)); !st)
    log::warn("wp vuln store failed",
              {{"type", c.software_type}, {"slug", c.slug}, {"error", st.error()}});
}

// The result runs parallel to the input: out[i] belongs to slug_versions[i]. One query covers all
// slugs. A skipped item and a failed read both give empty lists, so a caller cannot tell "nothing
// known" from "could not look".
std::vector<std::vector<models::WPVulnerability>> WPVulnFeed::MatchCachedAll(
    std::string_view software_type,
    std::span<const std::pair<std::string, std::string>> slug_versions) const {
  std::vector<std::vector<models::WPVulnerability>> out(slug_versions.size());
  std::vector<std::string> slugs;
  std::vector<std::string> keys(slug_versions.size());
  std::string type;
  for (size_t i = 0; i < slug_versions.size(); ++i) {
    auto n = normalizeComponent(software_type, slug_versions[i].first);
    type = n.software_type;
    // An empty version would parse as 0 and so fall into each range that has only an upper bound.
    if (n.slug.empty() || slug_versions[i].second.empty()) continue;
    // Copied before the slug is moved away below. A key left empty marks an item the second loop
    // must skip.
    keys[i] = n.slug;
    slugs.push_back(std::move(n.slug));
  }
  if (slugs.empty()) return out;
  auto rows = db_->exec(kMatchRows, {type, slugs});
  auto found = rows ? db::scan<models::WPVulnerability>(*rows)
                    : Result<std::vector<models::WPVulnerability>>(std::unexpected(rows.error()));
  if (!found) {
    log::warn("wp vuln match read failed", {{"type", type}, {"error", found.error()}});
    return out;
  }
  for (size_t i = 0; i < slug_versions.size(); ++i) {
    if (keys[i].empty()) continue;
    const std::string& version = slug_versions[i].second;
    // The query returned the rows of all slugs together, so each item picks out its own by slug
    // before the version is tested.
    for (const auto& v : *found)
      if (v.slug == keys[i] &&
          versionInRange(version, v.from_version, v.from_inclusive, v.to_version, v.to_inclusive))
        out[i].push_back(v);
  }
  return out;
}

std::vector<models::WPVulnerability> WPVulnFeed::MatchCached(std::string_view software_type,
                                                             std::string_view slug,
                                                             std::string_view version) const {
  const std::pair<std::string, std::string> one{std::string(slug), std::string(version)};
  // One input gives exactly one list, so front() exists; it is moved out of the temporary into the
  // returned value.
  return std::move(MatchCachedAll(software_type, std::span(&one, 1)).front());
}

Result<VulnCacheState> WPVulnFeed::CacheStatus() const {
  auto rows = db_->exec(kCacheStatus);
  if (!rows) return std::unexpected(rows.error());
  // An aggregate without GROUP BY returns one row even for an empty table, so row 0 is there
  // whenever the query succeeds.
  return VulnCacheState{rows->get<int64_t>(0, 0), rows->get<Time>(0, 1)};
}

// Stamps and rows go together: a stamp that outlived its rows would make the component look fresh
// and free of vulnerabilities for up to 24 hours.
Status WPVulnFeed::ClearCache() const {
  return db_->transaction([&](db::Tx& tx) -> Status {
    if (auto r = tx.exec(kClearCache); !r) return std::unexpected(r.error());
    if (auto r = tx.exec(kClearRows); !r) return std::unexpected(r.error());
    return {};
  });
}

}  // namespace zorvik::services
