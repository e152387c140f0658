#include "repair/build.h"

#include "repair/includes.h"
#include "repair/redirects.h"
#include "repair/staging.h"
#include "repair/vhosts.h"

namespace zorvik::repair {

std::shared_ptr<Registry> BuildRepairRegistry(const RegistryDeps& d) {
  auto reg = std::make_shared<Registry>();
  reg->Register(SiteVhostRepairer::Nginx(d.db, d.resolver));
  reg->Register(SiteVhostRepairer::Apache(d.db, d.resolver));
  reg->Register(std::make_shared<RepairNginxRedirects>(d.db, d.resolver, d.outbound));
  reg->Register(std::make_shared<RepairNginxStaging>(d.db, d.resolver));
  reg->Register(std::make_shared<RepairNginxIncludes>(d.db, d.resolver));
  return reg;
}

}  // namespace zorvik::repair
