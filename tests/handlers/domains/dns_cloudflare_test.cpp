// The Cloudflare mirror through the assembled API: linking a zone, the
// manual sync with its answers, and the push after a record patch, against
// the stand-in DNS agent and a Cloudflare stand-in.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "handlers/domains/dns_fixture.h"
#include "services/settings/credentials.h"
#include "support/log_capture.h"
#include "support/public_dns_stand_ins.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kToken = "cf-secret";

class CloudflareMirrorTest : public DNSTest {
 protected:
  void SetUp() override {
    env_["CLOUDFLARE_API_URL"] = cf_.url();
    env_["CLOUDFLARE_CA_FILE"] = cf_.ca_file();
    DNSTest::SetUp();
  }
  // The token as the general settings write stores it: sealed.
  void store_token() {
    // Sealed with the test secret key, so the panel has to open it before use; a sync test
    // compares the Authorization header with the plain token.
    auto sealed = services::SealPanelCredential(test_secret_key(), kToken);
    ASSERT_TRUE(sealed);
    set_setting("cloudflare_api_token", *sealed);
  }
  // A zone on the stand-in DNS server and its row, linked when cf_id is set.
  models::DNSZone linked_zone(std::string cf_id = "cfzone1") {
    StandInZone z;
    z.rrsets[{"example.com.", "A"}] = {300, {"203.0.113.5"}};
    // The mirror leaves this record set out: with creates failing, the sync counts one failure,
    // the CNAME's, and none for NS.
    z.rrsets[{"example.com.", "NS"}] = {3600, {"ns1.example.net."}};
    z.rrsets[{"www.example.com.", "CNAME"}] = {300, {"example.com."}};
    dns_.add_zone("example.com.", z);
    auto row = zone_row(h_.customer().id, "example.com");
    if (!cf_id.empty()) {
      EXPECT_TRUE(db::update_id<models::DNSZone>(pool(), row.id,
                                                 {{&models::DNSZone::cloudflare_zone_id, cf_id}}));
    }
    // The row was read before the link was written, so its cloudflare_zone_id is out of date.
    // Callers use its id.
    return row;
  }
  std::string zone_path(const models::DNSZone& z) { return "/dns/zones/" + std::to_string(z.id); }

  // Knows a single zone, cfzone1, which is also the default link of linked_zone(); another id gets
  // a routing error.
  StandInCloudflare cf_{"cfzone1", std::string(kToken)};
};

TEST_F(CloudflareMirrorTest, LinkStoresTheIdAsSent) {
  auto z = linked_zone("");
  // The spaces around the id must survive: it is stored untrimmed.
  auto r = admin("PUT", zone_path(z) + "/cloudflare", R"({"cloudflare_zone_id":" abc "})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = json_of(r);
  EXPECT_TRUE(o["data"].is_null());
  EXPECT_EQ(text(o["message"]), "OK");
  EXPECT_EQ(db::find<models::DNSZone>(pool(), z.id)->cloudflare_zone_id, " abc ");
  // An empty id is valid and removes the link.
  EXPECT_EQ(admin("PUT", zone_path(z) + "/cloudflare", R"({"cloudflare_zone_id":""})").status, 200);
  EXPECT_EQ(db::find<models::DNSZone>(pool(), z.id)->cloudflare_zone_id, "");

  expect_plain(admin("PUT", "/dns/zones/x/cloudflare", "{}"), 400, "invalid id", "Bad Request");
  expect_plain(admin("PUT", "/dns/zones/999/cloudflare", "{}"), 404, "zone not found", "Not Found");
  // A number in place of the string is refused with 400, not converted.
  auto bad = admin("PUT", zone_path(z) + "/cloudflare", R"({"cloudflare_zone_id":5})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(text(json_of(bad)["message"]), "Bad Request");
  // Administrators only.
  auto cust = owner();
  EXPECT_EQ(as(cust.auth, "PUT", "/admin" + zone_path(z) + "/cloudflare", "{}").status, 403);
  // Linking writes the row and does not contact Cloudflare to check the id.
  EXPECT_TRUE(cf_.calls().empty());
}

TEST_F(CloudflareMirrorTest, SyncAnswersInOrder) {
  // No DNS server: 503 before anything else.
  expect_plain(admin("POST", "/dns/zones/1/cloudflare-sync"), 503, "no dns server configured",
               "Kein DNS-Server konfiguriert");
  // From here a DNS server exists, and each step removes one obstacle to reach the next check:
  // zone id, zone row, link, token, DNS data, Cloudflare. Reordering the steps would hide the
  // later answers behind the earlier ones.
  use_stand_in();
  expect_plain(admin("POST", "/dns/zones/abc/cloudflare-sync"), 400, "invalid id", "Bad Request");
  expect_plain(admin("POST", "/dns/zones/999/cloudflare-sync"), 404, "zone not found",
               "Not Found");
  // No token is stored yet either, so this answer shows that the link is checked before the token.
  auto unlinked = zone_row(h_.customer().id, "unlinked.example");
  expect_plain(admin("POST", zone_path(unlinked) + "/cloudflare-sync"), 400,
               "no cloudflare zone id configured", "Kein Cloudflare Zone-ID konfiguriert");
  auto z = linked_zone();
  expect_plain(admin("POST", zone_path(z) + "/cloudflare-sync"), 400,
               "no cloudflare api token configured",
               "Kein Cloudflare API-Token konfiguriert. Bitte zuerst unter Einstellungen → DNS "
               "konfigurieren.");
  store_token();
  // A row whose zone the DNS server lacks.
  auto orphan = zone_row(h_.customer().id, "orphan.example");
  ASSERT_TRUE(db::update_id<models::DNSZone>(pool(), orphan.id,
                                             {{&models::DNSZone::cloudflare_zone_id, "cfzone1"}}));
  // Link and token are in place, so the failure comes from reading the zone at the DNS server.
  auto r = admin("POST", zone_path(orphan) + "/cloudflare-sync");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_TRUE(text(json_of(r)["error"]).starts_with("PowerDNS error: ")) << r.body;
  // A Cloudflare zone the token cannot reach.
  ASSERT_TRUE(db::update_id<models::DNSZone>(pool(), z.id,
                                             {{&models::DNSZone::cloudflare_zone_id, "other"}}));
  expect_plain(admin("POST", zone_path(z) + "/cloudflare-sync"), 500,
               "list cloudflare records: cloudflare API: Could not route to "
               "/client/v4/zones/other/dns_records",
               "Cloudflare-Sync fehlgeschlagen");
  // Both failed syncs stopped while reading their records, before creating anything.
  EXPECT_TRUE(cf_.calls_of("POST").empty());
}

TEST_F(CloudflareMirrorTest, SyncAppliesTheDiffCountsFailuresAndKeepsSRV) {
  // Created before the requests so that it catches what the sync logs.
  LogCapture logs;
  use_stand_in();
  store_token();
  auto z = linked_zone();
  // The DNS zone has no SRV record, yet this one has to survive the sync, unlike the stale A
  // record below, which is deleted.
  cf_.add({.type = "SRV", .name = "_sip._tcp.example.com", .content = "1 1 5060 sip.example.com"});
  cf_.add({.type = "A", .name = "stale.example.com", .content = "198.51.100.1"});
  // Same name and address as the zone's A record, but a TTL of 120 against 300, so it is updated
  // rather than created.
  cf_.add({.type = "A", .name = "example.com", .content = "203.0.113.5", .ttl = 120});
  // Creates fail while updates and deletes work, which shows that one failed record does not stop
  // the rest.
  cf_.fail_method("POST");

  auto r = admin("POST", zone_path(z) + "/cloudflare-sync");
  // Still a 200 despite the failed create: the failure appears in data.failed, while the message
  // counts just the changes made.
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = json_of(r);
  EXPECT_EQ(text(o["message"]),
            "Sync abgeschlossen: 0 erstellt, 1 aktualisiert, 1 gelöscht");
  auto data = o["data"].as_object();
  EXPECT_EQ(data["created"].to_number<int64_t>(), 0);
  EXPECT_EQ(data["updated"].to_number<int64_t>(), 1);
  EXPECT_EQ(data["deleted"].to_number<int64_t>(), 1);
  EXPECT_EQ(data["failed"].to_number<int64_t>(), 1);  // the CNAME's create
  bool srv = false;
  for (const auto& rec : cf_.records()) srv = srv || rec.type == "SRV";
  EXPECT_TRUE(srv);
  // Covers reads and writes alike: every request carries the opened token.
  for (const auto& call : cf_.calls())
    EXPECT_EQ(call.header("Authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(r.body.find(kToken), std::string::npos);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(CloudflareMirrorTest, RecordPatchPushesInTheBackground) {
  LogCapture logs;
  use_stand_in();
  auto z = linked_zone();
  const std::string patch =
      R"({"rrsets":[{"name":"api.example.com.","type":"A","ttl":300,"changetype":"REPLACE",)"
      R"("records":[{"content":"203.0.113.8"}]}]})";
  // Without a token the patch succeeds and nothing is pushed.
  ASSERT_EQ(admin("PATCH", zone_path(z) + "/records", patch).status, 200);
  // Without this wait the next check could pass merely because the push had not run yet.
  ASSERT_TRUE(services_->lifecycle->wait_jobs(20s));
  EXPECT_TRUE(cf_.calls().empty());

  store_token();
  ASSERT_EQ(admin("PATCH", zone_path(z) + "/records", patch).status, 200);
  ASSERT_TRUE(services_->lifecycle->wait_jobs(20s));
  bool api = false;
  // Cloudflare names have no trailing dot: api.example.com. in the patch arrives as
  // api.example.com.
  for (const auto& rec : cf_.records())
    api = api || (rec.name == "api.example.com" && rec.content == "203.0.113.8");
  EXPECT_TRUE(api);
  EXPECT_TRUE(logs.wait_for("cloudflare sync completed", 5s));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;

  // An unlinked zone pushes nothing.
  const size_t before = cf_.calls().size();
  // The token stays stored, so the missing link alone has to stop the push.
  ASSERT_TRUE(db::update_id<models::DNSZone>(pool(), z.id,
                                             {{&models::DNSZone::cloudflare_zone_id, ""}}));
  ASSERT_EQ(admin("PATCH", zone_path(z) + "/records", patch).status, 200);
  ASSERT_TRUE(services_->lifecycle->wait_jobs(20s));
  EXPECT_EQ(cf_.calls().size(), before);
}

}  // namespace
}  // namespace zorvik::testing
