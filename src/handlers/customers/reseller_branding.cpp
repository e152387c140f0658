// A reseller's branding: its own routes, the two lookups of the front end
// and the task that puts a custom panel domain onto the panel host.

#include <boost/describe.hpp>

#include "agent/cert_endpoints.h"
#include "agent/resolver.h"
#include "agent/system_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "handlers/common/jobs.h"
#include "handlers/common/panel_host.h"
#include "handlers/customers/reseller_handler.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/accounts.h"
#include "services/services.h"

namespace zorvik::handlers {

namespace {
constexpr Answer kDb{500, "db error", "Could not update branding"};
constexpr Answer kNotAuthenticated{401, "not authenticated", "Authentication required"};
constexpr Answer kUserNotFound{404, "user not found", "User not found"};

// Also the request type under the alias brandingRequest, so a save reads the same keys that a read
// returns. All members are strings and are filled by position in branding_of: a changed order
// would still compile but mix up the values.
struct brandingResponse {
  std::string branding_logo_url, branding_panel_title, branding_support_email,
      branding_support_url, branding_primary_color, branding_custom_domain;
};
BOOST_DESCRIBE_STRUCT(brandingResponse, (),
                      (branding_logo_url, branding_panel_title, branding_support_email,
                       branding_support_url, branding_primary_color, branding_custom_domain))

using R = models::Reseller;
using brandingRequest = brandingResponse;

// The five keys shown to others: the panel-wide branding and a reseller's
// looked up by its domain carry no custom domain.
struct publicBranding {
  std::string branding_logo_url, branding_panel_title, branding_support_email,
      branding_support_url, branding_primary_color;
};
BOOST_DESCRIBE_STRUCT(publicBranding, (),
                      (branding_logo_url, branding_panel_title, branding_support_email,
                       branding_support_url, branding_primary_color))

brandingResponse branding_of(const R& r) {
  return {r.branding_logo_url,    r.branding_panel_title,   r.branding_support_email,
          r.branding_support_url, r.branding_primary_color, r.branding_custom_domain};
}

// Writes all six columns on each save, so an empty field clears what was stored before.
constexpr db::Sql kUpdateBranding =
    "UPDATE resellers SET branding_logo_url = $1, branding_panel_title = $2, "
    "branding_support_email = $3, branding_support_url = $4, branding_primary_color = $5, "
    "branding_custom_domain = $6, updated_at = now() WHERE id = $7";
// Saves of custom domains run one at a time, so that two resellers cannot
// both pass the check for the same name.
constexpr db::Sql kLockCustomDomains =
    "SELECT pg_advisory_xact_lock(hashtext('resellers.branding_custom_domain'))";
// $1 leaves out the reseller's own row, so that saving an unchanged domain again is no conflict.
// There is no test of active: the domain of a suspended reseller stays reserved.
constexpr db::Sql kCustomDomainTaken =
    "SELECT 1 FROM resellers WHERE id <> $1 AND lower(branding_custom_domain) = lower($2) LIMIT 1";
// A hosted name in any letter case: the panel vhost would take it over.
constexpr db::Sql kHostedName =
    "SELECT 1 FROM domains WHERE lower(rtrim(name, '.')) = $1 "
    "UNION ALL SELECT 1 FROM domain_aliases WHERE lower(rtrim(name, '.')) = $1 "
    "UNION ALL SELECT 1 FROM subdomains WHERE lower(rtrim(full_name, '.')) = $1 LIMIT 1";
constexpr db::Sql kActiveCustomDomains =
    "SELECT branding_custom_domain FROM resellers WHERE active AND branding_custom_domain <> '' "
    "ORDER BY id";

constexpr Answer kDomainTaken{409, "domain_taken", "Diese Domain wird bereits verwendet"};
// Carries a refused name out of the transaction as an error, where the route tells it from a
// database failure: 409 for this one, 500 for the other.
const ErrorValue ErrDomainTaken{"custom panel domain taken"};

// Accepts exactly a # and six hex digits: "#00D4AA" passes, while the short form "#0DA" already
// fails on its length of 4.
bool hex_color(std::string_view v) {
  if (v.size() != 7 || v[0] != '#') return false;
  for (char ch : v.substr(1))
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F')))
      return false;
  return true;
}

// A prefix match on a trimmed lower-case copy, so " JavaScript:x" matches too. A path without a
// scheme, such as /api/v1/logos/reseller-7-logo.png, does not.
bool script_scheme(std::string_view logo_url) {
  const std::string v = text::to_lower_ascii(text::trim_space(logo_url));
  return v.starts_with("javascript:") || v.starts_with("data:") || v.starts_with("vbscript:");
}

// The first field longer than its column, as a German sentence; "" when
// all fit. The column sizes count characters.
std::string too_long(const brandingRequest& in) {
  const struct {
    std::string_view name;
    // A reference into the request, not a copy; the table must not outlive it.
    const std::string& value;
    size_t max;
  } fields[] = {{"branding_logo_url", in.branding_logo_url, 512},
                {"branding_panel_title", in.branding_panel_title, 128},
                {"branding_support_email", in.branding_support_email, 255},
                {"branding_support_url", in.branding_support_url, 512},
                {"branding_primary_color", in.branding_primary_color, 7},
                {"branding_custom_domain", in.branding_custom_domain, 255}};
  for (const auto& f : fields)
    if (text::count_chars(f.value) > f.max)
      return std::string(f.name) + " darf höchstens " + std::to_string(f.max) +
             " Zeichen lang sein";
  return {};
}

// The first check the body fails, in the route's order; nullopt when it
// passes them all.
struct refusal {
  // A view, so it may only point at text that outlives the refusal, such as the literals below.
  // The message owns its text because too_long builds it at run time.
  std::string_view error;
  std::string message;
};
// Empty fields are allowed, hence the tests before the colour, support URL and domain checks. The
// logo needs none, as an empty string has none of the refused prefixes.
std::optional<refusal> validateBranding(const brandingRequest& in) {
  if (!in.branding_primary_color.empty() && !hex_color(in.branding_primary_color))
    return refusal{"invalid_color", "Primary color must be a valid hex color (e.g. #00D4AA)"};
  if (!in.branding_support_url.empty() && !in.branding_support_url.starts_with("http://") &&
      !in.branding_support_url.starts_with("https://"))
    return refusal{"invalid_support_url", "Support-URL muss mit http:// oder https:// beginnen"};
  if (script_scheme(in.branding_logo_url))
    return refusal{"invalid_logo_url", "Logo-URL hat ein ungültiges Schema"};
  if (!in.branding_custom_domain.empty() && !text::IsHostName(in.branding_custom_domain))
    return refusal{"invalid_custom_domain",
                   "Eigene Domain muss ein gültiger Hostname sein (z. B. panel.example.com)"};
  if (std::string t = too_long(in); !t.empty()) return refusal{"value_too_long", std::move(t)};
  return std::nullopt;
}

// Puts the panel host and every active reseller's custom domain onto the
// panel host's web server, then obtains the certificate of the domain just
// saved. Reports only to the log.
void setupResellerDomain(const CallContext& ctx, db::Pool& db, const agent::Resolver* resolver,
                         services::Settings& settings, const std::string& domain) {
  if (!resolver) return;
  auto agent = resolver->DefaultClient();
  if (!agent) return;
  // The list replaces the panel's server names: one read that fails leaves
  // the server as it is, never a list without the panel's or a reseller's host.
  const auto unread = [&](const Error& e) {
    log::error("reseller domain: failed to read the panel's host names",
               {{"domain", domain}, {"error", e}});
  };
  // Everything the job needs is read before the first agent call, so a failed read ends it with
  // the web server untouched.
  auto panel_url = settings.read("panel_url");
  if (!panel_url) return unread(panel_url.error());
  auto rows = db.exec(kActiveCustomDomains);
  if (!rows) return unread(rows.error());
  std::vector<std::string> hosts;
  // An unset panel_url is treated like an empty one, and an empty host is left out of the list.
  // With panel.example.com and two active resellers the list becomes "panel.example.com a.example
  // b.example", the resellers in order of id.
  if (std::string panel = panelURLHost(panel_url->value_or("")); !panel.empty())
    hosts.push_back(std::move(panel));
  for (int i = 0; i < rows->size(); ++i) hosts.push_back(rows->get<std::string>(i, 0));
  const std::string host_list = text::join(hosts, " ");
  const std::string_view contact_keys[] = {"ssl_default_email", "admin_email"};
  auto contacts = settings.read(contact_keys);
  if (!contacts) return unread(contacts.error());

  // The new name goes onto the web server first; if that fails, no certificate is requested.
  if (auto st = agent::ReconfigurePanelNginx(*agent, ctx, host_list); !st) {
    log::error("reseller domain: nginx reconfigure failed",
               {{"domain", domain}, {"error", st.error()}});
    return;
  }
  std::string email;
  // The order of contact_keys is the preference: admin_email is used only when ssl_default_email
  // is missing or empty.
  for (std::string_view key : contact_keys)
    if (auto it = contacts->find(key); email.empty() && it != contacts->end()) email = it->second;
  // Without a contact address no certificate is requested, but the host names set above stay in
  // place.
  if (email.empty()) return;
  if (auto st = agent::ObtainSSL(*agent, ctx, domain, email); !st) {
    log::warn("reseller domain: SSL failed (DNS may not be ready)",
              {{"domain", domain}, {"error", st.error()}});
    return;
  }
  log::info("reseller domain: SSL obtained", {{"domain", domain}});
  // The first configuration was made before this certificate was obtained, so the same list is
  // sent once more. A failure now is only a warning.
  if (auto st = agent::ReconfigurePanelNginx(*agent, ctx, host_list); !st)
    log::warn("reseller domain: nginx reconfigure after SSL failed",
              {{"domain", domain}, {"error", st.error()}});
}

}  // namespace

void ResellerHandler::ResellerGetBranding(http::Context& c) {
  auto r = getResellerFromClaims(c);
  if (!r) return;
  c.ok(branding_of(*r));
}

void ResellerHandler::ResellerUpdateBranding(http::Context& c) {
  // Returns nothing when the caller has no usable reseller record; this route then ends without
  // writing an answer of its own, as ResellerGetBranding does.
  auto r = getResellerFromClaims(c);
  if (!r) return;
  brandingRequest in;
  if (!bindInto(c, in, {.message = "Invalid request"})) return;
  if (auto bad = validateBranding(in)) return answer(c, {400, bad->error, bad->message});
  const std::string& domain = in.branding_custom_domain;
  // Neither the panel's own host nor another reseller's domain: either would
  // hand that login page's branding to this reseller.
  if (!domain.empty()) {
    auto panel_url = found(c, svc_.settings->read("panel_url"),
                           {.log = "failed to read the panel URL", .internal = kDb},
                           {{"reseller_id", r->id}});
    if (!panel_url) return;
    // The host name is compared without regard to ASCII letter case. With no panel URL set the
    // right side is empty and cannot equal the domain, which is not empty here.
    if (text::iequals_ascii(domain, panelURLHost(panel_url->value_or(""))))
      return answer(c, kDomainTaken);
  }
  // Check and update share one transaction because the advisory lock lasts until it ends. Under
  // PostgreSQL's default isolation a second save waits at the lock and then sees the first one's
  // row. A save without a domain claims no name and skips the lock.
  auto st = svc_.db->transaction([&](db::Tx& tx) -> Status {
    if (!domain.empty()) {
      if (auto l = tx.exec(kLockCustomDomains); !l) return fail(l.error());
      auto taken = tx.exec(kCustomDomainTaken, {r->id, domain});
      if (!taken) return fail(taken.error());
      if (taken->size() > 0) return fail(Error::of(ErrDomainTaken, domain));
      // The statement lowers only the column side, so the parameter must arrive in lower case.
      auto hosted = tx.exec(kHostedName, {text::to_lower_ascii(domain)});
      if (!hosted) return fail(hosted.error());
      if (hosted->size() > 0) return fail(Error::of(ErrDomainTaken, domain));
    }
    auto u = tx.exec(kUpdateBranding,
                     {in.branding_logo_url, in.branding_panel_title, in.branding_support_email,
                      in.branding_support_url, in.branding_primary_color, domain, r->id});
    if (!u) return fail(u.error());
    return {};
  });
  if (!st) {
    if (st.error().is(ErrDomainTaken)) return answer(c, kDomainTaken);
    return answer_error(c, st.error(), {.log = "failed to update reseller branding", .internal = kDb},
                        {{"reseller_id", r->id}});
  }
  // On every save with a domain: a failed certificate is retried this way.
  if (!domain.empty())
    StartJob(svc_.lifecycle, "reseller domain " + domain,
             [db = svc_.db, resolver = svc_.resolver, settings = svc_.settings,
              domain](const CallContext& ctx) {
               // The job may run after the request is gone, so it holds shared pointers and its
               // own copy of the domain; capturing the reference by value copies the string. The
               // resolver may be null, which the callee checks.
               setupResellerDomain(ctx, *db, resolver.get(), *settings, domain);
             });
  log::info("reseller branding updated", {{"reseller_id", r->id}});
  LogAction(*svc_.db, c, "update_branding", "reseller", r->id, r->email, "");
  // Echoes the values just saved. The outcome of the domain job is not part of the answer; it
  // shows only in the log.
  c.respond(200, in, "Branding updated");
}

// --- the two lookups ---------------------------------------------------------

void ResellerHandler::panelBranding(http::Context& c) const {
  constexpr std::string_view keys[] = {"panel_name", "panel_logo_url"};
  publicBranding b;
  // A failed read is not reported: both fields stay empty and the answer is the same "No branding"
  // as when nothing is set.
  if (auto v = svc_.settings->read(keys)) {
    if (auto it = v->find("panel_name"); it != v->end()) b.branding_panel_title = it->second;
    if (auto it = v->find("panel_logo_url"); it != v->end()) b.branding_logo_url = it->second;
  }
  if (b.branding_panel_title.empty() && b.branding_logo_url.empty())
    return c.respond(200, nullptr, "No branding");
  c.ok(b);
}

void ResellerHandler::GetBrandingForCurrentUser(http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) return answer(c, kNotAuthenticated);
  auto user = found(
      c, db::find<models::User>(*svc_.db, me->user_id),
      {.log = "failed to load user", .not_found = kUserNotFound},
      {{"user_id", me->user_id}});
  if (!user) return;
  // Three outcomes: empty means the user belongs to no reseller and gets the panel's branding, a
  // failed result means the reseller could not be loaded, and a value is that reseller. A customer
  // whose reseller_id is null or 0 counts as the panel's own.
  std::optional<Result<R>> source;
  if (user->role == "customer" && user->reseller_id && *user->reseller_id != 0)
    source = db::find<R>(*svc_.db, *user->reseller_id);
  else if (user->role == "reseller")
    source = db::first(*svc_.db, db::Query<R>().where_eq(&R::user_id, user->id));
  if (!source) return panelBranding(c);
  // A failed lookup answers 200 with no data instead of an error, and does not fall back to the
  // panel's branding.
  if (!*source) return c.respond(200, nullptr, "No branding");
  const R& r = **source;
  // The custom domain alone is no branding.
  if (r.branding_logo_url.empty() && r.branding_panel_title.empty() &&
      r.branding_support_email.empty() && r.branding_support_url.empty() &&
      r.branding_primary_color.empty())
    return c.respond(200, nullptr, "No branding");
  // Includes the custom domain, unlike the lookup by domain, since the caller is this reseller or
  // one of its customers.
  c.ok(branding_of(r));
}

void ResellerHandler::GetBrandingByDomain(http::Context& c) {
  const std::string_view domain = c.query("domain");
  if (domain.empty()) return c.respond(200, nullptr, "No domain");
  // Only active resellers are matched, so a suspended one's domain shows the panel's branding.
  // Ordering by id keeps the choice stable should several rows match.
  auto r = db::first(*svc_.db, db::Query<R>()
                                   .where_eq(&R::active, true)
                                   .where_eq(&R::branding_custom_domain, std::string(domain))
                                   .order_by(&R::id));
  // Covers an unknown domain and a failed query alike, so the caller still gets the panel's
  // branding where one is set.
  if (!r) return panelBranding(c);
  c.ok(publicBranding{r->branding_logo_url, r->branding_panel_title, r->branding_support_email,
                      r->branding_support_url, r->branding_primary_color});
}

}  // namespace zorvik::handlers
