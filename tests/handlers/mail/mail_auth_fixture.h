/*
 * Sets the starting state for the mail authentication tests and gives them helpers to build it
 * further and to read results. A test adds the server, domain and zone rows it needs, sends
 * requests through the inherited client, and then looks at three places: the agent's recorded
 * calls, the zones in the in-memory DNS server and the policy rows. Time comes from now_, which a
 * test advances to get a new policy id.
 */
#pragma once
// The mail authentication routes' fixture: a stand-in agent as the one
// standalone server (mail server and, with its in-memory DNS server, DNS
// server of the zones the panel manages), domains of customers, a clock
// the tests move.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/record.h"
#include "handlers/domains/dns_fixture.h"
#include "models/domains.h"
#include "models/mail.h"

namespace zorvik::testing {

namespace json = boost::json;

inline constexpr int64_t kEpoch = 1765800000;  // 2025-12-15 12:00:00 UTC

class MailAuthTest : public DNSTest {
 protected:
  void SetUp() override {
    // The lambda reads now_ at each call, so changing the member moves the time at once. Seconds
    // times 1000000 give the microseconds that Time expects.
    clock_.wall = [this] { return Time::from_unix_micros(now_ * 1000000); };
    DNSTest::SetUp();
    // CASCADE also empties tables that refer to these; RESTART IDENTITY lets the ids start over
    // for each test.
    ASSERT_TRUE(pool().exec(
        "TRUNCATE mtasts_policies, tls_rpt_policies, dmarc_policies, dmarc_reports, "
        "dmarc_report_records, ip_addresses RESTART IDENTITY CASCADE"));
    // The mail server takes every policy unless a test says otherwise.
    agent_.on("POST", "/api/v1/ssl/mta-sts", {});
    agent_.on("POST", "/api/v1/ssl/mta-sts/disable", {});
  }

  // The stand-in as the one standalone server: mail server and DNS server.
  models::Server standalone() {
    return server({.name = "mail1",
                   .hostname = "mail1.example",
                   .agent_url = agent_.url(),
                   .agent_token = "tok",
                   .roles = "standalone",
                   .agent_tls_fingerprint = agent_.fingerprint(),
                   .active = true});
  }
  // Returns the domain with the id that the insert gave it. The name is stored as passed, a
  // trailing dot included.
  models::Domain domain_of(const Owner& o, std::string name) {
    models::Domain d{.subscription_id = o.sub.id,
                     .customer_id = o.customer.id,
                     .name = std::move(name),
                     .status = "active"};
    auto st = db::insert(pool(), d);
    EXPECT_TRUE(st) << st.error().message();
    return d;
  }
  void serving_address(const models::Server& s, std::string address) {
    ASSERT_TRUE(pool().exec(
        "INSERT INTO ip_addresses (server_id, address, type, active, created_at, updated_at) "
        "VALUES ($1, $2, 'shared', true, now(), now())",
        {s.id, address}));
  }
  // A zone is managed when the panel has its row; the DNS server needs it too, under the name with
  // a final dot, or patches would find nothing.
  void managed_zone(const Owner& o, const std::string& name) {
    zone_row(o.customer.id, name);
    dns_.add_zone(name + ".");
  }
  std::vector<AgentCall> agent_calls(std::string_view method, std::string_view path) {
    std::vector<AgentCall> out;
    for (auto& c : agent_.calls())
      if (c.method == method && c.path == path) out.push_back(std::move(c));
    return out;
  }
  // Records a failure and returns an empty object when data is missing or null, so that the
  // caller's checks go on.
  static json::object data_of(const HttpResponse& r) {
    auto o = json_of(r);
    EXPECT_TRUE(o.contains("data") && o["data"].is_object()) << r.body;
    return o.contains("data") && o["data"].is_object() ? o["data"].as_object() : json::object{};
  }
  static std::vector<std::string> records_of(const json::value& list) {
    std::vector<std::string> out;
    for (const auto& r : list.as_array()) {
      const auto& o = r.as_object();
      out.push_back(text(o.at("type")) + " " + text(o.at("name")) + " " + text(o.at("value")));
    }
    return out;
  }
  // Gives std::nullopt without failing the test, because some tests expect that no row exists.
  std::optional<models::MTASTSPolicy> mta_sts_row(uint64_t domain_id) {
    auto r = db::first(pool(), db::Query<models::MTASTSPolicy>().where_eq(
                                   &models::MTASTSPolicy::domain_id, domain_id));
    if (!r) return std::nullopt;
    return *r;
  }
  std::optional<models::TLSRPTPolicy> tls_rpt_row(uint64_t domain_id) {
    auto r = db::first(pool(), db::Query<models::TLSRPTPolicy>().where_eq(
                                   &models::TLSRPTPolicy::domain_id, domain_id));
    if (!r) return std::nullopt;
    return *r;
  }

  int64_t now_ = kEpoch;
};

}  // namespace zorvik::testing
