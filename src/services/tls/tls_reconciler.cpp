/*
 * Reads the certificate rows and active servers from the database and pushes the result to agents:
 * the list of names to mail servers, a certificate and key path to web servers. Rows and settings
 * are read again on each run and nothing is kept between runs. A failed push is logged and the
 * loop moves on to the next server. The FTP choice sits in chooseFTPCert, which FTPTLSHost shares,
 * so the host name it reports follows the same rules as the certificate that is pushed. The free
 * functions at the end turn a domain into its mail agents through the resolver.
 */
#include "services/tls/tls_reconciler.h"

#include <boost/url/parse.hpp>

#include "agent/cert_endpoints.h"
#include "agent/ftp_endpoints.h"
#include "agent/resolver.h"
#include "base/text.h"
#include "db/record.h"
#include "log/log.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "models/rules.h"
#include "models/servers.h"
#include "services/settings/settings.h"

namespace zorvik::services {
namespace {

// The roles column is matched as text, so '%mail%' also takes in a server whose role is
// mail_gateway.
constexpr db::Sql kMailServers =
    "SELECT id FROM servers WHERE active = true AND (roles LIKE '%standalone%' OR roles LIKE "
    "'%mail_gateway%' OR roles LIKE '%mail%') ORDER BY id";
// The order by id matters beyond the loop: FTPTLSHost takes the first id as its default server.
constexpr db::Sql kWebServers =
    "SELECT id FROM servers WHERE active = true AND (roles LIKE '%standalone%' OR roles LIKE "
    "'%web%') ORDER BY id";
constexpr db::Sql kFirstActiveSite =
    "SELECT domain FROM sites WHERE server_id = $1 AND active = true ORDER BY id LIMIT 1";
constexpr std::string_view kSnakeoilCert = "/etc/ssl/certs/ssl-cert-snakeoil.pem";
constexpr std::string_view kSnakeoilKey = "/etc/ssl/private/ssl-cert-snakeoil.key";

bool covers(const models::CertRegistry& row, std::string_view name) {
  if (text::iequals_ascii(row.domain, name)) return true;
  if (auto sans = models::SANList(row)) {
    for (const auto& s : *sans)
      if (text::iequals_ascii(s, name)) return true;
  }
  return false;
}

// Writes *err only when the query fails, so callers tell a failure from an empty server list by
// the error's message, not by the size of the result.
std::vector<uint64_t> ids(db::Executor& db, const db::Sql& sql, Error* err) {
  std::vector<uint64_t> out;
  auto rows = db.exec(sql);
  if (!rows) {
    *err = rows.error();
    return out;
  }
  for (int i = 0; i < rows->size(); ++i) out.push_back(rows->get<uint64_t>(i, 0));
  return out;
}

}  // namespace

// Neither step reports back to the other, so a registry read that fails in the mail step still
// lets the FTP step run.
void TLSReconciler::ReconcileAll(const CallContext& ctx) const {
  reconcileMailSNI(ctx);
  reconcileFTPTLS(ctx);
}

void TLSReconciler::reconcileMailSNI(const CallContext& ctx) const {
  using R = models::CertRegistry;
  auto rows = db::list(*db_, db::Query<R>().where("cert_type <> 'snakeoil'"));
  if (!rows) {
    // Stops here rather than going on with no names: a push carries the whole state, so an empty
    // list would be sent as if the registry were empty.
    log::warn("tls reconcile: failed to read registry", {{"error", rows.error()}});
    return;
  }
  std::vector<std::string> names;  // repeats kept: the agent's list is the registry's
  for (const auto& r : *rows) {
    names.push_back(text::to_lower_ascii(r.domain));
    if (auto sans = models::SANList(r))
      for (const auto& s : *sans) names.push_back(text::to_lower_ascii(s));
  }
  Error err;
  auto servers = ids(*db_, kMailServers, &err);
  if (!err.message().empty()) {
    log::warn("tls reconcile: failed to list mail servers", {{"error", err}});
    return;
  }
  const agent::List<std::string> list = names;
  for (uint64_t id : servers) {
    if (!resolver_) break;
    auto client = resolver_->ForServer(id);
    // A server without a reachable client is passed over without a log line; the rest still get
    // the list.
    if (!client) continue;
    if (auto st = agent::ReconcileMailSNI(**client, ctx, list); !st) {
      log::warn("tls reconcile: mail SNI push failed", {{"server_id", id}, {"error", st.error()}});
    } else {
      log::info("tls reconcile: mail SNI synced",
                {{"server_id", id}, {"domains", static_cast<int64_t>(names.size())}});
    }
  }
}

void TLSReconciler::reconcileFTPTLS(const CallContext& ctx) const {
  Error err;
  auto servers = ids(*db_, kWebServers, &err);
  if (!err.message().empty()) {
    log::warn("tls reconcile: failed to list web servers", {{"error", err}});
    return;
  }
  for (uint64_t id : servers) {
    const FTPCertChoice choice = chooseFTPCert(id);
    if (!resolver_) break;
    auto client = resolver_->ForServer(id);
    if (!client) continue;
    if (auto st = agent::ApplyFTPTLS(**client, ctx, choice.cert_path, choice.key_path); !st) {
      log::warn("tls reconcile: FTP TLS push failed", {{"server_id", id}, {"error", st.error()}});
    } else {
      log::info("tls reconcile: FTP TLS applied", {{"server_id", id}, {"cert", choice.cert_path}});
    }
  }
}

FTPCertChoice TLSReconciler::chooseFTPCert(uint64_t server_id) const {
  using R = models::CertRegistry;
  auto rows = db::list(*db_, db::Query<R>()
                                 .where_eq(&R::server_id, server_id)
                                 .where("cert_type <> 'snakeoil'")
                                 .order_by(&R::obtained_at, true));
  // A failed read counts as no rows, so the choice falls through to the snakeoil pair.
  std::vector<R> candidates = rows ? std::move(*rows) : std::vector<R>{};
  if (server_id == 0) candidates.clear();  // rows without a server never qualify
  // Returns the name that was asked for as host, not the row's main name: a row for example.com
  // that lists panel.example.com gives host panel.example.com. When several rows cover the name,
  // the query's obtained_at order decides.
  auto pick = [&](std::string_view name) -> std::optional<FTPCertChoice> {
    for (const auto& c : candidates)
      if (covers(c, name)) return FTPCertChoice{c.cert_path, c.key_path, std::string(name)};
    return std::nullopt;
  };
  if (const std::string host = panelHost(); !host.empty()) {
    if (auto c = pick(host)) return *c;
  }
  if (auto server = db::find<models::Server>(*db_, server_id); server) {
    const std::string host = std::string(text::trim_space(server->hostname));
    if (!host.empty()) {
      if (auto c = pick(server->hostname)) return *c;
    }
  }
  if (auto site = db_->exec(kFirstActiveSite, {server_id}); site && site->size() > 0) {
    const std::string domain = site->get<std::string>(0, 0);
    if (!domain.empty()) {
      if (auto c = pick(domain)) return *c;
    }
  }
  if (!candidates.empty())
    return {candidates.front().cert_path, candidates.front().key_path, candidates.front().domain};
  // The empty host is what tells callers that no registry row was used.
  return {std::string(kSnakeoilCert), std::string(kSnakeoilKey), ""};
}

// The panel_url setting is read only when the environment value is blank. The port is dropped:
// "panel.example.com:8443" gives "panel.example.com". A value that does not parse gives an empty
// name, and chooseFTPCert then skips this step.
std::string TLSReconciler::panelHost() const {
  std::string v(text::trim_space(panel_base_url_));
  if (v.empty() && settings_) v = std::string(text::trim_space(settings_->loadPanelSetting("panel_url")));
  if (v.empty()) return {};
  // parse_uri needs a scheme. Without this, "panel.example.com:8443" would be read as scheme
  // "panel.example.com" with path "8443", and there would be no host.
  if (v.find("://") == std::string::npos) v = "https://" + v;
  auto u = boost::urls::parse_uri(v);
  if (!u) return {};
  return std::string(u->host_address());
}

// db serves only to find the default server; the certificate lookup runs on the reconciler's own
// executor. No web server and a failed query both give an empty name.
std::string FTPTLSHost(const TLSReconciler& r, db::Executor& db, uint64_t server_id) {
  if (server_id == 0) {
    Error err;
    auto web = ids(db, kWebServers, &err);
    if (web.empty()) return {};
    server_id = web.front();
  }
  return r.chooseFTPCert(server_id).host;
}

std::shared_ptr<agent::Client> mailAgentForDomain(const agent::Resolver* resolver,
                                                  const models::Domain& d) {
  if (!resolver) return nullptr;
  // An own mail server whose client cannot be had does not end the search; the role lookups below
  // still get their turn.
  if (d.mail_server_id.value_or(0) != 0)
    if (auto c = resolver->ForServer(*d.mail_server_id)) return *c;
  if (auto c = resolver->ForRole("mail")) return *c;
  if (auto c = resolver->ForRole("mail_gateway")) return *c;
  return nullptr;
}

std::vector<std::shared_ptr<agent::Client>> mailSNIAgents(const agent::Resolver* resolver,
                                                          const models::Domain& d) {
  std::vector<std::shared_ptr<agent::Client>> out;
  if (!resolver) return out;
  if (auto gw = resolver->ForMailGateway()) out.push_back(*gw);
  const uint64_t own = d.mail_server_id.value_or(0);
  // The comparison keeps one server from being listed twice. With gateway 2 and own server 5 the
  // list is 2, 5; with own server 2, or none set (0), it is the gateway alone.
  if (own != 0 && own != resolver->MailGatewayServerID())
    if (auto c = resolver->ForServer(own)) out.push_back(*c);
  return out;
}

}  // namespace zorvik::services
