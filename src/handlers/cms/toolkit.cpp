/*
 * Finds the customer behind a request, gates routes on the package, picks the agent of a server
 * and vets names and paths before an agent gets them. A gated customer route passes
 * resolveCustomerID, then the ownership lookup, then the package gate. A step that refuses has
 * answered the request already, so its caller only returns. The functions without an http::Context
 * leave the reply to whoever calls them. No state is kept between calls.
 */
#include "handlers/cms/toolkit.h"

#include <boost/json.hpp>

#include "agent/cert_endpoints.h"
#include "agent/resolver.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/server_choice.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "sitebuild/sitebuild.h"

namespace zorvik::handlers {

std::optional<uint64_t> resolveCustomerID(http::Context& c, db::Executor& db,
                                          const Answer& no_customer) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) {
    answer(c, kToolkitNotAuthenticated);
    return std::nullopt;
  }
  auto cust = customerRowOfUser(db, me->user_id);
  if (!cust) {
    // The toolkit answers every failed read as "no customer"; a database
    // fault still leaves its line.
    if (!db::is_not_found(cust.error()))
      log::error("toolkit: customer lookup failed",
                 {{"error", cust.error()}, {"user_id", me->user_id}});
    answer(c, no_customer);
    return std::nullopt;
  }
  return cust->id;
}

std::optional<uint64_t> customerScope(http::Context& c, db::Executor& db, const ToolkitKind& kind,
                                      Gate gate) {
  auto customer_id = resolveCustomerID(c, db);
  if (!customer_id) return std::nullopt;
  // kUngated and kOnSite end here without reading an id from the path. A kOnSite operation must
  // run the package gate itself once its body has named the site.
  if (gate != Gate::kGated) return customer_id;
  auto id = parseIDParam(c);
  if (!id) return std::nullopt;
  // Ownership is settled before the package gate, so a foreign id gets kind.not_found and not a
  // package refusal that would show it exists.
  auto owner = ownedObject(c, db, kind.object, *id, *customer_id,
                           {.log = "toolkit: installation lookup failed",
                            .internal = {500, "database error", kDatabaseError},
                            .not_found = kind.not_found});
  if (!owner || !objectGate(c, db, *owner, kind.perm, "")) return std::nullopt;
  return customer_id;
}

bool siteToolkitGate(http::Context& c, db::Executor& db, const ToolkitKind& kind,
                     uint64_t customer_id, const models::Site& site) {
  // The empty last argument names no resource: only the package gate applies, no limit is held
  // against the customer.
  return objectGate(c, db, customer_id, site.subscription_id, kind.perm, "");
}

namespace {
// Both sides are lowered, so letter case does not matter. Should two rows differ in case only,
// ORDER BY id makes the lowest id win on each call.
constexpr db::Sql kOwnDatabase =
    "SELECT name FROM databases WHERE customer_id = $1 AND lower(name) = lower($2)"
    " ORDER BY id LIMIT 1";
constexpr Answer kForeignDatabase{403, "database not found", "Datenbank nicht gefunden"};
}  // namespace

Result<std::string> ownDatabaseName(db::Executor& db, uint64_t customer_id,
                                    std::string_view db_name) {
  // An empty name gives the same result as one the customer does not own, and costs no query.
  if (db_name.empty()) return std::string();
  auto rows = db.exec(kOwnDatabase, {customer_id, db_name});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::string();
  // The spelling of the row is returned, not that of the request: asked for "Shop_DB" with
  // "shop_db" stored, the caller gets "shop_db".
  return rows->get<std::string>(0, 0);
}

bool customerOwnsDatabase(http::Context& c, db::Executor& db, uint64_t customer_id,
                          std::string_view db_name) {
  auto own = ownDatabaseName(db, customer_id, db_name);
  if (!own) {
    answer_error(c, own.error(),
                 {.log = "toolkit: database lookup failed",
                  .internal = {500, shown(own.error()), kDatabaseError}},
                 {{"customer_id", customer_id}});
    return false;
  }
  // A name that exists nowhere and one that belongs to somebody else get the same answer.
  if (own->empty()) {
    answer(c, kForeignDatabase);
    return false;
  }
  return true;
}

std::shared_ptr<agent::Client> agentForServerID(http::Context& c, const agent::Resolver* resolver,
                                                uint64_t server_id) {
  return objectAgent(c, resolver, server_id, kNoAgentResolver);
}

std::shared_ptr<agent::Client> agentForServerIDBackground(const agent::Resolver* resolver,
                                                          uint64_t server_id) {
  // The error of the lookup is dropped here, so a caller must test the pointer and word its own
  // failure.
  auto client = serverAgent(resolver, server_id);
  return client ? *client : nullptr;
}

std::string absDocRoot(std::string_view linux_username, std::string_view document_root) {
  // Only these two fields are filled, so this holds as long as AbsoluteDocumentRoot needs nothing
  // else of a Site.
  models::Site s;
  s.linux_username = std::string(linux_username);
  s.document_root = std::string(document_root);
  return sitebuild::AbsoluteDocumentRoot(s);
}

std::string effectiveDocRoot(const std::optional<uint64_t>& staging_of_id,
                             std::string_view staging_path, const models::Site& site) {
  if (staging_of_id && !staging_path.empty()) return std::string(staging_path);
  return sitebuild::AbsoluteDocumentRoot(site);
}

void obtainCertificateAfterInstall(const agent::Client& agent, const CallContext& ctx,
                                   std::string_view domain, std::string_view email,
                                   std::string_view failed_log, std::string_view ok_log) {
  if (auto st = agent::ObtainSSL(agent, ctx, domain, email); !st) {
    log::warn(failed_log, {{"domain", domain}, {"error", st.error()}});
  } else {
    log::info(ok_log, {{"domain", domain}});
  }
}

std::string wpSiteURL(bool https, std::string_view domain, std::string_view app_path) {
  std::string url = https ? "https://" : "http://";
  url += domain;
  // The root adds nothing, so its URL ends with the domain. "/blog" brings its own slash as the
  // separator.
  if (app_path != "/") url += app_path;
  return url;
}

std::string extractAgentMessage(std::string_view error_text) {
  // The last braces are searched because plain text may stand before the object: from `install:
  // {"message":"disk full"}` the slice is the object and the result "disk full".
  const size_t open = error_text.rfind('{');
  const size_t close = error_text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || open > close) return {};
  // With an error_code the parser reports malformed text through ec instead of throwing, and it
  // ends as an empty message.
  boost::system::error_code ec;
  auto v = boost::json::parse(error_text.substr(open, close - open + 1), ec);
  if (ec || !v.is_object()) return {};
  const auto* m = v.as_object().if_contains("message");
  if (!m || !m->is_string()) return {};
  return std::string(m->as_string());
}

bool validAppPath(std::string_view path) {
  if (path == "/") return true;
  if (!path.starts_with('/') || path.size() > 255) return false;
  std::string_view rest = path.substr(1);
  // No empty segment, a trailing one included: "/blog/" and "/blog" would
  // be two registry paths for one directory.
  while (!rest.empty()) {
    const size_t cut = rest.find('/');
    const std::string_view seg = rest.substr(0, cut);
    if (seg.empty() || seg == "." || seg == "..") return false;
    // The ranges are spelled out instead of using isalnum, so the locale has no say and bytes of
    // non-ASCII letters are refused.
    for (char ch : seg) {
      const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                         (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' || ch == '-';
      if (!plain) return false;
    }
    if (cut == std::string_view::npos) return true;
    rest = rest.substr(cut + 1);
  }
  // Reached only after a trailing slash: "/blog/" yields "blog", then an empty rest. "/shop/de"
  // returns true above, at the segment with no slash behind it.
  return false;
}

namespace {
bool plainSegment(std::string_view seg) {
  if (seg.empty() || seg == "." || seg == "..") return false;
  for (char ch : seg) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9') ||
                       std::string_view("._-+@,=~").find(ch) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}
}  // namespace

bool pathBelowHome(std::string_view linux_username, std::string_view path) {
  constexpr std::string_view kHomes = "/var/www/customers/";
  // The user name is checked as well: an empty one or ".." would shift the prefix compared below
  // away from a single home.
  if (path.size() > 1024 || !plainSegment(linux_username)) return false;
  if (!path.starts_with(kHomes)) return false;
  path.remove_prefix(kHomes.size());
  if (!path.starts_with(linux_username)) return false;
  // What follows the name must be a slash, or user "web1" would match the home of "web10": there
  // "0/..." is left and refused.
  path.remove_prefix(linux_username.size());
  // The home itself is no file; below it, every segment counts.
  if (!path.starts_with('/') || path.size() == 1) return false;
  path.remove_prefix(1);
  // Each round checks one segment; a trailing slash leaves an empty one, which plainSegment
  // refuses.
  while (true) {
    const size_t cut = path.find('/');
    if (!plainSegment(path.substr(0, cut))) return false;
    if (cut == std::string_view::npos) return true;
    path.remove_prefix(cut + 1);
  }
}

}  // namespace zorvik::handlers
