// The Plesk analysis against a table of the source's answers: the client's
// batch output read as stored, the shape of each query's command line, and
// the plan a sample host gives, classification and fall-backs included.

#include "handlers/imports/plesk_analysis.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "plesk_source.h"
#include "support/log_capture.h"

namespace zorvik::handlers::imports {
namespace {

using testing::CommandTable;
using testing::PleskSource;
using testing::SamplePlesk;
namespace sql = testing::plesk_sql;

// Blank lines give no row, so empty output is an empty list, while a tab at the end of a line
// still yields an empty last field: "2\t" is two fields, "2" and "". A last line without a line
// break counts as a row, and a "\r" before the break is dropped. The word NULL stays plain text
// here, so code that uses the rows has to tell it from a value.
TEST(PsaRows, SplitsAtTabsOnlyAndUndoesTheClientsEscapes) {
  struct Case {
    std::string out;
    std::vector<PsaRow> rows;
  };
  const std::vector<Case> cases = {
      {"1\ta\tb\n2\t\n", {{"1", "a", "b"}, {"2", ""}}},
      {"", {}},
      {"\n\nx\n\n", {{"x"}}},
      {"last\tline", {{"last", "line"}}},
      {"crlf\tend\r\nnext\r\n", {{"crlf", "end"}, {"next"}}},
      // Quotes are data: an opening one without its partner swallows nothing.
      {"1\t\"Acme\" GmbH\n2\t\"open\n3\tsay \"hi\"\n",
       {{"1", "\"Acme\" GmbH"}, {"2", "\"open"}, {"3", "say \"hi\""}}},
      // The client writes backslash, tab, line break and NUL as escapes.
      {"a\\\\b\tx\\ty\tl1\\nl2\tn\\0\t\\q\tend\\\n",
       {{"a\\b", "x\ty", "l1\nl2", std::string("n\0", 2), "\\q", "end\\"}}},
      {"NULL\t\n", {{"NULL", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePsaRows(c.out), c.rows) << c.out;
}

// The three clients are joined by "||", so the next one runs when the one before it failed. The
// password travels in MYSQL_PWD, which an inner sh fills from the shadow file, so it is no
// argument of any process. The first two commands drop their error output; the last keeps it, so
// there is text left to report when all three fail.
TEST(PsaCommand, KeepsTheAdministratorPasswordOffTheCommandLine) {
  // A quote inside single quotes is written as '\'': close, escaped quote, open again. The
  // statement of the second command sits inside the quoted argument of sh -c and is quoted twice,
  // so a quote around the a grows from '\'' to '\''\'\'''\''.
  EXPECT_EQ(PsaCommand("SELECT 'a' FROM t", false),
            "plesk db -Ne 'SELECT '\\''a'\\'' FROM t' 2>/dev/null || "
            "sh -c 'MYSQL_PWD=$(cat /etc/psa/.psa.shadow 2>/dev/null) exec mysql -u admin psa -Ne "
            "'\\''SELECT '\\''\\'\\'''\\''a'\\''\\'\\'''\\'' FROM t'\\''' 2>/dev/null || "
            "mysql psa -Ne 'SELECT '\\''a'\\'' FROM t'");
  // In the second command sudo stands before sh and not before mysql, so that the cat inside
  // $(...) also runs with sudo's rights. Before mysql alone it would leave the reading of the
  // shadow file to the login user.
  const std::string sudo = PsaCommand("SELECT 1", true);
  EXPECT_EQ(sudo,
            "sudo plesk db -Ne 'SELECT 1' 2>/dev/null || "
            "sudo sh -c 'MYSQL_PWD=$(cat /etc/psa/.psa.shadow 2>/dev/null) exec mysql -u admin psa "
            "-Ne '\\''SELECT 1'\\''' 2>/dev/null || sudo mysql psa -Ne 'SELECT 1'");
  // The mysql client takes a password as an argument through -p, where a process listing would
  // show it.
  EXPECT_EQ(sudo.find(" -p"), std::string::npos);
}

// The lines of a vCard may be parted by a real line break or by the two characters backslash and
// n; the first two cases have one form each. Property names match in either case, and parameters
// between the name and ":" are passed over. Of the value, the part before its first ";" counts,
// trimmed: "Bauer AG;Einkauf" gives "Bauer AG". Nothing found is an empty string.
TEST(VCardField, TakesTheFirstValueOfTheProperty) {
  struct Case {
    std::string vcard, property, want;
  };
  const std::vector<Case> cases = {
      {"BEGIN:VCARD\\nORG:Bauer AG;Einkauf\\nEND:VCARD", "ORG", "Bauer AG"},
      {"BEGIN:VCARD\nTEL;TYPE=cell: +49 1 \nTEL:+49 2\nEND:VCARD", "TEL", "+49 1"},
      {"tel:+49 3", "TEL", "+49 3"},
      // The name must end at ":" or ";".
      {"TELEX:123\\nTEL:456", "TEL", "456"},
      // Empty values and lines without ":" go on to the next line.
      {"TEL:\\nTEL;x\\nTEL:789", "TEL", "789"},
      {"ORG:;Dept", "ORG", ""},
      {"ORG", "ORG", ""},
      {"", "TEL", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vcardField(c.vcard, c.property), c.want) << c.vcard;
}

// One line per site: what the classification and the mapping facts made.
std::string describe(const SitePlan& s) {
  // A tag is added just for a fact that is set, so an expected line without the tag also checks
  // that the field is empty or false.
  std::string d = s.domain;
  if (s.is_alias) d += " alias-of:" + s.alias_of;
  if (!s.parent_domain.empty()) d += " sub-of:" + s.parent_domain;
  if (s.is_redirect) d += " redirect:" + std::to_string(s.redirect_type) + ":" + s.redirect_url;
  if (!s.php_version.empty()) d += " php:" + s.php_version;
  if (!s.source_ip.empty()) d += " ip:" + s.source_ip;
  // The brackets make blanks at the ends of a plan name visible, as in "[ Gold ]".
  if (!s.source_plan.empty()) d += " plan:[" + s.source_plan + "]";
  return d;
}

// Returns a pointer into the plan's own list, or null when no site has the domain. The plan must
// outlive the pointer, and c.sites must be set, as it is dereferenced at once.
const SitePlan* site(const CustomerPlan& c, std::string_view domain) {
  for (const auto& s : *c.sites)
    if (s.domain == domain) return &s;
  return nullptr;
}

// The command table is a member, so a test can look at the recorded commands after the analysis
// has run.
class PleskAnalysisTest : public ::testing::Test {
 protected:
  // Starts from a new table in each call, so table_.commands() tells of the last analysis alone.
  // The user decides whether commands go through sudo, and the host name comes back in
  // web_files_ref. A failed analysis is reported as a test failure, and the caller gets an empty
  // plan.
  ImportPlan analyse(const PleskSource& src, const std::string& user = "root") {
    table_ = CommandTable(user);
    src.install(table_);
    auto plan = AnalyzePlesk(table_, "plesk.example");
    // The message after << is evaluated only when the check fails, so error() is not called on a
    // plan that succeeded.
    EXPECT_TRUE(plan) << plan.error().message();
    return plan ? *plan : ImportPlan{};
  }
  CommandTable table_;
};

TEST_F(PleskAnalysisTest, SampleHostGivesCustomersAndClassifiedSites) {
  testing::LogCapture logs;
  const ImportPlan plan = analyse(SamplePlesk());
  EXPECT_EQ(plan.source, "ssh");
  ASSERT_TRUE(plan.customers);
  ASSERT_EQ(plan.customers->size(), 4u);
  // A domain whose client id matches no client row is left out with a warning; the rest of the
  // plan stands. The whole list is compared, so a further warning fails too.
  EXPECT_EQ(plan.warnings,
            (std::vector<std::string>{"domain orphan.example: client 99 not found"}));

  const auto& c = *plan.customers;
  EXPECT_EQ(c[0].plesk_login, "acme");
  EXPECT_EQ(c[0].first_name, "Anna");
  EXPECT_EQ(c[0].last_name, "Berg");
  EXPECT_EQ(c[0].company, "Acme GmbH");
  EXPECT_EQ(c[0].email, "anna@acme.example");
  EXPECT_FALSE(c[0].is_reseller);
  // Without a contact name the company name serves, split at its blank.
  EXPECT_EQ(c[1].first_name, "Reseller");
  EXPECT_EQ(c[1].last_name, "Ltd");
  EXPECT_EQ(c[1].company, "Reseller Ltd");
  EXPECT_TRUE(c[1].is_reseller);
  // The parent's row comes later; the last name keeps its own blanks.
  EXPECT_EQ(c[2].parent_login, "late");
  EXPECT_EQ(c[2].last_name, "von Kind");
  EXPECT_EQ(c[3].parent_login, "");
  // Without a domain the site list stays unset rather than empty, so whoever walks the customers
  // must test it first, as the loop below does.
  EXPECT_FALSE(c[3].sites);

  // One flat list in plan order checks owner, order and classification together, and an extra site
  // fails as well.
  std::vector<std::string> sites;
  for (const auto& cu : c)
    if (cu.sites)
      for (const auto& s : *cu.sites) sites.push_back(cu.plesk_login + ": " + describe(s));
  // A site can be alias and redirect at once, as acme-shop.example is. The line of acme.net has no
  // plan because that site is synthesized, as the log checks below show.
  EXPECT_EQ(sites, (std::vector<std::string>{
                       "acme: acme.example php:8.2 ip:203.0.113.5 plan:[Business]",
                       "acme: blog.acme.example sub-of:acme.example php:7.4 plan:[Business]",
                       "acme: www.acme.example alias-of:acme.example plan:[Business]",
                       "acme: acme-shop.example alias-of:acme.example "
                       "redirect:301:https://acme.example/shop plan:[Business]",
                       "acme: acme.org alias-of:acme.example plan:[Business]",
                       "acme: acme.net alias-of:acme.example",
                       "resel: resel.example ip:203.0.113.7 plan:[ Gold ]",
                       "kid: kid.example ip:198.51.100.9 plan:[Basic]",
                       "kid: kidshop.example sub-of:kid.example plan:[Basic]",
                   }));

  const SitePlan& main = *site(c[0], "acme.example");
  // doc_root keeps the slash at its end, while web_files_ref joins scheme, host and path without
  // it.
  EXPECT_EQ(main.doc_root, "/var/www/vhosts/acme.example/httpdocs/");
  EXPECT_EQ(main.web_files_ref, "ssh://plesk.example/var/www/vhosts/acme.example/httpdocs");
  // An alias points at a directory under its own domain and not at the files of its parent.
  EXPECT_EQ(site(c[0], "acme-shop.example")->web_files_ref,
            "ssh://plesk.example/var/www/vhosts/acme-shop.example/httpdocs");
  EXPECT_EQ(site(c[0], "acme.net")->web_files_ref,
            "ssh://plesk.example/var/www/vhosts/acme.net/httpdocs");

  // The name kidshop.example does not end in kid.example, so that parent cannot come from the name
  // hierarchy. One site alone needs this fall-back.
  EXPECT_EQ(
      logs.with_msg("plesk import: subdomain detected by name hierarchy (no parent_dom_id)").size(),
      1u);
  // Of the nine sites above, eight are classified; the ninth, acme.net, is logged as synthesized
  // instead.
  EXPECT_EQ(logs.with_msg("plesk import: site classified").size(), 8u);
  auto synthesized = logs.with_msg("plesk import: synthesized alias site");
  ASSERT_EQ(synthesized.size(), 1u);
  EXPECT_EQ(synthesized[0]["alias"], "acme.net");
  EXPECT_EQ(synthesized[0]["parent"], "acme.example");
}

TEST_F(PleskAnalysisTest, SampleHostGivesMailDatabasesAndTheRest) {
  const ImportPlan plan = analyse(SamplePlesk());
  // The result of site() is dereferenced without a test for null, so the sample must keep
  // acme.example with its first customer.
  const SitePlan& s = *site(plan.customers->front(), "acme.example");

  ASSERT_TRUE(s.mailboxes);
  ASSERT_EQ(s.mailboxes->size(), 3u);
  const auto& info = (*s.mailboxes)[0];
  EXPECT_EQ(info.address, "info@acme.example");
  // The password holds a single backslash. The client's output writes it doubled, so a missed
  // unescaping would change the password.
  EXPECT_EQ(info.password_plain, "Geheim\\Wort");
  EXPECT_EQ(info.quota_mb, 512);
  EXPECT_EQ(info.spam_score, 4.5);
  EXPECT_EQ(info.sieve_script, "require \"fileinto\";\n");
  const auto& sales = (*s.mailboxes)[1];
  // The address keeps its stored case, although the mailbox's files are read under the name in
  // lower case.
  EXPECT_EQ(sales.address, "Sales@acme.example");
  EXPECT_EQ(sales.password_plain, "Sommer2024!");
  EXPECT_FALSE(sales.needs_reset);
  EXPECT_EQ(sales.quota_mb, 1024);
  // A mailbox without a Sieve script has an empty field and causes no warning: the test above sees
  // just the orphan's.
  EXPECT_EQ(sales.sieve_script, "");
  const auto& old = (*s.mailboxes)[2];
  // A crypt hash cannot be turned back into a password, so it is carried over with the scheme
  // prefix that Dovecot reads, and password_plain stays empty.
  EXPECT_EQ(old.dovecot_hash, "{MD5-CRYPT}$1$salt$abcdefghijklmnopqrstuv");
  EXPECT_EQ(old.password_plain, "");
  EXPECT_EQ(old.quota_mb, 512);
  EXPECT_EQ(old.spam_score, 0);

  ASSERT_EQ(s.roundcube_identities.size(), 1u);
  EXPECT_EQ(s.roundcube_identities[0].name, "Anna Berg");
  EXPECT_EQ(s.roundcube_identities[0].signature, "Gruss\nAnna");
  EXPECT_EQ(s.roundcube_identities[0].is_default, 1);
  ASSERT_EQ(s.roundcube_contacts.size(), 1u);
  EXPECT_EQ(s.roundcube_contacts[0].surname, "Bauer");
  EXPECT_EQ(s.roundcube_contacts[0].organization, "Bauer AG");
  EXPECT_EQ(s.roundcube_contacts[0].phone, "+49 30 1234");

  ASSERT_TRUE(s.forwarders);
  ASSERT_EQ(s.forwarders->size(), 2u);
  EXPECT_EQ((*s.forwarders)[1].source, "info@acme.example");
  EXPECT_EQ((*s.forwarders)[1].destination, "boss@elsewhere.example");

  ASSERT_TRUE(s.databases);
  ASSERT_EQ(s.databases->size(), 3u);
  EXPECT_EQ((*s.databases)[0].user, "wpuser");
  EXPECT_EQ((*s.databases)[0].password, "wp-Pass1");
  EXPECT_EQ((*s.databases)[1].user, "wpro");
  EXPECT_EQ((*s.databases)[1].password, "ro-Pass2");
  // A database without a user: no user "NULL" with the password "NULL".
  EXPECT_EQ((*s.databases)[2].name, "acme_old");
  EXPECT_EQ((*s.databases)[2].user, "");
  EXPECT_EQ((*s.databases)[2].password, "");
  // The backup analysis differs here: a database without a user has needs_reset false there.
  EXPECT_TRUE((*s.databases)[2].needs_reset);

  ASSERT_TRUE(s.dns_records);
  ASSERT_EQ(s.dns_records->size(), 2u);
  EXPECT_EQ((*s.dns_records)[0].type, "A");
  EXPECT_EQ((*s.dns_records)[0].ttl, 3600);
  EXPECT_EQ((*s.dns_records)[1].value, "mail.acme.example.");
  EXPECT_EQ((*s.dns_records)[1].ttl, 86400);

  ASSERT_TRUE(s.ftp_accounts);
  EXPECT_EQ((*s.ftp_accounts)[0].login, "acmeftp");
  EXPECT_EQ((*s.ftp_accounts)[0].password, "ftp-Pass3");
  EXPECT_EQ((*s.ftp_accounts)[0].home_dir, "/var/www/vhosts/acme.example");

  ASSERT_TRUE(s.cron_jobs);
  EXPECT_EQ((*s.cron_jobs)[0].schedule, "*/5 * * * *");
  EXPECT_EQ((*s.cron_jobs)[0].command, "/usr/bin/php /var/www/vhosts/acme.example/cron.php");

  // Nothing else of the plan is filled by the analysis.
  EXPECT_FALSE(s.sql_dumps);
  EXPECT_EQ(s.mail_files_ref, "");
  EXPECT_FALSE(s.package_id);
  EXPECT_TRUE(plan.customers->front().candidates.empty());
  EXPECT_EQ(plan.created_at, Time{});
}

TEST_F(PleskAnalysisTest, OtherLoginsQueryThroughSudoButReadMailboxFilesWithout) {
  const ImportPlan plan = analyse(SamplePlesk(), "admin");
  // The key came through sudo: the encrypted passwords decrypted.
  EXPECT_EQ((*site(plan.customers->front(), "acme.example")->mailboxes)[1].password_plain,
            "Sommer2024!");
  size_t mailbox_reads = 0;
  // Sorts the recorded commands into two kinds, mailbox reads without sudo and the rest with it. A
  // new command that is neither fails with its text.
  for (const auto& cmd : table_.commands()) {
    if (cmd.starts_with("cat /var/qmail/mailnames/")) {
      ++mailbox_reads;
      continue;
    }
    EXPECT_TRUE(cmd.starts_with("sudo ")) << cmd;
  }
  // Spam settings and Sieve script of three mailboxes, names in lower case.
  EXPECT_EQ(mailbox_reads, 6u);
  // The stored mailbox is "Sales"; a path in that case would miss the file on a case-sensitive
  // file system.
  EXPECT_NE(std::find(table_.commands().begin(), table_.commands().end(),
                      "cat /var/qmail/mailnames/'acme.example'/'sales'/.dovecot.sieve 2>/dev/null"),
            table_.commands().end());
}

TEST_F(PleskAnalysisTest, WhatCannotBeReadBecomesWarningsOrResets) {
  PleskSource src = SamplePlesk();
  // A query without an answer in the table fails, which is not the same as an answer without rows.
  // The sample answers DNS and FTP through the legacy queries, so erasing these leaves neither
  // schema.
  for (auto q :
       {sql::kIdentities, sql::kContacts, sql::kDNSLegacy, sql::kFTPLegacy, sql::kMailboxes})
    src.psa.erase(std::string(q));
  // A short key file counts as none.
  src.secret_key = "short\n";
  // One row encrypted with the sample key, which the analysis can no longer read. The mailbox
  // therefore stays in the plan with an empty password and needs_reset.
  src.answer(sql::kMailboxes,
             "m\t10\t" + testing::PleskEncrypt("x", testing::kSampleKey) + "\tsym\t-1\n");
  const ImportPlan plan = analyse(src);
  ASSERT_TRUE(plan.warnings);
  const auto& w = *plan.warnings;
  // Five are the orphan and the four failed queries, in the order in which they arise. The
  // unusable key adds no warning; it shows in the resets below.
  ASSERT_EQ(w.size(), 5u) << boost::json::serialize(boost::json::value_from(w));
  EXPECT_EQ(w[0], "domain orphan.example: client 99 not found");
  EXPECT_TRUE(w[1].starts_with("query Roundcube identities: SSH run ")) << w[1];
  EXPECT_TRUE(w[1].ends_with(" (Roundcube DB may not exist)")) << w[1];
  EXPECT_TRUE(w[2].starts_with("query Roundcube contacts: SSH run ")) << w[2];
  EXPECT_TRUE(
      w[3].starts_with("query DNS: SSH run \"plesk db -Ne 'SELECT r.type, r.host, r.val, "
                       "IFNULL(r.ttl,3600), z.name FROM dns_recs r JOIN dns_zone z ON r.zone_id"))
      << w[3];
  EXPECT_TRUE(w[4].starts_with("query FTP (modern schema: SSH run \"plesk db -Ne 'SELECT su.login"))
      << w[4];
  EXPECT_NE(w[4].find(") (legacy schema: SSH run \"plesk db -Ne 'SELECT wu.login"),
            std::string::npos);

  const SitePlan& s = *site(plan.customers->front(), "acme.example");
  ASSERT_TRUE(s.mailboxes);
  EXPECT_TRUE((*s.mailboxes)[0].needs_reset);
  EXPECT_EQ((*s.mailboxes)[0].password_plain, "");
  // The encrypted database password needs a reset without the key.
  EXPECT_TRUE((*s.databases)[1].needs_reset);
  EXPECT_EQ((*s.databases)[1].password, "");
  EXPECT_TRUE(s.roundcube_identities.empty());
  // A failed query leaves the records unset, not an empty list.
  EXPECT_FALSE(s.dns_records);
}

TEST_F(PleskAnalysisTest, ClientListDecidesWhetherThereIsAPlan) {
  // The older schema without type and parent columns.
  PleskSource legacy;
  // The newer query has no answer and fails, which brings the legacy one. Its row still has seven
  // fields, with an empty one where the type would be, so the client is no reseller.
  legacy.answer(sql::kClientsLegacy, "5\tsolo\tSolo\t\t\t\t0\n");
  const ImportPlan plan = analyse(legacy);
  ASSERT_TRUE(plan.customers);
  EXPECT_EQ(plan.customers->front().plesk_login, "solo");
  EXPECT_FALSE(plan.customers->front().is_reseller);

  // Neither client query answers: the second failure is the error.
  CommandTable none("admin");
  PleskSource{}.install(none);
  auto failed = AnalyzePlesk(none, "h");
  ASSERT_FALSE(failed);
  // The message quotes the command with its backslashes doubled, so the shell's '\'' appears as
  // '\\''.
  EXPECT_TRUE(
      failed.error().message().starts_with("query clients: SSH run \"sudo plesk db -Ne 'SELECT "
                                           "c.id, c.login, c.pname, c.cname, c.email, '\\\\''"))
      << failed.error().message();
  EXPECT_EQ(none.commands().size(), 3u);  // the key, then two client queries

  // Clients answer with nothing: every other query still runs first.
  CommandTable empty("root");
  PleskSource{}.answer(sql::kClients, "").install(empty);
  auto no_customers = AnalyzePlesk(empty, "h");
  ASSERT_FALSE(no_customers);
  EXPECT_EQ(no_customers.error().message(), "no customers found via SSH");
  EXPECT_EQ(empty.commands().back(), PsaCommand(sql::kCronLegacy, false));
}

TEST_F(PleskAnalysisTest, ShortRowsAndUnknownDomainsAreSkipped) {
  PleskSource src;
  // A client row needs seven fields, so the first customer is dropped and the second becomes
  // front().
  src.answer(sql::kClients,
             "1\tone\tOne\tOne Person\to@x.example\tclient\n"  // six fields
             "2\ttwo\tTwo\t\tt@x.example\tclient\t0\n");
  src.answer(sql::kDomains, "20\ttwo.example\t2\n21\tshort\n");
  src.answer(sql::kMailboxes,
             "a\t20\tpw\tplain\n"      // four fields
             "b\t77\tpw\tplain\t-1\n"  // no site
             "c\t20\tpw\tplain\t2048\n");
  // The first digit is the major version and the rest the minor one: 810 becomes 8.10, not 81.0.
  src.answer(sql::kPHP, "two.example\tplesk-php810-fpm\n");
  const ImportPlan plan = analyse(src);
  ASSERT_EQ(plan.customers->size(), 1u);
  const SitePlan& s = (*plan.customers->front().sites)[0];
  ASSERT_EQ(s.mailboxes->size(), 1u);
  EXPECT_EQ((*s.mailboxes)[0].address, "c@two.example");
  // The row's 2048 is divided by 1024.
  EXPECT_EQ((*s.mailboxes)[0].quota_mb, 2);
  EXPECT_EQ(s.php_version, "8.10");
  // No document root is answered for this domain, so the path is built from the domain name.
  EXPECT_EQ(s.web_files_ref, "ssh://plesk.example/var/www/vhosts/two.example/httpdocs");
}

}  // namespace
}  // namespace zorvik::handlers::imports
