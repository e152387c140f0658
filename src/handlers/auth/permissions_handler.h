#pragma once
// What the signed-in user may do and how much of the plan is used: the
// fixed catalogue of permission keys, one key per enabled extension that
// declares a package permission, and the limits with their usage. It only
// informs the client; every create enforces permissions on its own.

#include <map>
#include <memory>
#include <string>

#include "services/services.h"

namespace zorvik::db {
class Executor;
class Pool;
}  // namespace zorvik::db
namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

using PermissionMap = std::map<std::string, bool>;

// The administrator's catalogue: every key true except
// perm_require_custom_backup_target and ssh_access.
PermissionMap allPermissionsTrue();
// The same 35 keys, all false.
PermissionMap allPermissionsFalse();

// Adds the package_key of every enabled extension whose manifest declares
// one, never replacing a key already in perms. grants is the package's
// extension_permissions text; nullptr for the administrator, who gets
// every such key as true. A failed read adds nothing.
void mergeInstalledExtensionPerms(db::Executor& db, PermissionMap& perms,
                                  const std::string* grants);

class PermissionsHandler {
 public:
  explicit PermissionsHandler(const services::Services& s) : db_(s.db), clock_(s.clock) {}

  void MyPermissions(http::Context& c);  // GET /my/permissions

 private:
  std::shared_ptr<db::Pool> db_;
  services::Clock clock_;
};

}  // namespace zorvik::handlers
