#include "support/stand_in_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <limits>
#include <deque>
#include <map>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/text.h"

namespace zorvik::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::string AgentCall::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::iequals_ascii(k, name)) return v;
  }
  return {};
}

bool AgentCall::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::iequals_ascii(k, name)) return true;
  }
  return false;
}

namespace {

struct Credentials {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string fingerprint;

  Credentials() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (!key || !cert) throw std::runtime_error("stand-in agent: key generation failed");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24L * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("zorvik stand-in agent"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name,
                                                  "DNS:localhost,IP:127.0.0.1")) {
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert, key, EVP_sha256()) == 0) {
      throw std::runtime_error("stand-in agent: certificate signing failed");
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    X509_digest(cert, EVP_sha256(), md, &n);
    static constexpr char kDigits[] = "0123456789abcdef";
    for (unsigned i = 0; i < n; ++i) {
      fingerprint.push_back(kDigits[md[i] >> 4]);
      fingerprint.push_back(kDigits[md[i] & 15]);
    }
  }
  ~Credentials() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Asio keeps its own pointer in the SSL object's app data: ours needs a slot of its own.
int alpnIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Records what the client offers and picks "http/1.1" when it is there.
int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned inlen, void*) {
  auto* offered = static_cast<std::string*>(SSL_get_ex_data(ssl, alpnIndex()));
  bool h11 = false;
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    std::string_view proto(reinterpret_cast<const char*>(in + i + 1), len);
    if (offered) {
      if (!offered->empty()) offered->push_back(',');
      offered->append(proto);
    }
    if (proto == "http/1.1") {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      h11 = true;
    }
    i += 1 + len;
  }
  return h11 ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

struct StandInAgent::Impl {
  StandInAgentOptions options;
  Credentials creds;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  // Declared after the TLS context: connection frames that refer to it are
  // destroyed with the I/O context.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  size_t hangups = 0;
  std::vector<AgentCall> calls;
  std::map<std::pair<std::string, std::string>, std::deque<AgentReply>> routes;
  AgentReply fallback;
  std::function<AgentReply(const AgentCall&)> handler;
  std::atomic<uint64_t> accepted{0};

  AgentReply pick(const AgentCall& call) {
    std::function<AgentReply(const AgentCall&)> fn;
    {
      std::lock_guard lock(mu);
      calls.push_back(call);
      changed.notify_all();
      if (!options.token.empty() && call.header("Authorization") != "Bearer " + options.token)
        return AgentReply{.status = 401, .body = "{\"error\":\"unauthorized\"}"};
      if (auto it = routes.find({call.method, call.path}); it != routes.end()) {
        AgentReply r = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
        return r;
      }
      if (!handler) return fallback;
      fn = handler;
    }
    return fn(call);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      uint64_t id = ++accepted;
      asio::co_spawn(ioc, session(std::move(sock), id), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket sock, uint64_t id) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(sock), ssl);
    std::string alpn;
    SSL_set_ex_data(stream.native_handle(), alpnIndex(), &alpn);
    auto [hs] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    if (hs) co_return;
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      auto [rec, n] = co_await bhttp::async_read(stream, buf, parser,
                                                 asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      auto& req = parser.get();
      AgentCall call;
      call.method = std::string(req.method_string());
      call.target = std::string(req.target());
      auto q = call.target.find('?');
      call.path = call.target.substr(0, q);
      if (q != std::string::npos) call.query = call.target.substr(q + 1);
      for (const auto& f : req) {
        call.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      }
      call.body = req.body();
      call.connection = id;
      call.version = static_cast<int>(req.version());
      call.alpn_offered = alpn;
      AgentReply reply = pick(call);
      if (reply.hold) {
        // Anything but more bytes from the client means it went away.
        char byte;
        for (;;) {
          auto [hec, hn] = co_await stream.async_read_some(asio::buffer(&byte, 1),
                                                           asio::as_tuple(asio::use_awaitable));
          if (hec) break;
        }
        std::lock_guard lock(mu);
        ++hangups;
        changed.notify_all();
        co_return;
      }
      if (reply.delay.count() > 0) {
        asio::steady_timer t(ioc, reply.delay);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status),
                                              req.version()};
      if (!reply.content_type.empty()) res.set(bhttp::field::content_type, reply.content_type);
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      if (!reply.chunks.empty()) {
        bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(reply.status), req.version()};
        if (!reply.content_type.empty()) head.set(bhttp::field::content_type, reply.content_type);
        for (const auto& [k, v] : reply.headers) head.set(k, v);
        head.keep_alive(req.keep_alive());
        head.chunked(true);
        bhttp::response_serializer<bhttp::empty_body> sr{head};
        auto [he, hn] = co_await bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
        if (he) break;
        bool failed = false;
        for (size_t i = 0; i < reply.chunks.size() && !failed; ++i) {
          if (i > 0 && reply.chunk_gap.count() > 0) {
            asio::steady_timer t(ioc, reply.chunk_gap);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          auto [ce, cn] = co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(reply.chunks[i])),
                                                     asio::as_tuple(asio::use_awaitable));
          failed = bool(ce);
        }
        if (failed) break;
        auto [le, ln] = co_await asio::async_write(stream, bhttp::make_chunk_last(),
                                                   asio::as_tuple(asio::use_awaitable));
        if (le || !req.keep_alive()) break;
        continue;
      }
      if (reply.stall.count() > 0) {
        std::ostringstream head;
        head << res.base();
        size_t cut = std::min(reply.stall_after, reply.body.size());
        std::string first = head.str() + reply.body.substr(0, cut);
        auto [e1, n1] = co_await asio::async_write(stream, asio::buffer(first),
                                                   asio::as_tuple(asio::use_awaitable));
        if (e1) break;
        asio::steady_timer t(ioc, reply.stall);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        std::string rest = reply.body.substr(cut);
        auto [e2, n2] = co_await asio::async_write(stream, asio::buffer(rest),
                                                   asio::as_tuple(asio::use_awaitable));
        if (e2 || !req.keep_alive()) break;
        continue;
      }
      auto [wec, wn] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) break;
    }
    auto [sec] = co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    (void)sec;
  }
};

StandInAgent::StandInAgent(StandInAgentOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  SSL_CTX* ctx = impl_->ssl.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
  if (SSL_CTX_use_certificate(ctx, impl_->creds.cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, impl_->creds.key) != 1) {
    throw std::runtime_error("stand-in agent: cannot load the certificate");
  }
  tcp::endpoint ep(asio::ip::make_address(impl_->options.address), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

StandInAgent::~StandInAgent() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

size_t StandInAgent::hangups() const {
  std::lock_guard lock(impl_->mu);
  return impl_->hangups;
}

bool StandInAgent::wait_calls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->calls.size() >= n; });
}

bool StandInAgent::wait_hangups(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->hangups >= n; });
}

uint16_t StandInAgent::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string StandInAgent::url() const { return url_with_host(impl_->options.address); }

std::string StandInAgent::url_with_host(std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port());
}

const std::string& StandInAgent::fingerprint() const { return impl_->creds.fingerprint; }

void StandInAgent::on(std::string method, std::string path, AgentReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = {std::move(reply)};
}

void StandInAgent::on_sequence(std::string method, std::string path, std::vector<AgentReply> replies) {
  if (replies.empty()) return;
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = {replies.begin(), replies.end()};
}

void StandInAgent::otherwise(AgentReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(reply);
}

void StandInAgent::handle(std::function<AgentReply(const AgentCall&)> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(fn);
}

namespace {

std::string_view trim_crlf_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// name="x" or filename="y" out of a Content-Disposition value.
std::string disposition_param(std::string_view value, std::string_view key) {
  const std::string pat = std::string(key) + "=\"";
  for (size_t at = value.find(pat); at != std::string_view::npos; at = value.find(pat, at + 1)) {
    if (at > 0 && value[at - 1] != ' ' && value[at - 1] != ';') continue;  // "filename" holds "name"
    const size_t start = at + pat.size();
    const size_t end = value.find('"', start);
    if (end == std::string_view::npos) return {};
    return std::string(value.substr(start, end - start));
  }
  return {};
}

}  // namespace

std::vector<AgentCall::Part> AgentCall::parts() const {
  std::vector<Part> out;
  const std::string ct = header("Content-Type");
  const auto b = ct.find("boundary=");
  if (ct.rfind("multipart/form-data", 0) != 0 || b == std::string::npos) return out;
  std::string boundary = ct.substr(b + 9);
  if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delim = "--" + boundary;
  std::string_view rest(body);
  size_t pos = rest.find(delim);
  while (pos != std::string_view::npos) {
    rest.remove_prefix(pos + delim.size());
    if (rest.substr(0, 2) == "--") break;  // closing delimiter
    if (rest.substr(0, 2) != "\r\n") return {};
    rest.remove_prefix(2);
    const size_t head_end = rest.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return {};
    Part part;
    std::string_view head = rest.substr(0, head_end);
    while (!head.empty()) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string key(line.substr(0, colon));
      for (auto& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
      const std::string_view value = trim_crlf_space(line.substr(colon + 1));
      if (key == "content-disposition") {
        part.name = disposition_param(value, "name");
        part.filename = disposition_param(value, "filename");
      } else if (key == "content-type") {
        part.content_type = std::string(value);
      }
    }
    rest.remove_prefix(head_end + 4);
    const size_t next = rest.find("\r\n" + delim);
    if (next == std::string_view::npos) return {};
    part.body = std::string(rest.substr(0, next));
    out.push_back(std::move(part));
    rest.remove_prefix(next + 2);
    pos = 0;
  }
  return out;
}

std::vector<AgentCall> StandInAgent::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

uint64_t StandInAgent::connections() const { return impl_->accepted.load(); }

RefusingPort::RefusingPort(std::string address) : address_(std::move(address)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  if (fd_ < 0 || ::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("refusing port: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RefusingPort::url() const {
  return "https://" + address_ + ":" + std::to_string(port_);
}

}  // namespace zorvik::testing
