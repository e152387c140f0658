#pragma once
// FTP accounts: further logins of a customer, each bound to a home inside
// one of the customer's own sites. The account lives in the FTP service of
// the server of the site that holds its home (services/files/ftp_homes.h);
// the panel keeps a record for listing, counting and later operations, and
// never a password: a generated one is shown once, in the answer that
// made it.

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "crypto/random.h"
#include "models/hosting.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent
namespace zorvik::http {
class Context;
}
namespace zorvik::services {
struct Services;
class EventEmitter;
class FTPHomes;
class TLSReconciler;
}  // namespace zorvik::services
namespace zorvik {
class KeyedLocks;
}

namespace zorvik::handlers {

// The body of both create routes; customer_id is read by the
// administrator's route only.
struct ftpCreateRequest {
  uint64_t customer_id = 0;
  uint64_t site_id = 0;
  std::string username;
  std::string home_dir;
  std::string rel_path;
};
BOOST_DESCRIBE_STRUCT(ftpCreateRequest, (), (customer_id, site_id, username, home_dir, rel_path))

struct ftpListItem {
  uint64_t id = 0;
  uint64_t customer_id = 0;
  std::string customer_name;
  std::string username;
  std::string home_dir;
  std::string server_hostname;
  std::string ftp_tls_host;
  bool active = false;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(ftpListItem, (),
                      (id, customer_id, customer_name, username, home_dir, server_hostname,
                       ftp_tls_host, active, created_at, updated_at))

// The home that rel_path names below a site root: the root itself for a
// path that is empty, all slashes and blanks, or that climbs out once
// cleaned; else root + "/" + the cleaned path.
std::string ftpHomeBelow(std::string_view site_root, std::string_view rel_path);

// 20 characters, each drawn uniformly from a-z, A-Z, 0-9 and "!@#$%&*".
Result<std::string> generateFTPPassword(const crypto::IndexSource& source = {});

class FTPHandler {
 public:
  // panel_base_url is PANEL_BASE_URL as configured, for the host name
  // whose certificate the FTP service presents.
  FTPHandler(const services::Services& s, std::string panel_base_url);
  ~FTPHandler();

  void AdminList(http::Context& c);
  void CustomerList(http::Context& c);
  void AdminCreate(http::Context& c);
  void CustomerCreate(http::Context& c);
  void AdminDelete(http::Context& c);
  void CustomerDelete(http::Context& c);
  void AdminResetPassword(http::Context& c);
  void CustomerResetPassword(http::Context& c);

  // The home for an empty home_dir: site_id's web space, or the path below
  // it; empty for site 0, a missing site or one without a Linux user. The
  // site is read by id alone: containment in the customer's sites is
  // checked later. A failed read of the site is the error, not "no site".
  Result<std::string> deriveFTPHome(uint64_t site_id, std::string_view rel_path) const;

 private:
  struct ListScope;
  void list(http::Context& c, const ListScope& scope);
  void createFTPAccount(http::Context& c, uint64_t customer_id, const ftpCreateRequest& req,
                        const std::string& candidate);
  // The body's home, else the site's; nullopt after answering a failed read.
  std::optional<std::string> homeOf(http::Context& c, const ftpCreateRequest& req) const;
  void deleteFTPAccount(http::Context& c, uint64_t id, uint64_t customer_scope);
  void resetFTPPassword(http::Context& c, uint64_t id, uint64_t customer_scope);

  // The account by id, within the customer when the scope is not 0.
  std::optional<models::FTPAccount> fetch(http::Context& c, uint64_t id, uint64_t customer_scope,
                                          std::string_view log_line) const;
  // The server of the customer's site that holds home, else, with a
  // warning, the fallback: site_id when it is the customer's and has a
  // server, else the customer's first site's; 0 for none, the read's error
  // when the fallback cannot be read.
  Result<uint64_t> serverOfHome(const services::FTPHomes& homes, uint64_t customer_id,
                        std::string_view home, std::string_view username, uint64_t site_id) const;
  // The same for a stored account; nullopt after a failed read was answered.
  std::optional<uint64_t> serverOfAccount(http::Context& c, const models::FTPAccount& a) const;
  std::shared_ptr<agent::Client> agentForServerID(http::Context& c, uint64_t server_id) const;

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
  std::shared_ptr<services::EventEmitter> events_;  // unset: no webhooks
  std::shared_ptr<KeyedLocks> locks_;
  std::shared_ptr<const services::TLSReconciler> tls_;
};

}  // namespace zorvik::handlers
