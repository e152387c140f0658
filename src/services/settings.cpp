/*
 * Serves rows of panel_settings through a per-key cache and writes single rows back. The key-list
 * Read does the work: the one-key Read calls it, and the getters below call one of the two and
 * turn a missing row or a failed read into an answer of their own. Set writes the row and then
 * calls Invalidate, which drops the entry and raises generation_. cache_ and generation_ are
 * guarded by mu_, which is not held during the query.
 */
#include "services/settings.h"

#include <utility>
#include <vector>

#include "base/text.h"
#include "db/pool.h"

namespace zorvik::services {

namespace {

constexpr std::string_view kReadSql = "SELECT key, value FROM panel_settings WHERE key = ANY($1)";
constexpr std::string_view kUpsertSql =
    "INSERT INTO panel_settings (key, value, created_at, updated_at) VALUES ($1, $2, now(), now()) "
    "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = EXCLUDED.updated_at";

}  // namespace

Settings::Settings(std::shared_ptr<db::Pool> db, SteadyFn clock)
    : db_(std::move(db)), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point Settings::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

Result<Settings::Values> Settings::Read(std::span<const std::string_view> keys, Age max_age,
                                        Age error_age) {
  // Taken before the query, so an entry's age includes the time the query took.
  const auto t = now();
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    Values hit;
    // With both ages zero the cache is passed over; otherwise one missing or expired key sends the
    // whole list to the database.
    bool all = max_age > Age::zero() || error_age > Age::zero();
    for (std::string_view k : keys) {
      if (!all) break;
      auto it = cache_.find(std::string(k));
      if (it == cache_.end()) {
        all = false;
      } else if (it->second.failure) {
        if (t < it->second.read_at + error_age) return fail(*it->second.failure);
        all = false;
      } else if (t < it->second.read_at + max_age) {
        // A cached nullopt records that the row is absent: still a hit, but left out of the
        // result.
        if (it->second.value) hit.emplace(std::string(k), *it->second.value);
      } else {
        all = false;
      }
    }
    if (all) return hit;
    generation = generation_;
  }

  std::vector<std::string> wanted(keys.begin(), keys.end());
  auto rows = db_->exec(kReadSql, {wanted});
  std::lock_guard lock(mu_);
  // If generation_ was 4 at the lookup and is 5 now, some key was written meanwhile; the rows are
  // returned but not cached.
  const bool keep = generation == generation_;
  if (!rows) {
    Error e = rows.error().wrap("read panel settings");
    if (keep && error_age > Age::zero())
      for (const auto& k : wanted) cache_[k] = Entry{std::nullopt, t, e};
    return fail(std::move(e));
  }
  Values out;
  for (int i = 0; i < rows->size(); ++i) out.emplace(rows->text(i, 0), rows->text(i, 1));
  if (keep && max_age > Age::zero()) {
    for (const auto& k : wanted) {
      auto v = out.find(k);
      cache_[k] = Entry{v == out.end() ? std::nullopt : std::optional<std::string>(v->second), t,
                        std::nullopt};
    }
  }
  return out;
}

Result<std::optional<std::string>> Settings::Read(std::string_view key, Age max_age) {
  const std::string_view keys[] = {key};
  auto r = Read(keys, max_age);
  if (!r) return fail(r.error());
  auto it = r->find(key);
  if (it == r->end()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(it->second));
}

Status Settings::Set(std::string_view key, std::string_view value) {
  auto r = db_->exec(kUpsertSql, {key, value});
  // Follows the statement, or a read in between could cache the old row again; precedes the error
  // check, since an error does not prove the row unchanged.
  Invalidate(key);
  if (!r) return fail(r.error().wrap("write panel setting " + std::string(key)));
  return {};
}

void Settings::Invalidate(std::string_view key) {
  std::lock_guard lock(mu_);
  ++generation_;
  cache_.erase(std::string(key));
}

bool Settings::MaintenanceMode() {
  const std::string_view keys[] = {"maintenance_mode"};
  auto r = Read(keys, kMaintenanceTTL, kMaintenanceTTL);
  if (!r) return false;
  auto it = r->find("maintenance_mode");
  return it != r->end() && it->second == "true";
}

std::string Settings::loadPanelSetting(std::string_view key) {
  auto r = Read(key);
  return r && *r ? **r : std::string();
}

bool Settings::panelSettingBoolDefault(std::string_view key, bool fallback) {
  auto r = Read(key);
  if (!r || !*r) return fallback;
  const std::string_view v = text::trim_space(**r);
  // Other stored text, even an empty value, gives false and not the fallback.
  return v == "true" || v == "1";
}

std::optional<int64_t> Settings::panelSettingInt(std::string_view key) {
  auto r = Read(key);
  if (!r || !*r) return std::nullopt;
  return text::parse_int(**r);
}

}  // namespace zorvik::services
