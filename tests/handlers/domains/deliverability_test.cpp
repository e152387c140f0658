// The deliverability score and dashboard through the assembled API, against
// a DNS-over-HTTPS stand-in and the stand-in agent as the mail server.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "db/record.h"
#include "handlers/domains/deliverability.h"
#include "handlers/domains/dns_fixture.h"
#include "handlers/domains/domain_handler.h"
#include "services/events.h"
#include "services/services.h"
#include "support/public_dns_stand_ins.h"
#include "support/statement_calls.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;

struct Notified : services::EventEmitter {
  std::mutex mu;
  std::vector<std::map<std::string, std::string>> drops;
  void Notify(std::string_view event, std::optional<uint64_t>, std::string_view,
              const std::map<std::string, std::string>& vars) override {
    // Dashboard builds run as background jobs, so events can arrive on another thread than the one
    // reading the count.
    std::lock_guard lock(mu);
    // Events of other kinds are ignored, so the counts below speak for grade drops alone.
    if (event == "deliverability_drop") drops.push_back(vars);
  }
  size_t count() {
    std::lock_guard lock(mu);
    return drops.size();
  }
};

class DeliverabilityTest : public DNSTest {
 protected:
  // Puts the recorder in place of the event emitter. notified_ is created by its member
  // initializer, so it already exists when the base calls this hook.
  void configure(config::Config&) override {
    services::PublishEventEmitter(*services_, notified_);
  }
  void SetUp() override {
    env_["DOH_RESOLVER_URL"] = doh_.url();
    env_["DOH_CA_FILE"] = doh_.ca_file();
    env_["MAIL_RELAY_SPF_INCLUDE"] = "relay.example.net";
    DNSTest::SetUp();
    server({.name = "mail1", .hostname = "mail1.example", .agent_url = agent_.url(),
            .agent_token = "tok", .roles = "standalone",
            .agent_tls_fingerprint = agent_.fingerprint(), .active = true});
    // The key and selector the DKIM check compares with: the record is looked up at
    // mail._domainkey, and a published p=SIGNKEY matches while p=OTHER is a key-mismatch.
    agent_.on("GET", "/api/v1/dkim/key",
              {.body = R"({"data":{"dns_record":"v=DKIM1; k=rsa; p=SIGNKEY","selector":"mail"}})"});
    // The owner comes first because mail_domain() takes the subscription and customer ids from
    // owner_.
    owner_ = owner();
    // Stored with a trailing dot on purpose; the score has to report the name without it.
    id_ = mail_domain("example.com.");
  }
  uint64_t mail_domain(std::string name, bool mail = true) {
    models::Domain d{.subscription_id = owner_.sub.id, .customer_id = owner_.customer.id,
                     .name = std::move(name), .status = "active", .mail_enabled = mail};
    // mail_enabled is listed as given so that a false reaches the row, which quiet.example relies
    // on. The insert also fills in d.id, returned below.
    EXPECT_TRUE(db::insert(pool(), d, {.as_given = {&models::Domain::mail_enabled}}));
    return d.id;
  }
  // TXT answers by owner name below example.com ("" for the apex).
  void publish(const std::map<std::string, std::vector<std::string>>& txt) {
    // Clears the answers for every name, not just example.com. A test that adds other domains with
    // doh_.set() has to do so after publish(), or they vanish.
    doh_.clear();
    for (const auto& [owner, data] : txt)
      doh_.set(owner.empty() ? "example.com" : owner + ".example.com", "TXT", data);
  }
  // The prefix picks the route: "/admin" with an administrator's auth, empty with a customer's.
  // Without a data object the result is an empty object, so the caller's own checks fail as well.
  boost::json::object score(const std::string& auth, const std::string& prefix) {
    auto r = as(auth, "GET", prefix + "/domains/" + std::to_string(id_) + "/deliverability");
    EXPECT_EQ(r.status, 200) << r.body;
    auto o = json_of(r);
    return o["data"].is_object() ? o["data"].as_object() : boost::json::object{};
  }
  // "score grade key:ok/detail …"
  static std::string summary(const boost::json::object& d) {
    // Flattens the answer into one line so that a single comparison covers score, grade and the
    // order, result and detail of the checks.
    std::string out = std::to_string(d.at("score").to_number<int64_t>()) + " " + text(d.at("grade"));
    for (const auto& c : d.at("checks").as_array())
      out += " " + text(c.at("key")) + (c.at("ok").as_bool() ? ":ok/" : ":no/") + text(c.at("detail"));
    return out;
  }
  // A refresh starts the build as a job, and its response was written before wait_jobs() returned,
  // so it may still hold the older snapshot. Tests therefore discard the refreshed answer and call
  // again with false to see the result.
  boost::json::object dashboard(bool refresh) {
    auto r = admin("GET", std::string("/deliverability") + (refresh ? "?refresh=1" : ""));
    EXPECT_EQ(r.status, 200) << r.body;
    if (refresh) {
      EXPECT_TRUE(services_->lifecycle->wait_jobs(60s));
    }
    auto o = json_of(r);
    return o["data"].is_object() ? o["data"].as_object() : boost::json::object{};
  }

  std::shared_ptr<Notified> notified_ = std::make_shared<Notified>();
  StandInDoH doh_;
  Owner owner_;
  uint64_t id_ = 0;
};

// The inner quotes belong to the data: TXT strings are quoted in DNS presentation form.
const std::string kSPF = "\"v=spf1 mx a include:relay.example.net ~all\"";
const std::string kDKIM = "\"v=DKIM1; k=rsa; p=SIGNKEY\"";

// The weights can be read off the cases: DKIM alone gives 30, SPF with DKIM 55, so SPF is 25;
// DMARC alone gives 15. The second case reaches 78 with those three and TLS-RPT, which leaves 8
// for TLS-RPT and 22 for the DMARC policy and MTA-STS together. The version tag of SPF matches in
// any case, while a lower-case v=dmarc1 counts as missing.
TEST_F(DeliverabilityTest, ChecksWeightsAndGrades) {
  struct Case {
    std::map<std::string, std::vector<std::string>> txt;
    std::string want;
  } cases[] = {
      {{{"", {"\"site-verification=1\"", kSPF}},
        {"mail._domainkey", {kDKIM}},
        {"_dmarc", {"\"v=DMARC1; p=Reject; sp=none\""}},
        {"_mta-sts", {"\"v=STSv1; id=1\""}},
        {"_smtp._tls", {"\"v=TLSRPTv1; rua=mailto:t@example.com\""}}},
       "100 A spf:ok/present dkim:ok/match dmarc:ok/p=reject dmarc_policy:ok/p=reject "
       "mta_sts:ok/present tls_rpt:ok/present"},
      {{{"", {"\"V=SPF1 MX INCLUDE:relay.example.net.eu ~all\""}},
        {"mail._domainkey", {kDKIM}},
        {"_dmarc", {"\"v=DMARC1; sp=reject; p=none\""}},
        {"_smtp._tls", {"\"v=TLSRPTv1\""}}},
       "78 B spf:ok/present dkim:ok/match dmarc:ok/p=none dmarc_policy:no/p=none "
       "mta_sts:no/missing tls_rpt:ok/present"},
      {{{"", {"\"v=spf1 mx ~all\""}},
        {"mail._domainkey", {"\"v=DKIM1; k=rsa; p=OTHER\""}},
        {"_dmarc", {"\"v=DMARC1\""}}},
       "15 F spf:no/gateway-not-authorized dkim:no/key-mismatch dmarc:ok/p= "
       "dmarc_policy:no/p= mta_sts:no/missing tls_rpt:no/missing"},
      {{{"", {kSPF}}, {"mail._domainkey", {kDKIM}}, {"_dmarc", {"\"v=dmarc1; p=reject\""}}},
       "55 C spf:ok/present dkim:ok/match dmarc:no/missing dmarc_policy:no/missing "
       "mta_sts:no/missing tls_rpt:no/missing"},
      {{{"mail._domainkey", {"\"v=DKIM1; k=rsa\""}}},
       "0 F spf:no/missing dkim:no/missing dmarc:no/missing dmarc_policy:no/missing "
       "mta_sts:no/missing tls_rpt:no/missing"},
  };
  for (const auto& c : cases) {
    publish(c.txt);
    auto d = score(auth_, "/admin");
    EXPECT_EQ(summary(d), c.want);
    EXPECT_EQ(text(d["domain"]), "example.com");  // the trailing dot is gone
  }
  // Without a mail agent a published DKIM record is enough.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false"));
  publish({{"mail._domainkey", {kDKIM}}});
  // The first 26 characters end at the "o" of "dkim:ok", enough to tell it from "dkim:no" without
  // fixing the detail text.
  EXPECT_EQ(summary(score(auth_, "/admin")).substr(0, 26), "30 D spf:no/missing dkim:o");
}

TEST_F(DeliverabilityTest, AnUnreachableResolverScoresZeroAndOthersSeeNothing) {
  doh_.set_down(true);
  auto d = score(owner_.auth, "");
  EXPECT_EQ(d["score"].to_number<int64_t>(), 0);
  EXPECT_EQ(text(d["grade"]), "F");
  EXPECT_EQ(calls("GET", "/api/v1/dkim/key"), 0u);  // DKIM fails before the agent is asked
  doh_.set_down(false);

  // Counted after the outage request, so that the check at the end covers just the refused
  // requests: none of them may cause a DNS lookup.
  const size_t asked = doh_.queries().size();
  auto stranger = owner();
  const std::string path = "/domains/" + std::to_string(id_) + "/deliverability";
  // Someone else's domain gets the same 404 as the unknown id 999 below, so the answer does not
  // reveal that it exists.
  EXPECT_EQ(head(as(stranger.auth, "GET", path)), "404 not found | Domain nicht gefunden");
  EXPECT_EQ(head(as(stranger.auth, "GET", "/domains/x/deliverability")),
            "400 invalid id | ID must be a positive integer");
  EXPECT_EQ(head(admin("GET", "/domains/999/deliverability")),
            "404 not found | Domain nicht gefunden");
  EXPECT_EQ(doh_.queries().size(), asked);
}

TEST_F(DeliverabilityTest, DashboardSnapshotsDropsAndOutages) {
  // Not scored: no mail service, an alias.
  mail_domain("quiet.example", false);
  publish({{"", {kSPF}}, {"mail._domainkey", {kDKIM}}, {"_dmarc", {"\"v=DMARC1; p=reject\""}}});

  // Before any build: the empty snapshot.
  auto empty = dashboard(false);
  // With no setting stored the dashboard is on, and the empty snapshot has an empty object and
  // array where the switched-off one has nulls.
  EXPECT_TRUE(empty["enabled"].as_bool());
  EXPECT_EQ(boost::json::serialize(empty["summary"]), "{}");
  EXPECT_EQ(boost::json::serialize(empty["entries"]), "[]");
  EXPECT_EQ(text(empty["source"]), "live-dns");

  (void)dashboard(true);
  auto first = dashboard(false);
  // One entry, though two domains exist: quiet.example has no mail service.
  EXPECT_EQ(first["total"].to_number<int64_t>(), 1);
  EXPECT_EQ(boost::json::serialize(first["summary"]), R"({"A":1})");
  auto entry = first["entries"].as_array().at(0).as_object();
  EXPECT_EQ(text(entry["domain"]), "example.com");
  EXPECT_EQ(entry["domain_id"].to_number<uint64_t>(), id_);
  EXPECT_TRUE(text(first["checked_at"]).ends_with("Z"));
  // The first build has no earlier grade to compare with, so it raises no drop.
  EXPECT_EQ(notified_->count(), 0u);

  // The resolver goes away: the domain keeps its entry, no drop is raised.
  doh_.set_down(true);
  (void)dashboard(true);
  // Scored afresh, the domain would be an F, as the single score is during an outage. Keeping the
  // A prevents a false alarm now and keeps the baseline for the real fall below.
  auto outage = dashboard(false);
  EXPECT_EQ(text(outage["entries"].as_array().at(0).at("grade")), "A");
  EXPECT_EQ(notified_->count(), 0u);

  // A real fall from A to C raises one notification.
  doh_.set_down(false);
  // Without the DMARC record SPF and DKIM remain: 25 + 30 = 55, a C.
  publish({{"", {kSPF}}, {"mail._domainkey", {kDKIM}}});
  (void)dashboard(true);
  ASSERT_EQ(notified_->count(), 1u);
  EXPECT_EQ(notified_->drops[0].at("count"), "1");
  EXPECT_EQ(notified_->drops[0].at("message"),
            "1 Domain(s) mit verschlechterter Zustellbarkeit: example.com (A→C)");
  EXPECT_EQ(notified_->drops[0].at("link"), "/deliverability");
  // Unchanged: none.
  (void)dashboard(true);
  // The comparison is with the latest snapshot, which already says C, so a lasting low grade is
  // reported once.
  EXPECT_EQ(notified_->count(), 1u);

  // Switched off: the zero snapshot, and a refresh builds nothing.
  set_setting("deliverability_dashboard_enabled", "TRUE");
  const size_t asked = doh_.queries().size();
  auto off = dashboard(true);
  EXPECT_FALSE(off["enabled"].as_bool());
  EXPECT_TRUE(off["summary"].is_null());
  EXPECT_TRUE(off["entries"].is_null());
  EXPECT_EQ(doh_.queries().size(), asked);
}

TEST_F(DeliverabilityTest, WorstFirstWithCustomerNamesAndAShortDropList) {
  ASSERT_TRUE(pool().exec("UPDATE customers SET company = 'Shop GmbH' WHERE id = $1",
                          {owner_.customer.id}));
  // Seven domains that publish everything, then nothing.
  std::vector<std::string> names;
  for (int i = 1; i <= 7; ++i) {
    names.push_back("d" + std::to_string(i) + ".example");
    mail_domain(names.back());
  }
  // example.com stays at C in both rounds, so the second build sees seven drops, not eight.
  const auto publish_all = [&](bool full) {
    doh_.clear();
    publish({{"", {kSPF}}, {"mail._domainkey", {kDKIM}}});  // example.com: 55 C
    for (const auto& n : names)
      if (full) {
        doh_.set(n, "TXT", {kSPF});
        doh_.set("mail._domainkey." + n, "TXT", {kDKIM});
        doh_.set("_dmarc." + n, "TXT", {"\"v=DMARC1; p=reject\""});
      }
  };
  publish_all(true);
  (void)dashboard(true);
  auto first = dashboard(false);
  EXPECT_EQ(first["total"].to_number<int64_t>(), 8);
  EXPECT_EQ(boost::json::serialize(first["summary"]), R"({"A":7,"C":1})");
  auto lead = first["entries"].as_array().at(0).as_object();
  EXPECT_EQ(text(lead["domain"]), "example.com");  // the worst comes first
  EXPECT_EQ(text(lead["customer_name"]), "Shop GmbH");

  publish_all(false);
  (void)dashboard(true);
  // Seven domains fall in the same build, yet they share one notification.
  ASSERT_EQ(notified_->count(), 1u);
  EXPECT_EQ(notified_->drops[0].at("count"), "7");
  const std::string msg = notified_->drops[0].at("message");
  EXPECT_TRUE(msg.starts_with("7 Domain(s) mit verschlechterter Zustellbarkeit: ")) << msg;
  // The count names all seven while the list stops after five; the ellipsis stands for the other
  // two.
  EXPECT_TRUE(msg.ends_with(" …")) << msg;
  size_t listed = 0;
  for (size_t at = msg.find("(A→F)"); at != std::string::npos; at = msg.find("(A→F)", at + 1))
    ++listed;
  EXPECT_EQ(listed, 5u) << msg;
}

TEST_F(DeliverabilityTest, CacheOfAnotherSourceIsNoSnapshot) {
  // The cached total of 3 must not come through: a snapshot is accepted when its source is the
  // dashboard's own, live-dns.
  set_setting("deliverability_dashboard_cache",
              R"({"enabled":true,"source":"other","total":3,"summary":{"A":3},"entries":[]})");
  auto d = dashboard(false);
  EXPECT_EQ(d["total"].to_number<int64_t>(), 0);
  set_setting("deliverability_dashboard_cache", "{not json");
  EXPECT_EQ(dashboard(false)["total"].to_number<int64_t>(), 0);
  // Broken JSON makes the loader return an empty result instead of throwing, and the dashboard
  // falls back to the empty snapshot.
  EXPECT_FALSE(handlers::loadDeliverabilityCache(*services_->settings));
}

// A higher rank is a better grade, and E and F rank the same. The policy cases show that sp is not
// mistaken for p, that spaces around tag and value are dropped, that case is folded, and that a
// missing tag or a bare "p" yields an empty string.
TEST(DeliverabilityOrder, GradeRanksAndPolicyTags) {
  EXPECT_GT(handlers::gradeRank("A"), handlers::gradeRank("B"));
  EXPECT_EQ(handlers::gradeRank("F"), handlers::gradeRank("E"));
  EXPECT_GT(handlers::gradeRank("D"), handlers::gradeRank("F"));
  struct Case {
    std::string record, want;
  } cases[] = {{"v=DMARC1; p=Quarantine ", "quarantine"},
               {"v=DMARC1;sp=reject; P = none", "none"},
               {"v=DMARC1", ""},
               {"p", ""}};
  for (const auto& c : cases) EXPECT_EQ(handlers::dmarcPolicyTag(c.record), c.want) << c.record;
}

// Three batches of mail domains, a third of them publishing everything and
// signed by their own mail server: the domains, their owners and the
// servers are read once a batch, and each domain gets its own grade.
TEST_F(DeliverabilityTest, DashboardWorksInBatchesOfDomains) {
  const uint64_t mail_server = scalar("SELECT id FROM servers WHERE name = 'mail1'");
  ASSERT_TRUE(pool().exec("UPDATE customers SET company = 'Shop GmbH' WHERE id = $1",
                          {owner_.customer.id}));
  // Two full batches and 50 more; with the fixture's example.com the third batch holds 51 domains.
  constexpr int kDomains = 2 * handlers::DomainHandler::kDeliverabilityBatch + 50;
  publish({{"", {kSPF}}, {"mail._domainkey", {kDKIM}}, {"_dmarc", {"\"v=DMARC1; p=reject\""}}});
  std::map<uint64_t, std::string> want;
  want[id_] = "A";
  for (int i = 0; i < kDomains; ++i) {
    const std::string name = "b" + std::to_string(i) + ".example";
    const uint64_t id = mail_domain(name);
    // Indexes 0, 3, 6 and so on publish their records and get the mail server; the rest have no
    // TXT answers and score 0, an F.
    want[id] = i % 3 == 0 ? "A" : "F";
    if (i % 3 != 0) continue;
    ASSERT_TRUE(pool().exec("UPDATE domains SET mail_server_id = $2 WHERE id = $1", {id, mail_server}));
    doh_.set(name, "TXT", {kSPF});
    doh_.set("mail._domainkey." + name, "TXT", {kDKIM});
    doh_.set("_dmarc." + name, "TXT", {"\"v=DMARC1; p=reject\""});
  }
  // Fragments that pick out the per-batch statements for domains, customers and servers, with the
  // calls one build may add.
  struct Count {
    std::string_view text;
    int64_t calls;
  } const want_calls[] = {
      {"WHERE s.id = domains.subscription_id AND p.mail_enabled", 3},
      {"FROM customers WHERE id = ANY($1)", 3},
      {"(roles LIKE $2 OR roles LIKE $3) ORDER BY id LIMIT", 3},
  };
  // Dereferenced further down, after the assertion on before.front() has shown that the statistics
  // can be read.
  const auto server_reads = StatementCalls(pool(), "FROM servers WHERE id = $1");
  std::vector<int64_t> before;
  // The statistics are cumulative, so the test compares differences. -1 marks counters that could
  // not be read.
  for (const auto& w : want_calls) before.push_back(StatementCalls(pool(), w.text).value_or(-1));
  ASSERT_NE(before.front(), -1)
      << "pg_stat_statements: restart the test cluster with scripts/pg-cluster.sh";
  (void)dashboard(true);
  for (size_t i = 0; i < std::size(want_calls); ++i)
    EXPECT_EQ(StatementCalls(pool(), want_calls[i].text).value_or(-1) - before[i],
              want_calls[i].calls)
        << want_calls[i].text;
  // The mail server once a batch, with what else of the panel reads a
  // server meanwhile; one a signed domain would be 150.
  EXPECT_LT(StatementCalls(pool(), "FROM servers WHERE id = $1").value_or(-1) - *server_reads, 10);

  auto d = dashboard(false);
  EXPECT_EQ(d["total"].to_number<int64_t>(), kDomains + 1);
  int64_t a = 0;
  for (const auto& [id, grade] : want) a += grade == "A";
  // The expected text relies on A being written before F in the summary.
  EXPECT_EQ(boost::json::serialize(d["summary"]), R"({"A":)" + std::to_string(a) + R"(,"F":)" +
                                                      std::to_string(kDomains + 1 - a) + "}");
  std::map<uint64_t, std::string> got;
  for (const auto& e : d["entries"].as_array()) {
    got[e.at("domain_id").to_number<uint64_t>()] = text(e.at("grade"));
    EXPECT_EQ(text(e.at("customer_name")), "Shop GmbH");
  }
  // Comparing whole maps by domain id catches a missing domain as well as a grade given to the
  // wrong one, which the totals alone would miss.
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace zorvik::testing
