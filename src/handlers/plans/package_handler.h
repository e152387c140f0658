#pragma once
// Hosting packages: the administrator's cached list with subscription
// counts, the reseller's list, create, the partial update that pushes the
// package to its servers, and delete while no subscription uses it.

#include <boost/describe.hpp>
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "models/customers.h"
#include "models/packages.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::http {
class Context;
}
namespace zorvik::agent {
class Resolver;
}
namespace zorvik::cache {
class Cache;
}
namespace zorvik::worker {
class Lifecycle;
}
namespace zorvik::services {
struct Services;
}

namespace zorvik::handlers {

inline constexpr std::string_view kPackageListCacheKey = "packages:list";

struct packageWithCount : models::Package {
  int64_t subscription_count = 0;
};
BOOST_DESCRIBE_STRUCT(packageWithCount, (models::Package), (subscription_count))

// The first switch of a package that its reseller's plan does not allow.
struct planViolationError {
  std::string Feature;  // the label, "DNS-Verwaltung" …
  std::string text() const { return "Dein Reseller-Plan erlaubt kein(e) " + Feature; }
};
std::optional<planViolationError> validatePackageAgainstResellerPlan(
    const models::ResellerPlan& plan, const models::Package& pkg);

// Whether key is the JSON key or the column name of a package column.
bool isPackageColumnKey(std::string_view key);

// The update's merge (steps of the partial update): stored, overlaid with
// the body view for the keys present in the key view, and the extension
// permission map rebuilt from the result and the key view's other keys.
// body.name must already hold the stored name when the body's was empty.
models::Package mergePackageUpdate(const models::Package& stored, const models::Package& body,
                                   const boost::json::object& keys);
// The extension permission map of a text (empty, "{}" or unparsable: the
// empty map) with the "perm_" and "max_" keys of keys that are no package
// column folded in, every package column key removed, keys sorted.
std::string rebuildExtensionPermissions(std::string_view text, const boost::json::object& keys);

class PackageHandler {
 public:
  PackageHandler(const services::Services& services, std::shared_ptr<cache::Cache> cache);

  void List(http::Context& c);
  void ResellerList(http::Context& c);
  void Create(http::Context& c);
  void Update(http::Context& c);
  void Delete(http::Context& c);

 private:
  // The caller's reseller with its plan (nullopt without one) when the
  // caller is a reseller; answered (403 or 500) when it has none.
  struct ResellerScope {
    models::Reseller reseller;
    std::optional<models::ResellerPlan> plan;
  };
  std::optional<ResellerScope> callerReseller(http::Context& c, bool with_plan);
  // The package of the path id that the caller may change; answered when not.
  std::optional<models::Package> ownedPackage(http::Context& c);
  // The three fan-outs of a saved package, as jobs.
  void propagate(const models::Package& saved, bool php_workers_changed);

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
  std::shared_ptr<cache::Cache> cache_;
  std::weak_ptr<worker::Lifecycle> lifecycle_;
};

}  // namespace zorvik::handlers
