#pragma once
// The administrator's customer accounts: list, create (with a generated
// password mailed to the customer), read, update, password, suspend and
// unsuspend, and the deletion job with its status.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/provisioning/customer_teardown.h"

namespace zorvik::http {
class Context;
}
namespace zorvik::services {
struct Services;
}

namespace zorvik::handlers {

struct DeleteJobView {
  std::string id;
  std::string status;  // running, done, error
  std::vector<services::TeardownStep> steps;
  std::string error;
};
BOOST_DESCRIBE_STRUCT(DeleteJobView, (), (id, status, steps, error))

// The deletion jobs in memory; a finished job is dropped keep after its end
// on the given clock.
class DeleteJobs {
 public:
  using SteadyFn = std::function<std::chrono::steady_clock::time_point()>;
  explicit DeleteJobs(SteadyFn clock, std::chrono::steady_clock::duration keep = std::chrono::minutes(5))
      : clock_(std::move(clock)), keep_(keep) {}

  void start(std::string id, uint64_t customer_id);
  void step(const std::string& id, const services::TeardownStep& s);
  void finish(const std::string& id, const std::string& error);
  std::optional<DeleteJobView> get(const std::string& id);

 private:
  struct Entry {
    DeleteJobView view;
    uint64_t customer_id = 0;
    std::optional<std::chrono::steady_clock::time_point> drop_at;
  };
  void drop_expired();  // with mu_ held
  std::chrono::steady_clock::time_point now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
  }

  SteadyFn clock_;
  std::chrono::steady_clock::duration keep_;
  std::mutex mu_;
  std::map<std::string, Entry> jobs_;
};

class CustomerHandler {
 public:
  explicit CustomerHandler(std::shared_ptr<const services::Services> s);

  void List(http::Context& c);
  void Create(http::Context& c);
  void Get(http::Context& c);
  void Update(http::Context& c);
  void SetPassword(http::Context& c);
  void setActiveState(http::Context& c, bool active);
  void Delete(http::Context& c);
  void DeleteStatus(http::Context& c);

 private:
  std::shared_ptr<const services::Services> hold_;  // keeps svc_ alive as long as the handler
  const services::Services& svc_ = *hold_;
  std::shared_ptr<DeleteJobs> jobs_;
};

}  // namespace zorvik::handlers
