// The certificate guard rails against stand-in resolvers on loopback: the
// address and CAA checks, the pointing check of the handlers, the in-flight
// lock, the dedupe test and the back-off on real registry rows.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "acme/backoff.h"
#include "acme/dns_client.h"
#include "acme/preflight.h"
#include "db/record.h"
#include "handlers/common/acme_guard.h"
#include "models/hosting.h"
#include "support/dns_resolver.h"
#include "support/pg.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using models::CertRegistry;

// Two stand-ins as the public resolvers, in order.
class ResolverTest : public ::testing::Test {
 protected:
  // Every call starts a new 20 s limit, so the time bounds one check and not the whole test.
  static CallContext ctx() { return CallContext::with_timeout(20s); }
  // Turns success into "", so one EXPECT_EQ covers both the passing case and the exact error text.
  static std::string err(const Status& st) { return st ? "" : st.error().message(); }

  StandInResolver first_{"127.0.0.1"};
  StandInResolver second_{"127.0.0.1"};
  const acme::Resolvers both_{{first_.address(), first_.port()},
                              {second_.address(), second_.port()}};
};

TEST_F(ResolverTest, AddressCheckAsksInOrderAndStopsAtTheFirstAnswer) {
  first_.addresses("ok.example", {"192.0.2.10", "2001:db8::1"});
  second_.addresses("ok.example", {"198.51.100.1"});
  // The empty entry in the expected list does no harm, and neither does the IPv6 address among the
  // records.
  EXPECT_EQ(err(acme::checkARecordAny(ctx(), both_, "ok.example", {"", "192.0.2.10"})), "");
  // A foreign answer at the first resolver decides, whatever the second says.
  second_.addresses("foreign.example", {"192.0.2.10"});
  first_.addresses("foreign.example", {"203.0.113.5"});
  EXPECT_EQ(err(acme::checkARecordAny(ctx(), both_, "foreign.example", {"192.0.2.10", "192.0.2.11"})),
            "foreign.example resolves to 203.0.113.5, expected one of 192.0.2.10, 192.0.2.11");
  // The second resolver holds an address that would have passed. The error shows that its answer
  // was not used, and the question log shows that it was not even asked.
  for (const auto& [name, type] : second_.questions()) EXPECT_NE(name, "foreign.example");

  // A failing first resolver hands over to the second.
  first_.servfail("moved.example");
  second_.addresses("moved.example", {"192.0.2.10"});
  EXPECT_EQ(err(acme::checkARecordAny(ctx(), both_, "moved.example", {"192.0.2.10"})), "");
  // Nothing anywhere: the last resolver's word.
  const std::string at2 = second_.address() + ":" + std::to_string(second_.port());
  // Neither resolver knows the name. The port in the message proves that the error comes from the
  // second one.
  EXPECT_EQ(err(acme::checkARecordAny(ctx(), both_, "none.example", {"192.0.2.10"})),
            "resolver " + at2 + ": no A record for none.example");
  // The preflight passes on the same error with "dns: " in front, which tells it from a CAA
  // failure.
  EXPECT_EQ(err(acme::PreflightHTTPAny(ctx(), both_, "none.example", {"192.0.2.10"})),
            "dns: resolver " + at2 + ": no A record for none.example");
}

TEST_F(ResolverTest, SilenceIsATimeoutAndAStopEndsTheWait) {
  first_.silent("quiet.example");
  // The 300 ms given here are far below the 20 s of the context, so it is the exchange's own
  // timeout that ends the wait.
  auto r = acme::Exchange(ctx(), {first_.address(), first_.port()}, "quiet.example", acme::kTypeA,
                          300ms);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("i/o timeout"), std::string::npos) << r.error().message();
  std::stop_source stop;
  // Requested before the call, so the result doesn't depend on timing or a second thread. The
  // message then tells the stop from the 5 s timeout.
  stop.request_stop();
  r = acme::Exchange({std::nullopt, stop.get_token()}, {first_.address(), first_.port()},
                     "quiet.example", acme::kTypeA, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
}

TEST_F(ResolverTest, CAARecordsDecideAtTheFirstLevelThatHasThem) {
  // Each case has a name of its own, because the records stay in first_ for the rest of the test.
  struct Case {
    std::string what, name;
    std::vector<std::pair<std::string, std::string>> records;  // at name
    std::string want;  // "" passes, else the start of the error
  } cases[] = {
      {"letsencrypt with parameters",
       "a.example",
       {{"issue", "letsencrypt.org; validationmethods=http-01"}},
       ""},
      {"upper-case tag, issuewild", "b.example", {{"ISSUEWILD", "LetsEncrypt.org"}}, ""},
      {"another authority",
       "c.example",
       {{"issue", "pki.goog"}},
       "caa: c.example has CAA records that don't authorize letsencrypt.org: issue=pki.goog"},
      {"iodef only",
       "d.example",
       {{"iodef", "mailto:x@d.example"}},
       "caa: d.example has CAA records that don't authorize letsencrypt.org: "
       "iodef=mailto:x@d.example"},
      {"no authority at all",
       "e.example",
       {{"issue", ";"}},
       "caa: e.example has CAA records that don't authorize letsencrypt.org: issue=;"},
      {"no records", "f.example", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.records.empty()) first_.caa(c.name, c.records);
    // No addresses are expected, so the names pass the address step without any A record and only
    // the CAA step can fail.
    const std::string got = err(acme::PreflightHTTPAny(ctx(), both_, c.name, {}));
    if (c.want.empty()) {
      EXPECT_EQ(got, "");
    } else {
      // The start pins the name and the records found, the end pins the advice; the wording
      // between them is left open.
      EXPECT_TRUE(got.starts_with(c.want)) << got;
      EXPECT_TRUE(got.ends_with("or remove the CAA entries to allow issuance")) << got;
    }
  }
  // The parent decides for a name without records; the name's own hide it.
  first_.caa("parent.example", {{"issue", "pki.goog"}});
  // The error names the level where the records were found, not the name asked for. Called
  // directly, the check has no "caa: " prefix.
  EXPECT_TRUE(err(acme::checkCAA(ctx(), both_, "www.parent.example")).starts_with("parent.example has"));
  // The parent still refuses at this point, so a pass shows that the search ended at the name's
  // own records.
  first_.caa("own.parent.example", {{"issue", "letsencrypt.org"}});
  EXPECT_EQ(err(acme::checkCAA(ctx(), both_, "own.parent.example")), "");
  // SERVFAIL everywhere counts as no records; the top-level label is never asked.
  first_.servfail("broken.example");
  second_.servfail("broken.example");
  EXPECT_EQ(err(acme::PreflightDNS(ctx(), both_, "broken.example")), "");
  // Covers every lookup of this test: the climb from a name such as broken.example ends before the
  // bare "example".
  for (const auto& [name, type] : first_.questions()) EXPECT_NE(name, "example");
}

TEST_F(ResolverTest, PointingCheckOfTheHandlers) {
  // An empty list passes without a question.
  EXPECT_EQ(err(handlers::checkDNSPointsToServerAny(ctx(), both_, "x.example", {""})), "");
  // The fixture is new for each test, so an empty log means that the call above sent nothing.
  EXPECT_TRUE(first_.questions().empty());
  first_.addresses("two.example", {"203.0.113.1", "203.0.113.2"});
  const std::string e =
      err(handlers::checkDNSPointsToServerAny(ctx(), both_, "two.example", {"192.0.2.1"}));
  EXPECT_EQ(e, "two.example zeigt auf 203.0.113.1, 203.0.113.2, erwartet wird eine von 192.0.2.1");
  // Reads the addresses back out of the German message above, so the two must change together. A
  // message without addresses gives an empty string.
  EXPECT_EQ(handlers::extractResolvedIPs(e), "203.0.113.1, 203.0.113.2");
  EXPECT_EQ(handlers::extractResolvedIPs("kein A-Record gefunden für x"), "");
  EXPECT_EQ(err(handlers::checkDNSPointsToServerAny(ctx(), both_, "none.example", {"192.0.2.1"})),
            "kein A-Record gefunden für none.example");
  // Only the first resolver is asked.
  second_.addresses("only2.example", {"192.0.2.1"});
  // Here the handlers' check differs from acme::checkARecordAny, which goes on to the second
  // resolver and would have found the matching address.
  EXPECT_EQ(err(handlers::checkDNSPointsToServerAny(ctx(), both_, "only2.example", {"192.0.2.1"})),
            "kein A-Record gefunden für only2.example");
  first_.servfail("fail.example");
  // Only the prefix is fixed, as the resolver's own error text follows it.
  EXPECT_TRUE(err(handlers::checkDNSPointsToServerAny(ctx(), both_, "fail.example", {"192.0.2.1"}))
                  .starts_with("DNS-Auflösung fehlgeschlagen für fail.example: "));
  first_.addresses("first.example", {"192.0.2.7"});
  EXPECT_EQ(acme::ResolveFirstA(both_, "first.example"), "192.0.2.7");
  // Having no address is reported as an empty string, not as an error.
  EXPECT_EQ(acme::ResolveFirstA(both_, "none.example"), "");
}

TEST(ACMEGuard, RetryAfterAndRateLimitText) {
  // The moment is picked out of the middle of a longer message, and the text after UTC doesn't
  // disturb it.
  auto at =
      acme::ParseLERetryAfter("too many certificates: retry after 2026-12-20 08:05:00 UTC: see");
  ASSERT_TRUE(at);
  EXPECT_EQ(at->unix_micros(), Time::parse_rfc3339("2026-12-20T08:05:00Z")->unix_micros());
  EXPECT_FALSE(acme::ParseLERetryAfter("retry after tomorrow"));
  // Has the right shape but month 13 and hour 99, so matching the digits alone is not enough.
  EXPECT_FALSE(acme::ParseLERetryAfter("retry after 2026-13-45 99:00:00 UTC"));

  // Text without a rate-limit marker passes through unchanged.
  EXPECT_EQ(handlers::FormatRateLimitError(Error("connection refused")), "connection refused");
  // A marker without a moment gives the vague "in Kürze" wording, with the original error kept at
  // the end.
  const std::string soon = handlers::FormatRateLimitError(Error("HTTP 429"));
  EXPECT_TRUE(soon.starts_with(
      "Let's Encrypt Rate-Limit erreicht — nächster Versuch in Kürze erneut möglich."))
      << soon;
  EXPECT_TRUE(soon.ends_with("Originalfehler: HTTP 429")) << soon;
  // The markers are matched as they are spelt, nowhere else.
  for (auto [text, want] : std::initializer_list<std::pair<const char*, bool>>{
           {"urn:ietf:params:acme:error:rateLimited", true},
           {"too many certificates already issued", true},
           {"returned HTTP 429: slow down", true},
           {"RATELIMITED", false},
           {"Too Many Certificates", false},
           {"timeout", false}})
    EXPECT_EQ(acme::IsRateLimitError(text), want) << text;
  for (auto [text, want] : std::initializer_list<std::pair<const char*, bool>>{
           {"caa: x has CAA records", true}, {"dns: caa: no", false}, {"caasomething", false}})
    EXPECT_EQ(acme::IsCAAFailure(text), want) << text;
  const std::string later =
      handlers::FormatRateLimitError(Error("rateLimited: retry after 2026-12-20 08:05:00 UTC"));
  // With a moment in the text the message names it; only the words around it are checked here.
  EXPECT_NE(later.find("nächster Versuch ab "), std::string::npos) << later;
  EXPECT_NE(later.find(" Uhr möglich."), std::string::npos) << later;
}

class BackoffTest : public MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    // The count at the end of the back-off test relies on an empty table. CASCADE also empties
    // tables that refer to this one.
    ASSERT_TRUE(pool().exec("TRUNCATE cert_registry RESTART IDENTITY CASCADE"));
  }
  // Reads the row afresh on each call, so the tests see what was stored. A missing row is recorded
  // as a failure and gives a default one.
  CertRegistry row(const std::string& name) {
    auto r = db::first(pool(), db::Query<CertRegistry>().where_eq(&CertRegistry::domain, name));
    EXPECT_TRUE(r) << name;
    return r ? *r : CertRegistry{};
  }
  // A fixed moment handed to the calls as the current time, so the expected gaps don't depend on
  // the real clock.
  Time now_ = *Time::parse_rfc3339("2026-12-01T10:00:00Z");
};

TEST_F(BackoffTest, FailuresDoubleTheGapUpToADayAndASuccessClearsIt) {
  ASSERT_TRUE(acme::RecordObtainFailure(pool(), "b.example", "boom", now_));
  auto r = row("b.example");
  EXPECT_EQ(r.cert_type, "letsencrypt");
  EXPECT_EQ(r.attempt_count_24h, 1);
  EXPECT_EQ(r.last_error, "boom");
  // The first failure creates the row and sets the starting gap of one hour.
  EXPECT_EQ(*r.next_allowed_at - now_, std::chrono::microseconds(1h));
  Time t = now_;
  for (auto want : {2h, 4h, 8h, 16h, 24h, 24h}) {
    // Each failure is reported exactly when the previous gap ends: 11:00 gives 2 h, 13:00 gives 4
    // h, 17:00 gives 8 h. After 16 h, doubling would give 32 h, which is held at 24 h.
    t = *row("b.example").next_allowed_at;
    ASSERT_TRUE(acme::RecordObtainFailure(pool(), "b.example", "boom", t));
    EXPECT_EQ(*row("b.example").next_allowed_at - t, std::chrono::microseconds(want));
  }
  // The first failure plus six in the loop. The last one lies 55 hours after the first, yet all
  // seven count, so they don't drop out after 24 hours here.
  EXPECT_EQ(row("b.example").attempt_count_24h, 7);

  // The authority's own time wins only when it lies beyond the computed one.
  ASSERT_TRUE(
      acme::RecordObtainFailure(pool(), "r.example", "retry after 2026-12-03 10:00:00 UTC", now_));
  // Computed alone, the next attempt would be at 11:00 the same day. The stated moment is 48 hours
  // away and wins, even beyond the one-day ceiling.
  EXPECT_EQ(*row("r.example").next_allowed_at, *Time::parse_rfc3339("2026-12-03T10:00:00Z"));
  ASSERT_TRUE(
      acme::RecordObtainFailure(pool(), "s.example", "retry after 2026-12-01 10:10:00 UTC", now_));
  // 10:10 lies before the computed 11:00, so the stated moment can't shorten the gap.
  EXPECT_EQ(*row("s.example").next_allowed_at - now_, std::chrono::microseconds(1h));

  ASSERT_TRUE(acme::RecordObtainSuccess(pool(), "b.example", now_));
  r = row("b.example");
  EXPECT_FALSE(r.next_allowed_at);
  EXPECT_EQ(r.attempt_count_24h, 0);
  EXPECT_EQ(r.last_error, "");
  ASSERT_TRUE(acme::RecordObtainSuccess(pool(), "missing.example", now_));
  // The rows of b, r and s: a success for an unknown domain is accepted but adds none.
  EXPECT_EQ(db::count<CertRegistry>(pool()).value_or(-1), 3);
}

TEST_F(BackoffTest, DedupeByBackOffAndRecentTouch) {
  EXPECT_FALSE(handlers::ShouldDedupeObtain(pool(), "none.example").skip);
  CertRegistry r{.domain = "d.example", .cert_type = "letsencrypt"};
  ASSERT_TRUE(db::insert(pool(), r));
  // Read back from the database, so the offsets below count from the stored time.
  const Time touched = row("d.example").updated_at;
  // 59 s and 61 s enclose the limit for a recent touch from both sides.
  EXPECT_TRUE(handlers::ShouldDedupeObtain(pool(), "d.example", touched + 59s).skip);
  auto later = handlers::ShouldDedupeObtain(pool(), "d.example", touched + 61s);
  EXPECT_FALSE(later.skip);
  // The row is handed back even when the answer is not to skip.
  ASSERT_TRUE(later.row);
  ASSERT_TRUE(
      db::update_id<CertRegistry>(pool(), r.id, {{&CertRegistry::next_allowed_at, touched + 1h}}));
  // After 59 minutes the touch no longer counts, so only the back-off, which ends at one hour, can
  // cause the skip.
  EXPECT_TRUE(handlers::ShouldDedupeObtain(pool(), "d.example", touched + 59min).skip);

  // Stored moments relative to now_ (seconds; none for NULL / the zero time).
  struct Case {
    const char* what;
    // Negative values lie in the past: -59 with now_ at 10:00:00 is stored as 09:59:01.
    std::optional<int> next_allowed, updated, obtained;
    bool skip;
    const char* cert_type = "letsencrypt";
  } cases[] = {
      {"touched 59 s ago", {}, -59, -3600, true},
      {"touched 61 s ago", {}, -61, -3600, false},
      {"back-off a minute ahead", 60, -7200, -7200, true},
      {"back-off over", -1, -7200, -7200, false},
      {"no update time: the issue time decides", {}, {}, -30, true},
      {"no update time, old issue", {}, {}, -120, false},
      {"neither time", {}, {}, {}, false},
      // A placeholder is no certificate that was just issued.
      {"placeholder touched 5 s ago", {}, -5, -5, false, "snakeoil"},
      {"placeholder in back-off", 60, -5, -5, true, "snakeoil"},
  };
  // Formats an offset as text for the SQL below; none is the text used when the case leaves the
  // moment out.
  const auto moment = [&](std::optional<int> s, const char* none) -> std::string {
    return s ? (now_ + std::chrono::seconds(*s)).rfc3339() : none;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string zero = "0001-01-01T00:00:00Z";
    // Sets all four columns every time, so no case inherits a value from the one before. NULLIF
    // turns the empty text into NULL for next_allowed_at, while the other two get the zero time.
    ASSERT_TRUE(pool().exec(
        "UPDATE cert_registry SET next_allowed_at = NULLIF($1, '')::timestamptz, "
        "updated_at = $2::timestamptz, obtained_at = $3::timestamptz, cert_type = $4 "
        "WHERE domain = 'd.example'",
        {moment(c.next_allowed, ""), moment(c.updated, zero.c_str()),
         moment(c.obtained, zero.c_str()), std::string(c.cert_type)}));
    auto d = handlers::ShouldDedupeObtain(pool(), "d.example", now_);
    EXPECT_EQ(d.skip, c.skip);
    // The row exists in every case, so it must come back whether or not the attempt is skipped.
    EXPECT_TRUE(d.row);
  }
}

}  // namespace
}  // namespace zorvik::testing
