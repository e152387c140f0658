// The Enhance analysis over SSH against a table of psql's answers, the
// rules shared with the API analysis, and the conversion into the common
// plan.

#include "handlers/imports/enhance_analysis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enhance_source.h"

namespace zorvik::handlers::imports::enhance {
namespace {

using testing::CommandTable;
using testing::EnhanceSource;
using testing::SampleEnhance;
namespace sql = testing::enhance_sql;

// Checks the parts of the analysis on their own first: splitting psql output into rows, quoting a
// query for the shell, and mapping PHP versions, quotas and organisation names. The fixture then
// runs AnalyzeEnhance against a CommandTable filled from an EnhanceSource, so a query without an
// installed answer fails and the handling of failures can be tested. The last test takes a plan
// built by hand through convertEnhancePlanToPlesk. Lists in a plan can be unset, so the tests
// check that a list is there before they index into it, or expect it to be missing.
TEST(PsqlRows, FieldsAtPipesWithQuotedOnesWhole) {
  struct Case {
    std::string out;
    std::vector<PsqlRow> rows;
  };
  // Blank lines, even with a space in them, give no row, but a lone pipe gives two empty fields. A
  // quote opens a quoted field only at the field's start, so un"quoted" keeps its quotes. Inside
  // quotes, pipes and newlines are data and a doubled quote stands for one. The last row may lack
  // its newline, and a carriage return before the newline is dropped.
  const std::vector<Case> cases = {
      {"a|b|c\nd|\n", {{"a", "b", "c"}, {"d", ""}}},
      {"", {}},
      {"\n \n|\nx", {{"", ""}, {"x"}}},
      {"1|\"a | b\"|\"say \"\"hi\"\"\"\n", {{"1", "a | b", "say \"hi\""}}},
      {"1|\"two\nlines\"|z\r\n", {{"1", "two\nlines", "z"}}},
      {"1|un\"quoted\"|x\n", {{"1", "un\"quoted\"", "x"}}},
  };
  for (const auto& c : cases) {
    auto rows = ParsePsqlRows(c.out);
    ASSERT_TRUE(rows) << c.out;
    EXPECT_EQ(*rows, c.rows) << c.out;
  }
  // A quote still open at the end of the output fails the whole parse instead of returning the
  // rows read so far.
  auto open = ParsePsqlRows("1|\"never closed\n");
  ASSERT_FALSE(open);
  EXPECT_TRUE(open.error().message().starts_with("parse psql output: ")) << open.error().message();
}

TEST(PsqlCommand, RunsAsThePostgresUser) {
  // The query travels inside single quotes, so each quote in it has to close the string, add an
  // escaped quote and open the string again: 'x' becomes '\''x'\''. The flag picks sudo when true
  // and runuser when false.
  EXPECT_EQ(PsqlCommand("SELECT 'x'", true),
            "sudo -u postgres psql -d orchd -t --csv -P csv_fieldsep='|' -c 'SELECT '\\''x'\\'''");
  EXPECT_EQ(PsqlCommand("SELECT 1", false),
            "runuser -u postgres -- psql -d orchd -t --csv -P csv_fieldsep='|' -c 'SELECT 1'");
}

TEST(EnhanceRules, PHPVersionsQuotasAndOrganisations) {
  // The dot goes after the first digit, so php84 gives 8.4 and php100 gives 1.00. A name without
  // the php prefix, or with fewer than two digits after it, falls back to 8.2.
  const std::vector<std::pair<std::string, std::string>> php = {
      {"php56", "5.6"}, {"php84", "8.4"}, {"php85", "8.5"}, {"php100", "1.00"},
      {"", "8.2"},      {"php8", "8.2"},  {"7.4", "8.2"},   {"lsphp82", "8.2"}};
  for (const auto& [in, want] : php) EXPECT_EQ(MapPHPVersion(in), want) << in;
  // Quotas come in bytes. Zero and negative values become 512 MB, 500000 bytes is less than one MB
  // but is raised to 1 instead of 0, and 1073741824 / 1048576 gives 1024.
  EXPECT_EQ(QuotaMB(0), 512);
  EXPECT_EQ(QuotaMB(-5), 512);
  EXPECT_EQ(QuotaMB(500000), 1);
  EXPECT_EQ(QuotaMB(1073741824), 1024);

  // The name splits at its first space: "Müller" is the first name and "Bau GmbH" the rest. The
  // login is the whole name in lower case with underscores for spaces, and the umlaut stays.
  const CustomerPlan m = CustomerOfOrg("id-1", "Müller Bau GmbH", "a@x.example");
  EXPECT_EQ(m.first_name, "Müller");
  EXPECT_EQ(m.last_name, "Bau GmbH");
  EXPECT_EQ(m.company, "Müller Bau GmbH");
  EXPECT_EQ(m.enhance_login, "müller_bau_gmbh");
  EXPECT_EQ(m.email, "a@x.example");
  // Without a name the login is org_ and the first eight characters of the id. A shorter id such
  // as abc is taken whole.
  const CustomerPlan e = CustomerOfOrg("9f8e7d6c-0000", "", "");
  EXPECT_EQ(e.enhance_login, "org_9f8e7d6c");
  EXPECT_EQ(e.first_name, "");
  EXPECT_EQ(CustomerOfOrg("abc", "", "").enhance_login, "org_abc");
}

class EnhanceAnalysisTest : public ::testing::Test {
 protected:
  Result<ImportPlan> analyse(const EnhanceSource& src, const std::string& user = "root") {
    // A new table drops the answers and recorded commands of an earlier call, so a test that
    // analyses twice sees only the latest run in table_.commands().
    table_ = CommandTable(user);
    src.install(table_);
    return AnalyzeEnhance(table_, "enh.example");
  }
  CommandTable table_;
};

TEST_F(EnhanceAnalysisTest, SampleServerGivesOrganisationsWebsitesAndServices) {
  auto plan = analyse(SampleEnhance());
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->source, "enhance-ssh");
  // A website whose organisation is not in the list costs only that website: it ends up under no
  // customer, leaves this warning, and the rest of the plan is still built.
  EXPECT_EQ(plan->warnings,
            (std::vector<std::string>{"website lost.example: org unknown-org not found"}));
  ASSERT_EQ(plan->customers->size(), 2u);
  const CustomerPlan& m = (*plan->customers)[0];
  EXPECT_EQ(m.enhance_login, "müller_bau_gmbh");
  EXPECT_EQ(m.email, "info@mueller.example");
  EXPECT_FALSE((*plan->customers)[1].sites);
  EXPECT_EQ((*plan->customers)[1].enhance_login, "org_9f8e7d6c");

  ASSERT_EQ(m.sites->size(), 2u);
  const SitePlan& w1 = (*m.sites)[0];
  EXPECT_EQ(w1.enhance_website_id, "w-1");
  EXPECT_EQ(w1.domain, "mueller.example");  // the first row's domain
  EXPECT_EQ(w1.php_version, "8.1");
  EXPECT_EQ(w1.doc_root, "/var/local/enhance/containers/w-1/");
  // The reference joins the SSH host, the doc_root and the path inside the container. The star
  // stands for one directory level whose name the plan does not know.
  EXPECT_EQ(w1.web_files_ref,
            "ssh://enh.example/var/local/enhance/containers/w-1/*/merged/var/www/html");
  EXPECT_EQ((*m.sites)[1].php_version, "8.5");

  ASSERT_EQ(w1.mailboxes->size(), 1u);
  EXPECT_EQ((*w1.mailboxes)[0].address, "info@mueller.example");
  EXPECT_EQ((*w1.mailboxes)[0].quota_mb, 1024);
  EXPECT_TRUE((*w1.mailboxes)[0].needs_reset);
  EXPECT_TRUE((*w1.mailboxes)[0].has_mailbox);
  // An entry holds one destination, so boss@ and chef@ are two forwarders, in the order given.
  ASSERT_EQ(w1.forwarders->size(), 3u);
  EXPECT_EQ((*w1.forwarders)[0].destination, "boss@x.example");
  EXPECT_EQ((*w1.forwarders)[1].destination, "chef@x.example");
  EXPECT_EQ((*w1.forwarders)[2].source, "fwd@mueller.example");
  EXPECT_EQ((*(*m.sites)[1].mailboxes)[0].quota_mb, 1);
  EXPECT_FALSE((*m.sites)[1].forwarders);

  ASSERT_EQ(w1.ftp_accounts->size(), 1u);
  EXPECT_EQ((*w1.ftp_accounts)[0].login, "mueller_ftp");
  EXPECT_EQ((*w1.ftp_accounts)[0].home_dir, "/var/www/mueller");
  ASSERT_EQ(w1.databases->size(), 1u);
  EXPECT_EQ((*w1.databases)[0].user, "mueller_wp");
  EXPECT_TRUE((*w1.databases)[0].needs_reset);
  // A pipe in the command stays in the command.
  ASSERT_EQ(w1.cron_jobs->size(), 1u);
  EXPECT_EQ((*w1.cron_jobs)[0].command, "php /var/www/cron.php | logger -t cron");
  EXPECT_EQ((*w1.cron_jobs)[0].schedule, "*/5 * * * *");
  // The SSH analysis asks for no DNS data, as the list of query names in the next test shows, so
  // this list stays unset.
  EXPECT_FALSE(w1.dns_records);

  // Every query went through runuser for root.
  for (const auto& cmd : table_.commands())
    EXPECT_TRUE(cmd.starts_with("runuser -u postgres -- ")) << cmd;
  // The second run replaces the table, so the loop below sees only the commands issued for admin.
  ASSERT_TRUE(analyse(SampleEnhance(), "admin"));
  for (const auto& cmd : table_.commands())
    EXPECT_TRUE(cmd.starts_with("sudo -u postgres ")) << cmd;
}

TEST_F(EnhanceAnalysisTest, FailedQueriesAreWarningsExceptTheOrganisations) {
  // Only the organisations have an answer here, so the five queries after them fail, each on its
  // own.
  EnhanceSource src;
  src.answer(sql::kOrgs, "o1|Solo|\n");
  auto plan = analyse(src);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_TRUE(plan->warnings);
  std::vector<std::string> heads;
  // Cuts a warning at its first ": " to keep just the query's name. The rest is the SSH error
  // text, which is checked for one warning only.
  for (const auto& w : *plan->warnings) heads.push_back(w.substr(0, w.find(": ")));
  EXPECT_EQ(heads, (std::vector<std::string>{"query websites", "query emails", "query FTP",
                                             "query databases", "query cron"}));
  EXPECT_TRUE((*plan->warnings)[0].starts_with("query websites: SSH run ")) << (*plan->warnings)[0];
  EXPECT_FALSE((*plan->customers)[0].sites);

  auto none = analyse(EnhanceSource{});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("query orgs: SSH run ")) << none.error().message();
  // Nothing can be assigned without organisations, so the run stops after its first command
  // instead of trying the other five.
  EXPECT_EQ(table_.commands().size(), 1u);

  // The query itself succeeds, but a blank line parses to no rows. That is a different error from
  // a failed query.
  auto empty = analyse(EnhanceSource{}.answer(sql::kOrgs, "\n"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no customers found via SSH on Enhance server");
}

TEST(EnhanceConversion, KeepsOrderAndLeavesWhatTheCommonPlanLacks) {
  ImportPlan p{.source = "enhance-api",
               .warnings = std::vector<std::string>{"w1"},
               .created_at = Time::from_unix_micros(1700000000000000)};
  // Both customers get the same name on purpose, to show below that the conversion does not make
  // logins unique.
  CustomerPlan a = CustomerOfOrg("o1", "Same Name", "a@x.example");
  a.package_id = 4;
  SitePlan s{.enhance_website_id = "w",
             .domain = "a.example",
             .php_version = "8.1",
             .doc_root = "/d/",
             .web_files_ref = "enhance-api://p/websites/w/backup"};
  append(s.mailboxes,
         MailboxPlan{
             .address = "m@a.example", .needs_reset = true, .quota_mb = 7, .has_mailbox = true});
  append(s.forwarders, ForwarderPlan{"m@a.example", "x@y.example"});
  append(s.forwarders, ForwarderPlan{"m@a.example", "z@y.example"});
  append(s.dns_records, DNSRecordPlan{"A", "a.example", "192.0.2.1", 60});
  append(s.ftp_accounts, FTPPlan{.login = "f", .needs_reset = true, .home_dir = "/h"});
  append(s.databases, DatabasePlan{.name = "db", .user = "db", .needs_reset = true});
  append(s.cron_jobs, CronJobPlan{"* * * * *", "true"});
  append(a.sites, s);
  CustomerPlan b = CustomerOfOrg("o2", "Same Name", "");
  // The vector copies a and b, so both must be complete by this point.
  p.customers = std::vector<CustomerPlan>{a, b};

  const imports::ImportPlan c = convertEnhancePlanToPlesk(p);
  EXPECT_EQ(c.source, "enhance-api");
  EXPECT_EQ(c.warnings, p.warnings);
  EXPECT_EQ(c.created_at, p.created_at);
  ASSERT_EQ(c.customers->size(), 2u);
  const auto& ca = (*c.customers)[0];
  // enhance_login becomes plesk_login unchanged, even when two customers share it.
  EXPECT_EQ(ca.plesk_login, "same_name");
  EXPECT_EQ((*c.customers)[1].plesk_login, "same_name");
  EXPECT_EQ(ca.package_id, 4u);
  EXPECT_FALSE(ca.server_id);
  EXPECT_FALSE(ca.map_to_customer_id);
  EXPECT_FALSE((*c.customers)[1].sites);
  const auto& cs = (*ca.sites)[0];
  EXPECT_EQ(cs.domain, "a.example");
  EXPECT_EQ(cs.web_files_ref, "enhance-api://p/websites/w/backup");
  EXPECT_EQ((*cs.mailboxes)[0].quota_mb, 7);
  EXPECT_TRUE((*cs.mailboxes)[0].needs_reset);
  ASSERT_EQ(cs.forwarders->size(), 2u);
  EXPECT_EQ((*cs.forwarders)[1].destination, "z@y.example");
  // The site had an A record, but the conversion leaves DNS records out, while mailboxes,
  // forwarders, FTP accounts, databases and cron jobs come through.
  EXPECT_FALSE(cs.dns_records);
  EXPECT_EQ((*cs.ftp_accounts)[0].home_dir, "/h");
  EXPECT_EQ((*cs.databases)[0].name, "db");
  EXPECT_EQ((*cs.cron_jobs)[0].command, "true");
  EXPECT_FALSE(cs.is_alias);
  EXPECT_FALSE(cs.package_id);
}

}  // namespace
}  // namespace zorvik::handlers::imports::enhance
