/*
 * Turns certificate operations into HTTP requests to the agent, each with a method, a path and,
 * for the POSTs, a JSON body. Operations that only succeed or fail go through call() and return a
 * Status; those with an answer to read go through fetch(), whose template argument is the type
 * expected back. Nothing is kept between calls: the client and context passed in carry all the
 * state.
 */
#include "agent/cert_endpoints.h"

namespace zorvik::agent {

Status ObtainSSL(const Client& c, const CallContext& ctx, std::string_view domain,
                 std::string_view email, const std::vector<std::string>& aliases) {
  // The fields not set here stay empty and drop out of the JSON, so the agent gets no
  // validation_method key at all.
  ObtainSSLRequest req;
  req.domain = domain;
  req.email = email;
  req.aliases = aliases;
  return ObtainSSLEx(c, ctx, req);
}

Status ObtainSSLEx(const Client& c, const CallContext& ctx, const ObtainSSLRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/ssl/obtain", kLong}, {}, jsonBody(req));
}

Result<ObtainWildcardSSLResponse> ObtainWildcardSSL(const Client& c, const CallContext& ctx,
                                                    const ObtainWildcardSSLRequest& req) {
  return fetch<ObtainWildcardSSLResponse>(c, ctx, {"POST", "/api/v1/ssl/obtain-wildcard", kLong},
                                          {}, jsonBody(req));
}

Status ForceRenew(const Client& c, const CallContext& ctx, std::string_view domain) {
  return call(c, ctx, {"POST", "/api/v1/ssl/force-renew", kLong}, {}, object("domain", domain));
}

Status InstallCustomSSL(const Client& c, const CallContext& ctx,
                        const InstallCustomSSLRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/ssl/install-custom"}, {}, jsonBody(req));
}

Status RevokeSSL(const Client& c, const CallContext& ctx, std::string_view domain) {
  // The request struct owns its string, hence the copy of the view.
  return call(c, ctx, {"POST", "/api/v1/ssl/revoke"}, {},
              jsonBody(RevokeSSLRequest{std::string(domain)}));
}

Result<CertInfo> GetCertInfo(const Client& c, const CallContext& ctx, std::string_view domain) {
  // The braced domain fills the placeholder: example.com gives /api/v1/ssl/example.com/info.
  return fetch<CertInfo>(c, ctx, {"GET", "/api/v1/ssl/{domain}/info"}, {domain});
}

Result<std::vector<CertInfo>> ListCerts(const Client& c, const CallContext& ctx) {
  return fetch<std::vector<CertInfo>>(c, ctx, {"GET", "/api/v1/ssl/list"});
}

Result<SSLCertPEM> GetSSLCert(const Client& c, const CallContext& ctx, std::string_view domain) {
  return fetch<SSLCertPEM>(c, ctx, {"GET", "/api/v1/ssl/{domain}/cert"}, {domain});
}

Status InstallServerSSL(const Client& c, const CallContext& ctx,
                        const std::map<std::string, std::string>& settings) {
  return call(c, ctx, {"POST", "/api/v1/ssl/install-server"}, {}, jsonBody(settings));
}

Status ObtainAutoconfigCert(const Client& c, const CallContext& ctx, std::string_view domain,
                            std::string_view email) {
  return call(c, ctx, {"POST", "/api/v1/ssl/autoconfig", kLong}, {},
              object("domain", domain, "email", email));
}

Status RemoveAutoconfigCert(const Client& c, const CallContext& ctx, std::string_view domain) {
  // No kLong here, unlike the order above: removal runs under the standard client's time limit.
  return call(c, ctx, {"POST", "/api/v1/ssl/autoconfig/remove"}, {}, object("domain", domain));
}

// A List rather than a vector, because it can tell an empty list from none, and the two go out
// differently.
Status ReconcileMailSNI(const Client& c, const CallContext& ctx, const List<std::string>& domains) {
  return call(c, ctx, {"POST", "/api/v1/mail/sni/reconcile"}, {}, object("domains", domains));
}

}  // namespace zorvik::agent
