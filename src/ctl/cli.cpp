/*
 * Starts zorvikctl and prepares what its database commands need. Main silences the log, takes the
 * env option out of the arguments, picks the command by its first word and passes on the remaining
 * words with the option behind them. A database command then calls openDBAndConfig, which finds
 * the env file, loads it into the process environment, reads the configuration and opens the pool,
 * in that order. Usage errors found in Main return 2, fatal errors exit with 1 through
 * Console::die, and a command that returns gives 0.
 */
#include "ctl/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>

#include "base/process.h"
#include "base/text.h"
#include "ctl/accounts.h"
#include "ctl/host_checks.h"
#include "ctl/repair_cmd.h"
#include "db/pool.h"
#include "log/log.h"

namespace zorvik::ctl {

namespace {

constexpr std::string_view kUsage =
    "zorvikctl — lokales Admin-/Notfall-Toolkit für das zorvik Tarnwick\n"
    "\n"
    "Verwendung:\n"
    "  zorvikctl <kommando> [argumente]\n"
    "\n"
    "Kommandos:\n"
    "  status                          Zeigt den Zustand der Panel-Dienste (api, agent, nginx, db, mail …)\n"
    "  doctor                          Führt die Security-Audit-Checkliste aus (Pool-Härtung, Secrets, fail2ban …)\n"
    "  repair [name] [--apply]         Rendert die Config aus der DB-Wahrheit neu (Vhosts, TLS, Pools, DNS,\n"
    "                                  Firewall, Orphans …). Ohne --apply nur Vorschau (Dry-Run).\n"
    "                                  \"repair list\" zeigt alle verfügbaren Reparatur-Schritte.\n"
    "  admin reset-password <email>    Setzt das Passwort eines Admins zurück (-p <pw>, sonst generiert)\n"
    "  admin create <email>            Legt einen neuen Admin an (-p <pw>, sonst generiert)\n"
    "  admin list                      Listet alle Admin-Benutzer\n"
    "  user list                       Listet alle Benutzer (id, email, rolle, aktiv)\n"
    "  customer list                   Listet alle Kunden\n"
    "  site list                       Listet alle Websites\n"
    "  version                         Zeigt die Version\n"
    "\n"
    "Globale Optionen:\n"
    "  --env <pfad>   Alternative api.env (Standard: /etc/zorvik/api.env)\n"
    "\n"
    "Die meisten Kommandos benötigen root (Zugriff auf api.env + Panel-DB).\n";

// Shared code logs as it goes (repair steps, agent client); none of it
// belongs on an operator's terminal.
class DiscardSink final : public log::Sink {
 public:
  void write(std::string_view) override {}
};

// bufio-style: a line (without its line feed) must be shorter than this.
constexpr size_t kMaxLine = 64 * 1024;

// Strips every quote character from both ends without pairing them: both "'a'" and 'a give a.
// Quotes inside the value stay.
std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view UsageText() { return kUsage; }

EnvFlag popEnvFlag(const Args& args) {
  EnvFlag r;
  // The environment's path is only the starting value; a "--env" pair found below overwrites it.
  if (const char* v = std::getenv("ZORVIK_API_ENV"); v != nullptr && *v != '\0')
    r.path = v;
  else
    r.path = std::string(kDefaultEnvFile);
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--env" || args[i] == "-env") {
      if (i + 1 < args.size()) r.path = args[++i];
      continue;
    }
    r.rest.push_back(args[i]);
  }
  return r;
}

EnvOption splitEnvOption(const Args& args) {
  EnvOption r;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--env" || args[i] == "-env") {
      // A later pair replaces the whole option, so it holds either nothing or exactly two words.
      // "-env" is rewritten to "--env" on the way.
      if (i + 1 < args.size()) r.option = {"--env", args[++i]};
      continue;
    }
    r.words.push_back(args[i]);
  }
  return r;
}

Status loadEnvFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // The error text is taken at once, before building the message could change errno.
    const std::string cause = std::strerror(errno);
    return fail("api.env konnte nicht gelesen werden (" + path + "): open " + path + ": " + cause +
                " — als root ausführen?");
  }
  // Closes the descriptor on every way out, including the two error returns inside the read loop.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // Handles one line. Blank lines, lines starting with '#' and lines without '=' are skipped. The
  // first '=' splits, so KEY = "a=b" sets KEY to a=b.
  auto apply = [](std::string_view raw) {
    const std::string_view line = text::trim_space(raw);
    if (line.empty() || line.front() == '#') return;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const std::string key(text::trim_space(line.substr(0, eq)));
    // Blanks go before the quotes, so blanks inside the quotes are kept as part of the value.
    const std::string value(trim_quotes(text::trim_space(line.substr(eq + 1))));
    // A variable of the environment wins, even when empty; a name that
    // setenv refuses (empty, NUL inside) is passed over.
    if (key.empty() || key.find('\0') != std::string::npos) return;
    ::setenv(key.c_str(), value.c_str(), 0);
  };

  // Read with the limit in hand: a file without line feeds is never held
  // whole.
  std::string pending;
  size_t lineno = 1;
  char buf[8192];
  // Each block is cut at its line feeds. The piece after the last one waits in pending and is
  // joined with the start of the next block, so a line may span many reads.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read " + path + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf, size_t(n));
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; ++lineno) {
      pending.append(chunk.substr(0, nl));
      // This break skips the loop's increment, so lineno still names the line that is too long
      // when the check below reports it.
      if (pending.size() >= kMaxLine) break;
      apply(pending);
      pending.clear();
      chunk.remove_prefix(nl + 1);
    }
    // The tail is added only while pending is under the limit, so pending never grows beyond 64
    // KiB plus one block of 8 KiB.
    if (pending.size() < kMaxLine) pending.append(chunk);
    if (pending.size() >= kMaxLine)
      return fail(path + ": Zeile " + std::to_string(lineno) + " ist länger als 64 KiB");
  }
  // The last line counts even when the file does not end in a line feed.
  if (!pending.empty()) apply(pending);
  return {};
}

// The file must be loaded before config::Load runs, so that its values are in the environment by
// then. The returned rest no longer holds the env option, and callers read their own words from
// it.
Opened openDBAndConfig(const Args& args, const Console& con) {
  auto flag = popEnvFlag(args);
  if (auto st = loadEnvFile(flag.path); !st) con.die(st.error().message());
  auto cfg = config::Load();
  if (!cfg) con.die("Config konnte nicht geladen werden: " + cfg.error().message());
  // One command at a time: no cap to wait on, and no connection recycled
  // under a repair run that lasts.
  db::PoolOptions opts;
  opts.max_open = std::numeric_limits<int>::max();
  opts.max_idle = 2;
  opts.max_lifetime = std::chrono::milliseconds(0);
  auto db = db::Pool::open(cfg->DSN(), opts);
  if (!db) con.die("Verbindung zur Panel-DB fehlgeschlagen: " + db.error().message());
  // The configuration is moved out only now, after its DSN has been used to open the pool.
  return Opened{*std::move(db), *std::move(cfg), std::move(flag.rest)};
}

int Main(const Args& args, const Console& con) {
  // The logger is handed only the address, so the sink is static and outlives this call.
  static DiscardSink discard;
  log::set_sink(&discard);

  const EnvOption split = splitEnvOption(args);
  // The option alone is not a command: "--env /x" without a word prints the usage and returns 2,
  // whereas asking for help returns 0.
  if (split.words.empty()) {
    con.out() << kUsage;
    con.out().flush();
    return 2;
  }
  const std::string& cmd = split.words.front();
  Args rest(split.words.begin() + 1, split.words.end());
  // The command sees its words first: "--env /x site list" reaches cmdSiteList as {"list",
  // "--env", "/x"}.
  rest.insert(rest.end(), split.option.begin(), split.option.end());
  int rc = 0;
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    con.out() << kUsage;
  } else if (cmd == "version" || cmd == "-v" || cmd == "--version") {
    con.out() << "zorvikctl " << process::kVersion << '\n';
  } else if (cmd == "status") {
    cmdStatus(rest, con);
  } else if (cmd == "doctor") {
    cmdDoctor(rest, con);
  } else if (cmd == "repair") {
    cmdRepair(rest, con);
  } else if (cmd == "admin") {
    cmdAdmin(rest, con);
  } else if (cmd == "user") {
    cmdUserList(rest, con);
  } else if (cmd == "customer") {
    cmdCustomerList(rest, con);
  } else if (cmd == "site") {
    cmdSiteList(rest, con);
  } else {
    con.err() << "unbekanntes Kommando: " << cmd << "\n\n";
    // Flushed before the usage is written, so the reason comes out ahead of the long text when
    // both streams go to one terminal.
    con.err().flush();
    con.out() << kUsage;
    rc = 2;
  }
  con.out().flush();
  return rc;
}

}  // namespace zorvik::ctl
