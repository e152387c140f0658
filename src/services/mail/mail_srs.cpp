/*
 * Finds the mail gateway's row and pushes sender rewriting settings to agents. SyncSRSForServer
 * reads the server row and the local names afresh and sends flag, domain and names in one call,
 * not just what changed; ResyncSRSEnabledServers repeats that for the servers that have it on.
 * Neither returns an error, so callers cannot tell how a push ended.
 */
#include "services/mail/mail_srs.h"

#include <chrono>
#include <string>
#include <vector>

#include "agent/mailserver_endpoints.h"
#include "agent/resolver.h"
#include "db/record.h"
#include "log/log.h"

namespace zorvik::services {

namespace {

constexpr db::Sql kGatewayID =
    "SELECT id FROM servers WHERE active = $1 AND (roles LIKE $2 OR roles = $3) "
    "ORDER BY id LIMIT 1";
constexpr db::Sql kLocalDomains =
    "SELECT name FROM (SELECT DISTINCT name FROM domains) d "
    "UNION ALL SELECT name FROM (SELECT DISTINCT name FROM domain_aliases) a";
constexpr db::Sql kSRSServers = "SELECT id FROM servers WHERE mail_srs_enabled = $1";

}  // namespace

Result<std::optional<models::Server>> MailSettingsGateway(db::Executor& db) {
  // Roles of "web,mail_gateway" match by substring, while "standalone" has to be the entire value.
  auto rows = db.exec(kGatewayID, {true, "%mail_gateway%", "standalone"});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<models::Server>();
  auto s = db::find<models::Server>(db, rows->get<uint64_t>(0, 0));
  if (!s) {
    // The row can vanish between the two queries; that counts as having no gateway, and other
    // errors are passed on.
    if (s.error().kind() == ErrorKind::kNotFound) return std::optional<models::Server>();
    return fail(s.error());
  }
  return std::optional<models::Server>(std::move(*s));
}

void SyncSRSForServer(db::Executor& db, const agent::Resolver& resolver, uint64_t server_id) {
  auto s = db::find<models::Server>(db, server_id);
  if (!s) return;
  auto agent = resolver.ForServer(server_id);
  if (!agent) return;
  std::vector<std::string> names;
  if (auto rows = db.exec(kLocalDomains); rows) {
    names.reserve(rows->size());
    for (int i = 0; i < rows->size(); ++i) names.emplace_back(rows->text(i, 0));
  }
  auto ctx = CallContext::with_timeout(std::chrono::seconds(60));
  // A false flag is sent too, which is how switching off reaches the agent; the resync below
  // selects enabled servers and would not do it.
  if (auto st = agent::ConfigureSRS(**agent, ctx, s->mail_srs_enabled, s->mail_srs_domain, names);
      !st)
    log::warn("SyncSRSForServer: agent ConfigureSRS failed",
              {{"server_id", server_id}, {"error", st.error()}});
}

void ResyncSRSEnabledServers(db::Executor& db, const agent::Resolver& resolver) {
  auto rows = db.exec(kSRSServers, {true});
  if (!rows) return;
  std::vector<uint64_t> ids;
  for (int i = 0; i < rows->size(); ++i) ids.push_back(rows->get<uint64_t>(i, 0));
  for (uint64_t id : ids) SyncSRSForServer(db, resolver, id);
}

}  // namespace zorvik::services
