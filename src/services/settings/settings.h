#pragma once
// The one reader and writer of panel_settings. Values are cached per key
// with the expiry the reader asks for (maintenance mode 30 s, the
// allow-list and the rate limit 60 s, most readers none); a write through
// Set drops the key's entry at once, so the writer's next read sees it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/io_wait.h"
#include "models/panel_settings.h"

namespace zorvik::db {
class Executor;
}

namespace zorvik::services {

class Settings {
 public:
  using SteadyFn = std::function<std::chrono::steady_clock::time_point()>;
  using Age = std::chrono::steady_clock::duration;
  using Values = models::PanelSettingValues;

  static constexpr std::chrono::seconds kMaintenanceTTL{30};

  explicit Settings(std::shared_ptr<db::Executor> db, SteadyFn clock = {});

  // The stored values of keys (a key without a row is absent), in one
  // round trip unless every key was read less than max_age ago. A failed
  // read is the answer again, without a query, for error_age. Cached reads
  // that miss share one query: concurrent callers wait for it.
  Result<Values> read(std::span<const std::string_view> keys, Age max_age = {},
                      Age error_age = {});
  // Every row whose key matches the LIKE pattern ("dns_%"), uncached: a
  // group of keys that the administrator may extend (name servers).
  Result<Values> read_like(std::string_view pattern);
  // One key; nullopt when it has no row.
  Result<std::optional<std::string>> read(std::string_view key, Age max_age = {});
  // The uncached read on the caller's executor, for readers that must see
  // the rows inside their own transaction.
  static Result<Values> read_from(db::Executor& ex, std::span<const std::string_view> keys);

  // Insert-or-update of one row; its cached value goes at once, and the
  // watchers hear of the key.
  Status set(std::string_view key, std::string_view value);
  // For writers that change rows by their own statement.
  void invalidate(std::string_view key);
  // Called with the key after every set or invalidate; for readers that keep
  // derived values of their own (the allow-list, the rate limit). Watchers
  // are added while the router is built, before any request.
  void watch(std::function<void(std::string_view key)> watcher);

  // --- named getters, each with its reader's default and parse rule -------
  // "maintenance_mode" is exactly "true"; false when missing or unreadable.
  bool maintenance_mode();
  // "notifications_enabled" is exactly "false"; a missing row or a failed
  // read lets notifications through.
  bool notifications_off();
  // The value; empty when missing or unreadable (loadPanelSetting).
  std::string loadPanelSetting(std::string_view key);
  // True exactly when the value, trimmed, is "true" or "1"; the fallback
  // when the row is missing or the read fails.
  bool panelSettingBoolDefault(std::string_view key, bool fallback);
  // A decimal integer; nullopt when missing, unreadable or not a number.
  std::optional<int64_t> panelSettingInt(std::string_view key);
  // The value as stored (an empty one stays empty); def when the row is
  // missing or the read fails.
  std::string getPanelSetting(std::string_view key, std::string_view def);
  // Insert-or-update; a failure is dropped, and the next reader sees the
  // old value or its default.
  void setPanelSetting(std::string_view key, std::string_view value);
  // The value, trimmed, as a decimal integer above 0; the fallback when the
  // row is missing or unreadable, or the value is no such number.
  int64_t panelSettingInt(std::string_view key, int64_t fallback);
  // True exactly when the value is "true" or "1", untrimmed; false when
  // the row is missing or the read fails.
  bool panelSettingTrue(std::string_view key);

 private:
  struct Entry {
    std::optional<std::string> value;
    std::chrono::steady_clock::time_point read_at;
    std::optional<Error> failure;
  };
  std::chrono::steady_clock::time_point now() const;
  // The answer from the cache when it has one; the generation seen.
  std::optional<Result<Values>> cached(std::span<const std::string_view> keys, Age max_age,
                                       Age error_age, uint64_t& generation);

  std::shared_ptr<db::Executor> db_;
  SteadyFn clock_;
  iowait::Mutex refresh_mu_;  // one query at a time for cached reads
  std::mutex mu_;
  std::vector<std::function<void(std::string_view)>> watchers_;
  std::unordered_map<std::string, Entry> cache_;
  uint64_t generation_ = 0;  // bumped by every write, so a slower read never caches an old value
};

}  // namespace zorvik::services
