#pragma once
// The administrator's extension routes, the list of active extensions that
// every logged-in user reads, the status an extension route hands over,
// the catalogue (its listing, install and update jobs from its packages;
// catalogue_jobs.cpp) and the job table of install, update and enable jobs
// with its progress route. Processes, rows and folders are the extension
// runtime's work (services/extension_*.h); this handler binds, fetches,
// unpacks, calls and answers.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/call_context.h"
#include "crypto/crypto.h"
#include "handlers/extensions/catalogue.h"
#include "handlers/extensions/install_jobs.h"
#include "models/notify.h"
#include "models/servers.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::http {
class Context;
}
namespace zorvik::services {
struct Services;
class Registry;
}  // namespace zorvik::services
namespace zorvik::agent {
class Resolver;
}

namespace zorvik::handlers {

// What a setting of type "password" or "secret" shows instead of its value.
inline constexpr std::string_view kSecretMask = "••••••••";

class ExtensionHandler : public std::enable_shared_from_this<ExtensionHandler> {
 public:
  // registry may be null (no extension runtime): then nothing runs.
  ExtensionHandler(std::shared_ptr<const services::Services> services,
                   std::shared_ptr<services::Registry> registry, crypto::Key settings_key,
                   CatalogueSource catalogue = {});

  void AdminList(http::Context& c);
  void AdminGet(http::Context& c);
  void AdminInstall(http::Context& c);
  void AdminUninstall(http::Context& c);
  void AdminEnable(http::Context& c);
  void AdminDisable(http::Context& c);
  void AdminGetSettings(http::Context& c);
  void AdminSaveSettings(http::Context& c);
  void AdminListPermissions(http::Context& c);
  void AdminToolkitPackageSettings(http::Context& c);
  void ListActive(http::Context& c);
  void GetExtensionStatus(http::Context& c);
  void AdminInstallProgress(http::Context& c);
  void AdminMarketplace(http::Context& c);
  void AdminInstallFromURL(http::Context& c);
  void AdminUpdateFromURL(http::Context& c);

  // The job table's operations, shared with the catalogue jobs.
  void updateInstallJob(const std::string& job_id, std::string_view phase,
                        std::string_view message, int64_t percent);
  void failInstallJob(const std::string& job_id, std::string_view error);
  // Asks every given server's agent to provide the binaries the stored
  // manifest requires, one call at a time; failures are only logged.
  void installAgentRequirementsWithProgress(const CallContext& ctx, const std::string& job_id,
                                            const std::string& extension_id,
                                            const std::vector<models::Server>& servers);

  InstallJobs& jobs() { return jobs_; }

 private:
  void runInstallJob(const CallContext& ctx, const std::string& job_id, const std::string& url);
  void runUpdateJob(const CallContext& ctx, const std::string& job_id, const models::Extension& row,
                    const std::string& url);
  Result<std::vector<models::Server>> activeServers() const;
  // The agent step of a job: every active server, when there is a resolver.
  void ensureAgents(const CallContext& ctx, const std::string& job_id,
                    const std::string& extension_id);
  // One job at a time per extension: false when another holds the id.
  bool claim(const std::string& extension_id);
  void release(const std::string& extension_id);
  std::string extensions_root() const;

  std::shared_ptr<const services::Services> services_;
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<services::Registry> registry_;
  std::shared_ptr<agent::Resolver> resolver_;
  crypto::Key key_;
  CatalogueSource catalogue_;
  InstallJobs jobs_;
  std::mutex busy_mu_;
  std::set<std::string, std::less<>> busy_;  // extensions with a running install or update
};

}  // namespace zorvik::handlers
