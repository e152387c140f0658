#pragma once
// Directories of a site behind HTTP Basic authentication. The users and
// their passwords go to the agent once, at creation, and nowhere else: not
// into a row, a log line or an answer.

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "services/services.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::agent {
class Resolver;
}
namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

struct protectedDirListItem {
  uint64_t id = 0;
  uint64_t customer_id = 0;
  std::string customer_name;
  uint64_t site_id = 0;
  std::string domain;
  std::string path;
  std::string realm;
  bool active = false;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(protectedDirListItem, (),
                      (id, customer_id, customer_name, site_id, domain, path, realm, active,
                       created_at, updated_at))

struct protectedDirUser {
  std::string username;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(protectedDirUser, (), (username, password))

struct protectedDirCreateRequest {
  uint64_t customer_id = 0;
  uint64_t site_id = 0;
  std::string path;
  std::string realm;
  std::optional<std::vector<protectedDirUser>> users;  // required; [] is accepted
};
BOOST_DESCRIBE_STRUCT(protectedDirCreateRequest, (), (customer_id, site_id, path, realm, users))

// Trimmed, rooted at "/", cleaned lexically: nothing climbs above "/".
std::string normalizeProtectedPath(std::string_view path);

class ProtectedDirHandler {
 public:
  explicit ProtectedDirHandler(const services::Services& s);

  void AdminList(http::Context& c);
  void CustomerList(http::Context& c);
  void AdminCreate(http::Context& c);
  void CustomerCreate(http::Context& c);
  void AdminToggle(http::Context& c);
  void CustomerToggle(http::Context& c);
  void AdminDelete(http::Context& c);
  void CustomerDelete(http::Context& c);

  void createProtectedDir(http::Context& c, uint64_t customer_id, protectedDirCreateRequest req);
  void toggleProtectedDir(http::Context& c, uint64_t id, uint64_t scope);
  void deleteProtectedDir(http::Context& c, uint64_t id, uint64_t scope);

 private:
  using Worker = void (ProtectedDirHandler::*)(http::Context&, uint64_t, uint64_t);
  void onDir(http::Context& c, bool customer, Worker w);
  void list(http::Context& c, uint64_t customer_id);

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
};

}  // namespace zorvik::handlers
