#include "handlers/settings/write_settings.h"

#include <optional>

#include "handlers/common/answer.h"
#include "http/context.h"
#include "log/log.h"
#include "services/settings.h"

namespace zorvik::handlers {

bool WriteSettings(http::Context& c, services::Settings& settings,
                   std::span<const SettingPair> pairs, const SettingsWriteFailure& on_failure) {
  for (const auto& [key, value] : pairs) {
    if (auto st = settings.set(key, value); !st) {
      log::error(on_failure.log, {{"error", st.error()}, {"key", key}});
      answer(c, {500, on_failure.error, ""});
      return false;
    }
  }
  return true;
}

void AnswerSaved(http::Context& c, std::string_view message) {
  c.respond(200, std::optional<int>(), message);
}

}  // namespace zorvik::handlers
