/*
 * Answers the system screen's requests by asking one server's agent, and the start page's by
 * counting rows in the database. Agent routes first resolve a client from the server_id query
 * parameter, then call the agent, then either pass its record on or turn its error into an answer.
 * The helpers answer the request themselves when they fail, so a handler that gets nothing back
 * just returns. The counting functions need only an executor and no request, and the handlers wrap
 * them.
 */
#include "handlers/servers/system_handler.h"

#include <string>
#include <string_view>

#include "agent/resolver.h"
#include "agent/security_endpoints.h"
#include "agent/system_endpoints.h"
#include "agent/tool_endpoints.h"
#include "db/pool.h"
#include "handlers/common/answer.h"
#include "handlers/common/server_choice.h"
#include "handlers/common/tables.h"
#include "handlers/servers/plain_error.h"
#include "handlers/servers/whats_new.h"
#include "http/context.h"
#include "log/log.h"
#include "services/services.h"

namespace zorvik::handlers {

namespace {
constexpr Answer kNoServerConfigured{503, "no server configured", "Service Unavailable"};
constexpr Answer kInvalidPhpVersion{400, "invalid php_version",
                                    "Ungültiges PHP-Versionsformat (erwartet z. B. 7.4, 8.2)"};
// Used by Reboot alone, which answers without the plain envelope that the other agent routes ask
// for.
constexpr Answer kNoAgentConfigured{503, "no agent configured", "Kein Agent verfügbar"};

// A failed agent call of the system screen: 500 "agent error: <why>",
// logged once as log_line.
void agent_failed(http::Context& c, std::string_view log_line, const Error& e,
                  std::initializer_list<log::Attr> extra = {}) {
  // extra adds attributes to the log line, such as the jail and address of a failed unban; the
  // answer's text comes from the error alone.
  answer_error(c, e,
               {.log = log_line,
                .internal = {500, "agent error: " + shown(e), "Internal Server Error"},
                .envelope = Envelope::kPlain},
               extra);
}

struct unbanRequest {
  std::string jail;
  std::string ip;
};
// Both fields are required: an unban needs the jail as well as the address.
BOOST_DESCRIBE_STRUCT(unbanRequest, (), (jail, ip))
constexpr json::Field kUnbanRequestFields[] = {{"jail", "", json::kRequired},
                                               {"ip", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const unbanRequest*) {
  return kUnbanRequestFields;
}

// Expects a statement whose first column is a 64-bit integer, and reads row 0, column 0. Callers
// cannot tell a failed query from a true zero.
int64_t count(db::Executor& db, db::Sql sql) {
  auto rows = db.exec(sql);
  if (!rows || rows->empty()) return 0;
  return rows->get<int64_t>(0, 0);
}

}  // namespace

// Trailing slashes are cut from the member, because the parameter has been moved from by then.
// "feed//" becomes "feed", and an empty URL stays empty.
SystemHandler::SystemHandler(const services::Services& s, std::string release_feed_url)
    : db_(s.db),
      resolver_(s.resolver),
      settings_(s.settings),
      lifecycle_(s.lifecycle),
      release_feed_url_(std::move(release_feed_url)) {
  while (release_feed_url_.ends_with('/')) release_feed_url_.pop_back();
}

// The lambda supplies the default client for requests without a server_id. Callers must test two
// levels: the optional first, then the pointer inside it.
std::optional<std::shared_ptr<agent::Client>> SystemHandler::resolveAgent(http::Context& c) {
  return AgentForServerParam(c, *resolver_, c.query("server_id"),
                             [this] { return resolver_->DefaultClient(); });
}

// Folds both levels of resolveAgent into one pointer. Null means the request has already been
// answered, so callers must return without writing a second answer.
std::shared_ptr<agent::Client> SystemHandler::requireAgentSys(http::Context& c) {
  auto client = resolveAgent(c);
  if (!client) return nullptr;
  // The optional holds a null pointer here: no lookup error, but no server either. After the 503
  // that same null is returned below.
  if (!*client)
    answer_failure(c, "system screen: no agent for the server", kNoServerConfigured,
                   Envelope::kPlain);
  return *client;
}

// The routes that hand one agent record on as it came.
template <class Call>
void SystemHandler::relay(http::Context& c, std::string_view log_line, Call call) {
  // The local shared_ptr keeps the client alive for the whole call. The callers' lambdas may
  // capture the context by reference since call runs before relay returns.
  auto client = requireAgentSys(c);
  if (!client) return;
  auto r = call(*client);
  if (!r) return agent_failed(c, log_line, r.error());
  c.ok(*r);
}

void SystemHandler::Metrics(http::Context& c) {
  relay(c, "system metrics fetch failed",
        [&](const agent::Client& a) { return agent::GetSystemMetrics(a, c.call_context()); });
}

void SystemHandler::Services(http::Context& c) {
  relay(c, "system services fetch failed",
        [&](const agent::Client& a) { return agent::GetServices(a, c.call_context()); });
}

void SystemHandler::Fail2ban(http::Context& c) {
  relay(c, "fail2ban status fetch failed",
        [&](const agent::Client& a) { return agent::GetFail2ban(a, c.call_context()); });
}

void SystemHandler::Unban(http::Context& c) {
  // The agent is resolved before the body is read, so a request wrong in both ways gets the answer
  // about the server.
  auto client = requireAgentSys(c);
  if (!client) return;
  auto in = bodyAs<unbanRequest>(c, {.message = "Bad Request", .envelope = Envelope::kPlain});
  if (!in) return;
  if (auto st = agent::UnbanIP(*client, c.call_context(), in->jail, in->ip); !st)
    return agent_failed(c, "fail2ban unban failed", st.error(),
                        {{"jail", in->jail}, {"ip", in->ip}});
  // There is no record to hand on, so success carries null as its data.
  c.ok(nullptr);
}

// Takes the version from the route, not the query, and answers 400 itself when the pattern does
// not match. The OPcache handlers call it before the agent sees the value.
std::optional<std::string> SystemHandler::phpVersion(http::Context& c) {
  std::string version(c.param("version"));
  if (Matches(Pattern::PHPVersion, version)) return version;
  answer(c, kInvalidPhpVersion);
  return std::nullopt;
}

void SystemHandler::OPcacheStatus(http::Context& c) {
  auto client = requireAgentSys(c);
  if (!client) return;
  auto version = phpVersion(c);
  if (!version) return;
  auto s = agent::GetOPcacheStatus(*client, c.call_context(), *version);
  if (!s) return agent_failed(c, "opcache status fetch failed", s.error());
  c.ok(*s);
}

void SystemHandler::OPcacheReset(http::Context& c) {
  auto client = requireAgentSys(c);
  if (!client) return;
  auto version = phpVersion(c);
  if (!version) return;
  if (auto st = agent::ResetOPcache(*client, c.call_context(), *version); !st)
    return agent_failed(c, "opcache reset failed", st.error());
  c.ok(nullptr);
}

// Goes to resolveAgent directly instead of requireAgentSys, because it words its own 503. A failed
// agent call is a 502 here, not the 500 of agent_failed.
void SystemHandler::Reboot(http::Context& c) {
  auto client = resolveAgent(c);
  if (!client) return;
  if (!*client) return answer_failure(c, "reboot: no agent for the server", kNoAgentConfigured);
  // The first star opens the optional, the second the shared_ptr; both were tested above.
  if (auto st = agent::Reboot(**client, c.call_context()); !st)
    return answer_error(
        c, st.error(),
        {.log = "reboot request to agent failed",
         .internal = {502, shown(st.error()), "Neustart konnte nicht ausgelöst werden"}});
  c.respond(200, nullptr, "Neustart wird durchgeführt");
}

// Runs twelve separate statements, so rows changed in between may show in one figure and not in
// another. Subscriptions with a status other than active or suspended appear only in the total.
systemStats CountSystemStats(db::Executor& db) {
  return {
      .customers = count(db, "SELECT count(*) FROM customers"),
      .sites = count(db, "SELECT count(*) FROM sites"),
      .domains = count(db, "SELECT count(*) FROM domains"),
      .databases = count(db, "SELECT count(*) FROM databases"),
      .subscriptions = count(db, "SELECT count(*) FROM subscriptions"),
      .active_subs = count(db, "SELECT count(*) FROM subscriptions WHERE status = 'active'"),
      .suspended_subs = count(db, "SELECT count(*) FROM subscriptions WHERE status = 'suspended'"),
      .mailboxes = count(db, "SELECT count(*) FROM mailboxes"),
      .ftp_accounts = count(db, "SELECT count(*) FROM ftp_accounts"),
      .cron_jobs = count(db, "SELECT count(*) FROM cron_jobs"),
      .wp_vulnerable_installs =
          count(db, "SELECT count(*) FROM wordpress_installations WHERE vulnerability_count > 0"),
      .wp_vulnerabilities_total = count(
          db, "SELECT COALESCE(sum(vulnerability_count), 0)::bigint FROM wordpress_installations"),
  };
}

// A failed count reads as a step not yet done, so an error can hide progress but cannot mark a
// step as finished.
onboardingStatus ReadOnboardingStatus(db::Executor& db) {
  onboardingStatus s{
      .has_package = count(db, "SELECT count(*) FROM packages") > 0,
      .has_customer = count(db, "SELECT count(*) FROM customers") > 0,
      .has_subscription = count(db, "SELECT count(*) FROM subscriptions") > 0,
      .has_site = count(db, "SELECT count(*) FROM sites") > 0,
      // Server 1 is the panel host itself.
      .has_remote_server = count(db, "SELECT count(*) FROM servers WHERE active AND id > 1") > 0,
  };
  // The site and the remote server are reported but not required: with a package, a customer and a
  // subscription the checklist is complete even if both are false.
  s.completed = s.has_package && s.has_customer && s.has_subscription;
  return s;
}

// Always answers through ok, since failed counts have already become zeros.
void SystemHandler::Stats(http::Context& c) { c.ok(CountSystemStats(*db_)); }

void SystemHandler::OnboardingStatus(http::Context& c) { c.ok(ReadOnboardingStatus(*db_)); }

// The qualifier is needed: inside the class the bare name would find this method again and recurse
// without end.
void SystemHandler::GetWhatsNew(http::Context& c) { handlers::GetWhatsNew(c); }

}  // namespace zorvik::handlers
