// The cPanel analysis against a table of the source's files: the parsers
// of cPanel's formats and the plan of a sample host.

#include "handlers/imports/cpanel_analysis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command_table.h"
#include "support/log_capture.h"

namespace zorvik::handlers::imports::cpanel {
namespace {

using testing::CommandTable;

// Tests the cPanel analysis in two layers: first the parsers on small texts, then AnalyzeCpanel on
// a host that exists only as a table of commands and their output. The table matches the exact
// command text, so a change in how the analysis quotes or redirects a command makes it fail with
// status 127 here. Many of those failures are tolerated and show up as a missing value in the
// plan. DNS records are compared as text, one line a record, which checks their order as well.
std::string records(const std::vector<DNSRecordPlan>& rs) {
  std::string out;
  for (const auto& r : rs)
    out += r.type + " " + r.host + " [" + r.value + "] " + std::to_string(r.ttl) + "\n";
  return out;
}

TEST(CpanelFormats, KeyValueAndFlatYAML) {
  // The user file splits at the first "=", trims both sides and lets a later line win, so
  // PLAN=gold=1 gives way to silver. A line without "=" is dropped, while an empty key is kept.
  EXPECT_EQ(parseCpanelUserFile("# c\nCONTACTEMAIL = a@x.example \nPLAN=gold=1\n=empty\nnoeq\n"
                                "PLAN=silver\n"),
            (Table{{"", "empty"}, {"CONTACTEMAIL", "a@x.example"}, {"PLAN", "silver"}}));
  // Here the first colon splits, which keeps the port of the URL in its value. Unlike above, an
  // empty key is dropped. Quotes stay part of the value.
  EXPECT_EQ(parseYAMLLike("---\ndocumentroot: /home/a/public_html\n  phpversion: 'ea-php81'\n"
                          "# c\n: x\nurl: http://a.example:8080\n"),
            (Table{{"documentroot", "/home/a/public_html"},
                   {"phpversion", "'ea-php81'"},
                   {"url", "http://a.example:8080"}}));
}

TEST(CpanelFormats, PHPVersions) {
  // Two digits become major and minor, so " 74 " is 7.4, and a version that already has its dot is
  // kept. A single digit does not tell the minor version and gives an empty string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ea-php82", "8.2"}, {"alt-php56", "5.6"}, {"ea-php80", "8.0"},
      {"8.3", "8.3"},      {"ea-php8", ""},      {"", ""},
      {" 74 ", "7.4"},     {"ea-php8.1", "8.1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizePHPVersion(in), want) << in;
}

TEST(CpanelFormats, DatabaseMapTakesTheFirstUserOfEachDatabase) {
  // The section names MYSQL and PGSQL do not come out as databases. The second bob_wp entry comes
  // too late: bob_wpuser was first.
  EXPECT_EQ(parseCpanelDBMap(R"j( {"MYSQL":{"bob_wp":{"bob_wpuser":1},"bob_shop": { "bob_s" :1}},
              "PGSQL":{"x":1}, "bob_wp":{"other":1}} )j"),
            (Table{{"bob_shop", "bob_s"}, {"bob_wp", "bob_wpuser"}}));
  EXPECT_TRUE(parseCpanelDBMap("").empty());
  // Broken or foreign text gives an empty map and no error.
  EXPECT_TRUE(parseCpanelDBMap("[\"a\":{\"b\"]").empty());
  EXPECT_TRUE(parseCpanelDBMap("{not json at all").empty());
}

TEST(CpanelFormats, ZoneRecordsWithQualifiedNames) {
  // The zone mixes the forms of a name: "@" is the zone itself, a name without a final dot gets
  // the zone appended, and one with a dot stands as it is.
  const std::string zone =
      "$TTL 86400\n"
      "; comment\n"
      "@   IN SOA ns1.host. admin.host. ( 1 2 3 4 5 )\n"
      "@ 300 IN MX 10 mail\n"
      "@ IN A 203.0.113.9\n"
      "www IN CNAME @\n"
      "ftp in cname shop.example.\n"
      "mail 600 IN A 203.0.113.10 ; mail host\n"
      "_sip._tcp IN SRV 0 5 5060 sip\n"
      "_sip2._tcp IN SRV 0 5 5060 sip.other.example.\n"
      "@ IN TXT \"v=spf1   a mx ~all\"\n"
      "@ IN NS ns1.host.\n"
      "shop.example. IN AAAA 2001:db8::1\n"
      "       3600 ; continuation\n"
      "@ IN CAA 0 issue \"x\"\n";
  // Hosts lose their final dot while the targets of MX, CNAME and SRV keep it. SOA, NS and CAA
  // records and the continuation line are left out. A record's own TTL wins over $TTL, as the 300
  // of the MX shows, and runs of spaces inside the TXT become one.
  EXPECT_EQ(records(parseBINDZone(zone, "shop.example")),
            "MX shop.example [10 mail.shop.example.] 300\n"
            "A shop.example [203.0.113.9] 86400\n"
            "CNAME www.shop.example [shop.example.] 86400\n"
            "CNAME ftp.shop.example [shop.example.] 86400\n"
            "A mail.shop.example [203.0.113.10] 600\n"
            "SRV _sip._tcp.shop.example [0 5 5060 sip.shop.example.] 86400\n"
            "SRV _sip2._tcp.shop.example [0 5 5060 sip.other.example.] 86400\n"
            "TXT shop.example [\"v=spf1 a mx ~all\"] 86400\n"
            "AAAA shop.example [2001:db8::1] 86400\n");
  EXPECT_EQ(records(parseBINDZone("$TTL 1h\nwww IN A 192.0.2.1\n", "z.example")),
            "A www.z.example [192.0.2.1] 3600\n");
  // $TTL counts for the whole zone, even for a record above it.
  EXPECT_EQ(records(parseBINDZone("www IN A 192.0.2.1\n$TTL 60\n", "z.example")),
            "A www.z.example [192.0.2.1] 60\n");
}

// A cPanel host: two accounts, one with three domains.
CommandTable SampleCpanel(const std::string& user) {
  // Root runs the commands bare, other users with sudo in front. The same table therefore serves
  // both tests.
  const std::string p = user == "root" ? "" : "sudo ";
  CommandTable t(user);
  t.on(p + "test -f /etc/trueuserdomains", "");
  // Domain first, then account. The line without a colon and the one without a domain are dropped,
  // which leaves three domains for bob and one for alice, in this order.
  t.on(p + "cat /etc/trueuserdomains",
       "# accounts\n\nshop.example: bob\nbob.example: bob\nblog.bob.example: bob\nbroken line\n"
       ": nobody\nalice.example: alice\n");
  // The first address is empty, so the second is used. alice has no such file in the table and
  // stays without an address.
  t.on(p + "cat /var/cpanel/users/'bob' 2>/dev/null",
       "CONTACTEMAIL=\nCONTACTEMAIL2=bob@mail.example\nPLAN=default\n");
  t.on(p + "cat /var/cpanel/userdata/'bob'/'shop.example' 2>/dev/null",
       "---\ndocumentroot: /home/bob/public_html\nphpversion: ea-php82\n");
  t.on(p + "cat /var/cpanel/userdata/'bob'/'bob.example' 2>/dev/null",
       "documentroot: /home/bob/bob.example\nphpversion: alt-php74\n");
  // No documentroot is given, so the plan falls back to public_html in alice's home.
  // blog.bob.example has no file at all and gets bob's public_html and no PHP version.
  t.on(p + "cat /var/cpanel/userdata/'alice'/'alice.example' 2>/dev/null", "phpversion: 8.3\n");
  // Two mailboxes: the comment and the line without a colon are not accounts.
  t.on(p + "cat /home/'bob'/etc/'shop.example'/passwd 2>/dev/null",
       "info:$6$x$y:1:1::/home/bob/mail/shop.example/info:/bin/false\nsales:x\n# c\nbad\n");
  // Bytes, turned into MB: 5368709120 / 1048576 = 5120, while 500000 is less than one MB and
  // becomes 1. ghost has a quota but no mailbox and is ignored.
  t.on(p + "cat /home/'bob'/etc/'shop.example'/quota 2>/dev/null",
       "info:500000\nsales: 5368709120\nghost:999999999\n");
  t.on(p + "cat /home/'bob'/etc/'bob.example'/passwd 2>/dev/null", "x:y\n");
  // Neither 0 nor a word is a usable size, so the mailbox gets the default of 512 MB.
  t.on(p + "cat /home/'bob'/etc/'bob.example'/quota 2>/dev/null", "x:0\nx:lots\n");
  // Of these lines two become forwarders. The catch-all, the pipe, :fail:, :blackhole:, the
  // comment and the empty target are left out. info gets the domain appended, while sales already
  // has it.
  t.on(p + "cat /etc/valiases/'shop.example' 2>/dev/null",
       "*: bob\ninfo: anna@x.example, boss@x.example\npipe: |/usr/bin/prog\nno: :fail: No such\n"
       "bh: :blackhole:\nsales@shop.example: s@x.example\n#c\nempty:\n");
  // The backslash makes the underscore a literal one in LIKE, where it would otherwise match any
  // character. The '\'' puts a single quote inside the shell's single-quoted argument.
  t.on(p + "mysql -N -e 'SHOW DATABASES LIKE '\\''bob\\_%'\\''' 2>/dev/null",
       "bob_wp\nbob_shop\ninformation_schema\n");
  // A failure here costs alice her databases and adds a warning, but the analysis goes on.
  t.on(p + "mysql -N -e 'SHOW DATABASES LIKE '\\''alice\\_%'\\''' 2>/dev/null", "", 1,
       "ERROR 1045 (28000): Access denied\n");
  // bob_shop is missing from the map, so its user falls back to the account name, bob.
  t.on(p + "cat /var/cpanel/databases/'bob'.json 2>/dev/null",
       R"j({"MYSQL":{"dbs":{"bob_wp":{"bob_wpuser":1}}}})j");
  t.on(p + "cat /var/named/'shop.example'.db 2>/dev/null",
       "$TTL 14400\n@ 300 IN MX 10 mail\nwww IN CNAME @\n");
  // The command has two halves joined by "||", and each needs its own sudo: the first one's does
  // not reach past the operator. The line with three fields is too short to be an account.
  t.on(p + "cat /etc/proftpd/'bob' 2>/dev/null || " + p +
           "grep -F -e 'bob' /etc/pure-ftpd/pureftpd.passwd 2>/dev/null",
       "bob:$6$x:1000:1000::/home/bob:/bin/ftpsh\n"
       "bob_ftp@shop.example:x:1000:1000:bob:/home/bob/public_html/ftp:/bin/ftpsh\nshort:x:1\n");
  t.on(p + "cat /etc/proftpd/'alice' 2>/dev/null || " + p +
           "grep -F -e 'alice' /etc/pure-ftpd/pureftpd.passwd 2>/dev/null",
       "alice:x:1:1::/home/alice/./:/bin/false\nmalice:x:2:2::/home/malice/./:/bin/false\n");
  // One job remains. The variables, the comment, cPanel's own command, the jailshell line and the
  // @daily form are dropped, and runs of spaces in the command become one.
  t.on(p + "crontab -l -u 'bob' 2>/dev/null",
       "MAILTO=bob@x.example\nSHELL=/bin/bash\n# c\n*/10 * * * * php   /home/bob/cron.php  --x\n"
       "0 0 * * * /usr/local/cpanel/bin/x\n1 2 3 4 5 jailshell y\n@daily short\n");
  return t;
}

TEST(CpanelAnalysis, SampleHostGivesOneCustomerPerAccount) {
  testing::LogCapture logs;
  CommandTable source = SampleCpanel("root");
  auto plan = AnalyzeCpanel(source, "cp.example");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->source, "ssh");
  ASSERT_EQ(plan->customers->size(), 2u);
  ASSERT_TRUE(plan->warnings);
  ASSERT_EQ(plan->warnings->size(), 2u);
  EXPECT_TRUE((*plan->warnings)[0].starts_with("cannot list databases for alice: SSH run "));
  EXPECT_EQ((*plan->warnings)[1],
            "cPanel passwords cannot be extracted — all mail, database, and FTP passwords will be "
            "regenerated");

  const CustomerPlan& bob = (*plan->customers)[0];
  EXPECT_EQ(bob.plesk_login, "bob");
  EXPECT_EQ(bob.email, "bob@mail.example");
  EXPECT_EQ(bob.first_name, "bob");
  const CustomerPlan& alice = (*plan->customers)[1];
  EXPECT_EQ(alice.email, "");
  // Without a contact address alice has no first name either, and is still planned as a customer.
  EXPECT_EQ(alice.first_name, "");

  ASSERT_EQ(bob.sites->size(), 3u);
  const SitePlan& shop = (*bob.sites)[0];
  EXPECT_EQ(shop.domain, "shop.example");
  EXPECT_EQ(shop.doc_root, "/home/bob/public_html");
  EXPECT_EQ(shop.php_version, "8.2");
  EXPECT_EQ(shop.web_files_ref, "ssh://cp.example/home/bob/public_html");
  EXPECT_EQ((*bob.sites)[1].php_version, "7.4");
  EXPECT_EQ((*bob.sites)[1].doc_root, "/home/bob/bob.example");
  EXPECT_EQ((*bob.sites)[2].domain, "blog.bob.example");
  EXPECT_EQ((*bob.sites)[2].doc_root, "/home/bob/public_html");
  EXPECT_EQ((*bob.sites)[2].php_version, "");
  const SitePlan& a = (*alice.sites)[0];
  EXPECT_EQ(a.doc_root, "/home/alice/public_html");
  EXPECT_EQ(a.php_version, "8.3");

  ASSERT_EQ(shop.mailboxes->size(), 2u);
  EXPECT_EQ((*shop.mailboxes)[0].address, "info@shop.example");
  EXPECT_EQ((*shop.mailboxes)[0].quota_mb, 1);
  EXPECT_EQ((*shop.mailboxes)[1].quota_mb, 5120);
  // No password or hash is carried over, so each mailbox has to be marked for a reset.
  for (const auto& m : *shop.mailboxes) {
    EXPECT_TRUE(m.needs_reset);
    EXPECT_EQ(m.password_plain, "");
    EXPECT_EQ(m.dovecot_hash, "");
  }
  EXPECT_EQ((*(*bob.sites)[1].mailboxes)[0].quota_mb, 512);

  ASSERT_EQ(shop.forwarders->size(), 2u);
  EXPECT_EQ((*shop.forwarders)[0].source, "info@shop.example");
  EXPECT_EQ((*shop.forwarders)[0].destination, "anna@x.example, boss@x.example");
  EXPECT_EQ((*shop.forwarders)[1].source, "sales@shop.example");

  // Databases, FTP accounts and cron jobs of an account: its first site.
  ASSERT_EQ(shop.databases->size(), 2u);
  EXPECT_EQ((*shop.databases)[0].name, "bob_wp");
  EXPECT_EQ((*shop.databases)[0].user, "bob_wpuser");
  EXPECT_EQ((*shop.databases)[1].user, "bob");
  EXPECT_TRUE((*shop.databases)[1].needs_reset);
  // Unset, not an empty list: the query for alice's databases failed.
  EXPECT_FALSE(a.databases);

  EXPECT_EQ(records(*shop.dns_records),
            "MX shop.example [10 mail.shop.example.] 300\n"
            "CNAME www.shop.example [shop.example.] 14400\n");

  ASSERT_EQ(shop.ftp_accounts->size(), 2u);
  EXPECT_EQ((*shop.ftp_accounts)[1].login, "bob_ftp@shop.example");
  EXPECT_EQ((*shop.ftp_accounts)[1].home_dir, "/home/bob/public_html/ftp");
  EXPECT_TRUE((*shop.ftp_accounts)[1].needs_reset);
  // The shared Pure-FTPd file: every line naming the account.
  ASSERT_EQ(a.ftp_accounts->size(), 2u);
  EXPECT_EQ((*a.ftp_accounts)[1].login, "malice");

  ASSERT_EQ(shop.cron_jobs->size(), 1u);
  EXPECT_EQ((*shop.cron_jobs)[0].schedule, "*/10 * * * *");
  EXPECT_EQ((*shop.cron_jobs)[0].command, "php /home/bob/cron.php --x");

  auto done = logs.with_msg("cPanel SSH analysis complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["customers"], 2);
  // Three domains of bob and one of alice.
  EXPECT_EQ(done[0]["domains"], 4);
  EXPECT_EQ(done[0]["host"], "cp.example");
}

TEST(CpanelAnalysis, OtherLoginsRunEveryCommandThroughSudo) {
  CommandTable source = SampleCpanel("admin");
  auto plan = AnalyzeCpanel(source, "cp.example");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ((*plan->customers)[0].email, "bob@mail.example");
  // Checks the commands as they were sent, including any the table did not know, so a tolerated
  // failure cannot hide a missing sudo.
  for (const auto& cmd : source.commands()) {
    EXPECT_TRUE(cmd.starts_with("sudo ")) << cmd;
    if (cmd.find(" || ") != std::string::npos) {
      EXPECT_NE(cmd.find(" || sudo grep "), std::string::npos) << cmd;
    }
  }
}

TEST(CpanelAnalysis, NoAccountListNoPlan) {
  CommandTable none("root");
  auto r = AnalyzeCpanel(none, "h");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "server does not appear to be a cPanel server (missing /etc/trueuserdomains)");
  // The check for the file is the first command, and nothing else is run once it fails.
  EXPECT_EQ(none.commands().size(), 1u);

  CommandTable unreadable("root");
  // The file is there but cannot be read, which is a different error from a host without cPanel.
  unreadable.on("test -f /etc/trueuserdomains", "");
  r = AnalyzeCpanel(unreadable, "h");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("read trueuserdomains: SSH run "))
      << r.error().message();

  CommandTable empty("root");
  // Readable, but a comment, a line without a colon and one without a domain leave no account, and
  // a plan without customers is refused.
  empty.on("test -f /etc/trueuserdomains", "").on("cat /etc/trueuserdomains", "# none\nx\n: y\n");
  r = AnalyzeCpanel(empty, "h");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no cPanel accounts found in /etc/trueuserdomains");
}

}  // namespace
}  // namespace zorvik::handlers::imports::cpanel
