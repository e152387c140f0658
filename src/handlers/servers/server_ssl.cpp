// A managed server's own certificate for its panel or mail host name:
// obtained by its agent from Let's Encrypt or uploaded, then recorded on
// the server row (the key sealed).
#include <boost/describe.hpp>

#include <map>

#include "agent/cert_endpoints.h"
#include "agent/resolver.h"
#include "crypto/crypto.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/panel_host.h"
#include "handlers/common/tables.h"
#include "handlers/servers/settings_handler.h"
#include "http/context.h"
#include "log/log.h"
#include "models/allowed_values.h"
#include "models/servers.h"
#include "repair/checks.h"

namespace zorvik::handlers {

// Installs a certificate for one managed server and records the outcome. Input passes through a
// fixed order: field checks, loading the row, choosing the host name, sealing an uploaded key, the
// agent call, and last the row update. An early return at any step leaves the later ones undone,
// so the row changes only after the agent has reported success. The request and result structs are
// described to Boost and carry the JSON fields in and out.
struct serverSSLRequest {
  std::string service;
  std::string mode;
  std::string cert_pem;
  std::string key_pem;
  std::string chain_pem;
  std::string email;
};
BOOST_DESCRIBE_STRUCT(serverSSLRequest, (), (service, mode, cert_pem, key_pem, chain_pem, email))
constexpr json::Field kServerSSLFields[] = {{"service", "", json::kRequired},
                                            {"mode", "", json::kRequired}};
// The pointer parameter is unnamed and never read; its type alone picks this overload. Only
// service and mode are marked required, so the PEM texts and the email may be missing.
constexpr std::span<const json::Field> zorvik_json_fields(const serverSSLRequest*) {
  return kServerSSLFields;
}

struct serverSSLResult {
  std::string hostname;
  std::string service;
  std::string mode;
};
BOOST_DESCRIBE_STRUCT(serverSSLResult, (), (hostname, service, mode))

std::string serverCertHostname(const models::Server& s, std::string_view service) {
  // "both" ends here as well, so a certificate for both uses is requested under the mail host
  // name.
  if (service != "panel") return s.mail_hostname;
  // A panel_url that is set decides alone: whatever panelURLHost gives is returned, with no fall
  // back to hostname. An empty result is caught by the caller's host check.
  if (!s.panel_url.empty()) return panelURLHost(s.panel_url);
  return s.hostname.empty() ? s.mail_hostname : s.hostname;
}

// The dot test alone would let a dotted IPv4 address through, hence the separate literal check.
// "panel.example.org" passes, a bare "intranet" does not.
bool letsEncryptCanIssue(std::string_view host) {
  return !IsIPLiteral(host) && host.find('.') != std::string_view::npos && host != "localhost";
}

// The agent receives the key as uploaded, while the row receives only the sealed form made
// beforehand.
void SettingsHandler::InstallServerSSL(http::Context& c) {
  using models::Server;
  auto id = c.path_id();
  if (!id) return;
  auto in = bodyAs<serverSSLRequest>(c, {.message = ""});
  if (!in) return;
  // Every field goes into the agent's certificate configuration: a service
  // or mode the agent may know beyond these is a plain word, the PEM texts
  // carry no control characters besides line ends.
  if (!Matches(Pattern::CertWord, in->service)) return answer(c, {400, "invalid service", ""});
  // A mode the row cannot record is never sent to the agent either.
  const bool records_panel = in->service == "panel" || in->service == "both";
  const bool records_mail = in->service == "mail" || in->service == "both";
  // With service "both" the mode has to pass this list and the mail list below. By the two
  // messages, "panel" is a mail mode only, so "both" with "panel" stops here.
  if (records_panel && !models::IsOneOf(models::kServerPanelSSLModes, in->mode))
    return answer(c, {400, "mode must be letsencrypt, custom or none", ""});
  if (records_mail && !models::IsOneOf(models::kServerMailSSLModes, in->mode))
    return answer(c, {400, "mode must be letsencrypt, custom, panel or none", ""});
  // For a service that is neither panel, mail nor both, no list has applied, and this pattern is
  // the one limit on mode.
  if (!Matches(Pattern::CertWord, in->mode)) return answer(c, {400, "invalid mode", ""});
  if (!repair::IsContactEmail(in->email)) return answer(c, {400, "invalid email", ""});
  // Pointers keep the PEM texts from being copied into the pairs. The check runs in every mode,
  // and the name goes into the message, for example "invalid key_pem".
  for (const auto& [name, text] : {std::pair{"cert_pem", &in->cert_pem}, {"key_pem", &in->key_pem},
                                   {"chain_pem", &in->chain_pem}})
    if (!repair::IsDirectiveText(*text)) return answer(c, {400, "invalid " + std::string(name), ""});
  auto s = found(c, db::find<Server>(*db_, *id),
                 {.log = "failed to load server", .not_found = Answer{404, "server not found", ""}});
  if (!s) return;
  const std::string host = serverCertHostname(*s, in->service);
  if (host.empty())
    return answer(c, {400, "no hostname configured",
                      "Bitte zuerst einen Mail-Hostname oder Panel-URL für diesen Server "
                      "konfigurieren"});
  if (in->mode == "letsencrypt" && !letsEncryptCanIssue(host))
    return answer(c,
                  {400, "letsencrypt requires a public domain (FQDN), not an IP",
                   "Let's Encrypt kann kein Zertifikat für „" + host +
                       "“ ausstellen — dafür wird ein Domainname (FQDN) mit einem DNS-A-Record auf "
                       "diesen Server benötigt. Bitte zuerst eine Panel-Domain bzw. einen "
                       "Mail-Hostname konfigurieren und dessen DNS auf diesen Server zeigen lassen "
                       "(oder unten ein eigenes Zertifikat hochladen)."});

  // Gates three things together: sealing the key, sending the PEM texts, and writing the
  // certificate columns. PEM texts posted with another mode are checked but then neither sent nor
  // stored.
  const bool custom = in->mode == "custom";
  // Sealed before the agent is asked: a certificate the row cannot record
  // is never installed.
  std::string sealed_key;
  if (custom && !in->key_pem.empty()) {
    auto sealed = found(c, crypto::Encrypt(opt_.secret_key, in->key_pem),
                        {.log = "failed to encrypt server certificate key"}, {{"server_id", *id}});
    if (!sealed) return;
    sealed_key = std::move(*sealed);
  }

  auto agent = serverAgent(*resolver_, *id);
  if (!agent)
    return answer_error(c, agent.error(),
                        {.log = "server SSL: agent not reachable",
                         .internal = {502, shown(agent.error()), "Agent nicht erreichbar"}},
                        {{"server_id", *id}});
  std::map<std::string, std::string> req{
      {"service", in->service}, {"hostname", host}, {"mode", in->mode}, {"email", in->email}};
  if (custom) {
    req["cert_pem"] = in->cert_pem;
    req["key_pem"] = in->key_pem;
    req["chain_pem"] = in->chain_pem;
  }
  // Returning here keeps the row at its previous mode and certificate when the agent refuses or
  // fails.
  if (auto st = agent::InstallServerSSL(**agent, c.call_context(), req); !st)
    return answer_error(
        c, st.error(),
        {.log = "server SSL: install failed",
         .internal = {502, shown(st.error()), "SSL-Installation fehlgeschlagen"}},
        {{"server_id", *id}, {"service", in->service}});

  // The two blocks are independent. "both" with custom sets six columns, "panel" with letsencrypt
  // just panel_ssl_mode; in modes other than custom, stored certificate and key columns are left
  // as they are.
  std::vector<db::Set<Server>> set;
  if (records_panel) {
    set.push_back({&Server::panel_ssl_mode, in->mode});
    if (custom) {
      set.push_back({&Server::panel_ssl_cert, in->cert_pem});
      set.push_back({&Server::panel_ssl_key, sealed_key});
    }
  }
  if (records_mail) {
    set.push_back({&Server::mail_ssl_mode, in->mode});
    if (custom) {
      set.push_back({&Server::mail_ssl_cert, in->cert_pem});
      set.push_back({&Server::mail_ssl_key, sealed_key});
    }
  }
  // Another service word leaves the list empty and no update runs. By now the agent has installed
  // the certificate, so a failed update is logged and the answer stays 200.
  if (!set.empty())
    if (auto st = db::update<Server>(*db_, db::Query<Server>().where_key(*id), set); !st)
      log::warn("failed to record server certificate", {{"server_id", *id}, {"error", st.error()}});
  c.respond(200, serverSSLResult{host, in->service, in->mode}, "SSL-Zertifikat installiert");
}

}  // namespace zorvik::handlers
