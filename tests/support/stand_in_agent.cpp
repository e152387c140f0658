/*
 * Serves scripted HTTP/1.x answers over TLS and records what clients send. One thread accepts
 * connections and gives each its own thread, which parses requests one after another, has a reply
 * chosen for each and writes it whole, in chunks, streamed, delayed or broken off. The test's
 * thread scripts replies and waits for events under one mutex and its condition variable, while
 * sockets, sessions and the stop flag have a second mutex. Stopping sets the flag, shuts the
 * sockets down, wakes the waits and joins the threads before anything is freed. Helpers generate
 * large bodies piece by piece, and a separate class holds a port that refuses connections.
 */
#include "support/stand_in_agent.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/text.h"
#include "support/loopback.h"

namespace zorvik::testing {

// The first field of that name wins. An absent field and an empty one look the same here;
// has_header() tells them apart.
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

// Asio keeps its own pointer in the SSL object's app data: ours needs a slot of its own.
int alpnIndex() {
  // Reserved once for the process on first use, since each new index would be a different slot.
  // Initialising a static local is thread-safe, which matters with one thread per connection.
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Records what the client offers and picks "http/1.1" when it is there.
int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned inlen, void*) {
  auto* offered = static_cast<std::string*>(SSL_get_ex_data(ssl, alpnIndex()));
  bool h11 = false;
  // The offer is a row of names, each behind one length byte. For 2 "h2" 8 "http/1.1" the index
  // goes 0, 3, 12 and offered becomes "h2,http/1.1".
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    // A name that would run past the end stops the walk; the names before it still count.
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
  // NOACK lets the handshake go on without a protocol chosen, so a client that offers only "h2"
  // still connects.
  return h11 ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
}

// One TLS connection on a blocking socket; read() and write_all() fail once
// the peer is gone or the agent stops (the socket is shut down under them).
class TlsConn {
 public:
  // SSL_set_fd does not make the SSL object the socket's owner; the connection's thread closes it.
  TlsConn(SSL_CTX* ctx, int fd) : ssl_(SSL_new(ctx)) {
    if (ssl_) SSL_set_fd(ssl_, fd);
  }
  ~TlsConn() { SSL_free(ssl_); }
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  SSL* native() const { return ssl_; }
  bool accept() { return ssl_ && SSL_accept(ssl_) == 1; }
  // Appends what arrives to buf; false at the end of the stream.
  bool read(std::string& buf) {
    char chunk[16 * 1024];
    const int n = SSL_read(ssl_, chunk, sizeof chunk);
    // A clean close, an error and the shutdown at stop all end up here; callers do not tell them
    // apart.
    if (n <= 0) return false;
    buf.append(chunk, size_t(n));
    return true;
  }
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      // SSL_write takes an int, so large bodies go out in steps of at most 1 MiB.
      const int n = SSL_write(ssl_, data.data(), int(std::min<size_t>(data.size(), 1 << 20)));
      if (n <= 0) return false;
      data.remove_prefix(size_t(n));
    }
    return true;
  }
  // Sends the close notice once and does not wait for the peer's.
  void shutdown() { SSL_shutdown(ssl_); }

 private:
  SSL* ssl_;
};

// The reader of one connection: requests as HTTP/1.x (Content-Length or
// chunked bodies), bytes that arrive early kept for the next request.
class RequestReader {
 public:
  // arriving, when set, sees the head's path and the body received so
  // far after every read while a body comes in (empty at its start).
  using Arriving = std::function<void(const std::string& path, std::string_view so_far)>;
  // Keeps a reference to conn, which has to outlive the reader.
  explicit RequestReader(TlsConn& conn, Arriving arriving = {})
      : conn_(conn), arriving_(std::move(arriving)) {}

  // False when the connection ended or the request does not parse.
  bool next(AgentCall& call, bool& keep_alive) {
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!conn_.read(buf_)) return false;
    std::string_view head(buf_.data(), head_end);
    const size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.rfind(' ');
    // The line is split at its first and last space: "GET /a HTTP/1.1" has them at 3 and 6, which
    // gives the target "/a". With a single space both are the same and the request is refused.
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    const std::string_view proto = line.substr(sp2 + 1);
    if (proto == "HTTP/1.1")
      call.version = 11;
    else if (proto == "HTTP/1.0")
      call.version = 10;
    else
      return false;
    call.method = std::string(line.substr(0, sp1));
    call.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    const size_t q = call.target.find('?');
    // With no '?' the position is npos and the whole target becomes the path. "/a?b=1" gives the
    // path "/a" and the query "b=1"; routes are looked up by the path alone.
    call.path = call.target.substr(0, q);
    if (q != std::string::npos) call.query = call.target.substr(q + 1);

    std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    while (!rest.empty()) {
      const size_t e = rest.find("\r\n");
      const std::string_view field = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
      const size_t colon = field.find(':');
      if (colon == std::string_view::npos || colon == 0) return false;
      call.headers.emplace_back(std::string(field.substr(0, colon)),
                                std::string(trim_ows(field.substr(colon + 1))));
    }
    // head, line and rest are views into buf_ and dangle from here on; what is needed of them has
    // been copied into call.
    buf_.erase(0, head_end + 4);
    path_ = call.path;
    // The empty view announces a new request, even one without a body, so that what was kept for
    // this path is cleared.
    if (arriving_) arriving_(path_, {});

    const std::string connection = lower(call.header("Connection"));
    // HTTP/1.1 keeps the connection unless told to close it; HTTP/1.0 closes it unless asked to
    // keep it.
    keep_alive = call.version == 11 ? connection.find("close") == std::string::npos
                                    : connection.find("keep-alive") != std::string::npos;
    // Chunked framing takes precedence over a Content-Length. A request with neither has no body.
    if (lower(call.header("Transfer-Encoding")).find("chunked") != std::string::npos)
      return read_chunked(call.body);
    if (call.has_header("Content-Length")) {
      const auto n = text::parse_int(call.header("Content-Length"));
      if (!n || *n < 0) return false;
      if (!fill(size_t(*n))) return false;
      // buf_ may already hold the start of the next request, so exactly n bytes are taken and the
      // rest stays.
      call.body = buf_.substr(0, size_t(*n));
      buf_.erase(0, size_t(*n));
    }
    return true;
  }

 private:
  static std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  }
  static std::string lower(std::string_view s) { return text::to_lower_ascii(s); }
  bool fill(size_t n) {
    while (buf_.size() < n) {
      // Decided before the read, so the read that crosses the limit is still reported and later
      // ones are not. The view ends at n to keep bytes of a following request out.
      const bool watched = arriving_ && buf_.size() < kWatched;
      if (!conn_.read(buf_)) return false;
      if (watched) arriving_(path_, std::string_view(buf_).substr(0, std::min(n, kWatched)));
    }
    return true;
  }
  // A chunk of a chunked body: what of it arrived counts as received.
  bool fill_chunk(const std::string& body, size_t n) {
    // n counts the line end after the chunk's data, and n - 2 leaves it out of the report: for 5
    // bytes of data n is 7 and at most 5 are shown. body holds the chunks completed before.
    while (buf_.size() < n) {
      if (!conn_.read(buf_)) return false;
      if (arriving_ && body.size() < kWatched)
        arriving_(path_, body + buf_.substr(0, std::min({buf_.size(), n - 2, kWatched})));
    }
    return true;
  }
  bool read_line(std::string& line) {
    size_t e;
    while ((e = buf_.find("\r\n")) == std::string::npos)
      if (!conn_.read(buf_)) return false;
    line = buf_.substr(0, e);
    buf_.erase(0, e + 2);
    return true;
  }
  bool read_chunked(std::string& body) {
    std::string line;
    for (;;) {
      if (!read_line(line)) return false;
      // Drops a chunk extension, which follows a ';'.
      const std::string size_text = line.substr(0, line.find(';'));
      if (size_text.empty()) return false;
      size_t n = 0;
      for (char c : trim_ows(size_text)) {
        const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                  : -1;
        // Above SIZE_MAX / 16 the next step would overflow. "1a" gives 1, then 1 * 16 + 10 = 26.
        if (d < 0 || n > (SIZE_MAX >> 4)) return false;
        n = n * 16 + size_t(d);
      }
      if (n == 0) break;
      // The two extra bytes are the line end behind the data; they are waited for and erased but
      // not added to body.
      if (!fill_chunk(body, n + 2)) return false;
      body.append(buf_, 0, n);
      buf_.erase(0, n + 2);
      // body.size() - n is the length before this chunk, so the chunk that crosses the limit is
      // still reported.
      if (arriving_ && body.size() - n < kWatched) arriving_(path_, body);
    }
    do {  // trailer fields, up to the empty line
      if (!read_line(line)) return false;
    } while (!line.empty());
    return true;
  }

  // How much of a body arriving_ sees.
  static constexpr size_t kWatched = 256 * 1024;

  TlsConn& conn_;
  Arriving arriving_;
  std::string path_;
  // Received but not yet consumed. It lives as long as the connection, which lets one read deliver
  // the end of one request and the start of the next.
  std::string buf_;
};

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

// Status line and header fields of an answer; the extra headers replace
// fields of the same name.
std::string answer_head(const AgentReply& r, int version, bool keep_alive, bool chunked,
                        std::optional<uint64_t> length = std::nullopt) {
  std::vector<std::pair<std::string, std::string>> fields;
  // Removing the old field first means the last call for a name wins, whatever its case.
  auto set = [&](std::string_view name, std::string value) {
    std::erase_if(fields, [&](const auto& f) { return text::iequals_ascii(f.first, name); });
    fields.emplace_back(std::string(name), std::move(value));
  };
  if (!r.content_type.empty()) set("Content-Type", r.content_type);
  // Placed after the content type, which a reply header may replace, and before the framing and
  // connection fields below, which override a reply header of the same name.
  for (const auto& [k, v] : r.headers) set(k, v);
  // Answers with these statuses have no body by definition, so no Content-Length is computed for
  // them.
  const bool no_body = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (chunked)
    set("Transfer-Encoding", "chunked");
  else if (!no_body)
    set("Content-Length", std::to_string(length.value_or(r.body.size())));
  // The Connection field is written only where the choice departs from the version's default.
  if (version == 11 && !keep_alive) set("Connection", "close");
  if (version == 10 && keep_alive) set("Connection", "keep-alive");

  std::string head = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(r.status);
  head += ' ';
  head += reason(r.status);
  head += "\r\n";
  for (const auto& [k, v] : fields) head += k + ": " + v + "\r\n";
  head += "\r\n";
  return head;
}

// Chunk sizes are written in hex without leading zeros: 26 gives 'a' and then puts '1' before it,
// "1a". The do loop makes 0 come out as "0".
std::string hex(size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[n & 15]);
    n >>= 4;
  } while (n != 0);
  return out;
}

}  // namespace

// Plain blocking sockets, one thread per connection: the stand-in serves a
// handful of connections per test, and this is far cheaper to build than an
// asynchronous server.
struct StandInAgent::Impl {
  StandInAgentOptions options;
  Credentials creds{"zorvik stand-in agent"};
  SSL_CTX* ssl = nullptr;
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // written once at stop: the accept loop returns
  uint16_t port = 0;
  std::thread acceptor;

  // Guards the records and the scripted replies below, down to handler. changed is signalled for a
  // new call, a hangup and newly arrived body bytes.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  size_t hangups = 0;
  std::vector<AgentCall> calls;
  // The start of the body of the latest request to each path, as it arrives.
  std::map<std::string, std::string> arriving;
  // Keyed by method and path. A queue here is never empty, which pick() relies on when it takes
  // the front.
  std::map<std::pair<std::string, std::string>, std::deque<AgentReply>> routes;
  AgentReply fallback;
  // Tells a scripted fallback from the default one, which strict mode does not accept as an
  // answer.
  bool fallback_set = false;
  bool strict = false;
  std::function<AgentReply(const AgentCall&)> handler;
  std::atomic<uint64_t> accepted{0};

  // Connections: their sockets (shut down at stop) and threads.
  std::mutex conn_mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  // Sockets whose threads have not closed them yet, and so the ones to shut down at stop.
  std::set<int> open_fds;
  struct Session {
    std::thread thread;
    // Set as the thread's last act, so joining a finished session hardly blocks.
    std::atomic<bool> done{false};
  };
  // A list, because each thread keeps a reference to its own entry while others are added and
  // erased.
  std::list<Session> sessions;

  // Runs once the threads are joined, or when the agent's constructor throws half-way; hence the
  // checks for what was never opened.
  ~Impl() {
    if (ssl) SSL_CTX_free(ssl);
    for (int fd : {listen_fd, wake[0], wake[1]})
      if (fd >= 0) ::close(fd);
  }

  // Waits d unless the agent stops first; true when it stops.
  bool wait_or_stop(std::chrono::milliseconds d) {
    std::unique_lock lock(conn_mu);
    // The flag is tested under the lock before sleeping, so a stop that came earlier ends the wait
    // at once.
    return stop_cv.wait_for(lock, d, [&] { return stopping; });
  }

  // The call is recorded before anything is decided, so refused ones count too. Then the token is
  // checked, a route is tried, and after that come the handler, strict mode's failure or the
  // fallback.
  AgentReply pick(const AgentCall& call) {
    std::function<AgentReply(const AgentCall&)> fn;
    {
      std::lock_guard lock(mu);
      calls.push_back(call);
      changed.notify_all();
      if (!options.token.empty() && call.header("Authorization") != "Bearer " + options.token)
        return AgentReply{.status = 401, .body = "{\"error\":\"unauthorized\"}"};
      if (auto it = routes.find({call.method, call.path}); it != routes.end()) {
        // The last reply of a sequence stays: A, B answers A, B, B and so on.
        AgentReply r = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
        return r;
      }
      if (!handler && strict && !fallback_set) {
        // On this agent's thread; gtest takes it for the running test.
        ADD_FAILURE() << "unscripted agent call: " << call.method << " " << call.path;
        return AgentReply{.status = 500, .body = "{\"error\":\"unscripted agent call\"}"};
      }
      if (!handler) return fallback;
      // Copied and called outside the lock, so that a handler may itself use the agent, for
      // instance calls() or on(), without a deadlock.
      fn = handler;
    }
    return fn(call);
  }

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before accepting, so the stop byte wins over a waiting connection.
      if (fds[1].revents != 0) return;
      const int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      const uint64_t id = ++accepted;
      // Held from the check of the flag to the registration of the socket. The destructor
      // therefore either finds the socket in open_fds or has set stopping before this point.
      std::lock_guard lock(conn_mu);
      if (stopping) {
        ::close(fd);
        return;
      }
      // Threads of finished connections are joined as new ones come.
      for (auto it = sessions.begin(); it != sessions.end();) {
        if (it->done) {
          it->thread.join();
          it = sessions.erase(it);
        } else {
          ++it;
        }
      }
      // Registered before the thread starts, so that a stop right after reaches this socket too.
      open_fds.insert(fd);
      Session& s = sessions.emplace_back();
      s.thread = std::thread([this, fd, id, &s] {
        // A write to a peer that left fails with EPIPE instead of ending
        // the test program: the signal is bound to the writing thread.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        serve(fd, id);
        {
          // Unregistering and closing share one lock. Otherwise the destructor could shut down a
          // descriptor number that the system had already given to something else.
          std::lock_guard l(conn_mu);
          open_fds.erase(fd);
          ::close(fd);
        }
        // From here on the accept loop may join and erase this session, so nothing may follow that
        // uses s.
        s.done = true;
      });
    }
  }

  void serve(int fd, uint64_t id) {
    TlsConn conn(ssl, fd);
    std::string alpn;
    // Must come before the handshake, in which selectAlpn() fills the string.
    SSL_set_ex_data(conn.native(), alpnIndex(), &alpn);
    if (!conn.accept()) return;
    RequestReader reader(conn, [this](const std::string& path, std::string_view so_far) {
      std::lock_guard lock(mu);
      std::string& held = arriving[path];
      if (so_far.empty()) {
        held.clear();
      } else if (so_far.size() > held.size()) {
        // so_far is the body from its start, not the latest piece, so it replaces what is held. A
        // report that brings nothing longer wakes nobody.
        held.assign(so_far);
      } else {
        return;
      }
      changed.notify_all();
    });
    for (;;) {
      AgentCall call;
      bool keep_alive = false;
      if (!reader.next(call, keep_alive)) break;
      // Ids start at 1, and requests with the same id came over one connection, which shows
      // whether a client reused it.
      call.connection = id;
      call.alpn_offered = alpn;
      const AgentReply reply = pick(call);
      if (reply.reset) {
        // The socket closes after this returns; no linger makes it an RST.
        const linger now{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        return;
      }
      if (reply.hold) {
        // Anything but more bytes from the client means it went away.
        std::string ignored;
        while (conn.read(ignored)) ignored.clear();
        {
          std::lock_guard lock(conn_mu);
          // The agent's own stop ends the read as well and must not count as a client that hung
          // up.
          if (stopping) return;
        }
        std::lock_guard lock(mu);
        ++hangups;
        changed.notify_all();
        return;
      }
      // Waits before the first byte of the answer; a stop in the meantime drops it.
      if (reply.delay.count() > 0 && wait_or_stop(reply.delay)) return;
      if (reply.stream) {
        // Without a declared length the client can find the end only through chunked framing. With
        // one, the pieces go out bare.
        const bool chunked = !reply.stream_length;
        if (!conn.write_all(
                answer_head(reply, call.version, keep_alive, chunked, reply.stream_length)))
          return;
        uint64_t sent = 0;
        for (;;) {
          // Asked by payload offset, chunk framing not counted. An empty piece ends the body.
          const std::string piece = reply.stream(sent);
          if (piece.empty()) break;
          if (!conn.write_all(chunked ? hex(piece.size()) + "\r\n" + piece + "\r\n" : piece))
            return;
          sent += piece.size();
        }
        if (chunked && !conn.write_all("0\r\n\r\n")) return;
        // The client still expects bytes that will not come, so the connection has to end here
        // even if it was to be kept alive.
        if (reply.stream_length && sent < *reply.stream_length) break;  // breaks off
      } else if (!reply.chunks.empty()) {
        if (!conn.write_all(answer_head(reply, call.version, keep_alive, true))) return;
        for (size_t i = 0; i < reply.chunks.size(); ++i) {
          // The gap lies between chunks, so three chunks mean two pauses. An empty string does not
          // belong among them, because a chunk of size 0 marks the end of the body.
          if (i > 0 && reply.chunk_gap.count() > 0 && wait_or_stop(reply.chunk_gap)) return;
          const std::string& c = reply.chunks[i];
          if (!conn.write_all(hex(c.size()) + "\r\n" + c + "\r\n")) return;
        }
        if (!conn.write_all("0\r\n\r\n")) return;
      } else if (reply.stall.count() > 0) {
        // The head announces the full length before the pause. With a body of 10 bytes and
        // stall_after 4, the client gets 4, waits, and then gets 6. A larger stall_after is cut to
        // the body's size.
        const size_t cut = std::min(reply.stall_after, reply.body.size());
        if (!conn.write_all(answer_head(reply, call.version, keep_alive, false) +
                            reply.body.substr(0, cut)))
          return;
        if (wait_or_stop(reply.stall)) return;
        if (!conn.write_all(std::string_view(reply.body).substr(cut))) return;
      } else {
        if (!conn.write_all(answer_head(reply, call.version, keep_alive, false) + reply.body))
          return;
      }
      if (!keep_alive) break;
    }
    conn.shutdown();
  }
};

std::function<std::string(uint64_t)> made_body(std::string head,
                                               std::function<std::string(uint64_t i)> item,
                                               uint64_t count, std::string sep, std::string tail) {
  // Where the next piece starts, kept beside the function: one answer at a
  // time, started again by a call at offset 0.
  struct At {
    uint64_t next = 0;  // items given
    bool head = false, tail = false;
  };
  // Shared through a pointer: copies of the returned function continue from one common position,
  // so two answers must not draw from it at the same time.
  auto at = std::make_shared<At>();
  return [=, head = std::move(head), item = std::move(item), sep = std::move(sep),
          tail = std::move(tail)](uint64_t sent) -> std::string {
    if (sent == 0) *at = {};
    std::string out;
    if (!at->head) {
      at->head = true;
      out = head;
    }
    // Whole items are added until 64 KiB are reached, so a piece can be longer by up to one item.
    while (out.size() < 64 * 1024 && at->next < count) {
      if (at->next > 0) out += sep;
      out += item(at->next++);
    }
    // With no room left, the tail comes as a piece of its own in the next call. The call after the
    // tail returns an empty string, which is the end mark. With a count of 0 only head and tail
    // come out.
    if (at->next == count && !at->tail && out.size() < 64 * 1024) {
      at->tail = true;
      out += tail;
    }
    return out;
  };
}

std::function<std::string(uint64_t)> filled_body(std::string head, uint64_t size, char fill,
                                                 std::string tail) {
  constexpr uint64_t kPiece = 64 * 1024;
  const std::string block(kPiece, fill);
  // The count is rounded up and the last block cut short: a size of 150000 gives 3 blocks of
  // 65536, 65536 and 18928 bytes. Size 0 gives none.
  return made_body(
      std::move(head),
      [=](uint64_t i) { return block.substr(0, std::min(kPiece, size - i * kPiece)); },
      (size + kPiece - 1) / kPiece, "", std::move(tail));
}

// Produces the entire body once just to count it. Its first call is at offset 0, so a made_body
// function can be used for an answer afterwards and starts afresh.
uint64_t made_length(const std::function<std::string(uint64_t)>& body) {
  uint64_t n = 0;
  for (;;) {
    const std::string piece = body(n);
    if (piece.empty()) return n;
    n += piece.size();
  }
}

StandInAgent::StandInAgent(StandInAgentOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.options = std::move(options);
  m.ssl = m.creds.server_context();
  SSL_CTX_set_alpn_select_cb(m.ssl, selectAlpn, nullptr);
  m.listen_fd = listen_loopback(m.options.address, m.port, "stand-in agent");
  if (::pipe2(m.wake, O_CLOEXEC) != 0) throw std::runtime_error("stand-in agent: no wake pipe");
  // Started last, because the thread uses the TLS context, the listener and the wake pipe from its
  // first moment.
  m.acceptor = std::thread([&m] { m.accept_loop(); });
}

StandInAgent::~StandInAgent() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.conn_mu);
    m.stopping = true;
    // Blocked reads and writes return at once; waits end on the signal.
    for (int fd : m.open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  m.stop_cv.notify_all();
  const char byte = 0;
  (void)!::write(m.wake[1], &byte, 1);
  // Once the acceptor is gone no session is added or erased, so the loop below can walk the list
  // without the lock. It must not hold conn_mu, which the ending threads need to close their
  // sockets.
  if (m.acceptor.joinable()) m.acceptor.join();
  for (auto& s : m.sessions) s.thread.join();
}

size_t StandInAgent::hangups() const {
  std::lock_guard lock(impl_->mu);
  return impl_->hangups;
}

// n counts from the agent's start, not from the previous wait, since recorded calls are not
// removed.
bool StandInAgent::wait_calls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->calls.size() >= n; });
}

bool StandInAgent::wait_hangups(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->hangups >= n; });
}

// Looks at the latest request to the path, given without its query, and only at the kept start of
// the body. It can succeed before the request is complete and recorded as a call.
bool StandInAgent::wait_receiving(std::string_view path, std::string_view needle,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] {
    auto it = impl_->arriving.find(std::string(path));
    return it != impl_->arriving.end() && it->second.find(needle) != std::string::npos;
  });
}

uint16_t StandInAgent::port() const { return impl_->port; }

std::string StandInAgent::url() const { return url_with_host(impl_->options.address); }

// Lets a test reach the same port under another name or address than the one it listens on.
std::string StandInAgent::url_with_host(std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port());
}

const std::string& StandInAgent::fingerprint() const { return impl_->creds.fingerprint; }

std::string StandInAgent::certificate_pem() const { return impl_->creds.certificate_pem(); }

// Drops whatever was scripted for this method and path, including the rest of a sequence. A single
// reply is given again for every further call.
void StandInAgent::on(std::string method, std::string path, AgentReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = {std::move(reply)};
}

void StandInAgent::on_sequence(std::string method, std::string path, std::vector<AgentReply> replies) {
  // An empty list leaves an earlier route in place and keeps empty queues out of routes.
  if (replies.empty()) return;
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = {replies.begin(), replies.end()};
}

void StandInAgent::otherwise(AgentReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(reply);
  impl_->fallback_set = true;
}

void StandInAgent::strict(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->strict = on;
}

// fn runs on the connections' threads, possibly on several at once, so state it shares needs its
// own lock. Scripted routes take precedence over it.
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
    // In form-data; filename="a.txt"; name="f" the first hit for name= lies inside filename,
    // behind an 'e', and is passed over; the second follows a space and yields "f".
    if (at > 0 && value[at - 1] != ' ' && value[at - 1] != ';') continue;  // "filename" holds "name"
    const size_t start = at + pat.size();
    const size_t end = value.find('"', start);
    if (end == std::string_view::npos) return {};
    return std::string(value.substr(start, end - start));
  }
  return {};
}

}  // namespace

// Returns an empty list both for a call that is not multipart and for a body that breaks the
// format midway, never the parts read up to there.
std::vector<AgentCall::Part> AgentCall::parts() const {
  std::vector<Part> out;
  const std::string ct = header("Content-Type");
  const auto b = ct.find("boundary=");
  if (ct.rfind("multipart/form-data", 0) != 0 || b == std::string::npos) return out;
  // 9 is the length of "boundary=". Parameters behind the value and quotes around it are removed.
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
      // Field names are compared in lower case, as clients may write them in any case.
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
    // The line end before a delimiter belongs to the delimiter, so it is searched for along with
    // it and stays out of the part's body.
    const size_t next = rest.find("\r\n" + delim);
    if (next == std::string_view::npos) return {};
    part.body = std::string(rest.substr(0, next));
    out.push_back(std::move(part));
    // Skips only that line end, so rest begins with the delimiter again and the next round finds
    // it at position 0.
    rest.remove_prefix(next + 2);
    pos = 0;
  }
  return out;
}

// Returns a copy, which stays as it is while further calls are recorded.
std::vector<AgentCall> StandInAgent::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

uint64_t StandInAgent::connections() const { return impl_->accepted.load(); }

// Binds a port without ever listening on it: connecting is refused, and as long as the object
// lives the system does not hand the port to anyone else.
RefusingPort::RefusingPort(std::string address) : address_(std::move(address)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  if (fd_ < 0 || ::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("refusing port: bind failed");
  }
  // Port 0 let the system choose a free one; this asks which it was.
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
