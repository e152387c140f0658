// Log forwarding: the one configuration row, its push to every active
// server on save, and a test from every server without saving.
#include <boost/describe.hpp>

#include <chrono>

#include "agent/resolver.h"
#include "agent/system_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "handlers/common/object_scope.h"
#include "handlers/settings/server_settings_handler.h"
#include "http/context.h"
#include "log/log.h"
#include "models/active_servers.h"
#include "models/servers.h"
#include "services/fleet/log_forwarding.h"

namespace zorvik::handlers {

namespace {
constexpr Answer kHostRequired{400, "host_required", "Collector-Host erforderlich"};
constexpr Answer kCaRequired{400, "ca_required",
                             "CA-Zertifikat (PEM) erforderlich — TLS ist Pflicht"};
constexpr Answer kInvalidPort{400, "invalid_port", "Ungültiger Port"};
constexpr Answer kDb{500, "db_error", "Speichern fehlgeschlagen"};
constexpr Answer kHostCaRequired{400, "host_ca_required", "Host und CA-Zertifikat erforderlich"};
}  // namespace

// The answer to a save: the configuration as stored, next to the result of the push for the
// servers.
struct logForwardingSaved {
  models::LogForwardingConfig config;
  std::vector<services::ServerForwardingResult> servers;
};
// The description is what lets code walk the members by name; a new member has to be added to this
// list as well, or it stays unknown there.
BOOST_DESCRIBE_STRUCT(logForwardingSaved, (), (config, servers))

struct serverTestResult {
  uint64_t server_id = 0;
  std::string name;
  // False from the start, so the branches that fail before a test result exists need to set only
  // the error text.
  bool ok = false;
  std::string error;
  std::string server_cn;
};
BOOST_DESCRIBE_STRUCT(serverTestResult, (), (server_id, name, ok, error, server_cn))
constexpr json::Field kServerTestResultFields[] = {{"error", "", json::kOmitEmpty},
                                                   {"server_cn", "", json::kOmitEmpty}};
// The pointer parameter serves only to pick the overload by type and is not read. The table marks
// error and server_cn to be left out when empty, so a successful entry need not carry an empty
// error.
constexpr std::span<const json::Field> zorvik_json_fields(const serverTestResult*) {
  return kServerTestResultFields;
}

struct logForwardingTested {
  std::vector<serverTestResult> servers;
};
BOOST_DESCRIBE_STRUCT(logForwardingTested, (), (servers))

namespace {

// Applied to each call, not to the whole test. The servers are tested one after another, so three
// that use up their limit take about 60 seconds together.
constexpr auto kTestDeadline = std::chrono::seconds(20);

// Looks for the PEM marker anywhere in the text and does not parse the certificate. A pasted
// private key alone lacks the marker and is refused; whether the certificate is usable shows when
// an agent works with it.
bool has_ca(const models::LogForwardingConfig& in) {
  return in.ca_cert.find("BEGIN CERTIFICATE") != std::string::npos;
}

}  // namespace

// The body as sent: a key left out is false, 0 or empty, never the column
// default, except that no port means the standard one.
std::optional<models::LogForwardingConfig> ServerSettingsHandler::bindLogForwarding(
    http::Context& c) {
  // An empty result tells both callers to return at once without another answer.
  auto in = bodyAs<agent::LogForwardingSettings>(c, {.message = "Ungültige Anfrage"});
  if (!in) return std::nullopt;
  // The fixed id 1 makes each save hit the same single row. updated_at is not filled here, because
  // the test uses this function too and saves nothing.
  return models::LogForwardingConfig{
      .id = 1,
      .enabled = in->enabled,
      .host = in->host,
      .port = in->port == 0 ? services::kDefaultLogForwardingPort : in->port,
      .ca_cert = in->ca_cert,
      .permitted_peer = in->permitted_peer,
      .src_auth = in->src_auth,
      .src_nginx = in->src_nginx,
      .src_mail = in->src_mail,
      .src_fail2ban = in->src_fail2ban,
      .src_panel_audit = in->src_panel_audit,
      .src_journal = in->src_journal};
}

void ServerSettingsHandler::GetLogForwarding(http::Context& c) {
  c.ok(services::loadLogForwarding(*db_));
}

void ServerSettingsHandler::UpdateLogForwarding(http::Context& c) {
  auto config = bindLogForwarding(c);
  if (!config) return;
  // The checks apply only when forwarding is switched on, so a half-filled form can be saved while
  // it is off. A port of 0 does not reach the range check, since bindLogForwarding has already
  // replaced it with the default.
  if (config->enabled) {
    if (text::trim_space(config->host).empty()) return answer(c, kHostRequired);
    if (!has_ca(*config)) return answer(c, kCaRequired);
    if (config->port < 1 || config->port > 65535) return answer(c, kInvalidPort);
  }
  // Set before the save because the same object is stored, pushed to the servers and returned to
  // the client.
  config->updated_at = clock_.now();
  if (auto st = db::save(*db_, *config); !st)
    return answer_error(c, st.error(), {.log = "failed to save log forwarding", .internal = kDb});
  LogAction(*db_, c, "update", "log_forwarding", 1, config->host, "");
  // The push comes after the save and also runs when forwarding is switched off. A server that
  // fails does not undo the save: the answer is still 200, and its outcome stands in the results.
  auto results = services::pushLogForwarding(c.call_context(), *db_, *resolver_, *config);
  c.respond(200, logForwardingSaved{*config, std::move(results)}, "Gespeichert");
}

void ServerSettingsHandler::TestLogForwarding(http::Context& c) {
  auto config = bindLogForwarding(c);
  if (!config) return;
  // Unlike the save, this ignores the enabled flag: a test needs a host and a certificate even
  // when forwarding is switched off.
  if (text::trim_space(config->host).empty() || !has_ca(*config)) return answer(c, kHostCaRequired);
  // Built once from the body, not from the stored row, so each server tests the same unsaved
  // values.
  const auto wanted = services::LogForwardingSettingsOf(*config);
  logForwardingTested out;
  {
    for (const auto& s : models::ActiveServers(*db_)) {
      serverTestResult r{.server_id = s.id, .name = s.name};
      // The names declared in the chain stay visible in its later branches, so the last one can
      // read t. A server that cannot be reached gets its error text and the loop goes on to the
      // next.
      if (auto agent = serverAgent(*resolver_, s.id); !agent) {
        r.error = "agent nicht erreichbar";
      } else if (auto t = agent::TestLogForwarding(**agent, c.call_context().limited(kTestDeadline),
                                                   wanted);
                 !t) {
        r.error = t.error().message();
      } else {
        // The call worked, but the test itself may have failed: ok and error are taken from the
        // agent's report, so an entry can have ok false here too.
        r.ok = t->ok;
        r.error = t->error;
        r.server_cn = t->server_cn;
      }
      out.servers.push_back(std::move(r));
    }
  }
  c.ok(out);
}

}  // namespace zorvik::handlers
