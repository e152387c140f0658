#pragma once
// PrestaShop shops inside customers' sites. The panel keeps no registry of
// shops: the install runs as a job after a 202 and reports through a
// per-site progress entry, and every shop tool asks the agent of the site's
// server, addressing a shop by its site and its directory (ps_path).

#include <boost/describe.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/prestashop_endpoints.h"
#include "crypto/crypto.h"
#include "handlers/common/answer.h"
#include "json/json.h"
#include "models/sites.h"

namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent
namespace zorvik::db {
class Pool;
}
namespace zorvik::services {
struct Services;
}
namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

inline constexpr std::string_view kPrestaShopDBInfix = "_ps";
inline constexpr std::string_view kPrestaShopPerm = "perm_prestashop_toolkit";

// The install's progress by site, kept for a while after the run ended on
// the services' steady clock. A new run of the site clears the deadline of
// the one before it, so an old run's expiry never hides a running one.
class PSInstallProgress {
 public:
  using SteadyFn = std::function<std::chrono::steady_clock::time_point()>;
  explicit PSInstallProgress(SteadyFn clock,
                             std::chrono::steady_clock::duration keep = std::chrono::seconds(300))
      : clock_(std::move(clock)), keep_(keep) {}

  void start(uint64_t site_id);                          // "installing", no deadline
  void finish(uint64_t site_id, std::string status);      // the outcome, due in keep
  std::string get(uint64_t site_id);                     // "unknown" without an entry

 private:
  struct Entry {
    std::string status;
    std::optional<std::chrono::steady_clock::time_point> drop_at;
  };
  void drop_expired();  // with mu_ held

  SteadyFn clock_;
  std::chrono::steady_clock::duration keep_;
  std::mutex mu_;
  std::map<uint64_t, Entry> entries_;
};

struct psInstallBody {
  uint64_t site_id = 0;
  std::string ps_path;
  std::string shop_name;
  std::string admin_first;
  std::string admin_last;
  std::string language;
  std::string country;
  std::string version;
  bool auto_create_db = false;
  std::string db_name;
  std::string db_user;
  std::string db_password;
  bool enable_ssl = false;
};
BOOST_DESCRIBE_STRUCT(psInstallBody, (),
                      (site_id, ps_path, shop_name, admin_first, admin_last, language, country,
                       version, auto_create_db, db_name, db_user, db_password, enable_ssl))
std::span<const json::Field> zorvik_json_fields(const psInstallBody*);

// "https://<domain>", and "/<dir>" below the root; dir loses its outer "/".
std::string psShopURL(std::string_view domain, std::string_view ps_path);
// The directory the shop's console runs in.
std::string psInstallDir(std::string_view abs_root, std::string_view ps_path);
// A shop directory as the panel passes it on: empty, "/", or plain
// segments with an optional "/" at either end; no "." or "..".
bool validShopPath(std::string_view ps_path);
// Module names the shop's console may be given.
bool validModuleName(std::string_view name);

class PrestaShopInstallHandler : public std::enable_shared_from_this<PrestaShopInstallHandler> {
 public:
  PrestaShopInstallHandler(std::shared_ptr<const services::Services> s, const crypto::Key& enc_key);

  void Install(http::Context& c);
  void InstallStatus(http::Context& c);
  void Scan(http::Context& c);
  void Details(http::Context& c);
  void Modules(http::Context& c);
  void ToggleModule(http::Context& c);
  void AutoLogin(http::Context& c);
  void Delete(http::Context& c);

  PSInstallProgress& progress() { return *progress_; }

 private:
  // How a site lookup in the caller's scope ended.
  enum class Scope : uint8_t { kFound, kNotACustomer, kOutside, kFailed };
  struct ScopedSite {
    Scope scope = Scope::kOutside;
    models::Site site;
    // kFailed: the read's error, the line's text and the id it read by.
    Error error = {};
    std::string_view log = {};
    std::string_view key = {};
    uint64_t key_id = 0;
  };
  ScopedSite lookupSite(const http::Context& c, uint64_t site_id);
  // The site in scope; nullopt after the 403/404 (or 500) answer.
  std::optional<models::Site> findSite(http::Context& c, uint64_t site_id);
  std::shared_ptr<agent::Client> siteAgent(http::Context& c, const models::Site& site,
                                           std::string_view no_agent_message);
  // The tools' common start: site_id from the body, the site, its agent
  // and the body's shop directory.
  struct Target {
    models::Site site;
    std::shared_ptr<agent::Client> agent;
    std::string document_root;
    std::string ps_path;
  };
  std::optional<Target> resolveSite(http::Context& c);

  struct InstallRun {
    agent::PSInstallRequest request;
    std::shared_ptr<agent::Client> agent;
    uint64_t site_id = 0;
    std::string domain;
    std::string admin_email;
    bool enable_ssl = false;
    bool auto_db = false;
  };
  void runInstall(const CallContext& ctx, const InstallRun& run);
  // The automatic database made for a run that will not use it: off the
  // server and out of the records.
  void dropAutoDB(const CallContext& ctx, const agent::Client& agent, const std::string& name);

  std::shared_ptr<const services::Services> svc_;
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
  const crypto::Key enc_key_;
  std::shared_ptr<PSInstallProgress> progress_;
};

}  // namespace zorvik::handlers
