#include "services/net/http_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/no_block.h"

namespace zorvik::services {

namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Sink {
  std::string body;
  size_t max = 0;
  bool too_big = false;
  const CallContext* ctx = nullptr;
};

size_t on_data(char* p, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->body.size() + size * n > sink->max) {
    sink->too_big = true;
    return 0;
  }
  sink->body.append(p, size * n);
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Sink*>(user)->ctx->done() ? 1 : 0;
}

}  // namespace

Result<FetchedDocument> FetchDocument(const std::string& url, const CallContext& ctx,
                                      const FetchOptions& opt) {
  static const bool init = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)init;
  if (ctx.done()) return fail(std::string(ctx.reason()), ErrorKind::kTimeout);
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail("curl: init failed");
  CURL* c = curl.get();
  Sink sink{.max = opt.max_body, .ctx = &ctx};
  const char* protocols = opt.https_only ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, opt.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // The stop of the context (the client left) ends the transfer.
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (ctx.deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *ctx.deadline - CallContext::Clock::now());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(left.count(), 1)));
  }
  if (!opt.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opt.ca_file.c_str());
  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const auto& h : opt.headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (opt.post_body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, opt.post_body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(opt.post_body->size()));
  }
  if (!opt.method.empty()) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, opt.method.c_str());
  noblock::AssertMayBlock("outbound request");
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (sink.too_big)
      return fail("answer larger than " + std::to_string(opt.max_body >> 20) + " MiB");
    if (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT)
      return fail(std::string(ctx.done() ? ctx.reason() : "context deadline exceeded"),
                  ErrorKind::kTimeout);
    return fail(std::string(curl_easy_strerror(rc)), ErrorKind::kUnavailable);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return FetchedDocument{int(status), std::move(sink.body)};
}

}  // namespace zorvik::services
