#pragma once
// A registry on temporary extension folders with short waits, and the
// stand-in extension installed in them as rows on the real tables.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "crypto/crypto.h"
#include "db/pool.h"
#include "db/record.h"
#include "models/notify.h"
#include "services/extensions/extension_registry.h"
#include "services/extensions/extension_settings.h"
#include "support/extension_fixture.h"
#include "support/log_capture.h"
#include "support/pg.h"
#include "worker/lifecycle.h"

namespace zorvik::services {

using ForeignListener = testing::PortHolder;

// Compares whole lines: a line that merely contains the wanted text does not count.
inline bool has_line(const std::vector<std::string>& lines, std::string_view want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

class ExtensionRuntimeTest : public testing::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    ASSERT_TRUE(pool().exec_script("TRUNCATE extensions, extension_settings RESTART IDENTITY CASCADE"));
    first_port_ = testing::FreeLoopbackPort();
  }
  void TearDown() override {
    // The registry is null in a test that never asked for one. It goes first because it was built
    // on the lifecycle stopped next.
    if (registry_) registry_->StopAll();
    lifecycle_->stop(std::chrono::seconds(5));
  }

  RegistryOptions options() {
    return {.db = database().pool_ptr(),
            .settings_key = key_,
            .lifecycle = lifecycle_,
            .extensions_root = dirs_.root(),
            .runtime_root = dirs_.runtime(),
            .first_port = first_port_,
            .health_wait = std::chrono::seconds(2),
            .probe_timeout = std::chrono::seconds(1),
            .probe_pause = std::chrono::milliseconds(50),
            .hook_timeout = std::chrono::milliseconds(1500)};
  }
  // Built on the first call, so folders, rows and settings can be put in place before it exists;
  // later calls return the same one.
  Registry& registry() {
    if (!registry_) registry_ = NewRegistry(options());
    return *registry_;
  }

  // Naming enabled in as_given has the passed value written as it stands, false included.
  void row(const std::string& id, const std::string& type, bool enabled = false) {
    models::Extension e{.id = id, .name = R"({"en":"Fixture"})", .version = "1.0.0", .type = type,
                        .enabled = enabled, .manifest = "{}"};
    ASSERT_TRUE(db::insert(pool(), e, {.as_given = {&models::Extension::enabled}}));
  }
  // The stand-in in its folder with a row; its log file is a setting.
  void fixture(const std::string& id, const std::string& type, const std::string& extra = "",
               ExtensionSettings settings = {}, bool enabled = false) {
    // Lies under the same runtime folder that options() gives the registry: id "demo" gives
    // <runtime>/demo/data/s.sock.
    const std::string socket = dirs_.runtime() + "/" + id + "/data/s.sock";
    dirs_.add(id, testing::FixtureManifest(id, type, extra, socket), ZORVIK_EXT_FIXTURE);
    row(id, type, enabled);
    // Replaces a fixture_log the caller may have passed, so that seen() finds the file. The map is
    // a copy, and the caller's own stays as it was.
    settings["fixture_log"] = dirs_.log(id);
    ASSERT_TRUE(SaveSettings(pool(), key_, id, settings));
  }
  std::vector<std::string> seen(const std::string& id, std::string_view want = "listening",
                                size_t count = 1) {
    return testing::WaitLines(dirs_.log(id), want, count);
  }

  const crypto::Key key_ = crypto::DeriveKey("registry-secret");
  std::shared_ptr<worker::Lifecycle> lifecycle_ = std::make_shared<worker::Lifecycle>();
  testing::ExtensionFolders dirs_;
  testing::LogCapture logs_;
  int first_port_ = 0;
  // Declared last and so released first, while the folders and the log capture still exist.
  std::shared_ptr<Registry> registry_;
};

}  // namespace zorvik::services
