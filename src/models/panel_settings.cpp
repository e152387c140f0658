/*
 * Reads panel settings by exact key or by LIKE pattern: both functions bind their argument as $1
 * and share values_of, which turns the rows into a map or passes the database error on.
 */
#include "models/panel_settings.h"

#include <vector>

#include "db/conn.h"
#include "db/rows.h"

namespace zorvik::models {

namespace {

constexpr std::string_view kReadSql = "SELECT key, value FROM panel_settings WHERE key = ANY($1)";
constexpr std::string_view kReadLikeSql =
    "SELECT key, value FROM panel_settings WHERE key LIKE $1";

Result<PanelSettingValues> values_of(Result<db::Rows> rows) {
  if (!rows) return fail(rows.error());
  PanelSettingValues out;
  // emplace keeps the first value should a key occur twice.
  for (int i = 0; i < rows->size(); ++i) out.emplace(rows->text(i, 0), rows->text(i, 1));
  return out;
}

}  // namespace

Result<PanelSettingValues> ReadPanelSettings(db::Executor& ex,
                                             std::span<const std::string_view> keys) {
  // Owned copies of the views form the array for ANY($1).
  std::vector<std::string> wanted(keys.begin(), keys.end());
  return values_of(ex.exec(kReadSql, {wanted}));
}

Result<PanelSettingValues> ReadPanelSettingsLike(db::Executor& ex, std::string_view pattern) {
  return values_of(ex.exec(kReadLikeSql, {pattern}));
}

}  // namespace zorvik::models
