// SSH access against Debian's sshd on a loopback port: both logins, the
// host key recorded and pinned, the texts of failed commands, and output
// read as it is pulled.

#include "handlers/imports/ssh_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/text.h"
#include "crypto/digest.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/source_sshd.h"
#include "support/stop_source.h"

namespace zorvik::handlers::imports {
namespace {

using testing::SourceSshd;

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class SSHClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sshd_ = new SourceSshd();
    key_ = new SourceSshd::Key(SourceSshd::MakeKey({}));
    sshd_->authorize(key_->public_line);
  }
  static void TearDownTestSuite() {
    delete key_;
    delete sshd_;
  }

  std::string port() const { return std::to_string(sshd_->port()); }
  std::string dial_prefix() const { return "SSH dial 127.0.0.1:" + port() + ": "; }

  // expected empty: the key the source presents, as if confirmed.
  Result<std::unique_ptr<SSHClient>> by_password(std::string_view password,
                                                 std::string_view expected = {},
                                                 const CallContext& ctx = {}) {
    const std::string fp = expected.empty() ? sshd_->host_fingerprint() : std::string(expected);
    return SSHClient::NewSSHClientPassword(ctx, "127.0.0.1", port(), SourceSshd::kPasswordUser,
                                           password, fp);
  }
  Result<std::unique_ptr<SSHClient>> by_key(const std::string& key,
                                            std::string_view expected = {}) {
    const std::string fp = expected.empty() ? sshd_->host_fingerprint() : std::string(expected);
    return SSHClient::NewSSHClientKey({}, "127.0.0.1", port(), SourceSshd::kKeyUser, bytes(key),
                                      fp);
  }

  static inline SourceSshd* sshd_ = nullptr;
  static inline SourceSshd::Key* key_ = nullptr;
};

TEST_F(SSHClientTest, PasswordLoginRecordsAndLogsTheHostKey) {
  testing::LogCapture logs;
  auto c = by_password(SourceSshd::kPassword);
  ASSERT_TRUE(c) << c.error().message() << "\n" << sshd_->log();
  const std::string fp = sshd_->host_fingerprint();
  ASSERT_EQ(fp.rfind("SHA256:", 0), 0u);
  EXPECT_EQ((*c)->host_key_fingerprint(), fp);
  EXPECT_EQ((*c)->user(), "pwuser");

  bool logged = false;
  for (const auto& line : logs.lines()) {
    auto v = boost::json::parse(line).as_object();
    if (!v.contains("fingerprint")) continue;
    logged = true;
    EXPECT_EQ(v.at("level").as_string(), "WARN");
    EXPECT_EQ(v.at("host").as_string(), "127.0.0.1:" + port());
    EXPECT_EQ(v.at("key_type").as_string(), "ssh-ed25519");
    EXPECT_EQ(v.at("fingerprint").as_string(), fp);
  }
  EXPECT_TRUE(logged);

  // One connection, one channel per command, in the fixture root.
  sshd_->write_file("etc/psa/.psa.shadow", "key-file-content\n");
  for (int i = 0; i < 3; ++i) {
    auto out = (*c)->run("cat etc/psa/.psa.shadow");
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "key-file-content\n");
  }
  auto piped = (*c)->run("printf 'a\\nb\\n' | wc -l || echo never");
  ASSERT_TRUE(piped);
  EXPECT_EQ(*piped, "2\n");
}

TEST_F(SSHClientTest, KeyLoginInOpenSSHAndPEMForms) {
  auto ed = by_key(key_->private_text, sshd_->host_fingerprint());
  ASSERT_TRUE(ed) << ed.error().message() << "\n" << sshd_->log();
  auto who = (*ed)->run("echo ok");
  ASSERT_TRUE(who);
  EXPECT_EQ(*who, "ok\n");

  auto rsa = SourceSshd::MakeKey({.type = "rsa", .pem = true});
  ASSERT_NE(rsa.private_text.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  sshd_->authorize(rsa.public_line);
  auto pem = by_key(rsa.private_text);
  ASSERT_TRUE(pem) << pem.error().message() << "\n" << sshd_->log();
  EXPECT_TRUE((*pem)->run("true"));
}

TEST_F(SSHClientTest, UnusableKeysFailBeforeAnyConnection) {
  struct Case {
    std::string_view name;
    std::string key;
    std::string error;
  };
  const Case cases[] = {
      {"OpenSSH with passphrase",
       SourceSshd::MakeKey({.passphrase = "pass phrase"}).private_text,
       "parse private key: ssh: this private key is passphrase protected"},
      {"PEM with passphrase",
       SourceSshd::MakeKey({.type = "rsa", .pem = true, .passphrase = "pass phrase"})
           .private_text,
       "parse private key: ssh: this private key is passphrase protected"},
      {"no key", "valid base64 but no key", "parse private key: ssh: no key found"},
      {"NUL inside", std::string("-----BEGIN OPENSSH PRIVATE KEY-----\0x", 37),
       "parse private key: ssh: no key found"},
  };
  // A port nobody listens on: any dial would fail with "SSH dial".
  uint16_t closed = 0;
  ::close(testing::listen_loopback("127.0.0.1", closed, "closed port"));
  for (const auto& c : cases) {
    auto r = SSHClient::NewSSHClientKey({}, "127.0.0.1", std::to_string(closed), "keyuser",
                                        bytes(c.key), "");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

TEST_F(SSHClientTest, RefusedLoginNamesTheAttemptedMethods) {
  auto wrong = by_password("not the password");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            dial_prefix() +
                "ssh: unable to authenticate, attempted methods [none password], no supported "
                "methods remain");

  auto stranger = SourceSshd::MakeKey({});
  auto unknown_key = by_key(stranger.private_text);
  ASSERT_FALSE(unknown_key);
  EXPECT_EQ(unknown_key.error().message(),
            dial_prefix() +
                "ssh: unable to authenticate, attempted methods [none publickey], no supported "
                "methods remain");
}

// Nobody confirmed a key: the connection ends after the key exchange,
// naming the presented key, with nothing framed around it.
TEST_F(SSHClientTest, WithoutAnExpectedKeyNoCredentialIsSent) {
  const std::string presented = sshd_->host_fingerprint();
  const size_t log_before = sshd_->log().size();
  auto pw = SSHClient::NewSSHClientPassword({}, "127.0.0.1", port(), SourceSshd::kPasswordUser,
                                            SourceSshd::kPassword, "");
  auto key = SSHClient::NewSSHClientKey({}, "127.0.0.1", port(), SourceSshd::kKeyUser,
                                        bytes(key_->private_text), "");
  for (const auto* r : {&pw, &key}) {
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().is(kHostKeyNotConfirmed));
    EXPECT_EQ(r->error().message(), "host key not confirmed: the server presented " + presented +
                                        "; repeat the request with host_key_fingerprint");
  }
  const std::string since = sshd_->log().substr(log_before);
  EXPECT_NE(since.find("Connection from"), std::string::npos) << since;
  for (std::string_view login : {"Accepted", "Failed", "for pwuser", "for keyuser"})
    EXPECT_EQ(since.find(login), std::string::npos) << login << "\n" << since;
}

TEST_F(SSHClientTest, SwappedHostKeyIsRefusedNamingBothFingerprints) {
  auto first = by_password(SourceSshd::kPassword);
  ASSERT_TRUE(first) << first.error().message();
  const std::string recorded = (*first)->host_key_fingerprint();

  sshd_->replace_host_key();
  const std::string presented = sshd_->host_fingerprint();
  ASSERT_NE(presented, recorded);
  const size_t log_before = sshd_->log().size();
  auto later = by_password(SourceSshd::kPassword, recorded);
  ASSERT_FALSE(later);
  const std::string& m = later.error().message();
  EXPECT_EQ(m.rfind(dial_prefix() + "ssh: handshake failed: host key mismatch", 0), 0u) << m;
  EXPECT_NE(m.find(recorded), std::string::npos) << m;
  EXPECT_NE(m.find(presented), std::string::npos) << m;
  // The refusal comes before the login: sshd saw no password.
  const std::string since = sshd_->log().substr(log_before);
  EXPECT_NE(since.find("Connection from"), std::string::npos) << since;
  EXPECT_EQ(since.find("password for pwuser"), std::string::npos) << since;

  auto pinned = by_password(SourceSshd::kPassword, presented);
  ASSERT_TRUE(pinned) << pinned.error().message();
}

TEST_F(SSHClientTest, FailedCommandsCarryExitAndStandardError) {
  auto c = by_password(SourceSshd::kPassword);
  ASSERT_TRUE(c) << c.error().message();
  struct Case {
    std::string command;
    std::string error;  // empty: succeeds with out
    std::string out;
  };
  const Case cases[] = {
      {"echo partial; echo 'went wrong' >&2; exit 1",
       R"(SSH run "echo partial; echo 'went wrong' >&2; exit 1": Process exited with status 1 )"
       "(stderr: went wrong\n)",
       ""},
      {"echo only-stderr >&2", "", ""},
      {"cat missing/file 2>/dev/null",
       R"(SSH run "cat missing/file 2>/dev/null": Process exited with status 1 (stderr: ))", ""},
      {"exit 42", R"(SSH run "exit 42": Process exited with status 42 (stderr: ))", ""},
      {"kill -KILL $$",
       R"(SSH run "kill -KILL $$": Process exited with status 137 from signal KILL (stderr: ))",
       ""},
  };
  for (const auto& k : cases) {
    auto r = (*c)->run(k.command);
    if (k.error.empty()) {
      ASSERT_TRUE(r) << k.command << ": " << r.error().message();
      EXPECT_EQ(*r, k.out) << k.command;
    } else {
      ASSERT_FALSE(r) << k.command;
      EXPECT_EQ(r.error().message(), k.error);
    }
  }
  // The connection serves on after failures.
  auto after = (*c)->run("echo still");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, "still\n");
}

TEST_F(SSHClientTest, LargeOutputOnBothStreams) {
  auto c = by_password(SourceSshd::kPassword);
  ASSERT_TRUE(c);
  auto r = (*c)->run("head -c 300000 /dev/zero | tr '\\0' x; head -c 200000 /dev/zero >&2");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), 300000u);
  EXPECT_EQ(r->find_first_not_of('x'), std::string::npos);
}

TEST_F(SSHClientTest, AddressesAndPortsInDialErrors) {
  EXPECT_EQ(SSHAddress("192.0.2.1", "22"), "192.0.2.1:22");
  EXPECT_EQ(SSHAddress("2001:db8::1", "2222"), "[2001:db8::1]:2222");

  uint16_t closed = 0;
  ::close(testing::listen_loopback("127.0.0.1", closed, "closed port"));
  const std::string p = std::to_string(closed);
  auto refused = SSHClient::NewSSHClientPassword({}, "127.0.0.1", p, "u", "x", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "SSH dial 127.0.0.1:" + p + ": dial tcp 127.0.0.1:" + p +
                                           ": connect: connection refused");

  // IPv6: dialled in brackets, named without them.
  auto v6 = SSHClient::NewSSHClientPassword({}, "::1", p, "u", "x", "");
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().message().rfind("SSH dial ::1:" + p + ": dial tcp [::1]:" + p + ": ", 0),
            0u)
      << v6.error().message();

  // An empty port is 22.
  auto dflt = SSHClient::NewSSHClientPassword({}, "127.0.0.1", "", "u", "x", "");
  ASSERT_FALSE(dflt);
  EXPECT_EQ(dflt.error().message().rfind("SSH dial 127.0.0.1:22: ", 0), 0u)
      << dflt.error().message();
}

TEST_F(SSHClientTest, StoppedContextEndsConnectAndCommands) {
  auto stopped = testing::NewStopSource();
  stopped.request_stop();
  auto never = by_password(SourceSshd::kPassword, {}, CallContext{std::nullopt, stopped.get_token()});
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message(), dial_prefix() + "dial tcp 127.0.0.1:" + port() +
                                         ": context canceled");

  std::stop_source later;
  auto c = by_password(SourceSshd::kPassword, {}, CallContext{std::nullopt, later.get_token()});
  ASSERT_TRUE(c) << c.error().message();
  // The command runs on until its line is gone (then its next echo fails);
  // the stop comes once it has started.
  const std::string endless = "echo > started.flag; while :; do echo tick; sleep 1; done";
  std::thread stopper([&] {
    const auto flag = std::filesystem::path(sshd_->fixture_root()) / "started.flag";
    (void)testing::Eventually([&] { return std::filesystem::exists(flag); },
                              std::chrono::seconds(60));
    later.request_stop();
  });
  auto r = (*c)->run(endless);
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "SSH run \"" + endless + "\": context canceled (stderr: )");
  auto next = (*c)->run("true");
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), R"(SSH run "true": context canceled (stderr: ))");
}

// Everything a source gives, pulled cap bytes at a time; the error that
// ended it, if any.
struct Pulled {
  std::string bytes;
  std::optional<Error> error;
  int pieces = 0;
};
Pulled pull_all(const agent::BodySource& source, size_t cap) {
  Pulled p;
  std::vector<char> buf(cap);
  for (;;) {
    auto n = source(buf.data(), buf.size());
    if (!n) {
      p.error = n.error();
      return p;
    }
    if (*n == 0) return p;
    EXPECT_LE(*n, cap);
    p.bytes.append(buf.data(), *n);
    ++p.pieces;
  }
}

// What `seq from to` prints.
std::string seq(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += std::to_string(i) + "\n";
  return out;
}

TEST_F(SSHClientTest, StreamedOutputArrivesWholePieceByPiece) {
  auto c = by_password(SourceSshd::kPassword);
  ASSERT_TRUE(c) << c.error().message();
  // Several MiB, with standard error written in the middle of them.
  sshd_->write_file("bin/bigdump",
                    "#!/bin/sh\nseq 1 400000\nhead -c 300000 /dev/zero | tr '\\0' e >&2\n"
                    "seq 400001 1000000\n",
                    true);
  const std::string want = seq(1, 1000000);
  ASSERT_GT(want.size(), 6u << 20);
  for (size_t cap : {size_t{7919}, size_t{1} << 20}) {
    SCOPED_TRACE(cap);
    auto out = (*c)->stream("bigdump");
    ASSERT_TRUE(out) << out.error().message();
    auto got = pull_all((*out)->source(), cap);
    ASSERT_FALSE(got.error) << got.error->message();
    EXPECT_EQ(got.bytes.size(), want.size());
    EXPECT_EQ(crypto::SHA256Hex(got.bytes), crypto::SHA256Hex(want));
    EXPECT_GT(got.pieces, int(want.size() / (1 << 20)));
    // The end stays the end.
    char more[16];
    auto again = (*out)->read(more, sizeof more);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
  }
}

TEST_F(SSHClientTest, AFailedCommandEndsItsStreamWithRunsError) {
  auto c = by_password(SourceSshd::kPassword);
  ASSERT_TRUE(c) << c.error().message();
  struct Case {
    std::string command;
    std::string out;    // what comes before the failure
    std::string cause;  // after "SSH run <quoted command>: "
  };
  const std::string long_err = std::string(64 * 1024 - 4, 'a') + "END\n";
  const Case cases[] = {
      {"seq 1 200000; echo 'Lost connection' >&2; exit 3", seq(1, 200000),
       "Process exited with status 3 (stderr: Lost connection\n)"},
      {"echo 'Access denied' >&2; exit 2", "",
       "Process exited with status 2 (stderr: Access denied\n)"},
      {"seq 1 1000; kill -TERM $$", seq(1, 1000),
       "Process exited with status 143 from signal TERM (stderr: )"},
      // Only the end of a long standard error is kept.
      {"head -c 200000 /dev/zero | tr '\\0' a >&2; echo END >&2; exit 1", "",
       "Process exited with status 1 (stderr: " + long_err + ")"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command);
    const std::string error = "SSH run " + text::quote(k.command) + ": " + k.cause;
    auto out = (*c)->stream(k.command);
    ASSERT_TRUE(out) << out.error().message();
    auto got = pull_all((*out)->source(), 65536);
    EXPECT_EQ(got.bytes, k.out);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->message(), error);
    // Every later read fails alike.
    char more[16];
    auto again = (*out)->read(more, sizeof more);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), error);

    auto whole = (*c)->run(k.command);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message(), error);
  }
}

TEST_F(SSHClientTest, AStreamDroppedEarlyClosesItsChannel) {
  auto c = by_password(SourceSshd::kPassword);
  ASSERT_TRUE(c) << c.error().message();
  // An endless output with the channel's window full, and a command that
  // is quiet when dropped; each one dies at its next write.
  for (const std::string command :
       {"yes dump-line", "echo first; while :; do sleep 1; echo tick; done"}) {
    SCOPED_TRACE(command);
    auto out = (*c)->stream(command);
    ASSERT_TRUE(out) << out.error().message();
    char buf[4096];
    auto n = (*out)->read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_GT(*n, 0u);
    EXPECT_EQ(buf[0], command[0] == 'y' ? 'd' : 'f');
    out->reset();
    // The connection serves on.
    auto after = (*c)->run("echo still");
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(*after, "still\n");
  }
}

TEST_F(SSHClientTest, AStoppedContextEndsAPull) {
  auto stop = testing::NewStopSource();
  auto c = by_password(SourceSshd::kPassword, {}, CallContext{std::nullopt, stop.get_token()});
  ASSERT_TRUE(c) << c.error().message();
  // After its first line the command writes nothing more to its output:
  // only the stop can end the next pull.
  const std::string command = "echo first; while :; do sleep 1; echo tick >&2; done";
  auto out = (*c)->stream(command);
  ASSERT_TRUE(out) << out.error().message();
  std::string got;
  char buf[64];
  while (got.size() < 6) {
    auto n = (*out)->read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "first\n");
  std::thread stopper([&] { stop.request_stop(); });
  auto n = (*out)->read(buf, sizeof buf);
  stopper.join();
  ASSERT_FALSE(n);
  const std::string& m = n.error().message();
  EXPECT_TRUE(m.starts_with("SSH run \"" + command + "\": context canceled (stderr: ")) << m;
}

}  // namespace
}  // namespace zorvik::handlers::imports
