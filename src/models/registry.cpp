#include "models/registry.h"

#include <vector>

#include "models/accounts.h"

namespace zorvik::models {

std::span<const db::Model* const> AllModels() {
  static const std::vector<const db::Model*> all = {
      &db::model<User>(),
      &db::model<PasswordResetToken>(),
      &db::model<LoginToken>(),
      &db::model<UserSession>(),
      &db::model<ImpersonationLog>(),
      &db::model<PanelSetting>(),
      &db::model<OIDCConfig>(),
      &db::model<AuditLog>(),
      &db::model<ApiKey>(),
      &db::model<LoginAttempt>(),
  };
  return all;
}

}  // namespace zorvik::models
