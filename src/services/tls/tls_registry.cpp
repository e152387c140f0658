/*
 * Fills the certificate registry from two sources, the PEM files below the live directory and the
 * records agents report, and deletes rows by name. Both sources build a row with a lower-cased
 * domain and end in the same private upsert, so the later write for a name replaces the
 * certificate columns of the earlier one. The start-up task relies on this by running the local
 * import before the agents.
 */
#include "services/tls/tls_registry.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "agent/cert_endpoints.h"
#include "agent/resolver.h"
#include "base/text.h"
#include "crypto/x509.h"
#include "db/record.h"
#include "log/log.h"
#include "models/active_servers.h"
#include "models/hosting.h"
#include "models/rules.h"
#include "worker/lifecycle.h"

namespace zorvik::services {

namespace {

// One set field, such as a path or a date, is enough for a record to count as filled.
bool empty_record(const agent::CertInfo& i) {
  return i.domain.empty() && i.cert_type.empty() && i.cert_path.empty() && i.key_path.empty() &&
         i.san_names.empty() && i.obtained_at.is_zero() && i.expires_at.is_zero();
}

}  // namespace

// The domain is the conflict key and is compared as given here, so a caller must lower-case it
// first, as both callers do. Columns outside the update list keep their stored values when the row
// exists.
Status TLSRegistry::upsert(models::CertRegistry row) {
  using R = models::CertRegistry;
  return db::upsert(*db_, row,
                    {.conflict = {&R::domain},
                     .update = {&R::cert_type, &R::cert_path, &R::key_path, &R::san_names,
                                &R::server_id, &R::obtained_at, &R::expires_at, &R::updated_at}});
}

Status TLSRegistry::UpsertFromLEPath(const CallContext&, std::string_view host,
                                     std::optional<uint64_t> server_id) {
  const std::string_view given = text::trim_space(host);
  const std::string name = text::to_lower_ascii(given);
  // Without this check an empty name would make dir the live directory itself.
  if (name.empty()) return fail("empty domain");
  // The name becomes a path: it must stay one directory below the live one.
  if (name.find('/') != std::string::npos || name == "." || name == "..")
    return fail("invalid domain");
  // The row is keyed in lower case, but the files lie where they are: a
  // directory with capitals is read (and named) as it is spelt.
  const std::string dir = live_dir_ + "/" + std::string(given);
  std::ifstream in(dir + "/fullchain.pem", std::ios::binary);
  if (!in) return fail("read cert: " + dir + "/fullchain.pem: " + std::strerror(errno));
  std::ostringstream pem;
  pem << in.rdbuf();
  // fullchain.pem starts with the host's own certificate, followed by those of its issuers, so the
  // first one carries the names and dates wanted here.
  auto cert = crypto::ParseFirstPEMCert(pem.str());
  if (!cert) return fail(cert.error());
  std::vector<std::string> further;
  for (auto& n : cert->dns_names)
    if (text::to_lower_ascii(n) != name) further.push_back(std::move(n));
  models::CertRegistry row{.domain = name,
                           .cert_type = "letsencrypt",
                           .cert_path = dir + "/fullchain.pem",
                           .key_path = dir + "/privkey.pem"};
  models::SetSANList(row, further);
  // Zero means the same as no server, so the column stays unset instead of holding an id of 0.
  if (server_id && *server_id != 0) row.server_id = *server_id;
  // This is the start of the certificate's validity, not the time of the import, so importing the
  // same file again leaves the value unchanged.
  row.obtained_at = cert->not_before;
  row.expires_at = cert->not_after;
  return upsert(std::move(row));
}

Status TLSRegistry::UpsertFromAgentInfo(const CallContext&, std::optional<uint64_t> server_id,
                                        const agent::CertInfo& info) {
  if (info.domain.empty()) return fail("empty domain in agent cert info");
  models::CertRegistry row;
  row.domain = text::to_lower_ascii(info.domain);
  // An agent that names no type is taken to report a Let's Encrypt certificate. The type has
  // effect elsewhere: TLSReconciler leaves out rows of type snakeoil.
  row.cert_type = info.cert_type.empty() ? "letsencrypt" : info.cert_type;
  row.cert_path = info.cert_path;
  row.key_path = info.key_path;
  models::SetSANList(row, info.san_names);
  if (server_id && *server_id != 0) row.server_id = *server_id;
  row.obtained_at = info.obtained_at;
  // A zero time means the agent gave no expiry; the column is then left unset rather than filled
  // with a zero date.
  if (!info.expires_at.is_zero()) row.expires_at = info.expires_at;
  return upsert(std::move(row));
}

Status TLSRegistry::RefreshFromAgent(const CallContext& ctx, const agent::Client* client,
                                     std::string_view domain, std::optional<uint64_t> server_id) {
  if (!client) return fail("nil agent client");
  auto info = agent::GetCertInfo(*client, ctx, domain);
  if (!info) return fail(info.error().wrap("agent cert info"));
  // This must come before the name is set below. Once it has a domain, a blank record would pass
  // the check in UpsertFromAgentInfo and overwrite a good row with empty paths.
  if (empty_record(*info)) return fail("empty cert info from agent");
  info->domain = std::string(domain);
  return UpsertFromAgentInfo(ctx, server_id, *info);
}

// These rows carry no server id, and an import also clears one stored earlier for the same name.
// TLSReconciler::chooseFTPCert looks rows up by server, so it does not see them until an agent's
// record sets the id.
void TLSRegistry::BackfillLocal(const CallContext& ctx) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(live_dir_, ec);
  // A missing or unreadable live directory ends the import quietly, as on a host that holds no
  // certificates.
  if (ec) return;
  int imported = 0, skipped = 0;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    std::error_code dir_ec;
    // Plain files, the README among them, are not certificates and count as neither imported nor
    // skipped.
    if (!entry.is_directory(dir_ec) || name == "README") continue;
    if (auto st = UpsertFromLEPath(ctx, name, std::nullopt); !st) {
      log::debug("tls registry: backfill skipped", {{"domain", name}, {"error", st.error()}});
      ++skipped;
    } else {
      ++imported;
    }
  }
  if (imported + skipped > 0)
    log::info("tls registry: local backfill complete",
              {{"imported", imported}, {"skipped", skipped}});
}

void TLSRegistry::BackfillFromAgent(const CallContext& ctx, const agent::Client* client,
                                    uint64_t server_id) {
  if (!client) return;
  auto certs = agent::ListCerts(*client, ctx);
  if (!certs) {
    log::warn("tls registry: backfill from agent failed",
              {{"server_id", server_id}, {"error", certs.error()}});
    // A failed listing leaves the rows of this server as they are.
    return;
  }
  int imported = 0, skipped = 0;
  for (const auto& info : *certs) {
    // A record is skipped when it has no domain or when its write fails; the loop goes on either
    // way.
    if (auto st = UpsertFromAgentInfo(ctx, server_id, info); !st) {
      log::debug("tls registry: agent upsert skipped",
                 {{"domain", info.domain}, {"error", st.error()}});
      ++skipped;
    } else {
      ++imported;
    }
  }
  log::info("tls registry: agent backfill complete",
            {{"server_id", server_id}, {"imported", imported}, {"skipped", skipped}});
}

// The name is lower-cased to match the stored key, but not trimmed.
Status TLSRegistry::Delete(const CallContext&, std::string_view host) {
  using R = models::CertRegistry;
  auto n = db::remove(*db_, db::Query<R>().where_eq(&R::domain, text::to_lower_ascii(host)));
  if (!n) return fail(n.error());
  return {};
}

std::unique_ptr<worker::Component> TLSRegistryBackfillTask(std::shared_ptr<db::Executor> db,
                                                           std::shared_ptr<agent::Resolver> resolver,
                                                           std::string live_dir) {
  // The closure holds shared ownership of the executor and the resolver, so both outlive the
  // caller until the routine is gone. The resolver must not be null, as it is used without a
  // check.
  return std::make_unique<worker::Routine>(
      "tls registry backfill", worker::Schedule::once(),
      [db, resolver, live_dir = std::move(live_dir)](const CallContext& ctx) {
        TLSRegistry registry(db, live_dir);
        registry.BackfillLocal(ctx);
        for (const auto& server : models::ActiveServers(*db)) {
          // Checked before each server, so a cancelled run leaves the remaining servers' rows
          // untouched.
          if (ctx.done()) return;
          auto client = resolver->ForServer(server.id);
          if (client) registry.BackfillFromAgent(ctx, client->get(), server.id);
        }
      });
}

}  // namespace zorvik::services
