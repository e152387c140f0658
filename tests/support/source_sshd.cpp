/*
 * Serves SSH on a loopback port by starting one sshd process in inetd mode for each accepted
 * connection. start() lays out a temporary directory with the config, host key, account files and
 * fixture root, hands it to the account sshd will run as, and only then opens the listener and the
 * accept thread. That thread forks the sessions and reaps those that ended; a mutex covers the
 * child list and the host key, which the test's thread can replace meanwhile. The destructor stops
 * the thread first, then ends the remaining sessions and removes the directory.
 */
#include "source_sshd.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "loopback.h"

namespace zorvik::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";
// A bare name without a slash, so the dynamic loader looks for it in its library directories when
// it stands in LD_PRELOAD.
constexpr const char* kNssWrapper = "libnss_wrapper.so";
// SHA-512 crypt of SourceSshd::kPassword.
constexpr std::string_view kPasswordHash =
    "$6$zorvikts$WPtR3PaUWJkCq8GikNV.BMrGm1M0PNBnZ/Q2agCsdKP.nwg1Q1YALSmW7Bg0CyVEt53snhc6ZRIPMZ7m3kw4B0";
// Serves as the user id and as the group id.
constexpr uid_t kNobody = 65534;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces an existing file. The mode is set after writing, so the umask has no say in it.
void write_text(const fs::path& p, std::string_view content, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), mode);
}

// Runs a program to its end; its output is dropped, a failure throws.
void run_program(std::vector<std::string> argv) {
  // The pointers lead into argv's own strings, which stay alive until exec. The array is built
  // before the fork because the accept thread may be running, and a child forked from a threaded
  // process should not allocate memory.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("source sshd: fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Catches a program killed by a signal as well as a failed exec, which the child reports as exit
  // status 127.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("source sshd: " + argv[0] + " failed");
}

void keygen(const fs::path& file, const SourceSshd::KeyOptions& o) {
  fs::create_directories(file.parent_path());
  // ssh-keygen asks before it overwrites a key, and with /dev/null as its input nobody can answer.
  // Replacing the host key reuses the same path, so the old pair has to go first.
  fs::remove(file);
  fs::remove(fs::path(file.string() + ".pub"));
  // -N is given even for an empty passphrase, since ssh-keygen would otherwise prompt for one.
  std::vector<std::string> argv{kKeygen, "-q", "-t", o.type, "-N", o.passphrase, "-C", "",
                                "-f", file.string()};
  if (o.type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
  if (o.pem) argv.insert(argv.end(), {"-m", "PEM"});
  run_program(std::move(argv));
}

}  // namespace

// Lives on the heap behind state_, so the reference held by the accept thread stays valid.
struct SourceSshd::State {
  fs::path dir;
  int listen_fd = -1;
  uint16_t port = 0;
  // A byte written to the second end wakes the accept loop. The value -1 marks an end that was
  // never opened, which the destructor then skips.
  int stop_pipe[2] = {-1, -1};
  std::thread acceptor;
  mutable std::mutex mu;  // the host key and the children
  std::vector<pid_t> children;
  // True when the test runs as root; otherwise files keep their owner and sshd runs as the test's
  // own user.
  bool drop_to_nobody = false;
  std::vector<std::string> env;
  std::string config;

  void own(const fs::path& p) const {
    if (!drop_to_nobody) return;
    if (::chown(p.c_str(), kNobody, kNobody) != 0)
      throw std::runtime_error("source sshd: chown " + p.string());
  }
  void own_tree() const {
    own(dir);
    // The iterator yields what lies below dir but not dir itself, hence the separate call before
    // it.
    for (const auto& e : fs::recursive_directory_iterator(dir)) own(e.path());
  }

  // start() calls this before the accept thread exists; later callers must hold mu. Ownership is
  // set here as well as in own_tree(), which runs only once: a replaced key would otherwise stay
  // with root and be unreadable to "nobody".
  void make_host_key() {
    keygen(dir / "keys" / "host", {.type = "ed25519"});
    own(dir / "keys" / "host");
    own(dir / "keys" / "host.pub");
  }

  // Called with mu held, and takes over conn. Strings and arrays are prepared before the fork so
  // that the child needs nothing but system calls up to the exec.
  void serve(int conn) {
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = kSshd, i = "-i", e = "-e", f = "-f";
    char* argv[] = {arg0.data(), i.data(), e.data(), f.data(), config.data(), nullptr};
    const std::string log = (dir / "sshd.log").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(conn, 0);
      ::dup2(conn, 1);
      // Append mode lets sessions that run at the same time share one log without overwriting each
      // other's lines.
      const int lf = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
      ::dup2(lf, 2);
      ::closefrom(3);
      // The user id goes last: once it is given up, the process may no longer change its groups.
      if (drop_to_nobody &&
          (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
        ::_exit(126);
      ::execve(kSshd, argv, envp.data());
      ::_exit(127);
    }
    ::close(conn);
    // If the fork failed, the client just sees its connection close and there is no child to
    // record.
    if (pid > 0) children.push_back(pid);
  }

  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      // Looked at before the listener, so a connection still waiting at stop is not served.
      if (p[1].revents) return;
      // Close-on-exec keeps the socket out of an ssh-keygen started by another thread at this
      // moment, which would hold the connection open. The copies that dup2 makes for sshd do not
      // carry the flag.
      const int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::lock_guard lock(mu);
      serve(conn);
      // Reap the sessions that ended.
      std::erase_if(children, [](pid_t c) { return ::waitpid(c, nullptr, WNOHANG) == c; });
    }
  }
};

SourceSshd::SourceSshd() : state_(std::make_unique<State>()) {
  try {
    start();
  } catch (...) {
    // A constructor that throws gets no destructor call, so the directory is removed here.
    std::error_code ec;
    if (!state_->dir.empty()) fs::remove_all(state_->dir, ec);
    throw;
  }
}

void SourceSshd::start() {
  auto& st = *state_;
  if (::access(kSshd, X_OK) != 0 || ::access(kKeygen, X_OK) != 0)
    throw std::runtime_error("source sshd: openssh-server and openssh-client are needed");
  char tmpl[] = "/tmp/zorvik-sshd.XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("source sshd: mkdtemp failed");
  // mkdtemp creates the directory with mode 0700; the chmod below opens it for other accounts to
  // enter.
  st.dir = tmpl;
  ::chmod(st.dir.c_str(), 0755);
  st.drop_to_nobody = ::geteuid() == 0;
  const uid_t uid = st.drop_to_nobody ? kNobody : ::getuid();
  const gid_t gid = st.drop_to_nobody ? kNobody : ::getgid();
  const std::string root = (st.dir / "root").string();
  fs::create_directories(root);
  fs::create_directories(st.dir / "authorized");
  // Created empty now, so that own_tree() covers it and authorize() only has to append.
  write_text(st.dir / "authorized" / std::string(kKeyUser), "", 0644);

  const std::string ids = std::to_string(uid) + ":" + std::to_string(gid);
  // Both login users carry the id sshd itself runs under, because an sshd without root cannot
  // switch to another one. Run by root, the first line reads "pwuser:x:65534:65534:pw:", then the
  // fixture root and the shell.
  write_text(st.dir / "passwd", std::string(kPasswordUser) + ":x:" + ids + ":pw:" + root +
                                    ":/bin/sh\n" + std::string(kKeyUser) + ":x:" + ids +
                                    ":key:" + root + ":/bin/sh\n" + "nobody:x:" + ids +
                                    ":nobody:/nonexistent:/usr/sbin/nologin\n");
  write_text(st.dir / "group", "nogroup:x:" + std::to_string(gid) + ":\n");
  // "*" and not "!": sshd takes "!" for a locked account, keys included.
  write_text(st.dir / "shadow", std::string(kPasswordUser) + ":" + std::string(kPasswordHash) +
                                    ":19000:0:99999:7:::\n" + std::string(kKeyUser) +
                                    ":*:19000:0:99999:7:::\n",
             0600);
  // $1 is the fixture root, passed by ForceCommand below; sshd puts the command the client asked
  // for into SSH_ORIGINAL_COMMAND.
  write_text(st.dir / "forced.sh",
             "#!/bin/sh\ncd \"$1\" || exit 1\nPATH=\"$1/bin:$PATH\"; export PATH\n"
             "exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n", 0755);
  st.config = (st.dir / "sshd_config").string();
  // %u becomes the login name, which leads to the file authorized/keyuser. Without PAM, sshd
  // checks passwords itself against the shadow entry. StrictModes is off so that the owner and
  // mode of these temporary files do not make sshd ignore the keys.
  write_text(st.config, "HostKey " + (st.dir / "keys" / "host").string() +
                            "\n"
                            "PidFile none\n"
                            "UsePAM no\n"
                            "PasswordAuthentication yes\n"
                            "KbdInteractiveAuthentication no\n"
                            "PubkeyAuthentication yes\n"
                            "AuthorizedKeysFile " + (st.dir / "authorized").string() + "/%u\n"
                            "StrictModes no\n"
                            "PermitRootLogin no\n"
                            "AllowAgentForwarding no\n"
                            "AllowTcpForwarding no\n"
                            "X11Forwarding no\n"
                            "PrintMotd no\n"
                            "ForceCommand exec " + (st.dir / "forced.sh").string() + " " + root + "\n"
                            "LogLevel VERBOSE\n");
  st.make_host_key();
  st.own_tree();
  st.env = {std::string("LD_PRELOAD=") + kNssWrapper,
            "NSS_WRAPPER_PASSWD=" + (st.dir / "passwd").string(),
            "NSS_WRAPPER_GROUP=" + (st.dir / "group").string(),
            "NSS_WRAPPER_SHADOW=" + (st.dir / "shadow").string(), "PATH=/usr/bin:/bin",
            "LANG=C"};
  st.listen_fd = listen_loopback("127.0.0.1", st.port, "source sshd");
  if (::pipe2(st.stop_pipe, O_CLOEXEC) != 0) throw std::runtime_error("source sshd: pipe failed");
  // The last step: a connection can arrive at once and needs all the files, and a throw in an
  // earlier step leaves no running thread behind.
  st.acceptor = std::thread([&st] { st.accept_loop(); });
}

SourceSshd::~SourceSshd() {
  auto& st = *state_;
  if (st.acceptor.joinable()) {
    const char x = 'x';
    if (::write(st.stop_pipe[1], &x, 1) != 1) std::perror("source sshd: stop");
    st.acceptor.join();
  }
  // The accept thread is joined by now, so the list needs no lock. A session that ended without
  // being reaped still holds its pid, so the signal cannot reach an unrelated process.
  for (pid_t c : st.children) {
    ::kill(c, SIGTERM);
    ::waitpid(c, nullptr, 0);
  }
  for (int fd : {st.listen_fd, st.stop_pipe[0], st.stop_pipe[1]})
    if (fd >= 0) ::close(fd);
  std::error_code ec;
  fs::remove_all(st.dir, ec);
}

uint16_t SourceSshd::port() const { return state_->port; }

// ssh-keygen prints the key size, the fingerprint and more, as in "256 SHA256:… (ED25519)"; the
// second word is returned. It is empty when nothing was printed. The lock keeps a replacement from
// changing the file during the read.
std::string SourceSshd::host_fingerprint() const {
  std::lock_guard lock(state_->mu);
  // The public key line's blob, digested as OpenSSH prints it.
  const std::string cmd = std::string(kKeygen) + " -l -E sha256 -f " +
                          (state_->dir / "keys" / "host.pub").string();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("source sshd: ssh-keygen -l failed");
  char buf[512] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  std::istringstream line(std::string(buf, n));
  std::string bits, fingerprint;
  line >> bits >> fingerprint;
  return fingerprint;
}

// No restart is needed, since each connection starts an sshd that reads the key file anew.
// Sessions already running are left alone.
void SourceSshd::replace_host_key() {
  std::lock_guard lock(state_->mu);
  state_->make_host_key();
}

// Earlier keys stay valid. The line end is added here, so public_line comes without one, as
// MakeKey returns it.
void SourceSshd::authorize(std::string_view public_line) {
  std::ofstream(state_->dir / "authorized" / std::string(kKeyUser), std::ios::app)
      << public_line << "\n";
}

void SourceSshd::write_file(std::string_view relative_path, std::string_view content,
                            bool executable) {
  const fs::path p = state_->dir / "root" / fs::path(relative_path);
  write_text(p, content, executable ? 0755 : 0644);
  // Hands over the file and the folders above it, up to the fixture root: for "etc/psa/x" these
  // are x, psa, etc and root. The path must be relative and stay below the root, since the walk
  // ends on reaching the state directory.
  for (fs::path q = p; q != state_->dir; q = q.parent_path()) state_->own(q);
}

std::string SourceSshd::fixture_root() const { return (state_->dir / "root").string(); }

std::string SourceSshd::log() const { return read_file(state_->dir / "sshd.log"); }

// Needs no running sshd: the pair is made in a directory of its own, read into memory and deleted
// again.
SourceSshd::Key SourceSshd::MakeKey(const KeyOptions& options) {
  char tmpl[] = "/tmp/zorvik-key.XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("source sshd: mkdtemp failed");
  const fs::path dir = tmpl;
  keygen(dir / "key", options);
  Key k{read_file(dir / "key"), read_file(dir / "key.pub")};
  while (!k.public_line.empty() && k.public_line.back() == '\n') k.public_line.pop_back();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return k;
}

}  // namespace zorvik::testing
