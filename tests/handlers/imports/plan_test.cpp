// The stored form of the import plan: key order, omissions, nulls, fields
// that never reach the text, and what reading forgives.

#include "handlers/imports/plan.h"

#include <gtest/gtest.h>

namespace zorvik::handlers::imports {
namespace {

// The smallest plan the tests share: only the source, one login and one domain are set. Every
// other field keeps its default, so the encoded text shows which defaults are written and which
// keys are dropped.
ImportPlan one_bare_site() {
  ImportPlan p;
  p.source = "ssh";
  CustomerPlan c;
  c.plesk_login = "anna";
  // Both lists start unset, and append creates the list on its first use. The site has to be in
  // place before the customer is moved into the plan, as the local customer is given away there.
  append(c.sites, SitePlan{.domain = "example.org"});
  append(p.customers, std::move(c));
  return p;
}

// Unset fields show up in three ways here: plain strings as "", unset lists as null, and optional
// keys such as parent_login, package_id or is_alias not at all. The unset time is still written,
// as the first instant of year 1.
constexpr std::string_view kBareSite =
    R"({"source":"ssh","customers":[{"plesk_login":"anna","first_name":"","last_name":"",)"
    R"("company":"","email":"","is_reseller":false,"sites":[{"domain":"example.org",)"
    R"("php_version":"","doc_root":"","databases":null,"mailboxes":null,"forwarders":null,)"
    R"("ftp_accounts":null,"dns_records":null,"cron_jobs":null,"sql_dumps":null,)"
    R"("web_files_ref":"","mail_files_ref":""}]}],"warnings":null,)"
    R"("created_at":"0001-01-01T00:00:00Z"})";

TEST(ImportPlanJson, BareSiteWritesNullListsAndLeavesOutOmittableKeys) {
  const std::string text = EncodePlan(one_bare_site());
  EXPECT_EQ(text, kBareSite);
  auto back = DecodePlan(text);
  ASSERT_TRUE(back) << back.error().message();
  // A null list reads back as unset, not as an empty list, so the second encoding can write null
  // again.
  EXPECT_FALSE(back->customers->at(0).sites->at(0).databases.has_value());
  EXPECT_TRUE(back->created_at.is_zero());
  EXPECT_EQ(EncodePlan(*back), kBareSite);
}

// Every record with every field set: the keys in their stored order.
TEST(ImportPlanJson, FullPlanKeepsFieldOrder) {
  ImportPlan p;
  p.source = "upload";
  append(p.warnings, std::string("Kunde \"x\" ohne Domains"));
  // The half second checks that a fraction is kept without padding: 30.5 must come out as 30.5,
  // not 30.500.
  p.created_at = *Time::parse_rfc3339("2026-03-01T10:20:30.5Z");
  CustomerPlan c{.plesk_login = "bert",
                 .first_name = "Bert",
                 .last_name = "Berg",
                 .company = "Berg & Co",
                 .email = "bert@example.org",
                 .is_reseller = true,
                 .parent_login = "admin",
                 .package_id = 3,
                 .server_id = 4,
                 .map_to_customer_id = 5,
                 .candidates = {{.customer_id = 5, .email = "bert@example.org",
                                 .name = "Bert Berg", .match_by = "email"}}};
  SitePlan s{.domain = "shop.example.org",
             .php_version = "8.1",
             .doc_root = "/var/www/vhosts/shop/httpdocs",
             .is_alias = true,
             .alias_of = "example.org",
             .parent_domain = "example.org",
             .is_redirect = true,
             .redirect_url = "https://example.net/",
             .redirect_type = 301,
             .package_id = 6,
             .ip_address_id = 7,
             .source_plan = "Basis",
             .source_ip = "192.0.2.10"};
  // These records are filled by position. Two neighbouring strings swapped by mistake would still
  // compile, and only the comparison with the expected text would show it.
  append(s.databases, DatabasePlan{"shopdb", "shopuser", "pw", false});
  append(s.mailboxes, MailboxPlan{.address = "info@shop.example.org",
                                  .password_plain = "geheim",
                                  .quota_mb = 1024,
                                  .spam_score = 5.5,
                                  .sieve_script = "keep;"});
  // A mailbox with little set: its password, spam score and sieve script leave no key behind,
  // while quota_mb is written even as 0.
  append(s.mailboxes, MailboxPlan{.address = "x@shop.example.org", .needs_reset = true});
  append(s.forwarders, ForwarderPlan{"a@shop.example.org", "b@example.net"});
  // The empty second value gets no key in the expected text, unlike the empty strings of a site
  // such as php_version.
  append(s.ftp_accounts, FTPPlan{"ftpuser", "", true, "/var/www/vhosts/shop"});
  append(s.dns_records, DNSRecordPlan{"A", "shop.example.org.", "192.0.2.10", 3600});
  append(s.cron_jobs, CronJobPlan{"*/5 * * * *", "php cron.php"});
  // The content is filled on purpose: the expected text holds only db_name, which shows that the
  // SQL itself is not stored.
  append(s.sql_dumps, SQLDump{"shopdb", "CREATE TABLE t (x int);"});
  s.web_files_ref = "domains/shop/content.tgz";
  s.mail_files_ref = "domains/shop/mail.tgz";
  // The closing 1 and 0 are is_default and html_signature; both are written as numbers, the zero
  // included.
  s.roundcube_identities = {{"info@shop.example.org", "Info", "r@x", "b@x", "--", 1, 0}};
  s.roundcube_contacts = {{"Max M", "Max", "M", "max@example.net", "Org", "+49"}};
  s.roundcube_dump = "raw export";
  append(c.sites, std::move(s));
  append(p.customers, std::move(c));

  const std::string want =
      R"({"source":"upload","customers":[{"plesk_login":"bert","first_name":"Bert",)"
      R"("last_name":"Berg","company":"Berg \u0026 Co","email":"bert@example.org",)"
      R"("is_reseller":true,"parent_login":"admin","sites":[{"domain":"shop.example.org",)"
      R"("php_version":"8.1","doc_root":"/var/www/vhosts/shop/httpdocs","is_alias":true,)"
      R"("alias_of":"example.org","parent_domain":"example.org","is_redirect":true,)"
      R"("redirect_url":"https://example.net/","redirect_type":301,"package_id":6,)"
      R"("ip_address_id":7,"source_plan":"Basis","source_ip":"192.0.2.10",)"
      R"("databases":[{"name":"shopdb","user":"shopuser","password":"pw","needs_reset":false}],)"
      R"("mailboxes":[{"address":"info@shop.example.org","password_plain":"geheim",)"
      R"("needs_reset":false,"quota_mb":1024,"spam_score":5.5,"sieve_script":"keep;"},)"
      R"({"address":"x@shop.example.org","needs_reset":true,"quota_mb":0}],)"
      R"("forwarders":[{"source":"a@shop.example.org","destination":"b@example.net"}],)"
      R"("ftp_accounts":[{"login":"ftpuser","needs_reset":true,"home_dir":"/var/www/vhosts/shop"}],)"
      R"("dns_records":[{"type":"A","host":"shop.example.org.","value":"192.0.2.10","ttl":3600}],)"
      R"("cron_jobs":[{"schedule":"*/5 * * * *","command":"php cron.php"}],)"
      R"("sql_dumps":[{"db_name":"shopdb"}],"web_files_ref":"domains/shop/content.tgz",)"
      R"("mail_files_ref":"domains/shop/mail.tgz","roundcube_identities":[{"email":)"
      R"("info@shop.example.org","name":"Info","reply_to":"r@x","bcc":"b@x","signature":"--",)"
      R"("is_default":1,"html_signature":0}],"roundcube_contacts":[{"name":"Max M",)"
      R"("first_name":"Max","surname":"M","email":"max@example.net","organization":"Org",)"
      R"("phone":"+49"}]}],"package_id":3,"server_id":4,"map_to_customer_id":5,)"
      R"("candidates":[{"customer_id":5,"email":"bert@example.org","name":"Bert Berg",)"
      R"("match_by":"email"}]}],"warnings":["Kunde \"x\" ohne Domains"],)"
      R"("created_at":"2026-03-01T10:20:30.5Z"})";
  const std::string text = EncodePlan(p);
  EXPECT_EQ(text, want);

  // Through the text, the dump keeps its name and loses its content, and
  // the webmail export is gone; everything else reads back the same.
  auto back = DecodePlan(text);
  ASSERT_TRUE(back) << back.error().message();
  const SitePlan& site = back->customers->at(0).sites->at(0);
  // The size is asserted first because at(0) on an empty list would throw instead of giving a
  // readable failure.
  ASSERT_EQ(site.sql_dumps->size(), 1u);
  EXPECT_EQ(site.sql_dumps->at(0).db_name, "shopdb");
  EXPECT_EQ(site.sql_dumps->at(0).content, "");
  EXPECT_EQ(site.roundcube_dump, "");
  EXPECT_EQ(site.mailboxes->at(0).spam_score, 5.5);
  EXPECT_EQ(back->created_at, p.created_at);
  // Encoding again gives the same text even though the dump content is lost, because that content
  // was never part of it.
  EXPECT_EQ(EncodePlan(*back), want);
}

// Chosen ids are written when set, also when 0 (set differs from absent).
TEST(ImportPlanJson, ChosenIdsWrittenWhenSetEvenIfZero) {
  ImportPlan p = one_bare_site();
  p.customers->at(0).server_id = 0;
  const std::string text = EncodePlan(p);
  // With no parent login, sites follows is_reseller directly.
  EXPECT_NE(text.find(R"("is_reseller":false,"sites":)"), std::string::npos);
  // The match runs from the end of the site list to the customer's closing brace, so it also
  // proves that no package_id comes before server_id and no map_to_customer_id or candidates after
  // it.
  EXPECT_NE(text.find(R"(}],"server_id":0})"), std::string::npos) << text;
  auto back = DecodePlan(text);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->customers->at(0).server_id.has_value());
  EXPECT_EQ(*back->customers->at(0).server_id, 0u);
  EXPECT_FALSE(back->customers->at(0).package_id.has_value());
}

TEST(ImportPlanJson, ReadingForgivesUnknownMissingAndEmptyLists) {
  struct Case {
    std::string_view name, text;
  };
  // The first case puts an unknown key on each level: plan, customer and site, the last with an
  // object as its value. Both also leave out most known keys, such as first_name and created_at.
  const Case cases[] = {
      {"unknown keys", R"({"source":"ssh","version":7,"customers":[{"plesk_login":"a",)"
                       R"("shoe_size":44,"sites":[{"domain":"d.example","extra":{}}]}]})"},
      {"empty arrays", R"({"source":"ssh","customers":[{"plesk_login":"a","sites":[)"
                       R"({"domain":"d.example","databases":[],"mailboxes":[]}]}],"warnings":[]})"},
  };
  for (const auto& c : cases) {
    auto p = DecodePlan(c.text);
    ASSERT_TRUE(p) << c.name << ": " << p.error().message();
    ASSERT_TRUE(p->customers) << c.name;
    EXPECT_EQ(p->customers->at(0).plesk_login, "a") << c.name;
    const SitePlan& s = p->customers->at(0).sites->at(0);
    EXPECT_EQ(s.domain, "d.example") << c.name;
    // Either form passes: the first case has no databases key, the second an empty array.
    EXPECT_TRUE(!s.databases || s.databases->empty()) << c.name;
    EXPECT_EQ(s.redirect_type, 0) << c.name;
  }

  // A plan with nothing but its source is valid; customers stays unset and the time is zero.
  auto empty = DecodePlan(R"({"source":"upload"})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->source, "upload");
  EXPECT_FALSE(empty->customers.has_value());
  EXPECT_TRUE(empty->created_at.is_zero());

  // Forgiveness ends at a wrong type: a missing customers key is accepted, a string in its place
  // fails the whole read, as does text that is not JSON.
  EXPECT_FALSE(DecodePlan(R"({"customers":"many"})"));
  EXPECT_FALSE(DecodePlan("not json"));
}

}  // namespace
}  // namespace zorvik::handlers::imports
