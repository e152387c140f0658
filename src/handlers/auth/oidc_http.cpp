#include "handlers/auth/oidc_http.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

namespace zorvik::handlers::oidc {

namespace {

// Discovery documents, key sets and token answers are small; a provider
// that sends more is not one.
constexpr size_t kMaxBody = 1 << 20;

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Sink {
  std::string body;
  bool too_big = false;
  const CallContext* ctx = nullptr;
};

size_t on_data(char* p, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->body.size() + size * n > kMaxBody) {
    sink->too_big = true;
    return 0;
  }
  sink->body.append(p, size * n);
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Sink*>(user)->ctx->done() ? 1 : 0;
}

Result<HttpAnswer> perform(const std::string& url, const std::string* form, std::string_view basic,
                           const CallContext& ctx, const HttpOptions& opt) {
  static const bool init = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)init;
  if (ctx.done()) return fail(std::string(ctx.reason()), ErrorKind::kTimeout);
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail("curl: init failed");
  CURL* c = curl.get();
  Sink sink{.ctx = &ctx};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Provider endpoints are HTTPS; a redirect to anything else is refused.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (!opt.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opt.ca_file.c_str());
  if (ctx.deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *ctx.deadline - CallContext::Clock::now());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(left.count(), 1)));
  }
  std::unique_ptr<curl_slist, SlistFree> headers(
      curl_slist_append(nullptr, "Accept: application/json"));
  std::string auth;
  if (!basic.empty()) {
    // Standard base64 with padding (RFC 7617), not the URL alphabet.
    std::string b64(4 * ((basic.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                        reinterpret_cast<const unsigned char*>(basic.data()), int(basic.size()));
    b64.resize(size_t(n));
    auth = "Authorization: Basic " + b64;
  }
  if (form) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(form->size()));
    headers.reset(
        curl_slist_append(headers.release(), "Content-Type: application/x-www-form-urlencoded"));
  }
  if (!auth.empty()) headers.reset(curl_slist_append(headers.release(), auth.c_str()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (sink.too_big) return fail("answer larger than 1 MiB");
    if (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT)
      return fail(std::string(ctx.done() ? ctx.reason() : "context deadline exceeded"),
                  ErrorKind::kTimeout);
    return fail(std::string(curl_easy_strerror(rc)), ErrorKind::kUnavailable);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return HttpAnswer{int(status), std::move(sink.body)};
}

}  // namespace

std::string query_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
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
  if (!basic_user.empty()) basic = query_escape(basic_user) + ":" + query_escape(basic_password);
  return perform(url, &body, basic, ctx, opt);
}

}  // namespace zorvik::handlers::oidc
