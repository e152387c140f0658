/*
 * Logs in to a server over libssh and runs commands there, each on its own channel of the one
 * session. The session is non-blocking: when libssh answers SSH_AGAIN, the code goes through
 * Impl::wait(), which polls the socket, watches the context and sends keep-alives. dial() and
 * open() produce the connected Impl; stream() starts a Channel on it, and CommandOutput pulls the
 * output through that, with run() collecting it to the end. A Channel refers to the client's Impl,
 * so it must be gone before the client is.
 */
#include "handlers/imports/ssh_client.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/no_block.h"
#include "log/log.h"
#include "services/net/net_conn.h"

namespace zorvik::handlers::imports {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Short polls, so that a stopped context ends a wait at once.
constexpr int64_t kPollSliceMs = 100;
// What an error keeps of a command's standard error: its end.
constexpr size_t kStderrKept = 64 * 1024;
// Most bytes taken from a channel by one read.
constexpr size_t kReadMax = 1 << 20;

// Exit codes the SSH protocol's signal names stand for (status 128 + n),
// for a command that a signal ended without an exit status.
int signal_number(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kSignals[] = {
      {"ABRT", 6}, {"ALRM", 14}, {"FPE", 8},   {"HUP", 1},   {"ILL", 4},
      {"INT", 2},  {"KILL", 9},  {"PIPE", 13}, {"QUIT", 3},  {"SEGV", 11},
      {"TERM", 15}, {"USR1", 10}, {"USR2", 12}};
  for (const auto& [n, v] : kSignals)
    if (n == name) return v;
  // A name outside the table gives 0, so finish() reports plain 128 for it.
  return 0;
}

std::string base64_unpadded(const unsigned char* data, size_t len) {
  // Four characters per started group of three bytes, and one for the NUL that EVP_EncodeBlock
  // writes. A 32-byte SHA-256 needs 4 * 11 + 1 = 45; 44 characters come back, and dropping the one
  // '=' leaves 43.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(len));
  out.resize(size_t(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// libssh asks this when a key is encrypted; there is no passphrase to give.
int refuse_passphrase(const char*, char*, size_t, int, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return -1;
}

// On success the caller owns the key and must free it.
Result<ssh_key> parse_private_key(std::span<const std::uint8_t> bytes) {
  const std::string text(bytes.begin(), bytes.end());
  bool asked = false;
  ssh_key key = nullptr;
  // The parser takes a C string and would stop at a NUL, so bytes that contain one are turned down
  // as no key at all.
  const bool has_nul = text.find('\0') != std::string::npos;
  if (!has_nul &&
      ssh_pki_import_privkey_base64(text.c_str(), nullptr, refuse_passphrase, &asked, &key) ==
          SSH_OK)
    return key;
  if (key) ssh_key_free(key);
  // PEM's own header says so even where the parser gives up before asking.
  if (asked || text.find("ENCRYPTED") != std::string::npos)
    return fail("parse private key: ssh: this private key is passphrase protected",
                ErrorKind::kInvalid);
  return fail("parse private key: ssh: no key found", ErrorKind::kInvalid);
}

}  // namespace

std::string SSHAddress(std::string_view host, std::string_view port) {
  std::string a;
  if (host.find(':') != std::string_view::npos)
    a.append("[").append(host).append("]");
  else
    a.append(host);
  return a.append(":").append(port);
}

// The connection's state, shared by the client and its channels. The context is kept from the
// login on, so its end or deadline also stops every later command.
struct SSHClient::Impl {
  CallContext ctx;
  SSHOptions opt;
  ssh_session s = nullptr;
  int fd = -1;  // ours until the session holds it
  bool session_owns_fd = false;
  Clock::time_point last_heard = Clock::now();
  Clock::time_point last_keepalive = Clock::now();

  // An early return from open() ends here too, with or without a session. The flag keeps a
  // descriptor already handed to the session from being closed a second time.
  ~Impl() {
    if (s) {
      ssh_disconnect(s);
      ssh_free(s);
    }
    if (!session_owns_fd && fd >= 0) ::close(fd);
  }

  std::string last_error() const { return s ? ssh_get_error(s) : "no session"; }

  // One wait for the socket as libssh needs it, or the end of the context;
  // an idle line gets a keep-alive now and then.
  Status wait() {
    // Looked at before the poll as well as after it, so that a context already ended costs no
    // wait.
    if (auto r = ctx.reason(); !r.empty()) return fail(std::string(r), ErrorKind::kTimeout);
    int64_t slice = kPollSliceMs;
    if (ctx.deadline) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(*ctx.deadline - Clock::now()).count();
      // With 30 ms left the poll lasts 30 ms, with 5 s left it lasts 100 ms, and a deadline
      // already past gives 0, which makes poll return at once.
      slice = std::clamp<int64_t>(left, 0, kPollSliceMs);
    }
    // Write readiness is asked for just while libssh has bytes to send: an idle socket is nearly
    // always writable, and the poll would return at once and make the callers' loops spin.
    short events = POLLIN;
    if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) events |= POLLOUT;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, int(slice));
    // A poll interrupted by a system signal is no error; it counts as a quiet round and the caller
    // tries again.
    if (r < 0 && errno != EINTR) return fail("poll: " + std::string(strerror(errno)));
    const auto now = Clock::now();
    // Both times must be old enough. With the default 15 s, a line silent from the start gets a
    // message at about 15 s, 30 s and so on; without last_keepalive each 100 ms slice after the
    // first 15 s would send one. These messages go out just while somebody waits here; between
    // calls the kernel's own keep-alive does the work.
    if (r > 0) {
      last_heard = now;
    } else if (now - last_heard >= opt.keepalive_interval &&
               now - last_keepalive >= opt.keepalive_interval) {
      // Unanswered data on the line lets TCP's user timeout find a dead peer.
      last_keepalive = now;
      if (ssh_send_ignore(s, "") != SSH_OK) return fail(last_error(), ErrorKind::kUnavailable);
    }
    if (auto r2 = ctx.reason(); !r2.empty()) return fail(std::string(r2), ErrorKind::kTimeout);
    return {};
  }

  void tune_socket() const {
    const int on = 1;
    // The kernel counts these in whole seconds and refuses 0, so an interval of 500 ms becomes 1.
    const int idle = int(std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(opt.keepalive_interval).count()));
    const int count = std::max(1, opt.keepalive_count);
    // In milliseconds: the default interval and count give 15000 * 4 = 60000, a minute of
    // unacknowledged data before the kernel drops the connection.
    const unsigned user_timeout = unsigned(
        std::chrono::duration_cast<milliseconds>(opt.keepalive_interval).count() * count);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
  }
};

namespace {

// What open() logs in with. The key is borrowed and must live until open() returns. A non-null key
// selects the public key call there, so method has to agree with it.
struct Login {
  std::string_view method;  // "password" or "publickey"
  std::string_view password;
  ssh_key key = nullptr;
};

bool allows(int methods, std::string_view method) {
  return method == "password" ? (methods & SSH_AUTH_METHOD_PASSWORD) != 0
                              : (methods & SSH_AUTH_METHOD_PUBLICKEY) != 0;
}

// Connects, checks the host key, logs in. Errors come without the
// "SSH dial" frame, which the caller adds.
Result<std::unique_ptr<SSHClient::Impl>> open(const CallContext& ctx, const std::string& host,
                                              const std::string& port, const std::string& user,
                                              const Login& login, std::string_view expected,
                                              const SSHOptions& options, std::string& fingerprint) {
  // Built from the host as given, not from dial_address, so messages and the log name the server
  // the caller asked for.
  const std::string address = SSHAddress(host, port);
  auto impl = std::make_unique<SSHClient::Impl>();
  impl->ctx = ctx;
  impl->opt = options;
  auto fd = services::DialTCP(ctx, options.dial_address.empty() ? host : options.dial_address,
                              port, options.connect_timeout);
  if (!fd) return fail(fd.error().wrap("dial tcp " + address));
  // Handed to Impl at once, so that each failure below closes it.
  impl->fd = *fd;
  impl->tune_socket();

  impl->s = ssh_new();
  if (!impl->s) return fail("ssh: cannot make a session");
  ssh_session s = impl->s;
  const int no = 0;
  const char* kNowhere = "/dev/null";
  socket_t sock = impl->fd;
  // These must be set before ssh_connect. The descriptor comes last on purpose: if an earlier
  // option fails, the chain stops while Impl still owns the socket and closes it.
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, kNowhere) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, kNowhere) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_IDENTITY_AGENT, kNowhere) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, user.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_FD, &sock) != SSH_OK)
    return fail("ssh: session options: " + impl->last_error());
  impl->session_owns_fd = true;
  // From here on libssh returns SSH_AGAIN where it would block, which is what lets wait() enforce
  // the context during the handshake, the login and the commands.
  ssh_set_blocking(s, 0);

  int rc;
  // Calling ssh_connect again resumes the handshake where it stopped.
  while ((rc = ssh_connect(s)) == SSH_AGAIN)
    if (auto st = impl->wait(); !st) return fail(st.error());
  if (rc != SSH_OK) return fail("ssh: handshake failed: " + impl->last_error());

  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(s, &server_key) != SSH_OK)
    return fail("ssh: handshake failed: no host key: " + impl->last_error());
  unsigned char* hash = nullptr;
  size_t hash_len = 0;
  const int hrc = ssh_get_publickey_hash(server_key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len);
  const char* type_name = ssh_key_type_to_char(ssh_key_type(server_key));
  const std::string key_type = type_name ? type_name : "unknown";
  ssh_key_free(server_key);
  if (hrc != SSH_OK) return fail("ssh: handshake failed: host key digest");
  // Also written to the caller's variable before the key is judged; dial() uses it just when
  // open() succeeds.
  fingerprint = "SHA256:" + base64_unpadded(hash, hash_len);
  ssh_clean_pubkey_hash(&hash);
  log::warn("SSH host key of the source server",
            {{"host", address}, {"key_type", key_type}, {"fingerprint", fingerprint}});
  if (expected.empty())
    return fail(kHostKeyNotConfirmed, "the server presented " + fingerprint +
                                          "; repeat the request with host_key_fingerprint");
  // Plain text comparison, so the expected value needs the "SHA256:" prefix and no '=' at its end.
  // A mismatch ends here, before any login request goes out.
  if (fingerprint != expected)
    return fail("ssh: handshake failed: host key mismatch: the server presented " + fingerprint +
                    ", which differs from the recorded " + std::string(expected),
                ErrorKind::kForbidden);

  // As OpenSSH does, "none" first: it tells which methods the server takes.
  std::vector<std::string> attempted{"none"};
  // Has to come before ssh_userauth_list, whose answer is taken from the server's reply to this
  // request.
  while ((rc = ssh_userauth_none(s, nullptr)) == SSH_AUTH_AGAIN)
    if (auto st = impl->wait(); !st) return fail(st.error());
  if (rc == SSH_AUTH_ERROR) return fail("ssh: " + impl->last_error(), ErrorKind::kUnavailable);
  // A server that accepted "none" gets no credential. A method it does not list is not tried, so
  // the error then shows "[none]", against "[none password]" after a refused password.
  if (rc != SSH_AUTH_SUCCESS && allows(ssh_userauth_list(s, nullptr), login.method)) {
    attempted.emplace_back(login.method);
    const std::string password(login.password);
    for (;;) {
      // The same call with the same arguments is repeated until its answer is in; another request
      // in between would break the exchange libssh has under way.
      rc = login.key ? ssh_userauth_publickey(s, nullptr, login.key)
                     : ssh_userauth_password(s, nullptr, password.c_str());
      if (rc != SSH_AUTH_AGAIN) break;
      if (auto st = impl->wait(); !st) return fail(st.error());
    }
    // A broken exchange is reported as unavailable and a refusal below as forbidden, so callers
    // can tell a bad line from bad credentials.
    if (rc == SSH_AUTH_ERROR) return fail("ssh: " + impl->last_error(), ErrorKind::kUnavailable);
  }
  // Covers partial success too: a server that wants a further method after this one counts as a
  // refusal.
  if (rc != SSH_AUTH_SUCCESS) {
    std::string list = "[";
    for (size_t i = 0; i < attempted.size(); ++i) list += (i ? " " : "") + attempted[i];
    list += "]";
    return fail("ssh: unable to authenticate, attempted methods " + list +
                    ", no supported methods remain",
                ErrorKind::kForbidden);
  }
  return impl;
}

// Shared by both ways to log in. SSHClient's constructor is private, so the static members pass in
// make, a lambda that may call it, and this free function hands it the finished connection.
Result<std::unique_ptr<SSHClient>> dial(const CallContext& ctx, std::string_view host_in,
                                        std::string_view port_in, std::string_view user,
                                        const Login& login, std::string_view expected,
                                        const SSHOptions& options,
                                        auto make) {
  noblock::AssertMayBlock("SSH connection");
  const std::string host(host_in);
  const std::string port = port_in.empty() ? "22" : std::string(port_in);
  std::string fingerprint;
  auto impl = open(ctx, host, port, std::string(user), login, expected, options, fingerprint);
  if (!impl) {
    if (impl.error().is(kHostKeyNotConfirmed)) return fail(impl.error());
    return fail(impl.error().wrap("SSH dial " + host + ":" + port));
  }
  return make(std::move(*impl), std::string(user), std::move(fingerprint));
}

}  // namespace

SSHClient::SSHClient(std::unique_ptr<Impl> impl, std::string user, std::string fingerprint)
    : impl_(std::move(impl)), user_(std::move(user)), fingerprint_(std::move(fingerprint)) {}

// Defined here because destroying impl_ needs the complete Impl, which the header just declares.
SSHClient::~SSHClient() = default;

Result<std::unique_ptr<SSHClient>> SSHClient::NewSSHClientPassword(
    const CallContext& ctx, std::string_view host, std::string_view port, std::string_view user,
    std::string_view password, std::string_view expected_fingerprint,
    const SSHOptions& options) {
  return dial(ctx, host, port, user, {.method = "password", .password = password},
              expected_fingerprint, options, [](auto impl, std::string u, std::string fp) {
                return std::unique_ptr<SSHClient>(
                    new SSHClient(std::move(impl), std::move(u), std::move(fp)));
              });
}

Result<std::unique_ptr<SSHClient>> SSHClient::NewSSHClientKey(
    const CallContext& ctx, std::string_view host, std::string_view port, std::string_view user,
    std::span<const std::uint8_t> private_key, std::string_view expected_fingerprint,
    const SSHOptions& options) {
  auto key = parse_private_key(private_key);
  if (!key) return fail(key.error());
  // Frees the key on every way out. Login merely borrows it, and nothing in the returned client
  // refers to it after dial() is done.
  std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)> held(*key, ssh_key_free);
  return dial(ctx, host, port, user, {.method = "publickey", .key = held.get()},
              expected_fingerprint, options, [](auto impl, std::string u, std::string fp) {
                return std::unique_ptr<SSHClient>(
                    new SSHClient(std::move(impl), std::move(u), std::move(fp)));
              });
}

namespace {

// Filled by the two callbacks below while libssh handles incoming packets. No status and an empty
// signal mean that the server has not reported an exit.
struct ExitState {
  std::optional<int> status;
  std::string signal;
  std::string message;
};

// Called from inside libssh calls made by this same task, so the state needs no lock.
void on_exit_status(ssh_session, ssh_channel, int status, void* userdata) {
  static_cast<ExitState*>(userdata)->status = status;
}

void on_exit_signal(ssh_session, ssh_channel, const char* signal, int, const char* errmsg,
                    const char*, void* userdata) {
  auto* st = static_cast<ExitState*>(userdata);
  st->signal = signal ? signal : "";
  st->message = errmsg ? errmsg : "";
}

}  // namespace

// A command on its channel: started by start(), its output read by read(),
// its exit awaited at the end of the output.
struct CommandOutput::Channel {
  SSHClient::Impl& im;
  const std::string command;
  // Declared before exit and cb, hence destroyed after them.
  std::unique_ptr<ssh_channel_struct, decltype(&ssh_channel_free)> ch{nullptr, ssh_channel_free};
  ExitState exit;
  ssh_channel_callbacks_struct cb{};
  bool callbacks_set = false;
  std::string err;  // the last kStderrKept bytes
  bool out_done = false, err_done = false, ended = false;
  std::optional<Error> failure;

  Channel(SSHClient::Impl& impl, std::string cmd) : im(impl), command(std::move(cmd)) {}
  // ssh_channel_free closes a channel still open, without waiting for the
  // peer's answer: a command given up on never holds up its reader.
  ~Channel() {
    // Must happen in the destructor's body: cb and exit die before ch is freed, and libssh would
    // otherwise hold pointers to members that are gone.
    if (callbacks_set) ssh_remove_channel_callbacks(ch.get(), &cb);
  }

  // Remembers the error with the standard error seen so far, so that later reads return the same
  // one instead of touching the channel again.
  std::unexpected<Error> failed(std::string_view cause) {
    failure = RunFailure(command, cause, err);
    return std::unexpected<Error>(*failure);
  }

  Status start() {
    // An ended context is worded as a failure of the command; a channel that cannot be opened is
    // worded as a session failure, since no command has run yet.
    if (auto r = im.ctx.reason(); !r.empty()) return failed(r);
    ch.reset(ssh_channel_new(im.s));
    if (!ch) return fail("new SSH session: " + im.last_error(), ErrorKind::kUnavailable);
    int rc;
    while ((rc = ssh_channel_open_session(ch.get())) == SSH_AGAIN)
      if (auto st = im.wait(); !st) return failed(st.error().message());
    if (rc != SSH_OK) return fail("new SSH session: " + im.last_error(), ErrorKind::kUnavailable);

    // Registered before the command is requested, so that the exit of a very short command, which
    // may arrive close behind the reply, is not missed.
    cb.userdata = &exit;
    cb.channel_exit_status_function = on_exit_status;
    cb.channel_exit_signal_function = on_exit_signal;
    // Sets the structure's size field, which libssh checks, so it must precede the registration.
    ssh_callbacks_init(&cb);
    ssh_set_channel_callbacks(ch.get(), &cb);
    callbacks_set = true;

    while ((rc = ssh_channel_request_exec(ch.get(), command.c_str())) == SSH_AGAIN)
      if (auto st = im.wait(); !st) return failed(st.error().message());
    if (rc != SSH_OK) return failed(im.last_error());
    // No input is ever sent. A command that reads its standard input sees the end at once instead
    // of waiting for data.
    if (ssh_channel_send_eof(ch.get()) == SSH_ERROR) return failed(im.last_error());
    return {};
  }

  void keep_stderr(const char* p, size_t n) {
    err.append(p, n);
    // Cuts from the front, as the end of the text usually tells the cause: 65536 bytes held and
    // 16384 added lose the oldest 16384.
    if (err.size() > kStderrKept) err.erase(0, err.size() - kStderrKept);
  }

  // One non-blocking read of a stream: > 0 bytes, 0 for none yet, or its
  // end marked in done.
  Result<size_t> take(char* buf, size_t cap, bool is_err, bool& done) {
    const auto count = uint32_t(std::min<size_t>(cap, kReadMax));
    const int n = ssh_channel_read_nonblocking(ch.get(), buf, count, is_err);
    if (n > 0) return size_t(n);
    // Bytes are handed out before this test, so data that arrived ahead of the end is not lost. A
    // 0 without the end just means nothing yet, which the caller tells apart by done.
    if (n == SSH_EOF || (n == 0 && ssh_channel_is_eof(ch.get())))
      done = true;
    else if (n == SSH_ERROR)
      return failed(im.last_error());
    return size_t{0};
  }

  Result<size_t> read(char* buf, size_t cap) {
    if (failure) return std::unexpected<Error>(*failure);
    // A finished command keeps giving 0. A cap of 0 is answered here too, without reading; it says
    // nothing about the end of the output.
    if (ended || cap == 0) return size_t{0};
    if (auto r = im.ctx.reason(); !r.empty()) return failed(r);
    // Standard error is drained beside the output: left unread, it would
    // hold the channel's window and stall the output.
    char ebuf[16384];
    // Each round takes one piece of standard error, then tries the output and returns as soon as
    // that yields bytes or fails. finish() is reached when both streams have ended.
    while (!out_done || !err_done) {
      bool got = false;
      if (!err_done) {
        auto n = take(ebuf, sizeof ebuf, true, err_done);
        if (!n) return n;
        keep_stderr(ebuf, *n);
        got = *n > 0;
      }
      if (!out_done) {
        auto n = take(buf, cap, false, out_done);
        if (!n || *n > 0) return n;
      }
      // Waits just when standard error gave nothing either. After a full piece more may already
      // lie in libssh's buffer, where a poll of the socket would not see it.
      if (!got && (!out_done || !err_done))
        if (auto st = im.wait(); !st) return failed(st.error().message());
    }
    return finish();
  }

  // After the end of both streams, the command's exit.
  Result<size_t> finish() {
    ssh_session s = im.s;
    // The exit may arrive after the end of the output, or not at all if the channel closes first.
    while (!exit.status && exit.signal.empty() && !ssh_channel_is_closed(ch.get())) {
      // Called so that libssh handles waiting packets and runs the callbacks. Its error value also
      // stands for "no status yet", so it counts as a failure just when the session itself is
      // closed or broken.
      if (ssh_channel_get_exit_status(ch.get()) == SSH_ERROR &&
          ssh_get_status(s) & (SSH_CLOSED_ERROR | SSH_CLOSED))
        return failed(im.last_error());
      // Looked at again, because the call above may have delivered the exit; waiting then would be
      // for data already taken in.
      if (exit.status || !exit.signal.empty() || ssh_channel_is_closed(ch.get())) break;
      if (auto st = im.wait(); !st) return failed(st.error().message());
    }
    ssh_channel_close(ch.get());
    // Exit 0 is the one case that sets ended. The others go through failed(), so a reader cannot
    // take a failed command's output for complete.
    if (exit.status && *exit.status == 0) {
      ended = true;
      return size_t{0};
    }
    if (exit.status) return failed(ExitText(*exit.status, exit.signal, exit.message));
    // A command ended by "TERM" is reported as 128 + 15 = 143, as a shell would show it.
    if (!exit.signal.empty())
      return failed(ExitText(128 + signal_number(exit.signal), exit.signal, exit.message));
    // The channel closed with no word of an exit. That is a failure, since the output may have
    // been cut short.
    return failed("wait: remote command exited without exit status or exit signal");
  }
};

CommandOutput::CommandOutput(std::unique_ptr<Channel> channel) : ch_(std::move(channel)) {}

CommandOutput::~CommandOutput() = default;

Result<size_t> CommandOutput::read(char* buf, size_t cap) {
  noblock::AssertMayBlock("SSH command output");
  return ch_->read(buf, cap);
}

agent::BodySource CommandOutput::source() {
  return [this](char* buf, size_t cap) { return read(buf, cap); };
}

Result<std::unique_ptr<CommandOutput>> SSHClient::stream(std::string_view command) {
  noblock::AssertMayBlock("SSH command");
  auto ch = std::make_unique<CommandOutput::Channel>(*impl_, std::string(command));
  // A failed start drops the channel here, and the session stays with the client.
  if (auto st = ch->start(); !st) return fail(st.error());
  return std::make_unique<CommandOutput>(std::move(ch));
}

Result<std::string> SSHClient::run(std::string_view command) {
  auto output = stream(command);
  if (!output) return fail(output.error());
  std::string out;
  for (;;) {
    const size_t had = out.size();
    // Grown by 64 KiB per pass and cut back to what came: with 1000 bytes held and 300 read, the
    // size goes to 66536 and then to 1300.
    out.resize(had + 64 * 1024);
    auto n = (*output)->read(out.data() + had, out.size() - had);
    out.resize(had + n.value_or(0));
    // What was collected before the failure is dropped; the caller gets the error alone.
    if (!n) return fail(n.error());
    if (*n == 0) return out;
  }
}

}  // namespace zorvik::handlers::imports
