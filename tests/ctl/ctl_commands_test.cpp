// The zorvikctl program as an operator runs it: arguments, exit statuses and
// output, against a real PostgreSQL, the real zorvik-api for the login of a
// created administrator, and a stand-in agent for the repair steps.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "app/run.h"
#include "crypto/crypto.h"
#include "crypto/password.h"
#include "crypto/stored_token.h"
#include "ctl/cli.h"
#include "models/migrate.h"
#include "support/hosting.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/pg.h"
#include "support/stand_in_agent.h"

namespace zorvik::testing {
namespace {

namespace fs = std::filesystem;

// The same value goes into the environment file, into the in-process API and into DeriveKey for
// the sealed agent token. If they differed, the tool could not open that token.
constexpr std::string_view kSecret = "ctl-test-secret";

// An rc of -1 stands for a run without an exit status: the pipes could not be made, or the program
// was ended by a signal.
struct Ran {
  int rc = -1;
  std::string out, err;
};

// Runs the program with only PATH and the given variables set.
Ran zorvikctl(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  // The child gets exactly this list as its environment, so database or secret variables of the
  // test run cannot reach the program and hide an error in reading its file.
  std::vector<std::string> envs{std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  for (const auto& e : env) {
    // The '=' belongs to the compared prefix, so "PATH=..." replaces the PATH entry but would
    // leave one called PATHEXT alone. Entries must have the form NAME=value.
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(envs, [&](const std::string& have) { return have.starts_with(name); });
    envs.push_back(e);
  }
  // One pipe for each stream lets the tests tell what went to standard output from what went to
  // standard error.
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    // execve takes non-const pointers but does not write to the strings, which is why the casts
    // are acceptable. The closing nullptr marks the end of the list, here and for the environment
    // below.
    std::vector<char*> argv{const_cast<char*>(ZORVIKCTL_BINARY)};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(ZORVIKCTL_BINARY, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent has closed its write ends by now. If it kept them, read would never report end of
  // file and the loop below would wait for ever.
  Ran r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  // Both pipes are drained in one loop. Reading one to its end first could deadlock: the child
  // blocks once the other pipe's buffer is full, and then never closes the first.
  for (int open = 2; open > 0;) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts too, because a closed pipe may report it without POLLIN; the read that
      // follows then returns 0 and the descriptor is retired.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
      } else {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so a finished stream stays in the array without
        // waking the loop again.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Waiting comes after draining, since a child still blocked on a full pipe would not exit. The
  // call also reaps the process.
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Only text ended by a newline counts as a line: "a\n\n" gives "a" and "", while "a\nb" gives just
// "a". A size check therefore also notices a missing final newline.
std::vector<std::string> linesOf(const std::string& s) {
  std::vector<std::string> out;
  size_t p = 0;
  for (size_t q; (q = s.find('\n', p)) != std::string::npos; p = q + 1) out.push_back(s.substr(p, q - p));
  return out;
}

// The names padded as the report line pads them.
std::string ctl_pad(std::string name, size_t width = 26) {
  // The max keeps resize from cutting a name that is longer than the width. "RepairTLS" has 9
  // characters and gets 17 blanks. The width counts bytes, so this suits ASCII names.
  name.resize(std::max(name.size(), width), ' ');
  return name;
}

TEST(ZorvikctlArgs, UsageVersionAndUnknownCommands) {
  const std::string usage(ctl::UsageText());
  // A missing command is a usage error with status 2, yet the text goes to standard output and
  // standard error stays empty. Asking for help prints the same text with status 0.
  auto none = zorvikctl({});
  EXPECT_EQ(none.rc, 2);
  EXPECT_EQ(none.out, usage);
  EXPECT_EQ(none.err, "");
  for (std::string help : {"help", "-h", "--help"}) {
    auto r = zorvikctl({help});
    EXPECT_EQ(r.rc, 0) << help;
    EXPECT_EQ(r.out, usage) << help;
  }
  for (std::string v : {"version", "-v", "--version"}) {
    // The extra word shows that arguments after the version command are not rejected.
    auto r = zorvikctl({v, "ignored"});
    EXPECT_EQ(r.rc, 0) << v;
    EXPECT_EQ(r.out, "zorvikctl 2.8.31\n") << v;
  }
  for (std::string bad : {"x", "Status", "-p"}) {
    // The message and the usage text go to different streams. "Status" shows that command names
    // are case-sensitive, and "-p" that an option in first place is taken for the command.
    auto r = zorvikctl({bad, "f", "admin", "list"});
    EXPECT_EQ(r.rc, 2) << bad;
    EXPECT_EQ(r.err, "unbekanntes Kommando: " + bad + "\n\n") << bad;
    EXPECT_EQ(r.out, usage) << bad;
  }
  // The environment option is no command: taken out first, wherever it
  // stands; with nothing else left there is no command at all.
  for (std::vector<std::string> args : {std::vector<std::string>{"--env", "/nonexistent/f", "admin", "list"},
                                        {"-env", "/nonexistent/f", "admin", "list"},
                                        {"admin", "--env", "/nonexistent/f", "list"}}) {
    // Status 1 with this path in the message proves two things at once: the option was recognised,
    // and the remaining words still formed the command that needs the file.
    auto r = zorvikctl(args);
    EXPECT_EQ(r.rc, 1) << args[0];
    EXPECT_NE(r.err.find("api.env konnte nicht gelesen werden (/nonexistent/f)"), std::string::npos)
        << r.err;
  }
  for (std::vector<std::string> args : {std::vector<std::string>{"--env", "/nonexistent/f"},
                                        {"--env"}}) {
    // The second case has no value after --env. The option is dropped all the same, so the result
    // is the plain usage text and not an unknown command.
    auto r = zorvikctl(args);
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, usage);
  }
}

TEST(ZorvikctlArgs, UsageTextColumns) {
  auto lines = linesOf(std::string(ctl::UsageText()));
  // The fixed count guards the indexes used below; with ASSERT the test stops before it could read
  // past the end.
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines[0], "zorvikctl — lokales Admin-/Notfall-Toolkit für das zorvik Tarnwick");
  EXPECT_EQ(lines[10], std::string(34, ' ') + "\"repair list\" zeigt alle verfügbaren Reparatur-Schritte.");
  // Every description starts in column 35, every continuation too.
  for (int i = 6; i <= 17; ++i) {
    const std::string& l = lines[i];
    EXPECT_EQ(l.substr(0, 2), "  ") << l;
    // Index 33 is column 34, the last blank before the description. Indexes count bytes, so this
    // holds as long as the text to the left is ASCII.
    EXPECT_EQ(l[33], ' ') << l;
    EXPECT_NE(l[34], ' ') << l;
  }
  EXPECT_EQ(lines[22], "Die meisten Kommandos benötigen root (Zugriff auf api.env + Panel-DB).");
}

TEST(ZorvikctlArgs, DatabaseCommandsNeedTheEnvironmentFile) {
  // The option stands at the end here and is still found. Its path comes back twice in the
  // message, once from the tool and once from the failed open.
  auto r = zorvikctl({"admin", "list", "--env", "/nonexistent/api.env"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Fehler: api.env konnte nicht gelesen werden (/nonexistent/api.env): open "
            "/nonexistent/api.env: No such file or directory — als root ausführen?\n");
  // The default path comes from ZORVIK_API_ENV.
  auto env = zorvikctl({"user"}, {"ZORVIK_API_ENV=/nonexistent/other.env"});
  EXPECT_EQ(env.rc, 1);
  EXPECT_NE(env.err.find("(/nonexistent/other.env)"), std::string::npos) << env.err;
  // No environment file is named for these two runs, and the expected error concerns the word
  // after "admin" rather than the file.
  auto admin = zorvikctl({"admin"});
  EXPECT_EQ(admin.rc, 1);
  EXPECT_EQ(admin.err, "Fehler: admin <reset-password|create|list> …\n");
  auto word = zorvikctl({"admin", "delete"});
  EXPECT_EQ(word.err, "Fehler: unbekanntes admin-Kommando: delete\n");
}

TEST(ZorvikctlArgs, StatusThroughTheSystemctlFirstInPath) {
  // The process id keeps test programs running at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("zorvikctl-path-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // The block closes the stream before the program is started, which flushes the script and
    // leaves no writer that would make its execution fail. The script reads the unit name from $4,
    // after "show", "-p" and the property list.
    std::ofstream f(dir / "systemctl");
    // As systemd 252 answers "show -p LoadState,ActiveState,UnitFileState".
    f << "#!/bin/sh\n"
         "[ \"$1\" = show ] || exit 1\n"
         "case $4 in\n"
         "  nginx) printf 'LoadState=loaded\\nActiveState=active\\nUnitFileState=enabled\\n' ;;\n"
         "  zorvik-api) printf 'LoadState=loaded\\nActiveState=activating\\nUnitFileState=enabled\\n' ;;\n"
         "  mariadb) printf 'LoadState=not-found\\nActiveState=inactive\\nUnitFileState=\\n' ;;\n"
         "  *) printf 'LoadState=loaded\\nActiveState=inactive\\nUnitFileState=disabled\\n' ;;\n"
         "esac\n";
  }
  // A file made through ofstream has no execute permission, so the search through PATH would not
  // run it.
  fs::permissions(dir / "systemctl", fs::perms(0755));
  // The directory goes in front, so its systemctl is found before an installed one.
  const std::string path = dir.string() + ":" + std::getenv("PATH");
  // The environment file does not exist and the status is still 0: this command works without
  // configuration or database.
  auto r = zorvikctl({"status", "--env", "/nonexistent"}, {"PATH=" + path});
  fs::remove_all(dir);
  EXPECT_EQ(r.rc, 0) << r.err;
  // The third unit is printed as "n/a" because its LoadState is not-found, although its
  // ActiveState says inactive. Other units show ActiveState as it is, "activating" included.
  EXPECT_EQ(r.out,
            "Panel-Dienste:\n"
            "  zorvik-api   activating\n"
            "  zorvik-agent inactive\n"
            "  nginx        active\n"
            "  postgresql   inactive\n"
            "  mariadb      n/a\n"
            "  postfix      inactive\n"
            "  dovecot      inactive\n"
            "  proftpd      inactive\n"
            "  fail2ban     inactive\n");
}

// A migrated database of the suite's own and an environment file for it.
class ZorvikctlDb : public ::testing::Test {
 protected:
  // This runs once for the suite, so its tests share one database and see the rows earlier ones
  // left. They use addresses of their own, or clear the data first, for that reason.
  static void SetUpTestSuite() {
    auto db = TestDatabase::create();
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    ASSERT_TRUE(models::Migrate(db_->pool()));
    // Process id and database name together make the directory unique, also between the two suites
    // that run this same setup.
    dir_ = fs::temp_directory_path() / ("zorvikctl-env-" + std::to_string(::getpid()) + "-" +
                                        db_->name());
    fs::create_directories(dir_);
    const PgServer& s = db_->server();
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // test uses it. The values come bare, in double quotes and in single quotes, after a comment
    // line, so the tool's reader has to cope with each form.
    std::ofstream(dir_ / "api.env") << "# panel\n"
                                    << "DB_HOST=" << s.host << "\nDB_PORT=\"" << s.port
                                    << "\"\nDB_USER='" << s.user << "'\nDB_PASSWORD=" << s.password
                                    << "\nDB_NAME=" << db_->name() << "\nJWT_SECRET=" << kSecret
                                    << "\n";
  }
  static void TearDownTestSuite() {
    fs::remove_all(dir_);
    db_.reset();
  }
  static std::string env_file() { return (dir_ / "api.env").string(); }
  db::Pool& pool() { return db_->pool(); }
  // Returns the first column of the first row, or -1 if there is none. A failed query also fails
  // the test, but an empty result does not, so the caller's comparison has to notice the -1.
  int64_t scalar(db::Sql sql, std::initializer_list<db::Param> params = {}) {
    auto rows = pool().exec(sql, params);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows && rows->size() > 0 ? rows->get<int64_t>(0, 0) : -1;
  }
  // As scalar, with the empty string for a failed query or an empty result.
  std::string text(db::Sql sql, std::initializer_list<db::Param> params = {}) {
    auto rows = pool().exec(sql, params);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows && rows->size() > 0 ? rows->get<std::string>(0, 0) : "";
  }

  // The derived suite uses these same static members. That works because googletest runs the
  // suites one after another and each teardown removes the directory and resets the database
  // before the next setup fills them again.
  static std::unique_ptr<TestDatabase> db_;
  static fs::path dir_;
};
std::unique_ptr<TestDatabase> ZorvikctlDb::db_;
fs::path ZorvikctlDb::dir_;

// The real zorvik-api on the suite's database, in this process.
class Api {
 public:
  Api(const PgServer& s, const std::string& dbname) {
    // std::less<> lets find take a string_view without building a string. Port 0 makes the system
    // choose a free port, which is why the real one has to be reported back.
    std::map<std::string, std::string, std::less<>> env{
        {"DB_HOST", s.host},         {"DB_PORT", s.port},   {"DB_USER", s.user},
        {"DB_PASSWORD", s.password}, {"DB_NAME", dbname},   {"JWT_SECRET", std::string(kSecret)},
        {"SERVER_PORT", "0"}};
    app::RunOptions opts;
    // The map is captured by value because the server thread outlives this constructor's locals. A
    // variable missing from the map gives nullopt, so the test process's own environment is not
    // consulted here.
    opts.getenv = [env](std::string_view k) -> std::optional<std::string> {
      auto it = env.find(k);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // The callback runs through this, so the object must stay where it is while the server runs.
    // The promise can be set only once, which expects a single report for each run.
    opts.on_listening = [this](uint16_t p) { port_.set_value(p); };
    status_ = std::async(std::launch::async, [opts] { return app::Run(opts); });
    auto f = port_.get_future();
    // The wait is bounded, so a server that never listens does not hang the test here. port then
    // stays 0, which the test checks before its first login.
    if (f.wait_for(std::chrono::seconds(60)) == std::future_status::ready) port = f.get();
  }
  // The server runs inside the test process, so the signal goes to that process. Run must be
  // handling SIGTERM by then, as the default action would end the whole test program.
  ~Api() {
    ::kill(::getpid(), SIGTERM);
    // Waits until Run has returned, so the server thread is finished before the promise goes away
    // and the test goes on with the database.
    status_.get();
  }
  // Gives the HTTP status, or -1 when no response came, which cannot be mistaken for the 200 or
  // 401 the test expects.
  int login(const std::string& email, const std::string& password) const {
    boost::json::object body{{"email", email}, {"password", password}};
    auto r = http_request(port, {.method = "POST",
                                 .target = "/api/v1/auth/login",
                                 .headers = {{"Content-Type", "application/json"}},
                                 .body = boost::json::serialize(body)});
    return r ? r->status : -1;
  }
  uint16_t port = 0;

 private:
  std::promise<uint16_t> port_;
  std::future<int> status_;
};

TEST_F(ZorvikctlDb, AdminCreateGivesALoginForTheApi) {
  auto r = zorvikctl({"admin", "create", "ops@example.test", "--env", env_file()});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto lines = linesOf(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  // The id is read from the table, so the check of the message does not depend on how many users
  // were created before.
  const int64_t id = scalar("SELECT id FROM users WHERE email = 'ops@example.test'");
  EXPECT_EQ(lines[0], "✔ Admin ops@example.test angelegt (id " + std::to_string(id) + ").");
  ASSERT_TRUE(lines[1].starts_with("   Passwort: ")) << lines[1];
  // The prefix is 3 blanks plus the 10 characters of "Passwort: ", 13 in all; the rest of the line
  // is the generated password.
  const std::string password = lines[1].substr(13);
  ASSERT_EQ(password.size(), 16u);
  EXPECT_EQ(password.find_first_not_of(ctl::kPasswordAlphabet), std::string::npos) << password;

  // The row is read directly to check the defaults that the output does not show, such as the
  // language and the missing reseller.
  auto row = pool().exec(
      "SELECT role, active, language, totp_enabled, password_version, reseller_id IS NULL, password "
      "FROM users WHERE id = $1",
      {id});
  ASSERT_TRUE(row && row->size() == 1);
  EXPECT_EQ(row->get<std::string>(0, 0), "admin");
  EXPECT_TRUE(row->get<bool>(0, 1));
  EXPECT_EQ(row->get<std::string>(0, 2), "de");
  EXPECT_FALSE(row->get<bool>(0, 3));
  EXPECT_EQ(row->get<int64_t>(0, 4), 0);
  EXPECT_TRUE(row->get<bool>(0, 5));
  // The prefix names a bcrypt hash of cost 10, so it is the hash that was stored and not the
  // password.
  EXPECT_TRUE(row->get<std::string>(0, 6).starts_with("$2b$10$"));

  {
    LogCapture quiet;
    // The inner block stops the server before the tool is run again.
    Api api(db_->server(), db_->name());
    ASSERT_NE(api.port, 0);
    EXPECT_EQ(api.login("ops@example.test", password), 200);
    // The wrong password is tried as well, since a login that accepted anything would pass the
    // check above.
    EXPECT_EQ(api.login("ops@example.test", password + "x"), 401);
  }

  // Any user of that exact address, whatever the role; letter case makes
  // another address.
  auto again = zorvikctl({"--env", env_file(), "admin", "create", "ops@example.test"});
  EXPECT_EQ(again.rc, 1) << "--env in front is taken out before the command";
  EXPECT_EQ(again.err, "Fehler: Es existiert bereits ein Benutzer mit dieser E-Mail: ops@example.test\n");
  // The option and its value stand between the words here, and -p comes last. The refusal is the
  // same, so neither was taken for the address.
  auto dup = zorvikctl({"admin", "create", "--env", env_file(), "ops@example.test", "-p", "pw-123456"});
  EXPECT_EQ(dup.rc, 1);
  EXPECT_EQ(dup.out, "");
  EXPECT_EQ(dup.err, "Fehler: Es existiert bereits ein Benutzer mit dieser E-Mail: ops@example.test\n");
  auto upper = zorvikctl({"admin", "create", "-p", "given-password", "Ops@example.test", "--env", env_file()});
  EXPECT_EQ(upper.rc, 0) << upper.err;
  // A generated password has to be printed because nobody knows it yet; for a given one only the
  // confirmation line appears.
  EXPECT_EQ(linesOf(upper.out).size(), 1u) << "a given password is not echoed";
  auto usage = zorvikctl({"admin", "create", "--env", env_file()});
  EXPECT_EQ(usage.rc, 1);
  EXPECT_EQ(usage.err, "Fehler: Nutzung: zorvikctl admin create <email> [-p <passwort>]\n");
}

TEST_F(ZorvikctlDb, ResetPasswordOnlyForAdministrators) {
  Hosting h(pool());
  auto customer = h.customer();
  auto made = zorvikctl({"admin", "create", "reset@example.test", "-p", "first-pass", "--env", env_file()});
  ASSERT_EQ(made.rc, 0) << made.err;
  // Both columns are moved away from the values a new administrator has, so a reset that wrote
  // those values again would be noticed below.
  ASSERT_TRUE(pool().exec(
      "UPDATE users SET active = false, totp_enabled = true WHERE email = 'reset@example.test'"));

  auto given = zorvikctl({"admin", "reset-password", "--env", env_file(), "-p", "second-pass",
                          "reset@example.test"});
  ASSERT_EQ(given.rc, 0) << given.err;
  EXPECT_EQ(given.out,
            "✔ Passwort für reset@example.test gesetzt — alle bestehenden Sessions wurden "
            "invalidiert.\n");
  auto row = pool().exec(
      "SELECT password, password_version, active, totp_enabled FROM users WHERE email = "
      "'reset@example.test'");
  ASSERT_TRUE(row && row->size() == 1);
  // bcrypt puts a random salt into each hash, so the stored text cannot be compared with an
  // expected one and has to be verified.
  EXPECT_TRUE(crypto::VerifyPassword(row->get<std::string>(0, 0), "second-pass"));
  // A new administrator starts at version 0 and each reset adds one: 1 here and 2 after the
  // generated password further down.
  EXPECT_EQ(row->get<int64_t>(0, 1), 1);
  EXPECT_FALSE(row->get<bool>(0, 2)) << "a deactivated administrator stays deactivated";
  EXPECT_TRUE(row->get<bool>(0, 3)) << "the second factor stays";

  auto generated = zorvikctl({"admin", "reset-password", "reset@example.test", "--env", env_file()});
  ASSERT_EQ(generated.rc, 0) << generated.err;
  auto lines = linesOf(generated.out);
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_TRUE(lines[1].starts_with("   Neues Passwort: "));
  // 3 blanks, "Neues " with 6 characters and "Passwort: " with 10 make a prefix of 19.
  const std::string pw = lines[1].substr(19);
  EXPECT_EQ(pw.size(), 16u);
  EXPECT_TRUE(crypto::VerifyPassword(
      text("SELECT password FROM users WHERE email = 'reset@example.test'"), pw));
  EXPECT_EQ(scalar("SELECT password_version FROM users WHERE email = 'reset@example.test'"), 2);

  // The hash is kept so that the refusal can be shown to have written nothing, beyond printing an
  // error.
  const std::string before = text("SELECT password FROM users WHERE id = $1", {customer.user_id});
  auto refused = zorvikctl({"admin", "reset-password", customer.email, "--env", env_file()});
  EXPECT_EQ(refused.rc, 1);
  EXPECT_EQ(refused.err, "Fehler: " + customer.email +
                             " ist kein Admin (Rolle: customer) — reset-password ist nur für "
                             "Admins gedacht\n");
  EXPECT_EQ(text("SELECT password FROM users WHERE id = $1", {customer.user_id}), before);

  // The address is compared with its letter case, as it is for create, so this spelling finds
  // nobody.
  auto unknown = zorvikctl({"admin", "reset-password", "RESET@example.test", "--env", env_file()});
  EXPECT_EQ(unknown.rc, 1);
  EXPECT_EQ(unknown.err, "Fehler: Kein Benutzer mit dieser E-Mail: RESET@example.test\n");
  // "x" is consumed as the value of -p, so no address is left over.
  auto usage = zorvikctl({"admin", "reset-password", "-p", "x", "--env", env_file()});
  EXPECT_EQ(usage.err, "Fehler: Nutzung: zorvikctl admin reset-password <email> [-p <passwort>]\n");
}

TEST_F(ZorvikctlDb, ListsAllRowsAligned) {
  Hosting h(pool());
  // Other tests of the suite create administrators in the same database, and the empty list
  // expected next needs them gone.
  h.clear();
  auto none = zorvikctl({"admin", "list", "--env", env_file()});
  EXPECT_EQ(none.rc, 0);
  EXPECT_EQ(none.out, "Keine Admin-Benutzer gefunden.\n");

  ASSERT_TRUE(zorvikctl({"admin", "create", "a@x", "-p", "pw-one-two", "--env", env_file()}).rc == 0);
  // The time is half an hour before midnight UTC. In a zone one hour ahead the date would already
  // be 2025-03-05, so the expected 2025-03-04 fixes the day to UTC.
  ASSERT_TRUE(pool().exec(
      "UPDATE users SET created_at = '2025-03-04 23:30:00+00', totp_enabled = true WHERE email = 'a@x'"));
  const int64_t admin_id = scalar("SELECT id FROM users WHERE email = 'a@x'");
  auto admins = zorvikctl({"admin", "list", "extra", "--env", env_file()});
  const std::string id = std::to_string(admin_id);
  // The first column is as wide as its longest cell, header included, plus a gap of two: an id of
  // 7 gives 4 and an id of 123 gives 5.
  const size_t w = std::max<size_t>(2, id.size()) + 2;
  EXPECT_EQ(admins.out, ctl_pad("ID", w) + "E-MAIL  AKTIV  2FA  ERSTELLT\n" + ctl_pad(id, w) +
                            "a@x     ja     ja   2025-03-04\n");
  // The option between the words or in front gives the same list.
  for (std::vector<std::string> args : {std::vector<std::string>{"admin", "--env", env_file(), "list"},
                                        {"--env", env_file(), "admin", "list"}}) {
    auto r = zorvikctl(args);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, admins.out);
  }

  auto c1 = h.customer();
  auto c2 = h.customer();
  // The umlauts take two bytes each and the company is empty, which tests the alignment by
  // characters and the dash for a missing value. The second customer has a company but is
  // inactive.
  ASSERT_TRUE(pool().exec("UPDATE customers SET first_name = 'Jürgen', last_name = 'Ä', company = '' "
                          "WHERE id = $1",
                          {c1.id}));
  ASSERT_TRUE(pool().exec("UPDATE customers SET first_name = 'Al', last_name = 'B', company = 'Acme', "
                          "active = false WHERE id = $1",
                          {c2.id}));
  auto customers = zorvikctl({"customer", "list", "--env", env_file()});
  ASSERT_EQ(customers.rc, 0) << customers.err;
  auto lines = linesOf(customers.out);
  // The header, two rows, a blank line and the total.
  ASSERT_EQ(lines.size(), 5u) << customers.out;
  EXPECT_TRUE(lines[0].starts_with("ID"));
  // The columns line up by characters: FIRMA starts where the header's does.
  const auto col = [](const std::string& l, size_t n) {
    size_t chars = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. "Jürgen Ä" has 10
    // bytes but 8 characters, so comparing byte offsets would report a shift that nobody sees.
    for (size_t i = 0; i < l.size() && i < n; ++i) chars += (uint8_t(l[i]) & 0xC0) != 0x80;
    return chars;
  };
  const size_t firma = col(lines[0], lines[0].find("FIRMA"));
  EXPECT_EQ(col(lines[1], lines[1].find("—")), firma) << lines[1];
  EXPECT_EQ(col(lines[2], lines[2].find("Acme")), firma) << lines[2];
  EXPECT_NE(lines[1].find("Jürgen Ä"), std::string::npos);
  EXPECT_TRUE(lines[2].ends_with("nein"));
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "2 Kunden.");

  auto pkg = h.package();
  auto sub = h.subscription(c1, pkg);
  // The 7 is the server id that the SERVER column has to show.
  h.site(sub, 7, "shop.example", "web_1_abcd");
  auto sites = zorvikctl({"site", "--env", env_file()});
  ASSERT_EQ(sites.rc, 0) << sites.err;
  auto sl = linesOf(sites.out);
  ASSERT_EQ(sl.size(), 4u) << sites.out;
  // Widths follow the longest cell here too: "shop.example" has 12 characters, so DOMAIN fills 12
  // plus the gap of 2, and BENUTZER fills 10 + 2 for "web_1_abcd".
  EXPECT_TRUE(sl[0].starts_with("ID  DOMAIN        BENUTZER    SERVER  AKTIV  STAGING")) << sl[0];
  EXPECT_NE(sl[1].find("shop.example  web_1_abcd  7       ja     nein"), std::string::npos) << sl[1];
  EXPECT_EQ(sl[3], "1 Websites.");

  auto users = zorvikctl({"user", "list", "--env", env_file()});
  ASSERT_EQ(users.rc, 0);
  auto ul = linesOf(users.out);
  EXPECT_TRUE(ul[0].starts_with("ID")) << ul[0];
  // The expected total comes from the table, so it does not rest on how many users the helper
  // creates for its customers.
  EXPECT_EQ(ul.back(), std::to_string(scalar("SELECT count(*) FROM users")) + " Benutzer.");
}

TEST_F(ZorvikctlDb, AVariableOfTheEnvironmentWinsOverTheFile) {
  // The name in the file would connect, so an error that mentions this database can only come from
  // the variable.
  auto r = zorvikctl({"user", "--env", env_file()}, {"DB_NAME=no_such_database_here"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_TRUE(r.err.starts_with("Fehler: Verbindung zur Panel-DB fehlgeschlagen: ")) << r.err;
  EXPECT_NE(r.err.find("no_such_database_here"), std::string::npos) << r.err;
  // An empty variable still hides the file's value and then counts as not set; the tool does not
  // fall back to the file.
  auto empty = zorvikctl({"user", "--env", env_file()}, {"JWT_SECRET="});
  EXPECT_EQ(empty.rc, 1);
  EXPECT_EQ(empty.err,
            "Fehler: Config konnte nicht geladen werden: config validation failed: required "
            "environment variable JWT_SECRET is not set\n");
}

TEST_F(ZorvikctlDb, RepairPreviewsTheWholeChainByDefault) {
  Hosting(pool()).clear();
  auto r = zorvikctl({"repair", "--env", env_file()});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto lines = linesOf(r.out);
  // The banner and a blank line, 11 steps with one detail line, then a blank line and the closing
  // message: 2 + 12 + 2.
  ASSERT_EQ(lines.size(), 16u) << r.out;
  EXPECT_EQ(lines[0],
            "Vorschau (Dry-Run) — es werden KEINE Änderungen vorgenommen. Mit --apply reparieren.");
  EXPECT_EQ(lines[1], "");
  // The registry's push is the one change a preview proposes on an empty
  // panel.
  EXPECT_TRUE(lines[2].starts_with(ctl_pad("RepairTLS") +
                                   " Änderungen  (geplant 0, geschrieben 0, unverändert 0, "))
      << lines[2];
  EXPECT_TRUE(lines[3].starts_with("    ~ cert_registry: ")) << lines[3];
  // Without the first step's two lines, the other ten steps stand one after another from index 2,
  // the blank line is at 12 and the closing message at 13.
  lines.erase(lines.begin() + 2, lines.begin() + 4);
  const char* names[] = {"RepairTLS",          "RepairGhostSites",     "RepairSSL",
                         "RepairNginxVhosts",  "RepairApacheVhosts",   "RepairNginxRedirects",
                         "RepairNginxStaging", "RepairNginxIncludes",  "RepairBackupSnapshots",
                         "RepairOrphans",      "RepairWebspacePermissions"};
  // names[0] is the step removed above, so the loop starts at 1 and names[i] belongs to lines[1 +
  // i].
  for (int i = 1; i < 11; ++i) {
    const std::string& l = lines[1 + i];
    EXPECT_TRUE(l.starts_with(ctl_pad(names[i]) + " ok  (geplant 0, geschrieben 0, unverändert 0, "))
        << l;
  }
  EXPECT_EQ(lines[12], "");
  EXPECT_EQ(lines[13], "✔ Repair-Kette vollständig durchlaufen.");

  // "list" wins over --apply: only the names are printed, with no mode banner and no repair.
  auto list = zorvikctl({"repair", "--apply", "list", "--env", env_file()});
  ASSERT_EQ(list.rc, 0);
  auto ll = linesOf(list.out);
  ASSERT_EQ(ll.size(), 12u) << list.out;
  EXPECT_EQ(ll[0], "Verfügbare Reparatur-Schritte:");
  // The list has to give the steps in the order in which the chain runs them.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(ll[1 + i], std::string("  ") + names[i]);

  auto unknown = zorvikctl({"repair", "RepairNothing", "--env", env_file()});
  EXPECT_EQ(unknown.rc, 1);
  // The banner is already out when the step name is found to be unknown, so both streams carry
  // text.
  EXPECT_TRUE(unknown.out.starts_with("Vorschau (Dry-Run)"));
  EXPECT_EQ(unknown.err,
            "Fehler: Unbekannter Reparatur-Schritt: RepairNothing (── 'zorvikctl repair list' "
            "zeigt alle)\n");
}

// A suite of its own: its database gets a server behind the stand-in agent.
class ZorvikctlRepair : public ZorvikctlDb {};

TEST_F(ZorvikctlRepair, OneStepPreviewsThenAppliesThroughTheAgent) {
  StandInAgent agent;
  // Sealed under the key of JWT_SECRET: the tool opens it as zorvik-api does.
  auto sealed = crypto::SealToken(crypto::DeriveKey(kSecret), "agent-tok");
  ASSERT_TRUE(sealed);
  const int64_t server_id = scalar(
      "INSERT INTO servers (name, hostname, agent_url, agent_token, agent_token_hash, roles, "
      "active, agent_tls_fingerprint, created_at, updated_at) VALUES ('web1', 'web1.example', $1, "
      "$2, $3, 'standalone', true, $4, now(), now()) RETURNING id",
      {agent.url(), sealed->sealed, sealed->lookup, agent.fingerprint()});
  Hosting h(pool());
  auto sub = h.subscription(h.customer(), h.package());
  h.site(sub, uint64_t(server_id), "shop.example", "web_1_abcd");

  auto dry = zorvikctl({"repair", "RepairNginxVhosts", "--env", env_file()});
  ASSERT_EQ(dry.rc, 0) << dry.err;
  auto lines = linesOf(dry.out);
  // The banner, a blank line, the step's report and one line for the planned change.
  ASSERT_EQ(lines.size(), 4u) << dry.out;
  EXPECT_TRUE(lines[0].starts_with("Vorschau (Dry-Run)"));
  // In a preview the planned site counts as unchanged as well, since nothing was written. The
  // applied run below turns the same site into written 1 and unchanged 0.
  EXPECT_TRUE(lines[2].starts_with(
      "RepairNginxVhosts          Änderungen  (geplant 1, geschrieben 0, unverändert 1, "))
      << lines[2];
  EXPECT_EQ(lines[3], "    ~ web_1_abcd (shop.example): vhost would be re-rendered from DB state");
  // No recorded call means the preview got its result without contacting the agent.
  EXPECT_TRUE(agent.calls().empty());

  // The step name is accepted in lower case, while the report prints its usual spelling.
  auto applied = zorvikctl({"repair", "--apply", "repairnginxvhosts", "--env", env_file()});
  ASSERT_EQ(applied.rc, 0) << applied.err;
  lines = linesOf(applied.out);
  // One line fewer than the preview, because a change that succeeded gets no detail line.
  ASSERT_EQ(lines.size(), 3u) << applied.out;
  EXPECT_EQ(lines[0], "APPLY-Modus — Config wird aus der DB neu gerendert und angewendet.");
  EXPECT_TRUE(lines[2].starts_with(
      "RepairNginxVhosts          Änderungen  (geplant 1, geschrieben 1, unverändert 0, "))
      << lines[2];
  auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "PUT");
  EXPECT_EQ(calls[0].path, "/api/v1/sites/web_1_abcd/reconfigure");
  // The header carries the opened token and not the stored ciphertext, which proves that the tool
  // derived the same key from the secret in its file.
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer agent-tok");

  // A failure of one entity is a line of its report, not of the command.
  agent.otherwise(AgentReply{.status = 500, .body = "{\"error\":\"boom\"}"});
  // The option works with a single dash too.
  auto failed = zorvikctl({"repair", "-apply", "RepairNginxVhosts", "--env", env_file()});
  ASSERT_EQ(failed.rc, 0) << failed.err;
  lines = linesOf(failed.out);
  ASSERT_EQ(lines.size(), 4u) << failed.out;
  EXPECT_TRUE(lines[2].starts_with("RepairNginxVhosts          Fehler  (geplant 1, geschrieben 0, "));
  EXPECT_TRUE(lines[3].starts_with("    ✘ web_1_abcd (shop.example): agent ReconfigureSite: "))
      << lines[3];
}

TEST_F(ZorvikctlRepair, AnInfrastructureFailureEndsTheChainAndStillExitsZero) {
  // Renaming the table makes each query on sites fail, which stands for a database fault rather
  // than a problem with one site.
  ASSERT_TRUE(pool().exec("ALTER TABLE sites RENAME TO sites_away"));
  auto r = zorvikctl({"repair", "all", "--env", env_file()});
  auto one = zorvikctl({"repair", "RepairGhostSites", "--env", env_file()});
  // The name is restored before the results are checked. A failed ASSERT leaves the test at once
  // and would otherwise leave the shared database without its table.
  ASSERT_TRUE(pool().exec("ALTER TABLE sites_away RENAME TO sites"));
  ASSERT_EQ(r.rc, 0) << r.err;
  auto lines = linesOf(r.out);
  // The banner, a blank line, two steps with a detail line each, a blank line and the closing
  // message: the third step is not reached.
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_TRUE(lines[2].starts_with("RepairTLS "));
  EXPECT_TRUE(lines[4].starts_with("RepairGhostSites           Fehler  (geplant 0, geschrieben 0, "))
      << lines[4];
  EXPECT_TRUE(lines[5].starts_with("    ✘ infrastructure: load sites: ")) << lines[5];
  EXPECT_EQ(lines[7],
            "✘ Repair-Kette abgebrochen (infrastruktureller Fehler oben) — Ursache beheben und "
            "erneut ausführen.");
  // A single step's failure is fatal.
  EXPECT_EQ(one.rc, 1);
  // The same fault that the chain only reports, with status 0, goes to standard error here, with
  // the step's name in front and status 1.
  EXPECT_TRUE(one.err.starts_with("Fehler: RepairGhostSites: load sites: ")) << one.err;
}

}  // namespace
}  // namespace zorvik::testing
