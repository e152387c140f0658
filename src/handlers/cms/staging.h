#pragma once
// What the staging copies of the application toolkits share: the staging
// host a target URL names and whether the installation's customer may
// have it, where the agent puts a copy, the staging id of the delete
// route, and the texts of URLs that reach the agent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "handlers/common/answer.h"

namespace zorvik::db {
class Executor;
}

namespace zorvik::handlers {

inline constexpr Answer kInvalidDomainName{400, "invalid_domain_name", "Ungültiger Domain-Name"};
inline constexpr Answer kInvalidStagingHost{
    400, "invalid_staging_host", "Staging-Domain muss eine freie Subdomain einer eigenen Domain sein"};
inline constexpr Answer kInvalidTargetURL{400, "invalid_target_url", "Ungültige Ziel-URL"};
inline constexpr Answer kHasStaging{409, "has_staging", "Zuerst die Staging-Kopien löschen"};

// The host of a target URL: one leading "https://", then one leading
// "http://" removed (both as written, letter case counts), cut before the
// first "/".
std::string stagingHostOf(std::string_view target_url);

// A URL text that may reach the agent's commands and files: printable
// ASCII without blanks, quotes, backslashes or shell syntax, at most 2048
// bytes. with_scheme: it must start with "http://" or "https://" and a
// host.
bool plainURL(std::string_view url, bool with_scheme);

// Where the agent puts a copy: beside the source's document root, named
// "staging_" and the Unix time in seconds.
std::string stagingTargetPath(std::string_view source_root, Time now);

// Whether the host may become a staging host of the customer: below one of
// the customer's domains (the most specific domain above it decides, as it
// does for every name) and not yet a domain, alias, subdomain, site or
// staging host of anyone (compared folded).
Result<bool> stagingHostFree(db::Executor& db, std::string_view host, uint64_t customer_id);

// The staging id of the delete route: leading blanks skipped, the digits
// up to the first other character; nullopt without a leading digit (or
// beyond 64 bits).
std::optional<uint64_t> leadingUnsigned(std::string_view text);

}  // namespace zorvik::handlers
