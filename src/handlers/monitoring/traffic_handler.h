#pragma once
// A subscription's traffic in the current UTC month: the day rows the
// traffic worker stored, their totals and the package's monthly limit. The
// administrator reads any subscription, a reseller those of its customers,
// a customer the own first active one.

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zorvik::db {
class Pool;
}
namespace zorvik::http {
class Context;
}
namespace zorvik::services {
struct Services;
}

namespace zorvik::handlers {

struct trafficDayRecord {
  std::string date;  // YYYY-MM-DD
  int64_t inbound_bytes = 0;
  int64_t outbound_bytes = 0;
  int64_t requests = 0;
};
BOOST_DESCRIBE_STRUCT(trafficDayRecord, (), (date, inbound_bytes, outbound_bytes, requests))

struct trafficResponse {
  std::vector<trafficDayRecord> records;
  int64_t total_inbound = 0;
  int64_t total_outbound = 0;
  int64_t total_requests = 0;
  int64_t max_traffic_gb = 0;
};
BOOST_DESCRIBE_STRUCT(trafficResponse, (),
                      (records, total_inbound, total_outbound, total_requests, max_traffic_gb))

class TrafficHandler {
 public:
  explicit TrafficHandler(std::shared_ptr<const services::Services> s);

  void AdminGetTraffic(http::Context& c);
  void ResellerGetTraffic(http::Context& c);
  void CustomerGetTraffic(http::Context& c);

 private:
  void getTraffic(http::Context& c, uint64_t subscription_id);

  std::shared_ptr<const services::Services> svc_;
  std::shared_ptr<db::Pool> db_;
};

}  // namespace zorvik::handlers
