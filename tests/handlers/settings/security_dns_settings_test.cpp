// The security settings and the DNS defaults through the assembled routes,
// with the gates that read them.
#include <gtest/gtest.h>

#include "handlers/settings/settings_fixture.h"

namespace zorvik::testing {
namespace {

// Drives the settings routes over HTTP and checks both ends of a save: the JSON that comes back
// and the row kept in panel_settings. The security tests then go one step further and send the
// request that the setting governs, such as a login, an administrator read from another address or
// a customer read. The DNS tests instead check how stored rows and an agent's fields are merged,
// and which keys a write accepts. Steps within a test build on each other, since a later read sees
// the rows written earlier.
class SecuritySettingsTest : public SettingsApiTest {
 protected:
  // The checks in here are EXPECT and not ASSERT because GoogleTest's fatal assertions return
  // without a value, which a function returning JSON can't do. The caller therefore carries on
  // after a bad status.
  boost::json::value data_of(std::string_view path) {
    auto r = admin("GET", std::string(path));
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = parse(r);
    EXPECT_EQ(v.at("message"), "");
    return v.at("data");
  }
};

// The first read shows the defaults, 5 attempts and 15 minutes. The refused bodies follow, and
// then one body with a value at an end of each range.
TEST_F(SecuritySettingsTest, LoginProtectionRanges) {
  EXPECT_EQ(data_of("/api/v1/admin/settings/login-protection"),
            (boost::json::object{{"max_attempts", 5}, {"lockout_minutes", 15}}));
  struct Case {
    const char* body;
    int status;
    const char* error;
  };
  // The values sit just outside the ranges, 0 and 101 for 1 to 100, and 1441 for 1 to 1440. A body
  // without lockout_minutes gets the same range error as 1441, so a field left out is refused and
  // not defaulted. The last row sends a number as text; its nullptr means that only the status is
  // compared.
  const Case cases[] = {
      {R"({"max_attempts":0,"lockout_minutes":10})", 400, "max_attempts must be between 1 and 100"},
      {R"({"max_attempts":101,"lockout_minutes":10})", 400, "max_attempts must be between 1 and 100"},
      {R"({"max_attempts":5})", 400, "lockout_minutes must be between 1 and 1440"},
      {R"({"max_attempts":5,"lockout_minutes":1441})", 400,
       "lockout_minutes must be between 1 and 1440"},
      {R"({"max_attempts":"5","lockout_minutes":10})", 400, nullptr},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.body);
    auto r = admin("PUT", "/api/v1/admin/settings/login-protection", cs.body);
    EXPECT_EQ(r.status, cs.status);
    if (cs.error) {
      EXPECT_EQ(error_of(r), cs.error);
    }
    EXPECT_EQ(parse(r).at("message"), "");
  }
  // No refused body left a row, not even the ones whose max_attempts of 5 was valid by itself. It
  // also shows that the defaults read at the start came without stored rows.
  EXPECT_EQ(scalar("SELECT count(*) FROM panel_settings"), 0);

  // Both ends are inclusive: 1 is the lowest number of attempts and 1440 the highest number of
  // minutes.
  auto r = admin("PUT", "/api/v1/admin/settings/login-protection",
                 R"({"max_attempts":1,"lockout_minutes":1440})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":null,"error":null,"message":"Login-Schutz aktualisiert"})");
  EXPECT_EQ(setting("login_max_attempts"), "1");
  EXPECT_EQ(data_of("/api/v1/admin/settings/login-protection"),
            (boost::json::object{{"max_attempts", 1}, {"lockout_minutes", 1440}}));
  // The guard reads the new limit at the next attempt: one failure locks.
  EXPECT_EQ(login("nobody@example.test", "wrong password!").status, 401);
  // The failure before this one is still answered as a wrong login, and it uses up the limit of 1.
  // This attempt then gets 429.
  EXPECT_EQ(login("nobody@example.test", "wrong password!").status, 429);
}

TEST_F(SecuritySettingsTest, IPAllowListGuardsTheAdministratorRoutes) {
  EXPECT_EQ(data_of("/api/v1/admin/settings/ip-whitelist"),
            (boost::json::object{{"enabled", false}, {"ips", ""}}));
  // The client address is given in X-Forwarded-For, so one test can act as several clients. The
  // route behind it is just an administrator read that answers 200 when the gate lets it through.
  auto from = [&](std::string_view ip) {
    return admin("GET", "/api/v1/admin/settings/maintenance", "",
                 {{"X-Forwarded-For", std::string(ip)}});
  };
  // This address is served while the list is off, which ties its later 403 to the list.
  ASSERT_EQ(from("203.0.113.10").status, 200);
  // The text mixes a network, a line break with spaces around a single address, and an entry that
  // is no address. It must be stored as typed, and the bad entry must neither fail the save nor
  // disable its neighbours.
  auto r = admin("PUT", "/api/v1/admin/settings/ip-whitelist",
                 R"({"enabled":true,"ips":"198.51.100.0/24,\n 192.0.2.9 ,bad/net"})",
                 {{"X-Forwarded-For", "198.51.100.7"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("message"), "IP-Whitelist aktualisiert");
  EXPECT_EQ(setting("panel_ip_whitelist"), "198.51.100.0/24,\n 192.0.2.9 ,bad/net");
  EXPECT_EQ(setting("panel_ip_whitelist_enabled"), "true");

  auto refused = from("203.0.113.10");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(error_of(refused), "IP-Zugriff verweigert");
  EXPECT_EQ(from("198.51.100.7").status, 200);
  EXPECT_EQ(from("192.0.2.9").status, 200);
  // Loopback is in none of the entries and still gets in.
  EXPECT_EQ(from("127.0.0.1").status, 200);
  EXPECT_EQ(data_of("/api/v1/admin/settings/ip-whitelist"),
            (boost::json::object{{"enabled", true},
                                 {"ips", "198.51.100.0/24,\n 192.0.2.9 ,bad/net"}}));
  EXPECT_EQ(admin("PUT", "/api/v1/admin/settings/ip-whitelist", R"({"enabled":"yes"})").status, 400);
}

TEST_F(SecuritySettingsTest, PasswordPolicyAndDefaultLocaleArePublicReads) {
  // Sent without credentials, unlike data_of, so the same policy is compared through the public
  // route and the administrator route.
  auto policy_public = [&] { return parse(call("GET", "/api/v1/auth/password-policy")); };
  const boost::json::object defaults{{"min_length", 12},         {"require_uppercase", false},
                                     {"require_lowercase", false}, {"require_number", false},
                                     {"require_special", false}};
  EXPECT_EQ(policy_public().at("data"), defaults);
  EXPECT_EQ(data_of("/api/v1/admin/settings/password-policy"), defaults);
  // Just below 4, just above 128, and missing altogether: all three get the same error, so
  // min_length can't be left out.
  for (const char* body : {R"({"min_length":3})", R"({"min_length":129})", R"({})"}) {
    auto r = admin("PUT", "/api/v1/admin/settings/password-policy", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(error_of(r), "min_length must be between 4 and 128") << body;
  }
  auto r = admin("PUT", "/api/v1/admin/settings/password-policy",
                 R"({"min_length":128,"require_number":true,"require_special":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("message"), "Passwort-Richtlinie aktualisiert");
  // The two flags missing from the body read as false, and the check on password_require_uppercase
  // shows that a missing flag is written as a "false" row.
  const boost::json::object stored{{"min_length", 128},          {"require_uppercase", false},
                                   {"require_lowercase", false}, {"require_number", true},
                                   {"require_special", true}};
  EXPECT_EQ(policy_public().at("data"), stored);
  EXPECT_EQ(setting("password_require_uppercase"), "false");
  EXPECT_EQ(admin("PUT", "/api/v1/admin/settings/password-policy", R"({"min_length":4})").status,
            200);

  auto locale = [&] {
    auto r = call("GET", "/api/v1/auth/default-locale");
    EXPECT_EQ(r.status, 200);
    return parse(r).at("data").at("locale");
  };
  // No row gives "de", and so does an empty value further down: an empty setting counts as unset.
  EXPECT_EQ(locale(), "de");
  set_setting("default_locale", "en");
  EXPECT_EQ(locale(), "en");
  set_setting("default_locale", "");
  EXPECT_EQ(locale(), "de");
}

TEST_F(SecuritySettingsTest, MaintenanceRefusesCustomersButNotAdministratorsOrAuthRoutes) {
  const HeaderList as_customer = bearer_of_new("customer");

  EXPECT_EQ(data_of("/api/v1/admin/settings/maintenance"), (boost::json::object{{"enabled", false}}));
  auto r = admin("PUT", "/api/v1/admin/settings/maintenance", R"({"enabled":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("message"), "Wartungsmodus aktualisiert");
  EXPECT_EQ(setting("maintenance_mode"), "true");

  // Despite the variable's name this request is answered, because the path decides: the same
  // customer gets 503 on /api/v1/my/permissions.
  auto refused = call("GET", "/api/v1/auth/me", "", as_customer);
  EXPECT_EQ(call("GET", "/api/v1/auth/password-policy").status, 200);
  auto elsewhere = call("GET", "/api/v1/my/permissions", "", as_customer);
  EXPECT_EQ(elsewhere.status, 503) << elsewhere.body;
  EXPECT_EQ(error_of(elsewhere), "maintenance");
  EXPECT_EQ(refused.status, 200);  // under /api/v1/auth/
  EXPECT_EQ(data_of("/api/v1/admin/settings/maintenance"), (boost::json::object{{"enabled", true}}));

  // A body without enabled switches the mode off; it does not leave it as it was.
  ASSERT_EQ(admin("PUT", "/api/v1/admin/settings/maintenance", R"({})").status, 200);
  EXPECT_EQ(setting("maintenance_mode"), "false");
  // Only the gate's 503 is ruled out, so the check doesn't depend on what the route itself
  // answers.
  EXPECT_NE(call("GET", "/api/v1/my/permissions", "", as_customer).status, 503);
}

class DNSSettingsTest : public SettingsApiTest {};

TEST_F(DNSSettingsTest, ReadJoinsStoredRowsAndTheAgentsFields) {
  set_setting("dns_default_ttl", "300");
  set_setting("dns_ns_1_hostname", "ns1.example.com");
  // This key has an X where the others have an underscore, and it is expected in the answer. In an
  // SQL LIKE pattern an underscore matches any single character.
  set_setting("dnsXfoo", "matched by the pattern");
  set_setting("admin_email", "not shown");
  auto get = [&] {
    auto r = admin("GET", "/api/v1/admin/settings/dns");
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r).at("data").as_object();
  };
  const boost::json::object rows{{"dns_default_ttl", "300"},
                                 {"dns_ns_1_hostname", "ns1.example.com"},
                                 {"dnsXfoo", "matched by the pattern"}};
  // With no server registered the stored rows are the whole answer.
  EXPECT_EQ(get(), rows);  // no agent

  StandInAgent agent;
  add_agent_server(agent);
  agent.on("GET", "/api/v1/dns/settings",
           {.body = R"({"data":{"dns_default_ttl":600,"nameservers":["a","b"],"dnssec":true}})"});
  // Each agent field gets the prefix agent_, so the agent's 600 stands beside the stored "300" and
  // does not replace it. The agent's values keep their JSON types, while stored ones are text.
  boost::json::object with_agent = rows;
  with_agent["agent_dns_default_ttl"] = 600;
  with_agent["agent_nameservers"] = boost::json::array{"a", "b"};
  with_agent["agent_dnssec"] = true;
  EXPECT_EQ(get(), with_agent);

  agent.on("GET", "/api/v1/dns/settings", {.status = 500, .body = "down"});
  // A failing agent costs only its own fields: get still expects 200 and the rows. The single log
  // entry shows that the earlier reads, without an agent and with a working one, logged no such
  // failure.
  EXPECT_EQ(get(), rows);
  EXPECT_EQ(logs_.with_msg("failed to get DNS settings from agent").size(), 1u);
}

TEST_F(DNSSettingsTest, WriteTakesOnlyTheDNSKeys) {
  // Values are taken as text without a check, hence "not a number". The last two keys are not
  // accepted, one lacking the number of a name server and one foreign to DNS; they are dropped
  // without an error.
  auto r = admin("PUT", "/api/v1/admin/settings/dns",
                 R"({"dns_default_ttl":"not a number","dns_auto_create_zones":"false",)"
                 R"("dns_ns_1_hostname":"ns1.example.com","dns_ns_2_hostname":"ns2.example.com",)"
                 R"("dns_ns_hostname":"x","admin_email":"a@example.com"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":null,"error":null,"message":"DNS-Einstellungen aktualisiert"})");
  EXPECT_EQ(setting("dns_default_ttl"), "not a number");
  EXPECT_EQ(setting("dns_auto_create_zones"), "false");
  EXPECT_EQ(setting("dns_ns_2_hostname"), "ns2.example.com");
  EXPECT_EQ(setting("dns_ns_hostname"), "<missing>");
  EXPECT_EQ(setting("admin_email"), "<missing>");

  // One value of the wrong type, the number 300, refuses the whole body. The valid dns_soa_retry
  // in front of it is not stored either.
  auto bad = admin("PUT", "/api/v1/admin/settings/dns", R"({"dns_soa_retry":"1","dns_default_ttl":300})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(parse(bad).at("message"), "");
  EXPECT_EQ(setting("dns_soa_retry"), "<missing>");
}

}  // namespace
}  // namespace zorvik::testing
