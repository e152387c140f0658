#include "models/rules.h"

#include <arpa/inet.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <limits>

#include "base/text.h"

namespace zorvik::models {

// --- packages -------------------------------------------------------------

namespace {

// The value of key in the map's JSON text; nullptr when the text is empty,
// "{}", no JSON object, or lacks the key.
const boost::json::value* extension_value(std::string_view text, std::string_view key,
                                          boost::json::value& holder) {
  if (text.empty() || text == "{}") return nullptr;
  boost::system::error_code ec;
  holder = boost::json::parse(text, ec);
  if (ec || !holder.is_object()) return nullptr;
  return holder.as_object().if_contains(key);
}

}  // namespace

bool ExtensionPermissionIn(std::string_view extension_permissions, std::string_view key) {
  boost::json::value holder;
  const auto* v = extension_value(extension_permissions, key, holder);
  return v && v->is_bool() && v->get_bool();
}

int64_t ExtensionLimitIn(std::string_view extension_permissions, std::string_view key) {
  boost::json::value holder;
  const auto* v = extension_value(extension_permissions, key, holder);
  if (!v) return 0;
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return int64_t(std::min<uint64_t>(v->get_uint64(), uint64_t(kMax)));
  if (v->is_double()) {
    // Limits far outside the integer range are held at its ends rather than
    // wrapping into a small or negative number.
    const double d = std::trunc(v->get_double());
    if (d >= 9223372036854775807.0) return kMax;
    if (d <= -9223372036854775808.0) return kMin;
    return int64_t(d);
  }
  return 0;
}

// --- servers ----------------------------------------------------------------

std::vector<std::string> ParseRoleList(std::string_view roles) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= roles.size()) {
    size_t comma = roles.find(',', start);
    if (comma == std::string_view::npos) comma = roles.size();
    const auto part = text::trim_space(roles.substr(start, comma - start));
    if (!part.empty()) out.emplace_back(part);
    start = comma + 1;
  }
  if (out.empty()) out.emplace_back(kRoleStandalone);
  return out;
}

// --- backup settings --------------------------------------------------------

const std::map<std::string, std::string>& BackupSettingDefaults() {
  static const std::map<std::string, std::string> defaults = {
      {"backup_default_target", "local"},   {"backup_local_path", "/var/backups/zorvik"},
      {"backup_ftp_port", "21"},            {"backup_default_retention", "7"},
      {"backup_default_frequency", "daily"}, {"backup_default_hour", "3"},
      {"backup_auto_schedule", "true"},
  };
  return defaults;
}

std::map<std::string, std::string> LoadBackupSettings(db::Executor& db) {
  // The underscore is LIKE's one-character wildcard; keys such as
  // "backupXfoo" are read as well, as they always have been.
  constexpr std::string_view kSql = "SELECT key, value FROM panel_settings WHERE key LIKE 'backup_%'";
  auto out = BackupSettingDefaults();
  auto rows = db.exec(kSql);
  if (!rows) return out;
  for (int i = 0; i < rows->size(); ++i)
    out.insert_or_assign(rows->get<std::string>(i, 0), rows->get<std::string>(i, 1));
  return out;
}

// --- serving addresses ------------------------------------------------------

bool IsServableAddress(std::string_view address) {
  if (address.empty() || address.size() > 15) return false;
  const std::string s(address);
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  const uint32_t ip = ntohl(a.s_addr);
  struct Block {
    uint32_t net, mask;
  };
  static constexpr Block kExcluded[] = {
      {0x0A000000u, 0xFF000000u},  // 10.0.0.0/8
      {0xAC100000u, 0xFFF00000u},  // 172.16.0.0/12
      {0xC0A80000u, 0xFFFF0000u},  // 192.168.0.0/16
      {0x7F000000u, 0xFF000000u},  // 127.0.0.0/8
      {0xA9FE0000u, 0xFFFF0000u},  // 169.254.0.0/16
  };
  for (const auto& b : kExcluded)
    if ((ip & b.mask) == b.net) return false;
  return true;
}

}  // namespace zorvik::models
