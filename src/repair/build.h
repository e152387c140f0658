#pragma once
// The one way to build the repair registry, for the API and the
// command-line tool alike.

#include <memory>
#include <string>

#include "agent/resolver.h"
#include "crypto/crypto.h"
#include "db/pool.h"
#include "repair/registry.h"
#include "services/net/outbound.h"
#include "services/settings/settings.h"

namespace zorvik::repair {

struct RegistryDeps {
  std::shared_ptr<db::Pool> db;
  std::shared_ptr<agent::Resolver> resolver;
  // The public resolvers of the DNS questions; the defaults when unset.
  std::shared_ptr<const services::Outbound> outbound;
  crypto::Key enc_key;  // the backup credentials only
  std::string jwt_secret;  // the backup credentials' legacy repository passwords
  std::shared_ptr<services::Settings> settings;
  std::string panel_base_url;
};

// The repairers in their fixed order.
std::shared_ptr<Registry> BuildRepairRegistry(const RegistryDeps& deps);

}  // namespace zorvik::repair
