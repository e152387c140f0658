// Site creation: the agent builds the web space first, then the row is
// stored (and the agent's work undone when that fails), the primary domain
// linked, and the follow-ups started.

#include <boost/describe.hpp>
#include <chrono>
#include <random>
#include <set>
#include <span>
#include <string_view>

#include "agent/outcome.h"
#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "base/call_context.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/audit.h"
#include "handlers/common/jobs.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/quota_gate.h"
#include "handlers/common/tables.h"
#include "handlers/sites/site_handler.h"
#include "handlers/sites/site_tools.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/domains.h"
#include "models/packages.h"
#include "models/servers.h"
#include "services/dns/domain_names.h"
#include "services/provisioning/master_ftp.h"
#include "services/provisioning/package_sync.h"

namespace zorvik::handlers {

// Creates a hosted site for an administrator or a customer and tells the rest of the system about
// it. The two entries check what differs between them, then hand the request to one worker, which
// keeps a fixed order: name and quota checks, subscription, server and package lookups, the agent
// call, the insert, then links and follow-ups. The agent builds nothing until the lookups have
// passed, so an early refusal needs no undo; a failed insert does, and calls the rollback. The
// follow-ups run last because they need the id of the stored row.
constexpr json::Field kSiteCreateRequestFields[] = {{"domain", "", json::kRequired},
                                                    {"php_version", "", json::kRequired}};
// The pointer has no name and is not read: its type alone picks this overload, so the list above
// applies to siteCreateRequest and to no other request type.
constexpr std::span<const json::Field> zorvik_json_fields(const siteCreateRequest*) {
  return kSiteCreateRequestFields;
}

namespace {

using models::Site;
using namespace std::chrono_literals;

constexpr std::string_view kBadRequest = "Ungültige Anfrage";
constexpr Answer kNeedCustomer{400, "customer_id required", "Bitte einen Kunden auswählen"};
constexpr Answer kBadDomain{400, "invalid_domain_name", "Ungültiger Domain-Name"};
constexpr Answer kBadAppType{400, "invalid_app_type",
                             "Ungültiger App-Typ — erlaubt sind php, nodejs, python, static und "
                             "container"};
// One answer for three findings in createSite: a site of that name, a domain row that may not be
// taken over, and a hit from NameAtOrBelowForeignDomain.
constexpr Answer kDomainInUse{409, "domain already in use", "Diese Domain ist bereits vergeben"};
constexpr Answer kNoServer{
    503, "no_active_server",
    "Kein aktiver Server verfügbar — die Website kann nicht angelegt werden."};

constexpr OnError kCustomerLoad{
    .log = "failed to load customer for site creation",
    .not_found = Answer{404, "customer not found", "Kunde nicht gefunden"}};

// The agent's work is not tied to the request: a client that hangs up must
// not leave a web space without its row, nor cut the undo short.
constexpr auto kAgentCall = 30s;

// Names compare folded (lower case, no final dot), as nginx and the
// certificates see them.
constexpr db::Sql kSiteOfDomain =
    "SELECT id FROM sites WHERE lower(rtrim(domain, '.')) = $1 LIMIT 1";
// A domain row of that name that is someone else's, or already serves a
// site, may not be taken over by a new site.
constexpr db::Sql kForeignDomainRow =
    "SELECT id FROM domains WHERE lower(rtrim(name, '.')) = $1 AND (customer_id <> $2 OR site_id "
    "IS NOT NULL) LIMIT 1";
constexpr db::Sql kUsernameTaken = "SELECT count(*) FROM sites WHERE linux_username = $1";
// Used when the subscription names no server. Ordering by id makes the pick repeatable: with
// server 2 inactive and 3 and 5 active, it is 3.
constexpr db::Sql kFirstActiveServer =
    "SELECT id, webserver FROM servers WHERE active ORDER BY id LIMIT 1";
// Sites with port 0 have none and are left out. Nothing limits the query to one server, so a port
// counts as used whichever server its site is on.
constexpr db::Sql kUsedAppPorts = "SELECT DISTINCT app_port FROM sites WHERE app_port > 0";

// Turns a package's megabyte figure into a PHP size string, with the package maximum as the
// ceiling. A default of zero or less gives an empty string, and a maximum of zero or less sets no
// ceiling: (512, 256) gives "256M", (128, 0) gives "128M", (0, 256) gives an empty string.
std::string size_mb(int64_t def, int64_t max) {
  if (def <= 0) return {};
  if (max > 0 && max < def) def = max;
  return std::to_string(def) + "M";
}
// The rule of size_mb for plain numbers, with 0 in place of the empty string: (300, 120) gives
// 120, (60, 0) gives 60.
int64_t capped(int64_t def, int64_t max) {
  if (def <= 0) return 0;
  return max > 0 && max < def ? max : def;
}

// Encoded to JSON for the on_site_created extension hook. Extensions read these fields, so a
// renamed or dropped one changes what they receive.
struct siteHookPayload {
  uint64_t site_id = 0;
  std::string domain;
  uint64_t customer_id = 0;
  std::string document_root;
  std::string linux_username;
};
// Boost.Describe sees just the members listed here; a field added to the struct has to be added to
// this list as well.
BOOST_DESCRIBE_STRUCT(siteHookPayload, (),
                      (site_id, domain, customer_id, document_root, linux_username))

}  // namespace

// The length is tested first, so an overlong name does not reach the pattern: 253 characters still
// pass, 254 do not.
bool isDomainValid(std::string_view domain) {
  return domain.size() < 254 && Matches(Pattern::SiteDomain, domain);
}

// Each default is capped by its own maximum from the same package. A null package returns a
// value-initialised result instead of being dereferenced. createSite sends the result to the agent
// and also stores it in the row, so both hold the same limits.
phpDefaults resolvePackagePHPDefaults(const models::Package* p) {
  if (!p) return {};
  return {.memory_limit = size_mb(p->default_php_memory_mb, p->max_php_memory_mb),
          .upload_max_filesize = size_mb(p->default_php_upload_mb, p->max_php_upload_mb),
          .post_max_size = size_mb(p->default_php_post_mb, p->max_php_post_mb),
          .max_execution_time = capped(p->default_php_exec_time, p->max_php_exec_time),
          .max_input_vars = capped(p->default_php_input_vars, p->max_php_input_vars)};
}

// Points the customer's domain row at the new site, or inserts one when the lookup yields no row.
// Returns nothing: a failed write is logged and the caller carries on, since the site itself
// already stands. The name is folded for the comparison, so "Example.COM." finds a row called
// "example.com".
void linkPrimaryDomainToSite(db::Executor& db, uint64_t site_id, std::string_view domain,
                             uint64_t subscription_id, uint64_t customer_id) {
  using models::Domain;
  // Site id 0 means the site has not been stored; linking to it would leave a domain pointing at
  // no site.
  if (domain.empty() || site_id == 0) return;
  // The customer's own row of the name in any letter case: a second row
  // would be a twin of it.
  auto row = db::first(db, db::Query<Domain>()
                               .where("lower(rtrim(name, '.')) = $1", {services::FoldName(domain)})
                               .where_eq(&Domain::customer_id, customer_id));
  if (!row) {
    Domain d{.subscription_id = subscription_id,
             .customer_id = customer_id,
             .site_id = site_id,
             .name = std::string(domain),
             .status = "active"};
    // The new row keeps the name as it was typed; folding happens in the comparisons only.
    if (auto st = db::insert(db, d); !st)
      log::warn("linkPrimaryDomainToSite: create failed",
                {{"name", domain}, {"error", st.error()}});
    return;
  }
  // The site link is written in any case; the other columns join the update only where the row has
  // a gap.
  std::vector<db::Set<Domain>> sets{{&Domain::site_id, site_id}};
  // A subscription already on the row stays. With 0 on the row and 12 given, 12 is written; with 9
  // on the row, 9 remains.
  if (row->subscription_id == 0 && subscription_id != 0)
    sets.push_back({&Domain::subscription_id, subscription_id});
  if (row->customer_id == 0 && customer_id != 0)
    sets.push_back({&Domain::customer_id, customer_id});
  if (auto n = db::update<Domain>(db, db::Query<Domain>().where_key(row->id), sets); !n)
    log::warn("linkPrimaryDomainToSite: update failed", {{"name", domain}, {"error", n.error()}});
}

// Builds a name from the customer id and four random characters, such as web_42_k3x9, and asks the
// sites table whether it is taken. A taken name costs one of ten attempts; after the tenth the
// method fails instead of returning a name known to be in use.
Result<std::string> SiteHandler::generateUniqueUsername(uint64_t customer_id) const {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937_64 rng(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count()));
  // Both ends of the distribution are inclusive, hence the minus one: 36 characters give the
  // indexes 0 to 35.
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string name = "web_" + std::to_string(customer_id) + "_";
    for (int i = 0; i < 4; ++i) name += kAlphabet[pick(rng)];
    // A failed count is no free name: another site may hold it.
    auto n = db_->exec(kUsernameTaken, {name});
    if (!n) return fail(n.error());
    if (n->get<int64_t>(0, 0) == 0) return name;
  }
  return fail("could not generate unique linux username for customer " +
              std::to_string(customer_id) + " after 10 attempts");
}

// Reads the ports in use into a set and returns the lowest one missing from 3001 upwards. With
// 3001, 3002 and 3004 in use it returns 3003, so the port of a deleted site is handed out again.
Result<int64_t> SiteHandler::nextAvailableAppPort() const {
  // Held only while the used ports are read and a free one picked.
  auto lock = locks_->lock(LockSpace::kAppPort, "");
  std::set<int64_t> used;
  // Unread ports are no free ports: the site would share another's.
  auto rows = db_->exec(kUsedAppPorts);
  if (!rows) return fail(rows.error());
  for (int i = 0; i < rows->size(); ++i) used.insert(rows->get<int64_t>(i, 0));
  for (int64_t port = 3001; port <= 65534; ++port)
    if (!used.contains(port)) return port;
  return 3001;
}

// --- entries ---------------------------------------------------------------------

void SiteHandler::AdminCreate(http::Context& c) {
  siteCreateRequest req;
  if (!bindInto(c, req, {.message = kBadRequest})) return;
  if (!Matches(Pattern::PHPVersion, req.php_version)) return answer(c, kBadPHPVersion);
  // An administrator acts for someone else, so the owner has to come in the body; 0 means none was
  // given. CustomerCreate takes the owner from the caller instead.
  if (req.customer_id == 0) return answer(c, kNeedCustomer);
  // The last argument is true here and false in CustomerCreate, which holds customers to a root
  // inside the web space. An empty root skips the check because createSite fills in its own
  // default.
  if (!req.document_root.empty() && !validDocumentRoot(req.document_root, true))
    return answer(c, kBadDocumentRoot);
  createSite(c, req.customer_id, std::move(req));
}

void SiteHandler::CustomerCreate(http::Context& c) {
  // The owner is settled before the body is read, so nothing in the body can decide for whom the
  // site is created.
  auto customer_id = callerCustomer(c, *db_);
  if (!customer_id) return;
  siteCreateRequest req;
  if (!bindInto(c, req, {.message = kBadRequest})) return;
  if (!Matches(Pattern::PHPVersion, req.php_version)) return answer(c, kBadPHPVersion);
  // The site builder sends a stored relative root as it stands: this is
  // the one place that keeps it inside the web space.
  if (!req.document_root.empty() && !validDocumentRoot(req.document_root, false))
    return answer(c, kBadDocumentRoot);
  // Application runtimes run the customer's command: the package must
  // allow them, as it must for the app configuration route.
  if (needsAppPermission(req.app_type) &&
      !quotaCheckSub(c, *db_, *customer_id, req.subscription_id, "perm_nodejs_python", ""))
    return;
  // Overwrites whatever customer_id the body carried. The permission check above already used the
  // caller's id, and createSite gets the same one as its own argument.
  req.customer_id = *customer_id;
  createSite(c, *customer_id, std::move(req));
}

// --- the worker --------------------------------------------------------------------

void SiteHandler::createSite(http::Context& c, uint64_t customer_id, siteCreateRequest req) {
  if (!isDomainValid(req.domain)) return answer(c, kBadDomain);
  if (!validAppConfig(req.app_command, req.app_env, req.app_runtime_version))
    return answer(c, kBadAppConfig);
  // The agent would build a site the table then refuses.
  if (!req.app_type.empty() && !isKnownAppType(req.app_type)) return answer(c, kBadAppType);
  // Needed at the very end for the answer, yet loaded here: a missing customer has to stop the run
  // before the agent builds anything.
  auto customer = found(c, db::find<models::Customer>(*db_, customer_id), kCustomerLoad,
                        {{"customer_id", customer_id}});
  if (!customer) return;

  // Applies to both entries, so an administrator creating a site for a customer is held to that
  // customer's permission and site quota too.
  if (!quotaCheckSub(c, *db_, customer_id, req.subscription_id, "perm_create_domains", "site"))
    return;
  // Container sites need a second permission and count against a second quota, on top of the one
  // for ordinary sites.
  if (req.app_type == "container" &&
      !quotaCheckSub(c, *db_, customer_id, req.subscription_id, "perm_docker", "container"))
    return;

  // Neither a site nor another owner may hold the name; checked before the
  // agent hears of it.
  const std::string folded = services::FoldName(req.domain);
  auto taken = db_->exec(kSiteOfDomain, {folded});
  // The second query runs only when the first succeeded and found no site. An error from either
  // one ends up in the same variable and is handled once below, as is a hit from either.
  if (taken && taken->empty()) taken = db_->exec(kForeignDomainRow, {folded, customer_id});
  if (!taken) {
    return answer_error(c, taken.error(), {.log = "failed to check existing domain"},
                        {{"domain", req.domain}});
  }
  if (!taken->empty()) return answer(c, kDomainInUse);
  // Two separate questions: a false result object means the check itself failed, while the value
  // inside tells whether the name is blocked.
  auto foreign = services::NameAtOrBelowForeignDomain(*db_, req.domain, customer_id);
  if (!foreign) {
    return answer_error(c, foreign.error(), {.log = "failed to check existing domain"},
                        {{"domain", req.domain}});
  }
  if (*foreign) return answer(c, kDomainInUse);

  // The name becomes the site's Linux user and is the handle for later agent calls, including the
  // undo, so it has to be settled before the first of them.
  auto username = generateUniqueUsername(customer_id);
  if (!username) {
    return answer_error(c, username.error(), {.log = "failed to generate linux username"},
                        {{"customer_id", customer_id}});
  }

  auto given = givenOrFirstSubscription(c, *db_, req.subscription_id, customer_id);
  if (!given) return;
  uint64_t subscription_id = *given;
  // Stays empty when there is no subscription or its row is gone. The site is then created on the
  // first active server and with the built-in PHP values; any other read error stops the request.
  std::optional<models::Subscription> sub;
  if (subscription_id != 0) {
    auto s = db::find<models::Subscription>(*db_, subscription_id);
    if (s) {
      sub = std::move(*s);
    } else if (!db::is_not_found(s.error())) {
      return answer_error(c, s.error(), {.log = "failed to load the site's subscription"},
                          {{"subscription_id", subscription_id}});
    }
  }

  uint64_t server_id = 0;
  std::string webserver = "nginx";
  // An unread server row is no answer about the server: its web server
  // decides the configuration the agent writes.
  if (sub && sub->server_id.value_or(0) != 0) {
    // The subscription's server wins over the general choice, which keeps the site on the server
    // the subscription belongs to. If its row is not found, the id is kept and the web server
    // stays "nginx".
    server_id = *sub->server_id;
    auto sv = db::find<models::Server>(*db_, server_id);
    if (sv) {
      if (!sv->webserver.empty()) webserver = sv->webserver;
    } else if (!db::is_not_found(sv.error())) {
      return answer_error(c, sv.error(), {.log = "failed to load the site's server"},
                          {{"server_id", server_id}});
    }
  } else {
    auto first = db_->exec(kFirstActiveServer);
    if (!first)
      return answer_error(c, first.error(), {.log = "failed to look up an active server"});
    if (!first->empty()) {
      server_id = first->get<uint64_t>(0, 0);
      // An empty web server column leaves the "nginx" default in place, as in the branch above.
      if (auto ws = first->get<std::string>(0, 1); !ws.empty()) webserver = ws;
    }
  }
  // Reached with 0 when the subscription names no server and the lookup found no active one.
  if (server_id == 0) return answer(c, kNoServer);

  auto agent = agentForServerID(c, server_id);
  if (!agent) return;

  // Any value other than the two known ones, including an empty one, becomes "fpm" without an
  // error, so the agent and the row see one of the two.
  if (req.php_handler != "fpm" && req.php_handler != "apache") req.php_handler = "fpm";
  // Stands when there is no package. A package figure below 1 is also replaced by 5, so at least
  // one worker is stored; the number goes into the row and is not part of the agent request below.
  int64_t php_workers = 5;
  phpDefaults php;
  if (sub) {
    auto pkg = db::find<models::Package>(*db_, sub->package_id);
    if (pkg) {
      php_workers = pkg->php_workers >= 1 ? pkg->php_workers : 5;
      php = resolvePackagePHPDefaults(&*pkg);
    } else if (!db::is_not_found(pkg.error())) {
      return answer_error(c, pkg.error(), {.log = "failed to load the site's package"},
                          {{"package_id", sub->package_id}});
    }
  }
  // The empty type was let through by the check near the top. It has to be named before the port
  // decision and the agent request, which both read it.
  if (req.app_type.empty()) req.app_type = "php";
  // These three types listen on a port of their own. One given in the request is kept and 0 asks
  // for a free one; php and static sites get none assigned.
  if ((req.app_type == "nodejs" || req.app_type == "python" || req.app_type == "container") &&
      req.app_port == 0) {
    auto port = found(c, nextAvailableAppPort(), {.log = "failed to read the used app ports"});
    if (!port) return;
    req.app_port = *port;
  }
  // Filled in before the request is built, so the agent and the row name the same directory.
  if (req.document_root.empty()) req.document_root = "public_html";

  // Built from the values the row takes further down. A setting added here usually belongs in the
  // row as well, or the stored site no longer describes the one on the server. Designated
  // initialisers must keep the order in which the struct declares its members.
  const agent::CreateSiteRequest create{.username = *username,
                                        .domain = req.domain,
                                        .document_root = req.document_root,
                                        .php_version = req.php_version,
                                        .webserver = webserver,
                                        .php_handler = req.php_handler,
                                        .php_memory_limit = php.memory_limit,
                                        .php_upload_max_filesize = php.upload_max_filesize,
                                        .php_post_max_size = php.post_max_size,
                                        .php_max_execution_time = php.max_execution_time,
                                        .php_max_input_vars = php.max_input_vars,
                                        .app_type = req.app_type,
                                        .app_port = req.app_port,
                                        .app_command = req.app_command,
                                        .app_env = req.app_env,
                                        .app_runtime_version = req.app_runtime_version};
  // Runs before the insert, so a refusal by the agent leaves no row for a site that was not built.
  // The call has its own time limit instead of the request's context.
  if (auto st = agent::CreateSite(*agent, CallContext::with_timeout(kAgentCall), create); !st) {
    // The web space and its Linux user may stand: the orphan listing shows them.
    agent::noteUnknownOutcome(st, *agent, {.kind = "site",
                                   .name = *username,
                                   .server_id = server_id,
                                   .call = "POST /api/v1/sites"});
    return answer_error(
        c, st.error(),
        {.log = "agent CreateSite failed",
         .internal = {502, shown(st.error()), "Agent konnte die Site nicht anlegen"}},
        {{"domain", req.domain}, {"username", *username}});
  }

  Site site{.subscription_id = subscription_id,
            .customer_id = customer_id,
            .server_id = server_id,
            .linux_username = *username,
            .domain = req.domain,
            .document_root = req.document_root,
            .php_version = req.php_version,
            .php_handler = req.php_handler,
            .php_memory_limit = php.memory_limit,
            .php_upload_max_size = php.upload_max_filesize,
            .php_post_max_size = php.post_max_size,
            .php_max_exec_time = php.max_execution_time,
            .php_max_input_vars = php.max_input_vars,
            .php_workers = php_workers,
            .app_type = req.app_type,
            .app_port = req.app_port,
            .app_command = req.app_command,
            .app_env = req.app_env,
            .app_runtime_version = req.app_runtime_version,
            .active = true};
  // The steps below use site.id, so none of them can move ahead of this insert. When it fails, the
  // web space just built has no row and is removed again before the answer goes out.
  if (auto st = db::insert(*db_, site); !st) {
    rollbackAgentSite(*agent, *username);
    return answer_error(c, st.error(), {.log = "failed to create site in DB"},
                        {{"domain", req.domain}});
  }

  // From here on the site exists on the server and in the table. A domain link that fails is
  // logged and does not turn the answer into an error.
  linkPrimaryDomainToSite(*db_, site.id, site.domain, subscription_id, customer_id);
  log::info("site created",
            {{"site_id", site.id}, {"domain", site.domain}, {"customer_id", customer_id}});
  LogAction(*db_, c, "create", "site", site.id, site.domain, "");
  afterSiteCreated(c, site);
  c.created(toSiteListItem(site, &*customer), "Site erfolgreich angelegt");
}

// Undoes CreateSite by Linux user name, as there is no site id at this point. It returns nothing:
// the caller is already answering with the database error, so a failed undo is only logged, with
// the user name needed to find the leftover.
void SiteHandler::rollbackAgentSite(const agent::Client& agent, const std::string& username) const {
  if (auto st = agent::DeleteSite(agent, CallContext::with_timeout(kAgentCall), username); !st)
    log::error("agent rollback failed after DB error",
               {{"error", st.error()}, {"username", username}});
}

// Starts the work the client need not wait for. The jobs capture ids and shared handles by value,
// because the request context and the Site belong to the caller and may be gone when a job runs.
void SiteHandler::afterSiteCreated(http::Context& c, const Site& site) const {
  const uint64_t site_id = site.id;
  StartJob(lifecycle_, "site slice sync " + std::to_string(site_id),
           [db = db_, resolver = resolver_, site_id](const CallContext& ctx) {
             services::SyncSliceForSite(ctx, *db, resolver.get(), site_id);
           });
  // Master FTP is synced per subscription and through the server's agent, so a site lacking either
  // has nothing to sync. A failure here is logged and the events below still go out.
  if (site.subscription_id != 0 && site.server_id != 0 && resolver_) {
    auto client = serverAgent(*resolver_, site.server_id);
    if (!client) {
      log::error("failed to resolve agent",
                 {{"error", client.error()}, {"server_id", site.server_id}});
    } else {
      const uint64_t sub_id = site.subscription_id;
      StartJob(lifecycle_, "master ftp sync " + std::to_string(sub_id),
               [db = db_, client = *client, sub_id, site_id](const CallContext& ctx) {
                 if (auto st = services::SyncMasterFTP(ctx, *db, client.get(), sub_id); !st)
                   log::warn("master-ftp: sync after site create failed",
                             {{"sub_id", sub_id}, {"site_id", site_id}, {"error", st.error()}});
               });
    }
  }
  if (events_) {
    // Null when the request carries no user id; the webhook then names user 0.
    const uint64_t* user = c.get_as<uint64_t>(kAuditUserIDKey);
    events_->EmitWebhook("site.created", user ? *user : 0,
                         {{"site_id", static_cast<int64_t>(site_id)}, {"domain", site.domain}});
  }
  // Encodes from the stored Site rather than the request, so extensions see the filled-in document
  // root and the generated user name.
  if (extensions_) {
    extensions_->Fire("on_site_created",
                      json::encode(siteHookPayload{.site_id = site_id,
                                                   .domain = site.domain,
                                                   .customer_id = site.customer_id,
                                                   .document_root = site.document_root,
                                                   .linux_username = site.linux_username}));
  }
}

}  // namespace zorvik::handlers
