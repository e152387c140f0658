/*
 * Reports the state of the host for the status and doctor commands, changing nothing. The doctor
 * checks gather facts through globPaths, readFile, statOwner and serviceState, and print their
 * results as marked lines. File paths are put behind host.root and systemctl is named by
 * host.systemctl, so both can point elsewhere. Unit states come from runLC, which runs a program
 * under a time limit and returns its output together with a status. Findings are only printed:
 * both commands return normally even when a check fails.
 */
#include "ctl/host_checks.h"

#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <sstream>

#include "base/text.h"

extern char** environ;

namespace zorvik::ctl {

namespace {

// Shown in this order. The longest name, "zorvik-agent", has 12 characters, which is the padding
// width cmdStatus uses.
constexpr const char* kStatusUnits[] = {"zorvik-api", "zorvik-agent", "nginx",   "postgresql", "mariadb",
                                        "postfix",    "dovecot",      "proftpd", "fail2ban"};

enum class Kind { kOk, kWarn, kFail };

void line(const Console& con, Kind kind, std::string_view text) {
  std::string mark;
  switch (kind) {
    case Kind::kOk: mark = con.paint(Color::kGreen, kMarkOk); break;
    case Kind::kWarn: mark = con.paint(Color::kYellow, kMarkWarn); break;
    case Kind::kFail: mark = con.paint(Color::kRed, kMarkFail); break;
  }
  con.out() << "  " << mark << ' ' << text << '\n';
}

// At least four octal digits with leading zeros, so a mode of 0600 prints as "0600". The modes
// passed here come from statOwner and have at most nine bits, which fits the buffer.
std::string octal4(unsigned mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", mode);
  return buf;
}

// Matches in lexical order; an unreadable pattern matches nothing.
std::vector<std::string> globPaths(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  return out;
}

// Follows symbolic links, so a link to a directory counts as one.
bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Tells a file that cannot be read, nullopt, from an empty one, which gives an empty string. A
// read error midway discards what was read.
std::optional<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string body;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    body.append(buf, size_t(n));
  }
  ::close(fd);
  return body;
}

std::string nameOf(std::string_view path) { return std::string(text::PathBase(path)); }

std::string joined(const std::vector<std::string>& parts) { return text::join(parts, ", "); }

void checkPanelSecrets(const Console& con, const Host& host) {
  for (const char* path : {"/etc/zorvik/api.env", "/etc/zorvik/agent.env"}) {
    auto f = statOwner(host.root + path);
    // A file that is absent gives no line at all, so a host with only one of the two env files is
    // not reported for the other.
    if (!f) continue;
    if (f->mode == 0600 && f->owner == "root" && f->group == "root")
      line(con, Kind::kOk, std::string("Panel-Secret ") + path + " ist 0600 root:root");
    else
      line(con, Kind::kFail,
           std::string("Panel-Secret ") + path + " ist " + octal4(f->mode) + " " + f->owner + ":" +
               f->group + " (erwartet 0600 root:root)");
  }
}

void checkPHPPoolHardening(const Console& con, const Host& host) {
  // Pools are collected from two layouts, the distribution's pool.d directories and the panel's
  // own directory for each pool.
  auto files = globPaths(host.root + "/etc/php/*/fpm/pool.d/*.conf");
  for (auto& f : globPaths(host.root + "/etc/zorvik/fpm/*/pool.conf")) files.push_back(std::move(f));
  int counted = 0;
  std::vector<std::string> weak;
  for (const auto& f : files) {
    // The distribution's default pool serves no customer.
    if (f.ends_with("www.conf")) continue;
    auto body = readFile(f);
    if (!body) continue;
    // Only files that were really read count, so the number reported as checked leaves out
    // unreadable ones and the default pool.
    ++counted;
    // Both words must occur in the file; a pool with just one of them is listed as weak.
    if (body->find("open_basedir") != std::string::npos &&
        body->find("disable_functions") != std::string::npos)
      continue;
    // The parent directory is put in front because the panel's pools all share one file name:
    // "/etc/zorvik/fpm/u1/pool.conf" is listed as "u1/pool.conf".
    const std::string_view dir = std::string_view(f).substr(0, f.rfind('/'));
    weak.push_back(nameOf(dir) + "/" + nameOf(f));
  }
  if (counted == 0)
    line(con, Kind::kWarn, "Keine PHP-FPM-Pools gefunden (Web-Rolle auf diesem Server aktiv?)");
  else if (!weak.empty())
    line(con, Kind::kFail,
         std::to_string(weak.size()) + " PHP-Pool(s) ohne open_basedir/disable_functions: " +
             joined(weak));
  else
    line(con, Kind::kOk,
         "PHP-Pools mit open_basedir + disable_functions (" + std::to_string(counted) + " geprüft)");
}

// Directories only, as the pattern also matches plain files. The directory's name serves as the
// customer's user name in checkCustomerTmp.
std::vector<std::string> customerDirs(const Host& host) {
  std::vector<std::string> out;
  for (auto& d : globPaths(host.root + "/var/www/customers/*"))
    if (isDir(d)) out.push_back(std::move(d));
  return out;
}

// For each customer directory the matching directory under /tmp is looked up. A customer without
// one is skipped, and only when none has one does the check warn.
void checkCustomerTmp(const Console& con, const Host& host) {
  int counted = 0;
  std::vector<std::string> bad;
  for (const auto& dir : customerDirs(host)) {
    const std::string user = nameOf(dir);
    const std::string tmp = "/tmp/" + user;
    auto f = statOwner(host.root + tmp);
    if (!f) continue;
    ++counted;
    // The owner is compared by name. An owner without a passwd entry appears as a number and so
    // does not match.
    if (f->mode == 0700 && f->owner == user) continue;
    bad.push_back(tmp + " (" + octal4(f->mode) + " " + f->owner + ")");
  }
  if (counted == 0)
    line(con, Kind::kWarn, "Keine /tmp/<user>-Verzeichnisse gefunden");
  else if (!bad.empty())
    line(con, Kind::kFail, "Fehlerhafte /tmp/<user>: " + joined(bad));
  else
    line(con, Kind::kOk, "/tmp/<user> ist 0700 user:user (" + std::to_string(counted) + " geprüft)");
}

void checkWebrootMode(const Console& con, const Host& host) {
  int counted = 0;
  std::vector<std::string> off;
  for (const auto& dir : customerDirs(host)) {
    auto f = statOwner(dir);
    if (!f) continue;
    ++counted;
    // 0710 lets the group enter the directory without listing it, and gives others nothing. A
    // deviation is a warning here, not a failure as in the /tmp check.
    if (f->mode == 0710 && f->group == "www-data") continue;
    off.push_back(nameOf(dir) + " (" + octal4(f->mode) + " " + f->group + ")");
  }
  if (counted == 0)
    line(con, Kind::kWarn, "Keine Kundenverzeichnisse unter /var/www/customers gefunden");
  else if (!off.empty())
    line(con, Kind::kWarn, "Abweichende Webroot-Rechte: " + joined(off));
  else
    line(con, Kind::kOk, "Webroots sind 0710 owner:www-data (" + std::to_string(counted) + " geprüft)");
}

void checkServiceActive(const Console& con, const Host& host, const std::string& unit,
                        const std::string& label) {
  // A missing unit only warns, since a host need not have every service. When systemctl gives no
  // answer, the state is "unknown" and the unit is taken to exist, so it is printed as a failure.
  auto s = serviceState(host, unit);
  if (!s.exists)
    line(con, Kind::kWarn, label + ": Dienst nicht installiert");
  else if (s.state == "active")
    line(con, Kind::kOk, label + " aktiv");
  else
    line(con, Kind::kFail, label + ": " + s.state);
}

void checkAppArmor(const Console& con, const Host& host) {
  auto body = readFile(host.root + "/sys/kernel/security/apparmor/profiles");
  // No file and no permission to read it look the same here, and both end in the warning.
  if (!body) {
    line(con, Kind::kWarn, "AppArmor nicht verfügbar (Kernel-Modul geladen?)");
    return;
  }
  int n = 0;
  std::istringstream in(*body);
  // Each line of the file is one loaded profile and starts with its name, so counting prefixes
  // counts profiles.
  for (std::string l; std::getline(in, l);)
    if (l.starts_with("zorvik-") || l.starts_with("brantul-")) ++n;
  if (n == 0)
    line(con, Kind::kWarn,
         "Keine zorvik-/brantul- AppArmor-Profile geladen (Complain-Mode ab v2.4.2)");
  else
    line(con, Kind::kOk, std::to_string(n) + " Kunden-AppArmor-Profil(e) geladen");
}

}  // namespace

// Runs the program found through PATH, with stdout and stderr joined in one text. The time limit
// covers both reading and waiting. The text collected so far is returned even when the status
// reports an error.
RunOutput runLC(const std::string& program, const std::vector<std::string>& args,
                std::chrono::milliseconds timeout) {
  RunOutput r;
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with("LC_ALL=")) env.emplace_back(*e);
  // An inherited LC_ALL is left out above and replaced, as output in another language could not be
  // matched by fixed words.
  env.emplace_back("LC_ALL=C");
  // The pointers refer into the strings of env, so env must be complete before this and stay
  // unchanged until the spawn; growing it could move the strings. The same holds for argv and
  // argv_s.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps the raw pipe ends out of the child. The copies made by dup2 below lose
  // that mark and are what the program writes to.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.status = fail(std::string("pipe: ") + std::strerror(errno));
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // With an empty standard input, a program that asks for something gets end of file and does not
  // wait on the terminal.
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
  pid_t pid = 0;
  // Returns the error number itself, so the check below passes rc to strerror and not errno.
  const int rc = ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    r.status = fail("exec: \"" + program + "\": " + std::strerror(rc));
    return r;
  }

  // The steady clock does not jump when the system time is set, so the limit keeps its length.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  char buf[4096];
  // Reads until end of file, an error or the deadline. End of file can arrive only because the
  // parent has closed its own copy of the write end.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int n = ::poll(&p, 1, int(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero from poll means the time ran out; a negative value is a real error and leads to the
      // wait without an immediate kill.
      timed_out = n == 0;
      break;
    }
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Zero is the normal end, when no process holds the write end any more.
    if (got <= 0) break;
    r.text.append(buf, size_t(got));
  }
  ::close(fds[0]);
  // A program that closed its output may still run: it gets what is left
  // of the time limit too.
  int status = 0;
  for (;;) {
    // After a timeout while reading, polling is skipped and the program is killed directly.
    // Otherwise its exit is checked every 10 ms until the deadline.
    if (!timed_out) {
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid || (w < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() < deadline) {
        ::usleep(10'000);
        continue;
      }
      timed_out = true;
    }
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be ignored, so this wait ends, and it collects the child so that no zombie
    // stays behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    break;
  }
  // Checked before the exit status, so a run that was cut off reports the kill whatever status was
  // collected.
  if (timed_out)
    r.status = fail("signal: killed");
  else if (WIFSIGNALED(status))
    r.status = fail("signal: " + std::string(strsignal(WTERMSIG(status))));
  else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    r.status = fail("exit status " + std::to_string(WEXITSTATUS(status)));
  return r;
}

UnitState serviceState(const Host& host, const std::string& unit) {
  // One call, read by key: systemd 252 never says "not-found" to
  // is-active or is-enabled for a missing unit, only LoadState does; and
  // the properties come in systemd's order, whatever the order asked.
  auto shown = runLC(host.systemctl, {"show", "-p", "LoadState,ActiveState,UnitFileState", unit});
  std::optional<std::string> load, active;
  std::istringstream in(shown.text);
  for (std::string l; std::getline(in, l);) {
    // The numbers are the lengths of the prefixes: "LoadState=" has 10 characters and
    // "ActiveState=" has 12, so "LoadState=loaded" leaves "loaded".
    if (l.starts_with("LoadState=")) load = l.substr(10);
    if (l.starts_with("ActiveState=")) active = l.substr(12);
  }
  UnitState s;
  if (!load) {
    // Not an answer about the unit (systemd not running, a bus error):
    // the state is unknown, and the unit is taken to exist unless the
    // text says otherwise.
    const std::string_view said = text::trim_space(shown.text);
    s.state = "unknown";
    // The program's own words are preferred; the run's status fills in only when nothing was
    // printed. The error is asked for only when the status is a failure.
    s.error = !said.empty() ? std::string(said)
              : shown.status ? std::string()
                             : shown.status.error().message();
    s.exists = shown.text.find("not-found") == std::string::npos;
    return s;
  }
  const std::string_view state = text::trim_space(active.value_or(""));
  // Accepts only lower-case letters and hyphens, so "active" passes, while an empty or otherwise
  // shaped value becomes "unknown" and never reaches the table.
  const bool one_word = !state.empty() && std::ranges::all_of(state, [](char ch) {
    return (ch >= 'a' && ch <= 'z') || ch == '-';
  });
  s.state = one_word ? std::string(state) : "unknown";
  s.exists = text::trim_space(*load) != "not-found";
  return s;
}

// Follows symbolic links, so the facts are those of the target. An id without a name in the
// system's databases is given as its number, for instance "1234".
Result<FileFacts> statOwner(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("stat " + path + ": " + std::strerror(errno));
  FileFacts f;
  // Only the nine permission bits are kept: 01777 becomes 0777, so the sticky, setuid and setgid
  // bits play no part in the comparisons.
  f.mode = st.st_mode & 0777;
  std::vector<char> buf(16384);
  passwd pw{}, *pwp = nullptr;
  // A user who does not exist gives 0 with a null pointer, so both are tested. The name lies in
  // buf and is copied before the group lookup uses the buffer again.
  if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &pwp) == 0 && pwp)
    f.owner = pw.pw_name;
  else
    f.owner = std::to_string(st.st_uid);
  group gr{}, *grp = nullptr;
  if (::getgrgid_r(st.st_gid, &gr, buf.data(), buf.size(), &grp) == 0 && grp)
    f.group = gr.gr_name;
  else
    f.group = std::to_string(st.st_gid);
  return f;
}

void cmdStatus(const Args& args, const Console& con, const Host& host) {
  (void)popEnvFlag(args);  // accepted, nothing is read
  con.out() << "Panel-Dienste:\n";
  // One host, one reason: each text once, after the table.
  std::vector<std::string> errors;
  for (const char* unit : kStatusUnits) {
    auto s = serviceState(host, unit);
    // An error is kept only for units taken to exist and only once, so nine units failing for the
    // same reason give one message.
    if (s.exists && !s.error.empty() && std::ranges::find(errors, s.error) == errors.end())
      errors.push_back(s.error);
    std::string shown;
    // Tested first, because a missing unit also has a state, which would otherwise be painted red
    // as if it had stopped.
    if (!s.exists)
      shown = con.paint(Color::kDim, "n/a");
    else if (s.state == "active")
      shown = con.paint(Color::kGreen, s.state);
    else if (s.state == "activating" || s.state == "reloading")
      shown = con.paint(Color::kYellow, s.state);
    else
      shown = con.paint(Color::kRed, s.state);
    // The name is padded before any colour comes in; the painted state stands last and needs no
    // width, so its escape sequences cannot shift a column.
    con.out() << "  " << pad_right(unit, 12) << ' ' << shown << '\n';
  }
  // Goes to the error stream, so the table on standard output stays clean when it is piped.
  for (const auto& e : errors) con.err() << "systemctl: " << e << '\n';
}

void cmdDoctor(const Args& args, const Console& con, const Host& host) {
  (void)popEnvFlag(args);  // accepted, nothing is read
  con.out() << "Security-Audit nach §Sicherheits-Modell (Betriebshandbuch des Panels):\n";
  // The checks do not depend on each other; their order is just the order of the report, and a
  // failing one does not stop those after it.
  checkPanelSecrets(con, host);
  checkPHPPoolHardening(con, host);
  checkCustomerTmp(con, host);
  checkWebrootMode(con, host);
  checkServiceActive(con, host, "fail2ban", "Brute-Force-Schutz (fail2ban)");
  checkAppArmor(con, host);
  con.out() << "\nHinweis: doctor prüft eine Teilmenge lokal. Die vollständige Checkliste steht im "
               "Betriebshandbuch unter §Sicherheits-Modell.\n";
}

}  // namespace zorvik::ctl
