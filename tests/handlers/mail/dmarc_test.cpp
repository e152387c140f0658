// DMARC report collection through the assembled API, and the drain of the
// collector mailboxes into stored reports.

#include <gtest/gtest.h>

#include <limits>

#include <openssl/evp.h>

#include "handlers/mail/mail_auth_fixture.h"
#include "services/mail/dmarc_reports.h"
#include "support/dmarc_samples.h"
#include "worker/lifecycle.h"

namespace zorvik::testing {
namespace {

std::string base64Of(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

class DMARCTest : public MailAuthTest {
 protected:
  int64_t reports(uint64_t domain_id) {
    return scalar("SELECT count(*) FROM dmarc_reports WHERE domain_id = $1", {domain_id});
  }
  std::optional<models::DMARCPolicy> policy(uint64_t domain_id) {
    auto r = db::first(pool(), db::Query<models::DMARCPolicy>().where_eq(
                                   &models::DMARCPolicy::domain_id, domain_id));
    if (!r) return std::nullopt;
    return *r;
  }
  // The attachments the stand-in's drain call hands over, as JSON.
  void drain_answers(const std::vector<std::pair<std::string, std::string>>& files) {
    json::array list;
    for (const auto& [name, bytes] : files)
      list.push_back(json::object{{"filename", name}, {"data_b64", base64Of(bytes)}});
    agent_.on("POST", "/api/v1/email/dmarc-drain",
              {.body = json::serialize(json::object{
                   {"data", json::object{{"attachments", std::move(list)}}}})});
  }
  void drain_once() {
    auto w = services::DMARCDrainWorker(services_->db, services_->resolver);
    w->run_once(CallContext::background());
  }
};

TEST_F(DMARCTest, NeverEnabled) {
  standalone();
  auto o = owner();
  auto d = domain_of(o, "quiet.example.");
  auto r = as(o.auth, "GET", "/domains/" + std::to_string(d.id) + "/dmarc");
  EXPECT_EQ(r.body, R"({"data":{"enabled":false,"rua":"mailto:dmarc@quiet.example","dns_records":[)"
                    R"({"type":"TXT","name":"_dmarc.quiet.example.","value":"v=DMARC1; p=none; )"
                    R"(rua=mailto:dmarc@quiet.example; fo=1"}]},"error":null,"message":"OK"})");
}

TEST_F(DMARCTest, EnableKeepsAStricterPublishedPolicy) {
  standalone();
  auto o = owner();
  auto d = domain_of(o, "strict.example");
  managed_zone(o, "strict.example");
  StandInZone z;
  z.rrsets[{"_dmarc.strict.example.", "TXT"}] = {
      3600, {"\"v=DMARC1; p=reject; sp=quarantine; pct=50; \" \"rua=mailto:owner@strict.example\""}};
  dns_.add_zone("strict.example.", z);
  agent_.on("POST", "/api/v1/email/mailboxes", {});
  const std::string base = "/domains/" + std::to_string(d.id) + "/dmarc";
  const std::string merged =
      "v=DMARC1; p=reject; sp=quarantine; pct=50; "
      "rua=mailto:owner@strict.example,mailto:dmarc@strict.example";

  auto r = as(o.auth, "POST", base + "/enable");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "DMARC-Report-Sammlung aktiviert");
  auto data = data_of(r);
  EXPECT_TRUE(data["enabled"].as_bool());
  EXPECT_EQ(text(data["rua"]), "mailto:dmarc@strict.example");
  EXPECT_EQ(records_of(data["dns_records"]),
            std::vector<std::string>{"TXT _dmarc.strict.example. " + merged});
  EXPECT_EQ(dns_.contents("strict.example.", "_dmarc.strict.example.", "TXT"),
            std::vector<std::string>{"\"" + merged + "\""});
  auto made = agent_calls("POST", "/api/v1/email/mailboxes");
  ASSERT_EQ(made.size(), 1u);
  auto box = json::parse(made[0].body).as_object();
  EXPECT_EQ(text(box["email"]), "dmarc@strict.example");
  EXPECT_EQ(box["quota_mb"].as_int64(), 200);
  EXPECT_EQ(text(box["password"]).size(), 48u);
  EXPECT_EQ(text(box["password"]).find_first_not_of("0123456789abcdef"), std::string::npos);
  auto row = policy(d.id);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->enabled);
  EXPECT_EQ(row->rua, "mailto:dmarc@strict.example");

  // Again, with the mailbox already there: the record does not grow.
  agent_.on("POST", "/api/v1/email/mailboxes",
            {.status = 409, .body = R"({"error":"mailbox already exists"})"});
  r = admin("POST", base + "/enable");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(dns_.contents("strict.example.", "_dmarc.strict.example.", "TXT"),
            std::vector<std::string>{"\"" + merged + "\""});
  EXPECT_NE(text(json_of(r)["data"]).find("pct=50"), std::string::npos);

  // Disable touches only the switch.
  r = as(o.auth, "POST", base + "/disable");
  EXPECT_EQ(r.body, R"({"data":null,"error":null,"message":"DMARC-Report-Sammlung deaktiviert"})");
  r = as(o.auth, "GET", base);
  data = data_of(r);
  EXPECT_FALSE(data["enabled"].as_bool());
  EXPECT_EQ(text(data["rua"]), "mailto:dmarc@strict.example");
  EXPECT_EQ(records_of(data["dns_records"]),
            std::vector<std::string>{"TXT _dmarc.strict.example. " + merged});
  EXPECT_EQ(dns_.contents("strict.example.", "_dmarc.strict.example.", "TXT").size(), 1u);
  EXPECT_EQ(agent_calls("POST", "/api/v1/email/mailboxes").size(), 2u);
}

TEST_F(DMARCTest, EnableWithoutAPublishedRecordOrAManagedZone) {
  standalone();
  auto o = owner();
  auto fresh = domain_of(o, "fresh.example");
  auto outside = domain_of(o, "outside.example");
  managed_zone(o, "fresh.example");
  const std::string monitoring = "v=DMARC1; p=none; rua=mailto:dmarc@fresh.example; fo=1";
  auto r = as(o.auth, "POST", "/domains/" + std::to_string(fresh.id) + "/dmarc/enable");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(dns_.contents("fresh.example.", "_dmarc.fresh.example.", "TXT"),
            std::vector<std::string>{"\"" + monitoring + "\""});

  const size_t patches = calls("PATCH", "/api/v1/dns/");
  // A failing mailbox creation is only logged; the policy is still set.
  agent_.on("POST", "/api/v1/email/mailboxes", {.status = 500, .body = R"({"error":"disk full"})"});
  r = as(o.auth, "POST", "/domains/" + std::to_string(outside.id) + "/dmarc/enable");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(records_of(data_of(r)["dns_records"]),
            std::vector<std::string>{
                "TXT _dmarc.outside.example. v=DMARC1; p=none; rua=mailto:dmarc@outside.example; fo=1"});
  EXPECT_EQ(calls("PATCH", "/api/v1/dns/"), patches);
  EXPECT_TRUE(policy(outside.id));

  // A foreign domain is not touched.
  auto other = owner();
  auto theirs = domain_of(other, "theirs.example");
  EXPECT_EQ(head(as(o.auth, "POST", "/domains/" + std::to_string(theirs.id) + "/dmarc/enable")),
            "404 not_found | Domain nicht gefunden");
  EXPECT_EQ(head(as(o.auth, "GET", "/domains/" + std::to_string(theirs.id) + "/dmarc/reports")),
            "404 not_found | Domain nicht gefunden");
  EXPECT_FALSE(policy(theirs.id));
}

TEST_F(DMARCTest, SplitLayoutCreatesTheCollectorBehindTheGateway) {
  StandInAgent gateway, storage;
  server({.name = "gw1", .hostname = "gw1.example", .agent_url = gateway.url(),
          .agent_token = "tok", .roles = "mail_gateway",
          .agent_tls_fingerprint = gateway.fingerprint(), .active = true});
  auto store = server({.name = "store1", .hostname = "store1.example",
                       .agent_url = storage.url(), .agent_token = "tok", .roles = "mail_storage",
                       .agent_tls_fingerprint = storage.fingerprint(), .active = true});
  auto o = owner();
  auto d = domain_of(o, "split.example");
  ASSERT_TRUE(db::update_id<models::Domain>(pool(), d.id,
                                            {{&models::Domain::mail_server_id, store.id}}));
  auto r = as(o.auth, "POST", "/domains/" + std::to_string(d.id) + "/dmarc/enable");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> on_storage, on_gateway;
  for (const auto& c : ApiTest::calls(storage)) on_storage.push_back(c.method + " " + c.path);
  for (const auto& c : ApiTest::calls(gateway)) on_gateway.push_back(c.method + " " + c.path);
  EXPECT_EQ(on_storage, std::vector<std::string>{"POST /api/v1/mail-storage/mailbox"});
  EXPECT_EQ(on_gateway, (std::vector<std::string>{
                            "POST /api/v1/mail-gateway/virtual-users",
                            "POST /api/v1/mail-gateway/transport-map",
                            "POST /api/v1/mail-gateway/dovecot-proxy-map",
                            "POST /api/v1/mail-gateway/reload",
                        }));
  EXPECT_NE(ApiTest::calls(gateway)[0].body.find("dmarc@split.example"), std::string::npos);
}

TEST_F(DMARCTest, DrainStoresEachReportOnce) {
  standalone();
  auto o = owner();
  auto d = domain_of(o, "shop.example");
  auto off = domain_of(o, "off.example");
  ASSERT_EQ(as(o.auth, "POST", "/domains/" + std::to_string(d.id) + "/dmarc/enable").status, 200);
  ASSERT_EQ(as(o.auth, "POST", "/domains/" + std::to_string(off.id) + "/dmarc/enable").status, 200);
  ASSERT_EQ(as(o.auth, "POST", "/domains/" + std::to_string(off.id) + "/dmarc/disable").status, 200);
  drain_answers({
      {"google.com!shop.example.xml.gz", gzipOf(kReport)},
      {"google.com!shop.example.zip", zipOf({{"note.txt", "x"}, {"r.XML", kReport}})},
      {"plain.xml", kReport},
      {"yahoo.xml", reportWith("yahoo.com", "1234567890")},
      {"other.xml", reportWith("google.com", "other-id")},
      {"brochure.pdf", "%PDF-1.4 not a report"},
      {"bad.xml", "<feedback><record><row><count>abc</count></row></record></feedback>"},
  });
  drain_once();
  auto drained = agent_calls("POST", "/api/v1/email/dmarc-drain");
  ASSERT_EQ(drained.size(), 1u) << "only the enabled policy is drained";
  EXPECT_EQ(json::parse(drained[0].body),
            json::parse(R"({"email":"dmarc@shop.example","limit":200})"));
  EXPECT_EQ(reports(d.id), 3);
  EXPECT_EQ(scalar("SELECT count(*) FROM dmarc_reports WHERE org_name = 'google.com' AND "
                   "report_id = '1234567890' AND total_messages = 8 AND pass_messages = 3 AND "
                   "fail_messages = 5 AND policy = 'reject'"),
            1);
  EXPECT_EQ(scalar("SELECT count(*) FROM dmarc_report_records"), 6);

  // The same mailbox content again: nothing new.
  drain_once();
  EXPECT_EQ(reports(d.id), 3);
  EXPECT_EQ(scalar("SELECT count(*) FROM dmarc_report_records"), 6);

  auto r = as(o.auth, "GET", "/domains/" + std::to_string(d.id) + "/dmarc/reports");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = data_of(r);
  EXPECT_EQ(json::serialize(data["summary"]),
            R"({"reports":3,"total_messages":24,"pass_messages":9,"fail_messages":15})");
  const auto& first = data["reports"].as_array()[0].as_object();
  EXPECT_FALSE(first.contains("dedup_org")) << r.body;
  EXPECT_FALSE(first.contains("dedup_domain")) << r.body;
  ASSERT_EQ(first.at("records").as_array().size(), 2u) << r.body;
  EXPECT_EQ(text(first.at("records").as_array()[0].at("source_ip")), "203.0.113.5");
}

TEST_F(DMARCTest, ReportsShowTheNewestHundred) {
  standalone();
  auto o = owner();
  auto d = domain_of(o, "many.example");
  auto parsed = services::ParseDMARCReport(kReport);
  ASSERT_TRUE(parsed);
  for (int i = 0; i < 150; ++i) {
    auto p = *parsed;
    p.ReportID = "r" + std::to_string(i);
    p.DateBegin = 1700000000 + i * 86400;
    p.Records.resize(i % 2 == 0 ? 1 : 0);
    ASSERT_TRUE(services::storeDMARCReport(pool(), d.id, p));
    ASSERT_FALSE(services::storeDMARCReport(pool(), d.id, p)) << "a repeat is no new report";
  }
  auto r = admin("GET", "/domains/" + std::to_string(d.id) + "/dmarc/reports");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = data_of(r);
  const auto& list = data["reports"].as_array();
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(text(list[0].at("report_id")), "r149");
  EXPECT_EQ(text(list[99].at("report_id")), "r50");
  // Even reports carry the passing record (3 messages), odd ones none.
  EXPECT_EQ(json::serialize(data["summary"]),
            R"({"reports":100,"total_messages":150,"pass_messages":150,"fail_messages":0})");
  EXPECT_FALSE(list[0].as_object().contains("records"));
  EXPECT_EQ(list[1].at("records").as_array().size(), 1u);

  auto empty = domain_of(o, "none.example");
  r = admin("GET", "/domains/" + std::to_string(empty.id) + "/dmarc/reports");
  EXPECT_EQ(r.body, R"({"data":{"reports":[],"summary":{"reports":0,"total_messages":0,)"
                    R"("pass_messages":0,"fail_messages":0}},"error":null,"message":"OK"})");
}

TEST_F(DMARCTest, CountsNoTotalCanHoldAreNoReport) {
  standalone();
  auto o = owner();
  auto d = domain_of(o, "counts.example");
  auto parsed = services::ParseDMARCReport(kReport);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->Records.size(), 2u);
  constexpr int64_t kTop = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t first, second;
  } refused[] = {{kTop, 1}, {kTop / 2 + 1, kTop / 2 + 1}, {-3, 5}};
  for (const auto& c : refused) {
    auto p = *parsed;
    p.ReportID = "bad " + std::to_string(c.first) + " " + std::to_string(c.second);
    p.Records[0].Count = c.first;
    p.Records[1].Count = c.second;
    EXPECT_FALSE(services::storeDMARCReport(pool(), d.id, p)) << c.first << " + " << c.second;
  }
  EXPECT_EQ(reports(d.id), 0);

  // Two reports that each fit: the summary stops at the top, never wraps.
  for (std::string id : {"big-1", "big-2"}) {
    auto p = *parsed;
    p.ReportID = id;
    p.Records[0].Count = kTop - 10;
    p.Records[1].Count = 10;
    ASSERT_TRUE(services::storeDMARCReport(pool(), d.id, p)) << id;
  }
  auto r = admin("GET", "/domains/" + std::to_string(d.id) + "/dmarc/reports");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = data_of(r);
  EXPECT_EQ(data["summary"].at("total_messages").as_int64(), kTop);
}

TEST_F(DMARCTest, RecordsTheTableRefusesCostOnlyThemselves) {
  standalone();
  auto o = owner();
  auto d = domain_of(o, "long.example");
  auto parsed = services::ParseDMARCReport(kReport);
  ASSERT_TRUE(parsed);
  parsed->Records[0].Disposition = std::string(40, 'x');  // the column holds 16
  EXPECT_TRUE(services::storeDMARCReport(pool(), d.id, *parsed));
  EXPECT_EQ(scalar("SELECT count(*) FROM dmarc_report_records"), 1);
  EXPECT_EQ(scalar("SELECT total_messages FROM dmarc_reports"), 8);
  // A report id the table cannot hold: no report at all.
  parsed->ReportID = std::string(300, 'r');
  EXPECT_FALSE(services::storeDMARCReport(pool(), d.id, *parsed));
  EXPECT_EQ(reports(d.id), 1);
}

}  // namespace
}  // namespace zorvik::testing
