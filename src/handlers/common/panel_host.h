#pragma once
// The panel host's own name and certificate: the routines that the general
// settings (the certificate run and its routes) and first-run setup share.

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/cert_endpoints.h"
#include "base/call_context.h"
#include "base/error.h"
#include "base/time.h"
#include "crypto/crypto.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::agent {
class Client;
}
namespace zorvik::services {
class Settings;
class TLSRegistry;
}  // namespace zorvik::services

namespace zorvik::handlers {

// The host of a panel URL: "https://" or "http://" removed, then cut before
// the first ":" and the first "/".
std::string panelURLHost(std::string_view url);
// An IPv4 or IPv6 address literal.
bool IsIPLiteral(std::string_view host);

// The certificate request for the panel host: the validation method and DNS
// credentials that panel_ssl_validation selects, HTTP-01 when its settings
// are incomplete (with a warning) or it names no DNS method.
agent::ObtainSSLRequest panelSSLObtainRequest(services::Settings& settings,
                                              const crypto::Key& key, std::string_view host,
                                              std::string_view email);
// panel_ssl_status, panel_ssl_error, panel_ssl_checked_at (whole seconds);
// failures are ignored.
void writePanelSSLStatus(services::Settings& settings, std::string_view status,
                         std::string_view error, Time now = Time::now());
// The German sentence for the administrator for a failed certificate order.
std::string humanizePanelSSLError(std::string_view error);

// The servers rows of the panel host's own agent (URL on 127.0.0.1 or
// localhost); the value goes into one column with the row's update time.
enum class LocalServerColumn { kHostname, kMailHostname, kPanelSSLMode, kMailSSLMode };
Status SetLocalServers(db::Executor& db, LocalServerColumn column, std::string_view value);

// The log lines of the certificate steps, which differ between the two runs.
struct PanelCertLog {
  std::string_view obtain_failed;   // warning, with hostname and error
  std::string_view obtained;        // info, with hostname
  std::string_view vhost_failed;    // warning after the certificate
  std::string_view registry_failed; // warning
};

// Orders the certificate on the long-operation client and records the
// status: "success", or "failed" with humanizePanelSSLError's sentence.
bool ObtainPanelCertificate(const CallContext& ctx, const agent::Client& agent,
                            services::Settings& settings, const crypto::Key& key,
                            std::string_view host, std::string_view email,
                            const PanelCertLog& texts);
// After a certificate: the vhost again, so that it takes the certificate
// up, and the registry row of the host; failures are only logged.
void FinishPanelCertificate(const CallContext& ctx, const agent::Client& agent,
                            services::TLSRegistry& registry, std::string_view host,
                            const PanelCertLog& texts);

}  // namespace zorvik::handlers
