#include "handlers/imports/plesk_execute.h"

#include "agent/resolver.h"
#include "db/pool.h"
#include "handlers/imports/import_target.h"
#include "handlers/imports/run_outside.h"

namespace zorvik::handlers::imports {

Result<ExecuteResult> RunPleskExecute(const ExecuteServices& services, const ImportPlan& plan,
                                      bool send_notifications) {
  return runOutsideRequest<ExecuteResult>(
      services.lifecycle, "import-plesk-execute", kImportRunLimit,
      [&](const CallContext& ctx) -> Result<ExecuteResult> {
        Executor executor(services.db, nullptr, services.mailer, services.panel_base_url,
                          services.enc_key);
        executor.SendNotifications = send_notifications;
        if (services.resolver) {
          executor.ChooseTarget = [&](std::optional<uint64_t> wanted) {
            return ChooseImportTarget(*services.db, *services.resolver, wanted);
          };
        }
        return executor.Execute(ctx, plan);
      });
}

}  // namespace zorvik::handlers::imports
