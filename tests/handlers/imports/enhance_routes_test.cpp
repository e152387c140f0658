// The two Enhance analysis routes on the assembled API: over SSH against
// an Enhance server behind the sshd stand-in, and through the REST API
// against an HTTPS stand-in that wants the organisation's token.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <string>

#include "enhance_source.h"
#include "source_guard.h"
#include "support/fleet_fixture.h"

namespace zorvik::testing {
namespace {

constexpr std::string_view kToken = "enh-token-1";
constexpr std::string_view kOrg = "0a1b2c3d-0000-4000-8000-000000000001";

class EnhanceRoutesTest : public FleetTest {
 protected:
  static void SetUpTestSuite() {
    FleetTest::SetUpTestSuite();
    sshd_ = new SourceSshd();
    SampleEnhance().install(*sshd_);
    api_ = new StandInAgent({.token = std::string(kToken)});
    // The process id keeps test processes running side by side from overwriting each other's
    // certificate.
    ca_file_ = new std::string("/tmp/zorvik-enhance-ca-" + std::to_string(::getpid()) + ".pem");
    // The temporary stream closes at the end of this statement, so the certificate is completely
    // written before a test hands out its path.
    std::ofstream(*ca_file_) << api_->certificate_pem();
  }
  // The file has to be removed before the string holding its path is freed.
  static void TearDownTestSuite() {
    std::remove(ca_file_->c_str());
    delete ca_file_;
    delete api_;
    delete sshd_;
    FleetTest::TearDownTestSuite();
  }
  void SetUp() override {
    env_["ENHANCE_CA_FILE"] = *ca_file_;
    FleetTest::SetUp();
    AllowImportSource(*services_, "127.0.0.1:" + std::to_string(sshd_->port()));
    AllowImportSource(*services_, api_->url().substr(std::string_view("https://").size()));
  }
  static boost::json::object ssh_body() {
    return {{"host", "127.0.0.1"},
            {"port", std::to_string(sshd_->port())},
            {"user", SourceSshd::kPasswordUser},
            {"password", SourceSshd::kPassword},
            {"host_key_fingerprint", sshd_->host_fingerprint()}};
  }

  // The trailing slash in the URL is deliberate: the analysis has to join it with its request
  // paths without doubling the slash.
  static boost::json::object api_body(std::string_view token = kToken) {
    return {{"panel_url", api_->url() + "/api/"}, {"api_token", token}, {"org_id", kOrg}};
  }
  static std::string org_path(std::string_view rest = "") {
    return "/api/orgs/" + std::string(kOrg) + std::string(rest);
  }
  // Wraps a list the way the API delivers it: items("[]") gives {"items":[]}.
  static AgentReply items(std::string_view json_array) {
    return {.body = "{\"items\":" + std::string(json_array) + "}"};
  }
  HttpResponse post(std::string_view path, const boost::json::object& body) {
    return admin("POST", std::string(path), boost::json::serialize(body));
  }

  static inline SourceSshd* sshd_ = nullptr;
  static inline StandInAgent* api_ = nullptr;
  static inline std::string* ca_file_ = nullptr;
};

TEST_F(EnhanceRoutesTest, SSHAnalysisAnswersTheEnhancePlan) {
  auto r = post("/import/enhance/analyze", ssh_body());
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = json_of(r);
  EXPECT_EQ(o["message"], "Plan created");
  auto plan = o["data"].as_object();
  EXPECT_EQ(plan["source"], "enhance-ssh");
  EXPECT_NE(plan["created_at"], "0001-01-01T00:00:00Z");
  auto customers = plan["customers"].as_array();
  // The sample's website w-9 belongs to unknown-org, which is not among the two organisations, and
  // it must not add a third customer.
  ASSERT_EQ(customers.size(), 2u);
  auto c = customers[0].as_object();
  // The login is derived from the name: "Müller Bau GmbH" is lowercased and its spaces become
  // underscores, while the umlaut stays.
  EXPECT_EQ(c["enhance_login"], "müller_bau_gmbh");
  // Not mapped: the Enhance plan has no such fields.
  EXPECT_FALSE(c.contains("map_to_customer_id"));
  // Absence is tested with contains(), since operator[] on a Boost.JSON object would insert a null
  // for a missing key.
  EXPECT_FALSE(c.contains("candidates"));
  // The query returns w-1 once for each of its two domains. The first row, mueller.example, names
  // the site.
  auto site = c["sites"].as_array()[0].as_object();
  EXPECT_EQ(site["domain"], "mueller.example");
  EXPECT_FALSE(site.contains("package_id"));
  EXPECT_TRUE(site["dns_records"].is_null());
  // The command contains the same "|" that separates the fields, so this holds only if the CSV
  // quotes are honoured.
  EXPECT_EQ(site["cron_jobs"].as_array()[0].as_object()["command"],
            "php /var/www/cron.php | logger -t cron");

  // Six queries, each as the postgres user against orchd in CSV (the
  // queries' own line breaks continue their lines of the log).
  std::ifstream log(sshd_->fixture_root() + "/psql.log");
  size_t calls = 0;
  for (std::string line; std::getline(log, line);) {
    if (!line.starts_with("psql ")) continue;
    ++calls;
    EXPECT_TRUE(
        line.starts_with("psql [-d] [orchd] [-t] [--csv] [-P] [csv_fieldsep=|] [-c] [SELECT "))
        << line;
  }
  EXPECT_EQ(calls, 6u);
}

TEST_F(EnhanceRoutesTest, SSHAnalysisOfAnUnreachableSourceAnswers422) {
  RefusingPort closed;
  // The port is exempted from the address check so that the request gets as far as the dial and
  // fails there.
  AllowImportSource(*services_, "127.0.0.1:" + std::to_string(closed.port()));
  auto r = post("/import/enhance/analyze",
                {{"host", "127.0.0.1"}, {"port", std::to_string(closed.port())}, {"user", "root"}});
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_TRUE(json_of(r)["data"].is_null());
  EXPECT_TRUE(text(json_of(r)["error"]).starts_with("SSH dial 127.0.0.1:")) << r.body;
  // The port must be a string. A number is rejected as a malformed request with 400, not as a
  // failed source with 422.
  auto bad = post("/import/enhance/analyze", {{"host", "127.0.0.1"}, {"port", 22}, {"user", "x"}});
  EXPECT_EQ(bad.status, 400) << bad.body;
}

TEST_F(EnhanceRoutesTest, TheHostKeyIsConfirmedBeforeAnyCredential) {
  for (const auto& c : UnconfirmedHostKeys(*sshd_, "")) {
    auto body = ssh_body();
    // A case without a fingerprint stands for a request that leaves the field out altogether.
    if (c.fingerprint)
      body["host_key_fingerprint"] = *c.fingerprint;
    else
      body.erase("host_key_fingerprint");
    // The sshd log is shared by the suite, so only what is added after this point counts for this
    // request.
    const size_t log_before = sshd_->log().size();
    auto r = post("/import/enhance/analyze", body);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_TRUE(json_of(r)["data"].is_null());
    EXPECT_EQ(text(json_of(r)["error"]), c.error) << r.body;
    ExpectNoLoginSince(*sshd_, log_before, c.error);
  }
  // The same credentials pass with the right fingerprint, so the refusals above were due to the
  // host key alone.
  auto confirmed = post("/import/enhance/analyze", ssh_body());
  EXPECT_EQ(confirmed.status, 200) << confirmed.body;
}

TEST_F(EnhanceRoutesTest, SourcesOnLoopbackLinkLocalOrMetadataAddressesAreNeverDialled) {
  // Listeners on loopback ports that were not exempted. They count connections, which shows
  // whether a refusal came before the dial.
  LoopbackSink v4(false), v6(true);
  // Keeps the valid credentials and fingerprint, leaving the address as the only reason for a
  // refusal.
  auto ssh = [](std::string host, std::string port) {
    auto b = ssh_body();
    b["host"] = host;
    b["port"] = port;
    return b;
  };
  auto api = [](std::string url) {
    return boost::json::object{{"panel_url", url}, {"api_token", kToken}, {"org_id", kOrg}};
  };
  const std::pair<std::string, boost::json::object> cases[] = {
      {"/import/enhance/analyze", ssh("127.0.0.1", v4.port_text())},
      {"/import/enhance/analyze", ssh("::1", v6.port_text())},
      {"/import/enhance/analyze", ssh("169.254.169.254", "22")},
      {"/import/enhance/analyze-api", api("https://127.0.0.1:" + v4.port_text() + "/api/")},
      {"/import/enhance/analyze-api", api("https://[::1]:" + v6.port_text() + "/api/")},
      {"/import/enhance/analyze-api", api("http://169.254.169.254/latest/")},
  };
  // The whole body is compared, so each case must give the same answer whatever the address or
  // port.
  const boost::json::value refused = {
      {"data", nullptr}, {"error", "URL zeigt auf eine interne/private Adresse"}, {"message", ""}};
  for (const auto& [path, body] : cases) {
    auto r = post(path, body);
    EXPECT_EQ(r.status, 422) << boost::json::serialize(body) << r.body;
    EXPECT_EQ(boost::json::parse(r.body), refused) << boost::json::serialize(body) << r.body;
  }
  EXPECT_EQ(v4.connections(), 0);
  EXPECT_EQ(v6.connections(), 0);
}

TEST_F(EnhanceRoutesTest, APIAnalysisReadsOneOrganisation) {
  // The organisation's empty email makes the plan fall back to a member's address, and the plan
  // keeps the requested id rather than the one in this reply.
  api_->on("GET", org_path(), {.body = R"j({"id":"ignored","name":"Acme Web","email":""})j"});
  api_->on("GET", org_path("/members"), items(R"j([{"email":"boss@acme.example"}])j"));
  api_->on(
      "GET", org_path("/websites"),
      items(R"j([{"id":"site-aaaa-bbbb","php_version":"php83"},{"id":"w2","php_version":""}])j"));
  api_->on("GET", org_path("/websites/site-aaaa-bbbb/domains"),
           items(R"j([{"id":"d1","domain":"acme.example"},{"id":"d2","domain":"b.example"}])j"));
  // One forwarder is left of the first address once blanks are trimmed and the empty entry
  // dropped. With the second address's two that makes three.
  api_->on("GET", org_path("/websites/site-aaaa-bbbb/emails"),
           items(R"j([{"address":"info@acme.example","has_mailbox":true,"quota":500000,
                       "forwarders":[" a@x.example ",""]},
                      {"address":"fw@acme.example","has_mailbox":false,
                       "forwarders":["b@x.example","c@x.example"]}])j"));
  api_->on("GET", org_path("/websites/site-aaaa-bbbb/ftp/users"),
           items(R"j([{"username":"acme_ftp","home_dir":"/srv/acme"}])j"));
  api_->on("GET", org_path("/websites/site-aaaa-bbbb/mysql-dbs"),
           items(R"j([{"name":"acme_db"}])j"));
  // The body is longer than a warning quotes: of the 400 characters, 300 and "..." remain.
  api_->on("GET", org_path("/websites/w2/domains"), {.status = 500, .body = std::string(400, 'x')});
  api_->on("GET", org_path("/websites/w2/emails"), items("[]"));
  api_->on("GET", org_path("/websites/w2/ftp/users"), {.status = 204, .body = ""});
  api_->on("GET", org_path("/websites/w2/mysql-dbs"), items("[]"));

  auto r = post("/import/enhance/analyze-api", api_body());
  ASSERT_EQ(r.status, 200) << r.body;
  auto plan = json_of(r)["data"].as_object();
  EXPECT_EQ(plan["source"], "enhance-api");
  // The first two warnings name the website by its id. By the time the FTP users fail, the site
  // has its substitute domain, so the third uses that.
  EXPECT_EQ(boost::json::serialize(plan["warnings"]),
            "[\"website w2: could not fetch domains: HTTP 500 from Enhance API: " +
                std::string(300, 'x') +
                "...\",\"website w2 has no domains\",\"website website-w2.unknown: could not fetch "
                "FTP users: HTTP 204 from Enhance API: \"]");
  auto customers = plan["customers"].as_array();
  ASSERT_EQ(customers.size(), 1u);
  auto c = customers[0].as_object();
  EXPECT_EQ(text(c["enhance_org_id"]), kOrg);
  EXPECT_EQ(c["enhance_login"], "acme_web");
  EXPECT_EQ(c["email"], "boss@acme.example");
  auto sites = c["sites"].as_array();
  ASSERT_EQ(sites.size(), 2u);
  auto s = sites[0].as_object();
  EXPECT_EQ(s["domain"], "acme.example");
  EXPECT_EQ(s["php_version"], "8.3");
  // The reference is built from the panel URL as given, so its trailing slash shows up doubled
  // here, unlike in the requests checked below.
  EXPECT_EQ(text(s["web_files_ref"]),
            "enhance-api://" + api_->url() + "/api//websites/site-aaaa-bbbb/backup");
  // 500000 bytes are less than one megabyte and are rounded up to 1, not down to 0. The address
  // without a mailbox appears only among the forwarders.
  EXPECT_EQ(
      boost::json::serialize(s["mailboxes"]),
      R"j([{"address":"info@acme.example","needs_reset":true,"quota_mb":1,"has_mailbox":true}])j");
  EXPECT_EQ(s["forwarders"].as_array().size(), 3u);
  EXPECT_EQ(s["forwarders"].as_array()[0].as_object()["destination"], "a@x.example");
  EXPECT_EQ(s["ftp_accounts"].as_array()[0].as_object()["home_dir"], "/srv/acme");
  // The API reply holds just the database name, which also serves as the user name.
  EXPECT_EQ(s["databases"].as_array()[0].as_object()["user"], "acme_db");
  // Without a domain the site is kept under a name made from its id, and its empty PHP version
  // becomes 8.2.
  EXPECT_EQ(sites[1].as_object()["domain"], "website-w2.unknown");
  EXPECT_EQ(sites[1].as_object()["php_version"], "8.2");

  // One "/" between the URL and each path, the token on every request.
  for (const auto& call : api_->calls()) {
    EXPECT_TRUE(call.path.starts_with("/api/orgs/")) << call.path;
    EXPECT_EQ(call.header("Authorization"), "Bearer " + std::string(kToken));
    EXPECT_EQ(call.header("Accept"), "application/json");
  }
}

TEST_F(EnhanceRoutesTest, APIFailuresAnswer422WithTheirText) {
  struct Case {
    std::string token;
    AgentReply org, websites;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wrong", {}, {}, "get organization: unauthorized — check Enhance API token"},
      {std::string(kToken),
       {.status = 404},
       {},
       "get organization: not found — check Enhance organization ID"},
      {std::string(kToken),
       {.status = 403},
       {},
       "get organization: forbidden — Enhance API token may lack required permissions"},
      {std::string(kToken),
       {.body = "not json"},
       {},
       "get organization: decode JSON from /orgs/" + std::string(kOrg) + ": "},
      {std::string(kToken),
       {.body = R"j({"name":"X","email":"x@x.example"})j"},
       items("[]"),
       "no importable data found for organization " + std::string(kOrg)},
  };
  for (const auto& c : cases) {
    api_->on("GET", org_path(), c.org);
    api_->on("GET", org_path("/websites"), c.websites);
    auto r = post("/import/enhance/analyze-api", api_body(c.token));
    EXPECT_EQ(r.status, 422) << r.body;
    auto o = json_of(r);
    EXPECT_TRUE(o["data"].is_null());
    EXPECT_EQ(o["message"], "");
    // Only the beginning is compared, because the decode error goes on with the parser's own text.
    EXPECT_TRUE(text(o["error"]).starts_with(c.error)) << r.body;
  }
  // A missing field is caught by validation and answered with 400, whereas failures of the source
  // give 422.
  auto missing =
      post("/import/enhance/analyze-api", {{"panel_url", api_->url()}, {"api_token", "t"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(text(json_of(missing)["error"]),
            "Key: 'org_id' Error:Field validation for 'org_id' failed on the 'required' tag");
}

}  // namespace
}  // namespace zorvik::testing
