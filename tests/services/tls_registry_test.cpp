// The certificate registry's refresh from an agent, against the stand-in
// agent and the real table; and the sealed credential settings.
#include "services/tls_registry.h"

#include <gtest/gtest.h>

#include "agent/client.h"
#include "crypto/crypto.h"
#include "db/pool.h"
#include "services/credentials.h"
#include "support/pg.h"
#include "support/stand_in_agent.h"

namespace zorvik::services {
namespace {

class TLSRegistryTest : public testing::MigratedDbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(pool().exec_script("TRUNCATE cert_registry, servers RESTART IDENTITY CASCADE"));
    ASSERT_TRUE(pool().exec_script(
        "INSERT INTO servers (name, hostname, agent_url, agent_token, created_at, updated_at) "
        "VALUES ('s', 'h', 'https://127.0.0.1:1', 't', now(), now())"));
  }
  void reply(std::string data) {
    agent_.on("GET", "/api/v1/ssl/panel.example.com/info", {.body = R"({"data":)" + data + "}"});
  }
  Status refresh(std::optional<uint64_t> server) {
    return registry_.RefreshFromAgent(CallContext::background(), client_.get(),
                                      "panel.example.com", server);
  }
  // domain|type|paths|sans|server|obtained|expires|last_error|attempts
  std::string row() {
    auto r = pool().exec(
        "SELECT domain || '|' || cert_type || '|' || cert_path || '|' || key_path || '|' || "
        "coalesce(san_names, '') || '|' || coalesce(server_id::text, '-') || '|' || "
        "to_char(obtained_at AT TIME ZONE 'UTC', 'YYYY-MM-DD') || '|' || "
        "coalesce(to_char(expires_at AT TIME ZONE 'UTC', 'YYYY-MM-DD'), '-') || '|' || "
        "last_error || '|' || attempt_count_24h || '|' || id FROM cert_registry");
    EXPECT_TRUE(r);
    if (!r || r->size() != 1) return "<" + std::to_string(r ? r->size() : -1) + " rows>";
    return std::string(r->text(0, 0));
  }

  testing::StandInAgent agent_;
  std::shared_ptr<agent::Client> client_ = agent::NewClient(agent_.url(), "t", "");
  TLSRegistry registry_{database().pool_ptr()};
};

TEST_F(TLSRegistryTest, RowUnderTheAskedNameKeepsItsBackoffAcrossRewrites) {
  reply(R"({"domain":"Other.Name","cert_type":"","cert_path":"/c","key_path":"/k",)"
        R"("san_names":["panel.example.com","www.panel.example.com"],)"
        R"("obtained_at":"2026-12-01T00:00:00Z","expires_at":"2027-03-01T00:00:00Z"})");
  ASSERT_TRUE(refresh(1));
  EXPECT_EQ(row(),
            "panel.example.com|letsencrypt|/c|/k|panel.example.com,www.panel.example.com|1|"
            "2026-12-01|2027-03-01||0|1");

  ASSERT_TRUE(pool().exec_script(
      "UPDATE cert_registry SET last_error = 'preflight', attempt_count_24h = 3"));
  // No server and no expiry this time: both are cleared, the back-off stays.
  reply(R"({"domain":"panel.example.com","cert_type":"custom","cert_path":"/c2",)"
        R"("key_path":"/k2","san_names":[],"obtained_at":"2026-12-02T00:00:00Z"})");
  ASSERT_TRUE(refresh(std::nullopt));
  EXPECT_EQ(row(), "panel.example.com|custom|/c2|/k2||-|2026-12-02|-|preflight|3|1");
}

TEST_F(TLSRegistryTest, Failures) {
  EXPECT_EQ(registry_.RefreshFromAgent(CallContext::background(), nullptr, "x", std::nullopt)
                .error()
                .message(),
            "nil agent client");
  reply("null");
  EXPECT_EQ(refresh(1).error().message(), "empty cert info from agent");
  agent_.on("GET", "/api/v1/ssl/panel.example.com/info", {.status = 404, .body = "none"});
  auto st = refresh(1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(
      "agent cert info: agent: request GET /api/v1/ssl/panel.example.com/info returned HTTP 404"))
      << st.error().message();
  // A row that breaks the table's rule is refused whole.
  reply(R"({"cert_type":"letsencrypt","obtained_at":"2027-01-01T00:00:00Z",)"
        R"("expires_at":"2026-01-01T00:00:00Z"})");
  EXPECT_FALSE(refresh(1));
  EXPECT_EQ(row(), "<0 rows>");
}

TEST(PanelCredentials, SealedValuesOpenAndOldClearValuesStand) {
  const crypto::Key key = crypto::DeriveKey("secret");
  auto sealed = SealPanelCredential(key, "tok");
  ASSERT_TRUE(sealed);
  EXPECT_NE(*sealed, "tok");
  EXPECT_EQ(OpenPanelCredential(key, *sealed), "tok");
  // Under another key it does not open, and is then taken as it stands.
  EXPECT_EQ(OpenPanelCredential(crypto::DeriveKey("other"), *sealed), *sealed);
  EXPECT_EQ(OpenPanelCredential(key, "plain-token"), "plain-token");
  EXPECT_EQ(SealPanelCredential(key, "").value(), "");
  EXPECT_EQ(OpenPanelCredential(key, ""), "");
  EXPECT_TRUE(IsSealedCredential("rfc2136_secret"));
  EXPECT_FALSE(IsSealedCredential("smtp_password"));  // sealed by the notifier's own writer
  EXPECT_EQ(SealedCredentialKeys().size(), 4u);
}

}  // namespace
}  // namespace zorvik::services
