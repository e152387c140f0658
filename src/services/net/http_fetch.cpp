/*
 * Sends outbound HTTP requests through libcurl in two ways: FetchDocument gathers the whole body
 * in memory, while FetchStream passes the status and each piece of the body to a sink as they
 * arrive. The first leaves redirects to curl; the second performs one transfer per hop, so that it
 * can vet the next address and decide which headers go there. Both build on the same option
 * helpers and a Transfer that carries the size limit and the context. The callbacks get raw
 * pointers to state on the fetching function's stack, which must outlive curl_easy_perform.
 */
#include "services/net/http_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/no_block.h"
#include "base/text.h"

namespace zorvik::services {

namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// What both fetches share while curl runs: the body limit and the context
// whose stop ends the transfer.
struct Transfer {
  // Must be set before the transfer starts, as on_progress dereferences it without a test.
  const CallContext* ctx = nullptr;
  size_t max = 0;  // 0: no limit
  size_t seen = 0;
  bool too_big = false;

  // Counts a piece and tells whether it may be kept. With max 10, pieces of 6 and 4 pass, while 6
  // and 6 make seen 12 and set too_big. The flag stays for transfer_error, because curl itself
  // reports just a failed write.
  bool take(size_t n) {
    seen += n;
    if (max != 0 && seen > max) too_big = true;
    return !too_big;
  }
};

struct Sink {
  Transfer transfer;
  std::string body;
};

// Returning fewer bytes than were offered makes curl abort the transfer. The piece that crosses
// the limit is not appended, so body does not grow past max.
size_t on_data(char* p, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  if (!sink->transfer.take(size * n)) return 0;
  sink->body.append(p, size * n);
  return size * n;
}

// Here user is the Transfer itself, not the Sink or Stream around it. A non-zero result ends the
// transfer with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->done() ? 1 : 0;
}

// The local static makes curl_global_init run once, even when several threads make their first
// request together.
void curl_init_once() {
  static const bool init = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)init;
}

// The options every request of ours carries; headers stay the caller's to set.
void common_options(CURL* c, const std::string& url, const CallContext& ctx,
                    const FetchOptions& opt, Transfer* transfer) {
  // Set for the first address and for redirects, so that with https_only curl does not follow a
  // redirect down to plain http.
  const char* protocols = opt.https_only ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // Keeps curl from using signals for its timeouts, which does not go with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The stop of the context (the client left) ends the transfer.
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // The time left is worked out afresh on each call, so the hops of a FetchStream share one
  // deadline. The minimum of 1 matters because curl reads 0 as "no timeout": 0.4 ms left would be
  // cast to 0.
  if (ctx.deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *ctx.deadline - CallContext::Clock::now());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(left.count(), 1)));
  }
  if (!opt.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opt.ca_file.c_str());
}

// curl keeps a pointer to the body rather than a copy, so opt must live until the transfer ends.
// The explicit size lets a body contain zero bytes. CUSTOMREQUEST replaces the method's name and
// nothing else, which is why it can sit on top of POST.
void method_options(CURL* c, const FetchOptions& opt) {
  if (opt.post_body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, opt.post_body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(opt.post_body->size()));
  }
  if (!opt.method.empty()) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, opt.method.c_str());
}

// curl_slist_append returns the head of the list, so ownership is released to it and taken back
// each time. No headers gives a null list.
std::unique_ptr<curl_slist, SlistFree> header_list(const FetchOptions& opt) {
  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const auto& h : opt.headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));
  return headers;
}

// The size limit is tested first, as curl's own code would show a write error. curl's timer can
// fire before the context counts as done; the fixed text covers that case.
Error transfer_error(CURLcode rc, const Transfer& t, const CallContext& ctx) {
  if (t.too_big) return Error("answer larger than " + std::to_string(t.max >> 20) + " MiB");
  if (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT)
    return Error(std::string(ctx.done() ? ctx.reason() : "context deadline exceeded"),
                 ErrorKind::kTimeout);
  return Error(std::string(curl_easy_strerror(rc)), ErrorKind::kUnavailable);
}

// "scheme://host:port" in lower case; empty when url does not parse.
std::string origin_of(const std::string& url) {
  // The parts are joined with "|", as in "https|h|443|", and the result is meant for comparison
  // with another one. CURLU_DEFAULT_PORT fills in the scheme's port, so an address with ":443" and
  // one without it match under https.
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string out;
  for (auto [part, flags] : {std::pair{CURLUPART_SCHEME, 0u}, {CURLUPART_HOST, 0u},
                             {CURLUPART_PORT, unsigned(CURLU_DEFAULT_PORT)}}) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, flags) != CURLUE_OK) return {};
    out.append(text::to_lower_ascii(v)).append("|");
    curl_free(v);
  }
  return out;
}

// State of one hop; FetchStream creates a new one for each, so the flags and the byte count start
// over.
struct Stream {
  Transfer transfer;
  CURL* curl = nullptr;
  const StreamSink* sink = nullptr;
  bool follow = true;
  std::string location;      // of the hop's answer, as sent
  bool redirecting = false;  // this hop's answer is a redirect we follow
  bool status_sent = false;
  bool stopped = false;  // the sink said no
};

bool is_redirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The address a Location value names, resolved against the hop's URL;
// empty when it does not parse.
std::string resolve(const std::string& base, const std::string& location) {
  // Setting a second URL on the same handle makes curl resolve it against the first: from path
  // "/a/b" the location "c" leads to "/a/c" on the same host, while an absolute one replaces
  // everything.
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
    return {};
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return {};
  std::string url = out;
  curl_free(out);
  return url;
}

// The end of a hop's header block decides: a redirect we follow, or the
// answer whose status the sink hears now (interim 1xx answers pass).
size_t on_stream_header(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Stream*>(user);
  const std::string_view line(p, size * n);
  // A status line opens a new header block, so a Location from an interim answer does not carry
  // over.
  if (line.starts_with("HTTP/")) s->location.clear();
  if (text::starts_with_ci(line, "location:"))
    s->location = std::string(text::trim_space(line.substr(9)));
  if (line != "\r\n" && line != "\n") return size * n;
  long code = 0;
  curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &code);
  // Once a block has been decided, later blank lines change nothing, so the sink hears one status
  // at most.
  if (code < 200 || s->status_sent || s->redirecting) return size * n;
  // A redirect code without a Location cannot be followed and goes to the sink as an ordinary
  // answer.
  if (s->follow && is_redirect(code) && !s->location.empty()) {
    s->redirecting = true;
    return size * n;
  }
  s->status_sent = true;
  if (s->sink->on_status && !s->sink->on_status(int(code))) {
    // Tells the sink's refusal apart from a real write error, as curl reports both the same way.
    s->stopped = true;
    return 0;
  }
  return size * n;
}

size_t on_stream_data(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Stream*>(user);
  // Claimed as consumed so that curl finishes the hop normally; it counts neither towards the
  // limit nor reaches the sink.
  if (s->redirecting) return size * n;  // the redirect's own page is not wanted
  if (!s->transfer.take(size * n)) return 0;
  if (s->sink->on_piece && !s->sink->on_piece(std::string_view(p, size * n))) {
    s->stopped = true;
    return 0;
  }
  return size * n;
}

}  // namespace

// An HTTP error status is not a failure here: a 404 comes back as a document with its status, and
// just transfers that did not complete return an error.
Result<FetchedDocument> FetchDocument(const std::string& url, const CallContext& ctx,
                                      const FetchOptions& opt) {
  curl_init_once();
  if (ctx.done()) return fail(std::string(ctx.reason()), ErrorKind::kTimeout);
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail("curl: init failed");
  CURL* c = curl.get();
  Sink sink{.transfer = {.ctx = &ctx, .max = opt.max_body}};
  common_options(c, url, ctx, opt, &sink.transfer);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, opt.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  auto headers = header_list(opt);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // curl does not copy its lists, so pins and headers have to stay alive until the transfer is
  // over.
  std::unique_ptr<curl_slist, SlistFree> pins;
  for (const auto& r : opt.resolve) pins.reset(curl_slist_append(pins.release(), r.c_str()));
  if (pins) curl_easy_setopt(c, CURLOPT_RESOLVE, pins.get());
  method_options(c, opt);
  noblock::AssertMayBlock("outbound request");
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return fail(transfer_error(rc, sink.transfer, ctx));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return FetchedDocument{int(status), std::move(sink.body)};
}

// check sees the redirect targets but not first_url, which the caller has to vet before the call.
// One curl handle serves all hops, so options persist between them and whatever may differ is set
// again in each turn.
Status FetchStream(const std::string& first_url, const CallContext& ctx, const FetchOptions& opt,
                   const StreamSink& sink, const RedirectCheck& check) {
  curl_init_once();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail("curl: init failed");
  CURL* c = curl.get();
  const std::string home = origin_of(first_url);
  auto headers = header_list(opt);
  std::string url = first_url;
  bool post = opt.post_body.has_value();
  bool custom = !opt.method.empty();
  noblock::AssertMayBlock("outbound request");
  for (int hop = 0;; ++hop) {
    if (ctx.done()) return fail(std::string(ctx.reason()), ErrorKind::kTimeout);
    Stream s{.transfer = {.ctx = &ctx, .max = opt.max_body},
             .curl = c,
             .sink = &sink,
             .follow = opt.follow_redirects};
    common_options(c, url, ctx, opt, &s.transfer);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_stream_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &s);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_stream_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
    // A credential of the caller's is for the first URL's own service.
    const bool home_hop = hop == 0 || (!home.empty() && origin_of(url) == home);
    // The null pointer is needed: skipping the call would leave the previous hop's headers in
    // place on the shared handle.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, home_hop ? headers.get() : nullptr);
    if (post) {
      method_options(c, opt);
    } else {
      // HTTPGET undoes the POST of an earlier hop, and a null CUSTOMREQUEST removes its method
      // name.
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, custom ? opt.method.c_str() : nullptr);
    }
    const CURLcode rc = curl_easy_perform(c);
    // Asked before rc, since a stop by the sink also makes curl return an error.
    if (s.stopped) return fail(kStoppedByReader);
    if (rc != CURLE_OK) return fail(transfer_error(rc, s.transfer, ctx));
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    if (!s.redirecting) {
      // An answer without a header block of its own: the status comes last.
      if (!s.status_sent && sink.on_status && !sink.on_status(int(code)))
        return fail(kStoppedByReader);
      return {};
    }
    // Hops count from 0, so five redirects are followed and a sixth fails: at hop 5 the test is 6
    // > 5.
    if (hop + 1 > 5) return fail("stopped after 5 redirects");
    std::string next_url = resolve(url, s.location);
    if (next_url.empty()) return fail("bad redirect address: " + s.location);
    if (check)
      if (auto st = check(next_url); !st) return st;
    // After a 303, or a 301 or 302 to a request with a body, the next hop is a plain GET without
    // body or custom method. 307 and 308 repeat the request as it was, and so does a 301 or 302
    // when there was no body.
    if (code == 303 || ((code == 301 || code == 302) && post)) {
      post = false;
      custom = false;
    }
    url = std::move(next_url);
  }
}

}  // namespace zorvik::services
