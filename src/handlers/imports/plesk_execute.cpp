/*
 * Executes a finished import plan in a job of its own and returns the executor's result to the
 * caller that waits for it. For a plan from an uploaded backup it then walks customers, sites and
 * databases again and adds a failure and a warning for all content that stayed behind. The job may
 * capture the arguments by reference, because runOutsideRequest returns only once the job has
 * ended or been dropped.
 */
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
          // With no resolver the hook stays unset.
          executor.ChooseTarget = [&](std::optional<uint64_t> wanted) {
            return ChooseImportTarget(*services.db, *services.resolver, wanted);
          };
        }
        ExecuteResult result = executor.Execute(ctx, plan);
        // A backup upload's plan carries no data back from the browser: the
        // dumps stay behind, and the archive's web files and mail are not
        // unpacked. Nothing of it was copied.
        if (plan.source == "upload" && plan.customers)
          for (const auto& c : *plan.customers)
            if (c.sites)
              for (const auto& s : *c.sites) {
                // A site with web files, mail and two databases adds 4 to data_copy_failures;
                // logExecuteResult writes its error line from a count of 1.
                auto missed = [&](std::string_view what, const std::string& name) {
                  ++result.data_copy_failures;
                  result.warn("NO " + std::string(what) + " data transferred for " + name +
                              " (backup upload carries no data)");
                };
                if (!s.web_files_ref.empty()) missed("website", s.domain);
                if (!s.mail_files_ref.empty()) missed("mail", s.domain);
                if (s.databases)
                  for (const auto& d : *s.databases) missed("database", d.name);
              }
        return result;
      });
}

}  // namespace zorvik::handlers::imports
