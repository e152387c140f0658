#pragma once
// The Joomla relay tools: extensions, templates, users, the login link and
// the password reset, and the site tools, one row each of the relay table.

#include <string>
#include <string_view>

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/common/bindings.h"

namespace zorvik::handlers {

// The administrator login link on the panel's view of the site address:
// the stored URL without trailing slashes (else https:// and the domain
// with the installation's path), then the login script with the agent's
// query from its first "zv_token=" (else "zv_autologin="); without either
// key the administration's start page. The agent's host and path never
// reach the client.
std::string joomlaLoginURL(std::string_view site_url, std::string_view domain,
                           std::string_view joomla_path, std::string_view agent_url);

Status bindJoomlaTools(const Area& area, Bindings& bindings);

}  // namespace zorvik::handlers
