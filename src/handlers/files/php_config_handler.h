#pragma once
// Per-site PHP settings: the ini values and PHP-FPM timeouts kept in the
// site row, read with the caps of the site's package beside them, changed
// by administrators (stored first, then pushed to the site's server), and
// the OPcache reset of the site's PHP version.

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "models/sites.h"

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

// A key left out counts as 0, false or empty and is stored so.
struct phpConfigInput {
  std::string memory_limit;
  std::string upload_max_filesize;
  std::string post_max_size;
  int64_t max_execution_time = 0;
  int64_t max_input_time = 0;
  int64_t max_input_vars = 0;
  int64_t max_file_uploads = 0;
  bool display_errors = false;
  bool short_open_tag = false;
  std::string error_reporting;
  int64_t session_gc_maxlifetime = 0;
  std::string disable_functions_extra;
  int64_t request_terminate_timeout = 0;
  bool slowlog_enabled = false;
  int64_t request_slowlog_timeout = 0;
};
BOOST_DESCRIBE_STRUCT(phpConfigInput, (),
                      (memory_limit, upload_max_filesize, post_max_size, max_execution_time,
                       max_input_time, max_input_vars, max_file_uploads, display_errors,
                       short_open_tag, error_reporting, session_gc_maxlifetime,
                       disable_functions_extra, request_terminate_timeout, slowlog_enabled,
                       request_slowlog_timeout))

// The package's caps, shown for the front end and enforced nowhere; 0 is
// no cap.
struct phpCaps {
  int64_t memory_mb = 0;
  int64_t upload_mb = 0;
  int64_t post_mb = 0;
  int64_t exec_time = 0;
  int64_t input_vars = 0;
};
BOOST_DESCRIBE_STRUCT(phpCaps, (), (memory_mb, upload_mb, post_mb, exec_time, input_vars))

struct phpConfigDTO {
  uint64_t site_id = 0;
  std::string memory_limit;
  std::string upload_max_filesize;
  std::string post_max_size;
  int64_t max_execution_time = 0;
  int64_t max_input_time = 0;
  int64_t max_input_vars = 0;
  int64_t max_file_uploads = 0;
  bool display_errors = false;
  bool short_open_tag = false;
  std::string error_reporting;
  int64_t session_gc_maxlifetime = 0;
  std::string disable_functions_extra;
  int64_t request_terminate_timeout = 0;
  bool slowlog_enabled = false;
  int64_t request_slowlog_timeout = 0;
  phpCaps caps;
};
BOOST_DESCRIBE_STRUCT(phpConfigDTO, (),
                      (site_id, memory_limit, upload_max_filesize, post_max_size,
                       max_execution_time, max_input_time, max_input_vars, max_file_uploads,
                       display_errors, short_open_tag, error_reporting, session_gc_maxlifetime,
                       disable_functions_extra, request_terminate_timeout, slowlog_enabled,
                       request_slowlog_timeout, caps))

class PHPConfigHandler {
 public:
  explicit PHPConfigHandler(const services::Services& s);

  void AdminGetPHPConfig(http::Context& c);
  void CustomerGetPHPConfig(http::Context& c);
  void AdminUpdatePHPConfig(http::Context& c);
  void AdminOPcacheReset(http::Context& c);
  void CustomerOPcacheReset(http::Context& c);

 private:
  // The site of the path's id, for the administrator (customer_id 0) or
  // within the customer's sites; nullopt after answering.
  std::optional<models::Site> site(http::Context& c, uint64_t customer_id) const;
  // The customer's site after the customer checks; nullopt after answering.
  std::optional<models::Site> customerSite(http::Context& c) const;
  // Validates in and copies it into site; false after answering 400.
  bool applyPHPInput(http::Context& c, models::Site& site, const phpConfigInput& in) const;
  phpCaps resolvePHPCaps(const models::Site& site) const;
  phpConfigDTO dtoWithCaps(const models::Site& site) const;
  // False after answering 502.
  bool applyToAgent(http::Context& c, const models::Site& site) const;
  void resetOPcache(http::Context& c, const models::Site& site, bool customer) const;

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
};

}  // namespace zorvik::handlers
