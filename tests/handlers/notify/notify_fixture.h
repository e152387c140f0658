/*
 * Builds a fresh API for every test, with empty tables, newly made services, a running HTTP
 * server, one administrator and one customer. Requests go through api to the server and come back
 * as a response that parse turns into JSON, while set and scalar reach settings and rows directly.
 * The router and the tests share services_, so what a test does on it is seen by the routes.
 * Set-up runs from the services over the router to the server and the users, and tear-down takes
 * the server away first.
 */
#pragma once
// The assembled API (buildRouter) on a test server over a migrated
// database, with the notifier seeded and published, webhook delivery whose
// guard lets the test's receiver through and uses the test's name lookup,
// and the shared emitter and login alert wired as start-up wires them.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/router.h"
#include "crypto/crypto.h"
#include "crypto/password.h"
#include "db/pool.h"
#include "http/engine.h"
#include "models/notify.h"
#include "services/notify/emitter.h"
#include "services/notify/notifier.h"
#include "services/services.h"
#include "services/settings/settings.h"
#include "services/notify/webhooks.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/identity.h"
#include "support/log_capture.h"
#include "support/pg.h"
#include "support/test_server.h"
#include "support/webhook_receiver.h"
#include "worker/lifecycle.h"

namespace zorvik::testing {

class NotifyApiTest : public MigratedDbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // The database outlives a single test, so the tables are emptied here. RESTART IDENTITY lets
    // the IDs count from the start again, and CASCADE also empties tables that refer to these.
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE users, customers, resellers, user_sessions, panel_settings, servers, "
        "notification_settings, email_templates, notification_logs, user_notifications, "
        "webhook_endpoints, webhook_deliveries, login_attempts, audit_logs RESTART IDENTITY "
        "CASCADE"));
    services_ = services::make_services(database().pool_ptr());
    services::SetAPIKeyDB(*services_, database().pool_ptr());
    // Seeding has to follow the truncation, which also empties the settings and templates that the
    // tests expect to find.
    auto notifier = services::NewNotifier(database().pool_ptr(), services_->settings, key());
    notifier->SeedDefaults();
    services::PublishNotifier(*services_, notifier);
    // Fixed answers replace DNS: internal.example is a private address, metadata.example a
    // link-local one, and any other name a public one, so hooks.example is accepted. The
    // receiver's own host and port are excepted, while other internal addresses stay refused.
    services::URLGuard guard{
        .lookup = [](const std::string& host) -> Result<std::vector<std::string>> {
          if (host == "internal.example") return std::vector<std::string>{"10.0.0.7"};
          if (host == "metadata.example") return std::vector<std::string>{"169.254.169.254"};
          return std::vector<std::string>{"93.184.216.34"};
        },
        .allowed = {receiver_.hostport()}};
    // The short retry pause keeps a repeated delivery within the tests' waiting times. guard is
    // moved from and must not be used after this.
    services::PublishWebhooks(
        *services_, services::NewWebhookService(
                       database().pool_ptr(), key(), services_->lifecycle,
                       {.retry_pause = std::chrono::milliseconds(10), .guard = std::move(guard)}));
    // Built from services that already hold the notifier and the webhook service, so it stays
    // behind both.
    services::PublishEventEmitter(*services_, services::NewEventEmitter(*services_));
    services_->failed_logins_alert = services::FailedLoginsAlertFor(*services_);
    config::Config cfg;
    // The same secret that key() derives from; with another one the tests could not open what the
    // routes seal.
    cfg.JWTSecret = std::string(kTestJwtSecret);
    cfg.PanelBaseURL = "https://panel.example";
    engine_ = app::buildRouter(cfg, services_,
                               [](std::string_view) -> std::optional<std::string> { return {}; });
    // The start-up tasks and the first worker passes read the servers at
    // once: let them finish before the test adds its own.
    ASSERT_TRUE(services_->lifecycle->wait_settled(std::chrono::seconds(20)));
    // The server refers to the engine without owning it, so the engine must outlive it.
    server_ = std::make_unique<TestServer>(*engine_);
    Identity id(pool());
    // This address is where a test mail goes when neither the request nor admin_email names one.
    auto admin = id.user({.email = "root@panel.example", .role = "admin"});
    ASSERT_TRUE(admin) << admin.error().message();
    admin_id_ = admin->id;
    admin_ = id.bearer(*admin);
    auto customer = id.user({.role = "customer"});
    ASSERT_TRUE(customer);
    customer_ = id.bearer(*customer);
  }
  void TearDown() override {
    // The server goes before the engine it serves, and background tasks then get up to five
    // seconds to end.
    server_.reset();
    engine_.reset();
    (void)services_->lifecycle->stop(std::chrono::seconds(5));
  }

  static crypto::Key key() { return crypto::DeriveKey(kTestJwtSecret); }

  // A request to the API; the administrator's token unless auth is given.
  HttpResponse api(std::string method, std::string target, std::string body = {},
                   std::string auth = {}, HeaderList headers = {}) {
    // An empty auth selects the administrator, so api cannot send a request without this header.
    // The login test calls http_request itself for that.
    headers.emplace_back("Authorization", auth.empty() ? admin_ : auth);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto r = http_request(server_->port(), {.method = std::move(method),
                                            .target = "/api/v1" + std::move(target),
                                            .headers = std::move(headers),
                                            .body = std::move(body)});
    // A transport failure is recorded, and the caller goes on with an empty response.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : HttpResponse{};
  }
  // Text that is not JSON fails the test and becomes a null value, on which a following at()
  // throws.
  static boost::json::value parse(const HttpResponse& r) {
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    return ec ? boost::json::value() : v;
  }
  // ASSERT leaves only this helper, so the calling test is marked as failed but runs on.
  void set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(services_->settings->set(key, value));
  }
  // Takes the first column of the first row. A failed or empty result gives -1, which no count can
  // equal.
  int64_t scalar(db::Sql sql, std::initializer_list<db::Param> params = {}) {
    auto r = pool().exec(sql, params);
    EXPECT_TRUE(r) << r.error().message();
    return r && !r->empty() ? r->get<int64_t>(0, 0) : -1;
  }
  // Declared before services_ and so destroyed after it, which keeps the receiver there while the
  // webhook service goes away.
  WebhookReceiver receiver_;
  std::shared_ptr<services::Services> services_;
  LogCapture logs_;
  std::unique_ptr<http::Engine> engine_;
  std::unique_ptr<TestServer> server_;
  uint64_t admin_id_ = 0;
  // Both tokens hold the complete header value, since api puts them into Authorization unchanged.
  std::string admin_;
  std::string customer_;
};

}  // namespace zorvik::testing
