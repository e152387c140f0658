#pragma once
// The extension registry: every enabled extension runs as a child process
// of zorvik-api, started from its folder, probed for health, and sent the
// hooks it subscribed to. A native extension serves HTTP on the unix socket
// of its manifest, an http one on a loopback port handed out here.
//
//   auto reg = NewRegistry({.db = pool, .settings_key = key, .lifecycle = life});
//   reg->LoadAll();                          // every enabled row
//   reg->Fire("on_site_created", payload);   // returns at once
//   reg->StopAll();                          // kills them, joins the waiters
//
// One writer-preferring reader/writer lock guards the running table and
// the next port; a start holds it through the whole health wait. Entries
// of the table are never changed in place, so readers use them after the
// lock is released.

#include <sys/types.h>

#include <boost/describe.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/crypto.h"
#include "models/notify.h"
#include "services/extensions/extension_manifest.h"
#include "services/events.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::worker {
class Lifecycle;
}

namespace zorvik::services {

class ExtensionChild;

struct RunningExtension {
  models::Extension extension;  // the row as read at start
  Manifest manifest;            // as read from disk at start
  int port = 0;                 // http only
  // The installation's service token as its process got it (64 hex
  // digits, drawn once and kept sealed in its row): what the extension
  // proves itself with on the routes made for it.
  std::string service_token;
  pid_t pid = 0;
  std::shared_ptr<ExtensionChild> child;
};

// The package-form block one running extension offers.
struct ToolkitPackageSettings {
  std::string extension_id;
  std::string category;
  std::optional<LanguageMap> title;
  std::optional<LanguageMap> description;
  std::optional<ManifestPackagePermission> permission;
  std::optional<std::vector<ManifestPackageLimit>> limits;
};
BOOST_DESCRIBE_STRUCT(ToolkitPackageSettings, (),
                      (extension_id, category, title, description, permission, limits))

struct RegistryOptions {
  std::shared_ptr<db::Pool> db;
  crypto::Key settings_key;   // opens the stored setting values and service tokens
  std::shared_ptr<worker::Lifecycle> lifecycle;  // runs the hook deliveries
  std::string extensions_root = "/etc/zorvik/extensions";
  std::string runtime_root = "/var/lib/zorvik/extensions";
  int first_port = 51001;
  std::chrono::milliseconds health_wait = std::chrono::seconds(10);
  std::chrono::milliseconds probe_timeout = std::chrono::seconds(2);
  std::chrono::milliseconds probe_pause = std::chrono::milliseconds(500);
  std::chrono::milliseconds hook_timeout = std::chrono::seconds(5);
  // The panel's environment, of which a child gets only PATH, HOME, LANG,
  // LC_*, TZ and TMPDIR; unset: this process's.
  std::optional<std::vector<std::string>> environment;
};

class Registry final : public ExtensionRegistry {
 public:
  explicit Registry(RegistryOptions options);
  // Stops what still runs and joins the waiters.
  ~Registry() override;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Starts every enabled row, one after the other; failures are logged.
  void LoadAll();
  // Success when it is already running; no second process.
  Status StartExtension(std::string_view id);
  // Kills its process and drops the entry; nothing when not running.
  void StopExtension(std::string_view id);
  // Kills every process, empties the table and joins every waiter.
  void StopAll();
  std::shared_ptr<const RunningExtension> GetRunning(std::string_view id) const;
  std::vector<ToolkitPackageSettings> ActiveToolkitPackageSettings() const;
  // Posts the payload to every running extension that maps the hook to
  // true, each delivery a lifecycle job; failures are only logged.
  void Fire(std::string_view hook, std::string payload_json) override;

  const RegistryOptions& options() const { return options_; }
  std::string extension_dir(std::string_view id) const;
  std::string runtime_dir(std::string_view id) const;

 private:
  struct State;
  const RegistryOptions options_;
  std::unique_ptr<State> state_;
};

std::shared_ptr<Registry> NewRegistry(RegistryOptions options);

}  // namespace zorvik::services
