// Domain create, update, delete and the mail-service flag. The row is
// written first and decides the answer; the work on managed servers that
// follows is logged and never undoes it.

#include <boost/describe.hpp>
#include <span>
#include <string_view>

#include "agent/cert_endpoints.h"
#include "agent/dns_endpoints.h"
#include "agent/gateway_endpoints.h"
#include "agent/mail_endpoints.h"
#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/common/jobs.h"
#include "handlers/common/quota_gate.h"
#include "handlers/common/site_jobs.h"
#include "handlers/domains/dns_handler.h"
#include "handlers/domains/dns_records.h"
#include "handlers/domains/domain_handler.h"
#include "handlers/sites/site_handler.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/allowed_values.h"
#include "models/customers.h"
#include "models/servers.h"
#include "models/sites.h"
#include "services/dns/domain_names.h"
#include "services/events.h"
#include "services/mail/mail_provisioning.h"
#include "services/mail/mail_srs.h"
#include "sitebuild/sitebuild.h"

namespace zorvik::handlers {

// Body of both create routes; just the name is required. CustomerCreate overwrites customer_id
// with the caller's own, so the sent value counts on the administrator route alone.
struct domainCreateRequest {
  std::string name;
  // Null and 0 both mean that the domain is linked to no site.
  std::optional<uint64_t> site_id;
  uint64_t customer_id = 0;
  // 0 leaves the choice to createDomain, which takes the customer's first subscription.
  uint64_t subscription_id = 0;
  // Empty is read as "active", both in the check and in the stored row.
  std::string status;
  std::string redirect_url;
  // 0 is read as 301, so a body without the field gets the permanent redirect.
  int64_t redirect_type = 0;
  std::string catch_all_email;
  std::optional<uint64_t> mail_server_id;
  std::optional<uint64_t> ip_address_id;
  std::optional<bool> create_www_alias;
};
BOOST_DESCRIBE_STRUCT(domainCreateRequest, (),
                      (name, site_id, customer_id, subscription_id, status, redirect_url,
                       redirect_type, catch_all_email, mail_server_id, ip_address_id,
                       create_www_alias))
constexpr json::Field kDomainCreateRequestFields[] = {{"name", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const domainCreateRequest*) {
  return kDomainCreateRequestFields;
}

// The optionals tell a field that was sent from one that was not. For the three id links that is
// not enough, because null is a valid request to unlink; updateDomain therefore also looks at
// which keys were present.
struct domainUpdateRequest {
  std::optional<uint64_t> site_id;
  std::optional<std::string> status;
  std::optional<std::string> redirect_url;
  std::optional<int64_t> redirect_type;
  std::optional<std::string> catch_all_email;
  std::optional<uint64_t> mail_server_id;
  std::optional<uint64_t> ip_address_id;
};
BOOST_DESCRIBE_STRUCT(domainUpdateRequest, (),
                      (site_id, status, redirect_url, redirect_type, catch_all_email,
                       mail_server_id, ip_address_id))

struct mailServiceState {
  bool mail_enabled = false;
};
BOOST_DESCRIBE_STRUCT(mailServiceState, (), (mail_enabled))

namespace {

using models::Domain;

constexpr std::string_view kBadRequest = "Ungültige Anfrage";
constexpr Answer kBadDomain{400, "invalid_domain_name", "Ungültiger Domain-Name"};
constexpr Answer kCustomerNotFound{404, "customer not found", "Kunde nicht gefunden"};
constexpr Answer kNeedCustomer{400, "customer_id required", "Bitte einen Kunden auswählen"};
// Used for a name that is already stored and for one that overlaps another customer's domain; the
// text does not say who holds it.
constexpr Answer kDomainInUse{409, "domain already in use", "Diese Domain ist bereits vergeben"};
// Covers a site that does not exist and one that belongs to another customer with the same answer.
constexpr Answer kSiteNotFound{404, "site not found", "Site nicht gefunden oder nicht verfügbar"};
constexpr Answer kDomainNotFound{404, "domain not found", "Domain nicht gefunden"};
constexpr Answer kBadPlacement{400, "invalid_placement",
                               "Mailserver oder IP-Adresse gehört nicht zu Ihrer Subscription"};
constexpr Answer kBadRedirectURL{400, "invalid_redirect_url",
                                  "Ungültige Weiterleitungs-URL — erwartet wird eine vollständige "
                                  "http:// oder https:// Adresse"};
constexpr Answer kBadStatus{400, "invalid_status",
                             "Ungültiger Status — erlaubt sind active, disabled und redirect"};
constexpr Answer kBadRedirectType{400, "invalid_redirect_type",
                                  "Ungültiger Weiterleitungstyp — erlaubt sind 301 und 302"};
constexpr Answer kMailObjectsExist{
    400, "mail_objects_exist",
    "E-Mail-Dienst kann erst deaktiviert werden, wenn für diese Domain keine Postfächer, "
    "Weiterleitungen oder Catch-All mehr bestehen"};

// Used when a scope is given: a site of another customer yields no row, just like an id that does
// not exist.
constexpr db::Sql kSitePrimary = "SELECT domain FROM sites WHERE id = $1 AND customer_id = $2";
constexpr db::Sql kSitePrimaryAny = "SELECT domain FROM sites WHERE id = $1";
// Names compare folded: certificates, nginx and DNS do not tell letter case
// or a final dot apart.
constexpr db::Sql kDomainNamed =
    "SELECT 1 FROM domains WHERE lower(rtrim(name, '.')) = $1 LIMIT 1";
constexpr db::Sql kTwinTaken =
    "SELECT 1 FROM domains WHERE lower(rtrim(name, '.')) = $1 UNION ALL SELECT 1 FROM "
    "domain_aliases WHERE lower(rtrim(name, '.')) = $1 LIMIT 1";
constexpr db::Sql kServerName = "SELECT name FROM servers WHERE id = $1";
// COALESCE is needed because in SQL joining text with NULL gives NULL, which would lose the whole
// name when one half is missing.
constexpr db::Sql kCustomerName =
    "SELECT COALESCE(first_name, '') || ' ' || COALESCE(last_name, '') FROM customers "
    "WHERE id = $1";
constexpr db::Sql kMailObjects =
    "SELECT (SELECT count(*) FROM mailboxes WHERE domain = $1) + "
    "(SELECT count(*) FROM forwarders WHERE source LIKE '%@' || $1) + "
    "(SELECT count(*) FROM catch_alls WHERE domain = $1)";
constexpr db::Sql kMailboxesOf = "SELECT email FROM mailboxes WHERE domain = $1";
// The zone of the name, in either stored form, when the domain's owner owns it.
constexpr db::Sql kOwnZone =
    "SELECT 1 FROM dns_zones WHERE zone_name IN ($1, $1 || '.') AND customer_id = $2 LIMIT 1";
// Placement a customer may choose: the subscription's servers and its
// server's usable addresses.
constexpr db::Sql kPlacementSubscription =
    "SELECT COALESCE(server_id, 0), COALESCE(mail_server_id, 0) FROM subscriptions "
    "WHERE id = $1 AND customer_id = $2";
// The address must lie on the given server, be active and not be blocked for hosting; failing any
// of these yields no row.
constexpr db::Sql kUsableAddress =
    "SELECT 1 FROM ip_addresses WHERE id = $1 AND server_id = $2 AND active AND NOT "
    "hosting_blocked";

// The status and redirect type a row may hold, as the table's checks have
// them; nullptr when the row passes.
const Answer* refusedState(std::string_view status, int64_t redirect_type) {
  // The redirect type is judged just for a redirect: ("active", 307) passes, ("redirect", 307)
  // returns kBadRedirectType. The returned pointers refer to constants with static lifetime, so
  // callers may dereference them freely.
  if (!models::IsOneOf(models::kDomainStatuses, status)) return &kBadStatus;
  if (status == "redirect" && !models::IsOneOf(models::kDomainRedirectTypes, redirect_type))
    return &kBadRedirectType;
  return nullptr;
}

// The target goes into the web server's configuration as written: an
// absolute http(s) URL with a host and nothing that could end or split
// the directive. Empty means no redirect.
bool validRedirectURL(std::string_view url) {
  if (url.empty()) return true;
  std::string_view rest;
  for (std::string_view scheme : {"http://", "https://"})
    if (text::starts_with_ci(url, scheme)) rest = url.substr(scheme.size());
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#')
    return false;
  // Read as unsigned char because plain char may be signed: a UTF-8 byte such as 0xC3 would then
  // be negative and be refused as a control character.
  for (const unsigned char ch : url)
    if (ch < 0x20 || ch == 0x7f || ch == ' ' || ch == '"' || ch == '\'' || ch == ';' ||
        ch == '\\' || ch == '{' || ch == '}' || ch == '`')
      return false;
  return true;
}

// A failed statement and an empty result both give an empty text. That suits the display names it
// is used for; a caller that has to tell the two apart needs its own query.
std::string firstText(db::Executor& db, db::Sql sql, std::initializer_list<db::Param> params) {
  auto rows = db.exec(sql, params);
  if (!rows || rows->empty()) return {};
  return rows->get<std::string>(0, 0);
}

std::string mailServerName(db::Executor& db, const std::optional<uint64_t>& id) {
  if (id.value_or(0) == 0) return {};
  return firstText(db, kServerName, {*id});
}

// The site's primary domain within the scope (0: any customer); nullopt
// after answering.
std::optional<std::string> sitePrimary(http::Context& c, db::Executor& db, uint64_t site_id,
                                       uint64_t customer_id, std::string_view log_line) {
  // With a scope the site must belong to that customer; scope 0 skips the ownership condition.
  auto rows = customer_id ? db.exec(kSitePrimary, {site_id, customer_id})
                          : db.exec(kSitePrimaryAny, {site_id});
  if (!rows) {
    answer_error(c, rows.error(), {.log = log_line}, {{"site_id", site_id}});
    return std::nullopt;
  }
  if (rows->empty()) {
    answer(c, kSiteNotFound);
    return std::nullopt;
  }
  return rows->get<std::string>(0, 0);
}

// A customer's choice of mail server and address must be the placement of
// its subscription; false after answering the refusal.
bool placementAllowed(http::Context& c, db::Executor& db, uint64_t customer_id,
                      uint64_t subscription_id, const std::optional<uint64_t>& mail_server_id,
                      const std::optional<uint64_t>& ip_address_id) {
  const bool mail = mail_server_id.value_or(0) != 0;
  const bool ip = ip_address_id.value_or(0) != 0;
  // Nothing chosen means nothing to check; null and 0 count alike, so clearing a link passes as
  // well.
  if (!mail && !ip) return true;
  // Falls back to the customer's first subscription, so the choice is still measured against a
  // concrete placement.
  if (subscription_id == 0) {
    auto first = found(c, getSubscriptionIDForCustomer(db, customer_id),
                       {.log = "failed to look up the customer's subscription"},
                       {{"customer_id", customer_id}});
    if (!first) return false;
    subscription_id = *first;
  }
  auto sub = db.exec(kPlacementSubscription, {subscription_id, customer_id});
  if (!sub) {
    answer_error(c, sub.error(), {.log = "failed to check domain placement"});
    return false;
  }
  // No row means that the subscription is not this customer's, and the choice is refused like a
  // foreign server.
  bool ok = !sub->empty();
  if (ok) {
    const auto server_id = sub->get<uint64_t>(0, 0);
    const auto sub_mail = sub->get<uint64_t>(0, 1);
    // The mail server may be the subscription's own mail server or its web server. With server 3
    // and mail server 7, the ids 3 and 7 pass and 5 is refused. A missing column arrives as 0 and
    // cannot match, because a chosen id is not 0.
    if (mail && *mail_server_id != sub_mail && *mail_server_id != server_id) ok = false;
    if (ok && ip) {
      auto addr = db.exec(kUsableAddress, {*ip_address_id, server_id});
      if (!addr) {
        answer_error(c, addr.error(), {.log = "failed to check domain placement"});
        return false;
      }
      // A subscription without a server has no addresses to offer, so any chosen address is
      // refused.
      ok = server_id != 0 && !addr->empty();
    }
  }
  // Refusals meet here and are answered once; the branches for failed statements have already
  // answered and returned.
  if (!ok) answer(c, kBadPlacement);
  return ok;
}

// Builds the site's configuration from the database, so callers must write their row changes
// first. Failures are logged and not returned, since the row already stands. The last argument is
// just the word used in the log lines.
void reconfigureSite(const CallContext& ctx, db::Executor& db, const agent::Client& agent,
                     uint64_t site_id, const std::string& name, std::string_view what) {
  auto built = sitebuild::BuildReconfigureRequestForSite(db, site_id);
  if (!built) {
    log::warn("reconfigure after domain " + std::string(what) + ": build request",
              {{"site_id", site_id}, {"error", built.error()}});
    return;
  }
  if (auto st = agent::ReconfigureSite(agent, ctx, built->site.linux_username, built->request);
      !st) {
    log::warn("reconfigure after domain " + std::string(what) + " failed (non-fatal)",
              {{"site_id", site_id}, {"domain", name}, {"error", st.error()}});
    return;
  }
  log::info("nginx reconfigured after domain " + std::string(what),
            {{"site_id", site_id}, {"domain", name}});
}

}  // namespace

// Returns the stored twin, or nullopt when none was needed, the name is taken or a write failed. A
// redirecting domain gets a redirecting twin; one with a site gets an alias row plus a shadow row
// that carries the site link; any other gets the shadow row alone. Failures are logged and do not
// reach the caller, because the domain itself already exists.
std::optional<Domain> ensureWWWAlias(db::Executor& db, Domain d) {
  const std::string bare = text::to_lower_ascii(withoutDot(d.name));
  if (bare.empty() || bare.starts_with("www.")) return std::nullopt;
  const std::string www = "www." + bare;
  // A failed lookup is treated like a taken name: without proof that the name is free, nothing is
  // inserted.
  if (auto taken = db.exec(kTwinTaken, {www}); !taken || !taken->empty()) return std::nullopt;
  Domain twin{.subscription_id = d.subscription_id,
              .customer_id = d.customer_id,
              .name = www,
              .is_alias = true,
              .mail_server_id = d.mail_server_id};
  // The twin copies the target and type, so both names lead to the same place without passing
  // through each other. It gets no alias row, as no site serves it.
  if (d.status == "redirect") {
    twin.status = "redirect";
    twin.redirect_url = d.redirect_url;
    twin.redirect_type = d.redirect_type;
    if (auto st = db::insert(db, twin, {.as_given = {&Domain::is_alias}}); !st) {
      log::warn("auto-www: create www redirect failed", {{"domain", www}, {"error", st.error()}});
      return std::nullopt;
    }
    log::info("auto-www: created www redirect", {{"domain", www}, {"target", d.redirect_url}});
    return twin;
  }
  // The alias row needs d.id, so d must have been inserted before this function is called.
  if (d.site_id.value_or(0) != 0) {
    models::DomainAlias alias{.domain_id = d.id,
                              .subscription_id = d.subscription_id,
                              .customer_id = d.customer_id,
                              .name = www};
    // Written before the shadow row, and a failure stops here, so no shadow row with a site link
    // is created without its alias row.
    if (auto st = db::insert(db, alias); !st) {
      log::warn("auto-www: create alias row failed", {{"domain", www}, {"error", st.error()}});
      return std::nullopt;
    }
    twin.site_id = d.site_id;
  }
  twin.status = "active";
  if (auto st = db::insert(db, twin, {.as_given = {&Domain::is_alias}}); !st) {
    log::warn("auto-www: create shadow domain failed", {{"domain", www}, {"error", st.error()}});
    return std::nullopt;
  }
  log::info("auto-www: created www alias", {{"domain", www}});
  return twin;
}

// An administrator acts for any customer but has to name one; createDomain relies on a customer_id
// other than 0.
void DomainHandler::AdminCreate(http::Context& c) {
  auto req = bodyAs<domainCreateRequest>(c, {.message = kBadRequest});
  if (!req) return;
  if (req->customer_id == 0) return answer(c, kNeedCustomer);
  createDomain(c, *req, false);
}

void DomainHandler::CustomerCreate(http::Context& c) {
  auto customer_id = callerCustomer(c, *db_);
  if (!customer_id) return;
  auto req = bodyAs<domainCreateRequest>(c, {.message = kBadRequest});
  if (!req) return;
  // Replaces whatever the body claimed, so a customer cannot create a domain in another customer's
  // name.
  req->customer_id = *customer_id;
  createDomain(c, *req, true);
}

// Both routes meet here. Everything that can refuse the request runs before the insert, starting
// with checks that need no database. After the insert the remaining work is logged when it fails
// and the answer stays "created". The flag switches on the placement check, which does not apply
// to administrators.
void DomainHandler::createDomain(http::Context& c, const domainCreateRequest& req,
                                 bool customer_scope) {
  const auto& ctx = c.call_context();
  if (!isDomainValid(req.name)) return answer(c, kBadDomain);
  if (!validRedirectURL(req.redirect_url)) return answer(c, kBadRedirectURL);
  // The defaults for an empty status and type 0 are filled in here just as in the row below, so
  // the state that is checked is the state that is stored.
  if (auto refused = refusedState(req.status.empty() ? "active" : req.status,
                                  req.redirect_type == 0 ? 301 : req.redirect_type))
    return answer(c, *refused);
  // The subscription is looked up by key and customer together, so a foreign id and an unknown one
  // both come back as not found and get the same answer.
  if (req.subscription_id != 0) {
    auto own = db::first(*db_, db::Query<models::Subscription>()
                                   .where_key(req.subscription_id)
                                   .where_eq(&models::Subscription::customer_id, req.customer_id));
    if (!own) {
      if (!db::is_not_found(own.error()))
        return answer_error(c, own.error(), {.log = "failed to check subscription for domain"});
      return answer(c, kForeignSubscription);
    }
  }
  // The named subscription is charged; without one the customer's first.
  if (!subscriptionGate(c, *db_, req.customer_id, req.subscription_id, "perm_create_domains",
                        "domain"))
    return;
  auto customer = found(c, db::find<models::Customer>(*db_, req.customer_id),
                        {.log = "failed to load customer", .not_found = kCustomerNotFound});
  if (!customer) return;
  // Asked across all customers, the caller included, so a customer's own second entry of a name is
  // refused too. The argument has to be folded because the statement folds just the stored side.
  auto taken = db_->exec(kDomainNamed, {services::FoldName(req.name)});
  if (!taken)
    return answer_error(c, taken.error(), {.log = "failed to check existing domain name"},
                        {{"name", req.name}});
  if (!taken->empty()) return answer(c, kDomainInUse);
  // The exact comparison above misses names below a foreign domain: when one customer holds
  // "shop.test", another is refused "blog.shop.test", with the same answer as for a taken name.
  auto foreign = services::NameAtOrBelowForeignDomain(*db_, req.name, req.customer_id);
  if (!foreign)
    return answer_error(c, foreign.error(), {.log = "failed to check existing domain name"},
                        {{"name", req.name}});
  if (*foreign) return answer(c, kDomainInUse);
  const uint64_t site_id = req.site_id.value_or(0);
  std::string site_domain;
  if (site_id != 0) {
    // The scope here is the chosen customer and AdminCreate refuses 0, so an administrator too can
    // link just a site of that customer.
    auto primary = sitePrimary(c, *db_, site_id, req.customer_id,
                               "failed to validate site for domain");
    if (!primary) return;
    site_domain = std::move(*primary);
  }
  uint64_t subscription_id = req.subscription_id;
  // Resolved before the placement check, so that check and the stored row use the same
  // subscription.
  if (subscription_id == 0) {
    auto first = found(c, getSubscriptionIDForCustomer(*db_, req.customer_id),
                       {.log = "failed to look up the customer's subscription"},
                       {{"customer_id", req.customer_id}});
    if (!first) return;
    subscription_id = *first;
  }
  if (customer_scope && !placementAllowed(c, *db_, req.customer_id, subscription_id,
                                          req.mail_server_id, req.ip_address_id))
    return;

  // A site id of 0 is stored as null, and mail starts switched on. The two placement ids are taken
  // over as sent; for a customer they have passed placementAllowed by now.
  Domain d{.subscription_id = subscription_id,
           .customer_id = req.customer_id,
           .site_id = site_id ? req.site_id : std::nullopt,
           .ip_address_id = req.ip_address_id,
           .name = req.name,
           .status = req.status.empty() ? "active" : req.status,
           .redirect_url = req.redirect_url,
           .redirect_type = req.redirect_type == 0 ? 301 : req.redirect_type,
           .mail_enabled = true,
           .mail_server_id = req.mail_server_id,
           .catch_all_email = req.catch_all_email};
  // From here on the domain exists. The id that the alias row, the log and the event use is the
  // one d carries after this call.
  if (auto st = db::insert(*db_, d, {.as_given = {&Domain::mail_enabled}}); !st)
    return answer_error(c, st.error(), {.log = "failed to create domain in DB"},
                        {{"name", req.name}});

  // Without a DNS handler no zone is created; a failed zone does not undo the domain.
  if (dns_) {
    if (auto st = dns_->AutoCreateZoneForDomain(ctx, d.customer_id, d.subscription_id, d.name); !st)
      log::warn("dns auto-zone creation failed (non-fatal)",
                {{"domain", d.name}, {"error", st.error()}});
  }
  if (req.create_www_alias.value_or(true)) {
    auto twin = ensureWWWAlias(*db_, d);
    // A redirecting twin needs a vhost of its own. A twin that follows a site is left to the site
    // rebuild further down.
    if (twin && twin->status == "redirect" && !twin->redirect_url.empty())
      applyRedirectVhost(ctx, *twin);
  }
  // A redirect without a target gets no vhost, as there would be nothing to redirect to.
  if (d.status == "redirect" && !d.redirect_url.empty()) applyRedirectVhost(ctx, d);
  // Comes after the twin is stored, so the configuration is built from a database that already
  // holds both names. A redirecting domain is left out, since it has its own vhost.
  if (site_id != 0 && d.status != "redirect") {
    if (auto agent = agentForDomain(d)) reconfigureSite(ctx, *db_, *agent, site_id, d.name, "add");
    QueueReissueSSL(services_, site_id);
  }
  if (resolver_) {
    // The job captures the resolver and the plain name by value and does not hold the handler, so
    // it can finish after the request is over.
    StartJob(lifecycle_, "dkim " + d.name,
             [resolver = resolver_, name = withoutDot(d.name)](const CallContext& bg) {
               // The mail server is preferred and the web server is the fallback. A failed lookup
               // and a null client both count as no agent; if neither role has one, the job ends
               // without a key.
               auto agent = resolver->ForRole("mail");
               if (!agent || !*agent) agent = resolver->ForRole("web");
               if (!agent || !*agent) return;
               if (auto key = agent::GenerateDKIMKey(**agent, bg, name, "mail"); !key)
                 log::warn("auto DKIM generation failed (non-fatal)",
                           {{"domain", name}, {"error", key.error()}});
               else
                 log::info("auto DKIM key generated", {{"domain", name}});
             });
  }
  // itemOf works from the domain row alone; the joined names a list query would add are filled in
  // by hand, so the answer shows them too.
  domainListItem item = itemOf(d);
  item.customer_name = customer->first_name + " " + customer->last_name;
  item.site_domain = std::move(site_domain);
  item.mail_server_name = mailServerName(*db_, d.mail_server_id);
  log::info("domain created",
            {{"domain_id", d.id}, {"name", d.name}, {"customer_id", d.customer_id}});
  resyncSRS();
  LogAction(*db_, c, "create", "domain", d.id, d.name, "");
  emitDomainEvent(c, "domain.created", d);
  c.created(item, "Domain erfolgreich angelegt");
}

// Scope 0 stands for any customer; the customer route passes the caller's id instead, and
// everything after that is shared.
void DomainHandler::AdminUpdate(http::Context& c) {
  auto id = parseIDParam(c);
  if (!id) return;
  updateDomain(c, *id, 0);
}

void DomainHandler::CustomerUpdate(http::Context& c) {
  auto customer_id = callerCustomer(c, *db_);
  if (!customer_id) return;
  auto id = parseIDParam(c);
  if (!id) return;
  updateDomain(c, *id, *customer_id);
}

// Lookup shared by the update, delete, mail-service and custom certificate routes. An empty result
// means that the answer has already been sent, so the caller just returns.
std::optional<Domain> DomainHandler::scopedDomain(http::Context& c, uint64_t id, uint64_t scope,
                                                  std::string_view log_line) const {
  return found(c, domainInScope(*db_, id, scope), {.log = log_line, .not_found = kDomainNotFound},
               {{"domain_id", id}});
}

// Changes are merged into the loaded row, checked as a whole and saved once. The server work
// afterwards compares old and new values to decide which vhosts and zones are affected, and its
// failures are logged without changing the answer.
void DomainHandler::updateDomain(http::Context& c, uint64_t id, uint64_t scope) {
  const auto& ctx = c.call_context();
  json::PresentKeys present;
  auto req = bodyAs<domainUpdateRequest>(c, {.message = kBadRequest, .present = &present});
  if (!req) return;
  // Judged just when sent; an empty text passes and removes the stored target.
  if (req->redirect_url && !validRedirectURL(*req->redirect_url))
    return answer(c, kBadRedirectURL);
  auto d = scopedDomain(c, id, scope, "failed to fetch domain for update");
  if (!d) return;
  std::string site_domain;
  if (req->site_id.value_or(0) != 0) {
    auto primary = sitePrimary(c, *db_, *req->site_id, scope,
                               "failed to validate site for domain update");
    if (!primary) return;
    site_domain = std::move(*primary);
    // A name another customer holds in another letter case, or below one of
    // that customer's domains, would join this site's vhost.
    auto foreign = services::NameAtOrBelowForeignDomain(*db_, d->name, d->customer_id);
    if (!foreign)
      return answer_error(c, foreign.error(), {.log = "failed to check domain name holders"});
    if (*foreign) return answer(c, kDomainInUse);
  }
  // Applies to customers alone. It checks the ids in the body, not the stored ones, so a placement
  // set earlier by an administrator does not block an unrelated change.
  if (scope != 0 && !placementAllowed(c, *db_, d->customer_id, d->subscription_id,
                                      req->mail_server_id, req->ip_address_id))
    return;
  // These three must be taken before the merge below overwrites them, as they decide on the
  // redirect, DNS and old-site steps after the save.
  const std::string old_status = d->status;
  const auto old_ip = d->ip_address_id.value_or(0);
  const auto old_site = d->site_id;
  // A link the body leaves out stays; null or 0 removes it. Replacing it
  // with "none" would unlink the site, mail server and address of a domain
  // whose status alone was changed.
  const auto relink = [&](std::string_view key, std::optional<uint64_t>& stored,
                          const std::optional<uint64_t>& sent) {
    // With 5 stored, a body without the key keeps 5, null or 0 clears the link, and 8 replaces it.
    if (present.has(key)) stored = sent.value_or(0) ? sent : std::nullopt;
  };
  relink("site_id", d->site_id, req->site_id);
  if (req->status) d->status = *req->status;
  if (req->redirect_url) d->redirect_url = *req->redirect_url;
  if (req->redirect_type) d->redirect_type = *req->redirect_type;
  if (req->catch_all_email) d->catch_all_email = *req->catch_all_email;
  relink("mail_server_id", d->mail_server_id, req->mail_server_id);
  relink("ip_address_id", d->ip_address_id, req->ip_address_id);
  // Tests the merged state, not the body: sending just the status "redirect" is judged together
  // with the stored redirect type. Nothing has been saved yet, so a refusal leaves the row as it
  // was.
  if (auto refused = refusedState(d->status, d->redirect_type)) return answer(c, *refused);
  if (auto st = db::save(*db_, *d); !st)
    return answer_error(c, st.error(), {.log = "failed to update domain"}, {{"domain_id", id}});

  // Runs on each update of a redirect, not just when the target changed, so saving again also
  // writes the vhost again. The certificate step follows it.
  if (d->status == "redirect" && !d->redirect_url.empty()) {
    applyRedirectVhost(ctx, *d);
    ensureRedirectCertCoversAliases(ctx, *d);
  } else if (old_status == "redirect" && d->status != "redirect") {
    // Reached when the domain stops being a redirect; its vhost would otherwise go on answering
    // for the name. Removing it before the site rebuild below frees the name for the site's own
    // vhost.
    if (auto agent = agentForDomain(*d))
      if (auto st = agent::DeleteRedirectVhost(*agent, ctx, d->name); !st)
        log::warn("failed to delete redirect vhost", {{"domain", d->name}, {"error", st.error()}});
  }
  if (d->site_id.value_or(0) != 0 && d->status != "redirect")
    if (auto agent = agentForDomain(*d))
      reconfigureSite(ctx, *db_, *agent, *d->site_id, d->name, "update");
  // The site the domain left keeps serving its name until its vhost is
  // rebuilt without it, whatever the domain's status.
  if (old_site.value_or(0) != 0 && old_site != d->site_id) {
    // The agent is looked up with a copy that still carries the old link, because the old site may
    // live on a different server from the new one.
    Domain left = *d;
    left.site_id = old_site;
    if (auto agent = agentForDomain(left))
      reconfigureSite(ctx, *db_, *agent, *old_site, d->name, "update");
  }
  // Null and 0 compare as equal, so clearing an address that was not set does not touch DNS. The
  // zone is reapplied after the save, when the new address is already stored.
  if (old_ip != d->ip_address_id.value_or(0) && d->status != "redirect" && dns_) {
    if (auto st = dns_->ReapplyZoneTemplate(ctx, d->name); !st)
      log::warn("re-apply DNS after domain IP change failed",
                {{"domain", d->name}, {"error", st.error()}});
    else
      log::info("DNS re-applied after domain IP change", {{"domain", d->name}});
  }
  log::info("domain updated", {{"domain_id", id}});
  domainListItem item = itemOf(*d);
  item.customer_name = firstText(*db_, kCustomerName, {d->customer_id});
  item.site_domain = std::move(site_domain);
  item.mail_server_name = mailServerName(*db_, d->mail_server_id);
  c.respond(200, item, "Domain erfolgreich aktualisiert");
}

void DomainHandler::AdminDelete(http::Context& c) {
  auto id = parseIDParam(c);
  if (!id) return;
  deleteDomain(c, *id, 0);
}

void DomainHandler::CustomerDelete(http::Context& c) {
  auto customer_id = callerCustomer(c, *db_);
  if (!customer_id) return;
  auto id = parseIDParam(c);
  if (!id) return;
  deleteDomain(c, *id, *customer_id);
}

// Runs in three stages: gather what depends on the row, remove the row, then clean up servers and
// dependent rows. Until the row is removed the request can still fail without any effect;
// afterwards failures are logged, and the slower work moves to background jobs that carry copies
// of what they need.
void DomainHandler::deleteDomain(http::Context& c, uint64_t id, uint64_t scope) {
  const auto& ctx = c.call_context();
  auto d = scopedDomain(c, id, scope, "failed to fetch domain for deletion");
  if (!d) return;
  auto web_agent = agentForDomain(*d);
  const uint64_t site_id = d->site_id.value_or(0);
  // Read before the row goes: only a zone of the domain's own owner is
  // removed with it.
  const std::string zone = withoutDot(text::to_lower_ascii(d->name));
  auto own_zone = db_->exec(kOwnZone, {zone, d->customer_id});
  // A failed query counts as "not owned", so in doubt the zone stays.
  const bool zone_is_own = own_zone && !own_zone->empty();
  // The mailboxes' servers by the rule that created them, which needs the
  // row: its own mail server when it names one, else the gateway.
  services::MailTarget mail_target;
  if (resolver_) {
    if (auto t = services::MailTargetForDomain(*db_, *resolver_, d->id)) {
      mail_target = std::move(*t);
    } else {
      // The gateway's routes still go when the storage server is gone.
      mail_target.layout = services::MailLayoutOfDomain(*db_, *resolver_, d->id);
      log::warn("domain delete: no mail agent for the mailboxes",
                {{"domain", d->name}, {"error", t.error()}});
    }
  }
  if (auto st = db::remove_id<Domain>(*db_, id); !st)
    return answer_error(c, st.error(), {.log = "failed to delete domain from DB"},
                        {{"domain_id", id}});
  // A shadow row has a partner in domain_aliases, which would go on holding the name. The customer
  // is part of the condition, so an equally named alias of someone else is not touched.
  if (d->is_alias) {
    auto st = db::remove(*db_, db::Query<models::DomainAlias>()
                                   .where_eq(&models::DomainAlias::name, d->name)
                                   .where_eq(&models::DomainAlias::customer_id, d->customer_id));
    if (!st)
      log::warn("domain delete: matching alias row delete failed",
                {{"domain", d->name}, {"error", st.error()}});
  }
  if (resolver_)
    StartJob(lifecycle_, "domain mail cleanup " + d->name,
             [db = db_, resolver = resolver_, dom = *d,
              target = std::move(mail_target)](const CallContext& bg) {
               cleanupDomainMail(bg, *db, *resolver, dom, target);
             });
  if (site_id != 0) {
    // Placed after the row's removal, so the rebuild and the reissued certificate no longer find
    // the name.
    ReconfigureSiteForDomainChange(ctx, SiteJobDeps::of(services_), site_id, d->name, "delete");
    QueueReissueSSL(services_, site_id);
  }
  // A letter-case twin leaves the certificate of the name to the customer
  // who holds it as well.
  auto twin = services::NameHeldByOtherCustomer(*db_, d->name, d->customer_id);
  if (!twin)
    log::warn("domain delete: cert cleanup skipped", {{"domain", d->name}, {"error", twin.error()}});
  else if (*twin)
    log::info("domain delete: certificate kept for another holder", {{"domain", d->name}});
  else
    StartJob(lifecycle_, "domain cert cleanup " + d->name,
             [self = shared_from_this(), name = d->name, web_agent](const CallContext&) {
               // With revoke false the agent is not asked; the job removes the registry entry and
               // triggers the reconciliation.
               self->cleanupDomainCert(name, web_agent.get(), false);
             });
  if (dns_ && resolver_ && zone_is_own)
    StartJob(lifecycle_, "dns zone delete " + zone,
             [resolver = resolver_, zone](const CallContext& bg) {
               // Unlike the DKIM job there is no fallback to another role: without a DNS agent the
               // zone is left in place.
               auto agent = resolver->ForRole("dns");
               if (!agent || !*agent) return;
               if (auto st = agent::DNSDeleteZone(**agent, bg, zone); !st)
                 log::warn("dns zone deletion failed (non-fatal)",
                           {{"domain", zone}, {"error", st.error()}});
             });
  log::info("domain deleted", {{"domain_id", id}});
  resyncSRS();
  LogAction(*db_, c, "delete", "domain", id, "", "");
  // The event can still name the domain because d lives on in memory after its row is gone.
  emitDomainEvent(c, "domain.deleted", *d);
  c.respond(200, nullptr, "Domain erfolgreich gelöscht");
}

// Server-side mailboxes go first and the rows last, because the rows are the list of what has to
// be removed from the servers. Each step is logged on failure and does not stop the ones after it.
void DomainHandler::cleanupDomainMail(const CallContext& ctx, db::Executor& db,
                                      const agent::Resolver& resolver, const Domain& d,
                                      const services::MailTarget& target) {
  const bool split = target.layout.split();
  // In the split layout the target is the storage server; the gateway
  // keeps the routes to it.
  std::shared_ptr<agent::Client> gateway;
  // Stays null in the single-server layout and when no gateway can be reached; the gateway steps
  // are then skipped while storage and rows are still handled.
  if (split)
    if (auto g = resolver.ForMailGateway(); g && *g) gateway = *g;
  std::vector<std::string> emails;
  if (auto rows = db.exec(kMailboxesOf, {d.name}))
    for (int i = 0; i < rows->size(); ++i) emails.push_back(rows->get<std::string>(i, 0));
  for (const auto& email : emails) {
    // In the split layout a mailbox has its data on the storage server and two entries on the
    // gateway, a virtual user and a proxy map. Either side may be missing an agent, so each is
    // tested by itself.
    if (split) {
      if (target.agent)
        if (auto st = agent::StorageDeleteMailbox(*target.agent, ctx, email); !st)
          log::warn("storage delete mailbox on domain delete failed",
                    {{"email", email}, {"error", st.error()}});
      if (gateway) {
        best_effort("cleanupDomainMail", agent::GatewayRemoveVirtualUser(*gateway, ctx, email),
                    "cleanupDomainMail: agent::GatewayRemoveVirtualUser failed");
        best_effort("cleanupDomainMail", agent::GatewayRemoveProxyMap(*gateway, ctx, email),
                    "cleanupDomainMail: agent::GatewayRemoveProxyMap failed");
      }
    } else if (target.agent) {
      if (auto st = agent::DeleteMailbox(*target.agent, ctx, email); !st)
        log::warn("delete mailbox on domain delete failed", {{"email", email}, {"error", st.error()}});
    }
  }
  // The transport belongs to the whole domain, not to a single address, so it is removed once,
  // after the loop has dealt with the mailboxes.
  if (split && gateway)
    if (auto st = agent::GatewayRemoveTransport(*gateway, ctx, d.name); !st)
      log::warn("gateway remove transport on domain delete failed",
                {{"domain", d.name}, {"error", st.error()}});
  best_effort("cleanupDomainMail", db.exec("DELETE FROM mailboxes WHERE domain = $1", {d.name}),
              "cleanupDomainMail: statement failed");
  best_effort("cleanupDomainMail", db.exec("DELETE FROM catch_alls WHERE domain = $1", {d.name}),
              "cleanupDomainMail: statement failed");
  // Matches by the same suffix rule as kMailObjects, so the forwarders removed here are those that
  // would have blocked switching mail off.
  best_effort("cleanupDomainMail",
              db.exec("DELETE FROM forwarders WHERE source LIKE '%@' || $1", {d.name}),
              "cleanupDomainMail: statement failed");
  // Keyed by the id, which still comes from the copied domain; the other three statements go by
  // name.
  best_effort("cleanupDomainMail",
              db.exec("DELETE FROM domain_spam_settings WHERE domain_id = $1", {d.id}),
              "cleanupDomainMail: statement failed");
  log::info("domain mail resources cleaned up", {{"domain", d.name},
                                                 {"mailboxes", static_cast<int64_t>(emails.size())},
                                                 {"multi_server", split}});
}

void DomainHandler::AdminEnableMailService(http::Context& c) { mailServiceRoute(c, false, true); }
void DomainHandler::AdminDisableMailService(http::Context& c) { mailServiceRoute(c, false, false); }
void DomainHandler::CustomerEnableMailService(http::Context& c) { mailServiceRoute(c, true, true); }
void DomainHandler::CustomerDisableMailService(http::Context& c) {
  mailServiceRoute(c, true, false);
}

// The four public routes differ just in the two flags: who asks and which state is wanted.
// Switching mail on needs no further check, switching it off requires that no mail objects are
// left.
void DomainHandler::mailServiceRoute(http::Context& c, bool customer, bool wanted) {
  auto target = scopedID(c, *db_, customer);
  if (!target) return;
  const uint64_t scope = target->scope;
  const uint64_t id = target->id;
  auto d = scopedDomain(c, id, scope, "failed to fetch domain for mail-service change");
  if (!d) return;
  const mailServiceState state{wanted};
  // Asking for the state the domain already has succeeds without a write or a count, so a repeated
  // request does no harm.
  if (d->mail_enabled == wanted) return c.ok(state);
  if (!wanted) {
    auto n = db_->exec(kMailObjects, {d->name});
    if (!n) return answer_error(c, n.error(), {.log = "failed to count mail objects of domain"});
    // A SELECT without FROM returns exactly one row, so row 0 can be read without testing for an
    // empty result.
    if (n->get<int64_t>(0, 0) > 0) return answer(c, kMailObjectsExist);
  }
  // Writes the one column, so changes made to other fields since the row was read are kept.
  if (auto st = db::update_id<Domain>(*db_, id, {{&Domain::mail_enabled, wanted}}); !st)
    return answer_error(c, st.error(), {.log = "failed to save domain mail-service change"},
                        {{"domain_id", id}});
  c.ok(state);
}

// Called after create and delete, since both change the set of domains. The job copies the shared
// pointers, so it does not depend on the handler still being there.
void DomainHandler::resyncSRS() const {
  if (!resolver_) return;
  StartJob(lifecycle_, "srs resync", [db = db_, resolver = resolver_](const CallContext&) {
    services::ResyncSRSEnabledServers(*db, *resolver);
  });
}

void DomainHandler::emitDomainEvent(http::Context& c, std::string_view event,
                                    const Domain& d) const {
  // Events are optional: without an event service nothing is sent and the request goes on.
  if (!events_) return;
  // The user id is taken from the request context; when none is set there, the event goes out
  // under user 0.
  const uint64_t* user = c.get_as<uint64_t>(kAuditUserIDKey);
  events_->EmitWebhook(std::string(event), user ? *user : 0,
                       {{"domain_id", static_cast<int64_t>(d.id)}, {"name", d.name}});
}

}  // namespace zorvik::handlers
