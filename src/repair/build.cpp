/*
 * Assembles the registry by registering the repairers one after another, all of them sharing the
 * database pool and agent resolver from the dependencies.
 */
#include "repair/build.h"

#include "repair/backup_snapshots.h"
#include "repair/certificates.h"
#include "repair/includes.h"
#include "repair/orphans.h"
#include "repair/redirects.h"
#include "repair/site_checks.h"
#include "repair/staging.h"
#include "repair/vhosts.h"
#include "services/tls/tls_reconciler.h"

namespace zorvik::repair {

std::shared_ptr<Registry> BuildRepairRegistry(const RegistryDeps& d) {
  auto reg = std::make_shared<Registry>();
  reg->Register(std::make_shared<RepairTLS>(std::make_shared<services::TLSReconciler>(
      d.db, d.resolver, d.settings, d.panel_base_url)));
  reg->Register(std::make_shared<RepairGhostSites>(d.db, d.resolver));
  // outbound may be unset; RepairSSL then resolves names through the default public resolvers.
  reg->Register(std::make_shared<RepairSSL>(d.db, d.resolver, d.outbound));
  reg->Register(SiteVhostRepairer::Nginx(d.db, d.resolver));
  reg->Register(SiteVhostRepairer::Apache(d.db, d.resolver));
  reg->Register(std::make_shared<RepairNginxRedirects>(d.db, d.resolver, d.outbound));
  reg->Register(std::make_shared<RepairNginxStaging>(d.db, d.resolver));
  reg->Register(std::make_shared<RepairNginxIncludes>(d.db, d.resolver));
  // The credentials builder is handed over as a function, so credentials are made per schedule
  // during a run and not while the registry is being built.
  reg->Register(std::make_shared<RepairBackupSnapshots>(
      d.db, d.resolver,
      services::MakeBackupCredFunc(d.db, d.settings, d.enc_key, d.jwt_secret)));
  reg->Register(std::make_shared<RepairOrphans>(d.db, d.resolver));
  reg->Register(std::make_shared<RepairWebspacePermissions>(d.db, d.resolver));
  return reg;
}

}  // namespace zorvik::repair
