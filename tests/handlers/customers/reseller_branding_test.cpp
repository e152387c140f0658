// A reseller's branding and profile over HTTP: the checks of the update,
// the custom domain's uniqueness, the domain task against the stand-in
// agent, and the two lookups of the front end.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "db/record.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"

namespace zorvik::testing {
namespace {

using models::Reseller;

// Saves branding and profile data as a reseller and follows each change to where it has to show:
// the reply, the reseller's row, the audit log and the calls made to the server's agent. A saved
// custom domain starts a background task that talks to the agent, so updates go through
// put_branding(), which waits for the jobs before the agent's calls are read. The later tests read
// the branding back by login and by domain name, with the panel-wide settings as the other source.
// SetUp creates the reseller and its token that the tests share.
class ResellerBrandingTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    server({.name = "panel", .hostname = "panel.example", .agent_url = agent_.url(),
            .agent_token = "tok", .active = true});
    me_ = h_.reseller();
    auth_me_ = bearer_of(me_.user_id);
  }
  // The domain task may still be running when the reply arrives. Without the wait, a test could
  // compare the agent's calls too early, or change a setting while the task reads it.
  HttpResponse put_branding(const std::string& auth, const std::string& body) {
    auto r = as(auth, "PUT", "/reseller/branding", body);
    EXPECT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(30)));
    return r;
  }
  // Reads the row afresh. If it is missing, the failure is recorded and an empty record returned,
  // so no empty result is dereferenced.
  Reseller stored_reseller(uint64_t id) {
    auto r = db::find<Reseller>(pool(), id);
    EXPECT_TRUE(r);
    return r ? *r : Reseller{};
  }
  // "METHOD path body" of the agent's calls after start-up.
  std::vector<std::string> agent_calls() {
    std::vector<std::string> out;
    for (const auto& c : calls(agent_)) out.push_back(c.method + " " + c.path + " " + c.body);
    return out;
  }

  StandInAgent agent_;
  // Built together with the fixture, before SetUp() runs, so pool() must already be usable at that
  // point.
  Hosting h_{pool()};
  // A copy taken at SetUp. It does not follow later updates, so tests read changed values through
  // stored_reseller() and use only the id, user and original address from here.
  Reseller me_;
  std::string auth_me_;
};

TEST_F(ResellerBrandingTest, UpdateChecksInOrderAndRefusalsKeepTheStoredValues) {
  agent_.strict();
  // The capitals, port and path are there on purpose: the case "PANEL.example" below must collide
  // with the host part alone.
  set_setting("panel_url", "https://Panel.Example:8443/login");
  // The support address is not checked for its form: "not an address" is accepted here. The title
  // and the colour are the values each refusal below must leave in place.
  const std::string saved =
      R"({"branding_logo_url":"/api/v1/logos/x.png","branding_panel_title":"Mein Panel",)"
      R"("branding_support_email":"not an address","branding_support_url":"https://help.example",)"
      R"("branding_primary_color":"#00D4AA"})";
  ASSERT_EQ(head(put_branding(auth_me_, saved)), "200 null | Branding updated");

  const std::string kColor = "400 invalid_color | Primary color must be a valid hex color (e.g. #00D4AA)";
  const std::string kURL = "400 invalid_support_url | Support-URL muss mit http:// oder https:// beginnen";
  const std::string kLogo = "400 invalid_logo_url | Logo-URL hat ein ungültiges Schema";
  const std::string kDomain =
      "400 invalid_custom_domain | Eigene Domain muss ein gültiger Hostname sein (z. B. panel.example.com)";
  // The colours each miss "#" plus six hex digits in one way: no "#", five digits, eight digits, a
  // "G". The long host label has 64 characters, one more than DNS allows, and the title 129, one
  // over its limit. Schemes are matched in any case for the logo, even behind white space, but the
  // support URL must begin in lower case.
  const struct {
    std::string body, want;
  } cases[] = {
      {"{", ""},  // the binder's text, checked below
      {R"({"branding_primary_color":"00D4AA"})", kColor},
      {R"({"branding_primary_color":"#00D4A"})", kColor},
      {R"({"branding_primary_color":"#00D4AAFF"})", kColor},
      {R"({"branding_primary_color":"#00D4AG"})", kColor},
      // The colour is checked before the URL.
      {R"({"branding_primary_color":"red","branding_support_url":"ftp://x"})", kColor},
      {R"({"branding_support_url":"HTTPS://help.example"})", kURL},
      {R"({"branding_support_url":"help.example"})", kURL},
      {R"({"branding_logo_url":"  JavaScript:void 0"})", kLogo},
      {R"({"branding_logo_url":"DATA:image/png;base64,AAAA"})", kLogo},
      {R"({"branding_logo_url":"\tvbscript:x"})", kLogo},
      {R"({"branding_custom_domain":"under_score.example"})", kDomain},
      {R"({"branding_custom_domain":"-lead.example"})", kDomain},
      {R"({"branding_custom_domain":"panel.example."})", kDomain},
      {R"({"branding_custom_domain":"panel.example:8443"})", kDomain},
      {R"({"branding_custom_domain":")" + std::string(64, 'a') + R"(.example"})", kDomain},
      // The main login page's host, in any letter case.
      {R"({"branding_custom_domain":"PANEL.example"})",
       "409 domain_taken | Diese Domain wird bereits verwendet"},
      {R"({"branding_panel_title":")" + std::string(129, 'x') + R"("})",
       "400 value_too_long | branding_panel_title darf höchstens 128 Zeichen lang sein"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = put_branding(auth_me_, c.body);
    if (c.want.empty()) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(text(json_of(r)["message"]), "Invalid request");
    } else {
      EXPECT_EQ(head(r), c.want);
    }
    // Read back over HTTP after each refusal, since an update that stored its good fields before
    // rejecting a bad one would show here.
    auto got = json_of(as(auth_me_, "GET", "/reseller/branding"))["data"].as_object();
    EXPECT_EQ(text(got["branding_panel_title"]), "Mein Panel");
    EXPECT_EQ(text(got["branding_primary_color"]), "#00D4AA");
  }
  // Neither the refusals nor the first save, which had no custom domain, may reach the agent.
  EXPECT_TRUE(agent_calls().empty());

  // 128 characters of two bytes each fit; a relative logo path is stored as sent.
  std::string title;
  // The two bytes are one "ä" in UTF-8. The title is 256 bytes long and still fits, so the limit
  // counts characters.
  for (int i = 0; i < 128; ++i) title += "\xC3\xA4";
  auto ok = put_branding(auth_me_, R"({"branding_panel_title":")" + title +
                                       R"(","branding_logo_url":"  logos/mine.png"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(stored_reseller(me_.id).branding_logo_url, "  logos/mine.png");

  // Only the colour sent: the other five fields are cleared.
  auto r = put_branding(auth_me_, R"({"branding_primary_color":"#abcdef"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(boost::json::serialize(json_of(r)["data"]),
            R"({"branding_logo_url":"","branding_panel_title":"","branding_support_email":"",)"
            R"("branding_support_url":"","branding_primary_color":"#abcdef","branding_custom_domain":""})");
  const Reseller s = stored_reseller(me_.id);
  EXPECT_EQ(s.branding_primary_color, "#abcdef");
  EXPECT_EQ(s.branding_panel_title, "");
  EXPECT_EQ(s.branding_support_url, "");
  // An empty colour clears the stored one.
  ASSERT_EQ(put_branding(auth_me_, "{}").status, 200);
  EXPECT_EQ(stored_reseller(me_.id).branding_primary_color, "");
  // One row for each accepted update: the first save, the long title, the colour alone and the
  // empty object. The refused ones leave none.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE action = 'update_branding' "
                   "AND resource_type = 'reseller' AND resource_id = $1",
                   {me_.id}),
            4);
  EXPECT_TRUE(agent_calls().empty());
}

TEST_F(ResellerBrandingTest, ACustomDomainBelongsToOneResellerOnly) {
  auto other = h_.reseller();
  const std::string auth_other = bearer_of(other.user_id);
  ASSERT_EQ(put_branding(auth_me_, R"({"branding_custom_domain":"panel.mine.example"})").status, 200);
  // The first two differ only in letter case and both collide. The third is free, which shows that
  // the refusal depends on the name and not on the reseller asking.
  const struct {
    std::string domain;
    int want;
  } cases[] = {{"panel.mine.example", 409}, {"Panel.MINE.example", 409}, {"other.example", 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    auto r = put_branding(auth_other, R"({"branding_custom_domain":")" + c.domain + "\"}");
    EXPECT_EQ(r.status, c.want) << r.body;
    if (c.want == 409) {
      EXPECT_EQ(head(r), "409 domain_taken | Diese Domain wird bereits verwendet");
    }
  }
  // The two refused names left nothing behind; only the accepted one is stored.
  EXPECT_EQ(stored_reseller(other.id).branding_custom_domain, "other.example");
  // The owner saves it again, in another letter case too.
  EXPECT_EQ(put_branding(auth_me_, R"({"branding_custom_domain":"PANEL.mine.example"})").status, 200);
  // A suspended reseller keeps its name: it may come back.
  ASSERT_TRUE(pool().exec("UPDATE resellers SET active = false WHERE id = $1", {me_.id}));
  EXPECT_EQ(put_branding(auth_other, R"({"branding_custom_domain":"panel.mine.example"})").status, 409);
}

TEST_F(ResellerBrandingTest, DomainTaskPutsTheHostListOnThePanelAndObtainsTheCertificate) {
  set_setting("panel_url", "https://panel.example:8443/");
  // With no address of its own for certificates, the task has to fall back to the administrator's,
  // which the expected "obtain" call carries.
  set_setting("ssl_default_email", "");
  set_setting("admin_email", "admin@example.com");
  // Two more resellers, their domains written directly so that no task runs for them. The active
  // one's b.example belongs in the host list, the suspended one's c.example does not.
  auto active = h_.reseller();
  auto suspended = h_.reseller();
  ASSERT_TRUE(pool().exec("UPDATE resellers SET branding_custom_domain = 'b.example' WHERE id = $1",
                          {active.id}));
  ASSERT_TRUE(pool().exec("UPDATE resellers SET branding_custom_domain = 'c.example', active = false "
                          "WHERE id = $1",
                          {suspended.id}));
  // A single call carries the complete list separated by spaces: the panel's own host first, taken
  // from panel_url without scheme and port, then the resellers' domains.
  const std::string nginx =
      R"(POST /api/v1/system/panel-nginx {"hostname":"panel.example a.example b.example"})";
  const std::string obtain = R"(POST /api/v1/ssl/obtain {"domain":"a.example","email":"admin@example.com"})";
  ASSERT_EQ(put_branding(auth_me_, R"({"branding_custom_domain":"a.example"})").status, 200);
  // The host list goes to the agent before the certificate is requested and once more after it was
  // obtained, so a full run makes three calls, and two runs make six.
  EXPECT_EQ(agent_calls(), (std::vector<std::string>{nginx, obtain, nginx}));
  // The same domain again runs the task again; an empty one sends nothing.
  ASSERT_EQ(put_branding(auth_me_, R"({"branding_custom_domain":"a.example"})").status, 200);
  EXPECT_EQ(agent_calls().size(), 6u);
  ASSERT_EQ(put_branding(auth_me_, R"({"branding_panel_title":"T"})").status, 200);
  EXPECT_EQ(agent_calls().size(), 6u);
}

TEST_F(ResellerBrandingTest, DomainTaskStopsAtEachFailure) {
  const std::string nginx = "POST /api/v1/system/panel-nginx";
  const std::string obtain = "POST /api/v1/ssl/obtain";
  // Each case stops the task at a different point. A refused host list means no certificate
  // request, a refused certificate means no second host list, and without any contact address the
  // certificate is not requested at all, which leaves no log line of its own to expect. The update
  // itself still answers 200 each time.
  const struct {
    std::string name;
    int nginx_status, obtain_status;
    std::string ssl_email, admin_email;
    std::vector<std::string> want_calls;
    std::string want_log;
  } cases[] = {
      {"nginx refused", 500, 200, "ssl@example.com", "admin@example.com", {nginx},
       "reseller domain: nginx reconfigure failed"},
      {"certificate refused", 200, 500, "ssl@example.com", "", {nginx, obtain},
       "reseller domain: SSL failed (DNS may not be ready)"},
      {"no contact address", 200, 200, "", "", {nginx}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.on("POST", "/api/v1/system/panel-nginx", {.status = c.nginx_status, .body = R"({"error":"no"})"});
    agent_.on("POST", "/api/v1/ssl/obtain", {.status = c.obtain_status, .body = R"({"error":"dns"})"});
    set_setting("ssl_default_email", c.ssl_email);
    set_setting("admin_email", c.admin_email);
    // The agent's record grows over the rounds, so only the calls after this mark belong to the
    // current case.
    const size_t before = calls(agent_).size();
    ASSERT_EQ(put_branding(auth_me_, R"({"branding_custom_domain":"a.example"})").status, 200);
    std::vector<std::string> got;
    auto all = calls(agent_);
    for (size_t i = before; i < all.size(); ++i) got.push_back(all[i].method + " " + all[i].path);
    EXPECT_EQ(got, c.want_calls);
    if (!c.want_log.empty()) {
      // Log lines are kept across rounds as well; one match is right because no two cases expect
      // the same message.
      EXPECT_EQ(logs_.with_msg(c.want_log).size(), 1u);
    }
    // Holds in each round, as none of the cases gets to the end of the task.
    EXPECT_TRUE(logs_.with_msg("reseller domain: SSL obtained").empty());
  }
}

TEST_F(ResellerBrandingTest, BrandingOfTheLoggedInUser) {
  // "Nothing set" is a successful answer with its own message, not a 404, so the front end needs
  // no error handling for it.
  const std::string kNone = "200 null | No branding";
  // Administrator, panel-wide: nothing set, then a name.
  EXPECT_EQ(head(as(auth_, "GET", "/auth/branding")), kNone);
  set_setting("panel_name", "Hosting AG");
  auto admin_view = as(auth_, "GET", "/auth/branding");
  EXPECT_EQ(head(admin_view), "200 null | OK");
  // The panel-wide view has five fields; the custom domain exists only in a reseller's.
  EXPECT_EQ(boost::json::serialize(json_of(admin_view)["data"]),
            R"({"branding_logo_url":"","branding_panel_title":"Hosting AG","branding_support_email":"",)"
            R"("branding_support_url":"","branding_primary_color":""})");

  // A reseller whose only field is its custom domain has none.
  ASSERT_EQ(put_branding(auth_me_, R"({"branding_custom_domain":"mine.example"})").status, 200);
  EXPECT_EQ(head(as(auth_me_, "GET", "/auth/branding")), kNone);
  // One visible field is enough to make the branding count, and the custom domain then comes along
  // with it.
  ASSERT_EQ(put_branding(auth_me_, R"({"branding_custom_domain":"mine.example","branding_support_url":"https://h.example"})")
                .status,
            200);
  auto own = json_of(as(auth_me_, "GET", "/auth/branding"));
  EXPECT_EQ(text(own["data"].at("branding_custom_domain")), "mine.example");

  // The reseller's customer sees its six fields; a customer whose reseller
  // is gone sees none (no fall-back); one without a reseller the panel's.
  auto cust = h_.customer(me_.id);
  // The lookup follows reseller_id in the user's own row, so that column is set here by SQL.
  ASSERT_TRUE(pool().exec("UPDATE users SET reseller_id = $1 WHERE id = $2", {me_.id, cust.user_id}));
  auto seen = json_of(as(bearer_of(cust.user_id), "GET", "/auth/branding"));
  EXPECT_EQ(text(seen["data"].at("branding_support_url")), "https://h.example");
  EXPECT_EQ(text(seen["data"].at("branding_custom_domain")), "mine.example");
  auto orphan = h_.customer();
  // No reseller has this id. The dangling reference must not lead to the panel's name, although
  // one is set at this point.
  ASSERT_TRUE(pool().exec("UPDATE users SET reseller_id = 999 WHERE id = $1", {orphan.user_id}));
  EXPECT_EQ(head(as(bearer_of(orphan.user_id), "GET", "/auth/branding")), kNone);
  auto loose = h_.customer();
  EXPECT_EQ(text(json_of(as(bearer_of(loose.user_id), "GET", "/auth/branding"))["data"].at(
                "branding_panel_title")),
            "Hosting AG");
  // Sent without a token: this route needs a login, unlike the lookup by domain in the next test.
  EXPECT_EQ(call("GET", "/api/v1/auth/branding").status, 401);
}

TEST_F(ResellerBrandingTest, BrandingByDomainIsPublicAndExact) {
  set_setting("panel_logo_url", "/api/v1/logos/panel-logo.png");
  ASSERT_EQ(put_branding(auth_me_, R"({"branding_custom_domain":"mine.example"})").status, 200);
  // Neither expected object contains a custom domain field, so a public answer has the same five
  // fields whichever source it comes from.
  const std::string panel_wide =
      R"({"branding_logo_url":"/api/v1/logos/panel-logo.png","branding_panel_title":"",)"
      R"("branding_support_email":"","branding_support_url":"","branding_primary_color":""})";
  const std::string mine =
      R"({"branding_logo_url":"","branding_panel_title":"","branding_support_email":"",)"
      R"("branding_support_url":"","branding_primary_color":""})";
  // Takes the query string with its question mark and joins status, message and data into one
  // text, so a single comparison covers all three.
  auto by = [&](std::string q) {
    auto r = call("GET", "/api/v1/auth/branding-by-domain" + q);
    auto o = json_of(r);
    return std::to_string(r.status) + " " + text(o["message"]) + " " + boost::json::serialize(o["data"]);
  };
  EXPECT_EQ(by(""), "200 No domain null");
  EXPECT_EQ(by("?domain="), "200 No domain null");
  // Found even when all five are empty.
  EXPECT_EQ(by("?domain=mine.example"), "200 OK " + mine);
  // Any difference from the stored name, be it letter case or a port, counts as an unknown domain
  // and gets the panel-wide branding.
  EXPECT_EQ(by("?domain=MINE.example"), "200 OK " + panel_wide);
  EXPECT_EQ(by("?domain=mine.example:443"), "200 OK " + panel_wide);
  ASSERT_TRUE(pool().exec("UPDATE resellers SET active = false WHERE id = $1", {me_.id}));
  // A suspended reseller's name stays reserved, but its branding is no longer shown.
  EXPECT_EQ(by("?domain=mine.example"), "200 OK " + panel_wide);
  set_setting("panel_logo_url", "");
  // With the last panel-wide value cleared there is nothing to fall back on, and the data is null.
  EXPECT_EQ(by("?domain=mine.example"), "200 No branding null");
}

TEST_F(ResellerBrandingTest, Profile) {
  auto other = h_.reseller();
  const std::string login_email = me_.email;
  auto body = [](std::string email) {
    return R"({"first_name":"Rita","last_name":"Roth","company":"R AG","email":")" + email + "\"}";
  };
  // In turn: the first name is missing, the address is malformed, and the address belongs to
  // another reseller. The first two share one general message.
  const struct {
    std::string body, want;
  } refused[] = {
      {R"({"last_name":"Roth","email":"x@example.com"})", "Ungültige Anfrage"},
      {body("not-an-address"), "Ungültige Anfrage"},
      {body(other.email), "E-Mail-Adresse wird bereits verwendet"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(text(json_of(as(auth_me_, "PUT", "/reseller/profile", c.body))["message"]), c.want);
  }
  // The refused bodies carrying "Rita" must not have been stored in part.
  EXPECT_EQ(stored_reseller(me_.id).first_name, "");

  // Letter case alone: the record changes, the login keeps its address.
  std::string upper = login_email;
  // Only the first letter changes, so the new address equals the old one when case is ignored. It
  // must not be refused as already in use, although the reseller's own login holds it.
  upper[0] = static_cast<char>(std::toupper(upper[0]));
  auto r = as(auth_me_, "PUT", "/reseller/profile", body(upper));
  ASSERT_EQ(head(r), "200 null | Profil gespeichert");
  auto dto = json_of(r)["data"].as_object();
  EXPECT_EQ(text(dto["first_name"]), "Rita");
  EXPECT_EQ(text(dto["email"]), upper);
  EXPECT_EQ(dto["customers_used"].as_int64(), 0);
  EXPECT_EQ(text(dto["reseller_plan_name"]), "");
  EXPECT_EQ(db::find<models::User>(pool(), me_.user_id)->email, login_email);

  // A new address goes to both, and the password version stays.
  const uint64_t version = db::find<models::User>(pool(), me_.user_id)->password_version;
  ASSERT_EQ(as(auth_me_, "PUT", "/reseller/profile", body("rita@example.com")).status, 200);
  EXPECT_EQ(stored_reseller(me_.id).email, "rita@example.com");
  auto login = db::find<models::User>(pool(), me_.user_id);
  EXPECT_EQ(login->email, "rita@example.com");
  EXPECT_EQ(login->password_version, version);
  // Filtered by the new address, so the earlier save under the upper-case spelling is not counted.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE action = 'update_profile' "
                   "AND resource_name = 'rita@example.com'"),
            1);
  // Not a reseller: the role gate answers first.
  EXPECT_EQ(as(auth_, "PUT", "/reseller/profile", body("a@example.com")).status, 403);
}

}  // namespace
}  // namespace zorvik::testing
