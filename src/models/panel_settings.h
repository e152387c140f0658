#pragma once
// The statements that read panel_settings. The settings service
// (services/settings.h) caches on top of it; code below the services layer
// (the site request builder) calls it directly.

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvik::db {
class Executor;
}

namespace zorvik::models {

using PanelSettingValues = std::map<std::string, std::string, std::less<>>;

// The stored value of each key that has a row; a key without one is absent.
Result<PanelSettingValues> ReadPanelSettings(db::Executor& ex,
                                             std::span<const std::string_view> keys);
// Every row whose key matches the LIKE pattern ("backup_%"; its "_" is the
// one-character wildcard, as readers of such groups have always had it).
Result<PanelSettingValues> ReadPanelSettingsLike(db::Executor& ex, std::string_view pattern);

}  // namespace zorvik::models
