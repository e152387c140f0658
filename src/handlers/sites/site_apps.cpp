// Application sites (Node.js, Python): process control, log, dependency
// install and launch settings for the three scopes, and the runtime
// versions a server has installed.

#include <boost/describe.hpp>
#include <string_view>
#include <vector>

#include "agent/app_endpoints.h"
#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "base/text.h"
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
#include "middleware/auth.h"
#include "models/customers.h"
#include "sitebuild/sitebuild.h"

namespace zorvik::handlers {

namespace {
// Several of these answers come in pairs with the same status and key, such as this one and
// kNotAuthenticated401, that differ only in the message. Which one a handler uses decides whether
// the client gets a German text or an empty one, so swapping them changes what the user sees.
constexpr Answer kNotAuthenticated{401, "not authenticated", "Authentifizierung erforderlich"};
constexpr Answer kResellerNotFound{404, "reseller_not_found", "Reseller-Profil nicht gefunden"};
constexpr Answer kAgentNotAvailable{502, "agent not available", "Server nicht erreichbar"};
constexpr Answer kReconfigureFailed{500, "reconfigure_failed",
                                    "Konfiguration konnte nicht angewendet werden"};
constexpr Answer kInvalidType{400, "invalid type", "type muss nodejs oder python sein"};
constexpr Answer kNoResolver{502, "no resolver", ""};
constexpr Answer kNoDefaultAgent{502, "no default agent", "Server nicht erreichbar"};
constexpr Answer kNotAuthenticated401{401, "not authenticated", ""};
constexpr Answer kResellerNotFound404{404, "reseller_not_found", ""};
constexpr Answer kCustomerNotFound{404, "customer_not_found", ""};
constexpr Answer kInvalidType400{400, "invalid type", ""};
constexpr Answer kNoAgent{502, "no agent", ""};
constexpr Answer kNoAgent502{502, "no agent", "Server nicht erreichbar"};

using models::Site;

constexpr std::string_view kBadRequest = "Ungültige Anfrage";
constexpr Answer kNotAnApp{400, "not_an_app", "Diese Website ist keine Node.js-/Python-App"};
constexpr Answer kNotAContainer{400, "not_a_container", "Diese Website ist kein Container"};

// The five app handlers share these texts. The permission and no_customer matter only to the
// customer's branch of resolveScopedSite; not_found answers a missing site and a foreign one
// alike, and apps_only turns away sites that are neither nodejs nor python.
constexpr ScopeTexts kAppScope{.permission = "perm_nodejs_python",
                               .no_customer = {404, "customer_not_found",
                                               "Kunden-Profil nicht gefunden"},
                               .not_found = {404, "not_found", "Site nicht gefunden"},
                               .apps_only = true};

// Request and answer in one: appControl sends the same struct back once the agent has carried the
// action out.
struct appControlRequest {
  std::string action;
};
BOOST_DESCRIBE_STRUCT(appControlRequest, (), (action))
struct appLogText {
  std::string logs;
};
BOOST_DESCRIBE_STRUCT(appLogText, (), (logs))
struct appOutput {
  std::string output;
};
BOOST_DESCRIBE_STRUCT(appOutput, (), (output))
struct appConfigRequest {
  std::string app_command;
  int64_t app_port = 0;
  // One KEY=value entry a line; validAppConfig splits the text at the line breaks and checks each
  // entry by itself.
  std::string app_env;
  std::string app_runtime_version;
};
BOOST_DESCRIBE_STRUCT(appConfigRequest, (), (app_command, app_port, app_env, app_runtime_version))
struct savedStatus {
  std::string status;
};
BOOST_DESCRIBE_STRUCT(savedStatus, (), (status))

struct runtimeRequest {
  std::string type;
  std::string version;
  // 0 names no server: runtimeAgent then takes the default agent, and kRuntimeInUse counts over
  // all servers.
  uint64_t server_id = 0;
};
BOOST_DESCRIBE_STRUCT(runtimeRequest, (), (type, version, server_id))
struct runtimeVersion {
  std::string version;
};
BOOST_DESCRIBE_STRUCT(runtimeVersion, (), (version))
struct inUse {
  // Goes out with the 409 of the uninstall, so the client can say how many sites still stand in
  // the way.
  int64_t in_use = 0;
};
BOOST_DESCRIBE_STRUCT(inUse, (), (in_use))

bool isRuntimeType(std::string_view t) { return t == "nodejs" || t == "python"; }

// ASCII letters, digits and underscore, with no digit in front: "PORT_2" passes, "2PORT", "MY-KEY"
// and an empty key do not. The ranges are spelled out, so the locale has no say in what counts as
// a letter.
bool isEnvKey(std::string_view k) {
  // The test for empty has to come first, since k[0] of an empty view may not be read.
  if (k.empty() || (k[0] >= '0' && k[0] <= '9')) return false;
  for (char ch : k)
    if (!(ch == '_' || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
          (ch >= '0' && ch <= '9')))
      return false;
  return true;
}

// $3 is the server id, and 0 switches that condition off, so the count then spans all servers.
constexpr db::Sql kRuntimeInUse =
    "SELECT count(*) FROM sites WHERE app_type = $1 AND app_runtime_version = $2 AND "
    "($3 = 0 OR server_id = $3)";

}  // namespace

// --- launch settings --------------------------------------------------------------

bool validEnvEntry(std::string_view line) {
  // The first '=' ends the key, and later ones belong to the value: "A=b=c" is the key "A" with
  // the value "b=c". "A=" passes with an empty value, "=x" fails on its empty key.
  const auto eq = line.find('=');
  // Without an '=' this returns before eq + 1 is used below; npos + 1 would wrap to 0 and take the
  // whole line for the value.
  if (eq == std::string_view::npos || !isEnvKey(line.substr(0, eq))) return false;
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
  // count as less than 0x20 and be refused as a control character. A tab is the one control
  // character a value may hold.
  for (char ch : line.substr(eq + 1))
    if ((static_cast<unsigned char>(ch) < 0x20 && ch != '\t') || ch == 0x7f) return false;
  return true;
}

// An empty string passes each of the three checks. That lets appConfig clear a setting, and lets
// the runtime handlers call this for the version alone, with an empty command and env.
bool validAppConfig(std::string_view command, std::string_view env, std::string_view version) {
  // All three end up in a unit file: one line each, and a version that is
  // a plain token.
  for (char ch : command)
    if (ch == '\n' || ch == '\r' || ch == '\0') return false;
  // Walks the env line by line without copying it. For "A=1\r\n\nB=2" the rounds see "A=1" after
  // the '\r' is cut, then an empty line that is skipped, then "B=2", which has no line break after
  // it and so leaves rest empty and ends the loop.
  for (std::string_view rest = env; !rest.empty();) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // A line that ends in CRLF keeps its '\r' after the split, and validEnvEntry would refuse that
    // as a control character.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (!validEnvEntry(line)) return false;
  }
  // A list of what is allowed, not of what is forbidden: "20.11.1" and "3.13.0-rc1" pass, while a
  // blank, a slash or a quote fails.
  for (char ch : version)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
          ch == '.' || ch == '-' || ch == '_' || ch == '+'))
      return false;
  return true;
}

// --- the caller's site ------------------------------------------------------------------

std::optional<ScopedSite> SiteHandler::resolveScopedSite(http::Context& c, std::string_view scope,
                                                         const ScopeTexts& texts) const {
  // Settles who may act on which site for the app and container handlers. They return without a
  // word on nullopt, so a new way out of this method has to write its answer before it returns.
  auto id = parseIDParam(c);
  if (!id) return std::nullopt;
  // The result is only held here, and a failed lookup is not answered yet: a caller without a
  // reseller or customer profile has to hear about that first, whether or not the site exists.
  auto site = db::first(*db_, db::Query<Site>().where_key(*id));
  // Missing, or someone else's: the same answer.
  const auto missing = [&]() -> std::optional<ScopedSite> {
    // Only a true "not found" gets the 404. Another database error is logged and answered as an
    // error, so an outage does not look like a deleted site.
    if (!site && site.error().kind() != ErrorKind::kNotFound) {
      answer_error(c, site.error(), {.log = "failed to fetch site"}, {{"site_id", *id}});
    } else {
      answer(c, texts.not_found);
    }
    return std::nullopt;
  };
  // An admin skips the checks for owner and permission, but not those for the site's type and
  // agent further down.
  if (scope != "admin") {
    const middleware::Claims* me = middleware::GetClaims(c);
    if (!me) {
      answer(c, kNotAuthenticated);
      return std::nullopt;
    }
    if (scope == "reseller") {
      auto reseller = found(c,
                            db::first(*db_, db::Query<models::Reseller>().where_eq(
                                                &models::Reseller::user_id, me->user_id)),
                            {.log = "failed to load reseller", .not_found = kResellerNotFound},
                            {{"user_id", me->user_id}});
      // The profile is needed before the site counts: its id is what the owner is compared with
      // below.
      if (!reseller) return std::nullopt;
      if (!site) return missing();
      auto owner =
          found(c, db::find<models::Customer>(*db_, site->customer_id),
                {.log = "failed to fetch the site's customer", .not_found = texts.not_found},
                {{"site_id", site->id}});
      if (!owner) return std::nullopt;
      // A site belongs to a reseller only by way of its customer. A customer without a reseller
      // counts as 0 here and so does not match a reseller with a real id.
      if (owner->reseller_id.value_or(0) != reseller->id) {
        answer(c, texts.not_found);
        return std::nullopt;
      }
    } else {
      // Any scope other than "admin" and "reseller" ends up here, in the branch that also asks for
      // a permission, so a misspelt scope gets the narrower rights.
      auto cust = customerRowOfUser(*db_, me->user_id);
      if (!cust) {
        answer(c, texts.no_customer);
        return std::nullopt;
      }
      if (!site) return missing();
      // The owner is compared before objectGate is asked. The other way round, a stranger's site
      // could be answered with a word about its subscription instead of the plain 404.
      if (site->customer_id != cust->id) {
        answer(c, texts.not_found);
        return std::nullopt;
      }
      // The site's own subscription decides, not the customer's first one.
      if (!objectGate(c, *db_, cust->id, site->subscription_id, texts.permission, ""))
        return std::nullopt;
    }
  }
  // Only an admin can still be without a site at this point; the other two branches have already
  // returned in that case.
  if (!site) return missing();
  // The type is checked after the ownership, so that "not an app" is said only to someone who may
  // see the site.
  if (texts.apps_only && site->app_type != "nodejs" && site->app_type != "python") {
    answer(c, kNotAnApp);
    return std::nullopt;
  }
  if (texts.containers_only && site->app_type != "container") {
    answer(c, kNotAContainer);
    return std::nullopt;
  }
  // agentForServerID may have written an answer of its own when it returns null; the check of
  // written() keeps a second one from following it.
  auto agent = agentForServerID(c, site->server_id);
  if (!agent) {
    if (!c.written())
      answer_failure(c, "sites: no agent resolver", kAgentNotAvailable, Envelope::kData,
                     {{"site_id", site->id}});
    return std::nullopt;
  }
  // Both are handed over to the caller, so the handler works on the row as it was read here and
  // needs no second query.
  return ScopedSite{std::move(*site), std::move(agent)};
}

// --- application workers ------------------------------------------------------------------

void SiteHandler::appStatus(http::Context& c, std::string_view scope) {
  auto s = resolveScopedSite(c, scope, kAppScope);
  if (!s) return;
  // The agent is given the site's Linux user, not its id; the id serves only the log.
  auto info = agent::AppStatus(*s->agent, c.call_context(), s->site.linux_username);
  if (!info)
    return answer_error(c, info.error(),
                        {.log = "sites: app status failed",
                         .internal = {502, shown(info.error()), "Status nicht abrufbar"}},
                        {{"site_id", s->site.id}});
  c.ok(*info);
}

void SiteHandler::appLogs(http::Context& c, std::string_view scope) {
  auto s = resolveScopedSite(c, scope, kAppScope);
  if (!s) return;
  // A missing or unreadable number becomes 200, and so does one out of range. It is not cut to the
  // nearest limit: lines=5000 gives 200, not 2000.
  auto lines = text::parse_int(c.query("lines")).value_or(200);
  if (lines < 1 || lines > 2000) lines = 200;
  auto logs = agent::AppLogs(*s->agent, c.call_context(), s->site.linux_username, lines);
  if (!logs)
    return answer_error(c, logs.error(),
                        {.log = "sites: app logs failed",
                         .internal = {502, shown(logs.error()), "Logs nicht abrufbar"}},
                        {{"site_id", s->site.id}});
  c.ok(appLogText{std::move(*logs)});
}

void SiteHandler::appControl(http::Context& c, std::string_view scope) {
  auto s = resolveScopedSite(c, scope, kAppScope);
  if (!s) return;
  appControlRequest in;
  // The body is read only after the site is resolved, so a caller without rights gets the refusal
  // for that and not a complaint about the request.
  if (!bindInto(c, in, {.message = kBadRequest})) return;
  if (auto st = agent::AppControl(*s->agent, c.call_context(), s->site.linux_username, in.action);
      !st)
    return answer_error(c, st.error(),
                        {.log = "sites: app control failed",
                         .internal = {502, shown(st.error()), "Aktion fehlgeschlagen"}},
                        {{"site_id", s->site.id}, {"action", in.action}});
  c.ok(in);
}

void SiteHandler::appInstallDeps(http::Context& c, std::string_view scope) {
  auto s = resolveScopedSite(c, scope, kAppScope);
  if (!s) return;
  const Site& site = s->site;
  // Type, directory and version come from the stored row and not from the request, so a version
  // saved through appConfig is the one used here.
  auto out = agent::AppInstallDeps(*s->agent, c.call_context(), site.linux_username,
                                   site.app_type, site.document_root, site.app_runtime_version);
  // The failure carries an empty appOutput as its data, which gives the client the same shape as a
  // success.
  if (!out)
    return answer_failure(c, "sites: app dependency install failed",
                          {502, shown(out.error()), "Dependency-Installation fehlgeschlagen"},
                          appOutput{}, {{"site_id", site.id}});
  c.ok(appOutput{std::move(*out)});
}

void SiteHandler::appConfig(http::Context& c, std::string_view scope) {
  auto s = resolveScopedSite(c, scope, kAppScope);
  if (!s) return;
  appConfigRequest in;
  if (!bindInto(c, in, {.message = kBadRequest})) return;
  // All three texts are checked before the first write, so a refused request leaves the row as it
  // was.
  if (!validAppConfig(in.app_command, in.app_env, in.app_runtime_version))
    return answer(c, kBadAppConfig);
  // The save has to come before the rebuild: BuildReconfigureRequestForSite gets only the database
  // and the site id, so it can find the new settings nowhere but in the row.
  if (auto n = db::update_id<Site>(*db_, s->site.id,
                                   {{&Site::app_command, in.app_command},
                                    {&Site::app_port, in.app_port},
                                    {&Site::app_env, in.app_env},
                                    {&Site::app_runtime_version, in.app_runtime_version}});
      !n)
    return answer_error(c, n.error(),
                        {.log = "sites: app config not saved",
                         .internal = {500, shown(n.error()), "Speichern fehlgeschlagen"}},
                        {{"site_id", s->site.id}});
  // The settings are saved either way; only a vhost that carries them
  // counts as applied.
  auto built = sitebuild::BuildReconfigureRequestForSite(*db_, s->site.id);
  if (!built)
    return answer_error(
        c, built.error(),
        {.log = "sites: reconfigure request not built", .internal = kReconfigureFailed},
        {{"site_id", s->site.id}});
  // A failure here is reported although the row already holds the new values; sending the same
  // settings again repeats both the save and the reconfigure.
  if (auto st = agent::ReconfigureSite(*s->agent, c.call_context(), s->site.linux_username,
                                       built->request);
      !st)
    return answer_error(c, st.error(),
                        {.log = "sites: app reconfigure failed",
                         .internal = {502, shown(st.error()), "Reconfigure fehlgeschlagen"}},
                        {{"site_id", s->site.id}});
  c.ok(savedStatus{"saved"});
}

// --- runtime versions ---------------------------------------------------------------------

void SiteHandler::AdminRuntimeVersions(http::Context& c) {
  const std::string_view type = c.query("type");
  if (!isRuntimeType(type)) return answer(c, kInvalidType);
  // Checked up front because the branch for the default agent below calls through resolver_.
  if (!resolver_) return answer_failure(c, "sites: no agent resolver", kNoResolver);
  std::shared_ptr<agent::Client> agent;
  // A server_id that is missing, no number, 0 or negative falls through to the default agent. The
  // test for above 0 also keeps a negative number from turning into a huge id in the cast.
  if (auto id = text::parse_int(c.query("server_id")); id && *id > 0) {
    agent = agentForServerID(c, static_cast<uint64_t>(*id));
    if (!agent) return;
  } else if (agent = resolver_->DefaultClient(); !agent) {
    return answer_failure(c, "sites: no default agent", kNoDefaultAgent);
  }
  listRuntimeVersions(c, *agent, type);
}

void SiteHandler::ResellerRuntimeVersions(http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) return answer(c, kNotAuthenticated401);
  auto reseller = found(
      c, db::first(*db_, db::Query<models::Reseller>().where_eq(&models::Reseller::user_id, me->user_id)),
      {.log = "failed to load reseller", .not_found = kResellerNotFound404}, {{"user_id", me->user_id}});
  // The row itself is not used further; it only proves that the caller has a reseller profile.
  if (!reseller) return;
  defaultRuntimeVersions(c);
}

void SiteHandler::CustomerRuntimeVersions(http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) return answer(c, kNotAuthenticated401);
  auto cust = customerRowOfUser(*db_, me->user_id);
  if (!cust) return answer(c, kCustomerNotFound);
  // No site is named in this request, so there is no subscription of its own to check as in
  // resolveScopedSite; the gate gets 0 in its place.
  if (!quotaCheckSub(c, *db_, cust->id, 0, "perm_nodejs_python", "")) return;
  defaultRuntimeVersions(c);
}

// Shared by the reseller and the customer. It reads no server_id, so unlike an admin they cannot
// choose the server.
void SiteHandler::defaultRuntimeVersions(http::Context& c) const {
  const std::string_view type = c.query("type");
  if (!isRuntimeType(type)) return answer(c, kInvalidType400);
  // A missing resolver and a missing default client come out as the same null and get the same
  // answer.
  auto agent = resolver_ ? resolver_->DefaultClient() : nullptr;
  if (!agent) return answer_failure(c, "sites: no default agent", kNoAgent);
  listRuntimeVersions(c, *agent, type);
}

// Expects a type that isRuntimeType has accepted; both callers check it first. The caller's
// shared_ptr keeps the agent alive during the call.
void SiteHandler::listRuntimeVersions(http::Context& c, const agent::Client& agent,
                                      std::string_view type) const {
  auto versions = agent::RuntimeVersions(agent, c.call_context(), type);
  if (!versions)
    return answer_error(c, versions.error(),
                        {.log = "sites: runtime versions failed",
                         .internal = {502, shown(versions.error()), "Versionen nicht abrufbar"}},
                        {{"type", type}});
  c.ok(*versions);
}

// Null means the request is over: both callers return at once without an answer of their own.
std::shared_ptr<agent::Client> SiteHandler::runtimeAgent(http::Context& c,
                                                         uint64_t server_id) const {
  if (server_id != 0) return agentForServerID(c, server_id);
  auto agent = resolver_ ? resolver_->DefaultClient() : nullptr;
  if (!agent) answer_failure(c, "sites: no default agent", kNoAgent502);
  return agent;
}

void SiteHandler::AdminInstallRuntimeVersion(http::Context& c) {
  runtimeRequest in;
  if (!bindInto(c, in, {.message = ""})) return;
  if (!isRuntimeType(in.type)) return answer(c, kInvalidType400);
  // The version becomes part of what the agent is told to install, so it has to be a plain token
  // before an agent is even looked up.
  if (!validAppConfig("", "", in.version)) return answer(c, kBadAppConfig);
  auto agent = runtimeAgent(c, in.server_id);
  if (!agent) return;
  if (auto st = agent::InstallRuntimeVersion(*agent, c.call_context(), in.type, in.version); !st)
    return answer_error(c, st.error(),
                        {.log = "sites: runtime install failed",
                         .internal = {502, shown(st.error()), "Installation fehlgeschlagen"}},
                        {{"type", in.type}, {"version", in.version}});
  c.ok(runtimeVersion{in.version});
}

// The count has to come before the agent is called, as an uninstall cannot be taken back here.
// With server_id 0 it spans the sites of all servers, although the uninstall itself goes to the
// default agent alone.
void SiteHandler::AdminUninstallRuntimeVersion(http::Context& c) {
  runtimeRequest in;
  if (!bindInto(c, in, {.message = ""})) return;
  if (!isRuntimeType(in.type)) return answer(c, kInvalidType);
  if (!validAppConfig("", "", in.version)) return answer(c, kBadAppConfig);
  // Uncounted is no "unused": the sites on it would lose their runtime.
  auto used = found(
      c, db_->exec(kRuntimeInUse, {in.type, in.version, static_cast<int64_t>(in.server_id)}),
      {.log = "failed to count the sites on the runtime"}, {{"server_id", in.server_id}});
  if (!used) return;
  // A result without rows counts as 0, and cell (0, 0) is read only if there is one. With three
  // sites on the version the answer is a 409 with in_use 3, and the agent is not asked.
  if (const int64_t n = !used->empty() ? used->get<int64_t>(0, 0) : 0; n > 0)
    return answer(
        c,
        {409, "in_use",
         "Diese Runtime-Version wird noch von Website(s) genutzt — dort zuerst die Runtime "
         "wechseln."},
        inUse{n});
  auto agent = runtimeAgent(c, in.server_id);
  if (!agent) return;
  if (auto st = agent::UninstallRuntimeVersion(*agent, c.call_context(), in.type, in.version);
      !st)
    return answer_error(c, st.error(),
                        {.log = "sites: runtime uninstall failed",
                         .internal = {502, shown(st.error()), "Deinstallation fehlgeschlagen"}},
                        {{"type", in.type}, {"version", in.version}});
  c.ok(runtimeVersion{in.version});
}

}  // namespace zorvik::handlers
