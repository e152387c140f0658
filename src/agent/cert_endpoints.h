#pragma once
// Certificates on a managed server: Let's Encrypt orders (HTTP-01 or a
// DNS-01 method, wildcards through the PowerDNS API), custom uploads, the
// server's own service certificate, the autoconfig host, reading and
// revoking, and the mail server's per-domain certificate selection.
// Orders use the long-operation client, everything else the standard one.

#include <boost/describe.hpp>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client.h"
#include "agent/endpoint.h"
#include "base/error.h"
#include "base/time.h"
#include "json/json.h"

namespace zorvik::agent {

// An empty validation_method means HTTP-01. The DNS-01 methods carry their
// credentials in dns_credentials ("dns-cloudflare" also in
// dns_cloudflare_token).
struct ObtainSSLRequest {
  std::string domain;
  std::string email;
  std::vector<std::string> aliases;                    // omitted when empty
  std::string validation_method;                       // omitted when empty
  std::string dns_cloudflare_token;                    // omitted when empty
  std::map<std::string, std::string> dns_credentials;  // omitted when empty
};
BOOST_DESCRIBE_STRUCT(ObtainSSLRequest, (),
                      (domain, email, aliases, validation_method, dns_cloudflare_token,
                       dns_credentials))
inline constexpr json::Field kObtainSSLRequestFields[] = {
    {"aliases", "", json::kOmitEmpty},
    {"validation_method", "", json::kOmitEmpty},
    {"dns_cloudflare_token", "", json::kOmitEmpty},
    {"dns_credentials", "", json::kOmitEmpty},
};
constexpr std::span<const json::Field> zorvik_json_fields(const ObtainSSLRequest*) {
  return kObtainSSLRequestFields;
}

// One installed certificate as the agent reports it; a missing time stays
// the zero time.
struct CertInfo {
  std::string domain;
  std::string cert_type;
  std::string cert_path;
  std::string key_path;
  std::vector<std::string> san_names;
  Time obtained_at;
  Time expires_at;
};
BOOST_DESCRIBE_STRUCT(CertInfo, (),
                      (domain, cert_type, cert_path, key_path, san_names, obtained_at, expires_at))

struct InstallCustomSSLRequest {
  std::string domain;
  std::string cert_pem;
  std::string key_pem;
  std::string chain_pem;  // omitted when empty
};
BOOST_DESCRIBE_STRUCT(InstallCustomSSLRequest, (), (domain, cert_pem, key_pem, chain_pem))
inline constexpr json::Field kInstallCustomSSLRequestFields[] = {
    {"chain_pem", "", json::kOmitEmpty},
};
constexpr std::span<const json::Field> zorvik_json_fields(const InstallCustomSSLRequest*) {
  return kInstallCustomSSLRequestFields;
}

// All five members always go out, empty ones too.
struct ObtainWildcardSSLRequest {
  std::string domain;
  std::string email;
  std::string pdns_api_url;
  std::string pdns_api_key;
  std::string zone_name;
};
BOOST_DESCRIBE_STRUCT(ObtainWildcardSSLRequest, (),
                      (domain, email, pdns_api_url, pdns_api_key, zone_name))

struct ObtainWildcardSSLResponse {
  std::string domain;
  std::string wildcard;
  std::string cert_path;
  std::string key_path;
  std::string expiry;
};
BOOST_DESCRIBE_STRUCT(ObtainWildcardSSLResponse, (),
                      (domain, wildcard, cert_path, key_path, expiry))

struct RevokeSSLRequest {
  std::string domain;
};
BOOST_DESCRIBE_STRUCT(RevokeSSLRequest, (), (domain))

// A domain's certificate and private key in PEM form.
struct SSLCertPEM {
  std::string cert_pem;
  std::string key_pem;
};
BOOST_DESCRIBE_STRUCT(SSLCertPEM, (), (cert_pem, key_pem))

// HTTP-01 with only domain, email and (when given) aliases.
Status ObtainSSL(const Client& c, const CallContext& ctx, std::string_view domain,
                 std::string_view email, const std::vector<std::string>& aliases = {});
Status ObtainSSLEx(const Client& c, const CallContext& ctx, const ObtainSSLRequest& req);
Result<ObtainWildcardSSLResponse> ObtainWildcardSSL(const Client& c, const CallContext& ctx,
                                                    const ObtainWildcardSSLRequest& req);
Status ForceRenew(const Client& c, const CallContext& ctx, std::string_view domain);
Status InstallCustomSSL(const Client& c, const CallContext& ctx,
                        const InstallCustomSSLRequest& req);
Status RevokeSSL(const Client& c, const CallContext& ctx, std::string_view domain);
Result<CertInfo> GetCertInfo(const Client& c, const CallContext& ctx, std::string_view domain);
Result<std::vector<CertInfo>> ListCerts(const Client& c, const CallContext& ctx);
Result<SSLCertPEM> GetSSLCert(const Client& c, const CallContext& ctx, std::string_view domain);
// The caller's map as it stands (service, hostname, mode, email, …).
Status InstallServerSSL(const Client& c, const CallContext& ctx,
                        const std::map<std::string, std::string>& settings);
Status ObtainAutoconfigCert(const Client& c, const CallContext& ctx, std::string_view domain,
                            std::string_view email);
Status RemoveAutoconfigCert(const Client& c, const CallContext& ctx, std::string_view domain);
// The complete list of names; an empty list goes out as [], none as null.
Status ReconcileMailSNI(const Client& c, const CallContext& ctx, const List<std::string>& domains);

}  // namespace zorvik::agent
