/*
 * Decides by comparing strings whether a path lies below the web space of one site user.
 */
#include "handlers/common/quarantine_path.h"

#include <string>

#include "base/site_user.h"
#include "base/text.h"

namespace zorvik::handlers {

namespace {
constexpr std::string_view kWebSpaces = "/var/www/customers/";
}

bool quarantinePathOK(std::string_view path, std::string_view linux_username) {
  if (path.empty() || path.size() > 4096 || text::has_control(path)) return false;
  if (!text::IsSiteUser(linux_username)) return false;
  // The closing slash keeps the user web1 from matching a path such as /var/www/customers/web10/x.
  const std::string home = std::string(kWebSpaces) + std::string(linux_username) + "/";
  return path.size() > home.size() && path.starts_with(home) && text::CleanPath(path) == path;
}

}  // namespace zorvik::handlers
