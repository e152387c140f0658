// The mail authentication routes of a domain through the assembled API: a
// stand-in agent is the mail server and, with its in-memory DNS server,
// the DNS server of the zones the panel manages.

#include <gtest/gtest.h>

#include "handlers/mail/mail_auth_fixture.h"

namespace zorvik::testing {
namespace {

// --- DKIM ------------------------------------------------------------------------

TEST_F(MailAuthTest, DKIMRoutesNeedAMailCapableServerFirst) {
  auto o = owner();
  auto d = domain_of(o, "nomail.example");
  // A DNS-only server is no mail server; an inactive standalone one neither.
  use_stand_in();
  server({.name = "off", .agent_url = agent_.url(), .agent_token = "t", .roles = "standalone",
          .active = false});
  // The second id is no number, yet it too gets the 503: the search for a mail server comes before
  // the id is parsed, for administrators and customers alike.
  for (const std::string& id : {std::to_string(d.id), std::string("abc")}) {
    expect_plain(admin("GET", "/domains/" + id + "/dkim/records"), 503, "no server configured",
                 "Kein Agent-Server konfiguriert");
    expect_plain(admin("POST", "/domains/" + id + "/dkim/generate"), 503, "no server configured",
                 "Kein Agent-Server konfiguriert");
    expect_plain(as(o.auth, "GET", "/domains/" + id + "/dkim/records"), 503,
                 "no server configured", "Kein Agent-Server konfiguriert");
  }
  EXPECT_TRUE(agent_calls("GET", "/api/v1/dkim/key").empty());
}

// Goes through the ways a domain lookup can fail. A domain of another customer gets the same 404
// as an id that does not exist, so the answer does not tell whether a foreign domain is there.
TEST_F(MailAuthTest, DKIMDomainLookups) {
  standalone();
  auto o = owner();
  auto other = owner();
  auto mine = domain_of(o, "mine.example");
  auto theirs = domain_of(other, "theirs.example");
  Identity id(pool());
  // This user has a login but no customer record, which gives "customer not found" before the
  // domain is looked at.
  auto reseller_user = id.user({.role = "reseller"});
  ASSERT_TRUE(reseller_user);
  const std::string no_customer = bearer_of(reseller_user->id);

  struct Case {
    std::string auth, path;
    int status;
    std::string error, message;
  };
  // "x1" and "-1" do not parse as ids and give 400. "0" does parse but matches no domain, so it
  // gives 404.
  const std::vector<Case> cases = {
      {o.auth, "/domains/x1/dkim/records", 400, "invalid id", "Bad Request"},
      {o.auth, "/domains/-1/dkim/records", 400, "invalid id", "Bad Request"},
      {o.auth, "/domains/0/dkim/records", 404, "domain not found", "Not Found"},
      {o.auth, "/domains/" + std::to_string(theirs.id) + "/dkim/records", 404, "domain not found",
       "Not Found"},
      {o.auth, "/domains/999999/dkim/records", 404, "domain not found", "Not Found"},
      {no_customer, "/domains/" + std::to_string(mine.id) + "/dkim/records", 404,
       "customer not found", "Not Found"},
      {auth_, "/admin/domains/999999/dkim/records", 404, "domain not found", "Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    expect_plain(as(c.auth, "GET", c.path), c.status, c.error, c.message);
  }
  // Nothing of a foreign domain reached the mail server.
  EXPECT_TRUE(agent_calls("GET", "/api/v1/dkim/key").empty());
  // The positive case comes last because a served request does ask the agent for the key and would
  // spoil the check above.
  EXPECT_EQ(as(o.auth, "GET", "/domains/" + std::to_string(mine.id) + "/dkim/records").status, 200);
}

// With a relay whose SPF include the records recommend.
class MailAuthRelayTest : public MailAuthTest {
 protected:
  // The variable is set before the base SetUp runs. The blanks around the host are deliberate: the
  // expected SPF record holds it trimmed.
  void SetUp() override {
    env_["MAIL_RELAY_SPF_INCLUDE"] = "  relay.example.net ";
    MailAuthTest::SetUp();
  }
};

// Asks for the recommended records twice, first with a key on the server and autoconfiguration
// off, then without a key and with autoconfiguration on. The route only recommends; the DNS server
// must not be written to.
TEST_F(MailAuthRelayTest, DKIMRecordsShowEveryRecordToPublish) {
  auto s = standalone();
  auto o = owner();
  // The name is stored with a trailing dot. The answer's domain and the query to the agent must
  // come without it, and the record names must end in one dot and not two.
  auto d = domain_of(o, "shop.example.");
  agent_.on("GET", "/api/v1/dkim/key",
            {.body = R"({"data":{"dns_record":"v=DKIM1; k=rsa; p=MIIB","selector":"s1",)"
                     R"("domain":"shop.example"}})"});
  auto r = as(o.auth, "GET", "/domains/" + std::to_string(d.id) + "/dkim/records?selector=s1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "OK");
  // Both searches must give the same position, which holds when the first "data" is followed
  // directly by domain, domain_id and selector in this order. A different order makes the left
  // side npos.
  EXPECT_EQ(r.body.find("\"data\":{\"domain\":\"shop.example\",\"domain_id\":" +
                        std::to_string(d.id) + ",\"selector\":\"s1\""),
            r.body.find("\"data\"")) << r.body;
  auto data = data_of(r);
  EXPECT_EQ(text(data["spf_record"]), "v=spf1 mx a include:relay.example.net ~all");
  EXPECT_EQ(text(data["dkim_record"]), "v=DKIM1; k=rsa; p=MIIB");
  EXPECT_EQ(text(data["dmarc_record"]),
            "v=DMARC1; p=quarantine; rua=mailto:dmarc@shop.example; fo=1");
  EXPECT_EQ(text(data["spf_name"]), "shop.example.");
  EXPECT_EQ(text(data["dkim_name"]), "s1._domainkey.shop.example.");
  EXPECT_EQ(text(data["dmarc_name"]), "_dmarc.shop.example.");
  // Autoconfiguration has not been switched on yet, and the field is then left out, not sent as an
  // empty list.
  EXPECT_FALSE(data.contains("autoconfig_records")) << r.body;
  auto asked = agent_calls("GET", "/api/v1/dkim/key");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, "domain=shop.example&selector=s1");

  // Autoconfiguration on ("ON" counts), an address and a host name with a dot.
  set_setting("mail_autoconfig_enabled", " ON ");
  set_setting("mail_hostname", " mx.host.example. ");
  // This address becomes the value of the two A records expected below.
  serving_address(s, "203.0.113.7");
  // A missing key is no error for the route: it still answers 200 with a null dkim_record, while
  // the names are built with the default selector "mail".
  agent_.on("GET", "/api/v1/dkim/key", {.status = 404, .body = R"({"error":"no key"})"});
  r = admin("GET", "/domains/" + std::to_string(d.id) + "/dkim/records");
  ASSERT_EQ(r.status, 200) << r.body;
  data = data_of(r);
  EXPECT_TRUE(data["dkim_record"].is_null()) << r.body;
  EXPECT_EQ(text(data["selector"]), "mail");
  EXPECT_EQ(text(data["dkim_name"]), "mail._domainkey.shop.example.");
  // The A records point to the server's address, the first SRV record to the autodiscover name,
  // and the IMAP and submission records to mail_hostname, trimmed and with a single final dot.
  EXPECT_EQ(records_of(data["autoconfig_records"]),
            (std::vector<std::string>{
                "A autoconfig.shop.example. 203.0.113.7",
                "A autodiscover.shop.example. 203.0.113.7",
                "SRV _autodiscover._tcp.shop.example. 0 0 443 autodiscover.shop.example.",
                "SRV _imaps._tcp.shop.example. 0 1 993 mx.host.example.",
                "SRV _submission._tcp.shop.example. 0 1 587 mx.host.example.",
            }));

  // Without a host name the two SRV records that point to it drop out, so five records become
  // three.
  set_setting("mail_hostname", "");
  r = admin("GET", "/domains/" + std::to_string(d.id) + "/dkim/records");
  EXPECT_EQ(data_of(r)["autoconfig_records"].as_array().size(), 3u) << r.body;
  // Nothing is written by the records routes.
  EXPECT_EQ(calls("PATCH", "/api/v1/dns/"), 0u);
}

// Covers the default selector, refused selectors and a failing agent. The number of recorded calls
// is checked after the refusals to show that a bad selector does not get as far as the mail
// server.
TEST_F(MailAuthTest, DKIMGenerate) {
  standalone();
  auto o = owner();
  auto d = domain_of(o, "gen.example");
  agent_.on("POST", "/api/v1/dkim/generate",
            {.status = 200,
             .body = R"({"data":{"dns_record":"v=DKIM1; p=NEW","selector":"mail",)"
                     R"("domain":"gen.example"}})"});
  const std::string path = "/domains/" + std::to_string(d.id) + "/dkim/generate";
  // An empty body, a blank selector and a body that is not JSON are all taken as no selector
  // given, and the key is made for "mail".
  for (const std::string& body :
       {std::string(), std::string(R"({"selector":"   "})"), std::string("not json")}) {
    auto r = as(o.auth, "POST", path, body);
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(text(json_of(r)["message"]), "DKIM-Schlüssel erfolgreich generiert");
    auto data = data_of(r);
    EXPECT_EQ(text(data["domain"]), "gen.example");
    EXPECT_EQ(data["domain_id"].as_int64(), static_cast<int64_t>(d.id));
    EXPECT_EQ(text(data["selector"]), "mail");
    EXPECT_EQ(text(data["dns_record"]), "v=DKIM1; p=NEW");
    EXPECT_EQ(text(data["dkim_name"]), "mail._domainkey.gen.example.");
  }
  auto sent = agent_calls("POST", "/api/v1/dkim/generate");
  // One call for each of the three bodies above; the count is compared again after the refusals.
  ASSERT_EQ(sent.size(), 3u);
  auto body = json::parse(sent[0].body).as_object();
  EXPECT_EQ(text(body["domain"]), "gen.example");
  EXPECT_EQ(text(body["selector"]), "mail");

  // A selector that is no DNS name goes nowhere.
  expect_plain(as(o.auth, "POST", path, R"({"selector":"a;b"})"), 400, "invalid selector",
               "Bad Request");
  // %3B is the encoded semicolon, so the records route has to check the selector after decoding
  // the query.
  expect_plain(as(o.auth, "GET", "/domains/" + std::to_string(d.id) + "/dkim/records?selector=a%3Bb"),
               400, "invalid selector", "Bad Request");
  expect_plain(admin("POST", "/domains/" + std::to_string(d.id) + "/dkim/generate",
                     R"({"selector":"../../etc/x"})"),
               400, "invalid selector", "Bad Request");
  EXPECT_EQ(agent_calls("POST", "/api/v1/dkim/generate").size(), 3u);
  EXPECT_TRUE(agent_calls("GET", "/api/v1/dkim/key").empty());

  // Replaces the earlier answer, so the request that follows meets a failing agent.
  agent_.on("POST", "/api/v1/dkim/generate", {.status = 500, .body = R"({"error":"disk full"})"});
  auto r = admin("POST", "/domains/" + std::to_string(d.id) + "/dkim/generate",
                 R"({"selector":"s2"})");
  EXPECT_EQ(r.status, 500) << r.body;
  auto o2 = json_of(r);
  // The agent's own text is passed on inside error, behind a prefix that names the request, while
  // message stays the fixed text for the user.
  EXPECT_FALSE(o2.contains("data")) << r.body;
  EXPECT_TRUE(text(o2["error"]).starts_with("agent: agent: request POST")) << r.body;
  EXPECT_NE(text(o2["error"]).find("disk full"), std::string::npos) << r.body;
  EXPECT_EQ(text(o2["message"]), "DKIM-Schlüssel konnte nicht generiert werden");
}

// A selector may consist of several labels joined by dots. The whole DNS name it leads to has to
// stay within the limits of 63 characters a label and 253 a name, and both routes must judge it
// alike.
TEST_F(MailAuthTest, DKIMSelectorsOfSeveralLabels) {
  standalone();
  auto o = owner();
  auto d = domain_of(o, "sel.example");
  const std::string id = std::to_string(d.id);
  agent_.on("POST", "/api/v1/dkim/generate",
            {.status = 200,
             .body = R"({"data":{"dns_record":"v=DKIM1; p=NEW","selector":"s1.2026",)"
                     R"("domain":"sel.example"}})"});
  auto r = as(o.auth, "POST", "/domains/" + id + "/dkim/generate", R"({"selector":"s1.2026"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(text(data_of(r)["dkim_name"]), "s1.2026._domainkey.sel.example.");
  auto sent = agent_calls("POST", "/api/v1/dkim/generate");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text(json::parse(sent[0].body).as_object()["selector"]), "s1.2026");

  r = as(o.auth, "GET", "/domains/" + id + "/dkim/records?selector=s1.2026");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(data_of(r)["selector"]), "s1.2026");
  EXPECT_EQ(text(data_of(r)["dkim_name"]), "s1.2026._domainkey.sel.example.");
  auto asked = agent_calls("GET", "/api/v1/dkim/key");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, "domain=sel.example&selector=s1.2026");

  // "<selector>._domainkey.sel.example." is 24 characters past the
  // selector: 229 is the longest selector that keeps it within 253.
  const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                              std::string(63, 'c') + "." + std::string(37, 'd');
  // Three labels of 63, one of 37 and three dots: 189 + 37 + 3 = 229. The check guards the
  // arithmetic that the next requests rely on.
  ASSERT_EQ(longest.size(), 229u);
  r = as(o.auth, "GET", "/domains/" + id + "/dkim/records?selector=" + longest);
  ASSERT_EQ(r.status, 200) << r.body;
  // 229 characters of selector and 24 behind it give exactly the 253 that are allowed.
  EXPECT_EQ(text(data_of(r)["dkim_name"]).size(), 253u);

  struct Refused {
    std::string body, query;  // the same selector in a body and a query
  };
  // Besides forbidden characters the list holds empty labels ("a..b", ".a", "a."), a label that
  // starts with a hyphen, one of 64 characters, and a selector of 230, which would give a name of
  // 254. The newline is written as a JSON escape for the body and as %0A for the query.
  const std::vector<Refused> refused = {
      {"a b", "a%20b"},       {"a/b", "a%2Fb"},   {"a..b", "a..b"},   {".a", ".a"},
      {"a.", "a."},           {".", "."},         {"..", ".."},       {"a.-b", "a.-b"},
      {"a.b_c", "a.b_c"},     {"a.b\\nc", "a.b%0Ac"},
      {std::string(64, 'x') + ".b", std::string(64, 'x') + ".b"},
      {longest + "d", longest + "d"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.query);
    expect_plain(as(o.auth, "POST", "/domains/" + id + "/dkim/generate",
                    R"({"selector":")" + c.body + "\"}"),
                 400, "invalid selector", "Bad Request");
    expect_plain(as(o.auth, "GET", "/domains/" + id + "/dkim/records?selector=" + c.query), 400,
                 "invalid selector", "Bad Request");
  }
  // One generate call and two key requests, all from the accepted selectors above; the refused
  // ones added none.
  EXPECT_EQ(agent_calls("POST", "/api/v1/dkim/generate").size(), 1u);
  EXPECT_EQ(agent_calls("GET", "/api/v1/dkim/key").size(), 2u);
}

// A domain tied to its own mail server must not fall back to another one. The active standalone
// server is there to show this: it could answer, but gets no call.
TEST_F(MailAuthTest, DomainsOwnMailServerMissingOrInactive) {
  standalone();
  auto o = owner();
  auto d = domain_of(o, "own.example");
  auto off = server({.name = "mail2", .agent_url = agent_.url(), .agent_token = "t",
                     .roles = "mail", .active = false});
  // Ties the domain to the inactive server, which from here on decides over the standalone one.
  ASSERT_TRUE(db::update_id<models::Domain>(pool(), d.id, {{&models::Domain::mail_server_id, off.id}}));
  for (const std::string& path : {"/domains/" + std::to_string(d.id) + "/dkim/records",
                                  "/domains/" + std::to_string(d.id) + "/dkim/generate"}) {
    // The two routes use different methods, and the end of the path tells which one to send.
    auto r = as(o.auth, path.ends_with("records") ? "GET" : "POST", path);
    EXPECT_EQ(r.status, 500) << r.body;
    auto obj = json_of(r);
    EXPECT_FALSE(obj.contains("data")) << r.body;
    EXPECT_NE(text(obj["error"]).find("inactive"), std::string::npos) << r.body;
    EXPECT_EQ(text(obj["message"]), "Server nicht erreichbar");
  }
  // Now the domain's mail_server_id names a row that is gone. The user sees the same message as
  // for an inactive server.
  ASSERT_TRUE(pool().exec("DELETE FROM servers WHERE id = $1", {off.id}));
  auto r = admin("GET", "/domains/" + std::to_string(d.id) + "/dkim/records");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Server nicht erreichbar");
  EXPECT_TRUE(agent_calls("GET", "/api/v1/dkim/key").empty());
  EXPECT_TRUE(agent_calls("POST", "/api/v1/dkim/generate").empty());
}

// --- scope lookup of the other routes ------------------------------------------

TEST_F(MailAuthTest, ScopedLookups) {
  standalone();
  auto o = owner();
  auto other = owner();
  auto theirs = domain_of(other, "theirs.example");
  Identity id(pool());
  // An administrator's login without a customer record, used on the customer routes: there the
  // role does not help and the answer is "no_customer".
  auto admin_user = id.user({.role = "admin"});
  ASSERT_TRUE(admin_user);
  const std::string no_customer = bearer_of(admin_user->id);
  // The three route groups must answer the same lookup errors in the same way, so one loop covers
  // them.
  for (std::string_view route : {"mta-sts", "tls-rpt", "dmarc"}) {
    const std::string r(route);
    const std::string t = std::to_string(theirs.id);
    EXPECT_EQ(head(as(o.auth, "GET", "/domains/x/" + r)), "400 invalid id | ID must be a positive integer");
    EXPECT_EQ(head(as(o.auth, "GET", "/domains/" + t + "/" + r)),
              "404 not_found | Domain nicht gefunden");
    // The body carries a valid report address, so that the 404 comes from the domain and not from
    // a missing rua.
    EXPECT_EQ(head(as(o.auth, "POST", "/domains/" + t + "/" + r + "/enable", R"({"rua":"a@b.example"})")),
              "404 not_found | Domain nicht gefunden");
    EXPECT_EQ(head(as(o.auth, "POST", "/domains/" + t + "/" + r + "/disable")),
              "404 not_found | Domain nicht gefunden");
    EXPECT_EQ(head(as(no_customer, "GET", "/domains/" + t + "/" + r)),
              "404 no_customer | Kein Kundenprofil");
    EXPECT_EQ(head(admin("GET", "/domains/999999/" + r)), "404 not_found | Domain nicht gefunden");
    // The same domain is found through the administrator's route, so the 404s above come from
    // ownership and not from a broken row.
    EXPECT_EQ(admin("GET", "/domains/" + t + "/" + r).status, 200);
  }
  // The refused enable and disable requests must leave neither a row nor a call to the mail
  // server.
  EXPECT_FALSE(tls_rpt_row(theirs.id));
  EXPECT_TRUE(agent_calls("POST", "/api/v1/ssl/mta-sts/disable").empty());
}

// --- MTA-STS ----------------------------------------------------------------------

TEST_F(MailAuthTest, MTASTSNeverEnabled) {
  standalone();
  auto o = owner();
  auto d = domain_of(o, "fresh.example");
  auto r = as(o.auth, "GET", "/domains/" + std::to_string(d.id) + "/mta-sts");
  ASSERT_EQ(r.status, 200) << r.body;
  // Position 0 means that the body starts with exactly this text, field order included. Without a
  // row the defaults show: mode "testing", 604800 seconds (seven days), no hosts and an empty
  // policy id. The A record is missing because the server has no address.
  EXPECT_EQ(r.body.find(R"({"data":{"enabled":false,"mode":"testing","max_age":604800,"mx":[],)"
                        R"("host":"mta-sts.fresh.example","dns_records":[{"type":"TXT",)"
                        R"("name":"_mta-sts.fresh.example.","value":"v=STSv1; id="}]})"),
            0u)
      << r.body;
  // With no hosts stored, the list is filled from the panel's mail host name, here trimmed and
  // without its final dot.
  set_setting("mail_hostname", " mx.panel.example. ");
  r = as(o.auth, "GET", "/domains/" + std::to_string(d.id) + "/mta-sts");
  EXPECT_EQ(json::serialize(data_of(r)["mx"]), R"(["mx.panel.example"])");
}

// Enables a policy twice and then disables it. Each enable is checked on the mail server, in the
// DNS zone and in the row, because the id announced in DNS tells senders that the policy has
// changed and must match the stored one.
TEST_F(MailAuthTest, MTASTSEnablePublishesThenAnnounces) {
  auto s = standalone();
  auto o = owner();
  auto d = domain_of(o, "sts.example");
  managed_zone(o, "sts.example");
  serving_address(s, "198.51.100.9");
  set_setting("mail_hostname", "mx.panel.example");
  set_setting("admin_email", " hostmaster@panel.example ");
  const std::string base = "/domains/" + std::to_string(d.id) + "/mta-sts";

  // "Enforce" with a capital is not taken as "enforce" and falls back to "testing"; a max_age of 0
  // becomes 604800. Neither is an error.
  auto r = as(o.auth, "POST", base + "/enable", R"({"mode":"Enforce","max_age":0})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "MTA-STS aktiviert");
  // The policy id is the clock's time in seconds, so it can be predicted from kEpoch.
  const std::string id1 = std::to_string(kEpoch);
  EXPECT_EQ(json::serialize(json_of(r)["data"]),
            R"({"enabled":true,"mode":"testing","max_age":604800,"mx":["mx.panel.example"],)"
            R"("host":"mta-sts.sts.example","dns_records":[{"type":"A","name":"mta-sts.sts.example.",)"
            R"("value":"198.51.100.9"},{"type":"TXT","name":"_mta-sts.sts.example.","value":"v=STSv1; id=)" +
                id1 + R"("}]})");
  // The mail server gets the corrected values, not those of the request, and the contact address
  // without its blanks.
  auto sent = agent_calls("POST", "/api/v1/ssl/mta-sts");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].body),
            json::parse(R"({"domain":"sts.example","email":"hostmaster@panel.example",)"
                        R"("mode":"testing","mx":["mx.panel.example"],"max_age":604800})"));
  // In the zone the TXT value stands in double quotes; the API's answer shows it without them.
  EXPECT_EQ(dns_.contents("sts.example.", "_mta-sts.sts.example.", "TXT"),
            std::vector<std::string>{"\"v=STSv1; id=" + id1 + "\""});
  EXPECT_EQ(dns_.contents("sts.example.", "mta-sts.sts.example.", "A"),
            std::vector<std::string>{"198.51.100.9"});
  auto row = mta_sts_row(d.id);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->enabled);
  EXPECT_EQ(row->mode, "testing");
  EXPECT_EQ(row->max_age, 604800);
  EXPECT_EQ(row->policy_id, id1);

  // Same second, same id; later, a fresh one. Enforce, a large age and two hosts.
  now_ += 7;
  // 99999999999 does not fit in 32 bits. It has to come through the request, the row and the
  // agent's body unchanged, so each of them needs a 64-bit value.
  r = admin("POST", base + "/enable",
            R"({"mode":"enforce","max_age":99999999999,"mx":["mx1.sts.example","*.sts.example"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id2 = std::to_string(kEpoch + 7);
  row = mta_sts_row(d.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->mode, "enforce");
  EXPECT_EQ(row->max_age, 99999999999);
  // The hosts are stored as one text joined by commas, and the GET after the disable splits it
  // into a list again.
  EXPECT_EQ(row->mx, "mx1.sts.example,*.sts.example");
  EXPECT_EQ(row->policy_id, id2);
  EXPECT_EQ(dns_.contents("sts.example.", "_mta-sts.sts.example.", "TXT"),
            std::vector<std::string>{"\"v=STSv1; id=" + id2 + "\""});
  EXPECT_EQ(json::parse(agent_calls("POST", "/api/v1/ssl/mta-sts").back().body).at("max_age"),
            99999999999);

  // Disable: the policy goes off on the mail server, the records stay.
  r = as(o.auth, "POST", base + "/disable");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":null,"error":null,"message":"MTA-STS deaktiviert"})");
  auto off = agent_calls("POST", "/api/v1/ssl/mta-sts/disable");
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(json::parse(off[0].body), json::parse(R"({"domain":"sts.example"})"));
  // Both records are still in the zone after the disable; the mail server call alone ends the
  // policy.
  EXPECT_EQ(dns_.contents("sts.example.", "_mta-sts.sts.example.", "TXT").size(), 1u);
  EXPECT_EQ(dns_.contents("sts.example.", "mta-sts.sts.example.", "A").size(), 1u);
  // The row keeps mode, hosts and id, so the owner finds the old settings again with enabled set
  // to false.
  r = as(o.auth, "GET", base);
  auto data = data_of(r);
  EXPECT_FALSE(data["enabled"].as_bool());
  EXPECT_EQ(text(data["mode"]), "enforce");
  EXPECT_EQ(json::serialize(data["mx"]), R"(["mx1.sts.example","*.sts.example"])");
  EXPECT_EQ(records_of(data["dns_records"]).back(), "TXT _mta-sts.sts.example. v=STSv1; id=" + id2);
}

// Refusals come in two stages: bad input, which must not reach the mail server, and a mail server
// that fails, after which neither a row nor a DNS record may exist. Announcing a policy that is
// not served would mislead sending servers.
TEST_F(MailAuthTest, MTASTSRefusalsWriteNothing) {
  standalone();
  auto o = owner();
  auto d = domain_of(o, "refuse.example");
  managed_zone(o, "refuse.example");
  const std::string base = "/domains/" + std::to_string(d.id) + "/mta-sts";

  // No hosts in the request and no mail_hostname setting leave nothing to put into the policy.
  EXPECT_EQ(head(as(o.auth, "POST", base + "/enable")),
            "422 no_mx | Kein Mail-Hostname konfiguriert — MX für die Policy fehlt");
  // A policy is a text of lines, so a host with a newline could add a line of its own, such as
  // "mode: none". One bad host refuses the list even beside a good one, and blanks are not trimmed
  // here.
  for (const std::string mx : {R"([" mx.example.com"])", R"(["mx.example.com\nmode: none"])",
                               R"(["ok.example.com","bad host"])", R"([""])"}) {
    auto r = as(o.auth, "POST", base + "/enable", R"({"mx":)" + mx + "}");
    EXPECT_EQ(r.status, 422) << mx << " " << r.body;
    EXPECT_EQ(text(json_of(r)["error"]), "invalid_mx") << mx;
    EXPECT_TRUE(json_of(r)["data"].is_null());
  }
  EXPECT_TRUE(agent_calls("POST", "/api/v1/ssl/mta-sts").empty());

  agent_.on("POST", "/api/v1/ssl/mta-sts", {.status = 500, .body = R"({"error":"no cert"})"});
  auto r = as(o.auth, "POST", base + "/enable", R"({"mx":["mx.refuse.example"]})");
  EXPECT_EQ(r.status, 502) << r.body;
  auto obj = json_of(r);
  EXPECT_TRUE(obj["data"].is_null());
  EXPECT_NE(text(obj["error"]).find("no cert"), std::string::npos) << r.body;
  EXPECT_EQ(text(obj["message"]),
            "MTA-STS konnte nicht aktiviert werden (Cert/DNS für mta-sts.<domain> nötig)");
  // The mail server is asked first, so its failure leaves the table and the DNS zone as they were.
  EXPECT_FALSE(mta_sts_row(d.id));
  EXPECT_EQ(calls("PATCH", "/api/v1/dns/"), 0u);
  // Disabling what was never enabled asks the mail server and stores nothing.
  EXPECT_EQ(as(o.auth, "POST", base + "/disable").status, 200);
  EXPECT_FALSE(mta_sts_row(d.id));
}

TEST_F(MailAuthTest, MTASTSWithoutAddressOrManagedZone) {
  standalone();
  auto o = owner();
  // The zone above the domain is managed, the domain's own is not.
  managed_zone(o, "parent.example");
  // The name lies inside the managed zone, but the panel has no zone row for the name itself, and
  // the parent is not used in its place.
  auto d = domain_of(o, "shop.parent.example");
  auto r = as(o.auth, "POST", "/domains/" + std::to_string(d.id) + "/mta-sts/enable",
              R"({"mx":["mx.parent.example"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // With no serving address there is no A record to recommend. The TXT record is returned for the
  // owner to publish, as nothing is written to DNS.
  EXPECT_EQ(records_of(data_of(r)["dns_records"]),
            std::vector<std::string>{"TXT _mta-sts.shop.parent.example. v=STSv1; id=" +
                                     std::to_string(kEpoch)});
  EXPECT_EQ(calls("PATCH", "/api/v1/dns/"), 0u);
  // The policy is enabled and stored even though the panel could not publish its record.
  EXPECT_TRUE(mta_sts_row(d.id));
}

// --- TLS reporting ------------------------------------------------------------------

TEST_F(MailAuthTest, TLSRPTEnableAndDisable) {
  standalone();
  auto o = owner();
  auto d = domain_of(o, "rpt.example");
  managed_zone(o, "rpt.example");
  const std::string base = "/domains/" + std::to_string(d.id) + "/tls-rpt";
  // The name that the TXT record has in the zone, with the final dot that the DNS server uses.
  const std::string owner_name = "_smtp._tls.rpt.example.";

  // No address in the request and none in the settings: there is nothing to report to.
  EXPECT_EQ(head(as(o.auth, "POST", base + "/enable")),
            "422 invalid_rua | Report-Adresse muss eine E-Mail oder https://-URL sein");
  set_setting("ssl_default_email", "certs@panel.example");
  // Both contact settings are present, so the answers below show that ssl_default_email goes
  // before admin_email.
  set_setting("admin_email", "admin@panel.example");
  auto r = as(o.auth, "GET", base);
  // Before anything is enabled, the route already shows the record that an enable would publish,
  // built from the contact address.
  EXPECT_EQ(r.body, R"({"data":{"enabled":false,"rua":"mailto:certs@panel.example",)"
                    R"("host":"_smtp._tls.rpt.example","dns_records":[{"type":"TXT",)"
                    R"("name":"_smtp._tls.rpt.example.","value":"v=TLSRPTv1; rua=mailto:certs@panel.example"}]},)"
                    R"("error":null,"message":"OK"})");
  // The body's value wins over the contact address, also when it is blank.
  EXPECT_EQ(head(as(o.auth, "POST", base + "/enable", R"({"rua":"   "})")),
            "422 invalid_rua | Report-Adresse muss eine E-Mail oder https://-URL sein");
  // The escaped quote would end the quoted TXT value early and let the rest change the record, so
  // the address is refused.
  EXPECT_EQ(head(as(o.auth, "POST", base + "/enable", R"({"rua":"https://x.example/\"; p=none"})")),
            "422 invalid_rua | Report-Adresse muss eine E-Mail oder https://-URL sein");
  EXPECT_FALSE(tls_rpt_row(d.id));
  EXPECT_EQ(calls("PATCH", "/api/v1/dns/"), 0u);

  // Without a body the contact address from the settings is used, the one that the GET showed.
  r = as(o.auth, "POST", base + "/enable");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "TLS-RPT aktiviert");
  EXPECT_EQ(text(data_of(r)["rua"]), "mailto:certs@panel.example");
  EXPECT_EQ(dns_.contents("rpt.example.", owner_name, "TXT"),
            std::vector<std::string>{"\"v=TLSRPTv1; rua=mailto:certs@panel.example\""});

  // A bare address gets "mailto:" in front and keeps its capital letters. The second enable
  // replaces the record in the zone, which holds one value afterwards.
  r = admin("POST", base + "/enable", R"({"rua":"Ops@Rpt.Example"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(data_of(r)["rua"]), "mailto:Ops@Rpt.Example");
  auto row = tls_rpt_row(d.id);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->enabled);
  EXPECT_EQ(row->rua, "mailto:Ops@Rpt.Example");
  EXPECT_EQ(dns_.contents("rpt.example.", owner_name, "TXT"),
            std::vector<std::string>{"\"v=TLSRPTv1; rua=mailto:Ops@Rpt.Example\""});

  r = as(o.auth, "POST", base + "/disable");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":null,"error":null,"message":"TLS-RPT deaktiviert"})");
  // Unlike MTA-STS, disabling takes the TXT record out of the zone, since the record by itself is
  // what asks for reports.
  EXPECT_TRUE(dns_.contents("rpt.example.", owner_name, "TXT").empty());
  r = as(o.auth, "GET", base);
  auto data = data_of(r);
  EXPECT_FALSE(data["enabled"].as_bool());
  // The row keeps the address, so the next GET still shows it together with the record to publish.
  EXPECT_EQ(text(data["rua"]), "mailto:Ops@Rpt.Example");
  EXPECT_EQ(records_of(data["dns_records"]),
            std::vector<std::string>{"TXT _smtp._tls.rpt.example. v=TLSRPTv1; rua=mailto:Ops@Rpt.Example"});
  // The patches as sent: REPLACE with the quoted text, then DELETE with null records.
  std::vector<json::value> patches;
  for (const auto& c : agent_.calls())
    if (c.method == "PATCH") patches.push_back(json::parse(c.body));
  // Two enables and one disable; the refused requests before them sent no patch.
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_EQ(patches[2], json::parse(R"({"rrsets":[{"name":"_smtp._tls.rpt.example.","type":"TXT",)"
                                    R"("ttl":3600,"changetype":"DELETE","records":null}]})"));
  EXPECT_EQ(patches[1],
            json::parse(R"({"rrsets":[{"name":"_smtp._tls.rpt.example.","type":"TXT","ttl":3600,)"
                        R"("changetype":"REPLACE","records":[{"content":)"
                        R"("\"v=TLSRPTv1; rua=mailto:Ops@Rpt.Example\"","disabled":false}]}]})"));
}

TEST_F(MailAuthTest, TLSRPTOnAnUnmanagedZoneOrAFailingDNSServer) {
  standalone();
  auto o = owner();
  auto d = domain_of(o, "free.example");
  const std::string base = "/domains/" + std::to_string(d.id) + "/tls-rpt";
  // An https address is taken as it is, with no "mailto:" in front.
  EXPECT_EQ(as(o.auth, "POST", base + "/enable", R"({"rua":"https://r.example/x"})").status, 200);
  EXPECT_EQ(as(o.auth, "POST", base + "/disable").status, 200);
  EXPECT_EQ(calls("PATCH", "/api/v1/dns/"), 0u);
  auto row = tls_rpt_row(d.id);
  ASSERT_TRUE(row);
  // Disabling switches the row off and keeps its address; the row is not deleted.
  EXPECT_FALSE(row->enabled);
  EXPECT_EQ(row->rua, "https://r.example/x");

  // A zone row whose zone the DNS server refuses: the answer stands.
  zone_row(o.customer.id, "free.example.");
  // The failing answer is set for the zone name with and without its final dot, so the test does
  // not depend on which form the request path uses.
  agent_.on("PATCH", "/api/v1/dns/zones/free.example./records",
            {.status = 500, .body = R"({"error":"boom"})"});
  agent_.on("PATCH", "/api/v1/dns/zones/free.example/records",
            {.status = 500, .body = R"({"error":"boom"})"});
  auto r = as(o.auth, "POST", base + "/enable", R"({"rua":"https://r.example/y"})");
  EXPECT_EQ(r.status, 200) << r.body;
  // One patch was tried and not repeated. The request still answers 200 and the new address is
  // stored, so a DNS failure does not undo the setting.
  EXPECT_EQ(calls("PATCH", "/api/v1/dns/"), 1u);
  EXPECT_EQ(tls_rpt_row(d.id)->rua, "https://r.example/y");
}

}  // namespace
}  // namespace zorvik::testing
