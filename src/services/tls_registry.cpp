/*
 * Keeps registry rows in step with what an agent reports about a certificate, keyed by the
 * lower-cased domain. A refresh fetches the agent's record, puts the requested name on it and
 * passes it to the upsert; a delete removes the row by the same key.
 */
#include "services/tls_registry.h"

#include "agent/cert_endpoints.h"
#include "base/text.h"
#include "db/record.h"
#include "models/hosting.h"
#include "models/rules.h"

namespace zorvik::services {

namespace {

bool empty_record(const agent::CertInfo& i) {
  return i.domain.empty() && i.cert_type.empty() && i.cert_path.empty() && i.key_path.empty() &&
         i.san_names.empty() && i.obtained_at.is_zero() && i.expires_at.is_zero();
}

}  // namespace

Status TLSRegistry::UpsertFromAgentInfo(const CallContext&, std::optional<uint64_t> server_id,
                                        const agent::CertInfo& info) {
  if (info.domain.empty()) return fail("empty domain in agent cert info");
  models::CertRegistry row;
  row.domain = text::to_lower_ascii(info.domain);
  row.cert_type = info.cert_type.empty() ? "letsencrypt" : info.cert_type;
  row.cert_path = info.cert_path;
  row.key_path = info.key_path;
  models::SetSANList(row, info.san_names);
  // An id of 0 is treated like an absent one and leaves the column unset; as server_id is in the
  // update list below, a stored id is cleared.
  if (server_id && *server_id != 0) row.server_id = *server_id;
  row.obtained_at = info.obtained_at;
  if (!info.expires_at.is_zero()) row.expires_at = info.expires_at;
  using R = models::CertRegistry;
  return db::upsert(*db_, row,
                    {.conflict = {&R::domain},
                     .update = {&R::cert_type, &R::cert_path, &R::key_path, &R::san_names,
                                &R::server_id, &R::obtained_at, &R::expires_at, &R::updated_at}});
}

Status TLSRegistry::RefreshFromAgent(const CallContext& ctx, const agent::Client* client,
                                     std::string_view domain, std::optional<uint64_t> server_id) {
  if (!client) return fail("nil agent client");
  auto info = agent::GetCertInfo(*client, ctx, domain);
  if (!info) return fail(info.error().wrap("agent cert info"));
  // The agent can answer without error and still send nothing. The test has to precede the
  // assignment of the domain, after which the record would no longer look empty and would blank
  // the stored paths.
  if (empty_record(*info)) return fail("empty cert info from agent");
  info->domain = std::string(domain);
  return UpsertFromAgentInfo(ctx, server_id, *info);
}

Status TLSRegistry::Delete(const CallContext&, std::string_view domain) {
  // Accepts a fully qualified name with its root dot: "Example.COM." deletes the row keyed
  // "example.com". One dot at most is removed.
  if (domain.ends_with('.')) domain.remove_suffix(1);
  using R = models::CertRegistry;
  auto n = db::remove(*db_, db::Query<R>().where_eq(&R::domain, text::to_lower_ascii(domain)));
  if (!n) return fail(n.error());
  return {};
}

}  // namespace zorvik::services
