/*
 * Runs extensions as child processes and talks HTTP to them over the loopback address or a unix
 * socket. StartExtension reads row and manifest, builds an environment, spawns the program and
 * enters it in the running map once a probe has answered 200. Fire and the getters read that map
 * under a shared lock; starting and stopping take the lock exclusively. Each child has a waiter
 * thread that reaps it, and stopping joins finished waiters after the map's lock is released.
 */
#include "services/extensions/extension_registry.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/no_block.h"
#include "base/text.h"
#include "crypto/random.h"
#include "db/pool.h"
#include "db/record.h"
#include "log/log.h"
#include "services/extensions/extension_settings.h"
#include "worker/lifecycle.h"

extern char** environ;

namespace zorvik::services {

// The child's pid is signalled only until its waiter has reaped it: after
// that the number may belong to another process.
class ExtensionChild {
 public:
  explicit ExtensionChild(pid_t pid) : pid_(pid) {}
  // Takes the same mutex under which wait() reaps, so no reap can slip in between the check and
  // the signal.
  void kill() {
    std::lock_guard lock(mu_);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }
  bool reaped() {
    std::lock_guard lock(mu_);
    return reaped_;
  }
  // Blocks until the process ends, then reaps it.
  void wait() {
    siginfo_t info{};
    // WNOWAIT leaves the ended process unreaped, so its pid stays taken. This long wait runs
    // without the mutex; holding it here would block kill() until the process ended by itself.
    while (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    // The process has already ended, so this returns quickly, and the pid is given up in the same
    // locked section that sets reaped_.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  const pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;
};

namespace {

// A waiting writer keeps new readers out: a start that waits for health
// must not be starved by a stream of hook firings.
class WriterPreferringLock {
 public:
  WriterPreferringLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // With this kind a thread must not take the shared lock twice: if a writer queues up in
    // between, the second request waits for the writer and the writer for the first.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriterPreferringLock() { pthread_rwlock_destroy(&lock_); }
  WriterPreferringLock(const WriterPreferringLock&) = delete;
  WriterPreferringLock& operator=(const WriterPreferringLock&) = delete;
  // The four names are those std::unique_lock and std::shared_lock call.
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

std::string errno_text(int e) { return text::to_lower_ascii(std::strerror(e)); }

// Go's way of writing a duration: "10s", "1.5s", "300ms".
std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string s = std::to_string(ms / 1000);
  if (auto frac = ms % 1000; frac != 0) {
    // Adding 1000 keeps the leading zeros: 1050 ms leaves 50, which becomes "1050", then "050",
    // then "05", and the result is "1.05s".
    std::string f = std::to_string(1000 + frac).substr(1);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + "s";
}

// Where a request to a running extension goes.
struct Target {
  bool native = false;
  std::string socket;  // native
  int port = 0;        // http
};

// The http port is the one the registry handed out, not the port written in the manifest.
Target target_of(const RunningExtension& r) {
  if (r.extension.type == "native") return {.native = true, .socket = r.manifest.backend.socket};
  return {.port = r.port};
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Taking 0 bytes makes curl stop with a write error as soon as a body arrives; call() counts that
// as success when a status is known.
size_t close_unread(char*, size_t, size_t, void*) { return 0; }  // the body is not read

// A non-zero result aborts the transfer; this is how the end of the context reaches a request
// already under way.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const CallContext*>(user)->done() ? 1 : 0;
}

struct CallFailure {
  bool built = true;  // false: the request could not be made at all
  Error error;
};

// One request to the extension on a fresh connection; the status, or why
// there is none.
std::expected<long, CallFailure> call(const Target& t, const char* method, const std::string& path,
                                      const std::string* body, const CallContext& ctx) {
  // A function-local static is initialised once, even when several threads make their first call
  // together.
  static const bool init = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)init;
  // ValidateManifest does not ask for a socket, so a native extension can get here without one.
  // StartExtension then probes without success until its deadline.
  if (t.native && t.socket.empty())
    return std::unexpected(CallFailure{true, Error("dial unix: missing address")});
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return std::unexpected(CallFailure{false, Error("curl: init failed")});
  CURL* c = curl.get();
  // The host name "unix" only completes the URL; the connection goes to the socket path set below.
  const std::string url = t.native ? "http://unix" + path
                                   : "http://127.0.0.1:" + std::to_string(t.port) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // never a proxy from the environment
  if (t.native) curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, t.socket.c_str());
  // A redirect could lead the request away from the extension, so a 3xx status is returned as it
  // is.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Requests run on several threads, and without this option curl may use signals for its
  // timeouts.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, close_unread);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  // curl calls the progress function only when this is switched off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  if (ctx.deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *ctx.deadline - CallContext::Clock::now());
    // curl reads a timeout of 0 as no limit, so a deadline that has already passed becomes 1 ms.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(left.count(), 1)));
  }
  // An entry with nothing after its colon makes curl leave that header out. release() hands the
  // list to curl_slist_append and reset() takes back the head it returns, so the list has one
  // owner between calls.
  std::unique_ptr<curl_slist, SlistFree> headers;
  // curl adds Accept and, for larger bodies, Expect; neither is wanted.
  for (const char* h : {"Accept:", "Expect:"})
    headers.reset(curl_slist_append(headers.release(), h));
  if (body) {
    headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
    // curl keeps this pointer without copying the text, so the body must stay alive until the
    // transfer has ended.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(body->size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  noblock::AssertMayBlock("extension request");
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A reply with a body normally ends in the write error that close_unread causes; a reply without
  // one ends in CURLE_OK.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && status > 0)) return status;
  // The path comes from a manifest or a hook name, so the URL may be unusable; Fire logs this case
  // apart from a failed delivery.
  if (rc == CURLE_URL_MALFORMAT)
    return std::unexpected(CallFailure{false, Error(curl_easy_strerror(rc))});
  // curl's own timer may fire a moment before the context counts as done; the fixed text covers
  // that case.
  if (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT)
    return std::unexpected(CallFailure{
        true, Error(std::string(ctx.done() ? ctx.reason() : "context deadline exceeded"),
                    ErrorKind::kTimeout)});
  return std::unexpected(CallFailure{true, Error(curl_easy_strerror(rc), ErrorKind::kUnavailable)});
}

// The later entry of a name counts: it replaces the earlier one in place.
class Environment {
 public:
  explicit Environment(const std::vector<std::string>& base) {
    for (const auto& e : base) set_entry(e);
  }
  void set(std::string_view name, std::string_view value) {
    set_entry(std::string(name) + "=" + std::string(value));
  }
  // The pointers lead into entries_, so they hold only until the next set() and while this object
  // lives. The closing null marks the end of the list for the new process.
  std::vector<char*> pointers() {
    std::vector<char*> out;
    for (auto& e : entries_) out.push_back(e.data());
    out.push_back(nullptr);
    return out;
  }
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  void set_entry(std::string entry) {
    // Without a "=" the whole entry is taken as the name. After "TZ=a" and then "TZ=b" a single
    // entry "TZ=b" remains, in the first one's place.
    const std::string name = entry.substr(0, entry.find('='));
    if (auto it = at_.find(name); it != at_.end()) {
      entries_[it->second] = std::move(entry);
      return;
    }
    at_.emplace(name, entries_.size());
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries_;
  // Maps each name to its index in entries_; entries are never removed, so the indices stay valid.
  std::map<std::string, size_t> at_;
};

std::vector<std::string> process_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// What an extension takes over from the panel's own environment: where
// programs are, the home folder, locale, time zone and temporary folder.
// Nothing of the panel's configuration (its signing secret, database and
// mail credentials) ever reaches an extension.
bool inherited_variable(std::string_view name) {
  return name == "PATH" || name == "HOME" || name == "LANG" || name.starts_with("LC_") ||
         name == "TZ" || name == "TMPDIR";
}

std::vector<std::string> base_environment(const std::vector<std::string>& panel) {
  std::vector<std::string> out;
  for (const auto& e : panel) {
    const size_t eq = e.find('=');
    // Entries without a name before the "=" are dropped along with the variables not on the list.
    if (eq != std::string::npos && eq > 0 && inherited_variable(std::string_view(e).substr(0, eq)))
      out.push_back(e);
  }
  return out;
}

// Variables a setting may not take: the registry's own, the search path
// and home, everything the dynamic loader reads, and those that make a
// shell, an interpreter or the C library load code of their choosing.
bool reserved_variable(std::string_view name) {
  // The caller passes the name in upper case, so a setting "ld_preload" is refused too. PORT is
  // set only for http and EXT_SOCKET only for native extensions, so being overwritten later would
  // not cover both names for both types.
  for (std::string_view r :
       {"PATH", "HOME", "PWD", "PORT", "EXT_DATA_DIR", "EXT_SERVICE_TOKEN", "EXT_SOCKET",
        "BASH_ENV", "ENV", "PYTHONSTARTUP", "PYTHONPATH", "NODE_OPTIONS", "PERL5OPT", "RUBYOPT",
        "GCONV_PATH"})
    if (name == r) return true;
  return name.starts_with("LD_");
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which a plain char may hold for bytes above 127.
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Standard input and output on the null device, nothing else inherited.
Result<pid_t> spawn(const std::string& program, bool search_path,
                    const std::vector<std::string>& argv_words, Environment& env,
                    const std::string& cwd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Closes all descriptors from 3 upwards in the child, so the panel's open files and sockets do
  // not pass to the extension.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // Changes the folder in the child only; a chdir in the panel would affect all of its threads.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The handling of these two signals cannot be changed, so they are left out of the set to reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  // A signal mask and ignored signals survive an exec. The child therefore starts with nothing
  // blocked and default handling, whatever the panel has set for itself.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Copied because argv needs pointers to writable characters and the parameter is const.
  std::vector<std::string> words = argv_words;
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  auto envp = env.pointers();
  pid_t pid = 0;
  // These functions return the error number instead of setting errno, so rc goes straight to
  // errno_text.
  const int rc = search_path
                     ? posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data())
                     : posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return fail("exec " + program + ": " + errno_text(rc));
  return pid;
}

// Whether nothing listens on the loopback port yet.
bool port_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A port that cannot be tested counts as taken.
  if (fd < 0) return false;
  // With SO_REUSEADDR, leftovers of closed connections do not make the port look taken, while on
  // Linux a live listener still makes the bind fail.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

namespace {

// The installation's service token: opened from its row, or drawn once
// from the random source and stored sealed when the row has none (or one
// this panel's key does not open). Nothing another extension can see
// leads to it.
Result<std::string> installation_token(const RegistryOptions& o, const models::Extension& row) {
  if (!row.service_token.empty()) {
    auto open = crypto::Decrypt(o.settings_key, row.service_token);
    // 32 random bytes written in hex give 64 characters, so any other length is treated as
    // unreadable.
    if (open && open->size() == 64) return *std::move(open);
    log::warn("extensions: stored service token unreadable, a new one is drawn", {{"id", row.id}});
  }
  std::string token = crypto::RandomHex(32);
  if (token.size() != 64) return fail("draw service token: random source failed");
  auto sealed = crypto::Encrypt(o.settings_key, token);
  if (!sealed) return fail(sealed.error().wrap("seal service token"));
  using E = models::Extension;
  // The token is stored before it is used. If storing fails the start fails too; otherwise the
  // process would hold a token that the next start does not find.
  if (auto n = db::update_id<E>(*o.db, row.id, {{&E::service_token, *sealed}}); !n)
    return fail(n.error().wrap("store service token"));
  return token;
}

}  // namespace

// The registry's shared state, guarded by two locks. StartExtension holds mu throughout, health
// wait included, so starts run one at a time and readers wait meanwhile. It also calls watch(),
// which takes waiters_mu; that order must stay, and code holding waiters_mu must not take mu.
struct Registry::State {
  mutable WriterPreferringLock mu;
  std::map<std::string, std::shared_ptr<const RunningExtension>, std::less<>> running;  // under mu
  // Only rises, so a port once tried is not handed out again by this registry, even after its
  // extension has stopped.
  int next_port = 0;                                                                    // under mu

  // One thread per started process, waiting for its exit.
  std::mutex waiters_mu;
  std::vector<std::pair<std::shared_ptr<ExtensionChild>, std::thread>> waiters;

  void watch(std::shared_ptr<ExtensionChild> child) {
    std::lock_guard lock(waiters_mu);
    // The thread holds its own reference to the child, so the handle outlives the entry in the
    // running map.
    std::thread t([child] { child->wait(); });
    waiters.emplace_back(std::move(child), std::move(t));
  }
  // Joins the waiters whose process has been reaped; with all, every one
  // (their processes must have been killed).
  void join_waiters(bool all) {
    // Threads are moved out under the lock and joined after it, so a join that takes time does not
    // hold up watch().
    std::vector<std::thread> done;
    {
      std::lock_guard lock(waiters_mu);
      for (auto it = waiters.begin(); it != waiters.end();) {
        if (all || it->first->reaped()) {
          done.push_back(std::move(it->second));
          it = waiters.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& t : done) t.join();
  }
};

Registry::Registry(RegistryOptions options)
    : options_(std::move(options)), state_(std::make_unique<State>()) {
  state_->next_port = options_.first_port;
}

// A std::thread destroyed while still joinable ends the program, so all waiters must be joined
// before the state goes.
Registry::~Registry() { StopAll(); }

std::shared_ptr<Registry> NewRegistry(RegistryOptions options) {
  return std::make_shared<Registry>(std::move(options));
}

// The id is put into the path unchecked; Uninstall tests it with IsExtensionID before it deletes
// anything there.
std::string Registry::extension_dir(std::string_view id) const {
  return options_.extensions_root + "/" + std::string(id);
}
std::string Registry::runtime_dir(std::string_view id) const {
  return options_.runtime_root + "/" + std::string(id);
}

void Registry::LoadAll() {
  using E = models::Extension;
  auto rows = db::list(*options_.db, db::Query<E>().where_eq(&E::enabled, true));
  if (!rows) {
    log::error("extensions: failed to load enabled extensions", {{"error", rows.error()}});
    return;
  }
  // Extensions start one after another, and a failed one does not keep the rest from starting.
  for (const auto& row : *rows) {
    auto st = StartExtension(row.id);
    if (st) continue;
    if (text::to_lower_ascii(st.error().message()).find("no such file or directory") !=
        std::string::npos)
      log::warn("extensions: manifest missing — extension skipped until installed", {{"id", row.id}});
    else
      log::error("extensions: failed to start extension", {{"id", row.id}, {"error", st.error()}});
  }
  log::info("extensions: loaded all enabled extensions", {{"count", rows->size()}});
}

Status Registry::StartExtension(std::string_view id_view) {
  const std::string id(id_view);
  // Collects the waiter threads of children that have ended since the last call.
  state_->join_waiters(false);
  std::unique_lock lock(state_->mu);
  // Starting an extension already in the map succeeds without doing anything. An entry stays there
  // until StopExtension or StopAll removes it.
  if (state_->running.contains(id)) return {};

  auto row = db::find<models::Extension>(*options_.db, id);
  if (!row) return fail(row.error().wrap("extension " + id + " not found"));
  const std::string dir = extension_dir(id);
  auto manifest = ParseManifest(dir + "/manifest.json");
  if (!manifest) return fail(manifest.error().wrap("parse manifest for " + id));

  auto running = std::make_shared<RunningExtension>();
  running->extension = *row;
  running->manifest = *manifest;
  const ManifestBackend& backend = running->manifest.backend;

  // The settings come first, so that the registry's own variables, set
  // after them, always win.
  Environment env(base_environment(options_.environment ? *options_.environment
                                                        : process_environment()));
  const std::string data_dir = runtime_dir(id) + "/data";
  auto token_drawn = installation_token(options_, *row);
  if (!token_drawn) return fail(token_drawn.error().wrap("service token for " + id));
  const std::string& token = *token_drawn;
  running->service_token = token;
  // Run in both branches below before the registry's own variables. If the settings cannot be
  // read, the extension still starts, just without them.
  auto add_settings = [&] {
    auto settings = GetSettings(*options_.db, options_.settings_key, id);
    if (!settings) {
      log::warn("extensions: settings not read, none placed in environment",
                {{"id", id}, {"error", settings.error()}});
      return;
    }
    for (const auto& [k, v] : *settings) {
      // A name the environment cannot carry or must not take stays stored
      // and readable, only the process does not see it.
      const std::string name = upper_ascii(k);
      // The length 2 is needed: without it the view would end at the zero byte and the search
      // would look for "=" alone.
      if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
          v.find('\0') != std::string::npos || reserved_variable(name)) {
        log::warn("extensions: setting not placed in environment", {{"id", id}, {"key", k}});
        continue;
      }
      // Keys that differ only in case meet in one variable and the later in map order wins:
      // "API_KEY" sorts before "api_key", so the value of the second stays.
      env.set(name, v);
    }
  };

  // Starts out as the error for an unknown type, which the last branch returns; the two known
  // types replace it.
  Result<pid_t> pid = fail("unknown extension type: " + row->type);
  if (row->type == "http") {
    // A port someone else listens on is skipped: probes and hooks would
    // reach that listener. Every port tried counts as used.
    int port = 0;
    while (state_->next_port <= 65535) {
      const int p = state_->next_port++;
      // Port 0 would let the bind test succeed on any port the system picks, so counting begins at
      // 1.
      if (p < 1) continue;
      // If next_port is 9000 and that port is taken, 9001 is tested next; when it is free it is
      // used, and next_port stands at 9002.
      if (port_free(p)) {
        port = p;
        break;
      }
      log::warn("extensions: port in use, skipped", {{"id", id}, {"port", p}});
    }
    if (port == 0) return fail("start http extension: no free loopback port");
    running->port = port;
    // The words go to the program directly, with no shell to expand variables or wildcards.
    auto words = text::fields(backend.entrypoint);
    if (words.empty()) return fail("empty entrypoint");
    std::vector<std::string> argv(words.begin(), words.end());
    // The port is passed both as an argument and in PORT, so the program can read either.
    argv.push_back("--port=" + std::to_string(port));
    add_settings();
    env.set("PWD", dir);
    env.set("PORT", std::to_string(port));
    env.set("EXT_DATA_DIR", data_dir);
    env.set("EXT_SERVICE_TOKEN", token);
    pid = spawn(argv.front(), true, argv, env, dir);
    if (!pid) return fail(pid.error().wrap("start http extension"));
  } else if (row->type == "native") {
    add_settings();
    env.set("PWD", dir);
    env.set("EXT_SOCKET", backend.socket);
    env.set("EXT_DATA_DIR", data_dir);
    env.set("EXT_SERVICE_TOKEN", token);
    const std::string program = dir + "/" + backend.binary;
    // Started by its full path, without a search through PATH and with no further arguments.
    pid = spawn(program, false, {program}, env, dir);
    if (!pid) return fail(pid.error().wrap("start native binary"));
  } else {
    return fail(pid.error());
  }
  running->pid = *pid;
  running->child = std::make_shared<ExtensionChild>(*pid);
  // Watched before the first probe, so the process is reaped even if it exits early or fails the
  // health check.
  state_->watch(running->child);

  // Probes go out until the deadline; the last may begin just before it.
  const std::string probe = backend.health_check.empty() ? "/health" : backend.health_check;
  const Target target = target_of(*running);
  const auto deadline = std::chrono::steady_clock::now() + options_.health_wait;
  bool healthy = false;
  while (std::chrono::steady_clock::now() < deadline) {
    // While the program is still starting, a refused connection is expected and merely leads to
    // the next round. With a wait of 10 s and a probe limit of 2 s, a probe begun at 9.9 s could
    // run until 11.9 s.
    auto st = call(target, "GET", probe, nullptr, CallContext::with_timeout(options_.probe_timeout));
    if (st && *st == 200) {
      healthy = true;
      break;
    }
    std::this_thread::sleep_for(options_.probe_pause);
  }
  if (!healthy) {
    // Nothing has been entered in the map yet, so killing is enough; the waiter thread reaps the
    // process.
    running->child->kill();
    return fail(Error("extension did not become healthy within " + duration_text(options_.health_wait))
                    .wrap("health check failed for " + id));
  }
  state_->running.emplace(id, running);
  if (running->port)
    log::info("extensions: started", {{"id", id}, {"type", row->type}, {"port", running->port}});
  else
    log::info("extensions: started", {{"id", id}, {"type", row->type}});
  return {};
}

void Registry::StopExtension(std::string_view id) {
  {
    std::unique_lock lock(state_->mu);
    auto it = state_->running.find(id);
    if (it == state_->running.end()) return;
    // Killed before the entry goes, since the map is how the registry reaches the child. Others
    // who hold the record may still read it.
    it->second->child->kill();
    state_->running.erase(it);
    log::info("extensions: stopped", {{"id", id}});
  }
  // The waiter may not have reaped the process yet; its thread then stays for a later call to
  // join.
  state_->join_waiters(false);
}

void Registry::StopAll() {
  {
    std::unique_lock lock(state_->mu);
    for (const auto& [id, r] : state_->running) {
      r->child->kill();
      log::info("extensions: stopped", {{"id", id}});
    }
    state_->running.clear();
  }
  // Waits for every child. This ends because each was killed, here, in StopExtension or after a
  // failed health check, or had exited by itself.
  state_->join_waiters(true);
}

std::shared_ptr<const RunningExtension> Registry::GetRunning(std::string_view id) const {
  std::shared_lock lock(state_->mu);
  auto it = state_->running.find(id);
  // The shared pointer keeps the record valid after a stop, but does not promise that the process
  // still runs.
  return it == state_->running.end() ? nullptr : it->second;
}

std::vector<ToolkitPackageSettings> Registry::ActiveToolkitPackageSettings() const {
  std::vector<ToolkitPackageSettings> out;
  std::shared_lock lock(state_->mu);
  for (const auto& [id, r] : state_->running) {
    const auto& ps = r->manifest.ui.package_settings;
    // Only running extensions that name a permission field are listed, in the order of their ids.
    if (!ps || !ps->permission || ps->permission->field.empty()) continue;
    out.push_back({.extension_id = id,
                   .category = ps->category.empty() ? "extension" : ps->category,
                   .title = ps->title,
                   .description = ps->description,
                   .permission = ps->permission,
                   .limits = ps->limits});
  }
  return out;
}

void Registry::Fire(std::string_view hook_view, std::string payload_json) {
  // Receivers are collected under the shared lock and called after it is released, so slow
  // extensions do not hold up a start or stop.
  std::vector<std::shared_ptr<const RunningExtension>> to;
  {
    std::shared_lock lock(state_->mu);
    for (const auto& [id, r] : state_->running)
      if (r->manifest.subscribes(hook_view)) to.push_back(r);
  }
  if (to.empty()) return;
  const std::string hook(hook_view);
  boost::system::error_code ec;
  // Parsed only to check that it is an object; the original text is what gets sent.
  auto parsed = boost::json::parse(payload_json, ec);
  const bool object = !ec && parsed.is_object();
  // Moved after the parse, into one text that all jobs share.
  auto body = std::make_shared<const std::string>(std::move(payload_json));
  for (auto& r : to) {
    if (!object) {
      log::error("extensions: marshal hook payload",
                 {{"ext", r->extension.id}, {"hook", hook}, {"error", "payload is not a JSON object"}});
      continue;
    }
    const auto limit = options_.hook_timeout;
    // The job keeps its own references to the record and the body, so both outlive this call and a
    // stop in the meantime. A delivery to a stopped process then simply fails and is logged.
    auto st = options_.lifecycle->run_job(
        "extension hook " + hook, [r, hook, body, limit](const CallContext& ctx) {
          auto status = call(target_of(*r), "POST", "/hooks/" + hook, body.get(), ctx.limited(limit));
          if (!status) {
            if (status.error().built)
              log::warn("extensions: hook delivery failed",
                        {{"ext", r->extension.id}, {"hook", hook}, {"error", status.error().error}});
            else
              log::error("extensions: create hook request",
                         {{"ext", r->extension.id}, {"hook", hook}, {"error", status.error().error}});
            return;
          }
          // Nothing is sent again after an error. A 3xx status passes without a warning, as
          // redirects are not followed.
          if (*status >= 400)
            log::warn("extensions: hook returned error",
                      {{"ext", r->extension.id}, {"hook", hook}, {"status", *status}});
        });
    if (!st)
      log::warn("extensions: hook delivery failed",
                {{"ext", r->extension.id}, {"hook", hook}, {"error", st.error()}});
  }
}

}  // namespace zorvik::services
