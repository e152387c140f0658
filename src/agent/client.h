#pragma once
// Transport of the calls to the agent program on a managed server: one
// Client per server, shared by any number of concurrent callers.
//
// Errors callers match on (one function each below):
//   "agent: request %s %s returned HTTP %d: %s"  (method, path, status, body)
// A status error carries the status in Error::http_status(); a failure to
// connect is ErrorKind::kUnavailable without a status, kept through every wrap.

#include <array>
#include <cstddef>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"
#include "json/json.h"

namespace zorvik::agent {

// libcurl's global set-up, once per process, before the first handle; every
// user of libcurl calls it.
void InitCurlOnce();

// Waits before the second, third and fourth attempt of a call whose
// connection failed.
inline constexpr std::array<std::chrono::milliseconds, 3> dialRetryDelays = {
    std::chrono::milliseconds(250), std::chrono::milliseconds(500),
    std::chrono::milliseconds(1000)};

inline constexpr std::chrono::seconds kStandardTimeout{30};

// The most bytes of one answer a call reads; past it the call ends and its
// connection is dropped (ClientOptions::answer_bound). The decoders of
// agent/answer_pieces.h keep bounds of their own instead.
inline constexpr size_t kAnswerBound = size_t{16} << 20;
// The most of an agent's answer an error text carries.
inline constexpr size_t kErrorTextBound = 4096;
// body as an error text carries it: past kErrorTextBound cut at a
// character's boundary and marked "…(cut)".
std::string answerText(std::string_view body);

// A call that went out and got no answer (its time-out, a connection cut
// after the request was sent, a stop): the agent may have acted on it. The
// call's error keeps its own text and answers is(kErrNoAnswer).
inline constexpr ErrorValue kErrNoAnswer{"no answer to a sent request"};
// A call that reached no agent (no connection, no address for its name):
// its text names the server's address and port, for the log line only.
// The call's error keeps its own text and answers is(kErrUnreachable).
inline constexpr ErrorValue kErrUnreachable{"agent unreachable", ErrorKind::kUnavailable};

// Reads an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// Waits d or until ctx is done; true when d passed in full.
using Sleeper = std::function<bool(const CallContext& ctx, std::chrono::milliseconds d)>;

EnvLookup processEnv();

// Limit of the long-operation client: ZORVIK_LONG_OP_TIMEOUT_HOURS, whole
// hours 1..48 (white space around allowed), otherwise 12 hours.
std::chrono::hours longOpTimeout(const EnvLookup& env = processEnv());

enum class TLSMode {
  kNoVerify,  // loopback agent by name: no checks at all
  kPinned,    // leaf certificate digest must equal the pin; nothing else checked
  kSystemCA,  // system trust store and host name
};

struct TLSConfig {
  TLSMode mode = TLSMode::kSystemCA;
  std::string fingerprint;  // normalised pin (kPinned only)
};

// The pin without ":" and in lower case.
std::string normaliseFingerprint(std::string_view fp);
TLSConfig buildTLSConfig(std::string_view base_url, std::string_view fingerprint);

// A JSON request body, serialised once per call.
struct JSONBody {
  std::string bytes;
};
template <class T>
JSONBody jsonBody(const T& v) {
  return JSONBody{json::encode(v)};
}

// Receives a 2xx answer body; its error becomes "agent: decode response: %w".
using Decoder = std::function<Status(std::string_view body)>;
// Decodes the answer as one JSON value into out: unknown members ignored,
// missing ones keep their values, an empty body is an error ("EOF").
template <class T>
Decoder decodeInto(T& out) {
  return [&out](std::string_view body) { return json::bind_into<T>(body, out); };
}

// Receives a 2xx answer body piece by piece as it arrives, then once more
// with end set and an empty piece: an answer is decoded without being held
// whole. Its error ends the exchange at once (nothing more is read) and
// becomes "agent: decode response: %w".
using PieceDecoder = std::function<Status(std::string_view piece, bool end)>;

// A request body pulled by the transport as it sends: fills at most cap
// bytes of buf and returns how many, 0 at the end. Its error ends the call
// and becomes the call's cause.
using BodySource = std::function<Result<size_t>(char* buf, size_t cap)>;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Answer {
  int status = 0;
  HeaderList headers;  // in received order
  // First value of a header, case-insensitive; empty when absent.
  std::string header(std::string_view name) const;
};

// An answer whose body is read as it arrives. The connection stays open
// until close() (or destruction); the client's whole-exchange limit and the
// caller's context still apply to the reading.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual const Answer& answer() const = 0;
  // Up to cap bytes; 0 at the end of the body.
  virtual Result<size_t> read(char* buf, size_t cap) = 0;
  // The rest of the body, at most kAnswerBound of it (kErrAnswerTooLarge
  // past that).
  Result<std::string> readAll();
  virtual void close() = 0;
};

struct ClientOptions {
  EnvLookup env;  // default: the process environment
  Sleeper sleep;  // default: CallContext::wait_for
  // Limits of the two HTTP clients; the defaults are 30 s and
  // longOpTimeout(env). Tests shorten them.
  std::optional<std::chrono::milliseconds> standard_timeout;
  std::optional<std::chrono::milliseconds> long_timeout;
  // kAnswerBound unless given; tests lower it.
  std::optional<size_t> answer_bound;
  // Demo mode (the configuration's DEMO_MODE): the transfers that say so
  // do not reach the agent.
  bool demo_mode = false;
};

class Client {
 public:
  enum class Which { kStandard, kLong };

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& Token() const { return token_; }
  const std::string& BaseURL() const { return base_url_; }
  const TLSConfig& TLS() const { return tls_; }
  bool DemoMode() const { return demo_mode_; }
  std::chrono::milliseconds timeout(Which which) const {
    return which == Which::kStandard ? standard_timeout_ : long_timeout_;
  }
  size_t answerBound() const { return answer_bound_; }

  // Standard client (30 s, keep-alive).
  Status DoJSON(const CallContext& ctx, std::string_view method, std::string_view path,
                std::optional<JSONBody> body = std::nullopt, Decoder result = nullptr) const;
  // Long-operation client (hours, a new connection per request).
  Status DoJSONLong(const CallContext& ctx, std::string_view method, std::string_view path,
                    std::optional<JSONBody> body = std::nullopt,
                    Decoder result = nullptr) const;
  // The same call as DoJSON, for callers that name it so.
  Status DoRaw(const CallContext& ctx, std::string_view method, std::string_view path,
               std::optional<JSONBody> body = std::nullopt, Decoder result = nullptr) const;

  // The core of every JSON call: retries only failed connections.
  Status doJSONWith(const CallContext& ctx, Which which, std::string_view method,
                    std::string_view path, const std::optional<JSONBody>& body,
                    const Decoder& result) const;
  // The same core with the answer decoded as it arrives; the decoder
  // bounds what it keeps (the transport reads on as long as it takes).
  Status doJSONPieces(const CallContext& ctx, Which which, std::string_view method,
                    std::string_view path, const std::optional<JSONBody>& body,
                    const PieceDecoder& pieces) const;
  // Binary upload on the long-operation client, sent once; any status
  // below 400 is success.
  Status doRaw(const CallContext& ctx, std::string_view method, std::string_view path,
               std::string_view bytes) const;

  // One exchange whose answer body is handed over unread, whatever the
  // status: the endpoint method decides what a status means. Not retried.
  Result<std::unique_ptr<BodyStream>> openStream(const CallContext& ctx, Which which,
                                                 std::string_view method, std::string_view path,
                                                 std::optional<JSONBody> body = std::nullopt) const;
  // One exchange whose body is pulled from source while it is sent (no
  // length known in advance: chunked). Not retried. A 2xx answer is read
  // whole up to the answer bound (kErrAnswerTooLarge past it); of any other
  // only what its error text carries is kept.
  struct Reply {
    Answer answer;
    std::string body;
  };
  Result<Reply> sendStream(const CallContext& ctx, Which which, std::string_view method,
                           std::string_view path, std::string_view content_type,
                           BodySource source) const;

  struct Impl;

 private:
  friend std::shared_ptr<Client> NewClient(std::string, std::string, std::string_view,
                                           ClientOptions);
  Client() = default;

  std::string base_url_;
  std::string token_;
  TLSConfig tls_;
  std::chrono::milliseconds standard_timeout_{};
  std::chrono::milliseconds long_timeout_{};
  size_t answer_bound_ = kAnswerBound;
  Sleeper sleep_;
  bool demo_mode_ = false;
  std::unique_ptr<Impl> impl_;
};

// Never fails: a bad URL shows at the first call.
std::shared_ptr<Client> NewClient(std::string base_url, std::string token,
                                  std::string_view fingerprint, ClientOptions options = {});

// "agent: request %s %s returned HTTP %d: %s", the body as answerText.
Error statusError(std::string_view method, std::string_view path, int status,
                  std::string_view body);

bool isDialError(const Error& e);
// True when the error reports HTTP 401 or 403; false for success.
bool isAgentAuthError(const Error& e);
bool isAgentAuthError(const Status& s);

// The leaf certificate's SHA-256 as 64 lower-case hex digits, "" for
// non-https and loopback URLs (nothing to pin).
Result<std::string> FetchFingerprint(std::string_view agent_url);
// host:port that FetchFingerprint dials ("[v6]:443" when no port is named).
Result<std::string> fingerprintDialAddress(std::string_view agent_url);

}  // namespace zorvik::agent
