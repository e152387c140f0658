// The pieces of zorvikctl that need no database: arguments, the
// environment file, passwords, tables, the repair report lines, the step
// look-up and the host checks against a fixture tree.

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/accounts.h"
#include "ctl/cli.h"
#include "ctl/host_checks.h"
#include "ctl/repair_cmd.h"

namespace zorvik::ctl {
namespace {

namespace fs = std::filesystem;

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer, which a
  // non-const string gives through data(). The folder gets a unique name and mode 0700, so tests
  // running side by side do not see each other's files.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zorvikctl-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Parent folders are made on demand, so a fixture can name a deep path in one call. The mode is
  // set after the file exists and replaces all permission bits, so the umask of the shell running
  // the tests has no influence on it.
  std::string write(const std::string& rel, std::string_view body, fs::perms mode = fs::perms(0644)) const {
    const fs::path p = fs::path(path_) / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, closed at the end of this statement: the body is on file before
    // the mode changes, and a script written here can be run at once. Binary mode keeps a "\r\n"
    // as it stands.
    std::ofstream(p, std::ios::binary) << body;
    fs::permissions(p, mode);
    return p.string();
  }
  // create_directories applies the umask to new folders, so the chmod afterwards is what gives an
  // exact 0710 or 0755. Only the last folder of the path gets the mode; the ones above it keep
  // their defaults.
  std::string dir(const std::string& rel, unsigned mode) const {
    const fs::path p = fs::path(path_) / rel;
    fs::create_directories(p);
    ::chmod(p.c_str(), mode);
    return p.string();
  }

 private:
  std::string path_;
};

// Sets a variable for the scope of a test and restores the old state.
class ScopedEnv {
 public:
  // The old value is copied into a string because the pointer from getenv need not survive the
  // setenv or unsetenv that follows. nullopt removes the variable, while an empty string sets it
  // to nothing; loadEnvFile treats these two states differently.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  // Objects for the same name nest: they are destroyed in reverse order of declaration, so each
  // one restores what the one before it had set, and the first restores the state from before the
  // test.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The colour callback holds this and reads the flag when it is asked, so a test can switch colored
// on between two outputs. A Console from here refers to both streams and the flag, so it must not
// outlive its Captured.
struct Captured {
  std::ostringstream out, err;
  bool colored = false;
  Console console() { return Console(out, err, [this] { return colored; }); }
};

TEST(PopEnvFlag, TakesTheLastPairAnywhereAndLeavesTheRestInOrder) {
  ScopedEnv unset("ZORVIK_API_ENV", std::nullopt);
  struct Case {
    Args args;
    std::string path;
    Args rest;
  };
  // Both "-env" and "--env" take the next word, whatever it looks like: in the last row "--apply"
  // becomes the path. A flag at the very end has no value and is dropped, leaving the default. The
  // joined form "--env=/f" is not recognised and stays among the remaining words.
  const Case cases[] = {
      {{}, "/etc/zorvik/api.env", {}},
      {{"a@x", "--env", "/f"}, "/f", {"a@x"}},
      {{"--env", "/f", "a@x"}, "/f", {"a@x"}},
      {{"-env", "/f", "x", "--env", "/g"}, "/g", {"x"}},
      {{"x", "--env"}, "/etc/zorvik/api.env", {"x"}},
      {{"--env=/f", "x"}, "/etc/zorvik/api.env", {"--env=/f", "x"}},
      {{"--env", "--apply"}, "--apply", {}},
  };
  for (const auto& c : cases) {
    auto got = popEnvFlag(c.args);
    EXPECT_EQ(got.path, c.path) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.rest, c.rest) << ::testing::PrintToString(c.args);
  }
  // The order of precedence: a flag beats ZORVIK_API_ENV, which beats the built-in path. An empty
  // variable counts as not set, so the last check is back at the default.
  ScopedEnv set("ZORVIK_API_ENV", "/srv/api.env");
  EXPECT_EQ(popEnvFlag({}).path, "/srv/api.env");
  EXPECT_EQ(popEnvFlag({"--env", "/f"}).path, "/f");
  ScopedEnv empty("ZORVIK_API_ENV", "");
  EXPECT_EQ(popEnvFlag({}).path, "/etc/zorvik/api.env");
}

TEST(SplitEnvOption, TheWordsAndTheLastPairToHandOn) {
  struct Case {
    Args args;
    Args words;
    Args option;
  };
  // The option comes back ready to be put before another command's arguments, so "-env" is
  // rewritten to "--env" and of two pairs only the last is kept. Unlike popEnvFlag, no pair gives
  // an empty option and not the default path, which leaves that choice to whoever receives it.
  const Case cases[] = {
      {{}, {}, {}},
      {{"--env", "/f", "admin", "list"}, {"admin", "list"}, {"--env", "/f"}},
      {{"admin", "-env", "/f", "list"}, {"admin", "list"}, {"--env", "/f"}},
      {{"-env", "/f", "x", "--env", "/g"}, {"x"}, {"--env", "/g"}},
      {{"admin", "--env"}, {"admin"}, {}},
      {{"--env=/f", "admin"}, {"--env=/f", "admin"}, {}},
  };
  for (const auto& c : cases) {
    auto got = splitEnvOption(c.args);
    EXPECT_EQ(got.words, c.words) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.option, c.option) << ::testing::PrintToString(c.args);
  }
}

TEST(PopPasswordFlag, TakesTheLastValueAndDropsATrailingFlag) {
  // The short and long spelling are one option, so "two" replaces "one" although the flags differ.
  // Both pairs leave the rest, and only the address remains.
  auto a = popPasswordFlag({"-p", "one", "a@x", "--password", "two"});
  EXPECT_EQ(a.password, "two");
  EXPECT_EQ(a.rest, (Args{"a@x"}));
  auto b = popPasswordFlag({"a@x", "-p"});
  EXPECT_EQ(b.password, "");
  EXPECT_EQ(b.rest, (Args{"a@x"}));
}

TEST(LoadEnvFile, SetsUnsetVariablesWithQuotesTrimmed) {
  TempDir dir;
  // Each line pins one rule. Blanks around name and value go, and so does the "\r". Quotes are
  // taken off each end without having to match, so 'x" gives x. Only the first "=" splits, so
  // CTLT_EQ holds "a=b". Comments, blank lines and lines without "=" are passed over, and the last
  // line counts without a line feed.
  const std::string file = dir.write("api.env",
                                     "# comment = not read\n"
                                     "\n"
                                     "  CTLT_PLAIN = value  \n"
                                     "CTLT_DQ=\"a b\"\n"
                                     "CTLT_MIXED='x\"\n"
                                     "CTLT_EQ=a=b\r\n"
                                     "no equals sign here\n"
                                     "export CTLT_EXP=1\n"
                                     "CTLT_SHELL=from-file\n"
                                     "CTLT_EMPTY=from-file\n"
                                     "CTLT_LAST=no line feed");
  // A variable already in the environment wins over the file. That holds for an empty one too:
  // CTLT_EMPTY stays "" and does not become "from-file".
  ScopedEnv shell("CTLT_SHELL", "from-shell");
  ScopedEnv empty("CTLT_EMPTY", "");
  // ScopedEnv declares a destructor and so has no move constructor. A growing vector would copy
  // the elements and destroy the old ones, and each of those would put its variable back before
  // the file is loaded. The reserved 7 must therefore cover the list of names below.
  std::vector<ScopedEnv> cleared;
  cleared.reserve(7);  // no copy may restore a variable early
  for (auto name : {"CTLT_PLAIN", "CTLT_DQ", "CTLT_MIXED", "CTLT_EQ", "CTLT_LAST", "export CTLT_EXP",
                    "CTLT_EXP"})
    cleared.emplace_back(name, std::nullopt);

  ASSERT_TRUE(loadEnvFile(file));
  // Returning nullopt for an unset variable keeps it apart from one set to "", which the checks on
  // CTLT_EXP and CTLT_EMPTY depend on.
  auto get = [](const char* n) -> std::optional<std::string> {
    const char* v = std::getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  EXPECT_EQ(get("CTLT_PLAIN"), "value");
  EXPECT_EQ(get("CTLT_DQ"), "a b");
  EXPECT_EQ(get("CTLT_MIXED"), "x");
  EXPECT_EQ(get("CTLT_EQ"), "a=b");
  EXPECT_EQ(get("CTLT_LAST"), "no line feed");
  // The word "export" gets no special treatment and becomes part of the name. setenv accepts a
  // blank in a name, so the value lands under "export CTLT_EXP" and plain CTLT_EXP stays unset.
  EXPECT_EQ(get("export CTLT_EXP"), "1");
  EXPECT_EQ(get("CTLT_EXP"), std::nullopt);
  EXPECT_EQ(get("CTLT_SHELL"), "from-shell");
  EXPECT_EQ(get("CTLT_EMPTY"), "");
}

// The file the package's installation writes (its postinst against a
// temporary root): every NAME=value line is read as it stands, as systemd
// reads it.
TEST(LoadEnvFile, ReadsTheFileThePackageInstallationWrites) {
  // The temporary root holds just what the script is given here: the template under usr/share and
  // an existing etc/zorvik to write into.
  TempDir root;
  std::ifstream tmpl(std::string(ZORVIK_SOURCE_DIR) + "/packaging/api.env.template");
  ASSERT_TRUE(tmpl);
  std::stringstream body;
  body << tmpl.rdbuf();
  root.write("usr/share/zorvik/api.env.template", body.str());
  root.dir("etc/zorvik", 0755);
  // DPKG_ROOT points the script at the temporary root. The single quotes keep paths with blanks
  // together as one word of the shell.
  const std::string cmd = "DPKG_ROOT='" + root.path() + "' sh '" +
                          std::string(ZORVIK_SOURCE_DIR) + "/packaging/postinst' configure ''";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  const std::string file = root.path() + "/etc/zorvik/api.env";
  std::vector<std::pair<std::string, std::string>> vars;
  std::ifstream in(file);
  // This second, plainer reader splits at the first "=" and trims nothing. Comparing its values
  // with what loadEnvFile sets shows that no quote or blank in the written file is changed on the
  // way.
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    vars.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  std::vector<ScopedEnv> cleared;
  // One place more than the file has variables, for DB_HOST below, again so that the vector never
  // grows and restores early. All names must be cleared before the load, as a value from the shell
  // would win and be compared in place of the file's.
  cleared.reserve(vars.size() + 1);
  for (const auto& [name, value] : vars) cleared.emplace_back(name, std::nullopt);
  cleared.emplace_back("DB_HOST", std::nullopt);

  ASSERT_TRUE(loadEnvFile(file));
  for (const auto& [name, value] : vars) {
    const char* got = std::getenv(name.c_str());
    ASSERT_NE(got, nullptr) << name;
    EXPECT_EQ(got, value) << name;
  }
  const char* secret = std::getenv("JWT_SECRET");
  ASSERT_NE(secret, nullptr);
  // The length and the character set are checked, not the value, as the secret is no fixed text:
  // 64 lowercase hexadecimal digits stand for 32 bytes.
  EXPECT_EQ(std::string_view(secret).size(), 64u);
  EXPECT_EQ(std::string_view(secret).find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_NE(std::getenv("APP_ENV"), nullptr);
  EXPECT_STREQ(std::getenv("APP_ENV"), "production");
  // A commented line stays unset: the operator sets the database.
  EXPECT_EQ(std::getenv("DB_HOST"), nullptr);
}

TEST(LoadEnvFile, ALineOf64KiBEndsTheReadingAndKeepsWhatCameBefore) {
  TempDir dir;
  ScopedEnv a("CTLT_BEFORE", std::nullopt), b("CTLT_AFTER", std::nullopt),
      c("CTLT_LONGEST", std::nullopt);
  // 65535 bytes of line are the most that still reads.
  const std::string longest = "CTLT_LONGEST=" + std::string(65535 - 13, 'v');
  // The name and its "=" take 13 bytes, so 65522 letters fill the line up to 65535. The line feed
  // added here does not count towards the limit.
  ASSERT_TRUE(loadEnvFile(dir.write("ok.env", longest + "\n")));
  EXPECT_EQ(std::string(std::getenv("CTLT_LONGEST")).size(), 65535u - 13);

  // "X=" and 65534 letters make 65536 bytes, one more than the longest line that reads. The short
  // lines before and after it show how far the reading got.
  const std::string file = dir.write(
      "long.env", "CTLT_BEFORE=1\nX=" + std::string(65536 - 2, 'v') + "\nCTLT_AFTER=1\n");
  // The call reports an error although it has already changed the environment: CTLT_BEFORE stays
  // set. A caller cannot take a failure to mean that nothing was loaded.
  auto st = loadEnvFile(file);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("64 KiB"), std::string::npos) << st.error().message();
  EXPECT_STREQ(std::getenv("CTLT_BEFORE"), "1");
  EXPECT_EQ(std::getenv("CTLT_AFTER"), nullptr);
}

TEST(LoadEnvFile, AMissingFileNamesThePathAndSuggestsRoot) {
  auto st = loadEnvFile("/nonexistent/api.env");
  ASSERT_FALSE(st);
  // The whole text is pinned because the operator sees it: the path, the system's own reason and
  // the hint about root.
  EXPECT_EQ(st.error().message(),
            "api.env konnte nicht gelesen werden (/nonexistent/api.env): open /nonexistent/api.env: "
            "No such file or directory — als root ausführen?");
  TempDir dir;
  // On Linux a folder can be opened for reading and only the read itself fails, so this needs the
  // error of the read to be reported and not just that of the open.
  EXPECT_FALSE(loadEnvFile(dir.path())) << "a folder is no file to read";
}

TEST(GenPassword, SixteenCharactersOfTheAlphabetAndFailureOfTheSource) {
  std::set<char> seen;
  // 50 passwords of 16 make 800 draws. With an even source the chance of missing even one of the
  // 56 characters is about 3 in 100,000, so asking for more than 40 does not fail by chance.
  for (int i = 0; i < 50; ++i) {
    auto pw = genPassword(16);
    ASSERT_TRUE(pw);
    ASSERT_EQ(pw->size(), 16u);
    for (char c : *pw) {
      EXPECT_NE(kPasswordAlphabet.find(c), std::string_view::npos) << c;
      seen.insert(c);
    }
  }
  EXPECT_GT(seen.size(), 40u) << "800 draws reach nearly all 56 characters";
  EXPECT_EQ(kPasswordAlphabet.size(), 56u);
  // Every position of the alphabet is reachable, the last one too.
  auto last = genPassword(3, [](uint64_t bound) -> Result<uint64_t> { return bound - 1; });
  ASSERT_TRUE(last);
  // The source always answers with the highest number allowed, which must lead to the last
  // character of the alphabet, "9". A bound one too small would give its neighbour.
  EXPECT_EQ(*last, "999");
  // An error of the random source ends the call and comes back unchanged; there is no shorter or
  // weaker password in its place.
  auto failed = genPassword(16, [](uint64_t) -> Result<uint64_t> { return fail("no entropy"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no entropy");
}

TEST(Console, ColourOnlyWhenEnabled) {
  Captured c;
  EXPECT_EQ(c.console().paint(Color::kRed, "x"), "x");
  EXPECT_EQ(c.console().bool_mark(true), "ja");
  // From here the same object yields coloured output, since the flag is read through the callback.
  // Each colour ends with a reset, so it does not run into the text that follows.
  c.colored = true;
  EXPECT_EQ(c.console().paint(Color::kRed, "x"), "\x1b[0;31mx\x1b[0m");
  EXPECT_EQ(c.console().paint(Color::kGreen, "ja"), "\x1b[0;32mja\x1b[0m");
  EXPECT_EQ(c.console().paint(Color::kYellow, "~"), "\x1b[0;33m~\x1b[0m");
  EXPECT_EQ(c.console().paint(Color::kDim, "n/a"), "\x1b[0;2mn/a\x1b[0m");
  EXPECT_EQ(c.console().bool_mark(false), "\x1b[0;31mnein\x1b[0m");

  ScopedEnv no_color("NO_COLOR", "1");
  EXPECT_FALSE(colorEnabled());
}

TEST(WriteTable, ColumnsAsWideAsTheWidestCellPlusTwoInCharacters) {
  std::ostringstream out;
  // Width is counted in characters, not bytes: "Jürgen Ä" has 8 characters in 10 bytes, so its
  // column is 10 wide. "Acme GmbH" has 9 and makes the third column 11. The last column is not
  // filled up, so no line ends in blanks.
  WriteTable(out, {{"ID", "NAME", "FIRMA", "AKTIV"},
                   {"1", "Jürgen Ä", "—", "ja"},
                   {"12", "Al B", "Acme GmbH", "nein"}});
  EXPECT_EQ(out.str(),
            "ID  NAME      FIRMA      AKTIV\n"
            "1   Jürgen Ä  —          ja\n"
            "12  Al B      Acme GmbH  nein\n");
  std::ostringstream colored;
  // The colour takes 7 characters, the word 2 and the reset 4, which makes the 13. A terminal
  // shows only the 2, so a column looks even only if its cells carry equally long sequences.
  WriteTable(colored, {{"A", "B"}, {"\x1b[0;32mja\x1b[0m", "x"}});
  // The escape sequences count: 13 characters plus two.
  EXPECT_EQ(colored.str(), "A" + std::string(14, ' ') + "B\n\x1b[0;32mja\x1b[0m  x\n");
}

TEST(FormatDuration, WholeMillisecondsInDurationNotation) {
  using namespace std::chrono;
  // Rounding to milliseconds comes first and goes up from the half: 400us is "0s", 500us is "1ms",
  // and 999.6ms becomes "1s". Then 123500ms splits into 2 minutes and 3.5 seconds. Zeros at the
  // end of the fraction go, so 3010ms reads "3.01s", but lower units stay once a higher one is
  // shown, as in "1h0m0s".
  const std::pair<nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {400us, "0s"},
      {500us, "1ms"},
      {850ms, "850ms"},
      {999'600us, "1s"},
      {1234ms, "1.234s"},
      {1500ms + 400us, "1.5s"},
      {123500ms, "2m3.5s"},
      {60s, "1m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3010ms, "1h2m3.01s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(formatDuration(d), want) << d.count();
}

TEST(PrintReport, StatusWordCountsDiffsAndErrors) {
  Captured c;
  repair::Report ok{.name = "RepairTLS", .duration_ns = 850'000'000};
  printReport(c.console(), ok);
  // The name is filled up to 26 characters and followed by one blank. With nothing planned,
  // nothing written and no error the word is "ok".
  EXPECT_EQ(c.out.str(),
            "RepairTLS                  ok  (geplant 0, geschrieben 0, unverändert 0, 850ms)\n");

  Captured d;
  repair::Report dry{.name = "RepairNginxVhosts", .planned = 2, .unchanged = 2, .dry_run = true};
  dry.add_diff("shop.example", "vhost would be re-rendered");
  // An attached action leaves no trace in the printed line: both diffs read alike.
  dry.add_diff("blog.example", "vhost would be re-rendered", repair::Action{.label_key = "k"});
  printReport(d.console(), dry);
  EXPECT_EQ(d.out.str(),
            "RepairNginxVhosts          Änderungen  (geplant 2, geschrieben 0, unverändert 2, 0s)\n"
            "    ~ shop.example: vhost would be re-rendered\n"
            "    ~ blog.example: vhost would be re-rendered\n");

  Captured e;
  e.colored = true;
  // This name has exactly 26 characters, so it fills the column and still keeps its one blank. The
  // report also has a planned and a written change, which shows that an error outranks
  // "Änderungen" in the status word.
  repair::Report failed{.name = "RepairWebspacePermissionsX", .planned = 1, .written = 1};
  failed.add_error("server #3", "agent down");
  printReport(e.console(), failed);
  EXPECT_EQ(e.out.str(),
            "RepairWebspacePermissionsX \x1b[0;31mFehler\x1b[0m  (geplant 1, geschrieben 1, "
            "unverändert 0, 0s)\n    \x1b[0;31m✘\x1b[0m server #3: agent down\n");

  Captured w;
  // A written change is enough for "Änderungen", even with planned at 0.
  printReport(w.console(), repair::Report{.name = "A", .written = 1});
  EXPECT_NE(w.out.str().find(" Änderungen "), std::string::npos);
}

// The least a Repairer can be: the look-up goes by Name alone, so Run returns an empty report.
// Name hands out a reference to the member, valid as long as the object lives.
class Named final : public repair::Repairer {
 public:
  explicit Named(std::string n) : name_(std::move(n)) {}
  const std::string& Name() const override { return name_; }
  Result<repair::Report> Run(const CallContext&, bool) const override { return repair::Report{}; }

 private:
  std::string name_;
};

TEST(FindRepairer, ExactFirstThenIgnoringCase) {
  repair::Registry reg;
  // The lowercase entry is registered first and would also match "RepairSSL" when case is ignored.
  // Getting the other one back shows that the whole registry is searched for an exact name before
  // case is dropped.
  auto lower = std::make_shared<Named>("repairssl");
  auto upper = std::make_shared<Named>("RepairSSL");
  auto tls = std::make_shared<Named>("RepairTLS");
  reg.Register(lower);
  reg.Register(upper);
  reg.Register(tls);
  EXPECT_EQ(findRepairer(reg, "RepairSSL"), upper);
  EXPECT_EQ(findRepairer(reg, "REPAIRSSL"), lower) << "the first in order when case differs";
  EXPECT_EQ(findRepairer(reg, "repairtls"), tls);
  // A shortened name finds nothing, and neither does an empty one: the result is a null pointer,
  // not the nearest entry.
  EXPECT_EQ(findRepairer(reg, "RepairTL"), nullptr);
  EXPECT_EQ(findRepairer(reg, ""), nullptr);
  // Simple case folding: the Kelvin sign folds to k, the long s to s.
  EXPECT_TRUE(equalFold("\u212Aey", "key"));
  // The long s takes two bytes in UTF-8 and the plain one takes one, so texts of different byte
  // length can be equal. The comparison has to go by code point and cannot start with a check of
  // the sizes.
  EXPECT_TRUE(equalFold("Repair\u017FSL", "RepairSSL"));
  EXPECT_FALSE(equalFold("Repai", "Repair"));
  EXPECT_FALSE(equalFold("straße", "STRASSE")) << "full folding is not simple folding";
}

// --- host checks ---------------------------------------------------------

std::string userName() {
  // New files belong to the effective user, so that id and not the real one is looked up. Where
  // the id has no entry, as can happen in a container, the number takes the place of the name.
  passwd* p = ::getpwuid(::geteuid());
  return p ? p->pw_name : std::to_string(::geteuid());
}
std::string groupName() {
  group* g = ::getgrgid(::getegid());
  return g ? g->gr_name : std::to_string(::getegid());
}

// A line feed at the end adds no extra element, but an empty line in between is kept as "". The
// line counts and fixed indexes in the doctor tests build on both.
std::vector<std::string> linesOf(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// How a systemctl tells of a unit that does not exist. systemd 252
// (Debian 12): is-active prints "inactive" (exit 3), is-enabled fails
// with "Failed to get unit file state for X.service: No such file or
// directory" (exit 1). Later releases print "not-found" to is-enabled.
// Both show LoadState=not-found, ActiveState=inactive and an empty
// UnitFileState (exit 0).
enum class Shape { kSystemd252, kNotFoundWord };

// A systemctl that answers from a table of "unit:active:enabled" lines
// (each one a loaded unit) and writes each call's arguments to "calls".
std::string standInSystemctl(const TempDir& dir, std::string_view table,
                             Shape shape = Shape::kSystemd252) {
  // The script reads this file anew at each call. Every line of the table needs its line feed:
  // read fails on an unfinished last line, and the loop would end without looking at that unit.
  dir.write("units", table);
  // The empty for loop leaves the last argument in unit, so options before it do not matter. The
  // table comes in by redirection and not through a pipe, which keeps the loop in the same shell;
  // otherwise found, active and enabled would be lost after it. Calling this twice with one folder
  // replaces both table and script.
  return dir.write(
      "bin/systemctl",
      "#!/bin/sh\n"
      "echo \"$*\" >>" + dir.path() + "/calls\n"
      "cmd=$1\n"
      "for unit; do :; done\n"
      "found=\n"
      "while IFS=: read u active enabled; do\n"
      "  [ \"$u\" = \"$unit\" ] && { found=1; break; }\n"
      "done <" + dir.path() + "/units\n"
      "case $cmd in\n"
      "show)\n"
      // systemd's own order, whatever the order of -p.
      "  if [ -n \"$found\" ]; then\n"
      "    printf 'LoadState=loaded\\nActiveState=%s\\nUnitFileState=%s\\n' \"$active\" \"$enabled\"\n"
      "  else\n"
      "    printf 'LoadState=not-found\\nActiveState=inactive\\nUnitFileState=\\n'\n"
      "  fi\n"
      "  exit 0 ;;\n"
      "is-active)\n"
      "  if [ -n \"$found\" ]; then echo \"$active\"; [ \"$active\" = active ] && exit 0; exit 3; fi\n"
      "  echo inactive; exit 3 ;;\n"
      "is-enabled)\n"
      "  if [ -n \"$found\" ]; then\n"
      "    echo \"$enabled\"\n"
      "    case $enabled in enabled|enabled-runtime|static|alias|indirect|generated) exit 0 ;; esac\n"
      "    exit 1\n"
      "  fi\n" +
          (shape == Shape::kSystemd252
               ? std::string("  echo \"Failed to get unit file state for $unit.service: No such file or "
                             "directory\" >&2\n"
                             "  exit 1 ;;\n")
               : std::string("  echo not-found\n"
                             "  exit 4 ;;\n")) +
          "esac\n"
          "echo \"Unknown command verb $cmd.\" >&2\n"
          "exit 1\n",
      fs::perms(0755));
}

TEST(StatOwner, NineBitsAndNamesFollowingLinks) {
  TempDir dir;
  const std::string f = dir.write("f", "x", fs::perms(0640));
  // 04750 adds the setuid bit, which lies outside the nine permission bits and must not show in
  // the 0750 expected below. A link on Linux has a mode of its own, 0777, so that value would
  // betray a stat of the link itself.
  ASSERT_EQ(::chmod(f.c_str(), 04750), 0);
  fs::create_symlink(f, dir.path() + "/link");
  auto facts = statOwner(dir.path() + "/link");
  ASSERT_TRUE(facts) << facts.error().message();
  EXPECT_EQ(facts->mode, 0750u);
  EXPECT_EQ(facts->owner, userName());
  EXPECT_EQ(facts->group, groupName());
  EXPECT_FALSE(statOwner(dir.path() + "/missing"));
}

TEST(RunLC, CombinedOutputInTheCLocaleAndATimeLimit) {
  // The parent runs under a German locale and the child must still see C. Only then do the
  // messages of a program keep the wording that callers look for.
  ScopedEnv lc("LC_ALL", "de_DE.UTF-8");
  // Output and error text arrive in one string, in the order written, and the text is kept
  // although the command fails with 3.
  auto r = runLC("sh", {"-c", "echo out; echo err >&2; echo $LC_ALL; exit 3"});
  EXPECT_EQ(r.text, "out\nerr\nC\n");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "exit status 3");
  auto missing = runLC("zorvikctl-no-such-program", {});
  EXPECT_FALSE(missing.status);
  // The limit of 100 ms ends a sleep of a minute, and the status names the signal instead of an
  // exit code.
  auto slow = runLC("sleep", {"60"}, std::chrono::milliseconds(100));
  ASSERT_FALSE(slow.status);
  EXPECT_EQ(slow.status.error().message(), "signal: killed");
}

TEST(ServiceState, OneShowCallReadByKey) {
  TempDir dir;
  // The second unit is loaded but has an empty ActiveState. It therefore exists and its state
  // reads "unknown", which keeps the two answers independent of each other.
  Host host{.systemctl = standInSystemctl(dir, "nginx:active:enabled\n"
                                               "blank::enabled\n")};
  auto nginx = serviceState(host, "nginx");
  EXPECT_EQ(nginx.state, "active");
  EXPECT_TRUE(nginx.exists);
  EXPECT_EQ(nginx.error, "");
  EXPECT_EQ(serviceState(host, "blank").state, "unknown");
  EXPECT_TRUE(serviceState(host, "blank").exists);
  // Three look-ups leave three lines, so each costs one show call and no is-active or is-enabled.
  // The properties are read by key because systemctl prints them in its own order.
  std::ifstream calls(dir.path() + "/calls");
  std::string all((std::istreambuf_iterator<char>(calls)), {});
  EXPECT_EQ(all,
            "show -p LoadState,ActiveState,UnitFileState nginx\n"
            "show -p LoadState,ActiveState,UnitFileState blank\n"
            "show -p LoadState,ActiveState,UnitFileState blank\n");

  // A failed call is no answer about the unit, unless it names the unit
  // as not found.
  Host none{.systemctl = dir.path() + "/bin/absent"};
  auto gone = serviceState(none, "nginx");
  EXPECT_EQ(gone.state, "unknown");
  EXPECT_TRUE(gone.exists) << "a failing systemctl says nothing about the unit";
  // In the call "show -p LIST UNIT" the fourth argument is the unit, so the script repeats the
  // name it was asked for. The exit status is 1 as for any failure; only the words tell that the
  // unit is absent.
  Host says{.systemctl = dir.write("bin/says", "#!/bin/sh\necho \"Unit $4.service not-found.\"\nexit 1\n",
                                   fs::perms(0755))};
  auto said = serviceState(says, "nginx");
  EXPECT_EQ(said.state, "unknown");
  EXPECT_FALSE(said.exists);
}

// Status and doctor over the shapes of systemctl: a missing unit is "n/a"
// and "Dienst nicht installiert" in each; a loaded, stopped one is
// "inactive".
TEST(ServiceState, AMissingUnitIsNotInstalledInEveryShapeAndAStoppedOneInactive) {
  struct Case {
    const char* name;
    Shape shape;
    std::string table;
    std::string status_line, doctor_line;
  };
  // The stopped rows differ in whether the unit is enabled, yet both expect "inactive": only the
  // active state decides what is shown.
  const Case cases[] = {
      {"systemd 252, missing", Shape::kSystemd252, "",
       "  fail2ban     \x1b[0;2mn/a\x1b[0m", "  ⚠ Brute-Force-Schutz (fail2ban): Dienst nicht installiert"},
      {"not-found word, missing", Shape::kNotFoundWord, "",
       "  fail2ban     \x1b[0;2mn/a\x1b[0m", "  ⚠ Brute-Force-Schutz (fail2ban): Dienst nicht installiert"},
      {"systemd 252, stopped", Shape::kSystemd252, "fail2ban:inactive:disabled\n",
       "  fail2ban     \x1b[0;31minactive\x1b[0m", "  ✘ Brute-Force-Schutz (fail2ban): inactive"},
      {"not-found word, stopped", Shape::kNotFoundWord, "fail2ban:inactive:enabled\n",
       "  fail2ban     \x1b[0;31minactive\x1b[0m", "  ✘ Brute-Force-Schutz (fail2ban): inactive"},
      {"systemd 252, running", Shape::kSystemd252, "fail2ban:active:enabled\n",
       "  fail2ban     \x1b[0;32mactive\x1b[0m", "  ✔ Brute-Force-Schutz (fail2ban) aktiv"},
  };
  for (const auto& tc : cases) {
    // The script lives in a folder of its own, so its files do not turn up in the tree that doctor
    // inspects.
    TempDir root, bin;
    Host host{.root = root.path(), .systemctl = standInSystemctl(bin, tc.table, tc.shape)};
    Captured status;
    status.colored = true;
    cmdStatus({}, status.console(), host);
    auto lines = linesOf(status.out.str());
    // One heading and nine services make ten lines. mariadb is in none of the tables and so serves
    // as the missing unit in each case, next to fail2ban in the last line.
    ASSERT_EQ(lines.size(), 10u) << tc.name << "\n" << status.out.str();
    EXPECT_EQ(lines[5], "  mariadb      \x1b[0;2mn/a\x1b[0m") << tc.name;
    EXPECT_EQ(lines[9], tc.status_line) << tc.name;
    EXPECT_EQ(status.err.str(), "") << tc.name;
    Captured doctor;
    cmdDoctor({}, doctor.console(), host);
    auto checks = linesOf(doctor.out.str());
    // In an empty tree the heading and the warnings for pools, /tmp and customers come first,
    // which puts fail2ban at index 4.
    ASSERT_GE(checks.size(), 5u) << tc.name << "\n" << doctor.out.str();
    EXPECT_EQ(checks[4], tc.doctor_line) << tc.name;
  }
}

TEST(Status, AlignedLinesColouredByState) {
  TempDir dir;
  // The table covers each colour: active is green, activating and reloading are yellow, inactive
  // and failed are red, and mariadb is left out to give the dim "n/a". proftpd is disabled but
  // running, and stays green.
  Host host{.systemctl = standInSystemctl(dir,
                                          "zorvik-api:active:enabled\n"
                                          "zorvik-agent:activating:enabled\n"
                                          "nginx:reloading:enabled\n"
                                          "postgresql:inactive:enabled\n"
                                          "postfix:failed:enabled\n"
                                          "dovecot:active:enabled\n"
                                          "proftpd:active:disabled\n"
                                          "fail2ban:active:enabled\n")};
  Captured c;
  c.colored = true;
  // The env option is accepted here and its path never complained about, although no such file
  // exists.
  cmdStatus({"--env", "/nonexistent"}, c.console(), host);
  EXPECT_EQ(c.out.str(),
            "Panel-Dienste:\n"
            "  zorvik-api   \x1b[0;32mactive\x1b[0m\n"
            "  zorvik-agent \x1b[0;33mactivating\x1b[0m\n"
            "  nginx        \x1b[0;33mreloading\x1b[0m\n"
            "  postgresql   \x1b[0;31minactive\x1b[0m\n"
            "  mariadb      \x1b[0;2mn/a\x1b[0m\n"
            "  postfix      \x1b[0;31mfailed\x1b[0m\n"
            "  dovecot      \x1b[0;32mactive\x1b[0m\n"
            "  proftpd      \x1b[0;32mactive\x1b[0m\n"
            "  fail2ban     \x1b[0;32mactive\x1b[0m\n");
  EXPECT_EQ(c.err.str(), "");
}

// Where systemctl exists but systemd is not PID 1, every call fails with
// the same two lines: each unit reads "unknown", the text is told once.
TEST(Status, WithoutSystemdEveryServiceIsUnknownAndTheReasonToldOnce) {
  TempDir dir;
  // Inside the single-quoted shell text, the sequence '\'' closes the quote, adds an apostrophe
  // and opens it again. Both lines go to the error stream, so they reach the report only because
  // that stream is captured as well.
  const std::string systemctl =
      dir.write("bin/systemctl",
                "#!/bin/sh\n"
                "echo 'System has not been booted with systemd as init system (PID 1). Can'\\''t "
                "operate.' >&2\n"
                "echo 'Failed to connect to bus: Host is down' >&2\n"
                "exit 1\n",
                fs::perms(0755));
  Host host{.systemctl = systemctl};
  auto s = serviceState(host, "nginx");
  EXPECT_EQ(s.state, "unknown");
  EXPECT_TRUE(s.exists);
  Captured c;
  cmdStatus({}, c.console(), host);
  EXPECT_EQ(c.out.str(),
            "Panel-Dienste:\n"
            "  zorvik-api   unknown\n"
            "  zorvik-agent unknown\n"
            "  nginx        unknown\n"
            "  postgresql   unknown\n"
            "  mariadb      unknown\n"
            "  postfix      unknown\n"
            "  dovecot      unknown\n"
            "  proftpd      unknown\n"
            "  fail2ban     unknown\n");
  // Nine units fail with the same two lines, and the text appears once, with the prefix before its
  // first line only.
  EXPECT_EQ(c.err.str(),
            "systemctl: System has not been booted with systemd as init system (PID 1). Can't "
            "operate.\nFailed to connect to bus: Host is down\n");

  // A state that is not one word is no state; a missing program says why.
  Host odd{.systemctl = standInSystemctl(dir, "nginx:active now:enabled\n")};
  // The folder is used again, so the script that always fails has been replaced by one reading a
  // table. "active now" holds a blank and is turned down as a whole, not cut to its first word.
  EXPECT_EQ(serviceState(odd, "nginx").state, "unknown");
  Host none{.systemctl = dir.path() + "/bin/absent"};
  Captured missing;
  cmdStatus({}, missing.console(), none);
  EXPECT_EQ(linesOf(missing.err.str()).size(), 1u) << missing.err.str();
}

TEST(Doctor, ChecksAFixtureTree) {
  TempDir root;
  const std::string me = userName(), grp = groupName();
  // Mode 0640 is wrong for any owner, so the line for this file is an error no matter who runs the
  // test. The absent agent.env gets no line at all.
  root.write("etc/zorvik/api.env", "JWT_SECRET=x\n", fs::perms(0640));  // agent.env missing
  root.write("etc/php/8.2/fpm/pool.d/www.conf", "; default pool\n");
  root.write("etc/php/8.2/fpm/pool.d/a.conf",
             "; open_basedir and disable_functions set below\n[a]\n");
  root.write("etc/php/8.3/fpm/pool.d/b.conf", "php_admin_value[open_basedir] = /x\n");
  root.write("etc/zorvik/fpm/web_1/pool.conf", "[web_1]\n");
  root.dir("var/www/customers/alice", 0750);
  root.dir("var/www/customers/bob", 0710);
  // A plain file among the customers is no customer folder and appears in no line.
  root.write("var/www/customers/not-a-dir", "x");
  root.dir("tmp/alice", 0700);
  root.dir("tmp/bob", 0755);
  // Profiles count by their prefix, zorvik- or brantul-, and in either mode: two of the three
  // lines match, and the one for man does not.
  root.write("sys/kernel/security/apparmor/profiles",
             "zorvik-web_1 (complain)\nbrantul-old (enforce)\n/usr/bin/man (enforce)\n");
  TempDir bin;
  Host host{.root = root.path(),
            .systemctl = standInSystemctl(bin, "fail2ban:inactive:enabled\n")};

  Captured c;
  cmdDoctor({"--env", "/nonexistent"}, c.console(), host);
  auto lines = linesOf(c.out.str());
  // The heading, one secret file, five checks, an empty line and the closing note make nine.
  ASSERT_EQ(lines.size(), 9u) << c.out.str();
  EXPECT_TRUE(lines[0].starts_with("Security-Audit")) << lines[0];
  EXPECT_NE(lines[0].find("§Sicherheits-Modell"), std::string::npos);
  EXPECT_TRUE(lines[0].ends_with(":"));
  EXPECT_EQ(lines[1], "  ✘ Panel-Secret /etc/zorvik/api.env ist 0640 " + me + ":" + grp +
                          " (erwartet 0600 root:root)");
  EXPECT_EQ(lines[2],
            "  ✘ 2 PHP-Pool(s) ohne open_basedir/disable_functions: pool.d/b.conf, web_1/pool.conf");
  // Owned by the test's user, so only a 0700 folder of that name is right.
  const bool alice_ok = me == "alice";
  EXPECT_EQ(lines[3], std::string("  ✘ Fehlerhafte /tmp/<user>: ") +
                          (alice_ok ? "" : "/tmp/alice (0700 " + me + "), ") + "/tmp/bob (0755 " +
                          me + ")");
  // alice has the wrong mode in any case. bob has the right 0710 and is listed only because of the
  // group, so he drops out when the tests run with the group www-data.
  EXPECT_EQ(lines[4], "  ⚠ Abweichende Webroot-Rechte: alice (0750 " + grp + ")" +
                          (grp == "www-data" ? "" : ", bob (0710 " + grp + ")"));
  EXPECT_EQ(lines[5], "  ✘ Brute-Force-Schutz (fail2ban): inactive");
  EXPECT_EQ(lines[6], "  ✔ 2 Kunden-AppArmor-Profil(e) geladen");
  EXPECT_EQ(lines[7], "");
  EXPECT_TRUE(lines[8].starts_with("Hinweis: doctor prüft eine Teilmenge lokal.")) << lines[8];
  EXPECT_EQ(c.err.str(), "");
}

TEST(Doctor, AnEmptyHostWarnsAndNeverFails) {
  TempDir root, bin;
  Host host{.root = root.path(), .systemctl = standInSystemctl(bin, "")};
  Captured c;
  cmdDoctor({}, c.console(), host);
  auto lines = linesOf(c.out.str());
  // One line less than in the fixture tree: without a secret file there is no line for it, and
  // every later check moves up by one.
  ASSERT_EQ(lines.size(), 8u) << c.out.str();
  EXPECT_EQ(lines[1], "  ⚠ Keine PHP-FPM-Pools gefunden (Web-Rolle auf diesem Server aktiv?)");
  EXPECT_EQ(lines[2], "  ⚠ Keine /tmp/<user>-Verzeichnisse gefunden");
  EXPECT_EQ(lines[3], "  ⚠ Keine Kundenverzeichnisse unter /var/www/customers gefunden");
  EXPECT_EQ(lines[4], "  ⚠ Brute-Force-Schutz (fail2ban): Dienst nicht installiert");
  EXPECT_EQ(lines[5], "  ⚠ AppArmor nicht verfügbar (Kernel-Modul geladen?)");
}

TEST(Doctor, GoodStateIsSuccess) {
  TempDir root, bin;
  const std::string me = userName();
  root.write("etc/zorvik/agent.env", "x", fs::perms(0600));
  root.write("etc/php/8.2/fpm/pool.d/a.conf", "open_basedir\ndisable_functions\n");
  // Nothing is asserted about this folder's line, as the result depends on whether the group of
  // the test's user is www-data.
  root.dir("var/www/customers/" + me, 0710);
  // The folder is named after the user who creates it, so owner and name agree and the check can
  // succeed without root.
  root.dir("tmp/" + me, 0700);
  root.write("sys/kernel/security/apparmor/profiles", "/usr/bin/man (enforce)\n");
  Host host{.root = root.path(), .systemctl = standInSystemctl(bin, "fail2ban:active:enabled\n")};
  Captured c;
  cmdDoctor({}, c.console(), host);
  auto lines = linesOf(c.out.str());
  ASSERT_EQ(lines.size(), 9u) << c.out.str();
  // Only root can own a file as root:root here. For anyone else the same 0600 file is an error
  // over its owner, and the expected line names that owner.
  const bool root_user = me == "root" && groupName() == "root";
  EXPECT_EQ(lines[1], root_user ? "  ✔ Panel-Secret /etc/zorvik/agent.env ist 0600 root:root"
                                : "  ✘ Panel-Secret /etc/zorvik/agent.env ist 0600 " + me + ":" +
                                      groupName() + " (erwartet 0600 root:root)");
  EXPECT_EQ(lines[2], "  ✔ PHP-Pools mit open_basedir + disable_functions (1 geprüft)");
  EXPECT_EQ(lines[3], "  ✔ /tmp/<user> ist 0700 user:user (1 geprüft)");
  EXPECT_EQ(lines[5], "  ✔ Brute-Force-Schutz (fail2ban) aktiv");
  // The profile list exists but has no entry with either prefix. That is a different warning from
  // the one for a missing list, which speaks of the kernel module.
  EXPECT_EQ(lines[6],
            "  ⚠ Keine zorvik-/brantul- AppArmor-Profile geladen (Complain-Mode ab v2.4.2)");
}

}  // namespace
}  // namespace zorvik::ctl
