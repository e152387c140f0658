/*
 * Stores settings for the routes and answers failures itself: a caller that gets false or nullopt
 * must return without answering, while after success it still owes the answer, which AnswerSaved
 * can give.
 */
#include "handlers/settings/write_settings.h"

#include <optional>

#include "handlers/common/answer.h"
#include "http/context.h"
#include "log/log.h"
#include "services/settings/settings.h"

namespace zorvik::handlers {

bool WriteSettings(http::Context& c, services::Settings& settings,
                   std::span<const SettingPair> pairs, const SettingsWriteFailure& on_failure) {
  for (const auto& [key, value] : pairs) {
    if (auto st = settings.set(key, value); !st) {
      answer_error(c, st.error(), {.log = on_failure.log, .internal = {500, on_failure.error, ""}},
                   {{"key", key}});
      return false;
    }
  }
  return true;
}

std::optional<std::map<std::string, std::string>> WriteAllowedSettings(
    http::Context& c, services::Settings& settings,
    const std::function<bool(std::string_view key)>& allowed,
    const SettingsWriteFailure& on_failure) {
  auto body = bodyAs<std::map<std::string, std::string>>(c, {.message = ""});
  if (!body) return std::nullopt;
  std::vector<SettingPair> pairs;
  // The map is walked in key order: if "b" fails, "a" is already stored and "c" is not tried.
  for (const auto& [key, value] : *body)
    if (allowed(key)) pairs.emplace_back(key, value);
  if (!WriteSettings(c, settings, pairs, on_failure)) return std::nullopt;
  // Ignored keys are still in it, so a key's presence does not prove it was stored.
  return body;
}

void AnswerSaved(http::Context& c, std::string_view message) {
  c.respond(200, std::optional<int>(), message);
}

}  // namespace zorvik::handlers
