#pragma once
// The administrators' TLS health report: every certificate of the
// registry with its validity, back-off, the drift of its names from its
// site's, and what a live TLS connection to where it should be served
// presents. Computed on each request; nothing is stored or logged.

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/time.h"
#include "handlers/domains/tls_probe.h"
#include "json/json.h"
#include "services/services.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

struct tlsHealthEntry {
  std::string domain;
  std::string cert_type;
  std::optional<uint64_t> server_id;
  std::optional<Time> expires_at;
  int64_t days_left = 0;
  std::string probe_status;
  std::string probe_error;
  std::string probe_cn;
  std::string probe_protocol;
  std::optional<Time> last_attempt_at;
  int64_t attempt_count_24h = 0;
  std::optional<Time> next_allowed_at;
  bool in_backoff = false;
  std::string last_error;
  std::optional<uint64_t> site_id;
  std::vector<std::string> missing_sans;
  std::vector<std::string> orphan_sans;
  bool has_san_drift = false;
  std::vector<std::string> current_sans;
  std::vector<std::string> pending_dns_sans;
};
BOOST_DESCRIBE_STRUCT(tlsHealthEntry, (),
                      (domain, cert_type, server_id, expires_at, days_left, probe_status,
                       probe_error, probe_cn, probe_protocol, last_attempt_at, attempt_count_24h,
                       next_allowed_at, in_backoff, last_error, site_id, missing_sans, orphan_sans,
                       has_san_drift, current_sans, pending_dns_sans))
std::span<const json::Field> zorvik_json_fields(const tlsHealthEntry*);

struct tlsHealthSummary {
  int64_t total = 0;
  int64_t healthy = 0;
  int64_t expiring_30d = 0;
  int64_t expiring_7d = 0;
  int64_t expired = 0;
  int64_t in_backoff = 0;
  int64_t probe_failed = 0;
  int64_t recent_errors = 0;
  int64_t san_drift = 0;
  int64_t pending_dns = 0;
};
BOOST_DESCRIBE_STRUCT(tlsHealthSummary, (),
                      (total, healthy, expiring_30d, expiring_7d, expired, in_backoff,
                       probe_failed, recent_errors, san_drift, pending_dns))

struct tlsHealthReport {
  std::vector<tlsHealthEntry> entries;
  tlsHealthSummary summary;
};
BOOST_DESCRIBE_STRUCT(tlsHealthReport, (), (entries, summary))

// One site name: its site, the site's server and the site's other names.
struct driftEntry {
  uint64_t site_id = 0;
  uint64_t server_id = 0;
  std::vector<std::string> expected;  // sorted
};

struct serverIndex {
  std::set<std::string> mail_hosts;         // lower case
  std::map<std::string, hostPort> panels;   // lower-case host → where to probe
  bool has_mail_role = false;

  enum class Kind { kNone, kMail, kPanel };
  struct Class {
    Kind kind = Kind::kNone;
    hostPort panel;
  };
  Class classify(std::string_view name) const;
};

class TLSHealthHandler {
 public:
  explicit TLSHealthHandler(const services::Services& s)
      : db_(s.db), settings_(s.settings), outbound_(s.outbound), clock_(s.clock) {}

  void Health(http::Context& c);

  std::map<std::string, driftEntry> buildDriftIndex() const;
  serverIndex buildServerIndex() const;

 private:
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<services::Settings> settings_;
  std::shared_ptr<services::Outbound> outbound_;
  services::Clock clock_;
};

}  // namespace zorvik::handlers
