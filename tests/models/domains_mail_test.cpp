// Domain, DNS and mail records against a real server: what insert fills in,
// which keys are unique, what their JSON shows and hides.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "db/record.h"
#include "db/schema.h"
#include "json/json.h"
#include "models/domains.h"
#include "models/mail.h"
#include "support/pg.h"

namespace zorvik::testing {
namespace {

using namespace models;

// Dereferences the parse result without checking it, so pass only well-formed RFC 3339 literals.
Time at(const char* rfc3339) { return *Time::parse_rfc3339(rfc3339); }

// Fixture that rebuilds the domain, DNS and mail tables before each test. Only these tables are
// created here, and the tests use site, customer and domain ids that have no row behind them.
class DomainsMailTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // One statement drops the whole group. A table missing from this list would keep its rows from
    // test to test and upset the unique key test, which expects to find exactly one row in each
    // table it counts.
    ASSERT_TRUE(pool().exec_script(
        "DROP TABLE IF EXISTS domains, domain_aliases, subdomains, dns_zones, dns_templates, "
        "dns_template_records, mailboxes, forwarders, catch_alls, domain_spam_settings, "
        "dmarc_policies, dmarc_reports, dmarc_report_records, mtasts_policies, tls_rpt_policies, "
        "mail_abuse_events"));
    auto s = db::sync_schema(pool(), kModels);
    ASSERT_TRUE(s) << s.error().message();
  }

  // Kept as a static member because both SetUp and the repeated sync test need the same list. A
  // new model goes in here and its table in the DROP statement above.
  static inline const db::Model* const kModels[] = {
      &db::model<Domain>(),           &db::model<DomainAlias>(),
      &db::model<Subdomain>(),        &db::model<DNSZone>(),
      &db::model<DNSTemplate>(),      &db::model<DNSTemplateRecord>(),
      &db::model<Mailbox>(),          &db::model<Forwarder>(),
      &db::model<CatchAll>(),         &db::model<DomainSpamSettings>(),
      &db::model<DMARCPolicy>(),      &db::model<DMARCReport>(),
      &db::model<DMARCReportRecord>(), &db::model<MTASTSPolicy>(),
      &db::model<TLSRPTPolicy>(),     &db::model<MailAbuseEvent>(),
  };

  // Runs a query whose first column is a boolean and whose $1 is the row id. A failed query is
  // reported and then counts as false, so the result is not touched after an error.
  bool is_null(db::Sql sql, uint64_t id) {
    auto r = pool().exec(sql, {id});
    EXPECT_TRUE(r) << r.error().message();
    return r && r->get<bool>(0, 0);
  }
};

TEST_F(DomainsMailTest, SyncingAgainChangesNothingAndSucceeds) {
  // Declared defaults must read back in the form the server shows them
  // ('' for text, 15 for decimal), or every start would alter the columns.
  auto s = db::sync_schema(pool(), kModels);
  ASSERT_TRUE(s) << s.error().message();
  // The server shows a default as expression text, which may carry quotes or a cast, so it is
  // normalized before it is compared with the declared 15.
  auto defaults = pool().exec(
      "SELECT column_default FROM information_schema.columns "
      "WHERE table_name = 'domain_spam_settings' AND column_name = 'reject_threshold'");
  ASSERT_TRUE(defaults);
  // Fatal on purpose: reading row 0 below is valid only if the column was found.
  ASSERT_EQ(defaults->size(), 1);
  EXPECT_EQ(db::normalize_default(defaults->get<std::string>(0, 0)), "15");
  // The filled-in domain name is no column.
  auto cols = pool().exec(
      "SELECT count(*) FROM information_schema.columns "
      "WHERE table_name = 'domain_spam_settings' AND column_name = 'domain_name'");
  ASSERT_TRUE(cols);
  // count(*) returns one row even when nothing matches, so a missing column reads as 0 and not as
  // an empty result.
  EXPECT_EQ(cols->get<int64_t>(0, 0), 0);
}

// Follows a domain through insert, where defaults and NULLs are filled in, and then through JSON,
// where optional fields appear only once they are set.
TEST_F(DomainsMailTest, DomainInsertTakesDefaultsAndSendsOnlyWhatIsSet) {
  Domain d{.customer_id = 3, .name = "example.com"};
  auto s = db::insert(pool(), d);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(d.status, "active");
  // The record was inserted with no redirect type, so 301 comes from the default; the record shown
  // further down sets 302 itself.
  EXPECT_EQ(d.redirect_type, 301);
  EXPECT_TRUE(d.mail_enabled);
  EXPECT_FALSE(d.is_alias);
  EXPECT_EQ(d.redirect_url, "");
  EXPECT_FALSE(d.site_id.has_value());
  EXPECT_FALSE(d.created_at.is_zero());
  // Both times must be the same instant on a new row, not two separate readings of the clock.
  EXPECT_EQ(d.created_at, d.updated_at);

  // A site of 0 is no site: written NULL so the site key can hold.
  Domain zero_site{.customer_id = 3, .site_id = 0, .name = "zero.example"};
  ASSERT_TRUE(db::insert(pool(), zero_site));
  // Asked of the database directly, since the question is what the column holds and not how the
  // record presents it.
  EXPECT_TRUE(is_null("SELECT site_id IS NULL FROM domains WHERE id = $1", zero_site.id));
  Domain with_site{.customer_id = 3, .site_id = 12, .name = "site.example"};
  ASSERT_TRUE(db::insert(pool(), with_site));
  // The counterpart to the zero case: a real site id is stored unchanged. The dereference relies
  // on the row having just been inserted.
  EXPECT_EQ(*db::find<Domain>(pool(), with_site.id)->site_id, 12u);

  // Without a customer the row is refused, not stored under customer 0.
  Domain orphan{.name = "orphan.example"};
  EXPECT_FALSE(db::insert(pool(), orphan));

  // Never inserted, so the id and both times are fixed and the whole output can be compared as one
  // literal.
  Domain shown{.id = 9, .subscription_id = 4, .customer_id = 3, .name = "shown.example",
               .status = "redirect", .redirect_url = "https://target.example/",
               .redirect_type = 302, .mail_enabled = true};
  shown.created_at = at("2026-05-06T07:08:09.5Z");
  shown.updated_at = at("2026-05-06T07:08:10Z");
  // The site, IP address, certificate expiry and mail server are unset and have no key, whereas
  // the empty catch-all address is a plain string and is sent as "".
  EXPECT_EQ(json::encode(shown),
            "{\"id\":9,\"subscription_id\":4,\"customer_id\":3,\"name\":\"shown.example\","
            "\"status\":\"redirect\",\"ssl_enabled\":false,\"ssl_wildcard\":false,"
            "\"webmail_enabled\":false,\"mail_host_enabled\":false,\"is_alias\":false,"
            "\"redirect_url\":\"https://target.example/\",\"redirect_type\":302,"
            "\"mail_enabled\":true,\"catch_all_email\":\"\","
            "\"created_at\":\"2026-05-06T07:08:09.5Z\",\"updated_at\":\"2026-05-06T07:08:10Z\"}");
  shown.site_id = 5;
  shown.ip_address_id = 6;
  shown.ssl_expiry = at("2027-01-01T00:00:00Z");
  shown.mail_server_id = 7;
  const std::string out = json::encode(shown);
  // Each fragment includes the neighbouring keys, so it proves where the optional key stands as
  // well as that it is present.
  EXPECT_NE(out.find("\"customer_id\":3,\"site_id\":5,\"ip_address_id\":6,\"name\""),
            std::string::npos) << out;
  EXPECT_NE(out.find("\"ssl_wildcard\":false,\"ssl_expiry\":\"2027-01-01T00:00:00Z\","),
            std::string::npos) << out;
  EXPECT_NE(out.find("\"mail_enabled\":true,\"mail_server_id\":7,\"catch_all_email\""),
            std::string::npos) << out;
}

TEST_F(DomainsMailTest, SubdomainsAndZonesTakeTheirDefaults) {
  // The php version and the active flag are left out, so the values checked below can only be
  // defaults.
  Subdomain sub{.domain_id = 1, .site_id = 2, .subscription_id = 3, .customer_id = 4,
                .name = "blog", .full_name = "blog.example.com",
                .document_root = "/var/www/blog"};
  auto s = db::insert(pool(), sub);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(sub.php_version, "8.4");
  EXPECT_TRUE(sub.active);
  // A subdomain is always served from a site.
  Subdomain homeless{.domain_id = 1, .subscription_id = 3, .customer_id = 4, .name = "x",
                     .full_name = "x.example.com", .document_root = "/"};
  // A domain with site 0 is stored with NULL, but a subdomain without a site is refused, so its
  // site column has to reject what the domain's accepts.
  EXPECT_FALSE(db::insert(pool(), homeless));

  DNSZone z{.customer_id = 4, .zone_name = "example.com."};
  ASSERT_TRUE(db::insert(pool(), z));
  EXPECT_EQ(z.kind, "Native");
  EXPECT_FALSE(z.server_id.has_value());
  // insert filled in the real time; fixed values replace it in memory so that the text below can
  // be exact.
  z.created_at = at("2026-01-02T03:04:05Z");
  z.updated_at = z.created_at;
  // The id is assigned on insert, so it is spliced into the expected text instead of being written
  // as a number.
  const std::string id = std::to_string(z.id);
  // The two kinds of empty id differ here: an unset subscription is sent as 0, while an unset
  // server has no key.
  EXPECT_EQ(json::encode(z),
            "{\"id\":" + id + ",\"subscription_id\":0,\"customer_id\":4,"
            "\"zone_name\":\"example.com.\",\"kind\":\"Native\",\"transfer_enabled\":false,"
            "\"created_at\":\"2026-01-02T03:04:05Z\",\"updated_at\":\"2026-01-02T03:04:05Z\"}")
      << "empty server, masters, name server and transfer lists are left out";
  z.server_id = 8;
  z.masters = "192.0.2.1";
  z.allow_axfr = "192.0.2.2";
  const std::string out = json::encode(z);
  EXPECT_NE(out.find("\"customer_id\":4,\"server_id\":8,\"zone_name\""), std::string::npos) << out;
  // Masters now stands between kind and the transfer flag, and nothing stands between allow_axfr
  // and created_at, so lists that are still empty stay out.
  EXPECT_NE(out.find("\"kind\":\"Native\",\"masters\":\"192.0.2.1\",\"transfer_enabled\":false,"
                     "\"allow_axfr\":\"192.0.2.2\",\"created_at\""),
            std::string::npos)
      << out;
}

TEST_F(DomainsMailTest, DnsTemplateSendsItsRecordsOnlyWhenLoaded) {
  DNSTemplate t{.name = "Standard", .description = "default records"};
  ASSERT_TRUE(db::insert(pool(), t));
  EXPECT_FALSE(t.is_default);
  DNSTemplateRecord mx{.template_id = t.id, .name = "@", .type = "MX",
                       .content = "mail.{domain}"};
  auto s = db::insert(pool(), mx);
  ASSERT_TRUE(s) << s.error().message();
  // No ttl was given, so 3600 is the default; the second record gives 300, and the JSON below
  // shows that it was kept.
  EXPECT_EQ(mx.ttl, 3600);
  EXPECT_EQ(mx.priority, 0);
  DNSTemplateRecord a{.template_id = t.id, .name = "www", .type = "A", .ttl = 300,
                      .content = "{ip}"};
  ASSERT_TRUE(db::insert(pool(), a));

  // find fetches the template row alone. Its records stay empty until the caller loads them, and
  // the first JSON below therefore has no records key.
  auto plain = db::find<DNSTemplate>(pool(), t.id);
  ASSERT_TRUE(plain);
  plain->created_at = at("2026-02-03T04:05:06.123Z");
  plain->updated_at = at("2026-02-03T04:05:06Z");
  const std::string id = std::to_string(t.id);
  EXPECT_EQ(json::encode(*plain),
            "{\"id\":" + id + ",\"name\":\"Standard\",\"description\":\"default records\","
            "\"is_default\":false,\"created_at\":\"2026-02-03T04:05:06.123Z\","
            "\"updated_at\":\"2026-02-03T04:05:06Z\"}");

  // The order matters because the expected text lists the MX record first, and without ORDER BY
  // the server may return rows in any order.
  auto recs = db::list(pool(), db::Query<DNSTemplateRecord>()
                                   .where_eq(&DNSTemplateRecord::template_id, t.id)
                                   .order_by(&DNSTemplateRecord::id));
  ASSERT_TRUE(recs);
  plain->records = *recs;
  const std::string ids[] = {std::to_string(mx.id), std::to_string(a.id)};
  // The loaded records appear between is_default and created_at, each with its own id and the id
  // of the template.
  EXPECT_EQ(json::encode(*plain),
            "{\"id\":" + id + ",\"name\":\"Standard\",\"description\":\"default records\","
            "\"is_default\":false,\"records\":["
            "{\"id\":" + ids[0] + ",\"template_id\":" + id + ",\"name\":\"@\",\"type\":\"MX\","
            "\"ttl\":3600,\"priority\":0,\"content\":\"mail.{domain}\"},"
            "{\"id\":" + ids[1] + ",\"template_id\":" + id + ",\"name\":\"www\",\"type\":\"A\","
            "\"ttl\":300,\"priority\":0,\"content\":\"{ip}\"}],"
            "\"created_at\":\"2026-02-03T04:05:06.123Z\",\"updated_at\":\"2026-02-03T04:05:06Z\"}");
}

// The sealed password must survive storage yet never appear in JSON, and it must not be accepted
// from JSON either.
TEST_F(DomainsMailTest, MailboxDefaultsAndHiddenPassword) {
  Mailbox m{.customer_id = 2, .email = "info@example.com", .domain = "example.com",
            .password_enc = "v1:sealed"};
  auto s = db::insert(pool(), m);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(m.quota_mb, 512);  // 0 on insert takes the default
  EXPECT_EQ(m.used_mb, 0);
  EXPECT_TRUE(m.active);
  EXPECT_FALSE(m.sending_suspended);
  EXPECT_FALSE(m.autoresponder_enabled);
  // No subscription is NULL, which the subscription key lets through.
  EXPECT_TRUE(is_null("SELECT subscription_id IS NULL FROM mailboxes WHERE id = $1", m.id));

  auto back = db::find<Mailbox>(pool(), m.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->password_enc, "v1:sealed");  // stored, only never sent
  back->created_at = at("2026-03-04T05:06:07Z");
  back->updated_at = back->created_at;
  const std::string id = std::to_string(m.id);
  // Unlike the optional ids of a domain, the unset autoresponder times are sent as null. The text
  // goes straight from domain to quota_mb, with no password_enc anywhere.
  EXPECT_EQ(json::encode(*back),
            "{\"id\":" + id + ",\"subscription_id\":0,\"customer_id\":2,"
            "\"email\":\"info@example.com\",\"domain\":\"example.com\",\"quota_mb\":512,"
            "\"used_mb\":0,\"active\":true,\"sending_suspended\":false,"
            "\"created_at\":\"2026-03-04T05:06:07Z\",\"updated_at\":\"2026-03-04T05:06:07Z\","
            "\"autoresponder_enabled\":false,\"autoresponder_subject\":\"\","
            "\"autoresponder_body\":\"\",\"autoresponder_start_at\":null,"
            "\"autoresponder_end_at\":null}");

  // A request body cannot set the stored secret through the record.
  auto bound = json::bind<Mailbox>(R"({"email":"x@example.com","password_enc":"forged"})");
  // The hidden key does not make binding fail; it is ignored, and the rest of the body is still
  // used.
  ASSERT_TRUE(bound) << bound.error().message();
  // Shows that the body really was read, so the empty password below is not just the result of an
  // empty record.
  EXPECT_EQ(bound->email, "x@example.com");
  EXPECT_EQ(bound->password_enc, "");
}

TEST_F(DomainsMailTest, PerDomainSettingsTakeTheirDefaults) {
  // The name is given although it is not stored, to check that insert neither trips over it nor
  // clears it.
  DomainSpamSettings spam{.domain_id = 5, .domain_name = "example.com"};
  auto s = db::insert(pool(), spam);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_DOUBLE_EQ(spam.reject_threshold, 15);
  EXPECT_DOUBLE_EQ(spam.greylist_threshold, 4);
  EXPECT_DOUBLE_EQ(spam.add_header_threshold, 6);
  EXPECT_TRUE(spam.greylist_enabled);
  EXPECT_FALSE(spam.upstream_antispam);
  EXPECT_EQ(spam.domain_name, "example.com");  // kept, though no column
  spam.created_at = at("2026-04-05T06:07:08Z");
  spam.updated_at = spam.created_at;
  // Changed in memory only at first, so the JSON check sees a fraction beside whole numbers: 4.5
  // keeps its digit, while 15 and 6 are written without a decimal point.
  spam.greylist_threshold = 4.5;
  const std::string id = std::to_string(spam.id);
  EXPECT_EQ(json::encode(spam),
            "{\"id\":" + id + ",\"domain_id\":5,\"domain_name\":\"example.com\","
            "\"reject_threshold\":15,\"greylist_threshold\":4.5,\"add_header_threshold\":6,"
            "\"whitelist_senders\":\"\",\"blacklist_senders\":\"\",\"greylist_enabled\":true,"
            "\"upstream_antispam\":false,\"created_at\":\"2026-04-05T06:07:08Z\","
            "\"updated_at\":\"2026-04-05T06:07:08Z\"}");
  // Fractions survive the decimal column.
  ASSERT_TRUE(db::save(pool(), spam));
  // Read back from the table, since the record in memory would show 4.5 even if the column had
  // rounded it.
  EXPECT_DOUBLE_EQ(db::find<DomainSpamSettings>(pool(), spam.id)->greylist_threshold, 4.5);

  MTASTSPolicy sts{.domain_id = 5};
  // Domain 5 already has spam settings; the policy is accepted because each kind of setting has
  // its own table and its own unique key.
  ASSERT_TRUE(db::insert(pool(), sts));
  EXPECT_EQ(sts.mode, "testing");
  EXPECT_EQ(sts.max_age, 604800);
  EXPECT_FALSE(sts.enabled);
  // 256 characters, one more than fits. The domain has no DMARC policy yet, so a duplicate key
  // cannot be what refuses the row.
  DMARCPolicy dmarc{.domain_id = 5, .rua = std::string(256, 'r')};
  EXPECT_FALSE(db::insert(pool(), dmarc)) << "rua is at most 255 characters";
}

TEST_F(DomainsMailTest, DmarcReportHidesItsDedupKeysAndSendsLoadedRows) {
  // The organisation is held twice: org_name as it is shown and dedup_org as the key. The test
  // sets both itself, so nothing here depends on one being derived from the other.
  DMARCReport r{.domain_id = 5, .org_name = "Receiver", .org_email = "dmarc@receiver.example",
                .report_id = "r-1", .dedup_domain = 5, .dedup_org = "receiver",
                .policy = "reject", .date_begin = at("2026-06-01T00:00:00Z"),
                .date_end = at("2026-06-02T00:00:00Z"), .total_messages = 3,
                .pass_messages = 3};
  auto s = db::insert(pool(), r);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(r.fail_messages, 0);
  // The two report_id members differ: in the report it is the sender's text "r-1", in this row it
  // is the number of the stored report.
  DMARCReportRecord row{.report_id = r.id, .source_ip = "2001:db8::1", .disposition = "none",
                        .dkim_result = "pass", .spf_result = "pass",
                        .header_from = "example.com"};
  ASSERT_TRUE(db::insert(pool(), row));
  EXPECT_EQ(row.count, 0);

  auto back = db::find<DMARCReport>(pool(), r.id);
  ASSERT_TRUE(back);
  // Checked on the record because the JSON below leaves both keys out; they are stored, only not
  // sent.
  EXPECT_EQ(back->dedup_domain, 5u);
  EXPECT_EQ(back->dedup_org, "receiver");
  back->created_at = at("2026-06-03T00:00:00Z");
  const std::string id = std::to_string(r.id);
  // Left without its closing brace so that both expected texts can build on it, one ending at once
  // and the other going on with the records.
  const std::string head =
      "{\"id\":" + id + ",\"domain_id\":5,\"org_name\":\"Receiver\","
      "\"org_email\":\"dmarc@receiver.example\",\"report_id\":\"r-1\",\"policy\":\"reject\","
      "\"date_begin\":\"2026-06-01T00:00:00Z\",\"date_end\":\"2026-06-02T00:00:00Z\","
      "\"total_messages\":3,\"pass_messages\":3,\"fail_messages\":0,"
      "\"created_at\":\"2026-06-03T00:00:00Z\"";
  EXPECT_EQ(json::encode(*back), head + "}");
  // Loaded rows follow created_at, at the end of the report, whereas a DNS template places its
  // records before the timestamps.
  back->records.push_back(row);
  EXPECT_EQ(json::encode(*back),
            head + ",\"records\":[{\"id\":" + std::to_string(row.id) + ",\"report_id\":" + id +
                ",\"source_ip\":\"2001:db8::1\",\"count\":0,\"disposition\":\"none\","
                "\"dkim_result\":\"pass\",\"spf_result\":\"pass\","
                "\"header_from\":\"example.com\",\"spf_domain\":\"\",\"dkim_domain\":\"\"}]}");

  // The same report from another organisation is a different report.
  DMARCReport other = r;
  // The copy still carries the id of the stored report; zero makes it a new row.
  other.id = 0;
  // Domain and report id stay equal, so acceptance shows that dedup_org is part of the unique key.
  other.dedup_org = "other";
  ASSERT_TRUE(db::insert(pool(), other));
}

// Every key that the tables hold once: the second row is refused as a
// unique violation and the first stays as it was.
TEST_F(DomainsMailTest, UniqueKeysRefuseASecondRow) {
  // One unique key to try: a label for messages, an insert that can be repeated, and a query that
  // counts the rows of its table.
  struct Case {
    const char* what;
    // Each call builds its record afresh. Reusing one record would carry the id from the first
    // insert into the second, and the clash might then be on the id instead of the key under test.
    std::function<Status()> insert;
    db::Sql count_sql;
  };
  // Each case has a table of its own, so the order does not matter and each count starts from
  // zero. The lambdas capture nothing, so they can call pool() only because it needs no fixture
  // object.
  const Case cases[] = {
      {"domain name",
       [] {
         Domain d{.customer_id = 1, .name = "dup.example"};
         return db::insert(pool(), d);
       },
       "SELECT count(*) FROM domains"},
      {"alias name",
       [] {
         DomainAlias a{.domain_id = 1, .subscription_id = 1, .customer_id = 1,
                       .name = "alias.example"};
         return db::insert(pool(), a);
       },
       "SELECT count(*) FROM domain_aliases"},
      {"subdomain host name",
       [] {
         // Both the label and the full name repeat in the second insert; the check after the loop
         // shows which of the two is the key.
         Subdomain s{.domain_id = 1, .site_id = 1, .subscription_id = 1, .customer_id = 1,
                     .name = "a", .full_name = "a.dup.example", .document_root = "/"};
         return db::insert(pool(), s);
       },
       "SELECT count(*) FROM subdomains"},
      {"zone name",
       [] {
         DNSZone z{.customer_id = 1, .zone_name = "dup.example."};
         return db::insert(pool(), z);
       },
       "SELECT count(*) FROM dns_zones"},
      {"template name",
       [] {
         DNSTemplate t{.name = "Standard"};
         return db::insert(pool(), t);
       },
       "SELECT count(*) FROM dns_templates"},
      {"mailbox address",
       [] {
         Mailbox m{.customer_id = 1, .email = "a@dup.example", .domain = "dup.example"};
         return db::insert(pool(), m);
       },
       "SELECT count(*) FROM mailboxes"},
      {"forwarder source",
       [] {
         Forwarder f{.customer_id = 1, .source = "f@dup.example", .destination = "x@else.example"};
         return db::insert(pool(), f);
       },
       "SELECT count(*) FROM forwarders"},
      {"catch-all domain",
       [] {
         CatchAll c{.customer_id = 1, .domain = "dup.example", .destination = "x@else.example"};
         return db::insert(pool(), c);
       },
       "SELECT count(*) FROM catch_alls"},
      {"spam settings of a domain",
       [] {
         // Keyed by domain alone: no other field is given, so the second row differs from the
         // first in nothing but its id and times.
         DomainSpamSettings s{.domain_id = 7};
         return db::insert(pool(), s);
       },
       "SELECT count(*) FROM domain_spam_settings"},
      {"DMARC policy of a domain",
       [] {
         DMARCPolicy p{.domain_id = 7};
         return db::insert(pool(), p);
       },
       "SELECT count(*) FROM dmarc_policies"},
      {"MTA-STS policy of a domain",
       [] {
         MTASTSPolicy p{.domain_id = 7};
         return db::insert(pool(), p);
       },
       "SELECT count(*) FROM mtasts_policies"},
      {"TLS-RPT policy of a domain",
       [] {
         TLSRPTPolicy p{.domain_id = 7};
         return db::insert(pool(), p);
       },
       "SELECT count(*) FROM tls_rpt_policies"},
      {"DMARC report of one domain and organisation",
       [] {
         // The dedup fields must be filled in here, as they make up the key together with the
         // report id; org_name can stay empty.
         DMARCReport r{.domain_id = 7, .report_id = "rep-9", .dedup_domain = 7,
                       .dedup_org = "org"};
         return db::insert(pool(), r);
       },
       "SELECT count(*) FROM dmarc_reports"},
  };
  for (const Case& c : cases) {
    // Adds the label to each failure inside the loop, since the line number is the same for all
    // cases.
    SCOPED_TRACE(c.what);
    auto first = c.insert();
    // The first insert must succeed, or a refusal of the second would prove nothing about
    // uniqueness. A failure here ends the whole test, so later cases do not run.
    ASSERT_TRUE(first) << first.error().message();
    auto second = c.insert();
    ASSERT_FALSE(second);
    // A missing required value would also refuse the row, so the kind of error is checked and not
    // just the failure.
    EXPECT_TRUE(db::is_unique_violation(second.error())) << second.error().message();
    auto n = pool().exec(c.count_sql);
    ASSERT_TRUE(n);
    // One row means that the refused insert added nothing and did not remove the first.
    EXPECT_EQ(n->get<int64_t>(0, 0), 1);
  }

  // Labels repeat across domains; only the whole host name is unique.
  Subdomain other{.domain_id = 2, .site_id = 2, .subscription_id = 1, .customer_id = 1,
                  .name = "a", .full_name = "a.other.example", .document_root = "/"};
  // The label "a" is already stored for a.dup.example; a.other.example shares only that label and
  // must be accepted.
  EXPECT_TRUE(db::insert(pool(), other));
}

}  // namespace
}  // namespace zorvik::testing
