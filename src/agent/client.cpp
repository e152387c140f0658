#include "agent/client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/process.h"
#include "base/text.h"

namespace zorvik::agent {

namespace {

void initCurlOnce() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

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

// The verify callback runs inside curl_easy_perform on the calling thread;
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

size_t collectBody(char* data, size_t size, size_t n, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * n);
  return size * n;
}

int checkContext(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const CallContext*>(userp)->done() ? 1 : 0;
}

struct Exchange {
  bool sent = false;
  long status = 0;
  std::string body;
  Error failure;
};

struct Outgoing {
  std::string_view method;
  std::string url;
  const std::string_view* body = nullptr;  // null: no body
  std::string_view content_type;
};

}  // namespace

struct Client::Impl {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Impl() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Impl() { curl_share_cleanup(share); }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Impl*>(userp)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<Impl*>(userp)->locks[data].unlock();
  }

  Exchange perform(const Client& c, const CallContext& ctx, Which which, const Outgoing& out);
};

Exchange Client::Impl::perform(const Client& c, const CallContext& ctx, Which which,
                               const Outgoing& out) {
  Exchange ex;
  if (auto why = ctx.reason(); !why.empty()) {
    ex.failure = Error(std::string(why));
    return ex;
  }
  auto limit = c.timeout(which);
  bool deadline_first = false;
  if (ctx.deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*ctx.deadline -
                                                             CallContext::Clock::now());
    if (left < limit) {
      limit = std::max(std::chrono::milliseconds(1), left);
      deadline_first = true;
    }
  }

  CURL* h = curl_easy_init();
  if (!h) {
    ex.failure = Error("curl: cannot create a transfer");
    return ex;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string method(out.method);
  curl_easy_setopt(h, CURLOPT_URL, out.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // No connect limit of its own: the whole-exchange limit covers it.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  // Idle connections kept for reuse; the default (a few) would close some
  // whenever several callers share one agent.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 64L);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &checkContext);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex.body);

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
    curl_easy_setopt(h, CURLOPT_SHARE, share);
  } else {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }

  curl_slist* headers = nullptr;
  std::string auth = "Authorization: Bearer " + c.token_;
  headers = curl_slist_append(headers, auth.c_str());
  std::string ctype = out.body ? "Content-Type: " + std::string(out.content_type) : "Content-Type:";
  headers = curl_slist_append(headers, ctype.c_str());
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  if (out.body) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(out.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, out.body->data());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || method == "PUT" || method == "PATCH") {
      // An empty body with its length, as HTTP/1.1 servers expect.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
  }

  std::string tls_failure;
  t_tls_failure = &tls_failure;
  CURLcode rc = curl_easy_perform(h);
  t_tls_failure = nullptr;

  if (rc == CURLE_OK) {
    ex.sent = true;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.status);
  } else {
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    std::string code;
    if (!tls_failure.empty()) {
      text = tls_failure;
    } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
      text = std::string(ctx.reason());
    } else if (rc == CURLE_OPERATION_TIMEDOUT && (deadline_first || ctx.done())) {
      text = "context deadline exceeded";
    } else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST) {
      code = std::string(kDialCode);
      if (os_errno == ECONNREFUSED) text += ": connection refused";
    }
    ex.failure = Error(std::move(text), std::move(code));
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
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
  initCurlOnce();
  std::shared_ptr<Client> c(new Client());
  c->tls_ = buildTLSConfig(base_url, fingerprint);
  c->base_url_ = std::move(base_url);
  c->token_ = std::move(token);
  EnvLookup env = options.env ? options.env : processEnv();
  c->standard_timeout_ = options.standard_timeout.value_or(kStandardTimeout);
  c->long_timeout_ = options.long_timeout.value_or(longOpTimeout(env));
  c->sleep_ = options.sleep ? std::move(options.sleep)
                            : Sleeper([](const CallContext& ctx, std::chrono::milliseconds d) {
                                return ctx.wait_for(d);
                              });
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
  // Our JSON writer has no failure mode (NaN is written as null), so the
  // body is ready as given; "agent: marshal request body" cannot arise.
  std::string url = base_url_ + std::string(path);
  std::string_view bytes = body ? std::string_view(body->bytes) : std::string_view();
  Outgoing out{method, url, body ? &bytes : nullptr, "application/json"};
  for (size_t attempt = 0;; ++attempt) {
    if (auto st = checkURL(url); !st) return fail(st.error().wrap("agent: build request"));
    Exchange ex = impl_->perform(*this, ctx, which, out);
    if (!ex.sent) {
      if (attempt < dialRetryDelays.size() && isDialError(ex.failure)) {
        if (sleep_(ctx, dialRetryDelays[attempt])) continue;
      }
      return fail(ex.failure.wrap(executeContext(method, path)));
    }
    if (ex.status >= 200 && ex.status <= 299) {
      if (result) {
        if (auto st = result(ex.body); !st) {
          return fail(st.error().wrap("agent: decode response"));
        }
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

Error statusError(std::string_view method, std::string_view path, int status,
                  std::string_view body) {
  std::string s = "agent: request ";
  s.append(method).append(" ").append(path).append(" returned HTTP ");
  s.append(std::to_string(status)).append(": ").append(body);
  return Error(std::move(s), std::to_string(status));
}

bool isDialError(const Error& e) { return e.code() == kDialCode; }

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
  initCurlOnce();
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
                          ? std::string(kDialCode)
                          : std::string()));
  }
  curl_easy_cleanup(h);
  if (!digest) return fail("agent at " + *address + " presented no TLS certificates");
  return *digest;
}

void SetDemoMode(bool on) { process::publish_demo_mode(on); }
bool DemoMode() { return process::demo_mode(); }

}  // namespace zorvik::agent
