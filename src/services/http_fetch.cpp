/*
 * Fetches one document with libcurl on the calling thread. A Sink on the stack gathers the body
 * and is handed to both callbacks, so the size cap and the caller's context can each end the
 * transfer from inside. The cause is then read back from the Sink, the curl code and the context.
 */
#include "services/http_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace zorvik::services {

namespace {

constexpr size_t kMaxBody = 4u << 20;

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Sink {
  std::string body;
  bool too_big = false;
  const CallContext* ctx = nullptr;
};

// Taking fewer bytes than offered makes curl abort with a write error. A body of exactly 4 MiB
// still passes; one byte more sets too_big.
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

}  // namespace

Result<FetchedDocument> FetchDocument(const std::string& url, const CallContext& ctx) {
  static const bool init = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)init;
  if (ctx.done()) return fail(std::string(ctx.reason()), ErrorKind::kTimeout);
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail("curl: init failed");
  CURL* c = curl.get();
  Sink sink{.ctx = &ctx};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // The stop of the context (the client left) ends the transfer.
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  // Without this curl would not call on_progress at all.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (ctx.deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *ctx.deadline - CallContext::Clock::now());
    // Curl reads a timeout of 0 as no limit, so a deadline that ran out since the check above
    // becomes 1 ms.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(left.count(), 1)));
  }
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Asked first, because curl itself reports only a failed write.
    if (sink.too_big) return fail("answer larger than 4 MiB");
    if (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT)
      return fail(std::string(ctx.done() ? ctx.reason() : "context deadline exceeded"),
                  ErrorKind::kTimeout);
    return fail(std::string(curl_easy_strerror(rc)), ErrorKind::kUnavailable);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The HTTP status is left to the caller: a 404 is a success here, with its body.
  return FetchedDocument{int(status), std::move(sink.body)};
}

}  // namespace zorvik::services
