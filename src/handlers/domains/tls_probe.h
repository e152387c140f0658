#pragma once
// The live probes of the TLS health report: what certificate a TLS
// connection to a name actually presents (HTTPS, the panel's URL, SMTP
// with STARTTLS, IMAPS), judged only by its names — the chain is not
// verified, so a self-signed or expired certificate is still read.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"
#include "crypto/x509.h"
#include "services/net/outbound.h"

namespace zorvik::services {
class NetConn;
}

namespace zorvik::handlers {

struct ProbeResult {
  std::string status;    // "ok", "wrong_cert" or "unreachable"
  std::string cn;        // the presented certificate's subject common name
  std::string protocol;  // "https", "panel", "smtps" or "imaps"
  std::string error;
};

// Where a probe of (host, port) connects: the services' Outbound dialer.
// Production dials what it is given (an empty one); tests map names onto
// loopback stand-ins.
using ProbeDialer = services::AddressMap;

struct hostPort {
  std::string host;
  std::string port;
};
// Host without port and the port (explicit, else "80" for http and "443"
// for any other scheme); none for an empty, unparsable or host-less URL.
std::optional<hostPort> parsePanelURL(std::string_view url);

struct PeerMatch {
  bool covered = false;
  std::string subject;  // the leaf's common name
};
// Whether the leaf covers the name: its common name or one of its DNS
// names, ignoring case; a wildcard entry covers only its own text.
PeerMatch matchPeerCert(const std::optional<crypto::CertFacts>& leaf, std::string_view name);

ProbeResult probeTLS(const CallContext& ctx, const ProbeDialer& dialer, std::string_view name);
ProbeResult probePanelTLS(const CallContext& ctx, const ProbeDialer& dialer, std::string_view host,
                          std::string_view port, std::string_view name);
// SMTP with STARTTLS on 587, else IMAPS on 993.
ProbeResult probeMailTLS(const CallContext& ctx, const ProbeDialer& dialer, std::string_view name);
ProbeResult probeSMTPStartTLS(const CallContext& ctx, const ProbeDialer& dialer,
                              std::string_view host, std::string_view port);
ProbeResult probeIMAPS(const CallContext& ctx, const ProbeDialer& dialer, std::string_view host,
                       std::string_view port);
// Reads one (possibly multi-line) SMTP reply; codes are not examined.
Status readSMTPResponse(services::NetConn& conn);

// The elements of a (order and repeats kept) whose lower-case form is not
// that of any element of b.
std::vector<std::string> diffStrings(const std::vector<std::string>& a,
                                     const std::vector<std::string>& b);
// Stable, ascending by lower-case form.
void sortStrings(std::vector<std::string>& v);

}  // namespace zorvik::handlers
