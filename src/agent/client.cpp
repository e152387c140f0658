#include "agent/client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "agent/answer_pieces.h"
#include "agent/source_on_loop.h"
#include "base/io_wait.h"
#include "base/no_block.h"
#include "base/text.h"

namespace zorvik::agent {

void InitCurlOnce() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

namespace {


struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::optional<std::string> part(CURLUPart what) const {
    char* out = nullptr;
    if (curl_url_get(h, what, &out, 0) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// Host of a URL without brackets; nullopt when the URL does not parse.
std::optional<std::string> hostName(const UrlHandle& u) {
  auto host = u.part(CURLUPART_HOST);
  if (!host) return std::nullopt;
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    host = host->substr(1, host->size() - 2);
    // A zone makes it another address than "::1".
    if (auto zone = u.part(CURLUPART_ZONEID)) *host += "%" + *zone;
  }
  return host;
}

bool isLoopbackName(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

std::string hex(const unsigned char* p, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 15]);
  }
  return s;
}

std::optional<std::string> certDigest(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return std::nullopt;
  return hex(md, n);
}

// The verify callback runs inside the transfer on the calling thread;
// it leaves the reason of a refused certificate here so the call can name it.
thread_local std::string* t_tls_failure = nullptr;

int sslCtxIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

int verifyPinned(int /*preverify_ok*/, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* cfg =
      ssl ? static_cast<const TLSConfig*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), sslCtxIndex()))
          : nullptr;
  auto refuse = [&](std::string why) {
    if (t_tls_failure && t_tls_failure->empty()) *t_tls_failure = std::move(why);
    return 0;
  };
  if (!cfg) return refuse("agent TLS: pin configuration missing");
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf) return refuse("agent TLS: no certificate presented");
  auto got = certDigest(leaf);
  if (!got || *got != cfg->fingerprint) {
    return refuse("agent TLS: certificate fingerprint mismatch (expected " + cfg->fingerprint +
                  ")");
  }
  // The pin replaces chain, expiry and name checks.
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

CURLcode pinSslCtx(CURL*, void* sslctx, void* userptr) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set_ex_data(ctx, sslCtxIndex(), userptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyPinned);
  // The callback's failure slot lives only for the handshake of one call.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  return CURLE_OK;
}

// The leaf digest seen by FetchFingerprint's handshake, on the calling thread.
thread_local std::optional<std::string>* t_leaf_digest = nullptr;

int recordLeaf(int /*preverify_ok*/, X509_STORE_CTX* store) {
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf && t_leaf_digest && !*t_leaf_digest) *t_leaf_digest = certDigest(leaf);
  // Trust on first use: whatever is presented is accepted and reported.
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

CURLcode recordLeafSslCtx(CURL*, void* sslctx, void*) {
  SSL_CTX_set_verify(static_cast<SSL_CTX*>(sslctx), SSL_VERIFY_PEER, recordLeaf);
  return CURLE_OK;
}

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// What an error text carries of a failed answer, and one byte more to tell
// that it was cut.
void keepForErrorText(std::string& kept, std::string_view data) {
  if (kept.size() > kErrorTextBound) return;
  kept.append(data.substr(0, kErrorTextBound + 1 - kept.size()));
}

struct Exchange {
  bool sent = false;
  long status = 0;
  std::string body;  // of a failed answer, only what its error text carries
  Error failure;
  // A 2xx body goes to pieces, when set; its first error ends the transfer
  // and is kept here. Without pieces a 2xx body is not read by anyone.
  const PieceDecoder* pieces = nullptr;
  CURL* h = nullptr;
  std::optional<Error> decode_failure;
  // Past bound bytes the transfer ends, unless pieces bound themselves.
  size_t bound = kAnswerBound;
  bool pieces_bounded = false;
  size_t received = 0;
  bool stopped_at_bound = false;  // an unread success or a refusal, cut there
};

size_t takeBody(char* data, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  const std::string_view piece(data, size * n);
  long status = 0;
  curl_easy_getinfo(ex->h, CURLINFO_RESPONSE_CODE, &status);
  const bool decoded = ex->pieces && isSuccess(status);
  if (!(decoded && ex->pieces_bounded)) {
    ex->received += piece.size();
    if (ex->received > ex->bound) {
      // The rest is never read; the connection goes with the transfer.
      if (decoded)
        ex->decode_failure = Error::of(kErrAnswerTooLarge);
      else
        ex->stopped_at_bound = true;
      return 0;
    }
  }
  if (decoded) {
    if (auto st = (*ex->pieces)(piece, false); !st) {
      ex->decode_failure = st.error();
      return 0;  // ends the transfer: the rest is never read
    }
  } else if (!isSuccess(status)) {
    keepForErrorText(ex->body, piece);
  }
  return piece.size();
}

// The answer of a streamed upload (Client::sendStream).
struct Collected {
  Client::Reply* reply = nullptr;
  size_t bound = kAnswerBound;
  size_t received = 0;
  bool too_large = false;  // a 2xx answer passed the bound
  bool stopped_at_bound = false;
};

size_t collectBody(char* data, size_t size, size_t n, void* userp) {
  auto* got = static_cast<Collected*>(userp);
  const std::string_view piece(data, size * n);
  const bool ok = isSuccess(got->reply->answer.status);
  got->received += piece.size();
  if (got->received > got->bound) {
    (ok ? got->too_large : got->stopped_at_bound) = true;
    return 0;
  }
  if (ok)
    got->reply->body.append(piece);
  else
    keepForErrorText(got->reply->body, piece);
  return piece.size();
}

struct Outgoing {
  std::string_view method;
  std::string url;
  const std::string_view* body = nullptr;  // null: no body (unless source)
  std::string_view content_type;
  const BodySource* source = nullptr;  // streamed body of unknown length
};

size_t pullBody(char* buf, size_t size, size_t n, void* userp);

// The SourceOnLoop scopes of this thread's fibers, by fiber.
thread_local std::vector<std::pair<const void*, const SliceRunner*>> t_sources_on_loop;

// A multi handle and the connection it keeps alive between calls, used by
// one call at a time. libcurl does not support one connection cache shared
// by concurrent threads (a share handle with CURL_LOCK_DATA_CONNECT, even
// locked): with the agent resetting connections, one thread closed a
// cached connection while another was using it, and the process died in
// libcrypto. So a call takes a whole line, with whatever it keeps.
struct Line {
  CURLM* m = curl_multi_init();
  Line() {
    if (m) curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Line() {
    if (m) curl_multi_cleanup(m);
  }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
};

// The idle lines of one client. Shared with the transfers, which may end
// after their client (a body stream still open).
class Lines {
 public:
  // Enough for the callers of one agent at a busy moment; beyond this a
  // line ends with its call.
  static constexpr size_t kKept = 64;

  std::unique_ptr<Line> take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto l = std::move(idle_.back());
        idle_.pop_back();
        return l;
      }
    }
    return std::make_unique<Line>();
  }
  void give(std::unique_ptr<Line> l) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kKept) {
        idle_.push_back(std::move(l));
        return;
      }
    }
    // One too many: it closes here, outside the lock.
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Line>> idle_;
};

// One configured easy handle. Everything a call's options point at lives
// here, so it can run on another thread than the one that made it.
struct Transfer {
  CURL* h = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string url, method, auth, ctype;
  std::string_view body;
  const BodySource* source = nullptr;
  std::optional<Error> source_failure;
  std::string tls_failure;
  bool deadline_first = false;
  bool started = false;         // a request went out (see startOnce)
  bool resend_refused = false;  // libcurl would have sent it again
  CallContext ctx;
  std::atomic<bool> abort{false};  // the reader of a stream gave up
  // A source on an event loop's fiber (SourceOnLoop): the piece it gave
  // last, which the read callback hands out, pausing once it is used up.
  const SliceRunner* slices = nullptr;
  std::string pending;
  size_t pending_at = 0;
  bool pending_end = false;
  bool need_input = false;
  std::unique_ptr<Line> line;
  std::shared_ptr<Lines> home;  // where the line goes back; null: it ends here

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  virtual ~Transfer() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
    if (line && home) home->give(std::move(line));
  }

  CURLcode run() {
    if (slices) return perform_in_slices();
    t_tls_failure = &tls_failure;
    CURLcode rc = perform();
    t_tls_failure = nullptr;
    return rc;
  }

  // On a fiber: libcurl runs on a handler thread until it wants the next
  // piece of the source (the read callback pauses it) or is done; the
  // piece is then read here, where waiting for the client parks the fiber.
  CURLcode perform_in_slices() {
    CURLM* m = line ? line->m : nullptr;
    if (!m) return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(m, h) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode rc = CURLE_OK;
    bool done = false, resume = false;
    while (!done) {
      const bool ran = (*slices)([&] {
        t_tls_failure = &tls_failure;
        {
          std::stop_callback wake(ctx.stop, [m] { curl_multi_wakeup(m); });
          if (resume) {
            resume = false;
            curl_easy_pause(h, CURLPAUSE_CONT);
          }
          for (int running = 1;;) {
            if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
              rc = CURLE_FAILED_INIT;
              done = true;
              break;
            }
            if (running == 0) {
              int left = 0;
              while (CURLMsg* msg = curl_multi_info_read(m, &left))
                if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
              done = true;
              break;
            }
            if (need_input) break;
            if (ctx.stop.stop_requested()) {
              rc = CURLE_ABORTED_BY_CALLBACK;
              done = true;
              break;
            }
            curl_multi_poll(m, nullptr, 0, 1000, nullptr);
          }
        }
        t_tls_failure = nullptr;
      });
      if (!ran) {
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (done) break;
      need_input = false;
      pending.resize(size_t{64} << 10);
      pending_at = 0;
      auto got = (*source)(pending.data(), pending.size());
      if (!got) {
        source_failure = got.error();
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      pending.resize(std::min(*got, pending.size()));
      pending_end = pending.empty();
      if (ctx.stop.stop_requested()) {
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      resume = true;
    }
    curl_multi_remove_handle(m, h);
    return rc;
  }

  // The progress callback sees a stop only about once a second; a stop
  // callback wakes the wait at once, so a closed client connection frees
  // the agent's line without delay.
  CURLcode perform() {
    CURLM* m = line ? line->m : nullptr;
    if (!m) return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(m, h) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode rc = CURLE_OK;
    {
      std::stop_callback wake(ctx.stop, [m] { curl_multi_wakeup(m); });
      for (int running = 1;;) {
        if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
          rc = CURLE_FAILED_INIT;
          break;
        }
        if (running == 0) {
          int left = 0;
          while (CURLMsg* msg = curl_multi_info_read(m, &left))
            if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
          break;
        }
        if (ctx.stop.stop_requested()) {
          rc = CURLE_ABORTED_BY_CALLBACK;
          break;
        }
        curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      }
    }
    curl_multi_remove_handle(m, h);
    return rc;
  }

  Error failure(CURLcode rc) const {
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    ErrorKind kind = ErrorKind::kInternal;
    bool unreachable = false;
    if (!tls_failure.empty()) {
      text = tls_failure;
    } else if (source_failure) {
      return *source_failure;
    } else if ((rc == CURLE_ABORTED_BY_CALLBACK && resend_refused) || rc == CURLE_SEND_FAIL_REWIND) {
      // The second: a pulled body cannot be rewound for libcurl's re-send.
      text = "connection closed before an answer came; the request is not sent again";
    } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
      text = std::string(ctx.reason());
    } else if (rc == CURLE_OPERATION_TIMEDOUT && (deadline_first || ctx.done())) {
      text = "context deadline exceeded";
    } else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST) {
      kind = ErrorKind::kUnavailable;
      unreachable = true;
      if (os_errno == ECONNREFUSED) text += ": connection refused";
    }
    Error e(std::move(text), kind);
    // Sent, and neither a refusal nor a whole answer came back.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (started && tls_failure.empty() && (status == 0 || isSuccess(status)))
      return e.marked(kErrNoAnswer);
    if (unreachable) return e.marked(kErrUnreachable);
    return e;
  }
};

// Called by curl at least once a second, also while the line is quiet.
int checkContext(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<const Transfer*>(userp);
  return t->abort.load() || t->ctx.done() ? 1 : 0;
}

size_t pullBody(char* buf, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->slices) {
    if (t->pending_at < t->pending.size()) {
      const size_t k = std::min(t->pending.size() - t->pending_at, size * n);
      std::memcpy(buf, t->pending.data() + t->pending_at, k);
      t->pending_at += k;
      return k;
    }
    if (t->pending_end) return 0;
    t->need_input = true;
    return CURL_READFUNC_PAUSE;
  }
  auto got = (*t->source)(buf, size * n);
  if (!got) {
    t->source_failure = got.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*got, size * n);
}

// Called before each request libcurl makes for the transfer. A second one
// is libcurl's own re-send on a new connection after a kept one died before
// the answer's first byte (no option turns that off); the agent may have
// acted on the first.
int startOnce(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->started) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->started = true;
  return CURL_PREREQFUNC_OK;
}

// A read is sent again as libcurl likes; a call that may change something
// on the agent is sent once.
bool sentOnce(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

}  // namespace

struct Client::Impl {
  // The standard client's kept connections, each on its own line; nothing
  // of libcurl's is shared between lines.
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();

  Status setup(Transfer& t, const Client& c, const CallContext& ctx, Which which,
               const Outgoing& out);
  Exchange perform(const Client& c, const CallContext& ctx, Which which, const Outgoing& out,
                   const PieceDecoder* pieces = nullptr, bool pieces_bounded = false);
  // The JSON call: retries only failed connections.
  Status exchange(const Client& c, const CallContext& ctx, Which which, std::string_view method,
                  std::string_view path, const std::optional<JSONBody>& body,
                  const PieceDecoder* pieces, bool pieces_bounded);
};

Status Client::Impl::setup(Transfer& t, const Client& c, const CallContext& ctx, Which which,
                           const Outgoing& out) {
  // A source on a fiber waits there; the rest runs on handler threads.
  t.slices = out.source ? CurrentSourceOnLoop() : nullptr;
  if (!t.slices) noblock::AssertMayBlock("agent transfer");
  t.ctx = ctx;
  if (auto why = ctx.reason(); !why.empty()) return fail(std::string(why));
  auto limit = c.timeout(which);
  if (ctx.deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*ctx.deadline -
                                                             CallContext::Clock::now());
    if (left < limit) {
      limit = std::max(std::chrono::milliseconds(1), left);
      t.deadline_first = true;
    }
  }
  t.h = curl_easy_init();
  if (!t.h) return fail("curl: cannot create a transfer");
  CURL* h = t.h;
  t.url = out.url;
  t.method = std::string(out.method);
  curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // No connect limit of its own: the whole-exchange limit covers it.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &checkContext);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  switch (c.tls_.mode) {
    case TLSMode::kNoVerify:
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
      break;
    case TLSMode::kPinned:
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &pinSslCtx);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<TLSConfig*>(&c.tls_));
      break;
    case TLSMode::kSystemCA:
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
      break;
  }

  if (which == Which::kStandard) {
    t.line = lines->take();
    t.home = lines;
  } else {
    t.line = std::make_unique<Line>();
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }

  bool with_body = out.body || out.source;
  t.auth = "Authorization: Bearer " + c.token_;
  t.headers = curl_slist_append(t.headers, t.auth.c_str());
  t.ctype = with_body ? "Content-Type: " + std::string(out.content_type) : "Content-Type:";
  t.headers = curl_slist_append(t.headers, t.ctype.c_str());
  t.headers = curl_slist_append(t.headers, "Accept:");
  t.headers = curl_slist_append(t.headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers);

  if (out.source) {
    t.source = out.source;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, t.method.c_str());
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &pullBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
  } else if (out.body) {
    t.body = *out.body;
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, t.method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, t.body.data());
  } else if (t.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (t.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, t.method.c_str());
    if (t.method == "POST" || t.method == "PUT" || t.method == "PATCH") {
      // An empty body with its length, as HTTP/1.1 servers expect.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
  }
  if (sentOnce(t.method)) {
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &startOnce);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  }
  return {};
}

Exchange Client::Impl::perform(const Client& c, const CallContext& ctx, Which which,
                               const Outgoing& out, const PieceDecoder* pieces,
                               bool pieces_bounded) {
  Exchange ex;
  Transfer t;
  if (auto st = setup(t, c, ctx, which, out); !st) {
    ex.failure = st.error();
    return ex;
  }
  ex.pieces = pieces;
  ex.pieces_bounded = pieces_bounded;
  ex.bound = c.answerBound();
  ex.h = t.h;
  curl_easy_setopt(t.h, CURLOPT_WRITEFUNCTION, &takeBody);
  curl_easy_setopt(t.h, CURLOPT_WRITEDATA, &ex);
  CURLcode rc = t.run();
  if (ex.decode_failure || ex.stopped_at_bound) {
    ex.sent = true;
    curl_easy_getinfo(t.h, CURLINFO_RESPONSE_CODE, &ex.status);
  } else if (rc == CURLE_OK) {
    ex.sent = true;
    curl_easy_getinfo(t.h, CURLINFO_RESPONSE_CODE, &ex.status);
  } else {
    ex.failure = t.failure(rc);
  }
  return ex;
}

EnvLookup processEnv() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::chrono::hours longOpTimeout(const EnvLookup& env) {
  constexpr std::chrono::hours kDefault{12};
  auto raw = env ? env("ZORVIK_LONG_OP_TIMEOUT_HOURS") : std::nullopt;
  if (!raw) return kDefault;
  auto n = text::parse_int(text::trim_space(*raw));
  if (!n || *n < 1 || *n > 48) return kDefault;
  return std::chrono::hours(*n);
}

std::string normaliseFingerprint(std::string_view fp) {
  std::string out;
  out.reserve(fp.size());
  for (char ch : fp) {
    if (ch == ':') continue;
    out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
  }
  return out;
}

TLSConfig buildTLSConfig(std::string_view base_url, std::string_view fingerprint) {
  UrlHandle u;
  std::string url(base_url);
  if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    if (auto host = hostName(u); host && isLoopbackName(*host)) return {TLSMode::kNoVerify, {}};
  }
  if (!fingerprint.empty()) return {TLSMode::kPinned, normaliseFingerprint(fingerprint)};
  return {TLSMode::kSystemCA, {}};
}

std::shared_ptr<Client> NewClient(std::string base_url, std::string token,
                                  std::string_view fingerprint, ClientOptions options) {
  InitCurlOnce();
  std::shared_ptr<Client> c(new Client());
  c->tls_ = buildTLSConfig(base_url, fingerprint);
  c->base_url_ = std::move(base_url);
  c->token_ = std::move(token);
  EnvLookup env = options.env ? options.env : processEnv();
  c->standard_timeout_ = options.standard_timeout.value_or(kStandardTimeout);
  c->long_timeout_ = options.long_timeout.value_or(longOpTimeout(env));
  c->answer_bound_ = options.answer_bound.value_or(kAnswerBound);
  c->sleep_ = options.sleep ? std::move(options.sleep)
                            : Sleeper([](const CallContext& ctx, std::chrono::milliseconds d) {
                                return ctx.wait_for(d);
                              });
  c->demo_mode_ = options.demo_mode;
  c->impl_ = std::make_unique<Client::Impl>();
  return c;
}

Client::~Client() = default;

namespace {
Status checkURL(const std::string& url) {
  UrlHandle u;
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return fail(std::string("parse \"") + url + "\": " + curl_url_strerror(rc));
  }
  return {};
}

std::string executeContext(std::string_view method, std::string_view path) {
  std::string s = "agent: execute request ";
  s.append(method).append(" ").append(path);
  return s;
}
}  // namespace

Status Client::doJSONWith(const CallContext& ctx, Which which, std::string_view method,
                          std::string_view path, const std::optional<JSONBody>& body,
                          const Decoder& result) const {
  if (!result) return impl_->exchange(*this, ctx, which, method, path, body, nullptr, false);
  // The whole body for a decoder that wants it so, within the answer bound.
  std::string whole;
  const PieceDecoder gather = [&](std::string_view piece, bool end) -> Status {
    whole.append(piece);
    if (!end) return {};
    return result(whole);
  };
  return impl_->exchange(*this, ctx, which, method, path, body, &gather, false);
}

Status Client::doJSONPieces(const CallContext& ctx, Which which, std::string_view method,
                            std::string_view path, const std::optional<JSONBody>& body,
                            const PieceDecoder& pieces) const {
  return impl_->exchange(*this, ctx, which, method, path, body, pieces ? &pieces : nullptr, true);
}

Status Client::Impl::exchange(const Client& c, const CallContext& ctx, Which which,
                              std::string_view method, std::string_view path,
                              const std::optional<JSONBody>& body, const PieceDecoder* pieces,
                              bool pieces_bounded) {
  // Our JSON writer has no failure mode (NaN is written as null), so the
  // body is ready as given; "agent: marshal request body" cannot arise.
  std::string url = c.base_url_ + std::string(path);
  std::string_view bytes = body ? std::string_view(body->bytes) : std::string_view();
  Outgoing out{method, url, body ? &bytes : nullptr, "application/json"};
  for (size_t attempt = 0;; ++attempt) {
    if (auto st = checkURL(url); !st) return fail(st.error().wrap("agent: build request"));
    Exchange ex = perform(c, ctx, which, out, pieces, pieces_bounded);
    if (ex.decode_failure) return fail(ex.decode_failure->wrap("agent: decode response"));
    if (!ex.sent) {
      if (attempt < dialRetryDelays.size() && isDialError(ex.failure)) {
        if (c.sleep_(ctx, dialRetryDelays[attempt])) continue;
      }
      return fail(ex.failure.wrap(executeContext(method, path)));
    }
    if (isSuccess(ex.status)) {
      if (pieces) {
        if (auto st = (*pieces)({}, true); !st)
          return fail(st.error().wrap("agent: decode response"));
      }
      return {};
    }
    return fail(statusError(method, path, static_cast<int>(ex.status), ex.body));
  }
}

Status Client::DoJSON(const CallContext& ctx, std::string_view method, std::string_view path,
                      std::optional<JSONBody> body, Decoder result) const {
  return doJSONWith(ctx, Which::kStandard, method, path, body, result);
}

Status Client::DoJSONLong(const CallContext& ctx, std::string_view method, std::string_view path,
                          std::optional<JSONBody> body, Decoder result) const {
  return doJSONWith(ctx, Which::kLong, method, path, body, result);
}

Status Client::DoRaw(const CallContext& ctx, std::string_view method, std::string_view path,
                     std::optional<JSONBody> body, Decoder result) const {
  return doJSONWith(ctx, Which::kStandard, method, path, body, result);
}

Status Client::doRaw(const CallContext& ctx, std::string_view method, std::string_view path,
                     std::string_view bytes) const {
  std::string url = base_url_ + std::string(path);
  if (auto st = checkURL(url); !st) return fail(st.error().wrap("agent: create request"));
  Outgoing out{method, url, &bytes, "application/octet-stream"};
  Exchange ex = impl_->perform(*this, ctx, Which::kLong, out);
  if (!ex.sent) {
    std::string where = "agent: request ";
    where.append(method).append(" ").append(path);
    return fail(ex.failure.wrap(where));
  }
  if (ex.status < 400) return {};
  return fail(statusError(method, path, static_cast<int>(ex.status), ex.body));
}

std::string Answer::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::iequals_ascii(k, name)) return v;
  }
  return {};
}

Result<std::string> BodyStream::readAll() {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > kAnswerBound) return fail(kErrAnswerTooLarge);
    out.append(buf, *n);
  }
}

namespace {

// Header lines of the final answer; an interim 1xx answer starts over.
void takeHeaderLine(Answer& a, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    a.headers.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto code = text::parse_int(line.substr(sp + 1, 3));
      a.status = code ? static_cast<int>(*code) : 0;
    }
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  a.headers.emplace_back(std::string(line.substr(0, colon)),
                         std::string(text::trim_space(line.substr(colon + 1))));
}

size_t collectHeader(char* data, size_t size, size_t n, void* userp) {
  takeHeaderLine(*static_cast<Answer*>(userp), std::string_view(data, size * n));
  return size * n;
}

// The producer side runs the transfer on its own thread and hands the
// body over through a bounded buffer, so a slow reader slows the agent
// down instead of filling memory.
class CurlBodyStream final : public BodyStream {
 public:
  static constexpr size_t kBuffer = 256 * 1024;

  explicit CurlBodyStream(std::unique_ptr<Transfer> t) : t_(std::move(t)) {
    curl_easy_setopt(t_->h, CURLOPT_HEADERFUNCTION, &CurlBodyStream::onHeader);
    curl_easy_setopt(t_->h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(t_->h, CURLOPT_WRITEFUNCTION, &CurlBodyStream::onBody);
    curl_easy_setopt(t_->h, CURLOPT_WRITEDATA, this);
  }
  ~CurlBodyStream() override { close(); }

  void start() {
    thread_ = std::thread([this] {
      CURLcode rc = t_->run();
      std::lock_guard lock(mu_);
      if (rc != CURLE_OK && !closed_) failure_ = t_->failure(rc);
      finished_ = true;
      cv_.notify_all();
    });
  }

  // Waits for the end of the answer's header; the error when none came.
  Status awaitHeader() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return header_done_ || finished_; });
    if (!header_done_) return fail(failure_.value_or(Error("agent: no answer")));
    return {};
  }

  const Answer& answer() const override { return answer_; }

  Result<size_t> read(char* buf, size_t cap) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !pending_.empty() || finished_ || closed_; });
    if (closed_) return fail("agent: read of a closed answer body");
    if (!pending_.empty()) {
      size_t n = std::min(cap, pending_.size());
      std::memcpy(buf, pending_.data(), n);
      pending_.erase(0, n);
      cv_.notify_all();
      return n;
    }
    if (failure_) return fail(*failure_);
    return size_t{0};
  }

  void close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    t_->abort = true;
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  static size_t onHeader(char* data, size_t size, size_t n, void* userp) {
    auto* self = static_cast<CurlBodyStream*>(userp);
    std::string_view line(data, size * n);
    std::lock_guard lock(self->mu_);
    if (line == "\r\n" || line == "\n") {
      if (self->answer_.status >= 200) {
        self->header_done_ = true;
        self->cv_.notify_all();
      }
    } else if (!self->header_done_) {
      takeHeaderLine(self->answer_, line);
    }
    return size * n;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* userp) {
    auto* self = static_cast<CurlBodyStream*>(userp);
    std::unique_lock lock(self->mu_);
    self->cv_.wait(lock, [self] { return self->pending_.size() < kBuffer || self->closed_; });
    if (self->closed_) return 0;  // the reader gave up: end the transfer
    self->pending_.append(data, size * n);
    self->cv_.notify_all();
    return size * n;
  }

  std::unique_ptr<Transfer> t_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  Answer answer_;
  std::string pending_;
  std::optional<Error> failure_;
  bool header_done_ = false;
  bool finished_ = false;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<BodyStream>> Client::openStream(const CallContext& ctx, Which which,
                                                       std::string_view method,
                                                       std::string_view path,
                                                       std::optional<JSONBody> body) const {
  std::string url = base_url_ + std::string(path);
  if (auto st = checkURL(url); !st) return fail(st.error());
  // The body bytes must outlive the transfer thread: kept beside it.
  struct Owned : Transfer {
    std::optional<JSONBody> json;
    std::string_view view;
  };
  auto t = std::make_unique<Owned>();
  t->json = std::move(body);
  if (t->json) t->view = t->json->bytes;
  Outgoing out{method, url, t->json ? &t->view : nullptr, "application/json"};
  if (auto st = impl_->setup(*t, *this, ctx, which, out); !st) return fail(st.error());
  auto stream = std::make_unique<CurlBodyStream>(std::move(t));
  stream->start();
  if (auto st = stream->awaitHeader(); !st) return fail(st.error());
  return std::unique_ptr<BodyStream>(std::move(stream));
}

Result<Client::Reply> Client::sendStream(const CallContext& ctx, Which which,
                                         std::string_view method, std::string_view path,
                                         std::string_view content_type, BodySource source) const {
  std::string url = base_url_ + std::string(path);
  if (auto st = checkURL(url); !st) return fail(st.error());
  Outgoing out{method, url, nullptr, content_type, &source};
  Transfer t;
  if (auto st = impl_->setup(t, *this, ctx, which, out); !st) return fail(st.error());
  Reply reply;
  Collected got{.reply = &reply, .bound = answer_bound_};
  curl_easy_setopt(t.h, CURLOPT_HEADERFUNCTION, &collectHeader);
  curl_easy_setopt(t.h, CURLOPT_HEADERDATA, &reply.answer);
  curl_easy_setopt(t.h, CURLOPT_WRITEFUNCTION, &collectBody);
  curl_easy_setopt(t.h, CURLOPT_WRITEDATA, &got);
  CURLcode rc = t.run();
  if (got.too_large) return fail(kErrAnswerTooLarge);
  if (rc != CURLE_OK && !got.stopped_at_bound) return fail(t.failure(rc));
  long status = 0;
  curl_easy_getinfo(t.h, CURLINFO_RESPONSE_CODE, &status);
  reply.answer.status = static_cast<int>(status);
  return reply;
}

std::string answerText(std::string_view body) {
  if (body.size() <= kErrorTextBound) return std::string(body);
  size_t cut = kErrorTextBound;
  // Not inside a character: the text goes into JSON answers and log lines.
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  std::string s(body.substr(0, cut));
  s.append("…(cut)");
  return s;
}

Error statusError(std::string_view method, std::string_view path, int status,
                  std::string_view body) {
  std::string s = "agent: request ";
  s.append(method).append(" ").append(path).append(" returned HTTP ");
  s.append(std::to_string(status)).append(": ").append(answerText(body));
  return Error::http(std::move(s), status);
}

bool isDialError(const Error& e) {
  return e.is(ErrorKind::kUnavailable) && e.http_status() == 0;
}

bool isAgentAuthError(const Error& e) {
  const std::string& m = e.message();
  return m.find("returned HTTP 401") != std::string::npos ||
         m.find("returned HTTP 403") != std::string::npos;
}

bool isAgentAuthError(const Status& s) { return !s && isAgentAuthError(s.error()); }

Result<std::string> fingerprintDialAddress(std::string_view agent_url) {
  UrlHandle u;
  std::string url(agent_url);
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return fail(std::string("parse agent URL: ") + curl_url_strerror(rc));
  }
  auto scheme = u.part(CURLUPART_SCHEME);
  if (!scheme || *scheme != "https") return std::string();
  auto host = hostName(u);
  if (!host || isLoopbackName(*host)) return std::string();
  auto address = u.part(CURLUPART_HOST).value_or("");
  address += ":" + u.part(CURLUPART_PORT).value_or("443");
  return address;
}

Result<std::string> FetchFingerprint(std::string_view agent_url) {
  InitCurlOnce();
  auto address = fingerprintDialAddress(agent_url);
  if (!address || address->empty()) return address;

  CURL* h = curl_easy_init();
  if (!h) return fail("TLS dial " + *address + ": curl: cannot create a transfer");
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string url = "https://" + *address + "/";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &recordLeafSslCtx);
  // One limit for connecting and the handshake together.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  std::optional<std::string> digest;
  t_leaf_digest = &digest;
  CURLcode rc = curl_easy_perform(h);
  t_leaf_digest = nullptr;
  if (rc != CURLE_OK) {
    std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    curl_easy_cleanup(h);
    return fail(Error("TLS dial " + *address + ": " + cause,
                      rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST
                          ? ErrorKind::kUnavailable
                          : ErrorKind::kInternal));
  }
  curl_easy_cleanup(h);
  if (!digest) return fail("agent at " + *address + " presented no TLS certificates");
  return *digest;
}

SourceOnLoop::SourceOnLoop(SliceRunner run) : run_(std::move(run)), fiber_(iowait::current()) {
  if (fiber_) t_sources_on_loop.emplace_back(fiber_, &run_);
}

SourceOnLoop::~SourceOnLoop() {
  if (!fiber_) return;
  auto& v = t_sources_on_loop;
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it->second == &run_) {
      v.erase(it);
      break;
    }
}

const SliceRunner* CurrentSourceOnLoop() {
  const void* fiber = iowait::current();
  if (!fiber) return nullptr;
  for (const auto& [f, run] : t_sources_on_loop)
    if (f == fiber) return run;
  return nullptr;
}

}  // namespace zorvik::agent
