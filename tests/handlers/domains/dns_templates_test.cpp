// DNS templates, automatic zones, bootstrap runs, DNSSEC and the hidden
// primary through the assembled API, against a stand-in DNS server.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "handlers/domains/dns_fixture.h"
#include "handlers/domains/dns_handler.h"
#include "models/migrate.h"

namespace zorvik::testing {
namespace {

class DNSTemplatesTest : public DNSTest {
 protected:
  // The shared address that fills "{ip}" when a domain has none of its own.
  void shared_address(const std::string& address) {
    ASSERT_TRUE(pool().exec(
        "INSERT INTO ip_addresses (server_id, address, type, active, hosting_blocked, created_at, "
        "updated_at) VALUES (1, $1, 'shared', true, false, now(), now())",
        {address}));
  }
  std::vector<std::string> template_records(uint64_t id) {
    std::vector<std::string> out;
    // Reading the table itself shows what was stored, not what the API says. Ordering by id gives
    // the order of insertion; the priority is left out and is checked through the API instead.
    auto rows = pool().exec(
        "SELECT name, type, ttl, content FROM dns_template_records WHERE template_id = $1 ORDER BY "
        "id",
        {id});
    EXPECT_TRUE(rows);
    // EXPECT_TRUE does not end the function, so the loop checks the result again before using it.
    for (int i = 0; rows && i < rows->size(); ++i)
      out.push_back(rows->get<std::string>(i, 0) + " " + rows->get<std::string>(i, 1) + " " +
                    std::to_string(rows->get<int64_t>(i, 2)) + " " + rows->get<std::string>(i, 3));
    return out;
  }
  // Returns a list rather than one name, so that no default and two defaults at once both show up
  // in a comparison.
  std::vector<std::string> defaults() {
    std::vector<std::string> out;
    auto rows = pool().exec("SELECT name FROM dns_templates WHERE is_default ORDER BY id");
    EXPECT_TRUE(rows);
    for (int i = 0; rows && i < rows->size(); ++i) out.push_back(rows->get<std::string>(i, 0));
    return out;
  }
};

TEST_F(DNSTemplatesTest, TemplateCRUDAndRecordReplacement) {
  models::SeedDefaultDNSTemplate(pool());
  ASSERT_EQ(defaults(), (std::vector<std::string>{"Standard"}));

  auto r = as(auth_, "POST", "/admin/dns/templates",
              R"({"name":"Mail only","description":"MX","is_default":true})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto made = json_of(r);
  EXPECT_EQ(text(made["message"]), "Created");
  // The answer to a create leaves the records key out altogether instead of sending an empty list.
  EXPECT_FALSE(made["data"].as_object().contains("records"));
  const auto id = made["data"].as_object()["id"].as_int64();
  // Making a template the default takes the flag from the previous one, so Standard has lost it.
  EXPECT_EQ(defaults(), (std::vector<std::string>{"Mail only"}));
  const std::string path = "/admin/dns/templates/" + std::to_string(id);

  // Records: TTL 0 and negative store 3600; two MX of one name.
  r = as(auth_, "PUT", path + "/records",
         R"({"records":[{"name":"@","type":"MX","ttl":0,"priority":10,"content":"mx1.{domain}."},)"
         R"({"name":"@","type":"MX","ttl":-5,"priority":20,"content":"mx2.{domain}."},)"
         R"({"name":"www","type":"A","ttl":120,"content":"{ip}"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["data"].as_object()["records"].as_array().size(), 3u);
  EXPECT_EQ(template_records(id),
            (std::vector<std::string>{"@ MX 3600 mx1.{domain}.", "@ MX 3600 mx2.{domain}.",
                                      "www A 120 {ip}"}));
  // Both MX records reach a new zone as one record set.
  use_stand_in();
  auto o = owner();
  // The new template is the default by now, so this zone is filled from it. No shared address
  // exists, so its "{ip}" record for www has nothing to resolve to; only the MX records are
  // compared.
  handlers::DNSHandler dns(*services_);
  ASSERT_TRUE(dns.AutoCreateZoneForDomain(CallContext::background(), o.customer.id, o.sub.id,
                                          "mx.example"));
  EXPECT_EQ(dns_.contents("mx.example.", "mx.example.", "MX"),
            (std::vector<std::string>{"10 mx1.mx.example.", "20 mx2.mx.example."}));

  // Records the table refuses (the same record twice) leave the old ones in place.
  r = as(
      auth_, "PUT", path + "/records",
      R"({"records":[{"name":"@","type":"A","content":"{ip}"},{"name":"@","type":"A","content":"{ip}"}]})");
  // The client gets a general text, and the three stored rows are still there: the replacement
  // takes effect as a whole or not at all.
  expect_plain(r, 500, "failed to save records", "Internal Server Error");
  EXPECT_EQ(template_records(id).size(), 3u);
  // A missing or null list is refused like broken JSON, and not taken as an empty list that would
  // clear the template.
  for (const char* body : {"{}", R"({"records":null})", "["}) {
    auto bad = as(auth_, "PUT", path + "/records", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_FALSE(json_of(bad).contains("data")) << bad.body;
  }

  // List by name with records; one template alone.
  r = as(auth_, "GET", "/admin/dns/templates");
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = json_of(r)["data"].as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(text(list[0].as_object()["name"]), "Mail only");
  EXPECT_EQ(list[0].as_object()["records"].as_array().size(), 3u);
  // Sorted by name, Standard comes second; the seeded template has 11 records.
  EXPECT_EQ(list[1].as_object()["records"].as_array().size(), 11u);
  r = as(auth_, "GET", path);
  EXPECT_EQ(json_of(r)["data"].as_object()["records"].as_array()[1].as_object()["priority"], 20);

  // Update without is_default: no default is left.
  r = as(auth_, "PUT", path, R"({"name":"Mail","description":""})");
  // PUT writes the whole template: a field left out is reset, not kept. Leaving out is_default
  // therefore clears the flag, and no other template takes it over.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["data"].as_object()["name"]), "Mail");
  EXPECT_TRUE(defaults().empty());
  expect_plain(as(auth_, "PUT", path, R"({"description":"x"})"), 400,
               "Key: 'name' Error:Field validation for 'name' failed on the 'required' tag",
               "Bad Request");
  expect_plain(as(auth_, "POST", "/admin/dns/templates", R"({"name":"Mail"})"), 409,
               "template already exists", "Conflict");

  // An id that is no number fails before any lookup with 400; a well-formed id without a row gives
  // 404.
  expect_plain(as(auth_, "GET", "/admin/dns/templates/x1"), 400, "invalid id", "Bad Request");
  expect_plain(as(auth_, "GET", "/admin/dns/templates/999"), 404, "template not found",
               "Not Found");
  r = as(auth_, "DELETE", path);
  EXPECT_EQ(r.body, R"({"data":null,"error":null,"message":"OK"})");
  // The records go with their template, so no rows are left pointing at it.
  EXPECT_TRUE(template_records(id).empty());
  expect_plain(as(auth_, "DELETE", path), 404, "template not found", "Not Found");
}

// A rename to a name another template has changes nothing, neither the
// name nor the default flag that the same write would move.
TEST_F(DNSTemplatesTest, RenameToATakenNameIsAConflict) {
  models::SeedDefaultDNSTemplate(pool());
  auto r = as(auth_, "POST", "/admin/dns/templates", R"({"name":"Mail only"})");
  ASSERT_EQ(r.status, 201) << r.body;
  const auto id = json_of(r)["data"].as_object()["id"].as_int64();
  const std::string path = "/admin/dns/templates/" + std::to_string(id);
  // The body also asks for the default flag. If that were moved separately from the rename, the
  // refused name would still leave Standard without its flag.
  r = as(auth_, "PUT", path, R"({"name":"Standard","description":"x","is_default":true})");
  expect_plain(r, 409, "template already exists", "Conflict");
  // The database's own error text, with its codes and index names, must not reach the client.
  for (std::string_view word : {"SQLSTATE", "duplicate key", "idx_dns_templates_name"})
    EXPECT_EQ(r.body.find(word), std::string::npos) << r.body;
  EXPECT_EQ(defaults(), (std::vector<std::string>{"Standard"}));
  auto names = pool().exec("SELECT name FROM dns_templates ORDER BY id");
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 2);
  EXPECT_EQ(names->get<std::string>(1, 0), "Mail only");
}

TEST_F(DNSTemplatesTest, CreateMissingWritesTheStandardTemplate) {
  models::SeedDefaultDNSTemplate(pool());
  use_stand_in();
  set_setting("dns_ns_1_hostname", "ns1.example.net");
  shared_address("192.0.2.10");
  auto o = owner();
  domain(o, "shop.example");
  domain(o, "done.example");
  // The domain counts as covered only if both names are compared in canonical form; a plain
  // comparison with "done.example." would miss the row and try to create the zone.
  zone_row(o.customer.id, "done.example");  // stored without its dot: skipped

  auto r = as(auth_, "POST", "/admin/dns/zones/create-missing");
  ASSERT_EQ(r.status, 200) << r.body;
  // Without warnings the field is null, not an empty list, so clients have to handle both forms.
  EXPECT_EQ(
      r.body,
      R"({"data":{"created":1,"failed":0,"warnings":null},"error":null,"message":"1 Zone(n) erstellt"})");
  EXPECT_EQ(dns_.zone_names(), (std::vector<std::string>{"shop.example."}));
  const std::string z = "shop.example.";
  EXPECT_EQ(dns_.contents(z, z, "A"), (std::vector<std::string>{"192.0.2.10"}));
  EXPECT_EQ(dns_.contents(z, "www." + z, "A"), (std::vector<std::string>{"192.0.2.10"}));
  EXPECT_EQ(dns_.contents(z, z, "MX"), (std::vector<std::string>{"10 mail.shop.example."}));
  EXPECT_EQ(dns_.contents(z, z, "TXT"), (std::vector<std::string>{"\"v=spf1 a mx ~all\""}));
  EXPECT_EQ(dns_.contents(z, "_dmarc." + z, "TXT"),
            (std::vector<std::string>{"\"v=DMARC1; p=none; rua=mailto:postmaster@shop.example\""}));
  // Autoconfiguration is not switched on here, so the template's own CNAME is written.
  EXPECT_EQ(dns_.contents(z, "autoconfig." + z, "CNAME"),
            (std::vector<std::string>{"mail.shop.example."}));
  EXPECT_EQ(dns_.contents(z, z, "CAA"), (std::vector<std::string>{"0 issue \"letsencrypt.org\""}));
  // The NS record comes from the setting and not from the template; it gained its final dot on the
  // way.
  EXPECT_EQ(dns_.contents(z, z, "NS"), (std::vector<std::string>{"ns1.example.net."}));
  auto row =
      db::first(pool(), db::Query<models::DNSZone>().where_eq(&models::DNSZone::zone_name, z));
  ASSERT_TRUE(row);
  // The zone row is tied to the subscription of the domain it was made for.
  EXPECT_EQ(row->subscription_id, o.sub.id);

  // Nothing missing now.
  r = as(auth_, "POST", "/admin/dns/zones/create-missing");
  EXPECT_EQ(
      r.body,
      R"({"data":{"created":0,"failed":0,"warnings":null},"error":null,"message":"0 Zone(n) erstellt"})");

  // Two missing, one of which the DNS server already has (409): 207.
  domain(o, "new.example");
  domain(o, "taken.example");
  // This zone exists on the server but has no row. The run does not adopt it; the refused create
  // counts as one failure.
  dns_.add_zone("taken.example.");
  r = as(auth_, "POST", "/admin/dns/zones/create-missing");
  ASSERT_EQ(r.status, 207) << r.body;
  auto v = json_of(r);
  EXPECT_EQ(text(v["message"]), "1 Zone(n) erstellt, 1 fehlgeschlagen");
  // Even on partial failure error stays null. The count is in the message and the details are in
  // warnings.
  EXPECT_TRUE(v["error"].is_null());
  auto& data = v["data"].as_object();
  EXPECT_EQ(data["created"], 1);
  EXPECT_EQ(data["failed"], 1);
  ASSERT_EQ(data["warnings"].as_array().size(), 1u);
  EXPECT_TRUE(
      text(data["warnings"].as_array()[0]).starts_with("taken.example: powerdns create zone: "))
      << r.body;
  // Only failures: 500, still with error null.
  r = as(auth_, "POST", "/admin/dns/zones/create-missing");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(json_of(r)["error"].is_null());
}

// A run that cannot read its tables has done nothing: it says so instead
// of reporting that no zone was missing.
TEST_F(DNSTemplatesTest, CreateMissingWithUnreadableTablesFails) {
  use_stand_in();
  auto o = owner();
  domain(o, "shop.example");
  // Renaming a table makes reads fail without losing its rows, and the second statement undoes it.
  struct Case {
    db::Sql away, back;
  };
  const Case cases[] = {
      {"ALTER TABLE domains RENAME TO domains_away", "ALTER TABLE domains_away RENAME TO domains"},
      {"ALTER TABLE dns_zones RENAME TO dns_zones_away",
       "ALTER TABLE dns_zones_away RENAME TO dns_zones"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.away.text);
    ASSERT_TRUE(pool().exec_script(c.away));
    auto r = as(auth_, "POST", "/admin/dns/zones/create-missing");
    // The table is renamed back before the answer is checked, so a failed check cannot leave the
    // schema broken for later tests.
    ASSERT_TRUE(pool().exec_script(c.back));
    expect_plain(r, 500, "internal server error", "Internal Server Error");
    // Both tables are read before the DNS server is asked for anything, so no zone was created
    // halfway.
    EXPECT_TRUE(dns_.zone_names().empty());
  }
  // With the tables back the same run creates the zone.
  auto r = as(auth_, "POST", "/admin/dns/zones/create-missing");
  EXPECT_EQ(r.status, 200) << r.body;
  // No template is seeded and no name server is set in this test; the zone is created all the
  // same.
  EXPECT_EQ(dns_.zone_names(), (std::vector<std::string>{"shop.example."}));
}

TEST_F(DNSTemplatesTest, AutoconfigWinsOverTheTemplatesCNAMEs) {
  models::SeedDefaultDNSTemplate(pool());
  use_stand_in();
  shared_address("192.0.2.10");
  set_setting("mail_autoconfig_enabled", " On ");
  set_setting("mail_hostname", "mx.example.net.");
  auto o = owner();
  handlers::DNSHandler dns(*services_);
  // The mixed-case name ends up as the zone mail.example., and the settings above are cleaned too:
  // " On " counts as on, and the host keeps its single final dot.
  ASSERT_TRUE(dns.AutoCreateZoneForDomain(CallContext::background(), o.customer.id, o.sub.id,
                                          "Mail.Example"));
  const std::string z = "mail.example.";
  // The template's patch was taken, without the CNAMEs at the autoconfig names.
  EXPECT_EQ(dns_.contents(z, "www." + z, "A"), (std::vector<std::string>{"192.0.2.10"}));
  EXPECT_TRUE(dns_.contents(z, "autoconfig." + z, "CNAME").empty());
  EXPECT_EQ(dns_.contents(z, "autoconfig." + z, "A"), (std::vector<std::string>{"192.0.2.10"}));
  EXPECT_EQ(dns_.contents(z, "_imaps._tcp." + z, "SRV"),
            (std::vector<std::string>{"0 1 993 mx.example.net."}));

  // A zone that got the CNAMEs while autoconfiguration was off is repaired
  // by the re-application, and re-applying again is refused nowhere.
  ASSERT_TRUE(services_->settings->set("mail_autoconfig_enabled", "off"));
  // Re-application works on the zone at the DNS server and needs no zone row; old.example. exists
  // only there.
  ASSERT_TRUE(pool().exec("DELETE FROM dns_zones"));
  dns_.add_zone("old.example.");
  ASSERT_TRUE(dns.ReapplyZoneTemplate(CallContext::background(), "old.example"));
  EXPECT_EQ(dns_.contents("old.example.", "autoconfig.old.example.", "CNAME").size(), 1u);
  ASSERT_TRUE(services_->settings->set("mail_autoconfig_enabled", "1"));
  // The first round replaces the CNAMEs with A records; the second meets a zone that already has
  // them and must come out the same.
  for (int round = 0; round < 2; ++round) {
    // The agent keeps its calls from the start of the test, so only those after this count belong
    // to the round. They may touch the zone's records but must not create the zone again.
    const size_t before = agent_.calls().size();
    ASSERT_TRUE(dns.ReapplyZoneTemplate(CallContext::background(), "old.example."));
    for (size_t i = before; i < agent_.calls().size(); ++i)
      EXPECT_EQ(agent_.calls()[i].path.find("zones/old.example./records") != std::string::npos,
                true);
    EXPECT_TRUE(dns_.contents("old.example.", "autoconfig.old.example.", "CNAME").empty());
    EXPECT_EQ(dns_.contents("old.example.", "autoconfig.old.example.", "A").size(), 1u);
    // webmail is not an autoconfiguration name, so its template record survives the clean-up.
    EXPECT_EQ(dns_.contents("old.example.", "webmail.old.example.", "A").size(), 1u);
  }
}

TEST_F(DNSTemplatesTest, AutomaticZoneSettingAndAgent) {
  agent_.strict();
  models::SeedDefaultDNSTemplate(pool());
  auto o = owner();
  handlers::DNSHandler dns(*services_);
  // No server is registered yet. That is reported as an error, unlike the switched-off setting
  // below, which counts as success.
  auto none =
      dns.AutoCreateZoneForDomain(CallContext::background(), o.customer.id, o.sub.id, "a.example");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no agent configured");

  use_stand_in();
  set_setting("dns_auto_create_zones", "false");
  ASSERT_TRUE(
      dns.AutoCreateZoneForDomain(CallContext::background(), o.customer.id, o.sub.id, "a.example"));
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);
  // Only the exact text "false" switches creation off. These near misses leave it on, so a zone is
  // made for each.
  for (const char* on : {"False", " false", "0"}) {
    set_setting("dns_auto_create_zones", on);
    // The length of the value makes the name unique: "False" gives z5, " false" z6 and "0" z1.
    const std::string name = std::string("z") + std::to_string(std::string(on).size()) + ".example";
    ASSERT_TRUE(
        dns.AutoCreateZoneForDomain(CallContext::background(), o.customer.id, o.sub.id, name));
    EXPECT_TRUE(dns_.zone(name + ".")) << on;
  }
  // A recorded zone gets no agent call; with no address "{ip}" records are
  // skipped and no autoconfig records are written.
  const size_t before = agent_.calls().size();
  agent_.strict();
  // The name is put into canonical form before the row is looked up, so Z5.example finds the
  // z5.example. made in the loop.
  ASSERT_TRUE(dns.AutoCreateZoneForDomain(CallContext::background(), o.customer.id, o.sub.id,
                                          "Z5.example"));
  EXPECT_EQ(agent_.calls().size(), before);
  agent_.strict(false);
  EXPECT_TRUE(dns_.contents("z5.example.", "z5.example.", "A").empty());
  // The MX record needs only "{domain}", so it is written even without an address.
  EXPECT_EQ(dns_.contents("z5.example.", "z5.example.", "MX").size(), 1u);
}

TEST_F(DNSTemplatesTest, BootstrapOneAndAll) {
  models::SeedDefaultDNSTemplate(pool());
  use_stand_in();
  shared_address("192.0.2.10");
  auto o = owner();
  const auto a = zone_row(o.customer.id, "a.example.");
  const auto b = zone_row(o.customer.id, "b.example.");
  zone_row(o.customer.id, "c.example");
  // Bootstrapping writes into existing zones, so they are put on the server beforehand; the rows
  // alone would not be enough.
  for (const char* z : {"a.example.", "b.example.", "c.example."}) dns_.add_zone(z);

  // The run over all zones insists on name servers, while the run for one zone below goes ahead
  // with the template and says in its message that SOA and NS were not set.
  expect_plain(as(auth_, "POST", "/admin/dns/zones/bootstrap-all"), 422,
               "no nameservers configured in DNS settings", "Unprocessable Entity");
  auto r = as(auth_, "POST", "/admin/dns/zones/" + std::to_string(a.id) + "/bootstrap");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(text(json_of(r)["message"]).ends_with("SOA/NS wurden nicht gesetzt.")) << r.body;
  EXPECT_EQ(dns_.contents("a.example.", "www.a.example.", "A"),
            (std::vector<std::string>{"192.0.2.10"}));
  EXPECT_TRUE(dns_.contents("a.example.", "a.example.", "SOA").empty());

  set_setting("dns_ns_1_hostname", "ns1.example.net");
  r = as(auth_, "POST", "/admin/dns/zones/" + std::to_string(a.id) + "/bootstrap");
  EXPECT_EQ(text(json_of(r)["message"]),
            "DNS-Einträge aus Standard-Template wiederhergestellt (inkl. SOA & NS)");
  EXPECT_EQ(dns_.contents("a.example.", "a.example.", "SOA").size(), 1u);

  // A fixed answer for this one path makes b.example. fail while the other two zones still work.
  agent_.on("PATCH", "/api/v1/dns/zones/b.example./records",
            {.status = 500, .body = R"({"error":"boom"})"});
  expect_plain(as(auth_, "POST", "/admin/dns/zones/" + std::to_string(b.id) + "/bootstrap"), 500,
               "PowerDNS error: agent: request PATCH /api/v1/dns/zones/b.example./records "
               "returned HTTP 500: {\"error\":\"boom\"}",
               "Internal Server Error");

  r = as(auth_, "POST", "/admin/dns/zones/bootstrap-all");
  // One failing zone does not stop the run: b.example. is listed as failed out of 3, and the zones
  // around it are still written.
  ASSERT_EQ(r.status, 207) << r.body;
  EXPECT_EQ(
      r.body,
      R"({"data":{"failed":["b.example."],"total":3},"error":"1 Zone(n) fehlgeschlagen","message":"Partial Success"})");
  // The row stored without a dot (an adopted zone) gets canonical names.
  EXPECT_EQ(dns_.contents("c.example.", "c.example.", "NS"),
            (std::vector<std::string>{"ns1.example.net."}));
  // Replacing the fixed answer lets b.example. succeed, which brings the count to 3 and the status
  // back to a full success.
  agent_.on("PATCH", "/api/v1/dns/zones/b.example./records", {.status = 200, .body = "{}"});
  r = as(auth_, "POST", "/admin/dns/zones/bootstrap-all");
  EXPECT_EQ(r.body, R"({"data":{"updated":3},"error":null,"message":"3 Zone(n) aktualisiert"})");
}

// An adopted row is stored without the final dot; bootstrapping its zone
// keeps the name servers and SOA primary set on that row, as the run over
// all zones does.
TEST_F(DNSTemplatesTest, BootstrapOfAnAdoptedZoneKeepsItsOwnNameServers) {
  use_stand_in();
  set_setting("dns_ns_1_hostname", "ns1.example.net");
  auto o = owner();
  auto row = zone_row(o.customer.id, "adopted.example");
  // These values differ from the configured ns1.example.net, so the checks below can tell whether
  // the row was found or the defaults were used.
  ASSERT_TRUE(db::update_id<models::DNSZone>(
      pool(), row.id,
      {{&models::DNSZone::custom_ns, std::string("ns.hidden.example")},
       {&models::DNSZone::soa_primary, std::string("primary.hidden.example")}}));
  dns_.add_zone("adopted.example.");
  const std::string z = "adopted.example.";
  // Both routes run on the same row, since each has to match the undotted name to the zone on its
  // own.
  for (const std::string& path : {"/admin/dns/zones/" + std::to_string(row.id) + "/bootstrap",
                                  std::string("/admin/dns/zones/bootstrap-all")}) {
    SCOPED_TRACE(path);
    auto r = as(auth_, "POST", path);
    ASSERT_EQ(r.status, 200) << r.body;
    // Had the row been looked up only by the dotted name, the NS record would read
    // ns1.example.net. here.
    EXPECT_EQ(dns_.contents(z, z, "NS"), (std::vector<std::string>{"ns.hidden.example."}));
    const auto soa = dns_.contents(z, z, "SOA");
    ASSERT_EQ(soa.size(), 1u);
    EXPECT_TRUE(soa[0].starts_with("primary.hidden.example. ")) << soa[0];
  }
}

TEST_F(DNSTemplatesTest, HiddenPrimaryAndDNSSEC) {
  use_stand_in();
  set_setting("dns_ns_1_hostname", "ns1.example.net");
  auto o = owner();
  // This customer's package grants DNS management too, so the refusals below come from the zone's
  // ownership and not from a missing permission.
  auto other = owner();
  // Starting as a secondary with a master lets the test see the kind change once the settings are
  // saved.
  models::DNSZone slave{.customer_id = o.customer.id,
                        .zone_name = "h.example.",
                        .kind = "Slave",
                        .masters = "192.0.2.1"};
  ASSERT_TRUE(db::insert(pool(), slave));
  dns_.add_zone("h.example.");
  const std::string path = "/dns/zones/" + std::to_string(slave.id) + "/hidden-primary";

  auto r = as(o.auth, "GET", path);
  // Unset lists come back as [] and unset names as "", never as null.
  EXPECT_EQ(
      r.body,
      R"({"data":{"custom_ns":[],"soa_primary":"","soa_hostmaster":"","transfer_enabled":false,"allow_axfr":[],"also_notify":[]},"error":null,"message":"OK"})");
  expect_plain(as(other.auth, "GET", path), 403, "access denied", "Forbidden");

  // A malformed value gives 400 and names its field. Well-formed settings that do not fit together
  // give 422: transfer needs at least one secondary, and a list holding only " " is empty once
  // cleaned.
  struct Bad {
    std::string body;
    int status;
    std::string error;
  } bad[] = {
      {R"({"allow_axfr":["192.0.2.1:53"]})", 400,
       "allow_axfr: \"192.0.2.1:53\" is not a valid IP or CIDR"},
      {R"({"also_notify":["ns.example:53"]})", 400,
       "also_notify: \"ns.example:53\" is not a valid IP"},
      {R"({"custom_ns":[" ns_1.example.org "]})", 400,
       "custom_ns: \"ns_1.example.org\" is not a valid hostname"},
      {R"({"custom_ns":["single"]})", 400, "custom_ns: \"single\" is not a valid hostname"},
      {R"({"soa_primary":"bad_name.example"})", 400, "soa_primary is not a valid hostname"},
      {R"({"soa_hostmaster":"admin@example.org"})", 400, "soa_hostmaster is not a valid hostname"},
      {R"({"transfer_enabled":true})", 422,
       "transfer enabled requires at least one AXFR secondary"},
      {R"({"transfer_enabled":true,"allow_axfr":[" "]})", 422,
       "transfer enabled requires at least one AXFR secondary"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.body);
    expect_plain(as(o.auth, "PUT", path, b.body), b.status, b.error,
                 b.status == 400 ? "Bad Request" : "Unprocessable Entity");
  }
  // None of the refused requests got as far as the transfer call on the DNS server.
  EXPECT_TRUE(dns_.zone("h.example.")->transfer.empty());

  r = as(
      o.auth, "PUT", path,
      R"({"custom_ns":["NS-A.example.org"," ns-b.example.org. ",""],"soa_primary":" pri.example.org ",)"
      R"("soa_hostmaster":"admin.example.org","transfer_enabled":true,)"
      R"("allow_axfr":["192.0.2.0/24"],"also_notify":["[2001:db8::1]:5300","192.0.2.9:53"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      r.body,
      R"({"data":{"custom_ns":["NS-A.example.org","ns-b.example.org."],"soa_primary":"pri.example.org","soa_hostmaster":"admin.example.org","transfer_enabled":true,"allow_axfr":["192.0.2.0/24"],"also_notify":["[2001:db8::1]:5300","192.0.2.9:53"]},"error":null,"message":"OK"})");
  auto row = db::find<models::DNSZone>(pool(), slave.id);
  ASSERT_TRUE(row);
  // Saving turned the zone from Slave into Master, since it now hands its data out to secondaries.
  EXPECT_EQ(row->kind, "Master");
  // The names are stored joined by commas with the user's spelling; the blank entry is gone. Lower
  // case and final dots appear only in the records written to the DNS server, as the NS check
  // below shows.
  EXPECT_EQ(row->custom_ns, "NS-A.example.org,ns-b.example.org.");
  EXPECT_EQ(
      dns_.zone("h.example.")->transfer,
      R"({"enabled":true,"allow_axfr":["192.0.2.0/24"],"also_notify":["[2001:db8::1]:5300","192.0.2.9:53"]})");
  EXPECT_EQ(dns_.contents("h.example.", "h.example.", "NS"),
            (std::vector<std::string>{"ns-a.example.org.", "ns-b.example.org."}));
  auto soa = dns_.contents("h.example.", "h.example.", "SOA");
  ASSERT_EQ(soa.size(), 1u);
  EXPECT_TRUE(soa[0].starts_with("pri.example.org. admin.example.org. ")) << soa[0];

  // The transfer call fails: 502, the new values stay, the kind does not change.
  agent_.on("PUT", "/api/v1/dns/zones/h.example./transfer", {.status = 500, .body = "{}"});
  // An empty body resets every setting, here through the admin route.
  r = as(auth_, "PUT", "/admin" + path, "{}");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_TRUE(text(json_of(r)["error"]).starts_with("PowerDNS transfer config failed: ")) << r.body;
  // The row is written before the transfer call and is not rolled back when that fails, so it
  // already holds the cleared values although the answer was 502.
  row = db::find<models::DNSZone>(pool(), slave.id);
  EXPECT_EQ(row->custom_ns, "");
  EXPECT_FALSE(row->transfer_enabled);
  EXPECT_EQ(row->kind, "Master");

  // DNSSEC passes through; {} switches it off.
  const std::string dnssec = "/dns/zones/" + std::to_string(slave.id) + "/dnssec";
  EXPECT_EQ(as(o.auth, "PUT", dnssec, R"({"enabled":true})").status, 200);
  r = as(o.auth, "GET", dnssec);
  EXPECT_EQ(
      r.body,
      R"({"data":{"enabled":true,"ds_records":["h.example. IN DS 1 13 2 ABCDEF"]},"error":null,"message":"OK"})");
  // As with the hidden primary, a missing field counts as off, so an empty body disables DNSSEC.
  EXPECT_EQ(as(auth_, "PUT", "/admin" + dnssec, "{}").body,
            R"({"data":null,"error":null,"message":"OK"})");
  EXPECT_FALSE(dns_.zone("h.example.")->dnssec);
  expect_plain(as(other.auth, "GET", dnssec), 403, "access denied", "Forbidden");
  // A failing agent is reported as 502, which sets it apart from an error in the panel itself.
  agent_.on("GET", "/api/v1/dns/zones/h.example./dnssec", {.status = 500, .body = "{}"});
  r = as(auth_, "GET", "/admin" + dnssec);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(text(json_of(r)["message"]), "DNSSEC status query failed");
}

}  // namespace
}  // namespace zorvik::testing
