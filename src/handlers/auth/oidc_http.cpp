/*
 * Sends the requests of the sign-in through services::FetchDocument and encodes what they carry.
 * get and post_form both end in perform, which sets the headers and turns the fetched document
 * into an HttpAnswer. post_form builds its body with encode_form and its credentials with
 * query_escape, so one escaping rule covers both. No state is kept between calls.
 */
#include "handlers/auth/oidc_http.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

#include "services/net/http_fetch.h"

namespace zorvik::handlers::oidc {

namespace {

// Discovery documents, key sets and token answers are small; a provider
// that sends more is not one.
constexpr size_t kMaxBody = 1 << 20;

Result<HttpAnswer> perform(const std::string& url, const std::string* form, std::string_view basic,
                           const CallContext& ctx, const HttpOptions& opt) {
  // Provider endpoints are HTTPS; a redirect to anything else is refused.
  services::FetchOptions fetch{.https_only = true, .ca_file = opt.ca_file,
                               .headers = {"Accept: application/json"}, .max_body = kMaxBody};
  if (!basic.empty()) {
    // Standard base64 with padding (RFC 7617), not the URL alphabet.
    std::string b64(4 * ((basic.size() + 2) / 3) + 1, '\0');
    // EVP_EncodeBlock also writes a closing NUL that its result does not count: 5 input bytes need
    // 4 * 2 + 1 = 9, n is 8, and the resize drops the NUL.
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                        reinterpret_cast<const unsigned char*>(basic.data()), int(basic.size()));
    b64.resize(size_t(n));
    fetch.headers.push_back("Authorization: Basic " + b64);
  }
  if (form) {
    fetch.post_body = *form;
    fetch.headers.push_back("Content-Type: application/x-www-form-urlencoded");
  }
  auto got = services::FetchDocument(url, ctx, fetch);
  if (!got) return fail(std::move(got.error()));
  // The status is handed on unchecked, so callers have to look at it before they use the body.
  return HttpAnswer{got->status, std::move(got->body)};
}

}  // namespace

std::string query_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum must not get a negative value and ch >> 4 must stay within 0 to 15.
  // "a b/c" becomes a+b%2Fc.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(char(ch));
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

std::string encode_form(const Form& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out.push_back('&');
    out += query_escape(k);
    out.push_back('=');
    out += query_escape(v);
  }
  return out;
}

Result<HttpAnswer> get(const std::string& url, const CallContext& ctx, const HttpOptions& opt) {
  return perform(url, nullptr, {}, ctx, opt);
}

Result<HttpAnswer> post_form(const std::string& url, const Form& form, std::string_view basic_user,
                             std::string_view basic_password, const CallContext& ctx,
                             const HttpOptions& opt) {
  const std::string body = encode_form(form);
  std::string basic;
  // Both halves are escaped before joining, so the one bare ":" is the separator: user "a:b" and
  // password "c d" give a%3Ab:c+d.
  if (!basic_user.empty()) basic = query_escape(basic_user) + ":" + query_escape(basic_password);
  return perform(url, &body, basic, ctx, opt);
}

}  // namespace zorvik::handlers::oidc
