// The backup archive read into a plan: both layouts, compressed or not,
// the SQL dumps of database zips, stub customers, what is refused, and XML
// whose DTD would reach outside.

#include "handlers/imports/plesk_backup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "backup_archive.h"

namespace zorvik::handlers::imports {
namespace {

using testing::ArchiveFiles;
using testing::ArchiveKind;
using testing::make_archive;
using testing::tar_gz_with_large_entry;
using testing::zip_bomb;

// A source over bytes that hands out at most `step` bytes a call.
BackupSource sourceOf(const std::string& bytes, size_t step = 4096) {
  // The position is shared, so copies of the returned callable read on from one place instead of
  // starting again. The bytes are held by reference: the string must outlive the source, and a
  // temporary lasts only to the end of the full expression that makes it.
  auto at = std::make_shared<size_t>(0);
  return [&bytes, at, step](char* buf, size_t cap) -> Result<size_t> {
    // With `step` below the caller's buffer size, reads come back short, which the analysis must
    // cope with. At the end nothing remains, so n is 0, which tells the caller that the input is
    // over.
    const size_t n = std::min({cap, step, bytes.size() - *at});
    std::memcpy(buf, bytes.data() + *at, n);
    *at += n;
    return n;
  };
}

// The empty fname and lname force the name to come from pname, whose outer blanks tell a trimmed
// field from an untrimmed one. The login inside differs from the directory name, which is the one
// expected to count.
const std::string kClientInfo = R"(<?xml version="1.0"?>
<data><gen_info><login>ignored</login><pname> Anna Schmidt GmbH </pname><fname></fname>
<lname></lname><email>anna@kunde.example</email></gen_info></data>)";

// The values are picked to reach different branches: two PHP properties that disagree, an
// unlimited and a numeric quota, a known crypt hash, a plain password and an unknown "$9$" scheme,
// a database with two users and one with none, a record type in lower case without a TTL. A
// changed value here moves the expectations of the first test below, and the archive with the
// large SQL zip uses this text too.
const std::string kDomainInfo = R"(<?xml version="1.0"?>
<data><gen_info><name>x</name></gen_info>
<hosting><vrt_hst><property><name>php</name><value>7.4</value></property>
<property><name>php_handler_id</name><value>plesk-php82-fpm</value></property></vrt_hst></hosting>
<mail>
 <mailname><name>info</name><password>$1$salt$hash</password><mailbox><quota>-1</quota></mailbox>
  <alias><name>kontakt</name></alias></mailname>
 <mailname><name>chef</name><password>geheim</password><mailbox><quota>1048576</quota></mailbox></mailname>
 <mailname><name>alt</name><password>$9$odd</password></mailname>
 <redirect><name>shop</name><redirect>extern@else.example</redirect></redirect>
</mail>
<databases>
 <database><name>shop</name><type>mysql</type><user><login>shopuser</login><password>pw1</password></user>
  <user><login>second</login><password>pw2</password></user></database>
 <database><name>lonely</name></database>
</databases>
<dns><zone><record><type>a</type><host>anna.example.</host><val>192.0.2.1</val><opt/></record></zone></dns>
<ftpusers><ftpuser><login>annaftp</login><password>{SHA}x</password><home>/httpdocs</home></ftpuser></ftpusers>
<cron><job><minute>5</minute><hour>*</hour><dom>*</dom><month>*</month><dow>1</dow>
 <command>php run.php</command></job></cron>
</data>)";

// Holds a directory entry, a client with a description, a second login known just from its domain
// paths, a zip with one SQL file beside another file, and a top-level XML that is no dump. The
// content of 200,000 bytes is far larger than the descriptions, so a bound on held bytes shows
// whether it is counted.
ArchiveFiles perClientFiles() {
  return {{"clients/", ""},
          {"clients/anna/info.xml", kClientInfo},
          {"clients/anna/domains/anna.example/info.xml", kDomainInfo},
          {"clients/anna/domains/anna.example/databases/shop.zip",
           make_archive({{"dump/shop.sql", "CREATE TABLE t (id int);"}, {"readme.txt", "hi"}},
                        ArchiveKind::kZip)},
          {"clients/anna/domains/anna.example/content.tgz", std::string(200000, 'c')},
          {"clients/anna/domains/anna.example/mail/info/cur/1", "mail"},
          {"clients/bob/domains/bob.example/info.xml", "<data/>"},
          {"clients/bob/domains/bob2.example/info.xml", "<data/>"},
          {"notes.xml", "<other/>"}};
}

// Returns a pointer into the plan, or null for an unknown login. The plan must outlive it and have
// its customers set.
const CustomerPlan* customer(const ImportPlan& plan, std::string_view login) {
  for (const auto& c : *plan.customers)
    if (c.plesk_login == login) return &c;
  return nullptr;
}

// AnalyzeBackup gets no file name, so it has to tell plain tar from gzip by the bytes themselves.
TEST(PleskBackupTest, PerClientLayoutPlainAndGzipGiveTheSamePlan) {
  for (auto kind : {ArchiveKind::kTar, ArchiveKind::kTarGz}) {
    const std::string bytes = make_archive(perClientFiles(), kind);
    auto plan = AnalyzeBackup(sourceOf(bytes));
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->source, "upload");
    ASSERT_TRUE(plan->customers);
    // One customer comes from its info.xml, the other from its domain paths alone; notes.xml adds
    // none.
    ASSERT_EQ(plan->customers->size(), 2u);
    const CustomerPlan* anna = customer(*plan, "anna");
    ASSERT_TRUE(anna);
    // With fname and lname empty, pname is trimmed and split at its first blank: the first word is
    // the first name, all that follows the last name.
    EXPECT_EQ(anna->first_name, "Anna");
    EXPECT_EQ(anna->last_name, "Schmidt GmbH");
    // The company is taken from pname as stored, with its outer blanks.
    EXPECT_EQ(anna->company, " Anna Schmidt GmbH ");
    EXPECT_EQ(anna->email, "anna@kunde.example");
    ASSERT_TRUE(anna->sites && anna->sites->size() == 1);
    const SitePlan& s = anna->sites->front();
    EXPECT_EQ(s.domain, "anna.example");
    // The handler id wins over the plain "7.4". It is kept as written, where the analysis over SSH
    // turns such an id into a number like "8.10".
    EXPECT_EQ(s.php_version, "plesk-php82-fpm");
    ASSERT_TRUE(s.mailboxes && s.mailboxes->size() == 3);
    EXPECT_EQ((*s.mailboxes)[0].address, "info@anna.example");
    // A quota of -1 becomes 512 in this layout. Other values are divided by 1024, so 1048576 gives
    // the 1024 of the next mailbox.
    EXPECT_EQ((*s.mailboxes)[0].quota_mb, 512);
    EXPECT_TRUE((*s.mailboxes)[0].dovecot_hash.starts_with("{MD5-CRYPT}"));
    EXPECT_EQ((*s.mailboxes)[1].quota_mb, 1024);
    EXPECT_EQ((*s.mailboxes)[1].password_plain, "geheim");
    // "$9$odd" looks like a hash of no known scheme. It is neither taken as plain text nor as a
    // hash, so the mailbox needs a new password.
    EXPECT_TRUE((*s.mailboxes)[2].needs_reset);
    // A mailbox alias turns into a forwarder to its mailbox and comes before the redirect.
    ASSERT_TRUE(s.forwarders && s.forwarders->size() == 2);
    EXPECT_EQ((*s.forwarders)[0].source, "kontakt@anna.example");
    EXPECT_EQ((*s.forwarders)[0].destination, "info@anna.example");
    EXPECT_EQ((*s.forwarders)[1].destination, "extern@else.example");
    ASSERT_TRUE(s.databases && s.databases->size() == 2);
    // Of the two users in the description the first is kept.
    EXPECT_EQ((*s.databases)[0].user, "shopuser");
    EXPECT_EQ((*s.databases)[0].password, "pw1");
    EXPECT_EQ((*s.databases)[1].user, "");
    // Without a user there is no password to renew, so no reset is asked for.
    EXPECT_FALSE((*s.databases)[1].needs_reset);
    ASSERT_TRUE(s.dns_records && s.dns_records->size() == 1);
    // The type is turned to upper case, and a record without a TTL gets 3600.
    EXPECT_EQ((*s.dns_records)[0].type, "A");
    EXPECT_EQ((*s.dns_records)[0].ttl, 3600);
    ASSERT_TRUE(s.ftp_accounts && s.ftp_accounts->size() == 1);
    // The "{SHA}" value is a hash, not a password that could be set again.
    EXPECT_TRUE((*s.ftp_accounts)[0].needs_reset);
    ASSERT_TRUE(s.cron_jobs && s.cron_jobs->size() == 1);
    // The order is minute, hour, day of month, month, day of week, as in a crontab line.
    EXPECT_EQ((*s.cron_jobs)[0].schedule, "5 * * * 1");
    ASSERT_TRUE(s.sql_dumps && s.sql_dumps->size() == 1);
    EXPECT_EQ((*s.sql_dumps)[0].db_name, "shop");
    EXPECT_EQ((*s.sql_dumps)[0].content, "CREATE TABLE t (id int);");
    // Web and mail files are kept as paths inside the archive, not as content; the mail path is
    // the directory with its slash.
    EXPECT_EQ(s.web_files_ref, "clients/anna/domains/anna.example/content.tgz");
    EXPECT_EQ(s.mail_files_ref, "clients/anna/domains/anna.example/mail/");

    // Two domains of a login without client info: one stub, one warning.
    const CustomerPlan* bob = customer(*plan, "bob");
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->email, "bob@import.zorvik.local");
    EXPECT_EQ(bob->sites->size(), 2u);
    ASSERT_TRUE(plan->warnings);
    EXPECT_EQ(std::ranges::count(*plan->warnings,
                                 "no client info found for login \"bob\" — stub customer created"),
              1);
  }
}

// In this layout a top-level XML names the client and lists the domains, and each domain has its
// own XML in domains/<name>/. The contents of that second file end up in the site of that name.
TEST(PleskBackupTest, MigrationDump) {
  const std::string client = R"(<migration-dump><client name="carl" contact="Carl Weber">
<preferences><pinfo name="email">carl@kunde.example</pinfo></preferences>
<domains><domain-info name="carl.example" guid="g"/><domain-info name="gone.example"/></domains>
</client></migration-dump>)";
  // Has an empty record type, an empty forwarding address and a switched-off mailbox, all of which
  // must drop out. The name "x" inside must not replace the domain from the list.
  const std::string domain = R"(<migration-dump><domain name="x"><properties><dns-zone>
<dnsrec type="MX" src="carl.example." dst="mail.carl.example." opt="10"/><dnsrec type="" src="a"/>
</dns-zone></properties>
<mailsystem><mail>
 <mailname name="info"><mailbox enabled="true" quota="-1"/><password type="plain">pw</password>
  <forwarding enabled="true"><address>a@b.example</address><address></address></forwarding></mailname>
 <mailname name="off"><mailbox enabled="false"/><forwarding enabled="true"><address>c@d.example</address></forwarding></mailname>
 <mailname name="big"><mailbox enabled="true" quota="1048576"/><password>$1$s$h</password></mailname>
</mail></mailsystem>
<databases><database name="carldb" type="mysql"><dbuser name="carlu"><password>$x</password></dbuser></database></databases>
</domain></migration-dump>)";
  const std::string bytes = make_archive({{"backup_info.xml", client},
                                          {"domains/carl.example/backup_info_1.xml", domain},
                                          {"domains/carl.example/backup_user-data_1.tgz", "x"}},
                                         ArchiveKind::kTarGz);
  auto plan = AnalyzeBackup(sourceOf(bytes));
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->customers->size(), 1u);
  const CustomerPlan& c = plan->customers->front();
  EXPECT_EQ(c.plesk_login, "carl");
  EXPECT_EQ(c.email, "carl@kunde.example");
  EXPECT_EQ(c.first_name, "Carl");
  EXPECT_EQ(c.last_name, "Weber");
  // gone.example is listed without a description of its own, and so gives no site.
  ASSERT_TRUE(c.sites && c.sites->size() == 1);
  const SitePlan& s = c.sites->front();
  EXPECT_EQ(s.domain, "carl.example");
  ASSERT_EQ(s.dns_records->size(), 1u);
  EXPECT_EQ((*s.dns_records)[0].value, "mail.carl.example.");
  // Three mail names give two mailboxes: "off" has its mailbox disabled, but its forwarding is
  // kept and checked below.
  ASSERT_EQ(s.mailboxes->size(), 2u);
  // Here -1 gives 0, while the per-client layout gives 512 for the same value.
  EXPECT_EQ((*s.mailboxes)[0].quota_mb, 0);
  EXPECT_EQ((*s.mailboxes)[0].password_plain, "pw");
  EXPECT_EQ((*s.mailboxes)[1].quota_mb, 1024);
  ASSERT_EQ(s.forwarders->size(), 2u);
  EXPECT_EQ((*s.forwarders)[1].source, "off@carl.example");
  ASSERT_EQ(s.databases->size(), 1u);
  EXPECT_EQ((*s.databases)[0].user, "carlu");
  // "$x" begins like a hash but fits no known scheme, so it is not used as a plain password.
  EXPECT_TRUE((*s.databases)[0].needs_reset);
  EXPECT_EQ(s.web_files_ref, "domains/carl.example/backup_user-data_1.tgz");

  // A client without domains is still a customer; names beginning with
  // "./" are no top-level file.
  auto lone = AnalyzeBackup(sourceOf(make_archive(
      {{"dump.xml", R"(<migration-dump><client name="solo"/></migration-dump>)"}},
      ArchiveKind::kTar)));
  ASSERT_TRUE(lone) << lone.error().message();
  EXPECT_EQ(lone->customers->front().plesk_login, "solo");
  auto dotted = AnalyzeBackup(sourceOf(make_archive(
      {{"./dump.xml", R"(<migration-dump><client name="solo"/></migration-dump>)"},
       {"./clients/anna/info.xml", kClientInfo}},
      ArchiveKind::kTar)));
  ASSERT_TRUE(dotted) << dotted.error().message();
  // The dump under "./" is passed over, but the client path with the same prefix is still read, so
  // the customer comes from there.
  EXPECT_EQ(dotted->customers->front().plesk_login, "anna");
}

TEST(PleskBackupTest, WhatIsNoBackupFails) {
  // The inputs fail at different steps: a single byte is too short for the header, a zip is no
  // tar, the gzip mark is followed by no valid stream, and the last is a sound archive without
  // customers. Three texts are only the start of the message, as what follows depends on the
  // reading library.
  struct Case {
    std::string bytes;
    std::string_view error_start;
  } cases[] = {
      {"x", "read backup header: "},
      {make_archive({{"a.txt", "a"}}, ArchiveKind::kZip), "read backup tar: "},
      {std::string("\x1f\x8b", 2) + std::string(100, '\x01'), "read backup tar: "},
      {make_archive({{"readme.txt", "hi"}}, ArchiveKind::kTarGz),
       "no customers found in backup archive — is this a valid Plesk backup?"},
  };
  for (const auto& c : cases) {
    auto plan = AnalyzeBackup(sourceOf(c.bytes));
    ASSERT_FALSE(plan);
    EXPECT_TRUE(plan.error().message().starts_with(c.error_start)) << plan.error().message();
  }
  // A truncated gzip stream.
  std::string cut = make_archive(perClientFiles(), ArchiveKind::kTarGz);
  // Where the cut is noticed depends on how the data was packed, so the check asks just for the
  // word all read errors begin with.
  cut.resize(cut.size() / 2);
  auto plan = AnalyzeBackup(sourceOf(cut));
  ASSERT_FALSE(plan);
  EXPECT_TRUE(plan.error().message().starts_with("read ")) << plan.error().message();
}

TEST(PleskBackupTest, OnlyDescriptionsAreHeldAndWithinTheirBound) {
  // An XML past the bound of all descriptions together ends the analysis.
  ArchiveFiles files = perClientFiles();
  // Added last, so the other descriptions have been read by then and the error can name this
  // entry.
  files.push_back({"clients/zed/info.xml",
                   "<data><gen_info><email>z@z.example</email></gen_info>" +
                       std::string(8192, ' ') + "</data>"});
  auto plan = AnalyzeBackup(sourceOf(make_archive(files, ArchiveKind::kTar)),
                            BackupLimits{.held_bytes = 6000});
  // The earlier descriptions together stay below 6000 bytes, and the 8192 blanks go past it. The
  // content of 200,000 bytes comes before them and does not end the analysis, so it is not counted
  // as held.
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "read file clients/zed/info.xml: entry exceeds the bound");
}

// Each bound of what the analysis holds, just within and just past it.
TEST(PleskBackupTest, EachBoundFailsJustPastIt) {
  const std::string info = "<data><gen_info><email>a@a.example</email></gen_info></data>";
  // Markup is measured by the number of "<". This text has six, three opening and three closing
  // tags, so a bound of 6 passes and one of 5 fails.
  const size_t markup = size_t(std::ranges::count(info, '<'));
  // A case sets one limit and leaves the others at their defaults, so a failure can come from that
  // limit alone. With a single description in the archive, the bound for one and the bound for all
  // are reached at the same size.
  struct Case {
    std::string name;
    BackupLimits limits;
    bool ok;
  } cases[] = {
      {"one description at its bound", {.entry_bytes = info.size()}, true},
      {"one description past it", {.entry_bytes = info.size() - 1}, false},
      {"all descriptions at their bound", {.held_bytes = info.size()}, true},
      {"all descriptions past it", {.held_bytes = info.size() - 1}, false},
      {"markup at its bound", {.entry_markup = markup}, true},
      {"markup past it", {.entry_markup = markup - 1}, false},
  };
  // The bounds count unpacked bytes, so the same sizes must hold for a plain and a compressed
  // archive.
  for (const auto& kind : {ArchiveKind::kTar, ArchiveKind::kTarGz}) {
    const std::string bytes = make_archive({{"clients/a/info.xml", info}}, kind);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto plan = AnalyzeBackup(sourceOf(bytes), c.limits);
      ASSERT_EQ(bool(plan), c.ok) << (plan ? "" : plan.error().message());
      if (!c.ok) {
        EXPECT_EQ(plan.error().message(), "read file clients/a/info.xml: entry exceeds the bound");
      }
    }
  }
}

// The two archives that once took gigabytes: a 250 MiB domain description
// ends the analysis; a database zip that unpacks to 1,000 MiB is a warning
// and the plan goes on without its SQL. Neither is unpacked whole.
TEST(PleskBackupTest, HostileArchivesAreRefusedWithinTheirBounds) {
  const std::string client = "<data><gen_info><email>a@a.example</email></gen_info></data>";
  // Repeats one small element between the opening and closing tags until the entry has its size.
  // Such regular text packs very tightly, so the test need not hold the unpacked entry.
  const std::string xml_bomb = tar_gz_with_large_entry(
      {{"clients/a/info.xml", client}}, "clients/a/domains/a.example/info.xml",
      "<data><hosting>", "<property><name>x</name><value>y</value></property>", 250,
      "</hosting></data>");
  // Confirms that the archive itself is below 4 MiB, so the refusal below is due to the unpacked
  // size.
  EXPECT_LT(xml_bomb.size(), 4u << 20);
  auto plan = AnalyzeBackup(sourceOf(xml_bomb));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(),
            "read file clients/a/domains/a.example/info.xml: entry exceeds the bound");

  const std::string zip = zip_bomb("dump/shop.sql", 1000);
  // small.zip stands after the large one, so its dump in the plan shows that the analysis went on
  // past the zip it refused.
  const std::string sql_bomb = make_archive(
      {{"clients/a/info.xml", client},
       {"clients/a/domains/a.example/info.xml", kDomainInfo},
       {"clients/a/domains/a.example/databases/shop.zip", zip},
       {"clients/a/domains/a.example/databases/small.zip",
        make_archive({{"small.sql", "SELECT 1;"}}, ArchiveKind::kZip)}},
      ArchiveKind::kTarGz);
  EXPECT_LT(sql_bomb.size(), 64u << 10);
  plan = AnalyzeBackup(sourceOf(sql_bomb));
  ASSERT_TRUE(plan) << plan.error().message();
  const SitePlan& s = plan->customers->front().sites->front();
  ASSERT_TRUE(s.sql_dumps && s.sql_dumps->size() == 1);
  EXPECT_EQ((*s.sql_dumps)[0].db_name, "small");
  EXPECT_EQ((*s.sql_dumps)[0].content, "SELECT 1;");
  // Comparing the whole list also checks that small.zip causes no warning and that the refused zip
  // causes one, not several.
  EXPECT_EQ(*plan->warnings,
            std::vector<std::string>{"could not extract SQL from "
                                     "clients/a/domains/a.example/databases/shop.zip: zip: the "
                                     "SQL files unpack to more than 16 MiB"});
  // The same zip whole, within a bound that lets it through, is sound.
  auto whole = extractSQLFromZip(zip_bomb("x.sql", 3), 3u << 20);
  ASSERT_TRUE(whole) << whole.error().message();
  // The unpacked 3 MiB are zero bytes and equal the bound exactly, so the bound itself is still
  // allowed.
  EXPECT_EQ((*whole)[0].content, std::string(3u << 20, '\0'));

  // Past the bound of the spooled zips: the zip is not kept, with its warning.
  plan = AnalyzeBackup(sourceOf(sql_bomb), BackupLimits{.spooled_bytes = 1000});
  ASSERT_TRUE(plan) << plan.error().message();
  // This bound is on the zips as stored, before unpacking, so the message differs from the one
  // above although the same zip is refused.
  EXPECT_EQ(*plan->warnings,
            std::vector<std::string>{"could not extract SQL from "
                                     "clients/a/domains/a.example/databases/shop.zip: zip: the "
                                     "database zips pass 1000 bytes"});
  // The refused zip does not use up the bound: small.zip comes later and still fits within the
  // 1000 bytes.
  EXPECT_EQ(plan->customers->front().sites->front().sql_dumps->size(), 1u);
}

// Descriptions nested past the bound (256 levels) are refused before they
// are parsed, each with its warning; the rest of the archive is read.
TEST(PleskBackupTest, DescriptionsNestedTooDeepAreRefused) {
  // `levels` counts the root, so the loops add levels - 1 elements: nested("data", 256) is exactly
  // as deep as the bound allows. The inner elements carry no data, so an accepted file gives a
  // bare site.
  auto nested = [](std::string_view root, size_t levels) {
    std::string x = "<" + std::string(root) + ">";
    for (size_t i = 1; i < levels; ++i) x += "<x>";
    for (size_t i = 1; i < levels; ++i) x += "</x>";
    return x + "</" + std::string(root) + ">";
  };
  const std::string refused = ": xml: nests deeper than 256 elements";
  ArchiveFiles files = perClientFiles();
  // One file per place where a description is parsed, a client's and a domain's, both far past the
  // bound, and then a domain right at it.
  files.push_back({"clients/deep/info.xml", nested("data", 10000)});
  files.push_back({"clients/anna/domains/deep.example/info.xml", nested("data", 10000)});
  files.push_back({"clients/anna/domains/edge.example/info.xml", nested("data", 256)});
  auto plan = AnalyzeBackup(sourceOf(make_archive(files, ArchiveKind::kTar)));
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_TRUE(plan->warnings);
  for (const std::string& w :
       {"could not parse client info at clients/deep/info.xml" + refused,
        "could not parse domain info at clients/anna/domains/deep.example/info.xml" + refused})
    EXPECT_EQ(std::ranges::count(*plan->warnings, w), 1) << w;
  const CustomerPlan* anna = customer(*plan, "anna");
  ASSERT_TRUE(anna && anna->sites);
  std::vector<std::string> domains;
  for (const auto& site : *anna->sites) domains.push_back(site.domain);
  // deep.example yields no site at all, while edge.example with its 256 levels does.
  EXPECT_EQ(domains, (std::vector<std::string>{"anna.example", "edge.example"}));

  // The migration dump: a deep client is no dump, a deep domain a warning.
  auto dump = AnalyzeBackup(sourceOf(make_archive(
      {{"backup_info.xml",
        R"(<migration-dump><client name="carl"><domains><domain-info name="carl.example"/>)"
        R"(</domains></client></migration-dump>)"},
       {"domains/carl.example/backup_info_1.xml", nested("migration-dump", 10000)}},
      ArchiveKind::kTar)));
  ASSERT_TRUE(dump) << dump.error().message();
  ASSERT_TRUE(dump->warnings);
  // The client's own file was read, so one refused domain costs a warning and not the plan.
  EXPECT_EQ(std::ranges::count(*dump->warnings, "could not parse domain carl.example" + refused), 1);
  auto deep_client = AnalyzeBackup(sourceOf(make_archive(
      {{"backup_info.xml", nested("migration-dump", 10000)}}, ArchiveKind::kTar)));
  ASSERT_FALSE(deep_client);
  // With the dump refused no customer is left, so the general error comes back and says nothing of
  // the nesting.
  EXPECT_EQ(deep_client.error().message(),
            "no customers found in backup archive — is this a valid Plesk backup?");
}

TEST(PleskBackupTest, NoEntityOrDTDIsLoaded) {
  // Declares one entity that names a file of the host and one with its text in the DTD. The first
  // would need a file to be opened, the second just substitution, so together they check both.
  const std::string evil = R"(<?xml version="1.0"?>
<!DOCTYPE data [<!ENTITY x SYSTEM "file:///etc/passwd"><!ENTITY y "boom">]>
<data><gen_info><fname>&y;</fname><email>&x;</email></gen_info></data>)";
  auto plan = AnalyzeBackup(
      sourceOf(make_archive({{"clients/eve/info.xml", evil}}, ArchiveKind::kTar)));
  // The declaration itself is no error: the description is still read and gives its customer.
  ASSERT_TRUE(plan) << plan.error().message();
  const CustomerPlan& c = plan->customers->front();
  // "root:" is how the password file of a Unix host usually begins, so it would show up if the
  // file had been put in.
  EXPECT_EQ(c.email.find("root:"), std::string::npos);
  // The internal entity touches no file, but its text in the name would mean that entities are
  // replaced.
  EXPECT_NE(c.first_name, "boom");
}

TEST(PleskBackupTest, ZipDumps) {
  // The database name is the entry's file name without directory and ending: "a/one.sql" gives
  // "one". The ending is compared with its case, so "two.SQL" is skipped and two dumps remain, in
  // archive order.
  auto dumps = extractSQLFromZip(make_archive(
      {{"a/one.sql", "1"}, {"two.SQL", "no"}, {"three.sql", "3"}}, ArchiveKind::kZip));
  ASSERT_TRUE(dumps) << dumps.error().message();
  ASSERT_EQ(dumps->size(), 2u);
  EXPECT_EQ((*dumps)[0].db_name, "one");
  EXPECT_EQ((*dumps)[1].db_name, "three");
  // Bytes that are no zip are an error and not an empty list of dumps.
  EXPECT_FALSE(extractSQLFromZip("not a zip"));
  // A zip that unpacks past its bound is refused, not held.
  auto bomb = extractSQLFromZip(
      make_archive({{"big.sql", std::string(1 << 20, 'a')}}, ArchiveKind::kZip), 1 << 16);
  // The file unpacks to 1 MiB against a bound of 64 KiB.
  ASSERT_FALSE(bomb);
  EXPECT_NE(bomb.error().message().find("unpack to more than"), std::string::npos);
}

}  // namespace
}  // namespace zorvik::handlers::imports
