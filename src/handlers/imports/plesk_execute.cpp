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
        ExecuteResult result = executor.Execute(ctx, plan);
        // A backup upload carries no database contents (the plan's dumps
        // never travel to the browser and back): none was copied.
        if (plan.source == "upload" && plan.customers)
          for (const auto& c : *plan.customers)
            if (c.sites)
              for (const auto& s : *c.sites)
                if (s.databases)
                  for (const auto& d : *s.databases) {
                    ++result.data_copy_failures;
                    result.warn("NO database data transferred for " + d.name +
                                " (backup upload carries no data)");
                  }
        return result;
      });
}

}  // namespace zorvik::handlers::imports
