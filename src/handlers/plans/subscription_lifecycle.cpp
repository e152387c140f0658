// A subscription's life after its creation: suspend, unsuspend, renew,
// change of package, delete, and the master FTP password reset.
#include <boost/describe.hpp>

#include <map>

#include "agent/database_endpoints.h"
#include "agent/dns_endpoints.h"
#include "agent/ftp_endpoints.h"
#include "agent/gateway_endpoints.h"
#include "agent/mail_endpoints.h"
#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "base/text.h"
#include "base/time_checked.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/reseller_access.h"
#include "handlers/plans/subscription_handler.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/customers.h"
#include "models/packages.h"
#include "models/validity.h"
#include "models/rules.h"
#include "models/servers.h"
#include "models/sites.h"
#include "services/files/ftp_homes.h"
#include "services/events.h"
#include "services/provisioning/master_ftp.h"
#include "services/provisioning/server_removal.h"
#include "services/provisioning/site_suspension.h"

namespace zorvik::handlers {
namespace {
// Same 404 code as kNotFound404 but with an empty message; suspend, unsuspend and remove answer
// with this one, renew and the master FTP reset with the other.
constexpr Answer kNotFound{404, "not found", ""};
constexpr Answer kNotFound404{404, "not found", "Subscription nicht gefunden"};
constexpr Answer kNoValidityPeriod{400, "no_validity_period", "Kein Gültigkeitszeitraum definiert"};
constexpr Answer kPackageNotFound{400, "package not found", ""};
constexpr Answer kDeleteFailed{500, "delete_failed",
                               "Abonnement konnte nicht vollständig gelöscht werden"};
constexpr Answer kNotAuthenticated{401, "not authenticated", ""};
constexpr Answer kNoCustomer{403, "no customer", "Kunde nicht gefunden"};
constexpr Answer kNoServer{400, "no server", "Subscription hat keinen Server"};

// A write's failure answered with its own text in "error" and an empty
// "message".
OnError raw_failure(std::string_view log, const Error& e) {
  return {.log = log, .internal = {500, shown(e), ""}};
}

// A read that finds no row answers missing; any other failure is logged
// and answers 500 with the error's text, as the routes' writes do.
OnError lookup(const Error& e, const Answer& missing) {
  return {.log = "failed to load subscription or package",
          .internal = {500, shown(e), ""},
          .not_found = missing};
}

using S = models::Subscription;

// The body of a renewal. No field is marked required, and a value below 1 means "take the
// package's period", so the default 0 works as "not given".
struct renewRequest {
  int64_t days = 0;
};
BOOST_DESCRIBE_STRUCT(renewRequest, (), (days))

struct packageRequest {
  // The id is looked up in AdminChangePackage before it is written, so the default 0 gets no
  // special treatment here.
  uint64_t package_id = 0;
};
BOOST_DESCRIBE_STRUCT(packageRequest, (), (package_id))
constexpr json::Field kPackageFields[] = {{"package_id", "", json::kRequired}};
// The parameter is unnamed and never read: its type alone selects this field list for
// packageRequest, which makes package_id a required field.
[[maybe_unused]] constexpr std::span<const json::Field> zorvik_json_fields(const packageRequest*) {
  return kPackageFields;
}

// The answer to a renewal. status is set to "active" only when the renewal lifted an expiry; for
// any other state it stays empty, because renew did not touch the status.
struct renewed {
  Time expires_at;
  std::optional<std::string> status;
};
BOOST_DESCRIBE_STRUCT(renewed, (), (expires_at, status))

struct masterFTPPassword {
  std::string username;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(masterFTPPassword, (), (username, password))

struct SiteRow {
  // One site as the agent calls need it. sites_of fills it by position, so the member order has to
  // match the column order of its SELECT.
  uint64_t id = 0, server_id = 0;
  std::string user, domain;
  bool active = false;
};

// An id that does not parse becomes 0 and goes through the ordinary lookup, so the routes need no
// separate answer for a malformed path.
uint64_t path_number(const http::Context& c) { return text::parse_id(c.param("id")).value_or(0); }

// Reads the subscription's sites in id order. A failed query comes back as an error and not as an
// empty list, so remove can stop on it while unsuspend and renew carry on without the sites.
Result<std::vector<SiteRow>> sites_of(db::Executor& db, uint64_t sub_id) {
  std::vector<SiteRow> out;
  auto rows = db.exec("SELECT id, server_id, linux_username, domain, active FROM sites WHERE "
                      "subscription_id = $1 ORDER BY id",
                      {sub_id});
  if (!rows) return fail(rows.error());
  // The indexes 0 to 4 follow the SELECT above; a column added in the middle shifts the ones after
  // it.
  for (int i = 0; i < rows->size(); ++i)
    out.push_back({rows->get<uint64_t>(i, 0), rows->get<uint64_t>(i, 1), rows->get<std::string>(i, 2),
                   rows->get<std::string>(i, 3), rows->get<bool>(i, 4)});
  return out;
}

// Gives the policy for the log line in suspend; it is empty when the package could not be read.
std::string policy_of(const std::optional<models::Package>& p) {
  return p ? p->suspended_site_status : std::string();
}

}  // namespace

// The agent of the subscription's server; none without a server, and none
// (logged) when it cannot be resolved: one answer goes out, the operation's.
static std::shared_ptr<agent::Client> server_agent(const agent::Resolver& r, const S& sub) {
  // A null server_id and a stored 0 both count as "no server", and neither is logged.
  if (!sub.server_id || *sub.server_id == 0) return nullptr;
  auto c = serverAgent(r, *sub.server_id);
  if (!c) {
    log::error("failed to resolve agent", {{"error", c.error()}, {"server_id", *sub.server_id}});
    return nullptr;
  }
  return *c;
}

void SubscriptionHandler::AdminSuspend(http::Context& c) { suspend(c, path_number(c)); }
void SubscriptionHandler::AdminUnsuspend(http::Context& c) { unsuspend(c, path_number(c)); }
void SubscriptionHandler::AdminRenew(http::Context& c) { renew(c, path_number(c)); }
void SubscriptionHandler::AdminDelete(http::Context& c) { remove(c, path_number(c)); }

// The wrapper sends no answer of its own when the ownership check returns false. The check has to
// stay ahead of the call, because suspend takes the id without looking at who asks; the three
// wrappers below follow the same pattern.
void SubscriptionHandler::ResellerSuspend(http::Context& c) {
  if (resellerOwnsSub(c, *db_, path_number(c))) suspend(c, path_number(c));
}
void SubscriptionHandler::ResellerUnsuspend(http::Context& c) {
  if (resellerOwnsSub(c, *db_, path_number(c))) unsuspend(c, path_number(c));
}
void SubscriptionHandler::ResellerRenew(http::Context& c) {
  if (resellerOwnsSub(c, *db_, path_number(c))) renew(c, path_number(c));
}
void SubscriptionHandler::ResellerDeleteSubscription(http::Context& c) {
  if (resellerOwnsSub(c, *db_, path_number(c))) remove(c, path_number(c));
}

// Writes the status first and then has the policy applied to the sites, so a failed write leaves
// the sites untouched. Audit entry, webhook and notification follow only after a successful write.
void SubscriptionHandler::suspend(http::Context& c, uint64_t id) {
  auto sub = db::find<S>(*db_, id);
  if (!sub) return answer_error(c, sub.error(), lookup(sub.error(), kNotFound), {{"id", id}});
  // A package that cannot be read does not stop the suspension: package stays empty and is handed
  // on that way to ApplySuspendedSiteStatus.
  auto pkg = db::find<models::Package>(*db_, sub->package_id);
  const std::optional<models::Package> package = pkg ? std::optional(*pkg) : std::nullopt;
  if (auto st = db::update_id<S>(*db_, id, {{&S::status, "suspended"}}); !st)
    return answer_error(c, st.error(), raw_failure("failed to suspend subscription", st.error()),
                        {{"id", id}});
  // sub was loaded before the update, so the copy passed here still carries the earlier status.
  services::ApplySuspendedSiteStatus(*db_, *resolver_, c.call_context(), *sub, package);
  log::info("subscription suspended", {{"id", id}, {"policy", policy_of(package)}});
  LogAction(*db_, c, "suspend", "subscription", id, "", "");
  // events_ is null until SetEvents has been called; the suspension then works the same but sends
  // neither webhook nor notification.
  if (events_) {
    // Without claims the webhook is sent with user id 0.
    const middleware::Claims* me = middleware::GetClaims(c);
    events_->EmitWebhook("subscription.suspended", me ? me->user_id : 0,
                         {{"subscription_id", int64_t(id)}, {"main_domain", sub->main_domain}});
    // The templates name the customer and the subscription as well.
    std::string customer_name;
    // If the customer cannot be read, the name stays empty and the notification still goes out.
    if (auto cust = db::find<models::Customer>(*db_, sub->customer_id)) customer_name = models::FullName(*cust);
    events_->Notify("subscription_suspended", sub->customer_id, "de",
                    {{"main_domain", sub->main_domain}, {"customer_name", customer_name},
                     {"subscription_name", sub->main_domain}, {"domain", sub->main_domain}});
  }
  c.respond(200, nullptr, "Subscription suspended");
}

// Under "disabled" the sites were switched off; those the subscription
// keeps active come back on. A site switched off on purpose keeps
// active = false and stays off.
static void lift(const CallContext& ctx, const agent::Client& agent, const std::string& policy,
                 const std::vector<SiteRow>& sites) {
  // "suspended_page" restores each site whatever its active flag, while an empty policy or
  // "disabled" enables only the active ones. With any other policy value nothing is called. A
  // failing site is logged and the loop goes on, so one broken site does not hold back the rest.
  for (const auto& s : sites) {
    if (policy == "suspended_page") {
      if (auto st = agent::RestoreSite(agent, ctx, s.user, s.domain); !st)
        log::warn("agent restore site failed", {{"domain", s.domain}, {"error", st.error()}});
    } else if ((policy.empty() || policy == "disabled") && s.active) {
      if (auto st = agent::EnableSite(agent, ctx, s.user); !st)
        log::warn("agent enable site failed", {{"username", s.user}, {"error", st.error()}});
    }
  }
}

// The status is written before the agent is asked to bring the sites back. Agent failures are only
// logged, so the answer reports the state of the row and not of each site.
void SubscriptionHandler::unsuspend(http::Context& c, uint64_t id) {
  auto sub = db::find<S>(*db_, id);
  if (!sub) return answer_error(c, sub.error(), lookup(sub.error(), kNotFound), {{"id", id}});
  auto pkg = db::find<models::Package>(*db_, sub->package_id);
  if (auto st = db::update_id<S>(*db_, id, {{&S::status, "active"}}); !st)
    return answer_error(c, st.error(), raw_failure("failed to unsuspend subscription", st.error()),
                        {{"id", id}});
  // Both are needed: the agent to act on the sites and the package for the policy that tells how
  // they were taken down. If either is absent, the status still becomes active and the sites are
  // not touched.
  if (auto agent = server_agent(*resolver_, *sub); agent && pkg) {
    // After the write: a failed read leaves the sites as they are, logged.
    auto sites = sites_of(*db_, id);
    best_effort(c, sites, "unsuspend: failed to read the sites", {{"id", id}});
    if (sites) lift(c.call_context(), *agent, pkg->suspended_site_status, *sites);
  }
  log::info("subscription unsuspended", {{"id", id}});
  LogAction(*db_, c, "unsuspend", "subscription", id, "", "");
  c.respond(200, nullptr, "Subscription activated");
}

// Sets a new expiry counted from now, so days left on the old period are not added. For a
// subscription whose status is exactly "expired" it also reactivates the sites and the status; a
// suspended one gets the new date and stays suspended.
void SubscriptionHandler::renew(http::Context& c, uint64_t id) {
  renewRequest in;
  if (!bindInto(c, in, {.defaults = true})) return;
  auto sub = db::find<S>(*db_, id);
  if (!sub) return answer_error(c, sub.error(), lookup(sub.error(), kNotFound404), {{"id", id}});
  auto pkg = db::find<models::Package>(*db_, sub->package_id);
  int64_t days = in.days;
  // The request wins over the package. With a package period of 30, days = 14 gives 14 and days =
  // 0 or -5 gives 30; without a readable package the result is 0, which is refused below.
  if (days < 1) days = pkg ? pkg->validity_period_days : 0;
  // The range is tested before the date is computed, for the request's value and the package's
  // alike. Below 1, above kMaxValidityDays or a date PlusDays cannot form all end in the same 400,
  // before anything is written.
  auto expires = days < 1 || days > models::kMaxValidityDays ? Result<Time>(fail("no period"))
                                                             : PlusDays(Time::now(), days);
  if (!expires) return answer(c, kNoValidityPeriod);
  // Taken from the row as loaded and kept, since it decides about the sites, the columns written,
  // the agent calls and the status in the answer.
  const bool was_expired = sub->status == "expired";
  std::vector<SiteRow> sites;
  if (was_expired) {
    best_effort(c,
                db_->exec("UPDATE sites SET active = true, updated_at = now() WHERE "
                          "subscription_id = $1 AND NOT active",
                          {id}),
                "renew: statement failed");
    // Read after the update above, so the rows carry active = true; lift skips inactive sites
    // under "disabled" and would otherwise enable none of those just switched on.
    auto read = sites_of(*db_, id);
    best_effort(c, read, "renew: failed to read the sites", {{"id", id}});
    // After a failed read the list stays empty and lift has nothing to do, while the renewal
    // itself goes on.
    if (read) sites = std::move(*read);
  }
  // Expiry and status go out in one update, so an expired subscription cannot end up active with
  // its old date or still expired with the new one.
  auto st = was_expired ? db::update_id<S>(*db_, id, {{&S::expires_at, *expires}, {&S::status, "active"}})
                        : db::update_id<S>(*db_, id, {{&S::expires_at, *expires}});
  if (!st)
    return answer_error(c, st.error(), raw_failure("failed to renew subscription", st.error()),
                        {{"id", id}});
  if (was_expired && pkg) {
    // Reached only after the successful write, so no site is brought back for a renewal that
    // failed.
    if (auto agent = server_agent(*resolver_, *sub)) lift(c.call_context(), *agent, pkg->suspended_site_status, sites);
  }
  log::info("subscription renewed", {{"id", id}, {"days", days}, {"expires_at", expires->rfc3339()}});
  LogAction(*db_, c, "renew", "subscription", id, "", std::to_string(days) + " days");
  // days is the effective number, so a request without days reports the package's period.
  c.respond(200, renewed{*expires, was_expired ? std::optional<std::string>("active") : std::nullopt},
            "Subscription um " + std::to_string(days) + " Tage verlängert");
}

// Only the package reference of the subscription is written here: expiry and status stay as they
// are, and no agent is called.
void SubscriptionHandler::AdminChangePackage(http::Context& c) {
  packageRequest in;
  if (!bindInto(c, in, {.message = ""})) return;
  // Checked before the write so that an unknown package answers 400 with "package not found"
  // instead of reaching the update.
  if (auto pkg = db::find<models::Package>(*db_, in.package_id); !pkg)
    return answer_error(c, pkg.error(), lookup(pkg.error(), kPackageNotFound),
                        {{"package_id", in.package_id}});
  const uint64_t id = path_number(c);
  if (auto st = db::update_id<S>(*db_, id, {{&S::package_id, in.package_id}}); !st)
    return answer_error(c, st.error(), raw_failure("failed to change package", st.error()),
                        {{"subscription_id", id}});
  log::info("subscription package changed", {{"subscription_id", id}, {"new_package_id", in.package_id}});
  c.respond(200, nullptr, "Package changed");
}

// Works in three stages: collect everything the servers hold into objects, have the agents remove
// it, then delete the rows in one transaction. The order matters, because the collecting queries
// find their objects through the very rows the last stage deletes. A failed read ends the request,
// a failed agent call is only logged, and a failed row delete answers 500.
void SubscriptionHandler::remove(http::Context& c, uint64_t id) {
  auto sub = db::find<S>(*db_, id);
  if (!sub) return answer_error(c, sub.error(), lookup(sub.error(), kNotFound), {{"id", id}});
  const CallContext& ctx = c.call_context();
  // What the servers hold is read whole before any call: a failed read
  // would leave its objects on a server while the rows go.
  const auto unread = [&](const Error& e) {
    // Sends the one answer for a failed read; each caller returns right after it, before an agent
    // has been called or a row deleted.
    answer_error(c, e, raw_failure("subscription delete: failed to read its objects", e),
                 {{"subscription_id", id}});
  };
  const auto sites_read = sites_of(*db_, id);
  if (!sites_read) return unread(sites_read.error());
  const auto& sites = *sites_read;
  // May be null, which does not end the deletion: the master FTP object is then not listed and the
  // default client becomes the fallback further down.
  const auto sub_agent = server_agent(*resolver_, *sub);
  using Kind = services::ServerObject::Kind;
  std::vector<services::ServerObject> objects;
  // Dereferencing server_id is valid here, because server_agent returns a client only for a
  // subscription whose server_id is set and not 0.
  if (sub_agent) objects.push_back({.kind = Kind::kMasterFTP, .id = id, .server_id = *sub->server_id});
  // Each database on its own server, else the subscription's, else the
  // first server.
  {
    // A database without a server gets server_id 0, which leaves its agent to the fallback rule
    // below.
    auto dbs = db_->exec("SELECT coalesce(server_id, 0), name, db_user, engine FROM databases WHERE "
                         "subscription_id = $1 ORDER BY id",
                         {id});
    if (!dbs) return unread(dbs.error());
    for (int i = 0; i < dbs->size(); ++i)
      objects.push_back({.kind = Kind::kDatabase,
                         .name = dbs->get<std::string>(i, 1),
                         .server_id = dbs->get<uint64_t>(i, 0),
                         .db_user = dbs->get<std::string>(i, 2),
                         .postgres = dbs->get<std::string>(i, 3) == "postgres"});
  }
  // An FTP account lives on the server of the site whose home holds it.
  auto ftp = db_->exec("SELECT username, home_dir, customer_id FROM ftp_accounts WHERE "
                       "subscription_id = $1 ORDER BY id",
                       {id});
  if (!ftp) return unread(ftp.error());
  if (ftp->size() > 0) {
    // One entry per account, so a customer with several accounts appears several times.
    std::vector<uint64_t> customers;
    for (int i = 0; i < ftp->size(); ++i) customers.push_back(ftp->get<uint64_t>(i, 2));
    auto homes = services::FTPHomes::Load(*db_, customers);
    if (!homes) return unread(homes.error());
    for (int i = 0; i < ftp->size(); ++i)
      objects.push_back({.kind = Kind::kFTPAccount,
                         .name = ftp->get<std::string>(i, 0),
                         .server_id = homes ? homes->ServerOf(ftp->get<uint64_t>(i, 2),
                                                              ftp->get<std::string>(i, 1))
                                            : 0});
  }
  for (const auto& s : sites) objects.push_back({.kind = Kind::kSite, .name = s.user, .server_id = s.server_id});
  auto gateway_r = resolver_->ForRole("mail_gateway");
  // Null when the role cannot be resolved. Forwarders are then not collected at all, and single
  // mailboxes turn to their domain's mail server.
  const std::shared_ptr<agent::Client> gateway = gateway_r ? *gateway_r : nullptr;
  // A mailbox on a storage server (split layout) or, for the single one,
  // on the gateway or else on its domain's mail server.
  std::map<std::string, uint64_t> domain_of;
  // The left join keeps mailboxes whose domain has no row; both ids are then 0, which makes them
  // single mailboxes below.
  auto boxes = db_->exec("SELECT m.email, coalesce(d.id, 0), coalesce(d.mail_server_id, 0) FROM mailboxes m "
                         "LEFT JOIN domains d ON d.name = m.domain WHERE m.subscription_id = $1 ORDER BY m.id",
                         {id});
  if (!boxes) return unread(boxes.error());
  if (boxes->size() > 0) {
    // Asked only when there are mailboxes, so a failure to read the gateway's id cannot block the
    // deletion of a subscription without mail.
    auto gateway_read = resolver_->ReadMailGatewayServerID();
    if (!gateway_read) return unread(gateway_read.error());
    const uint64_t gateway_id = *gateway_read;
    for (int i = 0; i < boxes->size(); ++i) {
      const std::string email = boxes->get<std::string>(i, 0);
      const uint64_t storage = boxes->get<uint64_t>(i, 2);
      // Split needs a known gateway and a storage server other than it. With gateway 3, storage 5
      // gives split and server_id 5; storage 3 or 0 gives a single mailbox with server_id 0, and
      // so does any storage when the gateway id is 0.
      const bool split = gateway_id != 0 && storage != 0 && storage != gateway_id;
      // Remembered by address for the fallback rule, which gets only the object and needs the
      // domain id to find the mail server.
      domain_of[email] = boxes->get<uint64_t>(i, 1);
      objects.push_back({.kind = Kind::kMailbox, .name = email, .server_id = split ? storage : 0, .split = split});
    }
  }
  if (gateway) {
    auto fw = db_->exec("SELECT source FROM forwarders WHERE subscription_id = $1 ORDER BY id", {id});
    if (!fw) return unread(fw.error());
    for (int i = 0; i < fw->size(); ++i)
      objects.push_back({.kind = Kind::kForwarder, .name = fw->get<std::string>(i, 0)});
  }
  // Zones go to the DNS server.
  std::shared_ptr<agent::Client> dns;
  auto zones = db_->exec("SELECT zone_name FROM dns_zones WHERE subscription_id = $1 ORDER BY id", {id});
  if (!zones) return unread(zones.error());
  if (zones->size() > 0) {
    for (int i = 0; i < zones->size(); ++i)
      objects.push_back({.kind = Kind::kZone, .name = zones->get<std::string>(i, 0)});
    // If the DNS role cannot be resolved, dns stays null and the fallback has no agent to offer
    // for the zones; their rows are deleted all the same.
    if (auto d = resolver_->ForRole("dns")) dns = *d;
  }
  // The subscription's own server comes before the default client; databases and FTP accounts use
  // whichever this yields.
  const auto fallback = sub_agent ? sub_agent : resolver_->DefaultClient();
  // The lambda captures by reference, so domain_of, dns, gateway and fallback have to outlive the
  // RemoveFromServers call.
  const services::RemovalRules rules{
      .fallback = [&](const services::ServerObject& o,
                      bool) -> std::shared_ptr<agent::Client> {
        switch (o.kind) {
          case Kind::kDatabase:
          case Kind::kFTPAccount: return fallback;
          case Kind::kZone: return dns;
          case Kind::kForwarder: return gateway;
          case Kind::kMailbox:
            // A split mailbox belongs to its storage server, so the gateway is not offered as a
            // substitute.
            if (o.split) return nullptr;
            if (gateway) return gateway;
            if (auto m = resolver_->ForDomainMail(domain_of[o.name])) return *m;
            return nullptr;
          // Sites and the master FTP account get no substitute: another server's agent would be
          // asked about a user it does not hold.
          default: return nullptr;
        }
      },
      .gateway = gateway};
  // Nothing left on a server keeps the rows: the subscription goes either way.
  services::RemoveFromServers(ctx, *resolver_, objects, rules,
                              [&](const services::ServerObject& o, const Status& st) {
    // An object for which no agent was found is passed over silently; the other failures are
    // logged by kind, and none of them stops the row deletion.
    if (st || st.error().is(services::ErrNoRemovalAgent)) return;
    switch (o.kind) {
      case Kind::kMasterFTP:
        return log::warn("master-ftp teardown failed", {{"sub_id", id}, {"error", st.error()}});
      case Kind::kDatabase:
        return log::warn("subscription delete: agent db removal failed", {{"db", o.name}, {"error", st.error()}});
      case Kind::kSite:
        return log::warn("agent delete site failed", {{"username", o.name}, {"error", st.error()}});
      default:
        return log::warn("subscription delete: agent removal failed", {{"object", o.name}, {"error", st.error()}});
    }
  });
  // All rows or none: a half-deleted subscription would be neither billed
  // nor removable.
  auto st = db_->transaction([&](db::Tx& tx) -> Status {
    // The order carries meaning: statements that find their rows through sites or backup_schedules
    // run before those tables are emptied, otherwise their subselects would match nothing and
    // leave rows behind. The subscription itself goes last. Each statement takes the
    // subscription's id as its only parameter.
    static constexpr db::Sql kBySite[] = {
        "DELETE FROM wordpress_installations WHERE site_id IN (SELECT id FROM sites WHERE subscription_id = $1)",
        "DELETE FROM subdomains WHERE site_id IN (SELECT id FROM sites WHERE subscription_id = $1)",
        "DELETE FROM protected_dirs WHERE site_id IN (SELECT id FROM sites WHERE subscription_id = $1)",
        "DELETE FROM error_documents WHERE site_id IN (SELECT id FROM sites WHERE subscription_id = $1)",
        "DELETE FROM cron_jobs WHERE subscription_id = $1",
        "DELETE FROM backup_jobs WHERE schedule_id IN (SELECT id FROM backup_schedules WHERE subscription_id = $1)",
        "DELETE FROM backup_schedules WHERE subscription_id = $1",
        "DELETE FROM ftp_accounts WHERE subscription_id = $1",
        "DELETE FROM forwarders WHERE subscription_id = $1",
        "DELETE FROM mailboxes WHERE subscription_id = $1",
        "DELETE FROM dns_zones WHERE subscription_id = $1",
        "DELETE FROM databases WHERE subscription_id = $1",
        "DELETE FROM domain_aliases WHERE subscription_id = $1",
        "DELETE FROM subdomains WHERE subscription_id = $1",
        "DELETE FROM traffic_records WHERE subscription_id = $1",
        "DELETE FROM domains WHERE subscription_id = $1",
        "DELETE FROM sites WHERE subscription_id = $1",
        "DELETE FROM resource_limits WHERE subscription_id = $1",
        "DELETE FROM subscriptions WHERE id = $1",
    };
    // The first failing statement returns its error out of the transaction, and the later ones are
    // not run.
    for (const auto& sql : kBySite)
      if (auto r = tx.exec(sql, {id}); !r) return fail(r.error());
    return {};
  });
  if (!st)
    return answer_error(c, st.error(),
                        {.log = "subscription delete: rows not deleted", .internal = kDeleteFailed},
                        {{"id", id}});
  log::info("subscription deleted", {{"id", id}, {"domain", sub->main_domain}});
  // The main domain goes into the audit entry from the copy loaded at the start, since the row is
  // gone by now.
  LogAction(*db_, c, "delete", "subscription", id, sub->main_domain, "");
  c.respond(200, nullptr, "Subscription deleted");
}

void SubscriptionHandler::AdminResetMasterFTPPassword(http::Context& c) {
  // No customer id means no owner filter: the administrator reaches any subscription.
  reset_master_ftp(c, path_number(c), std::nullopt);
}

void SubscriptionHandler::CustomerResetMasterFTPPassword(http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) return answer(c, kNotAuthenticated);
  using C = models::Customer;
  // The claims name a user, while subscriptions refer to a customer, so the customer row has to be
  // found first. found sends the answer itself when it yields nothing, hence the bare return.
  auto cust = found(c, db::first(*db_, db::Query<C>().where_eq(&C::user_id, me->user_id)),
                    {.log = "failed to load customer", .not_found = kNoCustomer},
                    {{"user_id", me->user_id}});
  if (!cust) return;
  reset_master_ftp(c, path_number(c), cust->id);
}

void SubscriptionHandler::reset_master_ftp(http::Context& c, uint64_t id, std::optional<uint64_t> customer_id) {
  const std::string who = customer_id ? " (customer)" : "";
  db::Query<S> q;
  q.where_eq(&S::id, id);
  // Ownership is part of the query, so another customer's subscription gives the same 404 as one
  // that does not exist and its existence is not revealed.
  if (customer_id) q.where_eq(&S::customer_id, *customer_id);
  auto sub = found(c, db::first(*db_, q),
                   {.log = "failed to load subscription", .not_found = kNotFound404}, {{"id", id}});
  if (!sub) return;
  // Unlike in the other operations a missing server ends the request with 400 here, because a
  // password can only be set through an agent.
  if (!sub->server_id || *sub->server_id == 0) return answer(c, kNoServer);
  auto agent = serverAgent(*resolver_, *sub->server_id);
  if (!agent)
    return answer_error(c, agent.error(),
                        {.log = "failed to resolve agent",
                         .internal = {502, shown(agent.error()), "Server nicht erreichbar"}},
                        {{"server_id", *sub->server_id}});
  // get() hands out a plain pointer; agent stays in scope and keeps the client alive for this call
  // and the sync below.
  auto password = services::ProvisionMasterFTP(c.call_context(), *db_, agent->get(), &*sub);
  if (!password) {
    const std::string line = "master-ftp reset password failed" + who;
    return answer_error(c, password.error(),
                        {.log = line,
                         .internal = {502, shown(password.error()),
                                      "Master-FTP-Passwort konnte nicht zurückgesetzt werden"}},
                        {{"sub_id", id}});
  }
  // The new password is already set at this point, so a failed sync is logged and the password is
  // still returned; answering an error would withhold it from the caller.
  if (auto st = services::SyncMasterFTP(c.call_context(), *db_, agent->get(), id); !st)
    log::warn("master-ftp sync after reset failed" + who, {{"sub_id", id}, {"error", st.error()}});
  LogAction(*db_, c, "reset_password", "master_ftp", id, "", "");
  // The username is built from the id: subscription 42 gives "sub42".
  c.respond(200, masterFTPPassword{"sub" + std::to_string(id), *password}, "Neues Master-FTP-Passwort gesetzt");
}

}  // namespace zorvik::handlers
