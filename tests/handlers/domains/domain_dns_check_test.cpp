// The public DNS check of a domain through the assembled API, against a
// DNS-over-HTTPS stand-in and the stand-in agent as the mail server.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/record.h"
#include "handlers/domains/dns_fixture.h"
#include "models/servers.h"
#include "support/public_dns_stand_ins.h"

namespace zorvik::testing {
namespace {

constexpr std::string_view kIP = "203.0.113.5";

// SetUp leaves one active server with one shared address and one domain whose mail host is
// enabled, but publishes no DNS. Each test then decides what the resolver answers, usually by
// calling publish_all() and overriding single names.
class DomainDNSCheckTest : public DNSTest {
 protected:
  void SetUp() override {
    // The resolver, its CA file and the SPF include go into env_ before DNSTest::SetUp() runs;
    // keep that order, because entries added later would miss the base fixture's setup.
    env_["DOH_RESOLVER_URL"] = doh_.url();
    env_["DOH_CA_FILE"] = doh_.ca_file();
    env_["MAIL_RELAY_SPF_INCLUDE"] = "relay.example.net";
    DNSTest::SetUp();
    auto web = server({.name = "web1",
                       .hostname = "web1.example",
                       .agent_url = agent_.url(),
                       .agent_token = "tok",
                       .roles = "standalone",
                       .agent_tls_fingerprint = agent_.fingerprint(),
                       .active = true});
    models::IPAddress ip{.server_id = web.id, .address = std::string(kIP), .type = "shared",
                         .active = true};
    ASSERT_TRUE(db::insert(pool(), ip));
    owner_ = owner();
    // mail_host_enabled is what brings the "A (mail.example.com)" item into the check; the
    // unreachable resolver test switches it off and the item disappears.
    models::Domain d{.subscription_id = owner_.sub.id, .customer_id = owner_.customer.id,
                     .name = "example.com", .status = "active", .mail_host_enabled = true};
    ASSERT_TRUE(db::insert(pool(), d));
    domain_id_ = d.id;
    // The selector "mail" in this answer decides which name is looked up,
    // mail._domainkey.example.com, and the dns_record is what the published TXT value is compared
    // with.
    agent_.on("GET", "/api/v1/dkim/key",
              {.body = R"({"data":{"dns_record":"v=DKIM1; k=rsa; p=KEY0123456789ABCDEFGHIJKLMNOP",)"
                       R"("selector":"mail","domain":"example.com"}})"});
  }
  // Everything the panel needs, published.
  void publish_all() {
    doh_.set("example.com", "A", {std::string(kIP)});
    // Preference and trailing dot are given as a resolver returns them; the item's actual list
    // must show the bare "mx.example.com".
    doh_.set("example.com", "MX", {"10 mx.example.com."});
    doh_.set("mx.example.com", "A", {"203.0.113.5."});
    doh_.set("mail.example.com", "A", {std::string(kIP)});
    // The unrelated verification record must be skipped, and the odd capitals must not matter:
    // this SPF record passes against include:relay.example.net and is still reported as published.
    doh_.set("example.com", "TXT",
             {"\"google-site-verification=1\"", "\"V=SPF1 mx a INCLUDE:Relay.Example.NET ~all\""});
    // One TXT record split into two quoted strings. It matches the agent's key only once the parts
    // are joined without a separator, since the first part already ends in a space.
    doh_.set("mail._domainkey.example.com", "TXT",
             {"\"v=DKIM1; k=rsa; \" \"p=KEY0123456789ABCDEFGHIJKLMNOP\""});
  }
  // The prefix picks the route: "/admin" for the administrator, "" for a customer. EXPECT is used
  // because gtest's ASSERT macros need a void function; an answer without a data object yields an
  // empty object.
  boost::json::object check(const std::string& auth, const std::string& prefix) {
    auto r = as(auth, "GET", prefix + "/domains/" + std::to_string(domain_id_) + "/dns-check");
    EXPECT_EQ(r.status, 200) << r.body;
    auto o = json_of(r);
    EXPECT_EQ(text(o["message"]), "OK");
    return o["data"].is_object() ? o["data"].as_object() : boost::json::object{};
  }
  // "label ok" of every item, in order.
  static std::vector<std::string> verdicts(const boost::json::object& data) {
    std::vector<std::string> out;
    for (const auto& i : data.at("items").as_array())
      out.push_back(text(i.at("label")) + (i.at("ok").as_bool() ? " ok" : " FAIL"));
    return out;
  }
  // The reference points into data, so the caller has to keep data in a named variable for as long
  // as it uses the item.
  static const boost::json::object& item(const boost::json::object& data, size_t n) {
    return data.at("items").as_array().at(n).as_object();
  }

  StandInDoH doh_;
  Owner owner_;
  uint64_t domain_id_ = 0;
};

TEST_F(DomainDNSCheckTest, EverythingPublishedPasses) {
  publish_all();
  auto data = check(auth_, "/admin");
  EXPECT_EQ(text(data["domain"]), "example.com");
  EXPECT_EQ(text(data["server_ip"]), kIP);
  // The order is part of the expectation, and the item() indexes below rely on it: 1 is MX, 2 the
  // mail host, 3 SPF, 4 DKIM, 5 DMARC.
  EXPECT_EQ(verdicts(data), (std::vector<std::string>{
                                "A (example.com) ok", "MX (example.com) ok",
                                "A (mail.example.com) ok", "SPF (TXT) ok",
                                "DKIM (mail._domainkey) ok", "DMARC (_dmarc) FAIL"}));
  // DMARC is optional: its absence leaves the verdict alone.
  EXPECT_TRUE(data["all_ok"].as_bool());
  const auto& mx = item(data, 1);
  // The MX item is judged by where its target resolves, not by the target's name, so the expected
  // value is the server's address.
  EXPECT_EQ(text(mx.at("expected")), "→ 203.0.113.5");
  EXPECT_EQ(boost::json::serialize(mx.at("actual")), R"(["mx.example.com"])");
  EXPECT_EQ(text(item(data, 2).at("hint")), "Für mail.<domain> (Mailclient + Autoconfig).");
  const auto& spf = item(data, 3);
  EXPECT_EQ(text(spf.at("expected")), "v=spf1 mx a include:relay.example.net ~all");
  EXPECT_EQ(boost::json::serialize(spf.at("actual")),
            R"(["V=SPF1 mx a INCLUDE:Relay.Example.NET ~all"])");
  const auto& dkim = item(data, 4);
  // The displayed key is cut: 24 of the 29 characters after "p=" remain, followed by an ellipsis.
  EXPECT_EQ(text(dkim.at("expected")), "v=DKIM1; k=rsa; p=KEY0123456789ABCDEFGHIJK…");
  const auto& dmarc = item(data, 5);
  EXPECT_TRUE(dmarc.at("optional").as_bool());
  EXPECT_EQ(text(dmarc.at("expected")),
            "v=DMARC1; p=quarantine; rua=mailto:dmarc@example.com; fo=1");
  EXPECT_EQ(boost::json::serialize(dmarc.at("actual")), "[]");
  // The signing key came from the domain's mail agent.
  EXPECT_EQ(calls("GET", "/api/v1/dkim/key"), 1u);
}

TEST_F(DomainDNSCheckTest, WrongKeyMissingIncludeAndNothingPublished) {
  // Start from a passing state, so that each failure below comes from the one answer replaced for
  // it.
  publish_all();
  doh_.set("mail._domainkey.example.com", "TXT", {"\"v=DKIM1; k=rsa; p=OTHERKEY\""});
  doh_.set("example.com", "TXT", {"\"v=spf1 mx a ~all\""});
  // The MX record itself stays as it was; only the address behind its target is wrong, and that
  // alone fails the item.
  doh_.set("mx.example.com", "A", {"198.51.100.1"});
  auto data = check(auth_, "/admin");
  EXPECT_FALSE(data["all_ok"].as_bool());
  EXPECT_EQ(verdicts(data)[1], "MX (example.com) FAIL");
  EXPECT_EQ(text(item(data, 3).at("hint")),
            "SPF autorisiert den ausgehenden Mail-Gateway nicht (include:relay.example.net "
            "fehlt). Wert aus Domain → Mail-Sicherheit übernehmen, sonst wird die Mail beim "
            "Empfänger (z. B. Gmail) abgelehnt.");
  EXPECT_FALSE(item(data, 4).at("ok").as_bool());
  // An existing record with another key gets its own hint. Only its beginning is pinned here.
  EXPECT_TRUE(text(item(data, 4).at("hint")).starts_with("Ein DKIM-Eintrag existiert, aber"));

  // A resolver that answers nothing for any name: every item fails, with
  // empty lists rather than null.
  doh_.clear();
  auto empty = check(auth_, "/admin");
  EXPECT_FALSE(empty["all_ok"].as_bool());
  // Fixing the count first keeps the loop from passing on an empty list.
  ASSERT_EQ(empty["items"].as_array().size(), 6u);
  for (const auto& i : empty["items"].as_array()) {
    EXPECT_EQ(boost::json::serialize(i.at("actual")), "[]") << boost::json::serialize(i);
    EXPECT_FALSE(i.at("ok").as_bool());
  }
}

TEST_F(DomainDNSCheckTest, AnUnreachableResolverLeavesOnlyTheFlaggedNames) {
  // Unlike a resolver that answers with nothing, which gives six failed items, one that cannot be
  // reached drops the items it could not look up. The mail host's item stays as a failure because
  // the domain carries the flag.
  doh_.set_down(true);
  auto data = check(auth_, "/admin");
  EXPECT_EQ(verdicts(data), (std::vector<std::string>{"A (mail.example.com) FAIL"}));
  EXPECT_FALSE(data["all_ok"].as_bool());
  ASSERT_TRUE(db::update_id<models::Domain>(pool(), domain_id_,
                                            {{&models::Domain::mail_host_enabled, false}}));
  // Without the flag no item is left, and an empty list counts as all_ok.
  auto none = check(auth_, "/admin");
  EXPECT_TRUE(none["items"].as_array().empty());
  EXPECT_TRUE(none["all_ok"].as_bool());
}

TEST_F(DomainDNSCheckTest, CustomerSeesOnlyOwnDomains) {
  publish_all();
  EXPECT_TRUE(check(owner_.auth, "")["all_ok"].as_bool());
  // Taken after the owner's successful check, so any further query would have to come from the
  // refused requests below.
  const size_t asked = doh_.queries().size();
  auto stranger = owner();
  const std::string path = "/domains/" + std::to_string(domain_id_) + "/dns-check";
  // head holds status, error and message in one string. The third case sends the administrator's
  // token to the customer route, where it fails for want of a customer profile before the domain
  // matters.
  struct Case {
    std::string auth, path, head;
  } cases[] = {
      {stranger.auth, path, "404 not found | Domain nicht gefunden"},
      {stranger.auth, "/domains/abc/dns-check", "400 invalid id | ID must be a positive integer"},
      {auth_, path, "404 customer profile not found | Kein Kundenprofil gefunden"},
      {auth_, "/admin/domains/999/dns-check", "404 not found | Domain nicht gefunden"},
  };
  for (const auto& c : cases) EXPECT_EQ(head(as(c.auth, "GET", c.path)), c.head) << c.path;
  // Nothing was looked up for a domain the caller may not see.
  EXPECT_EQ(doh_.queries().size(), asked);
}

}  // namespace
}  // namespace zorvik::testing
