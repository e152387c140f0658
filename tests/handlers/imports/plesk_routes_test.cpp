// POST /admin/import/plesk/analyze/ssh on the assembled API against a
// Plesk host behind the sshd stand-in: the mapped plan, the refusals
// before any connection, and the source's process list kept free of the
// administrator password.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plesk_source.h"
#include "source_guard.h"
#include "support/fleet_fixture.h"
#include "support/loopback.h"

namespace zorvik::testing {
namespace {

std::string base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  out.resize(
      size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(s.data()), int(s.size()))));
  return out;
}

class PleskAnalyzeSSHTest : public FleetTest {
 protected:
  // The order matters: the host must exist before the sample Plesk is installed on it, and the key
  // must be authorized before a test can log in with it. The tear-down runs in reverse.
  static void SetUpTestSuite() {
    FleetTest::SetUpTestSuite();
    sshd_ = new SourceSshd();
    SamplePlesk().install(*sshd_);
    key_ = new SourceSshd::Key(SourceSshd::MakeKey({}));
    sshd_->authorize(key_->public_line);
  }
  static void TearDownTestSuite() {
    delete key_;
    delete sshd_;
    FleetTest::TearDownTestSuite();
  }
  void SetUp() override {
    FleetTest::SetUp();
    AllowImportSource(*services_, "127.0.0.1:" + port());
  }

  // Inside this class port() means the port of the source host. It is text because the request's
  // port field must be a string; a number is refused.
  static std::string port() { return std::to_string(sshd_->port()); }
  // A complete body that the route accepts, so a test that changes one field knows what caused the
  // refusal. The fingerprint is part of it because the host key must be confirmed before the
  // login.
  static boost::json::object by_password(std::string_view password = SourceSshd::kPassword) {
    return {{"host", "127.0.0.1"},
            {"port", port()},
            {"user", SourceSshd::kPasswordUser},
            {"password", password},
            {"host_key_fingerprint", sshd_->host_fingerprint()}};
  }
  HttpResponse analyse(const boost::json::object& body) {
    return admin("POST", "/import/plesk/analyze/ssh", boost::json::serialize(body));
  }
  // Connections the source has seen so far.
  static size_t connections() {
    const std::string log = sshd_->log();
    size_t n = 0;
    // Stepping one character past each hit is enough to find the next one, as the phrase cannot
    // overlap itself.
    for (size_t p = 0; (p = log.find("Connection from ", p)) != std::string::npos; ++p) ++n;
    return n;
  }
  static std::vector<std::string> mysql_calls() {
    // The fixture host writes one line for each mysql call, with every argument in brackets. If
    // the file does not exist yet, the result is empty.
    std::ifstream in(sshd_->fixture_root() + "/mysql.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // An answer of a failure: data null, the text in error, no message.
  static void expect_failure(const HttpResponse& r, int status, std::string_view error_start) {
    EXPECT_EQ(r.status, status) << r.body;
    auto o = json_of(r);
    EXPECT_TRUE(o["data"].is_null()) << r.body;
    EXPECT_EQ(o["message"], "") << r.body;
    // Compares the start only, since the end of a dial error depends on the system; tests that
    // know the full text compare it again themselves.
    EXPECT_TRUE(text(o["error"]).starts_with(error_start)) << r.body;
  }

  // Static, because the helpers above are static and the host outlives the single tests; set in
  // SetUpTestSuite and null outside the suite.
  static inline SourceSshd* sshd_ = nullptr;
  static inline SourceSshd::Key* key_ = nullptr;
};

TEST_F(PleskAnalyzeSSHTest, TheFixtureHostGivesAMappedPlan) {
  auto srv = server({.name = "web1",
                     .hostname = "web1.example",
                     .agent_url = "https://127.0.0.1:1",
                     .agent_token = "tok",
                     .active = true});
  // The insert order gives Business the id 1 and gold the id 2, the values expected as package_id
  // below.
  ASSERT_TRUE(pool().exec("INSERT INTO packages (name) VALUES ('Business'), ('gold')"));
  // Two addresses that differ in hosting_blocked: the first may be assigned to a site, the second
  // must be left out of the plan although the server has it.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO ip_addresses (server_id, address, type, active, hosting_blocked, created_at, "
      "updated_at) VALUES ($1, '203.0.113.5', 'shared', true, false, now(), now()), "
      "($1, '203.0.113.7', 'shared', true, true, now(), now())",
      {srv.id}));
  Identity id(pool());
  // The user's address is in mixed case and the customer row below has a different one. A match by
  // email can therefore only come from the user's address, compared without regard to case.
  auto user = id.user({.email = "Anna@Acme.Example"});
  ASSERT_TRUE(user) << user.error().message();
  auto cust = pool().exec(
      "INSERT INTO customers (user_id, first_name, last_name, email, created_at, updated_at) "
      "VALUES ($1, 'Anna', 'Berg', 'other@x.example', now(), now()) RETURNING id",
      {user->id});
  ASSERT_TRUE(cust) << cust.error().message();
  const uint64_t customer_id = cust->get<uint64_t>(0, 0);
  // The host is shared by the suite, so earlier tests may already have left calls in its log.
  const size_t calls_before = mysql_calls().size();

  auto r = analyse(by_password());
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = json_of(r);
  EXPECT_EQ(o["message"], "Plan created");
  EXPECT_TRUE(o["error"].is_null());
  auto plan = o["data"].as_object();
  EXPECT_EQ(plan["source"], "ssh");
  // The zero time would mean that the creation date was never filled in.
  EXPECT_NE(plan["created_at"], "0001-01-01T00:00:00Z");
  // A domain whose owner is missing is reported and does not stop the analysis; the four customers
  // below are still mapped.
  EXPECT_EQ(boost::json::serialize(plan["warnings"]),
            R"j(["domain orphan.example: client 99 not found"])j");
  auto customers = plan["customers"].as_array();
  ASSERT_EQ(customers.size(), 4u);

  auto acme = customers[0].as_object();
  EXPECT_EQ(acme["plesk_login"], "acme");
  EXPECT_EQ(acme["map_to_customer_id"], customer_id);
  EXPECT_EQ(boost::json::serialize(acme["candidates"]),
            R"j([{"customer_id":)j" + std::to_string(customer_id) +
                R"j(,"email":"anna@acme.example","name":"Anna Berg","match_by":"email"}])j");
  auto main = acme["sites"].as_array()[0].as_object();
  EXPECT_EQ(main["domain"], "acme.example");
  EXPECT_EQ(main["package_id"], 1);
  EXPECT_EQ(main["ip_address_id"], 1);
  EXPECT_EQ(main["web_files_ref"], "ssh://127.0.0.1/var/www/vhosts/acme.example/httpdocs");
  auto info = main["mailboxes"].as_array()[0].as_object();
  // After C++ unescaping this is Geheim\Wort with a single backslash, so the character must
  // survive the remote shell, the mysql output and the JSON.
  EXPECT_EQ(info["password_plain"], "Geheim\\Wort");
  EXPECT_EQ(info["spam_score"], 4.5);
  EXPECT_EQ(info["sieve_script"], "require \"fileinto\";\n");
  // Decrypted with the key read through sudo.
  EXPECT_EQ(main["mailboxes"].as_array()[1].as_object()["password_plain"], "Sommer2024!");

  // " Gold " finds gold; its address is blocked for hosting.
  auto resel = customers[1].as_object()["sites"].as_array()[0].as_object();
  EXPECT_EQ(resel["package_id"], 2);
  // The field is absent, not null or 0, when no usable address was found.
  EXPECT_FALSE(resel.contains("ip_address_id"));
  EXPECT_FALSE(customers[1].as_object().contains("map_to_customer_id"));

  // Plesk's own command is missing: the administrator login answered,
  // its password never an argument; a query it refused went on to the
  // default login.
  const auto calls = mysql_calls();
  ASSERT_GT(calls.size(), calls_before);
  size_t as_admin = 0;
  // Starts at the old length, so only the calls of this analysis are judged.
  for (size_t i = calls_before; i < calls.size(); ++i) {
    // Arguments are logged in brackets, so "[-p" would be a password option in any spelling, while
    // the next check looks for the password itself anywhere in the line.
    EXPECT_EQ(calls[i].find("[-p"), std::string::npos) << calls[i];
    EXPECT_EQ(calls[i].find("Psa-Admin-7"), std::string::npos) << calls[i];
    if (calls[i].starts_with("mysql [-u] [admin] [psa] [-Ne] [SELECT "))
      ++as_admin;
    else
      EXPECT_TRUE(calls[i].starts_with("mysql [psa] [-Ne] [SELECT ")) << calls[i];
  }
  // A lower bound, so that further queries do not break the test while a general fall-back to the
  // default login still does.
  EXPECT_GE(as_admin, 20u);
}

TEST_F(PleskAnalyzeSSHTest, KeyLoginAnalysesToo) {
  // The body carries no password, so the login can only succeed with the key authorized for the
  // suite.
  auto body = boost::json::object{{"host", "127.0.0.1"},
                                  {"port", port()},
                                  {"user", SourceSshd::kKeyUser},
                                  {"private_key_b64", base64(key_->private_text)},
                                  {"host_key_fingerprint", sshd_->host_fingerprint()}};
  auto r = analyse(body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["data"].as_object()["customers"].as_array().size(), 4u);
}

TEST_F(PleskAnalyzeSSHTest, AnUnreachableOrRefusingSourceAnswers422) {
  // The helper opens a listener and stores its port in closed; shutting it at once leaves a port
  // number on which nothing listens.
  uint16_t closed = 0;
  ::close(listen_loopback("127.0.0.1", closed, "closed port"));
  // Without this permission the address check would answer first and the dial error would never be
  // seen.
  AllowImportSource(*services_, "127.0.0.1:" + std::to_string(closed));
  auto body = by_password();
  body["port"] = std::to_string(closed);
  expect_failure(analyse(body), 422, "SSH dial 127.0.0.1:" + std::to_string(closed) + ": ");
  // A wrong password gives the same status and the same prefix as an unreachable port.
  expect_failure(analyse(by_password("wrong")), 422, "SSH dial 127.0.0.1:" + port() + ": ");
}

// The same answers as a session's, without its "analysis failed: ".
TEST_F(PleskAnalyzeSSHTest, TheHostKeyIsConfirmedBeforeAnyCredential) {
  // Each case holds a fingerprint, or none, and the exact error. An absent one removes the field
  // from the body, which is not the same as sending an empty string.
  for (const auto& c : UnconfirmedHostKeys(*sshd_, "")) {
    auto body = by_password();
    if (c.fingerprint)
      body["host_key_fingerprint"] = *c.fingerprint;
    else
      body.erase("host_key_fingerprint");
    // The length marks where this request's log lines begin, so that logins of earlier tests are
    // not held against it.
    const size_t log_before = sshd_->log().size();
    auto r = analyse(body);
    expect_failure(r, 422, c.error);
    EXPECT_EQ(text(json_of(r)["error"]), c.error);
    ExpectNoLoginSince(*sshd_, log_before, c.error);
  }
  // The same body with the right fingerprint goes through, which shows that the refusals above
  // came from the host key alone.
  auto confirmed = analyse(by_password());
  EXPECT_EQ(confirmed.status, 200) << confirmed.body;
}

TEST_F(PleskAnalyzeSSHTest, SourcesOnLoopbackLinkLocalOrMetadataAddressesAreNeverDialled) {
  // Listeners that count connections, one for IPv4 and one for IPv6. Checking the answer alone
  // would not show whether the panel had dialled before it refused.
  LoopbackSink v4(false), v6(true);
  const std::pair<std::string, std::string> hosts[] = {
      {"127.0.0.1", v4.port_text()}, {"::1", v6.port_text()}, {"169.254.169.254", "22"}};
  for (const auto& [host, p] : hosts) {
    auto body = by_password();
    body["host"] = host;
    body["port"] = p;
    auto r = analyse(body);
    EXPECT_EQ(r.status, 422) << host << r.body;
    // The whole answer is compared and is the same for all three hosts; it repeats neither the
    // address nor the port.
    EXPECT_EQ(boost::json::parse(r.body),
              (boost::json::value{{"data", nullptr},
                                  {"error", "URL zeigt auf eine interne/private Adresse"},
                                  {"message", ""}}))
        << host << r.body;
  }
  EXPECT_EQ(v4.connections(), 0);
  EXPECT_EQ(v6.connections(), 0);
}

TEST_F(PleskAnalyzeSSHTest, BadRequestsAreRefusedBeforeAnyConnection) {
  // Taken before the first request, as earlier tests have already connected to the shared host.
  const size_t seen = connections();
  struct Case {
    boost::json::object body;
    std::string error;
  };
  // Both helpers change a fresh copy of the valid body, so each case differs from an accepted
  // request in one field.
  auto with = [](std::string_view key, boost::json::value v) {
    auto b = by_password();
    b[key] = std::move(v);
    return b;
  };
  auto without = [](std::string_view key) {
    auto b = by_password();
    b.erase(key);
    return b;
  };
  // Covers a wrong type, a missing field, an empty one and unusable keys. The last two decode as
  // base64, so they get as far as the PEM check: one block has no END line, the other ends with a
  // different label than it began with.
  const std::vector<Case> cases = {
      {with("port", 22), "json: cannot unmarshal number into field port of type string"},
      {without("host"),
       "Key: 'host' Error:Field validation for 'host' failed on the 'required' tag"},
      {with("user", ""),
       "Key: 'user' Error:Field validation for 'user' failed on the 'required' tag"},
      {with("private_key_b64", "not base64!"), "invalid base64 for private_key_b64"},
      {with("private_key_b64",
            boost::json::string(base64("just text\n-----BEGIN KEY-----\nAAAA\n"))),
       "private_key_b64 does not contain a valid PEM block"},
      {with("private_key_b64",
            boost::json::string(base64("-----BEGIN A-----\nAAAA\n-----END B-----\n"))),
       "private_key_b64 does not contain a valid PEM block"},
  };
  for (const auto& c : cases) {
    auto r = analyse(c.body);
    expect_failure(r, 400, c.error);
    EXPECT_EQ(text(json_of(r)["error"]), c.error);
  }
  // One comparison for all cases: had any of them reached the host, the count would have grown.
  EXPECT_EQ(connections(), seen);
}

TEST_F(PleskAnalyzeSSHTest, OnlyAdministratorsMayAnalyse) {
  Identity id(pool());
  auto user = id.user();
  ASSERT_TRUE(user);
  const size_t seen = connections();
  // The body is valid and the source is allowed, so the missing administrator role is the only
  // reason for the 403, and the host must not see a connection.
  auto r = as(bearer_of(user->id), "POST", "/admin/import/plesk/analyze/ssh",
              boost::json::serialize(by_password()));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(connections(), seen);
}

}  // namespace
}  // namespace zorvik::testing
