/*
 * Gives each session test the fleet API of FleetTest and one sample Plesk source, started once per
 * suite and shared through the static sshd_. Before every test SetUp admits that source's address
 * and empties the import tables. A test then creates a session over HTTP and reads the outcome
 * from the tables (row, items, credentials) or through the API (log_lines). These helpers report
 * trouble as non-fatal failures and return an empty value, so a caller has to check for an id of 0
 * or a null item before it goes on.
 */
#pragma once
// An admin API with a Plesk host behind the sshd stand-in and empty import
// tables, and the helpers the session tests read sessions with.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.h"
#include "db/record.h"
#include "handlers/imports/session_records.h"
#include "models/apps.h"
#include "plesk_source.h"
#include "source_guard.h"
#include "support/fleet_fixture.h"

namespace zorvik::testing {

class ImportSessionTest : public FleetTest {
 protected:
  static void SetUpTestSuite() {
    FleetTest::SetUpTestSuite();
    sshd_ = new SourceSshd();
    SamplePlesk().install(*sshd_);
  }
  static void TearDownTestSuite() {
    delete sshd_;
    FleetTest::TearDownTestSuite();
  }
  void SetUp() override {
    FleetTest::SetUp();
    // The source listens on loopback, which session creation refuses by default. The exception
    // names this one host and port, so other loopback ports stay refused.
    AllowImportSource(*services_, "127.0.0.1:" + std::to_string(sshd_->port()));
    auto st = pool().exec(
        "TRUNCATE import_sessions, import_session_items, import_logs RESTART IDENTITY");
    ASSERT_TRUE(st) << st.error().message();
  }

  static boost::json::object plesk_body() {
    return {{"type", "plesk_ssh"},
            {"host", "127.0.0.1"},
            {"port", sshd_->port()},
            {"user", SourceSshd::kPasswordUser},
            {"password", SourceSshd::kPassword},
            {"host_key_fingerprint", sshd_->host_fingerprint()}};
  }
  HttpResponse create(const boost::json::object& body) {
    return admin("POST", "/import/sessions", boost::json::serialize(body));
  }
  // A created session's id.
  uint64_t created(const boost::json::object& body = plesk_body()) {
    auto r = create(body);
    EXPECT_EQ(r.status, 200) << r.body;
    auto o = json_of(r);
    // 0 stands for a failed create, which callers catch with ASSERT_NE before building paths from
    // the id.
    return o["data"].is_object() ? o["data"].as_object()["id"].to_number<uint64_t>() : 0;
  }
  models::ImportSession row(uint64_t id) {
    auto s = db::find<models::ImportSession>(pool(), id);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : models::ImportSession{};
  }
  handlers::imports::sessionCredentials credentials(uint64_t id) {
    auto plain = crypto::Decrypt(test_secret_key(), row(id).credentials_enc);
    EXPECT_TRUE(plain) << plain.error().message();
    auto c = json::bind<handlers::imports::sessionCredentials>(plain.value_or("{}"));
    EXPECT_TRUE(c);
    return c.value_or(handlers::imports::sessionCredentials{});
  }
  std::vector<models::ImportSessionItem> items(uint64_t id) {
    using Item = models::ImportSessionItem;
    auto v = db::list<Item>(pool(),
                            db::Query<Item>().where_eq(&Item::session_id, id).order_by(&Item::id));
    EXPECT_TRUE(v);
    return v.value_or(std::vector<Item>{});
  }
  // The result points into all, so it must not be used after that vector is gone.
  const models::ImportSessionItem* item(const std::vector<models::ImportSessionItem>& all,
                                        std::string_view type, std::string_view name) {
    for (const auto& i : all)
      if (i.type == type && i.source_name == name) return &i;
    ADD_FAILURE() << "no item " << type << " " << name;
    return nullptr;
  }
  std::vector<std::string> log_lines(uint64_t id) {
    auto r = admin("GET", "/import/sessions/" + std::to_string(id) + "/logs");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    auto o = json_of(r);
    if (!o["data"].is_array()) return out;
    for (const auto& l : o["data"].as_array()) {
      auto line = l.as_object();
      // A line reads level|target|message; a line without a target keeps both bars, as in
      // "info||Source analyzed".
      out.push_back(text(line["level"]) + "|" +
                    (line.contains("target") ? text(line["target"]) : std::string()) + "|" +
                    text(line["message"]));
    }
    return out;
  }
  static void expect_failure(const HttpResponse& r, int status, std::string_view error) {
    EXPECT_EQ(r.status, status) << r.body;
    auto o = json_of(r);
    EXPECT_TRUE(o["data"].is_null()) << r.body;
    EXPECT_EQ(o["message"], "") << r.body;
    // The error is compared as a prefix, so an empty error accepts whatever text came back.
    EXPECT_TRUE(text(o["error"]).starts_with(error)) << r.body;
  }

  static inline SourceSshd* sshd_ = nullptr;
};

}  // namespace zorvik::testing
