#pragma once
// The web server logs of a site, read through the agent of its server: the
// last lines, the rotated files and the download of one file, streamed. An
// administrator reads any site's; a customer only its own, with the
// package permission perm_access_logs on the site's own subscription.

#include <memory>
#include <optional>
#include <string>

namespace zorvik::db {
class Pool;
}
namespace zorvik::http {
class Context;
}
namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent
namespace zorvik::models {
struct Site;
}
namespace zorvik::services {
struct Services;
}

namespace zorvik::handlers {

// The query of one log request, checked.
struct logQuery {
  std::string type;  // "access" or "error"
  int64_t lines = 200;
  int64_t file = 0;
};

class LogHandler {
 public:
  explicit LogHandler(const services::Services& s);

  void AdminTailLog(http::Context& c);
  void AdminLogRotation(http::Context& c);
  void AdminLogDownload(http::Context& c);
  void CustomerTailLog(http::Context& c);
  void CustomerLogRotation(http::Context& c);
  void CustomerLogDownload(http::Context& c);

 private:
  enum class Op { kTail, kRotation, kDownload };
  void admin(http::Context& c, Op op);
  void customer(http::Context& c, Op op);
  // Path id and query; nullopt after answering 400.
  std::optional<std::pair<uint64_t, logQuery>> request(http::Context& c, Op op);
  // The agent of the site's server and the call; customer only marks the
  // log lines.
  void run(http::Context& c, Op op, const models::Site& site, const logQuery& q, bool customer);
  void proxyLogDownload(http::Context& c, const agent::Client& client, const models::Site& site,
                        const logQuery& q);

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
};

}  // namespace zorvik::handlers
