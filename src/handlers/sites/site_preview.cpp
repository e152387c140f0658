// Preview host and IP access rules of a site: stored in the row, then the
// site's whole vhost pushed again (a failed push is only logged).

#include <arpa/inet.h>

#include <boost/describe.hpp>

#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "base/text.h"
#include "crypto/random.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/quota_gate.h"
#include "handlers/sites/site_handler.h"
#include "handlers/sites/site_tools.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "sitebuild/sitebuild.h"

namespace zorvik::handlers {

namespace {
// Answered by enablePreview when crypto::RandomHex hands back an empty string, before anything is
// stored.
constexpr Answer kRandomSourceFailed{500, "random source failed",
                                     "Fehler beim Generieren der Preview-URL"};

using models::Site;

// Answer of enablePreview in both of its successful cases, a preview switched on now and one that
// was already on.
struct previewAnswer {
  std::string preview_hash;
  std::string preview_domain;
};
BOOST_DESCRIBE_STRUCT(previewAnswer, (), (preview_hash, preview_domain))

struct accessRules {
  // Serves both directions: the body that setAccessRules binds, with the caller's raw text, and
  // the answer of the two getters, with the text the row holds.
  std::string ip_allow_list;
  std::string ip_deny_list;
};
BOOST_DESCRIBE_STRUCT(accessRules, (), (ip_allow_list, ip_deny_list))

constexpr Answer kUnauthorized{401, "unauthorized", "Nicht autorisiert"};
constexpr Answer kNotFound{404, "not found", ""};

// An address or a network in CIDR notation: which family, or 0.
int familyOf(const std::string& address) {
  // Sixteen bytes hold the longer of the two binary forms, an IPv6 address; an IPv4 one fills
  // four. The bytes are thrown away, as only the success of the parse counts.
  unsigned char buf[16];
  if (inet_pton(AF_INET, address.c_str(), buf) == 1) return 4;
  if (inet_pton(AF_INET6, address.c_str(), buf) == 1) return 6;
  return 0;
}
bool isNetwork(std::string_view entry) {
  const size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return false;
  const int family = familyOf(std::string(entry.substr(0, slash)));
  if (family == 0) return false;
  const auto bits = text::parse_int(entry.substr(slash + 1));
  const std::string_view digits = entry.substr(slash + 1);
  // Plain digits are demanded apart from the number parse, so a signed length such as "+24" or a
  // second slash as in "/24/5" is refused whatever parse_int makes of it.
  if (!bits || digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  return *bits >= 0 && *bits <= (family == 4 ? 32 : 128);
}

}  // namespace

Result<std::string> validateIPList(std::string_view list) {
  std::vector<std::string> good, bad;
  // start may equal the size: an empty list and a trailing comma both give one last empty entry,
  // which is skipped, and substr still accepts that position.
  for (size_t start = 0; start <= list.size();) {
    const size_t comma = list.find(',', start);
    const std::string entry(text::trim_space(
        list.substr(start, comma == std::string_view::npos ? list.npos : comma - start)));
    if (!entry.empty()) {
      if (isNetwork(entry)) {
        good.push_back(entry);
      } else if (const int family = familyOf(entry); family != 0) {
        // A bare address becomes a network of one host, so the result holds CIDR entries
        // throughout.
        good.push_back(entry + (family == 4 ? "/32" : "/128"));
      } else {
        bad.push_back(entry);
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!bad.empty()) return fail("invalid IP/CIDR entries: " + text::join(bad, ", "));
  return text::join(good, ",");
}

// Pushes the vhost as the row now stands, so callers store their change first. Of the site passed
// in, which was loaded before that change, it reads just the id, server and user name, none of
// which the callers here alter. Nothing is returned: a failure is logged and the caller still
// answers success.
void SiteHandler::triggerReconfigure(http::Context& c, const Site& site,
                                     const std::string& preview_domain) const {
  if (site.server_id == 0 || !resolver_) return;
  auto client = serverAgent(*resolver_, site.server_id);
  if (!client) {
    log::error("failed to resolve agent",
               {{"error", client.error()}, {"server_id", site.server_id}});
    return;
  }
  auto built = sitebuild::BuildReconfigureRequestForSite(*db_, site.id);
  if (!built) {
    log::error("triggerReconfigure: build request",
               {{"site_id", site.id}, {"error", built.error()}});
    return;
  }
  built->request.preview_domain = preview_domain;
  if (auto st =
          agent::ReconfigureSite(**client, c.call_context(), site.linux_username, built->request);
      !st)
    log::error("agent reconfigure failed during preview toggle",
               {{"site_id", site.id}, {"error", st.error()}});
}

// --- preview --------------------------------------------------------------------

void SiteHandler::CustomerEnablePreview(http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) return answer(c, kUnauthorized);
  auto customer_id = customerOfUser(c, *db_, me->user_id);
  if (!customer_id) return;
  enablePreview(c, *customer_id);
}

void SiteHandler::CustomerDisablePreview(http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) return answer(c, kUnauthorized);
  auto customer_id = customerOfUser(c, *db_, me->user_id);
  if (!customer_id) return;
  disablePreview(c, *customer_id);
}

// Gate, hash, host, row, vhost, in that order. Customer id 0 skips the permission gate; any other
// id must pass perm_preview_url on the site's subscription.
void SiteHandler::enablePreview(http::Context& c, uint64_t customer_id) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto sc = fetchSiteWithCustomer(c, *id, customer_id);
  if (!sc) return;
  const Site& site = sc->first;
  // A customer's preview is the site's own subscription's to allow.
  if (customer_id != 0 &&
      !objectGate(c, *db_, customer_id, site.subscription_id, "perm_preview_url", ""))
    return;
  // Enabling twice keeps the first hash, so the preview name does not change. No push happens
  // here, and a host that cannot be read is answered as an empty string.
  if (!site.preview_hash.empty()) {
    auto host = sitebuild::buildPreviewDomain(*db_, site.preview_hash).value_or("");
    return c.respond(200, previewAnswer{site.preview_hash, host}, "Preview ist bereits aktiv");
  }
  const std::string hash = crypto::RandomHex(4);
  if (hash.empty())
    return answer_failure(c, "failed to generate preview hash", kRandomSourceFailed,
                          Envelope::kData, {{"site_id", site.id}});
  // Read before the hash is stored: unread, the vhost would go without it.
  auto preview = found(c, sitebuild::buildPreviewDomain(*db_, hash),
                       {.log = "failed to read the preview domain"}, {{"site_id", site.id}});
  if (!preview) return;
  const std::string& host = *preview;
  // From here the preview counts as on: the non-empty hash is the flag that the next enable or
  // disable reads.
  if (auto n = db::update_id<Site>(*db_, site.id, {{&Site::preview_hash, hash}}); !n) {
    return answer_error(c, n.error(),
                        {.log = "failed to save preview hash",
                         .internal = {500, shown(n.error()), "Fehler beim Speichern"}},
                        {{"site_id", site.id}});
  }
  triggerReconfigure(c, site, host);
  log::info("preview enabled",
            {{"site_id", site.id}, {"preview_hash", hash}, {"preview_domain", host}});
  c.respond(200, previewAnswer{hash, host}, "Preview aktiviert");
}

void SiteHandler::disablePreview(http::Context& c, uint64_t customer_id) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto sc = fetchSiteWithCustomer(c, *id, customer_id);
  if (!sc) return;
  const Site& site = sc->first;
  if (site.preview_hash.empty())
    return c.respond(200, json::Raw{"null"}, "Preview war nicht aktiv");
  // The empty string is the off state, the same test enablePreview makes. It is stored before the
  // push, which rebuilds the vhost from the row.
  if (auto n = db::update_id<Site>(*db_, site.id, {{&Site::preview_hash, std::string()}}); !n) {
    return answer_error(c, n.error(),
                        {.log = "failed to clear preview hash",
                         .internal = {500, shown(n.error()), "Fehler beim Speichern"}},
                        {{"site_id", site.id}});
  }
  triggerReconfigure(c, site, "");
  log::info("preview disabled", {{"site_id", site.id}});
  c.respond(200, json::Raw{"null"}, "Preview deaktiviert");
}

// --- access rules ------------------------------------------------------------------

void SiteHandler::AdminGetAccessRules(http::Context& c) {
  auto site = loadScopedSite(c, 0);
  if (!site) return;
  c.ok(accessRules{site->ip_allow_list, site->ip_deny_list});
}

void SiteHandler::CustomerGetAccessRules(http::Context& c) {
  auto customer_id = callerCustomer(c, *db_);
  if (!customer_id) return;
  auto site = loadScopedSite(c, *customer_id);
  if (!site) return;
  c.ok(accessRules{site->ip_allow_list, site->ip_deny_list});
}

void SiteHandler::CustomerSetAccessRules(http::Context& c) {
  auto customer_id = callerCustomer(c, *db_);
  if (!customer_id) return;
  setAccessRules(c, *customer_id);
}

// Both lists are checked before the site is loaded and stored in one update, so a bad deny list
// leaves the allow list untouched as well. A save replaces both: a list sent empty clears the
// stored one.
void SiteHandler::setAccessRules(http::Context& c, uint64_t customer_id) {
  accessRules body;
  if (!bindInto(c, body, {.message = ""})) return;
  auto allow = validateIPList(body.ip_allow_list);
  if (!allow) return answer(c, {400, allow.error().message(), "Invalid IP allow list"});
  auto deny = validateIPList(body.ip_deny_list);
  if (!deny) return answer(c, {400, deny.error().message(), "Invalid IP deny list"});
  auto site = loadScopedSite(c, customer_id);
  if (!site) return;
  // The vhost keeps its preview name: read before the rules are stored.
  auto preview = found(c, sitebuild::buildPreviewDomain(*db_, site->preview_hash),
                       {.log = "failed to read the preview domain"}, {{"site_id", site->id}});
  if (!preview) return;
  // The normalized texts go into the row, not the body's own.
  auto n = db::update_id<Site>(*db_, site->id,
                               {{&Site::ip_allow_list, *allow}, {&Site::ip_deny_list, *deny}});
  if (!found(c, std::move(n), {.log = "failed to save access rules"}, {{"site_id", site->id}}))
    return;
  triggerReconfigure(c, *site, *preview);
  log::info("access rules updated", {{"site_id", site->id}, {"allow", *allow}, {"deny", *deny}});
  c.respond(200, json::Raw{"null"}, "Access rules saved");
}

}  // namespace zorvik::handlers
