#pragma once
// The write of a family of settings, shared by the routes of this area.

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zorvik::http {
class Context;
}
namespace zorvik::services {
class Settings;
}

namespace zorvik::handlers {

using SettingPair = std::pair<std::string, std::string>;

// Shown in place of a stored secret; sent back, it stands for that secret.
inline constexpr std::string_view kSecretMask =
    "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

struct SettingsWriteFailure {
  std::string_view log;    // error line, with error and key
  std::string_view error;  // the 500 answer's error; its message is empty
};

// Writes the pairs one by one, without a transaction: the first failure is
// answered and ends the walk, the pairs before it stay written. False once
// answered.
bool WriteSettings(http::Context& c, services::Settings& settings,
                   std::span<const SettingPair> pairs, const SettingsWriteFailure& on_failure);

// Binds the body as an object of strings and writes the pairs whose key is
// allowed (the others are ignored); the body once written, else nullopt
// after answering.
std::optional<std::map<std::string, std::string>> WriteAllowedSettings(
    http::Context& c, services::Settings& settings,
    const std::function<bool(std::string_view key)>& allowed,
    const SettingsWriteFailure& on_failure);

// 200 with data null and the message.
void AnswerSaved(http::Context& c, std::string_view message);

}  // namespace zorvik::handlers
