#pragma once
// The spam filter settings of one domain: a row in the panel (the record of
// what should be in force) and a push to the mail gateway's agent on every
// change. A domain without a row has the built-in defaults.

#include <memory>
#include <optional>
#include <string_view>

#include "models/domains.h"
#include "models/mail.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::agent {
class Resolver;
}
namespace zorvik::http {
class Context;
}
namespace zorvik::services {
struct Services;
}

namespace zorvik::handlers {

// The order the spam filter needs: 0 < greylist <= add_header < reject.
// Anything else greylists, tags or rejects nearly all mail.
bool spamThresholdsOrdered(double reject, double greylist, double add_header);
inline constexpr std::string_view kThresholdOrder =
    "thresholds must satisfy 0 < greylist <= add_header < reject";

// 15, 4 and 6, empty lists, greylisting on, the upstream flag off, id 0.
models::DomainSpamSettings defaultSpamSettings(const models::Domain& d);

class SpamSettingsHandler {
 public:
  explicit SpamSettingsHandler(const services::Services& s);

  // "admin": any domain; "customer": the caller's own, when the package of
  // its first active subscription allows spam filter management.
  void get(http::Context& c, std::string_view scope);
  void update(http::Context& c, std::string_view scope);
  void remove(http::Context& c, std::string_view scope);

 private:
  std::optional<models::Domain> domainInScope(http::Context& c, std::string_view scope);
  std::optional<models::Domain> verifyDomainOwnership(http::Context& c, uint64_t domain_id);
  void getOrDefault(http::Context& c, const models::Domain& d);
  void upsertAndPush(http::Context& c, const models::Domain& d);
  void deleteAndRemove(http::Context& c, const models::Domain& d);

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
};

}  // namespace zorvik::handlers
