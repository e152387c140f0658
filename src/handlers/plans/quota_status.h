#pragma once
// How much of its package a customer uses: the counted resources against
// their limits and the package's flags, for the front end's usage bars. The
// binding decision at create time is the gate's (quotaCheckSub).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

namespace zorvik::db {
class Executor;
class Pool;
}  // namespace zorvik::db
namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

struct quotaItem {
  std::string resource;
  int64_t used = 0;
  int64_t limit = 0;
  bool can_create = false;
};
BOOST_DESCRIBE_STRUCT(quotaItem, (), (resource, used, limit, can_create))

// The answer's data. Without an active subscription, or when the first one
// has no package, only quotas (empty) and has_subscription are sent.
struct QuotaStatus {
  bool has_subscription = false;
  std::vector<quotaItem> quotas;
  std::optional<std::map<std::string, bool>> permissions;
  std::string package_name;
  int64_t disk_quota_mb = 0;
};

// requested is the subscription_id query text ("" when absent). Failed
// reads count as no subscription and as 0 rows.
QuotaStatus buildQuotaStatus(db::Executor& db, uint64_t customer_id, std::string_view requested);

class QuotaStatusHandler {
 public:
  explicit QuotaStatusHandler(std::shared_ptr<db::Pool> db) : db_(std::move(db)) {}

  // GET /quota-status: the caller's own customer record.
  void CustomerQuotaStatus(http::Context& c);
  // GET /admin/quota-status/:customer_id: any customer id, existing or not.
  void AdminQuotaStatus(http::Context& c);

 private:
  void answer(http::Context& c, uint64_t customer_id);

  std::shared_ptr<db::Pool> db_;
};

}  // namespace zorvik::handlers
