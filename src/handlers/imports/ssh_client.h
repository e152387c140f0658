#pragma once
// SSH access to a source server (Plesk, cPanel, Enhance alike): log in by
// password or by a private key held in memory, check the host key, run one
// command per channel. Nothing of the local user's SSH setup takes part:
// no ssh config, no known_hosts, no agent.
//
// The host key is checked after key exchange and before any credential is
// sent: it must match the expected fingerprint, which the administrator
// confirmed (a session records it); without one the connection ends there
// with kHostKeyNotConfirmed naming the presented key, so it can be
// confirmed and the request repeated.
//
// Every wait (connect, handshake, login, each command, each read of a
// streamed output) ends when the caller's context does; keep-alives on an
// idle line notice a peer that went away. A client belongs to the one task
// that made it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agent/client.h"
#include "base/call_context.h"
#include "base/error.h"
#include "handlers/imports/command_runner.h"

namespace zorvik::handlers::imports {

// No expected fingerprint was given: nothing but the key exchange took
// place. Its text names the presented key; it is never framed by "SSH dial".
inline constexpr ErrorValue kHostKeyNotConfirmed{"host key not confirmed", ErrorKind::kForbidden};

// The standard output of one command, read as the consumer pulls it, so
// that an output of any size is held nowhere. It owns its channel; the
// SSHClient that started it must outlive it. Dropped before the end, it
// closes the channel: the command loses its output and the client serves
// on.
class CommandOutput {
 public:
  ~CommandOutput();
  CommandOutput(const CommandOutput&) = delete;
  CommandOutput& operator=(const CommandOutput&) = delete;

  // Up to cap bytes, waiting on the source as long as none are there; 0
  // once the output ended and the command exited 0. A non-zero exit, a
  // signal, a broken line or the end of the client's context fail the read
  // with the texts of SSHClient::run (the last 64 KiB of standard error in
  // them); a failure repeats on every later read.
  Result<size_t> read(char* buf, size_t cap);
  // read() as a request body; valid while this object lives.
  agent::BodySource source();

  struct Channel;
  explicit CommandOutput(std::unique_ptr<Channel> channel);

 private:
  std::unique_ptr<Channel> ch_;
};

struct SSHOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // Quiet this long, the client sends a keep-alive; this many unanswered
  // intervals end the connection.
  std::chrono::milliseconds keepalive_interval{std::chrono::seconds(15)};
  int keepalive_count = 4;
  // The address connected to instead of looking host up (the one an
  // outbound check let through); host still names the server in errors.
  std::string dial_address;
};

class SSHClient final : public CommandRunner {
 public:
  // host: a name or an address (IPv6 without brackets); port: decimal text,
  // empty for 22. Errors read "SSH dial host:port: …".
  static Result<std::unique_ptr<SSHClient>> NewSSHClientPassword(
      const CallContext& ctx, std::string_view host, std::string_view port, std::string_view user,
      std::string_view password, std::string_view expected_fingerprint,
      const SSHOptions& options = {});
  // private_key: a PEM or OpenSSH private key file; one with a passphrase is
  // refused before any connection ("parse private key: …").
  static Result<std::unique_ptr<SSHClient>> NewSSHClientKey(
      const CallContext& ctx, std::string_view host, std::string_view port, std::string_view user,
      std::span<const std::uint8_t> private_key, std::string_view expected_fingerprint,
      const SSHOptions& options = {});

  ~SSHClient() override;
  SSHClient(const SSHClient&) = delete;
  SSHClient& operator=(const SSHClient&) = delete;

  // The whole output at once: stream() read to its end.
  Result<std::string> run(std::string_view command) override;
  // The command started on a channel of its own; failures to start it read
  // as run's.
  Result<std::unique_ptr<CommandOutput>> stream(std::string_view command);
  const std::string& user() const override { return user_; }
  // "SHA256:" and the unpadded base64 of the key's SHA-256, as OpenSSH prints.
  const std::string& host_key_fingerprint() const { return fingerprint_; }

  struct Impl;

 private:
  explicit SSHClient(std::unique_ptr<Impl> impl, std::string user, std::string fingerprint);

  std::unique_ptr<Impl> impl_;
  std::string user_;
  std::string fingerprint_;
};

// The address dialled and logged: "[host]:port" for an IPv6 literal.
std::string SSHAddress(std::string_view host, std::string_view port);

}  // namespace zorvik::handlers::imports
