// Operating-system settings of the managed servers, all held by the agents:
// time zone and host name of a chosen server, and the web, SSH, update and
// MySQL remote settings of the default server.
#include <boost/describe.hpp>
#include <optional>

#include "agent/endpoint.h"
#include "agent/resolver.h"
#include "agent/security_endpoints.h"
#include "agent/system_endpoints.h"
#include "handlers/common/answer.h"
#include "handlers/common/server_choice.h"
#include "handlers/settings/server_settings_handler.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"

namespace zorvik::handlers {

namespace {
constexpr Answer kServerEinstellungenKonntenNicht{
    500, "Server-Einstellungen konnten nicht abgerufen werden", ""};
constexpr Answer kAutomatischeUpdatesKonntenNicht{
    500, "Automatische Updates konnten nicht geändert werden", ""};
}  // namespace

// An absent server_id stays empty and so leads to the default server; only timezone is marked
// required in the field table below.
struct timezoneRequest {
  std::string timezone;
  std::optional<uint64_t> server_id;
};
BOOST_DESCRIBE_STRUCT(timezoneRequest, (), (timezone, server_id))
constexpr json::Field kTimezoneFields[] = {{"timezone", "", json::kRequired}};
// The pointer is unnamed and never read: its type alone picks the overload that belongs to this
// request.
constexpr std::span<const json::Field> zorvik_json_fields(const timezoneRequest*) {
  return kTimezoneFields;
}

struct hostnameRequest {
  std::string hostname;
  std::optional<uint64_t> server_id;
};
BOOST_DESCRIBE_STRUCT(hostnameRequest, (), (hostname, server_id))
constexpr json::Field kHostnameFields[] = {{"hostname", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const hostnameRequest*) {
  return kHostnameFields;
}

// Serves as request body and as answer data. The initial false matters in GetMySQLRemote, which
// sends an untouched flag as "off".
struct enabledFlag {
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(enabledFlag, (), (enabled))

namespace {

// The agent wraps the flag in a data object; GetMySQLRemote unwraps it and sends on the inner flag
// alone.
struct mysqlRemoteAnswer {
  enabledFlag data;
};
BOOST_DESCRIBE_STRUCT(mysqlRemoteAnswer, (), (data))

constexpr std::string_view kNoAgent = "Kein Agent verbunden";
constexpr std::string_view kNoAgentLower = "kein Agent erreichbar";

// The text form resolveAgentByID expects: no id gives "", which selects the default server, and 7
// gives "7". An id of 0 gives "0", not the empty text.
std::string id_text(const std::optional<uint64_t>& id) {
  return id ? std::to_string(*id) : std::string();
}

}  // namespace

// Turns a server choice into a client or an answered request. A caller that gets nullptr must
// return at once, since a second answer would follow the first.
std::shared_ptr<agent::Client> ServerSettingsHandler::resolveAgentByID(http::Context& c,
                                                                       std::string_view id) {
  auto client = AgentForServerParam(c, *resolver_, id, [this] { return resolver_->DefaultClient(); });
  // Two kinds of nothing are told apart here. An empty outer value means the choice itself failed
  // and is already answered; a null client inside it means no agent, which the next line answers
  // with 503.
  if (!client) return nullptr;
  if (!*client) answer_failure(c, "server settings: no agent", {503, kNoAgent, ""});
  return *client;
}

// The caller passes the error text because the routes word it differently; the 503 and the log
// line stay the same.
std::shared_ptr<agent::Client> ServerSettingsHandler::defaultAgent(http::Context& c,
                                                                   std::string_view no_agent) {
  auto client = resolver_->DefaultClient();
  if (!client) answer_failure(c, "server settings: no agent", {503, no_agent, ""});
  return client;
}

// The only read here that lets the client choose the server, through the server_id query
// parameter; the other reads go to the default server.
void ServerSettingsHandler::GetServerInfo(http::Context& c) {
  auto agent = resolveAgentByID(c, c.query("server_id"));
  if (!agent) return;
  auto info = agent::GetServerSettings(*agent, c.call_context());
  if (!info) {
    // The agent's error goes to the log only; the client gets the fixed German text.
    log::error("failed to get server settings from agent", {{"error", info.error()}});
    return answer(c, kServerEinstellungenKonntenNicht);
  }
  c.respond(200, *info, "");
}

// The time zone and host name writes, alike but for their names.
struct ValueWrite {
  // A plain function pointer, so the agent's setter must have exactly this signature.
  Status (*send)(const agent::Client&, const CallContext&, std::string_view);
  // Names the value in the log line, so that a failed write shows what was to be set.
  std::string_view field;
  std::string_view log;
  std::string_view error;
  std::string_view message;
};

// Request is deduced from the member pointer and must also have a server_id. The template is
// defined in this source file, so a use from another one would not link without an explicit
// instantiation.
template <class Request>
void ServerSettingsHandler::setServerValue(http::Context& c, std::string Request::*value,
                                           const ValueWrite& w) {
  // The body comes before the agent because it names the server; a bad body is thus answered
  // before any agent is looked up.
  auto in = bodyAs<Request>(c, {.message = ""});
  if (!in) return;
  auto agent = resolveAgentByID(c, id_text(in->server_id));
  if (!agent) return;
  const std::string& v = (*in).*value;
  if (auto st = w.send(*agent, c.call_context(), v); !st)
    return answer_error(c, st.error(), {.log = w.log, .internal = {500, w.error, ""}}, {{w.field, v}});
  c.respond(200, nullptr, w.message);
}

// The braces fill ValueWrite by position. Four of its five members are string views, so swapped
// texts would still compile and end up in the wrong place.
void ServerSettingsHandler::SetTimezone(http::Context& c) {
  setServerValue(c, &timezoneRequest::timezone,
                 {agent::SetTimezone, "timezone", "failed to set timezone",
                  "Zeitzone konnte nicht gesetzt werden", "Zeitzone aktualisiert"});
}

void ServerSettingsHandler::SetHostname(http::Context& c) {
  setServerValue(c, &hostnameRequest::hostname,
                 {agent::SetHostname, "hostname", "failed to set hostname",
                  "Hostname konnte nicht gesetzt werden", "Hostname aktualisiert"});
}

namespace {

// The default server's read routes: its object handed through.
using ConfigRead = Result<agent::JSONMap> (*)(const agent::Client&, const CallContext&);
// The write routes: the request's object handed on.
using ConfigWrite = Status (*)(const agent::Client&, const CallContext&, const agent::JSONMap&);

// Texts for one pass-through route, filled by position. Reads leave message empty, as read_config
// does not use it.
struct PassThrough {
  std::string_view log;
  std::string_view error;
  std::string_view message;  // of the write's success
};

// Sends the agent's object on without looking at its keys, so a key added by the agent reaches the
// client with no change here.
void read_config(http::Context& c, const agent::Client& agent, ConfigRead read,
                 const PassThrough& texts) {
  auto config = read(agent, c.call_context());
  if (!config)
    return answer_error(c, config.error(), {.log = texts.log, .internal = {500, texts.error, ""}});
  c.respond(200, *config, "");
}

// Callers find the agent first, so without one the answer is 503 even when the body is bad. The
// time zone, host name and MySQL remote writes check the body first.
void write_config(http::Context& c, const agent::Client& agent, ConfigWrite write,
                  const PassThrough& texts) {
  auto body = bodyAs<agent::JSONMap>(c, {.message = ""});
  if (!body) return;
  if (auto st = write(agent, c.call_context(), *body); !st)
    return answer_error(c, st.error(), {.log = texts.log, .internal = {500, texts.error, ""}});
  c.respond(200, nullptr, texts.message);
}

}  // namespace

void ServerSettingsHandler::GetWebConfig(http::Context& c) {
  // A null client needs no else branch, as defaultAgent has answered by then. The shared pointer
  // lives through the whole statement and keeps the client alive for the reference passed on.
  if (auto agent = defaultAgent(c, kNoAgent))
    read_config(c, *agent, agent::GetWebConfig,
                {"failed to get web config from agent",
                 "Webserver-Configuration konnte nicht abgerufen werden", ""});
}

void ServerSettingsHandler::UpdateWebConfig(http::Context& c) {
  if (auto agent = defaultAgent(c, kNoAgent))
    write_config(c, *agent, agent::UpdateWebConfig,
                 {"failed to update web config",
                  "Webserver-Configuration konnte nicht aktualisiert werden",
                  "Webserver-Configuration aktualisiert"});
}

// Read only: the changes go through separate routes, such as UpdateSSHConfig and
// UpdateUnattendedUpgrades.
void ServerSettingsHandler::GetSecurityConfig(http::Context& c) {
  if (auto agent = defaultAgent(c, kNoAgent))
    read_config(c, *agent, agent::GetSecurityConfig,
                {"failed to get security config from agent",
                 "Sicherheits-Configuration konnte nicht abgerufen werden", ""});
}

void ServerSettingsHandler::UpdateSSHConfig(http::Context& c) {
  if (auto agent = defaultAgent(c, kNoAgent))
    write_config(c, *agent, agent::UpdateSSHConfig,
                 {"failed to update SSH config", "SSH-Configuration konnte nicht aktualisiert werden",
                  "SSH-Configuration aktualisiert"});
}

// Binds a typed flag where the web and SSH writes hand on a free object, hence its own body
// instead of write_config.
void ServerSettingsHandler::UpdateUnattendedUpgrades(http::Context& c) {
  auto agent = defaultAgent(c, kNoAgent);
  if (!agent) return;
  auto in = bodyAs<enabledFlag>(c, {.message = ""});
  if (!in) return;
  if (auto st = agent::UpdateUnattendedUpgrades(*agent, c.call_context(), in->enabled); !st) {
    log::error("failed to toggle unattended-upgrades",
               {{"error", st.error()}, {"enabled", in->enabled}});
    return answer(c, kAutomatischeUpdatesKonntenNicht);
  }
  c.respond(200, nullptr, "Automatische Updates aktualisiert");
}

void ServerSettingsHandler::GetMySQLRemote(http::Context& c) {
  // A missing or failing agent reads as "off": the screen shows a switch.
  enabledFlag out;
  // Asks the resolver directly, since defaultAgent would answer a missing agent with 503 and the
  // switch could not be drawn.
  auto agent = resolver_->DefaultClient();
  if (!agent) return c.respond(200, out, "");
  mysqlRemoteAnswer got;
  auto st = agent->DoJSON(c.call_context(), "GET", "/api/v1/system/mysql-remote", std::nullopt,
                          agent::decodeInto(got));
  if (!st) {
    // Still a 200, now carrying the agent's error text. It sends out rather than got, so the flag
    // is false whatever the failed call left in got.
    return answer(c, {200, st.error().message(), ""}, out);
  }
  c.respond(200, got.data, "");
}

// Unlike the read, a missing or failing agent is an error here: the administrator must learn that
// the change did not happen.
void ServerSettingsHandler::UpdateMySQLRemote(http::Context& c) {
  auto in = bodyAs<enabledFlag>(c, {.message = ""});
  if (!in) return;
  auto agent = defaultAgent(c, kNoAgentLower);
  if (!agent) return;
  // The bound flag is encoded anew, so the agent receives enabled and no other key of the request.
  if (auto st = agent->DoJSON(c.call_context(), "PUT", "/api/v1/system/mysql-remote",
                              agent::jsonBody(*in));
      !st)
    return answer_error(c, st.error(),
                        {.log = "failed to update MySQL remote access",
                         .internal = {500, shown(st.error()), ""}});
  c.respond(200, nullptr, "MySQL Remote-Zugriff aktualisiert");
}

}  // namespace zorvik::handlers
