/*
 * Reads panel_settings through a per-key cache, writes single rows and tells watchers which key
 * changed. The key-list read asks cached first, then queues on refresh_mu_, asks cached again and
 * queries through read_from. The one-key read and the getters build on it, while read_from and
 * read_like leave the cache alone. mu_ guards cache_ and generation_ for short moments and may be
 * taken while refresh_mu_ is held, so code holding mu_ must not wait for refresh_mu_.
 */
#include "services/settings/settings.h"

#include <utility>
#include <vector>

#include "base/io_wait.h"
#include "base/text.h"
#include "db/pool.h"
#include "models/panel_settings.h"

namespace zorvik::services {

namespace {

constexpr std::string_view kUpsertSql =
    "INSERT INTO panel_settings (key, value, created_at, updated_at) VALUES ($1, $2, now(), now()) "
    "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = EXCLUDED.updated_at";

}  // namespace

Settings::Settings(std::shared_ptr<db::Executor> db, SteadyFn clock)
    : db_(std::move(db)), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point Settings::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::optional<Result<Settings::Values>> Settings::cached(std::span<const std::string_view> keys,
                                                         Age max_age, Age error_age,
                                                         uint64_t& generation) {
  std::lock_guard lock(mu_);
  // Set ahead of the early returns: a caller that goes on to query needs the generation from
  // before its query.
  generation = generation_;
  if (max_age <= Age::zero() && error_age <= Age::zero()) return std::nullopt;
  const auto t = now();
  Values hit;
  for (std::string_view k : keys) {
    auto it = cache_.find(std::string(k));
    if (it == cache_.end()) return std::nullopt;
    if (it->second.failure) {
      // One fresh failure answers for the whole list, provided the keys before it were hits.
      if (t < it->second.read_at + error_age) return Result<Values>(fail(*it->second.failure));
      return std::nullopt;
    }
    // Read at second 100 with a max_age of 30 s, an entry serves until just before 130; at 130 it
    // counts as expired.
    if (t >= it->second.read_at + max_age) return std::nullopt;
    if (it->second.value) hit.emplace(std::string(k), *it->second.value);
  }
  return Result<Values>(std::move(hit));
}

Result<Settings::Values> Settings::read(std::span<const std::string_view> keys, Age max_age,
                                        Age error_age) {
  uint64_t generation = 0;
  if (auto hit = cached(keys, max_age, error_age, generation)) return std::move(*hit);
  const bool caching = max_age > Age::zero() || error_age > Age::zero();
  // Owns no mutex until caching is known, so uncached reads do not queue behind each other.
  std::unique_lock<iowait::Mutex> refresh;
  if (caching) {
    // Held until return, after the entries are stored, so the next waiter finds them in its second
    // lookup.
    refresh = std::unique_lock(refresh_mu_);
    // Whoever held the lock may have just read these keys.
    if (auto hit = cached(keys, max_age, error_age, generation)) return std::move(*hit);
  }

  // The age counts from before the query: if that takes 2 s, a 30 s entry has 28 s left when it is
  // stored.
  const auto t = now();
  auto values = read_from(*db_, keys);
  std::lock_guard lock(mu_);
  // invalidate may run during the query, as it does not take refresh_mu_. A changed generation,
  // whichever key caused it, keeps these rows out of the cache.
  const bool keep = generation == generation_;
  if (!values) {
    if (keep && error_age > Age::zero())
      for (std::string_view k : keys) cache_[std::string(k)] = Entry{std::nullopt, t, values.error()};
    return values;
  }
  const Values& out = *values;
  if (keep && max_age > Age::zero()) {
    for (std::string_view key : keys) {
      const std::string k(key);
      auto v = out.find(k);
      // A key without a row is stored too, with value and failure both empty, so its absence is
      // also answered from the cache.
      cache_[k] = Entry{v == out.end() ? std::nullopt : std::optional<std::string>(v->second), t,
                        std::nullopt};
    }
  }
  return values;
}

Result<Settings::Values> Settings::read_from(db::Executor& ex,
                                             std::span<const std::string_view> keys) {
  return models::ReadPanelSettings(ex, keys);
}

Result<Settings::Values> Settings::read_like(std::string_view pattern) {
  return models::ReadPanelSettingsLike(*db_, pattern);
}

Result<std::optional<std::string>> Settings::read(std::string_view key, Age max_age) {
  const std::string_view keys[] = {key};
  auto r = read(keys, max_age);
  if (!r) return fail(r.error());
  auto it = r->find(key);
  if (it == r->end()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(it->second));
}

Status Settings::set(std::string_view key, std::string_view value) {
  auto r = db_->exec(kUpsertSql, {key, value});
  // Runs after the statement, so that no read can cache the old row in between, and also when the
  // write failed.
  invalidate(key);
  if (!r) return fail(r.error().wrap("write panel setting " + std::string(key)));
  return {};
}

void Settings::invalidate(std::string_view key) {
  {
    std::lock_guard lock(mu_);
    ++generation_;
    cache_.erase(std::string(key));
  }
  // mu_ is released by now, so a watcher may call read, which locks it.
  for (const auto& w : watchers_) w(key);
}

void Settings::watch(std::function<void(std::string_view key)> watcher) {
  // No lock is taken here or in the loop of invalidate, so adding a watcher must not overlap with
  // a write.
  watchers_.push_back(std::move(watcher));
}

bool Settings::maintenance_mode() {
  const std::string_view keys[] = {"maintenance_mode"};
  // The same 30 s for errors: after a failed read, calls in that time return false without a
  // query.
  auto r = read(keys, kMaintenanceTTL, kMaintenanceTTL);
  if (!r) return false;
  auto it = r->find("maintenance_mode");
  return it != r->end() && it->second == "true";
}

bool Settings::notifications_off() { return loadPanelSetting("notifications_enabled") == "false"; }

std::string Settings::loadPanelSetting(std::string_view key) { return getPanelSetting(key, {}); }

bool Settings::panelSettingBoolDefault(std::string_view key, bool fallback) {
  auto r = read(key);
  if (!r || !*r) return fallback;
  const std::string_view v = text::trim_space(**r);
  return v == "true" || v == "1";
}

std::optional<int64_t> Settings::panelSettingInt(std::string_view key) {
  auto r = read(key);
  if (!r || !*r) return std::nullopt;
  return text::parse_int(**r);
}

std::string Settings::getPanelSetting(std::string_view key, std::string_view def) {
  auto r = read(key);
  return r && *r ? **r : std::string(def);
}

void Settings::setPanelSetting(std::string_view key, std::string_view value) {
  (void)set(key, value);
}

int64_t Settings::panelSettingInt(std::string_view key, int64_t fallback) {
  auto r = read(key);
  if (!r || !*r) return fallback;
  auto n = text::parse_int(text::trim_space(**r));
  // " 20 " gives 20, while "0" and "-5" give the fallback.
  return n && *n > 0 ? *n : fallback;
}

bool Settings::panelSettingTrue(std::string_view key) {
  auto r = read(key);
  return r && *r && (**r == "true" || **r == "1");
}

}  // namespace zorvik::services
