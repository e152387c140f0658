#pragma once
// Custom error pages of a site (one per status code), agent first and the
// row second; administrators act on every customer's, customers on their
// own.

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/time.h"
#include "models/sites.h"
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

struct errorDocListItem {
  uint64_t id = 0;
  uint64_t customer_id = 0;
  std::string customer_name;
  uint64_t site_id = 0;
  std::string domain;
  int64_t status_code = 0;
  std::string document_path;
  bool active = false;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(errorDocListItem, (),
                      (id, customer_id, customer_name, site_id, domain, status_code, document_path,
                       active, created_at, updated_at))

struct errorDocCreateRequest {
  uint64_t customer_id = 0;
  uint64_t site_id = 0;
  int64_t status_code = 0;
  std::string document_path;
};
BOOST_DESCRIBE_STRUCT(errorDocCreateRequest, (), (customer_id, site_id, status_code, document_path))

class ErrorDocumentHandler {
 public:
  explicit ErrorDocumentHandler(const services::Services& s);

  void AdminList(http::Context& c);
  void CustomerList(http::Context& c);
  void AdminCreate(http::Context& c);
  void CustomerCreate(http::Context& c);
  void AdminUpdate(http::Context& c);
  void CustomerUpdate(http::Context& c);
  void AdminToggle(http::Context& c);
  void CustomerToggle(http::Context& c);
  void AdminDelete(http::Context& c);
  void CustomerDelete(http::Context& c);

  // scope: the customer the document must belong to; 0 for any.
  void createErrorDocument(http::Context& c, uint64_t customer_id, errorDocCreateRequest req);
  void updateErrorDocument(http::Context& c, uint64_t id, uint64_t scope);
  void toggleErrorDocument(http::Context& c, uint64_t id, uint64_t scope);
  void deleteErrorDocument(http::Context& c, uint64_t id, uint64_t scope);

 private:
  using Worker = void (ErrorDocumentHandler::*)(http::Context&, uint64_t, uint64_t);
  // The path id, with the caller's customer as scope on customer routes.
  void onDocument(http::Context& c, bool customer, Worker w);
  void list(http::Context& c, uint64_t customer_id);
  // The entry of the document's status code on the site's server with that
  // path and state; false after answering the failure (no server: true).
  bool sendEntry(http::Context& c, const models::ErrorDocument& doc, const models::Site& site,
                 const std::string& path, bool active, std::string_view fail_log) const;

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
};

// A path below the site: "/" and then letters, digits, ".", "_", "-" and
// "/", never a ".." element.
bool validDocumentPath(std::string_view path);

}  // namespace zorvik::handlers
