// The reseller's own subscription operations: create for one of its
// customers and change of package, kept to the packages it may assign.
#include <boost/describe.hpp>

#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "handlers/common/tables.h"
#include "handlers/common/reseller_access.h"
#include "handlers/common/reseller_usage.h"
#include "handlers/plans/subscription_handler.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/customers.h"
#include "models/packages.h"
#include "models/servers.h"
#include "services/events.h"
#include "services/provisioning/provisioner.h"

namespace zorvik::handlers {
namespace {
// Each Answer holds a status, an error text and a message. The message is what these entries
// phrase for the panel's user; the error text is the stable English key.
constexpr Answer kNotAuthenticated{401, "not authenticated", "Authentifizierung erforderlich"};
constexpr Answer kNotAReseller{403, "not a reseller", "Zugriff verweigert"};
constexpr Answer kPackageNotFound{400, "package_not_found", "Paket nicht gefunden"};
constexpr Answer kPackageNotOwned{403, "package_not_owned",
                                  "Sie können nur Admin- oder eigene Pakete zuweisen"};
constexpr Answer kNotYourCustomer{403, "not your customer", "Zugriff verweigert"};
constexpr Answer kInvalidPlacement{400, "invalid_placement",
                                   "Ungültige Server- oder Adressauswahl"};

// The three placement ids are optional, and placement_ok treats an absent id and a 0 alike as no
// choice made.
struct resellerSubscriptionRequest {
  uint64_t customer_id = 0;
  uint64_t package_id = 0;
  std::string domain;
  std::string php_version;
  std::optional<uint64_t> server_id;
  std::optional<uint64_t> ip_address_id;
  std::optional<uint64_t> mail_server_id;
};
BOOST_DESCRIBE_STRUCT(resellerSubscriptionRequest, (),
                      (customer_id, package_id, domain, php_version, server_id, ip_address_id, mail_server_id))
constexpr json::Field kCreateFields[] = {{"customer_id", "", json::kRequired}, {"package_id", "", json::kRequired}};
// The pointer is unnamed because only its type matters: it selects this overload for this request.
// Only customer_id and package_id are required, so an order without a domain or a placement is
// still a valid body.
[[maybe_unused]] constexpr std::span<const json::Field> zorvik_json_fields(const resellerSubscriptionRequest*) {
  return kCreateFields;
}

struct changePackageRequest {
  uint64_t package_id = 0;
};
BOOST_DESCRIBE_STRUCT(changePackageRequest, (), (package_id))
constexpr json::Field kChangeFields[] = {{"package_id", "", json::kRequired}};
[[maybe_unused]] constexpr std::span<const json::Field> zorvik_json_fields(const changePackageRequest*) {
  return kChangeFields;
}

struct resellerCreated {
  uint64_t subscription_id = 0;
  std::string main_domain, ftp_password, server_ipv4, server_ipv6;
};
BOOST_DESCRIBE_STRUCT(resellerCreated, (), (subscription_id, main_domain, ftp_password, server_ipv4, server_ipv6))

std::optional<models::Reseller> reseller_of(http::Context& c, db::Executor& db) {
  // An empty result means the answer has already been written, so callers must return without
  // answering again. Missing claims give 401, while a logged-in user without a reseller row gives
  // 403.
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) {
    answer(c, kNotAuthenticated);
    return std::nullopt;
  }
  using R = models::Reseller;
  // The reseller is looked up by the user id in the claims, never by a value from the request, so
  // a caller can't name another reseller.
  return found(c, db::first(db, db::Query<R>().where_eq(&R::user_id, me->user_id)),
               {.log = "failed to load reseller", .not_found = kNotAReseller},
               {{"user_id", me->user_id}});
}

// Returns true only for a package this reseller may assign. On false the refusal or failure has
// already been answered, and the caller just returns.
bool validateResellerPackage(http::Context& c, db::Executor& db, uint64_t package_id, const models::Reseller& r) {
  auto p = db::find<models::Package>(db, package_id);
  if (!p) {
    // An unknown package is the caller's wrong input and gets 400, while any other failed read
    // gets 500 with the shown error.
    answer_error(c, p.error(),
                 {.log = "failed to load package",
                  .internal = {500, shown(p.error()), ""},
                  .not_found = kPackageNotFound},
                 {{"package_id", package_id}});
    return false;
  }
  // Admin packages are open to every reseller, reseller packages only to their owner. For reseller
  // 7, a package of type "reseller" with owner_id 7 passes; owner_id 8 or no owner_id ends in 403.
  // The null test must stay ahead of the dereference.
  if (p->owner_type == "admin" || (p->owner_type == "reseller" && p->owner_id && *p->owner_id == r.id)) return true;
  answer(c, kPackageNotOwned);
  return false;
}

// A reseller places only on active servers, and binds only shared
// addresses of the chosen server.
constexpr db::Sql kActiveServer = "SELECT 1 FROM servers WHERE id = $1 AND active = true";
// Selects the server_id instead of a bare 1, because placement_ok has to compare the address's
// server with the chosen one.
constexpr db::Sql kSharedAddress =
    "SELECT server_id FROM ip_addresses WHERE id = $1 AND type = 'shared' AND active = true";

// Whether the servers and the address may be used; a failed read is the
// failure, never a refusal of the choice.
Result<bool> placement_ok(db::Executor& db, const resellerSubscriptionRequest& in) {
  // The web server and the mail server pass the same test. An absent or zero id is skipped here
  // and handed on unchanged in the order.
  for (auto id : {in.server_id, in.mail_server_id}) {
    if (!id || *id == 0) continue;
    auto r = db.exec(kActiveServer, {*id});
    if (!r) return fail(r.error());
    // No row means the server is unknown or inactive; the two cases are not told apart.
    if (r->size() == 0) return false;
  }
  if (in.ip_address_id && *in.ip_address_id != 0) {
    auto r = db.exec(kSharedAddress, {*in.ip_address_id});
    if (!r) return fail(r.error());
    if (r->size() == 0) return false;
    // An address is accepted only together with its own server. If address 12 belongs to server 3,
    // server_id 3 passes, while server_id 4, 0 or none refuses it.
    if (!in.server_id || *in.server_id == 0 || r->get<uint64_t>(0, 0) != *in.server_id) return false;
  }
  return true;
}

}  // namespace

// The checks run from the caller to the customer, package, placement, quota and domain name, and
// each one answers and returns when it fails. They all stand before the provisioner call, so a
// refused request leaves no order behind.
void SubscriptionHandler::ResellerCreateSubscription(http::Context& c) {
  auto r = reseller_of(c, *db_);
  if (!r) return;
  resellerSubscriptionRequest in;
  if (!bindInto(c, in, {.message = "Ungültige Anfrage"})) return;
  using C = models::Customer;
  constexpr OnError kReadFailed{.log = "reseller: failed to check the new subscription",
                                .internal = {500, "db error", "Internal Server Error"}};
  // Matching the id and the reseller in one count gives an unknown customer and another reseller's
  // customer the same 403, so the answer doesn't tell whether the id exists.
  auto owned = found(c, db::count(*db_, db::Query<C>().where_eq(&C::id, in.customer_id).where_eq(&C::reseller_id, r->id)),
                     kReadFailed, {{"customer_id", in.customer_id}});
  if (!owned) return;
  if (*owned == 0) return answer(c, kNotYourCustomer);
  if (!validateResellerPackage(c, *db_, in.package_id, *r)) return;
  // There are two layers to test: an empty optional is a failed read that found has already
  // answered, and a contained false is a refused choice that still needs its answer.
  auto placement = found(c, placement_ok(*db_, in), kReadFailed, {{"customer_id", in.customer_id}});
  if (!placement) return;
  if (!*placement) return answer(c, kInvalidPlacement);
  // The site quota concerns only orders that bring a domain, and a max_sites of 0 or less switches
  // the check off.
  if (!in.domain.empty() && r->max_sites > 0) {
    // A failed read refuses: a quota is never passed on a guess.
    auto usage = resellerUsageOf(*db_, r->id);
    if (!usage)
      return answer_error(c, usage.error(),
                          {.log = "reseller: failed to read usage",
                           .internal = {500, "db error", "Internal Server Error"}},
                          {{"reseller_id", r->id}});
    const int64_t sites = usage->sites_used;
    // The test is >= because this order would add one more site: with max_sites 5, a usage of 4
    // goes through and a usage of 5 is refused as "(5/5)".
    if (sites >= r->max_sites)
      return answer(c, {403, "quota_exceeded",
                        "Website-Kontingent ausgeschöpft (" + std::to_string(sites) + "/" +
                            std::to_string(r->max_sites) + ")"});
  }
  // An empty domain is allowed and skips the pattern; any other name must match before it reaches
  // the provisioner.
  if (!in.domain.empty() && !Matches(Pattern::SiteDomain, in.domain))
    return answer(c, {400, "Erstellung fehlgeschlagen: ungültiger Domainname " + text::quote(in.domain), ""});
  auto res = provisioner_->AddSubscriptionToCustomer(
      c.call_context(), {.customer_id = in.customer_id, .package_id = in.package_id, .domain = in.domain,
                         .php_version = in.php_version, .server_id = in.server_id,
                         .ip_address_id = in.ip_address_id, .mail_server_id = in.mail_server_id});
  if (!res) return answerOrderFailure(c, res.error(), "reseller: failed to add subscription");
  const auto& sub = res->subscription;
  LogAction(*db_, c, "create", "subscription", sub.id, sub.main_domain, "");
  // events_ may be null, in which case no webhook goes out. The claims are dereferenced untested
  // because reseller_of has already returned early for a request without them.
  if (events_)
    events_->EmitWebhook("subscription.created", middleware::GetClaims(c)->user_id,
                         {{"subscription_id", int64_t(sub.id)}, {"main_domain", sub.main_domain}});
  // The addresses are read after the order is complete. A failed lookup only leaves them empty, so
  // the caller still receives the new id and the FTP password.
  const ServerIPs ips = resolveServerIPs(*db_, sub.server_id);
  c.created(resellerCreated{sub.id, sub.main_domain, res->ftp_password, ips.ipv4, ips.ipv6}, "Subscription erstellt");
}

// Ownership of the subscription is settled before the body is read, and the new package must pass
// the same test as at creation.
void SubscriptionHandler::ResellerChangePackage(http::Context& c) {
  // An unreadable id becomes 0 and goes through the ownership check like any other id.
  const uint64_t id = text::parse_id(c.param("id")).value_or(0);
  if (!resellerOwnsSub(c, *db_, id)) return;
  auto r = reseller_of(c, *db_);
  if (!r) return;
  changePackageRequest in;
  if (!bindInto(c, in, {.message = ""})) return;
  if (!validateResellerPackage(c, *db_, in.package_id, *r)) return;
  using S = models::Subscription;
  // Only the package_id column is written; status, placement and the other fields of the
  // subscription stay as they are.
  if (auto st = db::update_id<S>(*db_, id, {{&S::package_id, in.package_id}}); !st)
    return answer_error(c, st.error(),
                        {.log = "reseller: failed to change package", .internal = {500, shown(st.error()), ""}},
                        {{"subscription_id", id}});
  log::info("reseller: subscription package changed", {{"subscription_id", id}, {"new_package_id", in.package_id}});
  LogAction(*db_, c, "change_package", "subscription", id, "", "");
  c.respond(200, nullptr, "Package changed");
}

}  // namespace zorvik::handlers
