#pragma once
// First-run setup: whether the panel still needs it, and the creation of
// the first administrator with the panel's basic settings.

#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"

namespace zorvik::db {
class Executor;
class Pool;
}  // namespace zorvik::db
namespace zorvik::http {
class Context;
}
namespace zorvik::services {
struct Services;
class Settings;
}  // namespace zorvik::services

namespace zorvik::handlers {

class CORSOrigins;

// No user with the role "admin" exists (active or not); a failed count
// means not needed.
bool needsSetup(db::Executor& db);

// The host of a panel URL: "https://" or "http://" removed, then cut before
// the first ":" and the first "/".
std::string panelURLHost(std::string_view url);

struct SetupHandlerOptions {
  bool demo_mode = false;
  config::Getenv getenv;  // DEMO_RESET_MINUTES
  // Refreshed when the completion writes panel_url.
  std::shared_ptr<CORSOrigins> cors;
};

class SetupHandler {
 public:
  SetupHandler(const services::Services& services, SetupHandlerOptions options);

  void Status(http::Context& c);
  // Behind SetupGuard. Completions that pass the guard together are
  // serialised in the database: one creates the administrator, the others
  // get the guard's own 403.
  void Complete(http::Context& c);

 private:
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<services::Settings> settings_;
  SetupHandlerOptions opt_;
};

}  // namespace zorvik::handlers
