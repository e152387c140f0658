/*
 * Serves the IP address pool from the database and drives the agents for the parts that touch a
 * real server. List, Create, Update and Delete work on rows alone; Detect asks the agent of each
 * active server for its addresses and adds the new ones to the pool. Preflight, Activate and
 * Deactivate all pass through ipAndAgent, which loads the row, accepts only takeover addresses and
 * finds the server's agent. For the two switches the agent acts first and the row follows through
 * switched, so a refusal by the agent leaves the row untouched.
 */
#include "handlers/servers/ip_address_handler.h"

#include <map>

#include "agent/client.h"
#include "agent/resolver.h"
#include "agent/system_endpoints.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "handlers/common/object_scope.h"
#include "http/context.h"
#include "log/log.h"
#include "models/allowed_values.h"
#include "models/domains.h"
#include "services/fleet/ip_pool.h"
#include "services/services.h"

namespace zorvik::handlers {

namespace {
// This and the next answer share status and error code; only the message tells whether
// subscriptions or domains hold the address.
constexpr Answer kIpInUse{409, "ip_in_use", "IP-Adresse wird noch von Subscriptions verwendet"};
constexpr Answer kIpInUse409{409, "ip_in_use", "IP-Adresse wird noch von Domains verwendet"};
constexpr Answer kNoServersConfigured{500, "no servers configured", ""};
constexpr Answer kIpNotFound{404, "ip not found", "IP-Adresse nicht gefunden"};
constexpr Answer kAgentNotReachable{502, "agent not reachable", "Agent nicht erreichbar"};
}  // namespace

using models::IPAddress;

namespace {

// Only server_id and address must be present. A missing type stays empty and becomes "shared" in
// Create.
struct createIPRequest {
  uint64_t server_id = 0;
  std::string address;
  std::string type;
  std::string comment;
  bool hosting_blocked = false;
};
BOOST_DESCRIBE_STRUCT(createIPRequest, (), (server_id, address, type, comment, hosting_blocked))
constexpr json::Field kCreateIPFields[] = {{"server_id", "", json::kRequired},
                                           {"address", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const createIPRequest*) {
  return kCreateIPFields;
}

// Absent fields do not all mean the same in Update. An empty address or type and an absent active
// or hosting_blocked keep the stored value, while comment, reseller_id and subscription_id are
// always taken over, so leaving them out clears them.
struct updateIPRequest {
  std::string address;
  std::string type;
  std::string comment;
  std::optional<bool> active;
  std::optional<bool> hosting_blocked;
  std::optional<uint64_t> reseller_id;
  std::optional<uint64_t> subscription_id;
};
BOOST_DESCRIBE_STRUCT(updateIPRequest, (),
                      (address, type, comment, active, hosting_blocked, reseller_id, subscription_id))

struct detectResult {
  int64_t detected = 0;
  int64_t created = 0;
};
BOOST_DESCRIBE_STRUCT(detectResult, (), (detected, created))

struct reachability {
  bool reachable = false;
};
BOOST_DESCRIBE_STRUCT(reachability, (), (reachable))

constexpr Answer kDBError{500, "db error", ""};
constexpr Answer kBadType{400, "type must be shared or dedicated", ""};
constexpr Answer kNoAgent{503, "agent not configured", ""};
// Shared by the reads and writes that need no log text of their own; the caller sees only the
// plain "db error".
constexpr OnError kDB{.log = "IP address pool: database error", .internal = kDBError};

// Plain substring search, case-sensitive, used to recognise the agent's reason inside a longer
// error text.
bool has(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

}  // namespace

// The resolver may be null. Methods that need an agent test it first, while the row-only methods
// work without one.
IPAddressHandler::IPAddressHandler(const services::Services& s) : db_(s.db), resolver_(s.resolver) {}

// Reads the filtered rows, gathers the ids they point to, loads the names for those ids into maps,
// and joins everything in memory. One query per row is avoided that way.
void IPAddressHandler::List(http::Context& c) {
  db::Query<IPAddress> q;
  // The column is compared as text, so a server_id that is no number simply matches no row instead
  // of failing in a cast.
  if (auto v = c.query("server_id"); !v.empty()) q.where("server_id::text = $1", {std::string(v)});
  if (auto v = c.query("type"); !v.empty()) q.where_eq(&IPAddress::type, std::string(v));
  q.order_by(&IPAddress::id);
  auto rows = found(c, db::list(*db_, q), kDB);
  if (!rows) return;

  // The names in three reads, whatever the length of the list, and only
  // of the rows listed: thousands of subscriptions hold no address.
  std::vector<int64_t> server_ids, subscription_ids, ip_ids;
  // The ids must be collected before the loop that builds the output, because that loop moves the
  // rows away. Repeated server ids do no harm in ANY.
  for (const IPAddress& ip : *rows) {
    server_ids.push_back(static_cast<int64_t>(ip.server_id));
    if (ip.subscription_id) subscription_ids.push_back(static_cast<int64_t>(*ip.subscription_id));
    ip_ids.push_back(static_cast<int64_t>(ip.id));
  }
  std::map<uint64_t, std::string> servers, subscriptions;
  std::map<uint64_t, std::vector<std::string>> domains;
  // A failure of any of these three name reads is not reported: the list still goes out, with the
  // names concerned left empty.
  if (auto r = db_->exec("SELECT id, name FROM servers WHERE id = ANY($1)", {server_ids}))
    for (int i = 0; i < r->size(); ++i) servers[r->get<uint64_t>(i, 0)] = r->get<std::string>(i, 1);
  if (auto r = db_->exec("SELECT id, main_domain FROM subscriptions WHERE id = ANY($1)",
                         {subscription_ids}))
    for (int i = 0; i < r->size(); ++i)
      subscriptions[r->get<uint64_t>(i, 0)] = r->get<std::string>(i, 1);
  // ORDER BY name keeps each address's domains sorted, since they are appended to their vector in
  // the order read.
  if (auto r = db_->exec(
          "SELECT ip_address_id, name FROM domains WHERE ip_address_id = ANY($1) ORDER BY name",
          {ip_ids}))
    for (int i = 0; i < r->size(); ++i)
      domains[r->get<uint64_t>(i, 0)].push_back(r->get<std::string>(i, 1));

  std::vector<ipDTO> out;
  out.reserve(rows->size());
  for (IPAddress& ip : *rows) {
    // The row is moved into the DTO, so from here on its fields are read through d and no longer
    // through ip.
    ipDTO d{std::move(ip)};
    if (auto s = servers.find(d.server_id); s != servers.end()) d.server_name = s->second;
    if (d.subscription_id)
      if (auto s = subscriptions.find(*d.subscription_id); s != subscriptions.end())
        d.subscription_name = s->second;
    // An address without domains has no map entry, so domains stays null and the count 0. With
    // three names the count is set to 3 first; after the move the source vector can no longer be
    // relied on for its size.
    if (auto n = domains.find(d.id); n != domains.end()) {
      d.domain_count = int64_t(n->second.size());
      d.domains = std::move(n->second);
    }
    out.push_back(std::move(d));
  }
  c.ok(out);
}

// Adds a row that is active from the start. The type is checked only when given, and the answer
// returns the inserted row with status 201.
void IPAddressHandler::Create(http::Context& c) {
  createIPRequest in;
  if (!bindInto(c, in, {.message = ""})) return;
  if (!in.type.empty() && !models::IsOneOf(models::kIPAddressTypes, in.type))
    return answer(c, kBadType);
  IPAddress row{.server_id = in.server_id,
                .address = in.address,
                .type = in.type.empty() ? "shared" : in.type,
                .comment = in.comment,
                .active = true,
                .hosting_blocked = in.hosting_blocked};
  if (!done(c, db::insert(*db_, row), {.log = "failed to create IP address", .internal = kDBError}))
    return;
  // row.id is read after the insert, which is handed the row itself.
  log::info("IP address created", {{"id", row.id}, {"address", row.address}, {"type", row.type}});
  c.created(row, "IP-Adresse erstellt");
}

// Loads the row, overlays the request on it, saves it, and then brings the subscription's link
// into line. The body is read only after the row was found, so an unknown id is answered 404 even
// with a broken body.
void IPAddressHandler::Update(http::Context& c) {
  auto id = c.path_id();
  if (!id) return;
  auto row = found(c, db::find<IPAddress>(*db_, *id),
                   {.log = "failed to load IP address",
                    .internal = kDBError,
                    .not_found = Answer{404, "not found", ""}});
  if (!row) return;
  updateIPRequest in;
  if (!bindInto(c, in, {.message = ""})) return;
  if (!in.type.empty() && !models::IsOneOf(models::kIPAddressTypes, in.type))
    return answer(c, kBadType);
  // Must be taken before the assignments below overwrite subscription_id, or the link to clear
  // could no longer be found.
  const std::optional<uint64_t> previous_subscription = row->subscription_id;
  if (!in.address.empty()) row->address = in.address;
  if (!in.type.empty()) row->type = in.type;
  row->comment = in.comment;
  if (in.active) row->active = *in.active;
  if (in.hosting_blocked) row->hosting_blocked = *in.hosting_blocked;
  row->reseller_id = in.reseller_id;
  row->subscription_id = in.subscription_id;
  // The row is the part that must succeed: if the save fails, no subscription is touched.
  if (!done(c, db::save(*db_, *row), kDB)) return;

  // The subscription's own link follows; an earlier one is cleared only
  // while it still points here. Failures leave the link as it was.
  if (row->subscription_id) {
    best_effort(c,
                db::update_id<models::Subscription>(
                    *db_, *row->subscription_id, {{&models::Subscription::ip_address_id, row->id}}),
                "Update: update_id Subscription failed");
  } else if (previous_subscription) {
    // Both conditions are needed. If address 7 is taken from subscription 3, the link is cleared
    // only where id is 3 and ip_address_id is still 7; had subscription 3 moved on to address 9,
    // no row would match and that link would survive.
    best_effort(c,
                db::update<models::Subscription>(
                    *db_,
                    db::Query<models::Subscription>()
                        .where_key(*previous_subscription)
                        .where_eq(&models::Subscription::ip_address_id, row->id),
                    {{&models::Subscription::ip_address_id, std::nullopt}}),
                "Update: update Subscription failed");
  }
  c.respond(200, *row, "IP-Adresse aktualisiert");
}

// Counts the subscriptions and then the domains that use the address, and removes the row only
// when both counts are 0. A failed count ends the request, so a database error is never taken for
// "not in use".
void IPAddressHandler::Delete(http::Context& c) {
  auto id = c.path_id();
  if (!id) return;
  auto subs = found(c, db::count(*db_, db::Query<models::Subscription>().where_eq(
                                           &models::Subscription::ip_address_id, *id)),
                    kDB);
  if (!subs) return;
  if (*subs > 0) return answer(c, kIpInUse);
  auto doms = found(c, db::count(*db_, db::Query<models::Domain>().where_eq(
                                           &models::Domain::ip_address_id, *id)),
                    kDB);
  if (!doms) return;
  if (*doms > 0) return answer(c, kIpInUse409);
  auto removed = found(c, db::remove_id<IPAddress>(*db_, *id), kDB);
  if (!removed) return;
  c.respond(200, nullptr, "IP-Adresse gelöscht");
}

// Walks the active servers in id order. One server's failure is logged and skipped, so the others
// are still scanned and the answer is 200 even if some did not respond.
void IPAddressHandler::Detect(http::Context& c) {
  if (!resolver_) return answer_failure(c, "IP detection: no agent resolver", kNoAgent);
  auto servers = db::list(*db_, db::Query<models::Server>()
                                    .where_eq(&models::Server::active, true)
                                    .order_by(&models::Server::id));
  if (!servers)
    return answer_error(
        c, servers.error(),
        {.log = "IP detection: failed to list servers", .internal = kNoServersConfigured});
  if (servers->empty())
    return answer_failure(c, "IP detection: no active server", kNoServersConfigured);
  detectResult result;
  for (const models::Server& s : *servers) {
    auto client = resolver_->ClientFor(s.id, s.agent_url, s.agent_token, s.agent_tls_fingerprint);
    auto ips = agent::GetServerIPs(*client, c.call_context());
    if (!ips) {
      log::warn("failed to detect IPs from server", {{"server", s.name}, {"error", ips.error()}});
      continue;
    }
    for (const agent::DetectedIP& ip : *ips) {
      ++result.detected;
      // For server web1 with version v4 on eth0 the comment reads "Auto-erkannt (web1, v4, eth0)".
      const std::string comment =
          "Auto-erkannt (" + s.name + ", " + ip.version + ", " + ip.interface + ")";
      // The result has three outcomes: an error is logged, true counts as created, and false adds
      // nothing to that count. Two servers reporting 3 and 2 addresses, one of them yielding
      // false, give detected 5 and created 4.
      auto added = services::AddPoolAddress(*db_, s.id, ip.address, comment);
      if (!added)
        log::warn("failed to create detected IP", {{"address", ip.address}, {"error", added.error()}});
      else if (*added)
        ++result.created;
    }
  }
  log::info("IP detection completed", {{"servers", servers->size()},
                                       {"detected", result.detected},
                                       {"created", result.created}});
  // The server count is that of the active servers asked, including those whose agent failed.
  c.respond(200, result,
            std::to_string(result.detected) + " IP-Adressen auf " +
                std::to_string(servers->size()) + " Servern erkannt, " +
                std::to_string(result.created) + " neu hinzugefügt");
}

// Every nullopt has already been answered, so callers just return. The takeover check precedes the
// agent lookup: an ordinary address gets 400 even when no agent is configured.
std::optional<IPAddressHandler::Target> IPAddressHandler::ipAndAgent(http::Context& c) {
  auto id = c.path_id();
  if (!id) return std::nullopt;
  auto ip = found(c, db::find<IPAddress>(*db_, *id),
                  {.log = "failed to load IP address", .not_found = kIpNotFound}, {{"id", *id}});
  if (!ip) return std::nullopt;
  // Keeps ordinary pool addresses out of the switches; only rows flagged as pending migration may
  // be brought up or taken down here.
  if (!ip->pending_ip_migration) {
    answer(c, {400, "not_a_migration_ip",
               "Diese IP ist keine Migrations-IP — Aktivieren/Deaktivieren ist nur für per "
               "Import angelegte Übernahme-IPs möglich."});
    return std::nullopt;
  }
  if (!resolver_) {
    answer_failure(c, "migration IP: no agent resolver", kNoAgent);
    return std::nullopt;
  }
  auto client = serverAgent(*resolver_, ip->server_id);
  if (!client) {
    answer_error(c, client.error(),
                 {.log = "migration IP: agent not reachable", .internal = kAgentNotReachable},
                 {{"server_id", ip->server_id}});
    return std::nullopt;
  }
  // The row and the agent handle are moved out, so the Target owns both and stays valid for the
  // caller's whole request.
  return Target{std::move(*ip), std::move(*client)};
}

// Asks the agent whether the address answers and changes nothing, neither on the server nor in the
// row. Both outcomes are 200; only a failed check gives 502.
void IPAddressHandler::Preflight(http::Context& c) {
  auto t = ipAndAgent(c);
  if (!t) return;
  auto r = agent::PreflightIP(*t->agent, c.call_context(), t->ip.address);
  if (!r)
    return answer_error(
        c, r.error(),
        {.log = "migration IP: preflight failed",
         .internal = {502, shown(r.error()), "Erreichbarkeitsprüfung fehlgeschlagen"}},
        {{"address", t->ip.address}});
  c.ok(reachability{*r});
}

// Switches the address on at its server and then marks the row active. On refusal the raw agent
// text becomes the error and a German explanation the message.
void IPAddressHandler::Activate(http::Context& c) {
  auto t = ipAndAgent(c);
  if (!t) return;
  if (auto st = agent::ActivateIP(*t->agent, c.call_context(), t->ip.address); !st) {
    // A reference into st, which lives until the end of this if block; the answer has to be sent
    // inside it.
    const std::string& e = st.error().message();
    // The agent refuses on its own side; its words say why.
    std::string_view why = "IP konnte nicht aktiviert werden";
    // The first match wins, so a text holding both "409" and "gateway_changed" is explained as the
    // old host still being online. Anything unrecognised keeps the general message.
    if (has(e, "409") || has(e, "still_reachable"))
      why = "Der alte Host scheint noch online (die IP antwortet). Aktivierung abgebrochen, um "
            "einen IP-Konflikt zu vermeiden.";
    else if (has(e, "gateway_changed"))
      why = "Aktivierung abgebrochen — es darf nur ein Gateway geben. Änderung zurückgerollt.";
    return answer_error(c, st.error(),
                        {.log = "migration IP: activation failed", .internal = {502, e, why}},
                        {{"address", t->ip.address}});
  }
  switched(c, t->ip, true);
}

void IPAddressHandler::Deactivate(http::Context& c) {
  auto t = ipAndAgent(c);
  if (!t) return;
  // As in Activate, the row stays active when the agent refuses; the primary server address gets
  // its own explanation.
  if (auto st = agent::DeactivateIP(*t->agent, c.call_context(), t->ip.address); !st) {
    const std::string& e = st.error().message();
    return answer_error(
        c, st.error(),
        {.log = "migration IP: deactivation failed",
         .internal = {502, e,
                      has(e, "is_primary_ip")
                          ? "Diese IP ist die primäre Server-IP und kann nicht entfernt werden."
                          : "IP konnte nicht deaktiviert werden"}},
        {{"address", t->ip.address}});
  }
  switched(c, t->ip, false);
}

void IPAddressHandler::switched(http::Context& c, const IPAddress& ip, bool active) {
  // The agent has switched the address: the row must follow, or it would
  // tell the opposite of what the server does.
  if (!found(c, db::update_id<IPAddress>(*db_, ip.id, {{&IPAddress::active, active}}), kDB)) return;
  // Written only after the row was updated, so a failed update leaves no audit entry for the
  // switch.
  LogAction(*db_, c, active ? "activate" : "deactivate", "ip_address", ip.id, ip.address, "");
  c.respond(200, nullptr, active ? "IP aktiviert" : "IP deaktiviert");
}

}  // namespace zorvik::handlers
