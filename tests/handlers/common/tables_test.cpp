/*
 * Checks the shared lookup tables and the generated auto-login pages through their public
 * functions. The first tests hand text to the patterns, value sets and sort lists, where input
 * outside the known forms must be refused or fall back to a default. The later tests render the
 * two login pages with values full of quotes, tags and line breaks, cut each script constant back
 * out with scriptValue and decode it, so a value passes if it comes back unchanged. The last test
 * feeds the template parser directly, since a placeholder outside the script must already fail
 * there.
 */
#include "handlers/common/tables.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "handlers/common/autologin.h"
#include "handlers/common/pagination.h"
#include "json/json.h"

namespace zorvik::handlers {
namespace {

// The second InitTables call runs only on failure, because gtest evaluates the streamed message
// only then; error() is therefore read only from a result that holds an error.
TEST(Tables, InitSucceeds) { ASSERT_TRUE(InitTables()) << InitTables().error().message(); }

// One pattern with whole inputs on both sides of its border. The texts are compared as they stand,
// so a blank or a newline in an entry is part of the input.
struct PatternCase {
  Pattern pattern;
  std::vector<std::string> accepted;
  std::vector<std::string> refused;
};

// These two lie on either side of the length limit for database names: 48 characters pass and 49
// do not. The parentheses matter, as braces would build a string from the two characters 48 and
// 'a'. Both must be defined before kPatternCases, which copies them while the file's globals are
// initialised in order.
const std::string k48(48, 'a');
const std::string k49(49, 'a');

// Every pattern: what it takes, what it refuses, and always a trailing
// newline, which a pattern ending in $ would let through under a
// multi-line reading.
const std::vector<PatternCase> kPatternCases = {
    {Pattern::ContainerImage,
     {"nginx", "library/nginx", "my.repo_1/img-2", "0a", "a..b"},
     {"", "Nginx", "-nginx", "a/b/c", "a/", "/a", "a/.b", "a:tag", "nginx\n", "nginx ",
      "a/b\n"}},
    {Pattern::CronField,
     {"*", "*/5", "7", "1,2,3", "1-5", "0-30/10", "59"},
     {"", "**", "*/", "1,", ",1", "1,2-3", "1-2,3", "1-5/", "a", "-1", "*/5\n", "5\n", "1-2/3/4",
      " 5"}},
    {Pattern::DatabaseName,
     {"a", "shop_db", "DB1", k48},
     {"", k49, "shop-db", "shop db", "shöp", "db\n", "db.x"}},
    {Pattern::DatabaseUser,
     {"u", std::string(32, 'U'), "app_user_1"},
     {"", std::string(33, 'u'), "app-user", "user\n", "us@r"}},
    // Privileges of one database only, in any letter case.
    {Pattern::DatabaseGrant,
     {"SELECT", "insert", "Update", "DELETE", "CREATE", "DROP", "INDEX", "ALTER",
      "CREATE TEMPORARY TABLES", "LOCK TABLES", "EXECUTE", "CREATE VIEW", "SHOW VIEW",
      "CREATE ROUTINE", "ALTER ROUTINE", "EVENT", "TRIGGER", "REFERENCES", "ALL",
      "ALL PRIVILEGES", "all privileges"},
     {"", "FILE", "SUPER", "GRANT OPTION", "WITH GRANT OPTION", "PROCESS", "RELOAD", "SHUTDOWN",
      "CREATE USER", "REPLICATION SLAVE", "SHOW DATABASES", "USAGE", "ALL ON *.*", "SELECT\n",
      "SELECT ", " SELECT", "SELECT  INSERT", "SELECT,INSERT", "LOCK  TABLES", "ALLPRIVILEGES",
      "SELECTS", "CREATE TABLESPACE"}},
    {Pattern::DNSNameServerKey,
     {"dns_ns_1_hostname", "dns_ns_12_hostname"},
     {"dns_ns__hostname", "dns_ns_x_hostname", "dns_ns_1_hostname\n", "xdns_ns_1_hostname",
      "dns_ns_1_hostnames", "dns_ns_١_hostname"}},
    {Pattern::SettingNameServerKey,
     {"dns_ns_3_hostname"},
     {"dns_ns_3_hostname\n", "dns_ns_3_host"}},
    {Pattern::MailAddress,
     {"info@example.com", "a.b+c%d-e_f@sub.example-x.de", std::string(64, 'x') + "@x",
      "a@" + std::string(253, 'd')},
     {"", "info", "@example.com", "info@", std::string(65, 'x') + "@x",
      "a@" + std::string(254, 'd'), "a@b@c", "info@example.com\n", "in fo@example.com",
      "info@exa_mple.com", "jörg@example.com"}},
    {Pattern::FTPUsername,
     {"f", std::string(64, 'f'), "web_1"},
     {"", std::string(65, 'f'), "web-1", "web\n"}},
    {Pattern::PHPSize,
     {"128M", "1G", "512", "64K", "0"},
     {"", "M", "128m", "128MB", "1.5G", "128M\n", " 128M", "-1"}},
    {Pattern::PHPErrorReporting,
     {"", "E_ALL", "E_ALL & ~E_NOTICE", "(E_ALL|E_STRICT) & ~E_DEPRECATED", "32767"},
     {"e_all", "E_ALL;", "E_ALL\n", "E_ALL\t", "E_ALL ^ E_NOTICE"}},
    {Pattern::PHPFunctionList,
     {"", "exec,system,passthru", "shell_exec", ",,"},
     {"exec, system", "exec;", "exec\n", "ex-ec"}},
    {Pattern::AdminEmail,
     {"admin@example.com", "jörg@bücher.de", "a@b.c", "a.b@c.d.e"},
     {"", "admin@example", "admin@@example.com", "ad min@example.com", "admin@example.com\n",
      "admin@example.\n", "@example.com", "admin@.com\tx"}},
    {Pattern::SiteDomain,
     {"example.com", "sub.example.co", "a-b.example.de", "x1.y2.info", "EXAMPLE.COM", "1.de"},
     {"", "localhost", "example", "-example.com", "example-.com", "ex_ample.com", "example.c",
      "example.c0m", "example..com", ".example.com", "example.com.", "example.com\n",
      "exämple.com", "example.com/x"}},
    {Pattern::PHPVersion,
     {"5.6", "7.4", "8.3", "9.0"},
     {"", "4.4", "10.1", "8.3.1", "8", "8.", ".3", "8.10", "8.3\n", "8,3"}},
    {Pattern::DMARCAddress,
     {"dmarc@example.com", "r+agg@mail.example.de"},
     {"", "dmarc@example", "dmarc@example.c", "dmarc@example.com\n", "dmarc@exam_ple.com",
      "d marc@example.com"}},
    {Pattern::CertWord,
     {"panel", "mail", "both", "ftp", "lets-encrypt_2", std::string(32, 'a')},
     {"", "Mail", "2mail", "ftp;reload", "mail\n", "a b", std::string(33, 'a')}},
};

// Uses EXPECT throughout, so one wrong entry does not hide the others. The message gives the
// pattern as its enum number, which has to be looked up in the declaration of Pattern.
TEST(Tables, PatternTables) {
  for (const auto& tc : kPatternCases) {
    for (const auto& v : tc.accepted)
      EXPECT_TRUE(Matches(tc.pattern, v)) << "pattern " << int(tc.pattern) << " should accept \""
                                          << v << "\"";
    for (const auto& v : tc.refused)
      EXPECT_FALSE(Matches(tc.pattern, v)) << "pattern " << int(tc.pattern) << " should refuse \""
                                           << v << "\"";
  }
}

// A pattern's text read with $ as "end of line" would accept "x\n"; the
// checks must not depend on how $ is read.
TEST(Tables, TrailingNewlineRefusedEvenWhereDollarWouldAllowIt) {
  // RE2 consults one_line only when posix_syntax is on; without the first option the second would
  // be ignored and $ would match at the end of the text only.
  RE2::Options multi;
  multi.set_posix_syntax(true);
  multi.set_one_line(false);
  RE2 lax("^[a-zA-Z0-9_]{1,48}$", multi);
  ASSERT_TRUE(lax.ok());
  // With one_line off, $ also matches just before the newline, so "db" satisfies the class and the
  // rest goes unnoticed. If this assertion failed, the two expectations below would no longer show
  // anything about the difference.
  ASSERT_TRUE(RE2::PartialMatch("db\n", lax));  // the trap that is avoided
  EXPECT_FALSE(Matches(Pattern::DatabaseName, "db\n"));
  // Under the lax reading the first line alone would be enough here too, whatever the second line
  // holds.
  EXPECT_FALSE(Matches(Pattern::DatabaseName, "db\nother"));
}

// A schedule is split into fields first and each field is judged afterwards. That is why "0 3 * *
// 0\n" is valid here although the CronField pattern refuses "5\n" when it is given the newline
// itself. Exactly five fields are needed, so four, six, none and the single word "@daily" are
// refused.
TEST(Tables, CronSchedules) {
  struct Case {
    std::string schedule;
    bool valid;
  };
  const Case cases[] = {
      {"* * * * *", true},
      {"*/15 0 1,15 * 1-5", true},
      {"0 0-23/2 * * *", true},
      {"  0   3 * * 0 ", true},  // any run of white space separates fields
      {"0\t3 * * 0", true},
      {"0 3 * * 0\n", true},  // fields, not a whole-text pattern: the newline is white space
      {"* * * *", false},
      {"* * * * * *", false},
      {"", false},
      {"1,2-3 * * * *", false},  // a list mixed with a range
      {"* * * * mon", false},
      {"*/ * * * *", false},
      {"@daily", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ValidCronSchedule(c.schedule), c.valid) << "\"" << c.schedule << "\"";
}

TEST(Tables, LeadingVersion) {
  struct Case {
    std::string text;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"8.2.14", "8.2.14"},
      {"8.2.14-1+deb12u1", "8.2.14"},
      {"10.11.120.4", "10.11.120"},
      {"8.2", std::nullopt},
      {"v8.2.14", std::nullopt},
      {" 8.2.14", std::nullopt},
      {"", std::nullopt},
      {"8.2.14\n", "8.2.14"},
  };
  for (const auto& c : cases) EXPECT_EQ(LeadingVersion(c.text), c.version) << c.text;
}

// Membership is by exact value, with no trimming and no folding of case: "Weekly", "ssh" and "SSH
// " are all misses. Callers that accept other spellings have to normalise them before asking.
TEST(Tables, ValueSets) {
  EXPECT_TRUE(BackupFrequencies.contains("weekly"));
  EXPECT_FALSE(BackupFrequencies.contains("Weekly"));
  EXPECT_FALSE(BackupFrequencies.contains("yearly"));
  EXPECT_TRUE(BackupTargetTypes.contains("s3"));
  EXPECT_FALSE(BackupTargetTypes.contains("sftp"));
  EXPECT_TRUE(CronMailModes.contains("errors"));
  EXPECT_FALSE(CronMailModes.contains(""));
  for (int code : {403, 404, 500, 502, 503}) EXPECT_TRUE(ErrorDocumentCodes.contains(code));
  for (int code : {200, 401, 501, 504}) EXPECT_FALSE(ErrorDocumentCodes.contains(code));
  EXPECT_TRUE(ProtectedFirewallComments.contains(
      "Bestehende Verbindungen - Antworten auf ausgehende Anfragen erlauben"));
  EXPECT_TRUE(ProtectedFirewallComments.contains("SSH"));
  EXPECT_FALSE(ProtectedFirewallComments.contains("ssh"));
  EXPECT_FALSE(ProtectedFirewallComments.contains("SSH "));
  EXPECT_TRUE(IncidentSeverities.contains("critical"));
  EXPECT_FALSE(IncidentSeverities.contains("urgent"));
  EXPECT_TRUE(IncidentStates.contains("contained"));
  EXPECT_FALSE(IncidentStates.contains("closed"));
}

// The media type must match exactly. A parameter such as "; x=1" or upper-case letters make it
// unknown, and "image/jpg" is no alias although "image/jpeg" maps to ".jpg".
TEST(Tables, LogoExtensions) {
  EXPECT_EQ(LogoExtension("image/png"), ".png");
  EXPECT_EQ(LogoExtension("image/jpeg"), ".jpg");
  EXPECT_EQ(LogoExtension("image/webp"), ".webp");
  EXPECT_EQ(LogoExtension("image/svg+xml"), ".svg");
  for (std::string_view refused : {"image/gif", "image/jpg", "IMAGE/PNG", "", "image/png; x=1"})
    EXPECT_FALSE(LogoExtension(refused)) << refused;
}

// Column turns a request's sort key into column text for the ORDER BY clause. A key that is not
// listed yields the default column instead of an error, so "domain; DROP TABLE sites" ends as
// sites.created_at and no part of the request's text is passed on.
TEST(Tables, SortWhitelists) {
  EXPECT_EQ(SiteSort.Column("php_version"), "sites.php_version");
  EXPECT_EQ(SiteSort.Column(""), "sites.created_at");
  EXPECT_EQ(SiteSort.Column("domain; DROP TABLE sites"), "sites.created_at");
  EXPECT_EQ(SiteSort.Column("sites.domain"), "sites.created_at");  // columns are not keys
  // The cron job list uses bare column names, without a table prefix, which is why it is checked
  // here and left out of the prefixed lists below.
  EXPECT_EQ(CronJobSort.Column("label"), "label");
  EXPECT_EQ(CronJobSort.Column("id"), "created_at");
  EXPECT_EQ(MailboxSort.Column("quota_mb"), "mailboxes.quota_mb");
  EXPECT_EQ(WordPressSort.Column("wp_version"), "wordpress_installations.wp_version");
  // Keys belong to one list each: wp_version is a key for WordPress but unknown to Joomla, where
  // it gives the default.
  EXPECT_EQ(JoomlaSort.Column("wp_version"), "joomla_installations.created_at");

  // Every list's default is its own created_at, and every column belongs to
  // its list's table.
  const std::pair<const SortWhitelist*, std::string_view> lists[] = {
      {&DatabaseSort, "databases."},       {&MailboxSort, "mailboxes."},
      {&ForwarderSort, "forwarders."},     {&ErrorDocumentSort, "error_documents."},
      {&FTPAccountSort, "ftp_accounts."},  {&JoomlaSort, "joomla_installations."},
      {&ProtectedDirSort, "protected_dirs."}, {&SiteSort, "sites."},
      {&WordPressSort, "wordpress_installations."},
  };
  for (const auto& [wl, prefix] : lists) {
    EXPECT_EQ(wl->default_column, std::string(prefix) + "created_at");
    EXPECT_EQ(wl->Column("created_at"), wl->default_column);
    // Ties each key to the column of the same name, for example "name" to "databases.name". A new
    // sort key whose column is named differently or comes from a joined table would fail here.
    for (const auto& [key, col] : wl->columns) EXPECT_EQ(col, std::string(prefix) + std::string(key));
  }
}

// Both halves are chosen from known values. Sort goes through the whitelist, and the last case
// shows that an Order merely beginning with "desc" becomes "asc", while the valid Sort set earlier
// still applies.
TEST(Tables, OrderClause) {
  PaginationParams p;
  EXPECT_EQ(OrderClause(DatabaseSort, p), "databases.created_at asc");
  p.Sort = "name";
  p.Order = "desc";
  EXPECT_EQ(OrderClause(DatabaseSort, p), "databases.name desc");
  p.Order = "desc; DELETE FROM databases";
  EXPECT_EQ(OrderClause(DatabaseSort, p), "databases.name asc");
}

// --- auto-login pages ----------------------------------------------------------

// The JS string literal assigned to `const <name> = ` in the page, decoded.
// Also asserts the literal is one well-formed JSON string that ends its line,
// i.e. the value could not leave its string.
std::string scriptValue(const std::string& page, std::string_view name) {
  const std::string marker = "const " + std::string(name) + " = ";
  const size_t at = page.find(marker);
  // ASSERT macros need a function returning void, so the miss is recorded with EXPECT and the
  // function then leaves by itself, before a position is computed from npos.
  EXPECT_NE(at, std::string::npos) << name;
  if (at == std::string::npos) return {};
  const size_t start = at + marker.size();
  // The literal ends at the first semicolon directly before a real line break. A value cannot
  // bring that end forward, because a JSON string holds its newlines as escapes and never as raw
  // characters.
  const size_t end = page.find(";\n", start);
  const std::string literal = page.substr(start, end - start);
  boost::system::error_code ec;
  // The parser accepts only a text that is one JSON value from start to end, so a literal such as
  // "x"; alert(1) is an error. Passing ec makes it report that error instead of throwing.
  const auto v = boost::json::parse(literal, ec);
  EXPECT_FALSE(ec) << literal;
  if (ec || !v.is_string()) {
    ADD_FAILURE() << "not a string literal: " << literal;
    return {};
  }
  // get_string does not check the kind of the value, so it depends on the is_string test above.
  return std::string(v.get_string());
}

// Only the one script element the template has: a value that closed it
// early would show up as a second closing tag.
size_t count(const std::string& s, std::string_view needle) {
  // "<script" is not contained in "</script", as the slash comes between, so opening and closing
  // tags can be counted separately with this one function.
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

const std::vector<std::string> kHostile = {
    "</script><script>alert(1)</script>",
    "\"; alert(1); //",
    "'; alert(1); '",
    "line1\nline2\r\n",
    "a&amp;b & c",
    "<!-- <script>",
    "jörg · Ünïcødé 日本 \xe2\x80\xa8 \xe2\x80\xa9",
    "back\\slash \\u003c",
    "`${alert(1)}`",
};

// The same value goes into every field at once. Base, User, DB and DBHost are handed over raw and
// encoded by the renderer, while PassJSON arrives already encoded; all five must decode to the
// same text.
TEST(Autologin, AdminerPageKeepsHostileValuesAsData) {
  for (const auto& v : kHostile) {
    auto page = RenderAdminerPage(
        {.Base = v, .User = v, .DB = v, .DBHost = v, .PassJSON = json::encode(v)});
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(count(*page, "</script"), 1u) << v;
    EXPECT_EQ(count(*page, "<script"), 1u) << v;
    // Inside a script element, "<!--" followed by "<script" changes how an HTML parser finds the
    // closing tag, so this sequence must not appear even within a string.
    EXPECT_EQ(count(*page, "<!--"), 0u) << v;
    for (std::string_view name : {"base", "user", "db", "host", "pass"})
      EXPECT_EQ(scriptValue(*page, name), v) << name;
  }
}

// The webmail page names its constants base, user and pass, where base carries RcBase. There is no
// database or host to pass along.
TEST(Autologin, RcPageKeepsHostileValuesAsData) {
  for (const auto& v : kHostile) {
    auto page = RenderRcPage({.RcBase = v, .User = v, .PassJSON = json::encode(v)});
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(count(*page, "</script"), 1u) << v;
    EXPECT_EQ(count(*page, "<script"), 1u) << v;
    for (std::string_view name : {"base", "user", "pass"}) EXPECT_EQ(scriptValue(*page, name), v);
  }
}

// The password reaches the script as itself: not as the JSON text of it.
TEST(Autologin, PasswordRoundTripThroughPassJSON) {
  // Covers quotes together with a closing tag, control characters, the empty password, and two
  // backslashes, which the literal holds as four and decoding brings back to two.
  const std::string passwords[] = {"s3cr3t", "p\"a'ss</script>&<>", "ümläut\n\t", "", "\\\\"};
  for (const auto& pw : passwords) {
    const std::string pass_json = json::encode(pw);
    auto adminer = RenderAdminerPage({.Base = "https://h/adminer", .User = "u", .DB = "d",
                                      .DBHost = "localhost", .PassJSON = pass_json});
    ASSERT_TRUE(adminer);
    EXPECT_EQ(scriptValue(*adminer, "pass"), pw);
    auto rc = RenderRcPage({.RcBase = "https://h/mail", .User = "u@x.de", .PassJSON = pass_json});
    ASSERT_TRUE(rc);
    EXPECT_EQ(scriptValue(*rc, "pass"), pw);
  }
  // An equivalent literal with other escapes gives the same password.
  auto page = RenderRcPage({.RcBase = "b", .User = "u", .PassJSON = R"("\u0061\/b")"});
  ASSERT_TRUE(page);
  EXPECT_EQ(scriptValue(*page, "pass"), "a/b");
}

// PassJSON is the one field that the caller encodes, so it is checked rather than encoded again.
// Valid JSON of another kind (123, null, an array) is refused just like an open string or a string
// with more text after it, and both renderers apply the rule.
TEST(Autologin, PassJSONMustBeOneStringLiteral) {
  for (std::string_view bad : {"", "secret", "\"open", "123", "null", "[\"a\"]", "\"a\" \"b\"",
                               "\"a\";alert(1)//"}) {
    auto page = RenderAdminerPage({.Base = "b", .User = "u", .DB = "d", .DBHost = "h",
                                   .PassJSON = std::string(bad)});
    ASSERT_FALSE(page) << bad;
    EXPECT_EQ(page.error().message(), "PassJSON is not a JSON string literal");
    EXPECT_FALSE(RenderRcPage({.RcBase = "b", .User = "u", .PassJSON = std::string(bad)}));
  }
}

TEST(Autologin, PagesCarryTheirTextsAndSteps) {
  auto adminer = RenderAdminerPage({.Base = "https://db.example.com/tools", .User = "shop",
                                    .DB = "shop_db", .DBHost = "10.0.0.5",
                                    .PassJSON = json::encode("pw")});
  ASSERT_TRUE(adminer);
  // Each fragment is searched for on its own and the script is not run, so neither the order of
  // the steps nor their effect is tested. A change of wording or spacing in the template has to be
  // repeated here.
  for (std::string_view part :
       {"<html lang=\"de\">", "<meta charset=\"utf-8\">", "<title>Adminer wird geladen…</title>",
        "<p>Adminer wird geladen…</p>", "class=\"spinner\"", "input[name=\"token\"]",
        "\"auth[driver]\", \"pgsql\"", "\"auth[server]\", host", "\"auth[username]\", user",
        "\"auth[password]\", pass", "\"auth[db]\", db", "\"auth[permanent]\", \"1\"",
        "\"token\", token", "base + \"/adminer.php\"", "\"/adminer.php?pgsql=\"", "encodeURIComponent(host)",
        "\"&username=\" + encodeURIComponent(user)", "\"&db=\" + encodeURIComponent(db)",
        "res.redirected", "\"Adminer-Login fehlgeschlagen: \"", "textContent"})
    EXPECT_NE(adminer->find(part), std::string::npos) << part;

  auto rc = RenderRcPage(
      {.RcBase = "https://mail.example.com", .User = "a@b.de", .PassJSON = json::encode("pw")});
  ASSERT_TRUE(rc);
  for (std::string_view part :
       {"<html lang=\"de\">", "<title>Webmail wird geladen…</title>", "base + \"/?_task=login\"",
        "input[name=\"_token\"]", "\"_task\", \"login\"", "\"_action\", \"login\"",
        "\"_timezone\", \"auto\"", "\"_url\", \"\"", "\"_user\", user", "\"_pass\", pass",
        "\"_token\", token", "base + \"/?_task=login&_action=login\"", "base + \"/\"",
        "\"Webmail-Login fehlgeschlagen: \""})
    EXPECT_NE(rc->find(part), std::string::npos) << part;
}

// A template becomes a list in which literal text and placeholders alternate:
// "<p>x</p><script>f(", A, ", ", B, ");</script>". That makes five parts, with the names at
// positions 1 and 3.
TEST(Autologin, TemplateParser) {
  const std::vector<std::string_view> names = {"A", "B"};
  auto ok = detail::ParseTemplate("<p>x</p><script>f({{.A}}, {{.B}});</script>", names);
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 5u);
  EXPECT_EQ((*ok)[1].name, "A");
  EXPECT_EQ((*ok)[3].name, "B");
  EXPECT_EQ((*ok)[4].literal, ");</script>");

  struct Bad {
    std::string_view text;
    std::string_view error;
  };
  // Offset 8 is where "{{" begins, right after the eight characters of "<script>". A name without
  // the dot is an unsupported action, whereas a dotted name missing from names is an unknown
  // placeholder. The last three entries put a known name before, after and without a script, and
  // all are refused, since values are encoded for script strings only.
  const Bad bad[] = {
      {"<script>{{.C}}</script>", "template: unknown placeholder \"C\""},
      {"<script>{{.A</script>", "template: unclosed action at offset 8"},
      {"<script>{{A}}</script>", "template: unsupported action \"A\""},
      {"<title>{{.A}}</title><script></script>", "template: placeholder \"A\" outside the script"},
      {"<script></script>{{.A}}", "template: placeholder \"A\" outside the script"},
      {"{{.A}}", "template: placeholder \"A\" outside the script"},
  };
  for (const auto& b : bad) {
    auto r = detail::ParseTemplate(b.text, names);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), b.error) << b.text;
  }
}

}  // namespace
}  // namespace zorvik::handlers
