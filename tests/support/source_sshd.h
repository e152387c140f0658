#pragma once
// A source server reached over SSH: Debian's OpenSSH sshd, run once per
// connection in inetd mode behind a loopback port of our own, with its own
// config, host key and users, so that nothing of the machine's SSH setup
// takes part. The users exist only for this sshd (nss_wrapper serves its
// passwd, group and shadow files): "pwuser" logs in by password, "keyuser"
// by the keys the test authorises. A forced command runs each requested
// command with /bin/sh in the fixture root, the root's bin/ first on the
// command path (stand-ins of the source's own programs). Run by root, sshd
// drops to "nobody".
//
//   testing::SourceSshd sshd;
//   sshd.write_file("etc/psa/.psa.shadow", "secret\n");
//   auto key = testing::SourceSshd::MakeKey({});
//   sshd.authorize(key.public_line);
//   ... NewSSHClientKey(ctx, "127.0.0.1", std::to_string(sshd.port()), "keyuser", key.private_text, …)

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zorvik::testing {

class SourceSshd {
 public:
  static constexpr std::string_view kPasswordUser = "pwuser";
  static constexpr std::string_view kPassword = "Quelle-Passwort-42";
  static constexpr std::string_view kKeyUser = "keyuser";

  SourceSshd();  // throws when sshd or its helpers are missing
  ~SourceSshd();
  SourceSshd(const SourceSshd&) = delete;
  SourceSshd& operator=(const SourceSshd&) = delete;

  uint16_t port() const;
  // "SHA256:…" of the host key that the next connection is shown.
  std::string host_fingerprint() const;
  // A fresh host key for every later connection (a reinstalled source).
  void replace_host_key();
  // Adds a public key line to keyuser's authorized keys.
  void authorize(std::string_view public_line);
  // A file below the fixture root, folders made as needed; executable for
  // a program of bin/.
  void write_file(std::string_view relative_path, std::string_view content,
                  bool executable = false);
  std::string fixture_root() const;
  // What sshd logged so far (for the failure message of a test).
  std::string log() const;

  struct KeyOptions {
    std::string type = "ed25519";  // or "rsa", "ecdsa"
    bool pem = false;              // PEM instead of the OpenSSH format
    std::string passphrase;        // empty: unencrypted
  };
  struct Key {
    std::string private_text;
    std::string public_line;
  };
  // A new key pair made by ssh-keygen.
  static Key MakeKey(const KeyOptions& options);

  struct State;

 private:
  void start();
  std::unique_ptr<State> state_;
};

}  // namespace zorvik::testing
