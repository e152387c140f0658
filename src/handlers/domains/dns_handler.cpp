/*
 * Serves the panel's DNS zone routes and keeps two places in step: the zone on the DNS server,
 * reached through its agent, and the row in dns_zones. Routes on one zone go through onZone, which
 * finds the agent and the zone, checks ownership for customers and then runs the action it was
 * given. Creation runs from createZone, which does the checks, to provisionZone, which does the
 * writing. Lists join the rows with serials from the agent, and the admin list first adopts zones
 * the panel lacks. The helpers that take the request context answer a failure themselves, so their
 * callers just return.
 */
#include "handlers/domains/dns_handler.h"

#include <algorithm>
#include <boost/describe.hpp>
#include <map>
#include <set>
#include <utility>

#include "agent/resolver.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/common/quota_gate.h"
#include "handlers/domains/plain_answers.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/allowed_values.h"
#include "models/customers.h"
#include "services/dns/domain_names.h"

namespace zorvik::handlers {

namespace {

constexpr Answer kNoDNSServer{503, "no dns server configured", "Kein DNS-Server konfiguriert"};
constexpr Answer kInvalidID{400, "invalid id", "Bad Request"};
constexpr Answer kZoneNotFound{404, "zone not found", "Not Found"};
constexpr Answer kNotAuthenticated{401, "not authenticated", "Unauthorized"};
constexpr Answer kNoCustomerProfile{404, "customer profile not found", "Not Found"};
constexpr Answer kInternal{500, "internal server error", "Internal Server Error"};
constexpr Answer kAccessDenied{403, "access denied", "Forbidden"};
constexpr Answer kNoReseller{404, "reseller not found", ""};
constexpr Answer kNeedCustomer{400, "customer_id is required for admin", "Bad Request"};
constexpr Answer kNeedMasters{400, "masters is required for Slave zones", "Bad Request"};
constexpr Answer kBadKind{400, "kind must be Native, Master or Slave", "Bad Request"};
constexpr Answer kZoneExists{409, "zone already exists", "Conflict"};
constexpr Answer kPersistFailed{500, "failed to persist zone", "Internal Server Error"};
// Used when the row was found but the DNS server no longer has the zone; kZoneNotFound is for a
// path id without a row.
constexpr Answer kZoneGone{404, "zone not found", "DNS-Zone existiert nicht mehr"};
constexpr std::string_view kPermManageDNS = "perm_manage_dns";

void answerNoData(http::Context& c) { c.respond(200, json::Raw{"null"}, "OK"); }

// Body of both create routes. The customer route ignores customer_id and takes the owner from the
// login; an empty kind becomes "Native" in createZone.
struct dnsCreateZoneReq {
  uint64_t customer_id = 0;
  std::string zone_name;
  std::string kind;
  std::vector<std::string> masters;
};
BOOST_DESCRIBE_STRUCT(dnsCreateZoneReq, (), (customer_id, zone_name, kind, masters))
constexpr json::Field kCreateFields[] = {{"zone_name", {}, json::kRequired}};
// The pointer only selects the overload for this type and is never read. Just zone_name is marked
// required here: customer_id, kind and masters depend on the route or on each other, so the
// handlers check them.
constexpr std::span<const json::Field> zorvik_json_fields(const dnsCreateZoneReq*) {
  return kCreateFields;
}

struct dnsPatchReq {
  std::vector<agent::DNSRRset> rrsets;
};
BOOST_DESCRIBE_STRUCT(dnsPatchReq, (), (rrsets))
constexpr json::Field kPatchFields[] = {{"rrsets", {}, json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const dnsPatchReq*) {
  return kPatchFields;
}

// One zone as the lists and the create answer show it. All of it comes from the row except serial,
// which the agent supplies. The create answer leaves serial and cloudflare_zone_id at their
// defaults, and kOmitEmpty then drops them.
struct dnsZoneListItem {
  uint64_t id = 0;
  // Set to 0 in the customer's own list. It is not among the fields left out when empty, so the
  // key is still sent.
  uint64_t customer_id = 0;
  std::string zone_name;
  std::string kind;
  std::string masters;
  uint32_t serial = 0;
  std::string cloudflare_zone_id;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(dnsZoneListItem, (),
                      (id, customer_id, zone_name, kind, masters, serial, cloudflare_zone_id,
                       created_at))
constexpr json::Field kItemFields[] = {{"masters", {}, json::kOmitEmpty},
                                       {"serial", {}, json::kOmitEmpty},
                                       {"cloudflare_zone_id", {}, json::kOmitEmpty}};
constexpr std::span<const json::Field> zorvik_json_fields(const dnsZoneListItem*) {
  return kItemFields;
}

// What each list shows of a row.
enum class ListView { kAdmin, kReseller, kCustomer };

// Joins rows and serials by the exact spelling of the zone name. A name the map lacks gets serial
// 0, which the JSON leaves out, so a silent agent costs the serials but not the list.
std::vector<dnsZoneListItem> listItems(const std::vector<models::DNSZone>& rows,
                                       const std::map<std::string, uint32_t>& serials,
                                       ListView view) {
  std::vector<dnsZoneListItem> out;
  out.reserve(rows.size());
  for (const auto& z : rows) {
    auto s = serials.find(z.zone_name);
    out.push_back({.id = z.id,
                   .customer_id = view == ListView::kCustomer ? 0 : z.customer_id,
                   .zone_name = z.zone_name,
                   .kind = z.kind,
                   .masters = z.masters,
                   .serial = s == serials.end() ? 0 : s->second,
                   .cloudflare_zone_id = view == ListView::kAdmin ? z.cloudflare_zone_id : "",
                   .created_at = z.created_at});
  }
  return out;
}

// $1 is an array holding both spellings of one name, so a single count covers rows stored with and
// without the final dot.
constexpr db::Sql kCountZones = "SELECT count(*) FROM dns_zones WHERE zone_name = ANY($1)";
// The first domain row of each name, as a lookup of one name finds it.
constexpr db::Sql kDomainOwners =
    "SELECT DISTINCT ON (name) name, customer_id, COALESCE(subscription_id, 0) FROM domains "
    "WHERE name = ANY($1) ORDER BY name, id";
// The condition on customers.reseller_id also drops zones whose customer row is missing, because
// the outer join gives them NULL there.
constexpr db::Sql kResellerZones =
    "SELECT dns_zones.* FROM dns_zones LEFT JOIN customers ON customers.id = dns_zones.customer_id "
    "WHERE customers.reseller_id = $1 ORDER BY dns_zones.zone_name";
// Picks the nearest domain: with both shop.example.com and example.com among the names, the longer
// one sorts first and its subscription wins. A domain without a subscription yields 0.
constexpr db::Sql kZoneSubscription =
    "SELECT COALESCE(subscription_id, 0) FROM domains WHERE customer_id = $1 "
    "AND lower(name) = ANY($2) ORDER BY length(name) DESC, id LIMIT 1";
// A zone without a subscription counts as 0 here, so it is listed only when the caller puts 0 into
// $2.
constexpr db::Sql kCustomerZones =
    "SELECT * FROM dns_zones WHERE customer_id = $1 AND COALESCE(subscription_id, 0) = ANY($2) "
    "ORDER BY zone_name";

}  // namespace

void answerDNSAgentFailure(http::Context& c, std::string_view log, const Error& e,
                           std::initializer_list<log::Attr> extra) {
  answer_error(c, e,
               {.log = log,
                .internal = {500, "PowerDNS error: " + shown(e), "Internal Server Error"},
                .envelope = Envelope::kPlain},
               extra);
}

// Callers remove the panel's row when this is true, so an agent that cannot be reached must not
// match. A status of 500 with "Not Found" in the message counts as missing; the same text with
// status 0, where no HTTP answer came, does not.
bool zoneMissingOnAgent(const Error& e) {
  if (e.http_status() == 404) return true;
  return e.http_status() != 0 && e.message().find("Not Found") != std::string::npos;
}

DNSHandler::DNSHandler(const services::Services& s)
    : db_(s.db),
      resolver_(s.resolver),
      settings_(s.settings),
      clock_(s.clock),
      lifecycle_(s.lifecycle) {}

// The role lookup can fail or yield a null client, and both are answered alike. The caller has to
// hold the returned pointer while it uses the client by reference.
std::shared_ptr<agent::Client> DNSHandler::requireAgentDNS(http::Context& c) const {
  if (resolver_) {
    if (auto dns = resolver_->ForRole("dns"); dns && *dns) return *dns;
  }
  answer_failure(c, "no dns server configured", kNoDNSServer, Envelope::kPlain);
  return nullptr;
}

std::optional<uint64_t> dnsPathID(http::Context& c) {
  auto id = unsignedID(c.param("id"));
  if (!id) answer(c, kInvalidID, Envelope::kPlain);
  return id;
}

std::optional<models::DNSZone> DNSHandler::resolveZone(http::Context& c) const {
  return findByPathID<models::DNSZone>(c, *db_, kZoneNotFound);
}

uint64_t DNSHandler::callerUserID(http::Context& c) const {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) {
    answer(c, kNotAuthenticated, Envelope::kPlain);
    return 0;
  }
  return me->user_id;
}

// Only finds the customer row. The permission for DNS is checked afterwards by the callers' paths,
// through objectRefusal for a single zone and listGate for the list.
std::optional<uint64_t> DNSHandler::resolveDNSCustomerID(http::Context& c, uint64_t user_id) const {
  auto cust =
      customerRowOfUser(*db_, user_id);
  if (!cust) {
    answer_error(c, cust.error(),
                 {.log = "dns customer profile lookup failed",
                  .internal = kInternal,
                  .not_found = kNoCustomerProfile,
                  .envelope = Envelope::kPlain},
                 {{"user_id", user_id}});
    return std::nullopt;
  }
  return cust->id;
}

// Ownership is compared before the permission is asked, because the permission is looked up for
// this customer together with the zone's own subscription. A refusal there keeps the status and
// texts it came with.
std::optional<models::DNSZone> DNSHandler::resolveOwnedZone(http::Context& c) const {
  auto zone = resolveZone(c);
  if (!zone) return std::nullopt;
  const uint64_t user = callerUserID(c);
  if (user == 0) return std::nullopt;
  auto customer = resolveDNSCustomerID(c, user);
  if (!customer) return std::nullopt;
  if (zone->customer_id != *customer) {
    answer(c, kAccessDenied, Envelope::kPlain);
    return std::nullopt;
  }
  // The zone's own subscription decides (none: the customer's first).
  if (auto refusal = objectRefusal(*db_, *customer, zone->subscription_id, kPermManageDNS, "")) {
    answer(c, {refusal->status, refusal->error, refusal->message}, Envelope::kPlain);
    return std::nullopt;
  }
  return zone;
}

// The handlers:: prefix is needed: inside the class the bare name finds this member and hides the
// free function. The same goes for buildSOANSRRsets below.
dnsConfig DNSHandler::loadDNSConfig() const { return handlers::loadDNSConfig(*settings_); }

// Passes the time of the handler's own clock, so the free function gets its time from the clock
// the services were built with.
std::vector<agent::DNSRRset> DNSHandler::buildSOANSRRsets(std::string_view zone_name,
                                                          const models::DNSZone* zone,
                                                          const dnsConfig& cfg) const {
  return handlers::buildSOANSRRsets(zone_name, zone, cfg, clock_.now());
}

namespace {

// The list's side lookups do not end with the request.
Result<std::vector<agent::DNSZone>> listedZones(const agent::Client* dns) {
  if (!dns) return fail("no DNS agent");
  return agent::DNSListZones(*dns, CallContext::background());
}

// A failed listing gives an empty map instead of an error, which lets the zone lists go out
// without serials. If a name is listed twice, the later serial stays.
std::map<std::string, uint32_t> serialsOf(const Result<std::vector<agent::DNSZone>>& zones) {
  std::map<std::string, uint32_t> serials;
  if (zones)
    for (const auto& z : *zones) serials[z.name] = z.serial;
  return serials;
}

}  // namespace

std::map<std::string, uint32_t> DNSHandler::fetchSerials(const agent::Client* dns) const {
  return serialsOf(listedZones(dns));
}

void DNSHandler::syncZonesFromPowerDNS(const agent::Client* dns) const {
  if (auto zones = listedZones(dns)) adoptZones(*zones);
}

// Works in three steps: collect the names the panel has, pick the agent's zones that are not among
// them, then insert those whose name is exactly a domain's. Nothing is reported to the caller;
// whatever was not imported is tried again at the next listing.
void DNSHandler::adoptZones(const std::vector<agent::DNSZone>& zones) const {
  auto rows = db_->exec("SELECT zone_name FROM dns_zones");
  // Without the known names every zone would look new, so a failed read ends the run.
  if (!rows) return;
  std::set<std::string, std::less<>> known;
  for (int i = 0; i < rows->size(); ++i) {
    auto name = rows->get<std::string>(i, 0);
    // Both spellings go in, so "example.com." in a row also covers "example.com" from the agent.
    // The dotless copy has to be made first, since the next line moves the name away.
    known.insert(withoutDot(name));
    known.insert(std::move(name));
  }
  struct Listed {
    std::string name;  // without the final dot
    std::string kind;
  };
  std::vector<Listed> unknown;
  std::vector<std::string> names;
  for (const auto& z : zones) {
    std::string n = withoutDot(z.name);
    // Also skips a name with nothing left once its dot is gone, which could not belong to a domain
    // row.
    if (n.empty() || known.contains(n) || known.contains(z.name)) continue;
    // Copied before the next line moves n into the struct. The array feeds the single owner query,
    // and the struct keeps the kind for the insert.
    names.push_back(n);
    unknown.push_back({std::move(n), z.kind});
  }
  if (unknown.empty()) return;
  // The zones nobody owns stay unknown and come back at every list: their
  // domains are read in one statement, not one each.
  std::map<std::string, std::pair<uint64_t, uint64_t>, std::less<>> owners;
  // When this query fails the owners stay empty, so the loop below imports nothing.
  if (auto d = db_->exec(kDomainOwners, {names})) {
    for (int i = 0; i < d->size(); ++i)
      owners.emplace(d->get<std::string>(i, 0),
                     std::pair(d->get<uint64_t>(i, 1), d->get<uint64_t>(i, 2)));
  }
  int imported = 0;
  for (const auto& z : unknown) {
    auto owner = owners.find(z.name);
    // Without a customer the foreign key refuses the row: the zone waits for
    // the next list, as it does with a kind the table refuses.
    if (owner == owners.end()) continue;
    models::DNSZone row{.subscription_id = owner->second.second,
                        .customer_id = owner->second.first,
                        .zone_name = z.name,
                        .kind = z.kind};
    // A refused row is skipped without stopping the rest, so one bad zone cannot hold up the
    // others.
    if (!db::insert(*db_, row)) continue;
    log::info("dns sync: imported zone from PowerDNS",
              {{"zone", row.zone_name}, {"customer_id", row.customer_id}});
    ++imported;
  }
  if (imported > 0) log::info("dns sync completed", {{"imported", imported}});
}

// --- lists -------------------------------------------------------------------

namespace {

// serials: already fetched, or null to ask the agent now.
void answerList(http::Context& c, const DNSHandler& h, const agent::Client& dns,
                const Result<std::vector<models::DNSZone>>& rows, ListView view,
                std::string_view log_line,
                const std::map<std::string, uint32_t>* serials = nullptr) {
  // The rows are checked first, so a database error is answered without asking the agent for
  // serials.
  if (!rows)
    return answer_error(c, rows.error(),
                        {.log = log_line, .internal = kInternal, .envelope = Envelope::kPlain});
  c.ok(listItems(*rows, serials ? *serials : h.fetchSerials(&dns), view));
}

}  // namespace

void DNSHandler::AdminList(http::Context& c) {
  auto dns = requireAgentDNS(c);
  if (!dns) return;
  // One zone list of the DNS server serves the adoption and the serials:
  // with thousands of zones it is the largest answer the agent gives here.
  const auto zones = listedZones(dns.get());
  // Has to come before the rows are read below, so that zones imported now are already in this
  // answer. If the agent's listing failed, adoption is skipped and the rows go out without
  // serials.
  if (zones) adoptZones(*zones);
  const auto serials = serialsOf(zones);
  answerList(c, *this, *dns,
             db::list(*db_, db::Query<models::DNSZone>().order_by(&models::DNSZone::zone_name)),
             ListView::kAdmin, "dns admin list failed", &serials);
}

// Reaches zones through the reseller's customers and adopts nothing. The serials are fetched by
// answerList, after the rows were read.
void DNSHandler::ResellerList(http::Context& c) {
  auto dns = requireAgentDNS(c);
  if (!dns) return;
  const uint64_t user = callerUserID(c);
  if (user == 0) return;
  auto reseller =
      db::first(*db_, db::Query<models::Reseller>().where_eq(&models::Reseller::user_id, user));
  if (!reseller) return answer(c, kNoReseller, Envelope::kPlain);
  answerList(c, *this, *dns, db::query<models::DNSZone>(*db_, kResellerZones, {reseller->id}),
             ListView::kReseller, "dns reseller list failed");
}

void DNSHandler::CustomerList(http::Context& c) {
  auto dns = requireAgentDNS(c);
  if (!dns) return;
  const uint64_t user = callerUserID(c);
  if (user == 0) return;
  auto customer = resolveDNSCustomerID(c, user);
  if (!customer) return;
  // The zones of every subscription that allows them; a zone without one
  // goes with the customer's first.
  auto subs = listGate(c, *db_, *customer, text::parse_id(c.query("subscription_id")).value_or(0),
                       kPermManageDNS, Envelope::kPlain);
  if (!subs) return;
  std::vector<int64_t> shown(subs->begin(), subs->end());
  // Tests the raw text, not the parsed id: once the parameter is given, zones without a
  // subscription are left out. Without it, allowed subscriptions 4 and 7 with 4 as the customer's
  // first give {4, 7, 0}; if the first is not among the allowed ones, 0 is not added.
  if (c.query("subscription_id").empty()) {
    auto first = found(c, getSubscriptionIDForCustomer(*db_, *customer),
                       {.log = "failed to look up the customer's subscription",
                        .envelope = Envelope::kPlain},
                       {{"customer_id", *customer}});
    if (!first) return;
    if (std::find(subs->begin(), subs->end(), *first) != subs->end()) shown.push_back(0);
  }
  answerList(c, *this, *dns,
             db::query<models::DNSZone>(*db_, kCustomerZones, {*customer, shown}),
             ListView::kCustomer, "dns customer list failed");
}

// --- create and delete -------------------------------------------------------

void DNSHandler::AdminCreate(http::Context& c) {
  // The customer flag stays false here, so the name need not lie under one of the owner's domains.
  // The check against other customers' domains still applies.
  auto dns = requireAgentDNS(c);
  if (!dns) return;
  auto in = bodyAs<dnsCreateZoneReq>(c, kPlainBody);
  if (!in) return;
  if (in->customer_id == 0) return answer(c, kNeedCustomer, Envelope::kPlain);
  createZone(c, *dns,
             {.owner = in->customer_id,
              .zone_name = std::move(in->zone_name),
              .kind = std::move(in->kind),
              .masters = std::move(in->masters)});
}

// The owner comes from the login, and the customer row is resolved before the body is read. The
// flag set below turns on the check that the name belongs to one of the customer's own domains.
void DNSHandler::CustomerCreate(http::Context& c) {
  auto dns = requireAgentDNS(c);
  if (!dns) return;
  const uint64_t user = callerUserID(c);
  if (user == 0) return;
  auto customer = resolveDNSCustomerID(c, user);
  if (!customer) return;
  auto in = bodyAs<dnsCreateZoneReq>(c, kPlainBody);
  if (!in) return;
  createZone(c, *dns,
             {.owner = *customer,
              .zone_name = std::move(in->zone_name),
              .kind = std::move(in->kind),
              .masters = std::move(in->masters),
              .customer = true});
}

// Runs every check before anything is written: the subscription's permission, the kind and its
// masters, the ownership of the name, then whether a row exists. Only then does provisionZone
// touch the DNS server, so a refusal up to that point leaves nothing to undo.
void DNSHandler::createZone(http::Context& c, const agent::Client& dns, createInput in) const {
  const std::string name = canonicalZoneName(in.zone_name);
  // A customer's zone is one of its domains or a name below one, in the
  // Unicode or the ASCII form the domain row holds; on either route it is
  // never at or below another customer's domain, whose zone it would shadow.
  const std::vector<std::string> forms = {withoutDot(name),
                                          withoutDot(agent::dnsToASCIIName(name))};
  constexpr OnError kOwnershipUnread{.log = "dns zone ownership check failed",
                                     .internal = kInternal,
                                     .envelope = Envelope::kPlain};
  // The zone belongs to the subscription of the customer's domain it is at
  // or below (the nearest); under none, to the customer's first.
  std::vector<std::string> names;
  // Collects the name and each parent. For "shop.example.com" the dots at 4 and 12 move the start
  // to 5 and 13, giving "shop.example.com", "example.com" and "com". Names are lowercased because
  // the query compares them with lower(name). If both forms are equal the names appear twice,
  // which does not change what ANY matches.
  for (const auto& form : forms)
    for (size_t at = 0; at != std::string::npos && at < form.size();) {
      names.push_back(text::to_lower_ascii(std::string_view(form).substr(at)));
      at = form.find('.', at);
      if (at != std::string::npos) ++at;
    }
  auto held = db_->exec(kZoneSubscription, {in.owner, names});
  if (!held) return answer_error(c, held.error(), kOwnershipUnread, {{"zone", name}});
  // No matching domain gives 0, the same value as a domain without a subscription; the gate below
  // then goes by the customer's first.
  const uint64_t subscription_id = held->empty() ? 0 : held->get<uint64_t>(0, 0);
  if (auto refusal = objectRefusal(*db_, in.owner, subscription_id, kPermManageDNS, ""))
    return answer(c, {refusal->status, refusal->error, refusal->message}, Envelope::kPlain);
  const std::string kind = in.kind.empty() ? "Native" : in.kind;
  // The table refuses any other kind, after the DNS server took the zone.
  if (!models::IsOneOf(models::kDNSZoneKinds, kind)) return answer(c, kBadKind, Envelope::kPlain);
  if (kind == "Slave" && in.masters.empty()) return answer(c, kNeedMasters, Envelope::kPlain);
  if (in.customer) {
    auto owned = services::NameAtOrBelowOwnDomain(*db_, forms, in.owner);
    if (!owned) return answer_error(c, owned.error(), kOwnershipUnread, {{"zone", name}});
    if (!*owned) return answer(c, kAccessDenied, Envelope::kPlain);
  }
  // Either spelling may be the one another customer's domain row holds, so one form alone could
  // miss it.
  for (const auto& form : forms) {
    auto foreign = services::NameAtOrBelowForeignDomain(*db_, form, in.owner);
    if (!foreign) return answer_error(c, foreign.error(), kOwnershipUnread, {{"zone", name}});
    if (*foreign) return answer(c, kAccessDenied, Envelope::kPlain);
  }
  if (zoneRecorded(name)) return answer(c, kZoneExists, Envelope::kPlain);
  // The masters go in twice: joined for the row's text column, so "a" and "b" become "a,b", and as
  // a list for the agent.
  auto made = provisionZone(dns, c.call_context(),
                            {.subscription_id = subscription_id,
                             .customer_id = in.owner,
                             .zone_name = name,
                             .kind = kind,
                             .masters = text::join(in.masters, ",")},
                            in.masters, "dns zone SOA/NS bootstrap failed");
  if (made.failed == Provisioned::Failed::kAgent)
    return answerDNSAgentFailure(c, "dns create zone failed in PowerDNS", made.error,
                                 {{"zone", name}});
  if (made.failed == Provisioned::Failed::kPersist)
    return answer_error(c, made.error,
                        {.log = "dns zone DB create failed",
                         .internal = kPersistFailed,
                         .envelope = Envelope::kPlain},
                        {{"zone", name}});
  const models::DNSZone& row = made.row;
  c.created(dnsZoneListItem{.id = row.id,
                            .customer_id = row.customer_id,
                            .zone_name = row.zone_name,
                            .kind = row.kind,
                            .masters = row.masters,
                            .created_at = row.created_at},
            "Created");
}

// Holds the client for the whole action, which only gets a reference to it. The agent is required
// even before the zone is looked up, so without one the answer is 503 whatever the id. With owned
// false the caller's identity is not checked here.
void DNSHandler::onZone(http::Context& c, bool owned, ZoneAction act) const {
  auto dns = requireAgentDNS(c);
  if (!dns) return;
  if (auto zone = owned ? resolveOwnedZone(c) : resolveZone(c)) (this->*act)(c, *dns, *zone);
}

// Expects the canonical name with its final dot and derives the other form from it.
bool DNSHandler::zoneRecorded(std::string_view canonical) const {
  // Adopted rows are stored without the dot: either form is the same zone.
  const std::vector<std::string> stored = {std::string(canonical), withoutDot(canonical)};
  auto n = db_->exec(kCountZones, {stored});
  return n && !n->empty() && n->get<int64_t>(0, 0) > 0;
}

// Writes to the agent first and the database last. On kAgent no row was written; on kPersist the
// new zone's removal from the agent was attempted; on kNone the row is returned after its insert,
// as createZone answers with its id.
DNSHandler::Provisioned DNSHandler::provisionZone(const agent::Client& dns, const CallContext& ctx,
                                                  models::DNSZone row,
                                                  const std::vector<std::string>& masters,
                                                  std::string_view soa_log) const {
  const std::string name = row.zone_name;
  if (auto st =
          agent::DNSCreateZone(dns, ctx, {.name = name, .kind = row.kind, .masters = masters});
      !st)
    return {Provisioned::Failed::kAgent, st.error(), {}};
  // A Slave zone takes its records, SOA and NS included, from its masters by transfer, so none are
  // written for it. For other kinds a failed patch is only logged and the zone is kept.
  if (row.kind != "Slave") {
    auto sets = buildSOANSRRsets(name, nullptr, loadDNSConfig());
    if (!sets.empty()) {
      if (auto st = agent::DNSPatchRecords(dns, ctx, name, {.rrsets = std::move(sets)}); !st)
        log::warn(soa_log, {{"zone", name}, {"error", st.error()}});
    }
  }
  if (auto st = db::insert(*db_, row); !st) {
    // Undoes the creation so that the DNS server does not keep a zone without a row. The error
    // reported is the insert's, whether or not this removal works.
    best_effort("provisionZone", agent::DNSDeleteZone(dns, ctx, name),
                "provisionZone: agent::DNSDeleteZone failed");
    return {Provisioned::Failed::kPersist, st.error(), {}};
  }
  return {Provisioned::Failed::kNone, {}, std::move(row)};
}

void DNSHandler::AdminDelete(http::Context& c) { onZone(c, false, &DNSHandler::deleteZone); }
void DNSHandler::CustomerDelete(http::Context& c) { onZone(c, true, &DNSHandler::deleteZone); }

// The agent goes first so that a retry can finish the job: if the row's removal fails, the next
// attempt finds the zone missing there, passes the check and removes the row. With the order
// reversed, a failure at the agent would leave a zone that adoption could bring back.
void DNSHandler::deleteZone(http::Context& c, const agent::Client& dns,
                            const models::DNSZone& zone) const {
  if (auto st = agent::DNSDeleteZone(dns, c.call_context(), zone.zone_name); !st) {
    if (!zoneMissingOnAgent(st.error()))
      return answerDNSAgentFailure(c, "dns delete zone failed in PowerDNS", st.error(),
                                   {{"zone", zone.zone_name}});
    log::warn("dns zone not found in PowerDNS (already deleted), cleaning up panel DB",
              {{"zone", zone.zone_name}});
  }
  if (auto r = db::remove_id<models::DNSZone>(*db_, zone.id); !r)
    return answer_error(
        c, r.error(),
        {.log = "dns zone DB delete failed", .internal = kInternal, .envelope = Envelope::kPlain},
        {{"zone", zone.zone_name}});
  answerNoData(c);
}

// --- records -----------------------------------------------------------------

void DNSHandler::AdminGetZone(http::Context& c) { onZone(c, false, &DNSHandler::getZoneRecords); }
void DNSHandler::CustomerGetZone(http::Context& c) { onZone(c, true, &DNSHandler::getZoneRecords); }
void DNSHandler::AdminPatchRecords(http::Context& c) {
  onZone(c, false, &DNSHandler::patchRecords);
}
void DNSHandler::CustomerPatchRecords(http::Context& c) {
  onZone(c, true, &DNSHandler::patchRecords);
}

// Reading can also delete: when the agent reports the zone as missing, the row is removed and 404
// answered. Other failures leave the row alone, so an agent that is down costs no zones.
void DNSHandler::getZoneRecords(http::Context& c, const agent::Client& dns,
                                const models::DNSZone& zone) const {
  auto got = agent::DNSGetZone(dns, c.call_context(), zone.zone_name);
  if (got) return c.ok(*got);
  if (zoneMissingOnAgent(got.error())) {
    log::warn("dns zone not found in PowerDNS, removing orphan from panel DB",
              {{"zone", zone.zone_name}});
    // A failed removal does not change the answer; the row stays and the next read tries again.
    best_effort(c, db::remove_id<models::DNSZone>(*db_, zone.id),
                "getZoneRecords: remove_id DNSZone failed");
    return answer(c, kZoneGone, Envelope::kPlain);
  }
  answerDNSAgentFailure(c, "dns get zone failed", got.error(), {{"zone", zone.zone_name}});
}

void DNSHandler::patchRecords(http::Context& c, const agent::Client& dns,
                              const models::DNSZone& zone) const {
  auto in = bodyAs<dnsPatchReq>(c, kPlainBody);
  if (!in) return;
  for (auto& set : in->rrsets) {
    // A set that carries no record list has nothing to quote and goes to the agent as it came. The
    // contents are changed in place, before the sets are moved into the call below.
    if (!isTXTLike(set.type) || !set.records) continue;
    for (auto& r : *set.records) r.content = quoteTXTContent(r.content);
  }
  if (auto st = agent::DNSPatchRecords(dns, c.call_context(), zone.zone_name,
                                       {.rrsets = std::move(in->rrsets)});
      !st)
    return answerDNSAgentFailure(c, "dns patch records failed", st.error(),
                                 {{"zone", zone.zone_name}});
  // Must follow the successful patch, because the job reads the zone from the agent again and
  // would otherwise mirror the old records. The answer does not wait for it, so a Cloudflare error
  // never turns a stored patch into a failure. Without a zone id or a token no job starts.
  if (!zone.cloudflare_zone_id.empty()) {
    if (std::string token = loadCFToken(); !token.empty())
      syncToCloudflare(zone.zone_name, zone.cloudflare_zone_id, token);
  }
  answerNoData(c);
}

}  // namespace zorvik::handlers
