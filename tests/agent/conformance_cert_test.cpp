// Conformance of the certificate endpoints against the stand-in agent.

#include <gtest/gtest.h>

#include "agent/cert_endpoints.h"
#include "conformance.h"

namespace zorvik::agent {
namespace {

using conformance::answer;
using conformance::data;
using conformance::Harness;
using conformance::kBg;
using conformance::shown;

// Checks, table by table, what the certificate calls send and what they make of the answer. A row
// pairs a lambda, which makes one call on the client it is handed and turns the outcome into text
// with shown, with the expected method, target, body, client, result text and ok flag, and
// sometimes a canned reply. Both tests hand their rows to a Harness of their own through check, so
// no rows are shared between them. Fields a row leaves out take the defaults of the row type, and
// those it names must stay in declaration order, as designated initializers require. Bodies are
// compared as exact text, so member order matters.
constexpr auto kLongClient = Client::Which::kLong;

// Every row here expects the long client, unlike the install, read and revoke rows in the next
// test. The failing row answers 500 with "rate limited" and expects the method, path, status and
// that text joined into one error message, which is what a caller gets to see. A new call that
// obtains or renews a certificate needs its client stated in the row, or the default is compared
// instead.
TEST(CertEndpoints, Orders) {
  Harness h;
  h.check({
      {.name = "ObtainSSL without aliases sends domain and email only",
       .run =
           [](const Client& c) { return shown(ObtainSSL(c, kBg, "a.example", "ops@a.example")); },
       .method = "POST",
       .target = "/api/v1/ssl/obtain",
       .body = R"({"domain":"a.example","email":"ops@a.example"})",
       .client = kLongClient},
      {.name = "ObtainSSL with aliases",
       .run =
           [](const Client& c) {
             // Aliases are appended as a third member, in the order given. The row before shows
             // the other half of the rule: with no aliases the member is left out altogether, not
             // sent as an empty list.
             return shown(ObtainSSL(c, kBg, "a.example", "ops@a.example",
                                    {"www.a.example", "shop.a.example"}));
           },
       .method = "POST",
       .target = "/api/v1/ssl/obtain",
       .body = R"({"domain":"a.example","email":"ops@a.example",)"
               R"("aliases":["www.a.example","shop.a.example"]})",
       .client = kLongClient},
      {.name = "ObtainSSLEx with nothing extra is the body of ObtainSSL",
       .run =
           [](const Client& c) {
             // Validation method, token and credentials stay unset here, and unset means absent
             // from the body. That keeps the extended call byte for byte equal to plain ObtainSSL
             // until one of the extras is used.
             return shown(ObtainSSLEx(c, kBg, {.domain = "a.example", .email = "ops@a.example"}));
           },
       .method = "POST",
       .target = "/api/v1/ssl/obtain",
       .body = R"({"domain":"a.example","email":"ops@a.example"})",
       .client = kLongClient},
      {.name = "ObtainSSLEx with DNS-01 credentials (sorted keys)",
       .run =
           [](const Client& c) {
             // The credentials are written with zone before api_token on purpose: the expected
             // body has api_token first, so the row fails if keys go out in insertion order. The
             // members around them are not sorted, since validation_method comes before
             // dns_cloudflare_token.
             return shown(ObtainSSLEx(c, kBg,
                                      {.domain = "a.example",
                                       .email = "ops@a.example",
                                       .validation_method = "dns-cloudflare",
                                       .dns_cloudflare_token = "cf",
                                       .dns_credentials = {{"zone", "z"}, {"api_token", "cf"}}}));
           },
       .method = "POST",
       .target = "/api/v1/ssl/obtain",
       .body =
           R"({"domain":"a.example","email":"ops@a.example","validation_method":"dns-cloudflare",)"
           R"("dns_cloudflare_token":"cf","dns_credentials":{"api_token":"cf","zone":"z"}})",
       .client = kLongClient},
      {.name = "ObtainSSL failure carries the agent's text",
       .run = [](const Client& c) { return shown(ObtainSSL(c, kBg, "a.example", "e")); },
       .method = "POST",
       .target = "/api/v1/ssl/obtain",
       .body = R"({"domain":"a.example","email":"e"})",
       .client = kLongClient,
       .reply = answer(500, "rate limited"),
       .result = "agent: request POST /api/v1/ssl/obtain returned HTTP 500: rate limited",
       .ok = false},
      {.name = "ObtainWildcardSSL sends all five members",
       .run =
           [](const Client& c) {
             // Only the domain is set, yet the four other members must arrive as empty strings.
             // This is the opposite of ObtainSSLEx, where empty extras vanish, so the two bodies
             // cannot share one rule for leaving members out.
             return shown(ObtainWildcardSSL(c, kBg, {.domain = "a.example"}));
           },
       .method = "POST",
       .target = "/api/v1/ssl/obtain-wildcard",
       .body =
           R"({"domain":"a.example","email":"","pdns_api_url":"","pdns_api_key":"","zone_name":""})",
       .client = kLongClient,
       .reply = data(R"({"domain":"a.example","wildcard":"*.a.example","cert_path":"/c",)"
                     R"("key_path":"/k","expiry":"2027-03-01"})"),
       .result = R"({"domain":"a.example","wildcard":"*.a.example","cert_path":"/c",)"
                 R"("key_path":"/k","expiry":"2027-03-01"})"},
      {.name = "ForceRenew",
       .run = [](const Client& c) { return shown(ForceRenew(c, kBg, "a.example")); },
       .method = "POST",
       .target = "/api/v1/ssl/force-renew",
       .body = R"({"domain":"a.example"})",
       .client = kLongClient},
      {.name = "ObtainAutoconfigCert",
       .run =
           [](const Client& c) {
             // The host name goes out exactly as passed: the caller supplies the full
             // "autoconfig.a.example", and no prefix is added to it on the way.
             return shown(ObtainAutoconfigCert(c, kBg, "autoconfig.a.example", "ops@a.example"));
           },
       .method = "POST",
       .target = "/api/v1/ssl/autoconfig",
       .body = R"({"domain":"autoconfig.a.example","email":"ops@a.example"})",
       .client = kLongClient},
  });
}

// These rows name no client, so they are compared with the row type's default. The GetCertInfo
// rows pin the edges of decoding: a null san_names becomes an empty list, absent times become year
// 1 rather than an error, and an empty body with status 200 fails with a decode error. The name "a
// b/c" must travel as a%20b%2Fc, because a bare slash would split it into two path segments.
TEST(CertEndpoints, InstallReadRevoke) {
  Harness h;
  h.check({
      {.name = "InstallCustomSSL without a chain",
       .run =
           [](const Client& c) {
             // The PEM values end in a real newline, while the raw string in the expected body
             // holds a backslash and an n. The row therefore also checks JSON escaping, besides
             // the absence of chain_pem when no chain is given.
             return shown(InstallCustomSSL(
                 c, kBg, {.domain = "a.example", .cert_pem = "C\n", .key_pem = "K\n"}));
           },
       .method = "POST",
       .target = "/api/v1/ssl/install-custom",
       .body = R"({"domain":"a.example","cert_pem":"C\n","key_pem":"K\n"})"},
      {.name = "InstallCustomSSL with a chain",
       .run =
           [](const Client& c) {
             // With a chain set, chain_pem follows key_pem as the last member; the other three
             // keep their places.
             return shown(InstallCustomSSL(
                 c, kBg,
                 {.domain = "a.example", .cert_pem = "C", .key_pem = "K", .chain_pem = "CH"}));
           },
       .method = "POST",
       .target = "/api/v1/ssl/install-custom",
       .body = R"({"domain":"a.example","cert_pem":"C","key_pem":"K","chain_pem":"CH"})"},
      {.name = "RevokeSSL",
       .run = [](const Client& c) { return shown(RevokeSSL(c, kBg, "a.example")); },
       .method = "POST",
       .target = "/api/v1/ssl/revoke",
       .body = R"({"domain":"a.example"})"},
      {.name = "GetCertInfo",
       .run = [](const Client& c) { return shown(GetCertInfo(c, kBg, "a.example")); },
       .method = "GET",
       .target = "/api/v1/ssl/a.example/info",
       .reply =
           data(R"({"domain":"a.example","cert_type":"letsencrypt","cert_path":"/c",)"
                R"("key_path":"/k","san_names":["a.example","www.a.example"],)"
                R"("obtained_at":"2026-12-01T10:00:00.5Z","expires_at":"2027-03-01T10:00:00Z"})"),
       .result = R"({"domain":"a.example","cert_type":"letsencrypt","cert_path":"/c",)"
                 R"("key_path":"/k","san_names":["a.example","www.a.example"],)"
                 R"("obtained_at":"2026-12-01T10:00:00.5Z","expires_at":"2027-03-01T10:00:00Z"})"},
      {.name = "GetCertInfo without an expiry keeps the zero time",
       .run = [](const Client& c) { return shown(GetCertInfo(c, kBg, "a b/c")); },
       .method = "GET",
       .target = "/api/v1/ssl/a%20b%2Fc/info",
       .reply = data(R"({"domain":"a b/c","san_names":null})"),
       .result = R"({"domain":"a b/c","cert_type":"","cert_path":"","key_path":"","san_names":[],)"
                 R"("obtained_at":"0001-01-01T00:00:00Z","expires_at":"0001-01-01T00:00:00Z"})"},
      {.name = "GetCertInfo with an answer that is not JSON",
       .run = [](const Client& c) { return shown(GetCertInfo(c, kBg, "a.example")); },
       .method = "GET",
       .target = "/api/v1/ssl/a.example/info",
       .reply = {.status = 200, .body = ""},
       .result = "agent: decode response: EOF",
       .ok = false},
      {.name = "ListCerts",
       .run = [](const Client& c) { return shown(ListCerts(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/ssl/list",
       .reply = data(R"([{"domain":"a.example","cert_type":"custom"}])"),
       .result = R"([{"domain":"a.example","cert_type":"custom","cert_path":"","key_path":"",)"
                 R"("san_names":[],"obtained_at":"0001-01-01T00:00:00Z",)"
                 R"("expires_at":"0001-01-01T00:00:00Z"}])"},
      {.name = "GetSSLCert",
       .run = [](const Client& c) { return shown(GetSSLCert(c, kBg, "a.example")); },
       .method = "GET",
       .target = "/api/v1/ssl/a.example/cert",
       .reply = data(R"({"cert_pem":"-----BEGIN CERTIFICATE-----\n","key_pem":"KEY"})"),
       .result = R"({"cert_pem":"-----BEGIN CERTIFICATE-----\n","key_pem":"KEY"})"},
      {.name = "InstallServerSSL passes the map on",
       .run =
           [](const Client& c) {
             // The map is filled as service, mode, hostname, email and expected as email,
             // hostname, mode, service, so key order must come from sorting and not from the
             // caller.
             return shown(InstallServerSSL(c, kBg,
                                           {{"service", "both"},
                                            {"mode", "letsencrypt"},
                                            {"hostname", "panel.example"},
                                            {"email", "e"}}));
           },
       .method = "POST",
       .target = "/api/v1/ssl/install-server",
       .body = R"({"email":"e","hostname":"panel.example","mode":"letsencrypt","service":"both"})"},
      {.name = "RemoveAutoconfigCert",
       .run = [](const Client& c) { return shown(RemoveAutoconfigCert(c, kBg, "a.example")); },
       .method = "POST",
       .target = "/api/v1/ssl/autoconfig/remove",
       .body = R"({"domain":"a.example"})"},
      {.name = "ReconcileMailSNI",
       .run =
           [](const Client& c) {
             // This row and the next two cover three distinct inputs: a filled list, an empty list
             // and no list. The last two must not be merged, as they reach the agent as [] and
             // null.
             return shown(
                 ReconcileMailSNI(c, kBg, std::vector<std::string>{"a.example", "b.example"}));
           },
       .method = "POST",
       .target = "/api/v1/mail/sni/reconcile",
       .body = R"({"domains":["a.example","b.example"]})"},
      {.name = "ReconcileMailSNI with an empty list",
       .run =
           [](const Client& c) {
             // The vector type is spelled out because the parameter also accepts nullopt. A bare
             // {} would build an empty optional, which is the "without a list" case and is sent as
             // null.
             return shown(ReconcileMailSNI(c, kBg, std::vector<std::string>{}));
           },
       .method = "POST",
       .target = "/api/v1/mail/sni/reconcile",
       .body = R"({"domains":[]})"},
      {.name = "ReconcileMailSNI without a list",
       .run = [](const Client& c) { return shown(ReconcileMailSNI(c, kBg, std::nullopt)); },
       .method = "POST",
       .target = "/api/v1/mail/sni/reconcile",
       .body = R"({"domains":null})"},
  });
}

}  // namespace
}  // namespace zorvik::agent
