#pragma once
// What the staging copies of the application toolkits share: the staging
// host a target URL names and whether the installation's customer may
// have it, where the agent puts a copy, the staging id of the delete
// route, and the texts of URLs that reach the agent.

#include <boost/describe.hpp>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "agent/endpoint.h"
#include "base/error.h"
#include "base/time.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "json/json.h"

namespace zorvik::db {
class Executor;
}

namespace zorvik::handlers {

inline constexpr Answer kInvalidDomainName{400, "invalid_domain_name", "Ungültiger Domain-Name"};
inline constexpr Answer kInvalidStagingHost{
    400, "invalid_staging_host", "Staging-Domain muss eine freie Subdomain einer eigenen Domain sein"};
inline constexpr Answer kInvalidTargetURL{400, "invalid_target_url", "Ungültige Ziel-URL"};
inline constexpr Answer kHasStaging{409, "has_staging", "Zuerst die Staging-Kopien löschen"};
inline constexpr Answer kNotStaging{400, "not a staging install",
                                    "Diese Installation ist keine Staging-Umgebung"};
inline constexpr Answer kStagingNotFound{404, "not found", "Staging-Umgebung nicht gefunden"};
inline constexpr Answer kDBUnknown{400, "db_unknown", "Produktionsdatenbank unbekannt"};

struct stagingCloneRequest {
  std::string target_url;
};
BOOST_DESCRIBE_STRUCT(stagingCloneRequest, (), (target_url))
std::span<const json::Field> zorvik_json_fields(const stagingCloneRequest*);

struct stagingPushRequest {
  bool sync_files = false;
  bool sync_db = false;
};
BOOST_DESCRIBE_STRUCT(stagingPushRequest, (), (sync_files, sync_db))

struct stagingCloneReply {
  uint64_t staging_id = 0;
  std::string staging_path, staging_url, staging_db_name, nginx_config_path;
};
BOOST_DESCRIBE_STRUCT(stagingCloneReply, (),
                      (staging_id, staging_path, staging_url, staging_db_name, nginx_config_path))

// One staging copy as its parent's list shows it.
struct stagingDTO {
  uint64_t id = 0;
  std::string staging_url;
  std::string site_domain;
  std::string document_root;
  std::string db_name;
  std::string nginx_config;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(stagingDTO, (),
                      (id, staging_url, site_domain, document_root, db_name, nginx_config,
                       created_at))

// Whether any staging copy was made from the installation: while one is,
// the installation is not removed (the copy would point at nothing).
template <class Install>
Result<bool> hasStagingCopies(db::Executor& db, uint64_t install_id) {
  auto n = db::count(db, db::Query<Install>().where_eq(&Install::staging_of_id, install_id));
  if (!n) return fail(n.error());
  return *n > 0;
}

// The list item of a copy row of either registry table.
template <class Install>
stagingDTO toStagingDTO(const Install& w) {
  return {.id = w.id,
          .staging_url = w.site_url,
          .site_domain = w.staging_domain,
          .document_root = w.staging_path,
          .db_name = w.staging_db_name,
          .nginx_config = w.staging_nginx_config,
          .created_at = w.created_at};
}

// A member of the agent's answer as text; anything else counts as empty.
std::string stagingText(const agent::JSONMap& data, const std::string& key);

agent::JSONMap stagingObject(std::initializer_list<std::pair<std::string_view, json::Raw>> members);
template <class T>
json::Raw stagingRaw(const T& v) {
  return json::Raw{json::encode(v)};
}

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

// The database a push to live overwrites: the one the live parent's row
// records (its install, migration, import or scan wrote it there), and only
// while it is one of that customer's own databases rows, in their spelling.
// A name guessed from the site could be another installation's database
// on the same site. A parent that is itself a copy is pushed into the
// database its clone made. "" when there is none of these: the push is
// refused rather than sent into nothing. A failed read is the error.
struct PushParent {
  uint64_t customer_id = 0;
  bool is_copy = false;
  std::string_view db_name;
  std::string_view staging_db_name;
};
Result<std::string> productionDatabase(db::Executor& db, const PushParent& parent);

// The staging host of a clone's target URL when the installation's
// customer may have it; otherwise the refusal is answered and nullopt.
std::optional<std::string> stagingHostFor(http::Context& c, db::Executor& db,
                                          std::string_view target_url, uint64_t customer_id);

// What the agent reports of a new copy; its URL defaults to the host's.
stagingCloneReply stagingCloneReplyOf(const agent::JSONMap& made, std::string_view host);

// The staging id of the delete route: leading blanks skipped, the digits
// up to the first other character; nullopt without a leading digit (or
// beyond 64 bits).
std::optional<uint64_t> leadingUnsigned(std::string_view text);

}  // namespace zorvik::handlers
