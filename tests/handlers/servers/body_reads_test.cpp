// A body that cannot be read ends the request, on every route of the table
// that takes one: a declared length over the route's limit, a malformed
// chunk and a body cut off by the client change no row and make no agent
// call.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "app/route_table.h"
#include "db/record.h"
#include "models/accounts.h"
#include "models/hosting.h"
#include "models/sites.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"
#include "support/http_client.h"

namespace zorvik::testing {
namespace {

// What the server wrote back to one raw request: status 0 when it closed
// the line without an answer.
struct RawAnswer {
  int status = 0;
  std::string body;
};

// Sends head and then tail, half-closes when asked, and reads one answer
// or until the server closes.
RawAnswer raw_exchange(uint16_t port, const std::string& head, const std::string& tail,
                       bool half_close) {
  RawAnswer out;
  HttpClient client(port, std::chrono::seconds(30));
  if (auto st = client.connect(); !st) {
    ADD_FAILURE() << st.error().message();
    return out;
  }
  // A server that answers before the whole request arrived may close the
  // line while it is still sent: its answer is read all the same.
  if (client.send_raw(head + tail) && half_close) (void)client.shutdown_write();
  auto res = client.read_response();
  if (!res) {
    if (res.error().message() == "read timeout") ADD_FAILURE() << "no answer within 30 s";
    return out;
  }
  out.status = res->status;
  out.body = std::move(res->body);
  return out;
}

std::string error_of(const RawAnswer& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("error") ||
      !v.at("error").is_string())
    return {};
  return std::string(v.at("error").as_string());
}

class BodyReadsTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    web_ = server({.name = "web1", .hostname = "web1.example", .agent_url = agent_.url(),
                   .agent_token = "tok", .roles = "standalone",
                   .agent_tls_fingerprint = agent_.fingerprint(), .active = true});
    // Every table starts empty, so each kind's first row has id 1: the id
    // the requests name.
    reseller_ = h_.reseller();
    auto pkg = h_.package();
    auto cust = h_.customer(reseller_.id);
    sub_ = h_.subscription(cust, pkg);
    ASSERT_TRUE(db::update_id<models::Subscription>(
        pool(), sub_.id, {{&models::Subscription::server_id, web_.id}}));
    auto site = h_.site(sub_, web_.id);
    ASSERT_TRUE(db::update_id<models::Site>(pool(), site.id,
                                            {{&models::Site::staging_active, true}}));
    for (const char* kind : {"domain", "subdomain", "database", "mailbox", "forwarder", "ftp",
                             "cronjob", "backup", "wordpress", "uptime"})
      h_.add(kind, sub_);
    customer_auth_ = bearer_of(cust.user_id);
    reseller_auth_ = bearer_of(reseller_.user_id);
    ASSERT_TRUE(services_->lifecycle->wait_settled(std::chrono::seconds(20)));
    tables_ = table_names();
  }

  std::vector<std::string> table_names() {
    std::vector<std::string> out;
    auto rows = pool().exec(
        "SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY tablename");
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows)
      for (int i = 0; i < rows->size(); ++i) out.push_back(rows->get<std::string>(i, 0));
    return out;
  }

  // Per table a checksum of all its rows; the sessions' last-used time is
  // written behind the requests, by the authentication's own writer.
  std::map<std::string, std::string> checksums() {
    db::DynamicSql sql;
    for (const auto& t : tables_) {
      if (t == "user_sessions") continue;
      if (!sql.empty()) sql.add(" UNION ALL ");
      db::DynamicSql name;
      name.ident(t);
      sql.add("SELECT ").quoted(name).add(", md5(coalesce(string_agg(x::text, '|' ORDER BY x::text), '')) FROM ")
          .ident(t)
          .add(" x");
    }
    std::map<std::string, std::string> out;
    auto rows = pool().exec(sql);
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows)
      for (int i = 0; i < rows->size(); ++i)
        out[rows->get<std::string>(i, 0)] = rows->get<std::string>(i, 1);
    return out;
  }

  // "METHOD path" of the agent calls since mark, without the background
  // probes of the workers.
  std::vector<std::string> calls_since(size_t mark) {
    std::vector<std::string> out;
    auto calls = agent_.calls();
    for (size_t i = mark; i < calls.size(); ++i)
      if (calls[i].path != "/api/v1/ssl/list" && calls[i].path != "/api/v1/system/version" &&
          calls[i].path != "/api/v1/agent/bind-mode" &&
          // The certificate reconcile that an earlier request's registry
          // change started, which settles on its own time.
          calls[i].path != "/api/v1/ftp/tls" && !calls[i].path.starts_with("/api/v1/mail/sni"))
        out.push_back(calls[i].method + " " + calls[i].path);
    return out;
  }

  std::string auth_for(const app::Route& r) const {
    switch (r.chain) {
      case app::Chain::kUser:
        return customer_auth_;
      case app::Chain::kReseller:
        return reseller_auth_;
      case app::Chain::kAdmin:
      case app::Chain::kWebhooks:
        return auth_;
      default:
        return {};
    }
  }

  struct Sent {
    std::string what;
    std::string head_extra;  // headers after the request line and Host
    std::string tail;        // what follows the head
    bool half_close = false;
  };

  // Sends each kind of broken body over every bound POST, PUT and PATCH
  // route and checks what it left behind. want_status is the answer when
  // the handler reads the body; one that refuses before reading it answers
  // on its own, and a success tells a route that reads no body (an action
  // such as suspend), which is left out.
  void over_every_body_route(const Sent& sent, int want_status) {
    int read = 0;
    for (auto part : app::ApiRouteParts()) {
      for (const app::Route& r : part) {
        if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH") continue;
        const std::string target = "/api/v1" + concrete(r.path);
        SCOPED_TRACE(sent.what + ": " + std::string(r.method) + " " + target);
        std::string head = std::string(r.method) + " " + target + " HTTP/1.1\r\nHost: panel.example\r\n";
        if (auto a = auth_for(r); !a.empty()) head += "Authorization: " + a + "\r\n";
        head += "Content-Type: application/json\r\n" + sent.head_extra + "\r\n";
        const auto before = checksums();
        const size_t mark = agent_.calls().size();
        RawAnswer res = raw_exchange(port(), head, sent.tail, sent.half_close);
        // The jobs a request might have started have ended.
        ASSERT_TRUE(services_->lifecycle->wait_settled(std::chrono::seconds(20)));
        ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(20)));
        if (res.status == 501 && zorvik::testing::error_of(res) == "not_implemented") continue;
        if (res.status >= 200 && res.status < 300) {
          bodiless_.push_back(std::string(r.method) + " " + target);
          continue;
        }
        // The frame's own answer to a failed read ("413 Request Entity Too
        // Large"): the handler asked for the body. Any other answer is the
        // handler's, given before or without a read, and says nothing here.
        if (res.status != want_status || !res.body.starts_with(std::to_string(want_status) + " "))
          continue;
        ++read;
        EXPECT_EQ(calls_since(mark), std::vector<std::string>{});
        const auto after = checksums();
        for (const auto& [table, sum] : after)
          EXPECT_EQ(sum, before.at(table)) << "table " << table << " changed";
      }
    }
    EXPECT_GT(read, 50);
    std::cout << read << " routes read the body and answered " << want_status << "; "
              << bodiless_.size() << " read none\n";
  }

  static std::string concrete(std::string_view pattern) {
    std::string out;
    size_t i = 0;
    while (i < pattern.size()) {
      size_t j = pattern.find('/', i + 1);
      if (j == std::string_view::npos) j = pattern.size();
      std::string_view seg = pattern.substr(i, j - i);
      if (seg.size() > 1 && seg[1] == ':')
        out += "/1";
      else if (seg.size() > 1 && seg[1] == '*')
        out += "/a/b";
      else
        out += seg;
      i = j;
    }
    return out;
  }

  StandInAgent agent_;
  Hosting h_{pool()};
  models::Server web_;
  models::Reseller reseller_;
  models::Subscription sub_;
  std::string customer_auth_, reseller_auth_;
  std::vector<std::string> tables_;
  std::vector<std::string> bodiless_;
};

TEST_F(BodyReadsTest, DeclaredLengthOverTheLimit) {
  over_every_body_route({.what = "declared length",
                         .head_extra = "Content-Length: 40000000000\r\n"},
                        413);
}

TEST_F(BodyReadsTest, MalformedChunk) {
  over_every_body_route({.what = "malformed chunk",
                         .head_extra = "Transfer-Encoding: chunked\r\n",
                         .tail = "zz\r\n{}\r\n"},
                        400);
}

TEST_F(BodyReadsTest, BodyCutOffByTheClient) {
  over_every_body_route({.what = "cut off",
                         .head_extra = "Content-Length: 200\r\n",
                         .tail = R"({"days":30,"include_db":)",
                         .half_close = true},
                        400);
}

TEST_F(BodyReadsTest, RenewWithAnUnreadableBodyKeepsTheEndDate) {
  const auto before = db::find<models::Subscription>(pool(), sub_.id);
  ASSERT_TRUE(before);
  const std::string head = "POST /api/v1/admin/subscriptions/" + std::to_string(sub_.id) +
                           "/renew HTTP/1.1\r\nHost: panel.example\r\nAuthorization: " + auth_ +
                           "\r\nContent-Length: 40000000\r\n\r\n";
  RawAnswer res = raw_exchange(port(), head, "", false);
  EXPECT_EQ(res.status, 413);
  const auto after = db::find<models::Subscription>(pool(), sub_.id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->expires_at, before->expires_at);
  EXPECT_EQ(after->status, before->status);
  EXPECT_EQ(db::count(pool(), db::Query<models::AuditLog>()).value_or(-1), 0);
}

}  // namespace
}  // namespace zorvik::testing
