// WordPress import jobs through the assembled API: the start and its
// pairing code, the plugin's call-back, the manual (re)start with one run
// per job, the scope of every reader, the start-up reconciliation, and the
// address guard on every source address, with a source stand-in on
// loopback that the guard lets through.

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/base64url.h"
#include "crypto/crypto.h"
#include "db/record.h"
#include "handlers/cms/auto_db.h"
#include "handlers/cms/wp_import_handler.h"
#include "models/apps.h"
#include "models/hosting.h"
#include "models/sites.h"
#include "services/net/outbound.h"
#include "http/context.h"
#include "http/engine.h"
#include "support/extension_fixture.h"
#include "support/test_server.h"
#include "support/wp_source.h"
#include "wordpress_fixture.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using models::WPImportJob;

// Base of the import tests. It gives the job table a clean start, replaces name lookup in the
// address guard with a fixed one, and wraps the routes so that a test can start a job, pair it,
// wait for its run and read the row behind it. The runs happen in the background, so a test has to
// wait before it judges an outcome.
class WPImportTest : public WordPressTest {
 protected:
  // The base set-up comes first because the truncation needs its pool. RESTART IDENTITY starts the
  // job ids afresh for each test, and CASCADE also empties tables that refer to the jobs.
  void SetUp() override {
    WordPressTest::SetUp();
    ASSERT_TRUE(pool().exec("TRUNCATE wp_import_jobs RESTART IDENTITY CASCADE"));
  }
  void configure(config::Config& cfg) override {
    WordPressTest::configure(cfg);
    // Names resolve to a public address, "inside.example" to a private
    // one and "localhost" to loopback.
    services_->outbound->set_import_source_guard(
        {.lookup = [](const std::string& host) -> Result<std::vector<std::string>> {
           return std::vector<std::string>{host == "inside.example" ? "10.1.2.3"
                                           : host == "localhost"    ? "127.0.0.1"
                                                                    : "93.184.216.34"};
         },
         .allowed = sources()});
  }
  // The sources the guard lets through.
  virtual std::vector<std::string> sources() const { return {src_.hostport()}; }

  HttpResponse start(const std::string& auth, const std::string& body) {
    return as(auth, "POST", "/wp-import", body);
  }
  HttpResponse admin_start(const std::string& body) { return admin("POST", "/wp-import", body); }
  // Sent without a bearer token, since the plugin has no session on the panel. The job number and
  // secret in the body are all that identifies the caller.
  HttpResponse ready(const boost::json::object& body) {
    return call("POST", "/api/v1/wp-import/source-ready", boost::json::serialize(body));
  }

  // A started job of the owner's subscription and its secret in clear.
  struct Started {
    // The job's row id, taken from the answer to the start. A test that renumbers the row
    // afterwards can no longer use it.
    uint64_t id = 0;
    std::string secret;
    boost::json::object code;
  };
  // Extra fields that end in a colon are completed with the owner's site id. For a site 12 the
  // default becomes "target_mode":"existing","site_id":12, while a text for a new site ends in a
  // quote and stays as it is. Any other text ending in a colon would also get the site id
  // appended.
  Started started(const Owner& o, std::string extra = R"("target_mode":"existing","site_id":)") {
    if (extra.ends_with(":")) extra += std::to_string(o.site.id);
    auto r = start(o.auth, R"({"subscription_id":)" + std::to_string(o.sub.id) + "," + extra + "}");
    // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns one.
    EXPECT_EQ(r.status, 201) << r.body;
    auto data = json_of(r)["data"].as_object();
    auto code = decode(text(data["pairing_code"]));
    // The secret in clear comes from the pairing code in this one answer. The row holds it sealed
    // and the readers leave it out, so a test that needs it has to keep it from here.
    return {uint64_t(data["id"].as_int64()), text(code["secret"]), code};
  }
  // Unpacks a pairing code: base64url without "=" padding around a JSON object. A code that can't
  // be decoded records a failure and gives an empty object, so the caller fails on its own checks
  // afterwards.
  static boost::json::object decode(const std::string& code) {
    EXPECT_EQ(code.find('='), std::string::npos);
    auto raw = crypto::DecodeBase64URL(code);
    EXPECT_TRUE(raw) << code;
    if (!raw) return {};
    return boost::json::parse(std::string(raw->begin(), raw->end())).as_object();
  }
  // Reads the row directly from the database, so that a test sees fields the API hides, such as
  // the sealed secret. If the row is missing, the failure is recorded and a default job is
  // returned.
  WPImportJob job(uint64_t id) {
    auto j = db::find<WPImportJob>(pool(), id);
    EXPECT_TRUE(j) << j.error().message();
    return j ? *j : WPImportJob{};
  }
  // Forces a job into a state without a run. The address is always written: leaving out the last
  // argument clears a stored source_url. The ASSERT inside ends this helper but not the test that
  // called it.
  void set_job(uint64_t id, std::string_view status, int64_t progress,
               std::string_view source_url = "") {
    ASSERT_TRUE(pool().exec(
        "UPDATE wp_import_jobs SET status = $2, progress = $3, source_url = $4 WHERE id = $1",
        {id, status, progress, source_url}));
  }
  // Pairing and recheck answer before their run has ended. Calling this first makes the final row,
  // the recorded requests and the leftovers stable, and lets a test change the scripted replies
  // without racing a run. It gives up after 30 seconds.
  void wait_jobs() { ASSERT_TRUE(services_->lifecycle->wait_jobs(30s)); }
  // Folds status, error and message into one comparable text, such as "409 in_progress | Import
  // läuft bereits". An empty message still leaves the separator, which is why some expected texts
  // end in " | ".
  static std::string error_and_message(const HttpResponse& r) {
    auto v = json_of(r);
    return std::to_string(r.status) + " " + text(v["error"]) + " | " + text(v["message"]);
  }

  // Declared before the API so that the guard can name it.
  WPSource src_;
};

TEST_F(WPImportTest, StartAnswersWithAPairingCodeThatNoReaderRepeats) {
  auto o = owner(5, 12, {.perm_create_domains = true, .perm_word_press_toolkit = true});
  // The domain and the source address carry blanks, and the domain mixed case, to show what is
  // normalised before storing: " Neu.Example " must come back as "neu.example", and the address
  // without its blanks.
  auto r = start(o.auth, R"({"target_mode":"new","subscription_id":)" + std::to_string(o.sub.id) +
                             R"(,"new_domain":" Neu.Example ","source_url":"  https://alt.example/blog "})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto body = json_of(r);
  EXPECT_EQ(text(body["message"]), "Import gestartet — Quell-Plugin koppeln");
  EXPECT_TRUE(body["error"].is_null());
  auto data = body["data"].as_object();
  const auto id = uint64_t(data["id"].as_int64());
  EXPECT_EQ(data["new_domain"], "neu.example");
  EXPECT_FALSE(data.contains("site_id"));
  // No wp_path was sent, so this is the default, the root of the site.
  EXPECT_EQ(data["wp_path"], "/");
  EXPECT_EQ(data["source_url"], "https://alt.example/blog");
  EXPECT_EQ(data["status"], "pending_pairing");
  EXPECT_EQ(data["progress"], 0);
  EXPECT_EQ(data["message"], "Warte auf Kopplung des Quell-Plugins");
  EXPECT_FALSE(data.contains("secret"));
  // The keys are collected in the order of the answer. Comparing the whole list pins the order and
  // also catches a field that should be left out while it has no value, such as site_id for a site
  // that doesn't exist yet.
  std::vector<std::string> keys;
  for (const auto& kv : data) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "customer_id", "subscription_id", "target_mode",
                                            "new_domain", "wp_path", "source_url", "db_bytes",
                                            "files_bytes", "status", "progress", "message",
                                            "pairing_code", "created_at", "updated_at"}));

  const std::string code_text = text(data["pairing_code"]);
  // The decoded text is kept besides the parsed object, because parsing would hide the key order
  // and spacing that the comparison below checks.
  const std::string raw = [&] {
    auto bytes = crypto::DecodeBase64URL(code_text);
    EXPECT_TRUE(bytes);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }();
  auto code = decode(code_text);
  const std::string secret = text(code["secret"]);
  // 64 lowercase hex digits stand for 32 bytes. This is an ASSERT because the searches for the
  // secret further down mean nothing with an empty or cut-off value.
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(raw, R"({"job":)" + std::to_string(id) +
                     R"(,"panel":"https://panel.example","secret":")" + secret + "\"}");

  // Stored sealed; the readers never show code or secret.
  auto stored = job(id);
  // Two checks are needed: the stored value differs from the secret, and it opens to the secret
  // with the panel's key. The first alone would accept any garbage, the second alone doesn't show
  // that the column is unreadable.
  EXPECT_NE(stored.secret, secret);
  EXPECT_EQ(crypto::Decrypt(test_secret_key(), stored.secret).value_or(""), secret);
  for (const auto& read : {as(o.auth, "GET", "/wp-import/" + std::to_string(id)),
                           as(o.auth, "GET", "/wp-import"), admin("GET", "/wp-import")}) {
    EXPECT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.body.find("pairing_code"), std::string::npos) << read.body;
    EXPECT_EQ(read.body.find(secret), std::string::npos);
    // Even the sealed form stays inside the panel, so it is searched for as well as the clear one.
    EXPECT_EQ(read.body.find(stored.secret), std::string::npos);
  }
  EXPECT_EQ(json_of(as(o.auth, "GET", "/wp-import/" + std::to_string(id)))["data"].as_object()["id"],
            id);

  // The panel setting wins over the base URL, without blanks and final "/".
  set_setting("panel_url", " https://own.example/panel// ");
  // The setting is changed while the API runs, so it must be read when a job starts and not once
  // at start-up. This start also sends a wp_path with blanks.
  auto s2 = started(o, R"("target_mode":"existing","wp_path":" blog ","site_id":)");
  EXPECT_EQ(s2.code["panel"], "https://own.example/panel");
  EXPECT_EQ(s2.code["job"], s2.id);
  // Unlike the domain and the source address, the path is stored as it was sent, blanks included.
  EXPECT_EQ(job(s2.id).wp_path, " blog ");
  EXPECT_EQ(job(s2.id).site_id, o.site.id);
  // Two starts must not share a secret, or the pairing code of one job would open the other.
  EXPECT_NE(s2.secret, secret);
}

TEST_F(WPImportTest, StartRefusalsStoreNothing) {
  auto o = owner(5, 12);
  auto other = owner(6, 13);
  auto bare = owner(7, 14, models::Package{});  // package without the toolkit
  // The name is stored with a final dot. The request for "Taken.Example" below must still collide
  // with it, so the comparison has to ignore both the case and the dot.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO domains (name, customer_id, subscription_id, status, created_at, updated_at) "
      "VALUES ('taken.example.', $1, $2, 'active', now(), now())",
      {other.customer.id, other.sub.id}));
  const std::string sub = std::to_string(o.sub.id);
  struct Case {
    std::string who;  // "customer" or "admin"
    std::string body;
    std::string want;
    bool prefix = false;  // the answer begins with want
  };
  // The mode is matched exactly, so "New" and " new" are both refused. "C6.example " collides
  // without a row inserted here, because the name comes with customer 6. Site 13 belongs to that
  // customer and is answered as not found. A subscription out of reach gives the customer a 403,
  // while one that doesn't exist gives the administrator a 400. The last case shows that the
  // package's permission also binds the administrator.
  const Case cases[] = {
      {"customer", R"({"target_mode":"New","subscription_id":)" + sub + "}",
       "400 invalid_target_mode | target_mode muss 'new' oder 'existing' sein"},
      {"customer", R"({"target_mode":" new","subscription_id":)" + sub + "}",
       "400 invalid_target_mode | target_mode muss 'new' oder 'existing' sein"},
      {"customer", R"({"target_mode":"new","subscription_id":)" + sub + R"(,"new_domain":"x"})",
       "400 invalid_domain_name | Ungültiger Domain-Name für die neue Website"},
      {"customer",
       R"({"target_mode":"new","subscription_id":)" + sub + R"(,"new_domain":"Taken.Example"})",
       "409 domain_exists | Die Domain taken.example existiert bereits. Für einen Import dorthin "
       "bitte den Modus 'Bestehende Website' wählen."},
      {"customer", R"({"target_mode":"new","subscription_id":)" + sub + R"(,"new_domain":"C6.example "})",
       "409 domain_exists | Die Domain c6.example existiert bereits. Für einen Import dorthin "
       "bitte den Modus 'Bestehende Website' wählen."},
      {"customer", R"({"target_mode":"existing","subscription_id":)" + sub + R"(,"site_id":13})",
       "400 site not found | Ziel-Website nicht gefunden"},
      {"customer", R"({"target_mode":"existing","site_id":13,"subscription_id":)" +
                       std::to_string(other.sub.id) + "}",
       "403 subscription not found | Subscription nicht gefunden"},
      {"customer", R"({"subscription_id":"5"})", "400 json: cannot unmarshal string", true},
      {"admin", R"({"target_mode":"new","subscription_id":999})",
       "400 subscription not found | Subscription nicht gefunden"},
      {"admin", R"({"target_mode":"existing","site_id":14,"subscription_id":)" +
                    std::to_string(bare.sub.id) + "}",
       "403 permission_denied | ", true},
  };
  for (const auto& k : cases) {
    auto r = k.who == "admin" ? admin_start(k.body) : start(o.auth, k.body);
    const std::string got = error_and_message(r);
    if (k.prefix) {
      EXPECT_TRUE(got.starts_with(k.want)) << k.body << "\n" << got;
    } else {
      EXPECT_EQ(got, k.want) << k.body;
    }
  }
  // The count is taken after the whole table of cases, so a single refusal that came after the
  // insert would show here.
  EXPECT_EQ(scalar("SELECT count(*) FROM wp_import_jobs"), 0);

  // A source address is held to the rules of pairing and recheck, for the
  // administrator as for the customer; nothing is dialled to judge it.
  const int sink_port = FreeLoopbackPort();
  // Holds a real port on loopback, so that an attempt to connect would leave a trace that can be
  // looked for after the refusal.
  PortHolder sink(sink_port);
  ASSERT_TRUE(sink.bound);
  // The closing brace is left off on purpose, so that a source_url can be appended to this text
  // for each address.
  const std::string existing =
      R"({"target_mode":"existing","site_id":)" + std::to_string(o.site.id) + R"(,"subscription_id":)" + sub;
  // The list mixes literal loopback, private and link-local addresses, names that resolve to such
  // addresses through the fixture's lookup, a scheme other than http and https, and texts without
  // a usable host. All must give the same answer, so the caller learns nothing about why an
  // address was refused.
  for (std::string url : {"http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/",
                          std::string("http://[::1]/"), std::string("http://localhost/wp"),
                          std::string("https://10.20.30.40/"), std::string("http://169.254.169.254/latest/meta-data/"),
                          std::string("https://inside.example/"), std::string("ftp://old.example/"),
                          std::string("not a url"), std::string("https:///wp")}) {
    for (bool as_admin : {false, true}) {
      const std::string body = existing + R"(,"source_url":")" + url + R"("})";
      auto r = as_admin ? admin_start(body) : start(o.auth, body);
      EXPECT_EQ(error_and_message(r), "400 invalid_source_url | Ungültige Quell-URL") << url;
    }
  }
  EXPECT_EQ(error_and_message(start(o.auth, existing + R"(,"source_url":"http://127.0.0.1:)" +
                                                std::to_string(sink_port) + R"(/"})")),
            "400 invalid_source_url | Ungültige Quell-URL");
  // A listening socket becomes readable when a connection waits on it. A poll with timeout 0 that
  // reports nothing therefore shows that the address was refused without connecting.
  pollfd pf{sink.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&pf, 1, 0), 0) << "the sink was dialled";
  EXPECT_EQ(scalar("SELECT count(*) FROM wp_import_jobs"), 0);
  EXPECT_TRUE(src_.requests().empty());

  // A user without a customer row.
  auto reseller = bearer_of_new("reseller");
  auto r = call("POST", "/api/v1/wp-import", R"({"target_mode":"new"})", reseller);
  // The start needs a customer to charge. A reseller without a customer row is refused before the
  // missing subscription in the body matters.
  EXPECT_EQ(error_and_message(r), "403 customer not found | ");
  // The administrator's start charges the subscription's own customer.
  auto a = admin_start(R"({"target_mode":"existing","site_id":13,"subscription_id":)" +
                       std::to_string(other.sub.id) + "}");
  // This start also shows that site 13 and its subscription are fine as a pair, so the customer's
  // refusals above came from ownership and not from the data.
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(json_of(a)["data"].as_object()["customer_id"], other.customer.id);
}

TEST_F(WPImportTest, SourceReadyPairsOnceWithTheRightSecret) {
  auto o = owner(5, 12);
  auto s = started(o);
  // The row gets a fixed number so that the bodies below can spell it out. The secret still works
  // afterwards, as it is checked against the row that is found and doesn't depend on the id the
  // job started with.
  ASSERT_TRUE(pool().exec("UPDATE wp_import_jobs SET id = 42 WHERE id = $1", {s.id}));
  src_.reply("info", {.status = 401, .body = "not paired"});

  struct Case {
    std::string body;
    std::string want;
  };
  const std::string secret = s.secret;
  const std::string good = src_.url();
  // Two groups of refusals are kept apart. A job value that can't be read as a number gives 400,
  // even 4.0 and " 42". A value that is null, empty, absent or unknown gives the same 401 as a
  // wrong secret, so the answer doesn't reveal which jobs exist. The changed secret ends in "x",
  // which is not a hex digit, so it can never equal the real one by chance.
  const Case cases[] = {
      {R"({"job":" 42","secret":")" + secret + R"(","source_url":")" + good + "\"}",
       "400 bad_request | "},
      {R"({"job":-1,"secret":")" + secret + "\"}", "400 bad_request | "},
      {R"({"job":4.0,"secret":")" + secret + "\"}", "400 bad_request | "},
      {R"({"job":"abc","secret":")" + secret + "\"}", "400 bad_request | "},
      {"", "400 bad_request | "},
      {R"({"job":null,"secret":")" + secret + "\"}", "401 unauthorized | "},
      {R"({"job":"","secret":")" + secret + "\"}", "401 unauthorized | "},
      {R"({"secret":")" + secret + "\"}", "401 unauthorized | "},
      {R"({"job":43,"secret":")" + secret + "\"}", "401 unauthorized | "},
      {R"({"job":42,"secret":")" + secret.substr(0, 63) + "x\"}", "401 unauthorized | "},
      {R"({"job":42,"secret":")" + secret.substr(0, 63) + "\"}", "401 unauthorized | "},
      {R"({"job":42,"secret":")" + secret + R"(","source_url":"ftp://old.example/"})",
       "400 invalid_source_url | Ungültige Quell-URL"},
      {R"({"job":42,"secret":")" + secret + R"(","source_url":"https:///wp"})",
       "400 invalid_source_url | Ungültige Quell-URL"},
      // Loopback and private addresses are no source, on a port the
      // guard does not let through.
      {R"({"job":42,"secret":")" + secret + R"(","source_url":"http://127.0.0.1:9/"})",
       "400 invalid_source_url | Ungültige Quell-URL"},
      {R"({"job":42,"secret":")" + secret + R"(","source_url":"http://[::1]/"})",
       "400 invalid_source_url | Ungültige Quell-URL"},
      {R"({"job":42,"secret":")" + secret + R"(","source_url":"http://10.0.0.8/"})",
       "400 invalid_source_url | Ungültige Quell-URL"},
      {R"({"job":42,"secret":")" + secret + R"(","source_url":"https://inside.example/"})",
       "400 invalid_source_url | Ungültige Quell-URL"},
  };
  for (const auto& k : cases) {
    auto r = call("POST", "/api/v1/wp-import/source-ready", k.body);
    EXPECT_EQ(error_and_message(r), k.want) << k.body;
  }
  // After all refusals the job must still wait for its plugin. A refused attempt neither uses up
  // the pairing nor starts a run.
  EXPECT_EQ(job(42).status, "pending_pairing");
  EXPECT_TRUE(src_.requests().empty());

  // The id as a string, the address with blanks around it.
  auto r = ready({{"job", "42"}, {"secret", secret}, {"source_url", "  " + good + " "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":null,"error":null,"message":"paired"})");
  auto paired = job(42);
  // The row was read before waiting for the run, so the address, now without its blanks, was
  // already stored when the answer went out.
  EXPECT_EQ(paired.source_url, good);
  wait_jobs();
  // The run asked the plugin with the secret in the header, and once more
  // with it in the query after the 401.
  auto reqs = src_.requests();
  // ASSERT, because the entries are indexed below. Two requests are the whole run: the 401 to the
  // header is retried once, the second 401 ends it, and the package is never asked for.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].action, "info");
  EXPECT_EQ(reqs[0].token, "");
  EXPECT_EQ(reqs[0].authorization, "Bearer " + secret);
  EXPECT_EQ(reqs[1].action, "info");
  EXPECT_EQ(reqs[1].token, secret);
  auto failed = job(42);
  EXPECT_EQ(failed.status, "error");
  // Pairing sets the progress to 5 and the run failed at its first step, so the value stays. A
  // failed job keeps the progress it had reached.
  EXPECT_EQ(failed.progress, 5);
  EXPECT_EQ(failed.message, "Fehlgeschlagen");
  EXPECT_EQ(failed.error_message, "Quelle nicht erreichbar / Plugin nicht bereit: HTTP 401");

  // Paired already: nothing changes and nothing runs.
  for (const std::string status : {"ready", "done", "error"}) {
    // Each state is forced together with the known address, and the call-back then offers another
    // one. The secret is right, so only the state of the job can stop the change.
    set_job(42, status, 40, good);
    auto again = ready({{"job", 42}, {"secret", secret}, {"source_url", "https://else.example/"}});
    EXPECT_EQ(again.body, R"({"data":null,"error":null,"message":"already paired"})");
    EXPECT_EQ(job(42).status, status);
    EXPECT_EQ(job(42).source_url, good);
  }
  wait_jobs();
  // Still the two requests from before the loop, so none of the repeated call-backs started a run.
  EXPECT_EQ(src_.requests().size(), 2u);
  // The secret travelled in a header, a query and several request bodies. Any of these could have
  // reached the log.
  for (const auto& line : logs_.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(WPImportTest, ARunReadsTheSourceInfoBeforeThePackage) {
  auto o = owner(5, 12);
  auto s = started(o);
  // The reply carries fields that the run has no column for, and these must not disturb reading
  // the two sizes.
  src_.reply("info", {.body = R"({"home_url":"https://old.example","db_bytes":2048,)"
                              R"("files_bytes":4096,"multisite":false,"abspath":"/x"})"});
  // The address has a query of its own. The plugin's parameter must be added to it with "&",
  // giving "lang=de&zorvik_migrate=info", and must not replace it.
  ASSERT_EQ(ready({{"job", s.id}, {"secret", s.secret}, {"source_url", src_.url() + "wp?lang=de"}})
                .status,
            200);
  wait_jobs();
  auto reqs = src_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/wp");
  EXPECT_EQ(reqs[0].raw_query, "lang=de&zorvik_migrate=info");
  EXPECT_EQ(reqs[1].raw_query, "lang=de&zorvik_migrate=package");
  EXPECT_EQ(reqs[1].authorization, "Bearer " + s.secret);
  auto j = job(s.id);
  EXPECT_EQ(j.db_bytes, 2048);
  EXPECT_EQ(j.files_bytes, 4096);
  EXPECT_EQ(j.status, "error");
  EXPECT_EQ(j.progress, 40);
  EXPECT_EQ(j.error_message, "Paket-Download fehlgeschlagen: HTTP 404: no such action");

  // An HTML page is no info.
  src_.reply("info", {.body = "<html>hello</html>"});
  // A recheck without a body runs against the address already stored in the job.
  ASSERT_EQ(as(o.auth, "POST", "/wp-import/" + std::to_string(s.id) + "/recheck").status, 200);
  wait_jobs();
  // Only the start of the text is compared, as the rest is the detail of what couldn't be read.
  EXPECT_TRUE(job(s.id).error_message.starts_with(
      "Quelle nicht erreichbar / Plugin nicht bereit: antwort nicht lesbar: "))
      << job(s.id).error_message;
  // An unreachable source: the error names it without the secret.
  set_job(s.id, "error", 5, "http://127.0.0.1:1/wp?x=1");
  // The address went straight into the row, because a recheck refuses a loopback address of this
  // kind in its body. The recheck itself is accepted and the failure appears in the run.
  ASSERT_EQ(admin("POST", "/wp-import/" + std::to_string(s.id) + "/recheck").status, 200);
  wait_jobs();
  const std::string e = job(s.id).error_message;
  EXPECT_TRUE(e.starts_with("Quelle nicht erreichbar / Plugin nicht bereit: ")) << e;
  EXPECT_EQ(e.find(s.secret), std::string::npos) << e;
  for (const auto& line : logs_.lines()) EXPECT_EQ(line.find(s.secret), std::string::npos) << line;
}

TEST_F(WPImportTest, RecheckStoresTheAddressAndStartsOneRunAtATime) {
  auto o = owner(5, 12);
  auto s = started(o);
  const std::string path = "/wp-import/" + std::to_string(s.id) + "/recheck";

  // No call-back has come yet and the body names no address, so there is nothing to run against.
  EXPECT_EQ(error_and_message(as(o.auth, "POST", path)),
            "409 source_url_required | Bitte die Quell-URL angeben (oder die Quelle über das "
            "Plugin koppeln).");
  EXPECT_EQ(error_and_message(as(o.auth, "POST", path, R"({"source_url":"http://127.0.0.1:9/"})")),
            "400 invalid_source_url | Ungültige Quell-URL");
  EXPECT_EQ(error_and_message(as(o.auth, "POST", path, R"({"source_url":"gopher://x.example/"})")),
            "400 invalid_source_url | Ungültige Quell-URL");
  // Both refused addresses left the column empty. An address is checked before it is stored.
  EXPECT_EQ(job(s.id).source_url, "");

  // A job under way: the address is stored, no run starts.
  set_job(s.id, "downloading", 40);
  // The conflict is reported after the address was taken over. A customer can thus correct the
  // address during a run, and the 409 doesn't mean that the request had no effect.
  EXPECT_EQ(error_and_message(as(o.auth, "POST", path, R"({"source_url":" https://new.example/ "})")),
            "409 in_progress | Import läuft bereits");
  EXPECT_EQ(job(s.id).source_url, "https://new.example/");
  EXPECT_EQ(job(s.id).status, "downloading");

  // An error at 40 restarts as "ready" at 40, its error cleared, while the
  // run waits for the plugin; a second recheck meets the active run.
  ASSERT_TRUE(pool().exec(
      "UPDATE wp_import_jobs SET status = 'error', error_message = 'boom' WHERE id = $1", {s.id}));
  // The hold has to be set before the recheck. Otherwise the run could end before the state in
  // between is read.
  src_.hold("info");
  src_.reply("info", {.status = 503});
  auto r = as(o.auth, "POST", path, R"({"source_url":")" + src_.url() + "\"}");
  EXPECT_EQ(r.body, R"({"data":null,"error":null,"message":"Import gestartet"})");
  // Once the request has arrived and is held, the run can't move on, so the row can be read
  // without a race.
  ASSERT_TRUE(src_.wait_requests(1, 10s));
  auto running = job(s.id);
  EXPECT_EQ(running.status, "ready");
  EXPECT_EQ(running.progress, 40);
  EXPECT_EQ(running.message, "Import wird gestartet");
  EXPECT_EQ(running.error_message, "");
  EXPECT_EQ(running.source_url, src_.url());
  // Neither request has a body and the row says "ready", so it is the active run that blocks them.
  // It blocks the administrator as well as the customer.
  EXPECT_EQ(error_and_message(as(o.auth, "POST", path)), "409 in_progress | Import läuft bereits");
  EXPECT_EQ(error_and_message(admin("POST", path)), "409 in_progress | Import läuft bereits");
  // Release before waiting: a run that is still held would make the wait fail at its time limit.
  src_.release();
  wait_jobs();
  // One request shows two things: the refused rechecks started no second run, and a 503 is not
  // retried with the secret in the query as a 401 is.
  EXPECT_EQ(src_.requests().size(), 1u);
  EXPECT_EQ(job(s.id).error_message, "Quelle nicht erreichbar / Plugin nicht bereit: HTTP 503");

  // Once the run ended the job can run again (a finished one too).
  set_job(s.id, "done", 100, src_.url());
  // The slot of the job must be freed when its run ends, also after a failure. If it stayed taken,
  // this would be a 409 until the panel restarts.
  EXPECT_EQ(as(o.auth, "POST", path).status, 200);
  wait_jobs();
  EXPECT_EQ(src_.requests().size(), 2u);
}

TEST_F(WPImportTest, ACallBackRunBlocksARecheck) {
  auto o = owner(5, 12);
  auto s = started(o);
  // Held before pairing, for the same reason as in a held recheck: the run must still be active
  // when the row is read and the recheck is sent.
  src_.hold("info");
  ASSERT_EQ(ready({{"job", s.id}, {"secret", s.secret}, {"source_url", src_.url()}}).status, 200);
  ASSERT_TRUE(src_.wait_requests(1, 10s));
  EXPECT_EQ(job(s.id).status, "ready");
  EXPECT_EQ(job(s.id).progress, 5);
  EXPECT_EQ(job(s.id).message, "Quelle gekoppelt — Übertragung wird vorbereitet");
  // Both ways to start a run share the rule of one run per job, so a run begun by the plugin
  // counts for the manual start too.
  EXPECT_EQ(error_and_message(as(o.auth, "POST", "/wp-import/" + std::to_string(s.id) + "/recheck")),
            "409 in_progress | Import läuft bereits");
  src_.release();
  wait_jobs();
  EXPECT_EQ(src_.requests().size(), 1u);
}

TEST_F(WPImportTest, EveryReaderKeepsToItsOwner) {
  auto a = owner(5, 12);
  auto b = owner(6, 13);
  auto mine = started(a);
  const std::string path = "/wp-import/" + std::to_string(mine.id);

  // Another customer's job is answered like one that doesn't exist, for reading, restarting and
  // deleting alike.
  EXPECT_EQ(error_and_message(as(b.auth, "GET", path)), "404 not found | ");
  EXPECT_EQ(error_and_message(as(b.auth, "POST", path + "/recheck",
                                 R"({"source_url":"https://x.example/"})")),
            "404 not found | ");
  EXPECT_EQ(error_and_message(as(b.auth, "DELETE", path)), "404 not found | ");
  // The refused recheck carried a valid address. It must not have been written into the job of the
  // other customer.
  EXPECT_EQ(job(mine.id).source_url, "");
  EXPECT_EQ(error_and_message(as(a.auth, "GET", "/wp-import/x")).substr(0, 14), "400 invalid id");

  // With two more jobs than the list shows, the cut becomes visible. The ids run from mine + 1 to
  // mine + 102, and the newest 100 of them go from mine + 102 down to mine + 3.
  for (int i = 0; i < 102; ++i) started(b);
  auto listed = json_of(as(b.auth, "GET", "/wp-import"))["data"].as_array();
  ASSERT_EQ(listed.size(), 100u);
  EXPECT_EQ(listed.front().as_object().at("id"), mine.id + 102);
  EXPECT_EQ(listed.back().as_object().at("id"), mine.id + 3);
  auto own = json_of(as(a.auth, "GET", "/wp-import"))["data"].as_array();
  // This job is older than the 102 others, so it appears only if the list is narrowed to the owner
  // before it is cut to 100.
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].as_object().at("id"), mine.id);
  auto reseller = call("GET", "/api/v1/wp-import", {}, bearer_of_new("reseller"));
  // A user without a customer row gets an empty list here, while starting a job is refused with a
  // 403.
  EXPECT_EQ(reseller.body, R"({"data":[],"error":null,"message":"OK"})");
  EXPECT_EQ(json_of(admin("GET", "/wp-import"))["data"].as_array().front().as_object().at("id"),
            mine.id + 102);
  EXPECT_EQ(admin("GET", path).status, 200);

  auto del = as(a.auth, "DELETE", path);
  EXPECT_EQ(del.body, R"({"data":null,"error":null,"message":"Job gelöscht"})");
  EXPECT_EQ(error_and_message(as(a.auth, "DELETE", path)), "404 not found | ");
  EXPECT_EQ(error_and_message(admin("GET", path)), "404 not found | ");
  // The administrator can delete a job of any owner; this one belongs to the second customer.
  EXPECT_EQ(admin("DELETE", "/wp-import/" + std::to_string(mine.id + 1)).status, 200);

  // A list that could not be read is an error, not an empty list.
  ASSERT_TRUE(pool().exec("ALTER TABLE wp_import_jobs RENAME TO wp_import_jobs_away"));
  auto broken_admin = admin("GET", "/wp-import");
  auto broken_own = as(b.auth, "GET", "/wp-import");
  // The table gets its name back before anything is checked, so a failed ASSERT can't leave it
  // renamed for the tests that follow.
  ASSERT_TRUE(pool().exec("ALTER TABLE wp_import_jobs_away RENAME TO wp_import_jobs"));
  EXPECT_EQ(error_and_message(broken_admin), "500 db error | ");
  EXPECT_EQ(error_and_message(broken_own), "500 db error | ");
  // Each is one error line that names the read and the route.
  const auto failed = logs_.with_msg("wp-import: list failed");
  // Two failed reads give two lines, one for the administrator's list and one for the customer's.
  // The last check below makes sure that the general line for server errors isn't written on top
  // of them.
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& line : failed) {
    EXPECT_EQ(line.at("method").as_string(), "GET");
    EXPECT_TRUE(std::string_view(line.at("path").as_string()).ends_with("/wp-import")) << line;
    EXPECT_FALSE(line.at("error").as_string().empty());
  }
  EXPECT_TRUE(logs_.with_msg("server error answered").empty());
}

// A run against the source and the agent: the package lands in a private
// temporary directory, so that what a run leaves there can be seen.
class WPImportRunTest : public WPImportTest {
 protected:
  // The directory is made and TMPDIR is set before the base set-up, so everything built there
  // already sees it. mkdtemp writes the final name into its argument, which is why the template is
  // a modifiable string.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wp-import-run-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    // An unset variable and a set one are told apart, so that the tear-down can restore either
    // state. The environment belongs to the whole process and would otherwise leak into later
    // tests.
    if (const char* old = std::getenv("TMPDIR")) old_tmp_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    WPImportTest::SetUp();
    agent_.on("POST", "/api/v1/wordpress/migrate",
              {.body = R"({"data":{"wp_version":"6.5.2","site_title":"Alter Blog"}})"});
    src_.reply("info", {.body = R"({"home_url":"https://old.example","db_bytes":11,"files_bytes":22})"});
    src_.reply("package", {.body = package_});
  }
  // The base is torn down while the variable and the directory still exist. The directory goes
  // last, with whatever is in it.
  void TearDown() override {
    WPImportTest::TearDown();
    if (old_tmp_) ::setenv("TMPDIR", old_tmp_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    std::filesystem::remove_all(tmp_);
  }
  // Files the runs left in the temporary directory.
  size_t leftovers() const {
    // Counts the direct entries of the directory and doesn't look into subdirectories.
    return size_t(std::distance(std::filesystem::directory_iterator(tmp_),
                                std::filesystem::directory_iterator()));
  }
  // An owner whose subscription is bound to the test's web server, so that a run has a server to
  // create a new site on. The default package allows both creating domains and the toolkit.
  Owner builder(uint64_t id, uint64_t site_id, models::Package pkg = {
                                                  .perm_create_domains = true,
                                                  .perm_word_press_toolkit = true}) {
    auto o = owner(id, site_id, pkg);
    EXPECT_TRUE(pool().exec("UPDATE subscriptions SET server_id = $2 WHERE id = $1",
                            {o.sub.id, web_.id}));
    return o;
  }
  // Pairs a started job and waits for its run.
  void pair_and_run(const Started& s) {
    // The address ends in "blog/", so tests can follow it into the row and into the fields sent to
    // the agent.
    auto r = ready({{"job", s.id}, {"secret", s.secret}, {"source_url", src_.url() + "blog/"}});
    ASSERT_EQ(r.status, 200) << r.body;
    wait_jobs();
  }
  // Starts another run without an address in the body, so the job must already have one stored and
  // no run may be active. It goes through the administrator and works whoever owns the job.
  void rerun(uint64_t id) {
    auto r = admin("POST", "/wp-import/" + std::to_string(id) + "/recheck");
    ASSERT_EQ(r.status, 200) << r.body;
    wait_jobs();
  }
  // Indexes the parts of a multipart call by name. If a name occurs twice, the later part wins.
  static std::map<std::string, AgentCall::Part> parts_of(const AgentCall& c) {
    std::map<std::string, AgentCall::Part> out;
    for (auto& p : c.parts()) out[p.name] = p;
    return out;
  }
  void expect_no_secret(const std::string& secret) {
    for (const auto& line : logs_.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }

  std::filesystem::path tmp_;
  std::optional<std::string> old_tmp_;
  // 300,004 bytes in total. The letters repeat every 23 bytes, which doesn't divide a power of
  // two, so neighbouring blocks of a usual buffer size differ and swapped or repeated blocks show
  // when the agent's copy is compared.
  const std::string package_ = [] {
    std::string p = "PK\x03\x04";
    for (int i = 0; i < 300000; ++i) p.push_back(char('a' + i % 23));
    return p;
  }();
};

TEST_F(WPImportRunTest, ANewSiteImportGoesThroughToDone) {
  auto o = builder(5, 12);
  auto s = started(o, R"("target_mode":"new","new_domain":"Neu.Example","wp_path":"/blog")");
  pair_and_run(s);

  auto j = job(s.id);
  EXPECT_EQ(j.status, "done") << j.error_message;
  EXPECT_EQ(j.progress, 100);
  EXPECT_EQ(j.message, "Import abgeschlossen");
  EXPECT_EQ(j.error_message, "");
  EXPECT_EQ(j.db_bytes, 11);
  EXPECT_EQ(j.files_bytes, 22);
  // These must be ASSERTs, as both optional ids are dereferenced below. A job for a new site gets
  // its site id during the run.
  ASSERT_TRUE(j.site_id);
  ASSERT_TRUE(j.wp_installation_id);

  // The site and its primary domain.
  auto site = db::find<models::Site>(pool(), *j.site_id);
  ASSERT_TRUE(site) << site.error().message();
  EXPECT_EQ(site->domain, "neu.example");
  EXPECT_EQ(site->subscription_id, o.sub.id);
  EXPECT_EQ(site->customer_id, 5u);
  EXPECT_EQ(site->server_id, web_.id);
  EXPECT_EQ(site->document_root, "public_html");
  EXPECT_EQ(site->php_version, "8.2");
  EXPECT_EQ(site->php_handler, "fpm");
  EXPECT_TRUE(site->active);
  const std::string user = site->linux_username;
  // "web_5_" is six characters long and four more follow, which makes ten. The suffix can't be
  // predicted, so the test takes the name from the row, checks its form, and expects the same name
  // in the calls to the agent.
  ASSERT_EQ(user.size(), 10u) << user;
  EXPECT_TRUE(user.starts_with("web_5_")) << user;
  EXPECT_EQ(user.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789", 6), std::string::npos);
  EXPECT_EQ(scalar("SELECT count(*) FROM domains WHERE name = 'neu.example' AND site_id = $1 AND "
                   "status = 'active' AND customer_id = 5 AND subscription_id = $2",
                   {site->id, o.sub.id}),
            1);
  auto made = calls("POST", "/api/v1/sites");
  ASSERT_EQ(made.size(), 1u);
  // The whole body is compared as text, so a change in the fields, their order or their defaults
  // shows up here.
  EXPECT_EQ(made[0].body, R"({"username":")" + user +
                              R"(","domain":"neu.example","document_root":"public_html",)"
                              R"("php_version":"8.2","ssh_enabled":false,)"
                              R"("redirect_http_to_https":false,"php_handler":"fpm"})");

  // The database, on the agent and as a row with the password sealed.
  const std::string db_name = "c5_wp" + std::to_string(site->id);
  auto dbs = calls("POST", "/api/v1/databases");
  ASSERT_EQ(dbs.size(), 1u);
  auto db_body = body_of(dbs[0]);
  EXPECT_EQ(text(db_body["db_name"]), db_name);
  EXPECT_EQ(text(db_body["db_user"]), db_name);
  const std::string password = text(db_body["db_password"]);
  EXPECT_GE(password.size(), 16u);
  auto db_row =
      db::first(pool(), db::Query<models::Database>().where_eq(&models::Database::name, db_name));
  ASSERT_TRUE(db_row) << db_row.error().message();
  EXPECT_EQ(db_row->db_user, db_name);
  EXPECT_EQ(db_row->server_id, web_.id);
  EXPECT_EQ(db_row->engine, "mysql");
  // The row opens to the very password the agent was given. If the two differed, the site would
  // work but the panel couldn't reach its database.
  EXPECT_EQ(crypto::Decrypt(test_secret_key(), db_row->db_password_enc).value_or(""), password);

  // The agent's import got the package as it was pulled.
  auto migrate = calls("POST", "/api/v1/wordpress/migrate");
  ASSERT_EQ(migrate.size(), 1u);
  auto parts = parts_of(migrate[0]);
  EXPECT_EQ(parts["linux_username"].body, user);
  // The site stores "public_html" relative to its home, while the agent's import is given the
  // absolute path.
  EXPECT_EQ(parts["document_root"].body, "/var/www/customers/" + user + "/public_html");
  EXPECT_EQ(parts["wp_path"].body, "/blog");
  EXPECT_EQ(parts["old_url"].body, "https://old.example");
  EXPECT_EQ(parts["new_url"].body, "https://neu.example");
  EXPECT_EQ(parts["db_name"].body, db_name);
  EXPECT_EQ(parts["db_user"].body, db_name);
  EXPECT_EQ(parts["db_password"].body, password);
  EXPECT_EQ(parts["file"].filename, "zorvik-package.zip");
  EXPECT_EQ(parts["file"].body, package_);
  auto reqs = src_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].action, "package");
  // The header was accepted, so the secret never had to go into a query.
  EXPECT_EQ(reqs[1].token, "");
  EXPECT_EQ(reqs[1].authorization, "Bearer " + s.secret);

  // The installation, listed by the toolkit.
  auto w = row(*j.wp_installation_id);
  EXPECT_EQ(w.site_id, site->id);
  EXPECT_EQ(w.subscription_id, o.sub.id);
  EXPECT_EQ(w.customer_id, 5u);
  EXPECT_EQ(w.wp_path, "/blog");
  EXPECT_EQ(w.wp_version, "6.5.2");
  EXPECT_EQ(w.site_title, "Alter Blog");
  EXPECT_EQ(w.site_url, "https://neu.example");
  EXPECT_EQ(w.admin_user, "imported");
  EXPECT_EQ(w.admin_email, "");
  EXPECT_EQ(w.status, "active");
  EXPECT_EQ(w.migrated_from, src_.url() + "blog/");
  EXPECT_EQ(w.db_name, db_name);  // push to live overwrites this one

  // The package has been removed from the temporary directory after the import, although the run
  // had stored it there.
  EXPECT_EQ(leftovers(), 0u);
  auto stored = logs_.with_msg("wp-import: package stored");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].at("bytes"), package_.size());
  // The logged path lies inside the private directory, which shows that an empty directory at the
  // end means cleaned up and not stored elsewhere.
  EXPECT_TRUE(std::string(stored[0].at("path").as_string()).starts_with((tmp_ / "zorvik-wp-import-").string()));
  auto done = logs_.with_msg("wp-import: completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("install"), *j.wp_installation_id);
  EXPECT_EQ(done[0].at("version"), "6.5.2");
  expect_no_secret(s.secret);
  // The generated database password is held to the same rule as the pairing secret.
  expect_no_secret(password);

  // A second run finds the domain it made.
  rerun(s.id);
  EXPECT_EQ(job(s.id).error_message, "die Domain neu.example ist bereits vergeben");
  // The second run failed before it called the agent, so no second web space was made.
  EXPECT_EQ(calls("POST", "/api/v1/sites").size(), 1u);
}

TEST_F(WPImportRunTest, AnExistingSiteKeepsItsRegisteredRowAndTakesTheNextDatabaseName) {
  auto o = builder(7, 12);
  // Takes the first name the run would choose for customer 7 and site 12, so it has to move on to
  // "c7_wp12b".
  database(o, "c7_wp12");
  auto before = installed(o, "/");
  // Gives the row values that an import knows nothing about. If the run replaced the row or wrote
  // all its columns, they would be lost.
  ASSERT_TRUE(pool().exec("UPDATE wordpress_installations SET plugin_count = 9, "
                          "auto_update_core = true, admin_user = 'boss' WHERE id = $1",
                          {before.id}));
  // Without a reported home address the run falls back on the address stored in the job as the old
  // one to be replaced.
  src_.reply("info", {.body = R"({"db_bytes":1})"});  // no home_url
  auto s = started(o);
  pair_and_run(s);

  auto j = job(s.id);
  ASSERT_EQ(j.status, "done") << j.error_message;
  EXPECT_EQ(j.wp_installation_id, before.id);
  EXPECT_EQ(j.site_id, 12u);
  EXPECT_TRUE(calls("POST", "/api/v1/sites").empty());
  auto dbs = calls("POST", "/api/v1/databases");
  ASSERT_EQ(dbs.size(), 1u);
  EXPECT_EQ(body_of(dbs[0])["db_name"], "c7_wp12b");
  auto parts = parts_of(calls("POST", "/api/v1/wordpress/migrate").at(0));
  EXPECT_EQ(parts["old_url"].body, src_.url() + "blog/");  // the job's address
  EXPECT_EQ(parts["new_url"].body, "https://c7.example");
  EXPECT_EQ(parts["document_root"].body, "/var/www/customers/web_7_abcd/public_html");
  EXPECT_EQ(parts["wp_path"].body, "/");

  auto w = row(before.id);
  EXPECT_EQ(w.wp_version, "6.5.2");
  EXPECT_EQ(w.site_title, "Alter Blog");
  EXPECT_EQ(w.site_url, "https://c7.example");
  EXPECT_EQ(w.migrated_from, src_.url() + "blog/");
  EXPECT_EQ(w.db_name, "c7_wp12b");
  EXPECT_EQ(w.plugin_count, 9);
  EXPECT_TRUE(w.auto_update_core);
  EXPECT_EQ(w.admin_user, "boss");
  // The installation at the same site and path was updated in place and no second row was added.
  EXPECT_EQ(scalar("SELECT count(*) FROM wordpress_installations"), 1);
}

TEST_F(WPImportRunTest, EachFailingStepLeavesItsMessage) {
  auto o = builder(7, 12);
  // The first run succeeds, which leaves a paired job with a stored address. The cases below can
  // then be started by a recheck alone.
  auto s = started(o);
  pair_and_run(s);
  ASSERT_EQ(job(s.id).status, "done");
  const std::string secret = s.secret;

  struct Case {
    std::string name;
    // Changes one thing in an otherwise working set-up. It is called after the loop has restored
    // everything, so it must not be undone by that.
    std::function<void()> arrange;
    std::string want;
    int progress;
    bool prefix = false;
  };
  // The cases follow the order of the steps, and the expected progress tells how far the run came:
  // 5 before the target site is looked up, 15 there, 20 at the database, 40 at the download and 70
  // at the agent's import. The text of a failed download is trimmed, and a secret echoed by the
  // source is replaced by "***". A version made of blanks counts as none.
  const Case cases[] = {
      {"plugin not paired", [&] { src_.reply("info", {.status = 401, .body = "nope"}); },
       "Quelle nicht erreichbar / Plugin nicht bereit: HTTP 401", 5},
      {"old address with a line break",
       [&] { src_.reply("info", {.body = R"({"home_url":"https://old.example/\nx"})"}); },
       "Quelle meldet eine ungültige Adresse", 5},
      {"path outside the site",
       [&] { ASSERT_TRUE(pool().exec("UPDATE wp_import_jobs SET wp_path = '/../x' WHERE id = $1", {s.id})); },
       "ungültiger WordPress-Pfad", 5},
      {"site deleted",
       [&] { ASSERT_TRUE(pool().exec("UPDATE wp_import_jobs SET site_id = NULL WHERE id = $1", {s.id})); },
       "die Ziel-Website fehlt", 15},
      {"site of another customer",
       [&] {
         // The other customer's site has to exist, or this case would only repeat that of a
         // missing site.
         owner(8, 13);
         ASSERT_TRUE(pool().exec("UPDATE wp_import_jobs SET site_id = 13 WHERE id = $1", {s.id}));
       },
       "die Ziel-Website wurde nicht gefunden", 15},
      {"agent refuses the database",
       [&] { agent_.on("POST", "/api/v1/databases", {.status = 500, .body = R"({"error":"mysql down"})"}); },
       "Datenbank konnte nicht angelegt werden: ", 20, true},
      {"every database name taken",
       [&] {
         // Uses the handler's own list of candidate names for customer 7 and site 12, so that the
         // test still takes all of them if the list changes.
         for (const auto& n : handlers::autoDBCandidates(7, "_wp", 12))
           if (scalar("SELECT count(*) FROM databases WHERE name = $1", {n}) == 0) database(o, n);
       },
       "Datenbank konnte nicht angelegt werden: keine freien Datenbank-Namen verfügbar", 20},
      {"package error",
       [&] { src_.reply("package", {.status = 500, .body = " {\"error\":\"disk\"}\n"}); },
       "Paket-Download fehlgeschlagen: HTTP 500: {\"error\":\"disk\"}", 40},
      {"package error echoing the secret",
       [&] { src_.reply("package", {.status = 403, .body = "bad token " + secret}); },
       "Paket-Download fehlgeschlagen: HTTP 403: bad token ***", 40},
      {"agent import fails",
       [&] { agent_.on("POST", "/api/v1/wordpress/migrate", {.status = 500, .body = R"({"error":"unzip"})"}); },
       "Agent-Import fehlgeschlagen: agent migrate HTTP 500: ", 70, true},
      {"agent reads no version",
       [&] { agent_.on("POST", "/api/v1/wordpress/migrate", {.body = R"({"data":{"wp_version":"  "}})"}); },
       "Import unvollständig — WordPress ließ sich auf dem Ziel nicht lesen. Die Ziel-Website ist "
       "vermutlich nicht sauber provisioniert (Linux-Benutzer/Webroot fehlt). Bitte eine frisch "
       "über 'Neue Website' angelegte Website als Ziel verwenden.",
       70},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The progress must go back to 5 as well. A failed run leaves its value and a restart keeps
    // it, so a case that expects 5 would otherwise find the 15 or 70 of the case before.
    ASSERT_TRUE(pool().exec("UPDATE wp_import_jobs SET wp_path = '/', site_id = 12, progress = 5 "
                            "WHERE id = $1", {s.id}));
    // Runs that get past the database step leave a row behind. Without this the free names would
    // be used up over the cases.
    ASSERT_TRUE(pool().exec("DELETE FROM databases"));
    // Scripted replies stay in force until they are replaced, so all four are put back before the
    // next case changes one.
    src_.reply("info", {.body = R"({"home_url":"https://old.example"})"});
    src_.reply("package", {.body = package_});
    agent_.on("POST", "/api/v1/databases", {});
    agent_.on("POST", "/api/v1/wordpress/migrate",
              {.body = R"({"data":{"wp_version":"6.5.2","site_title":"Alter Blog"}})"});
    k.arrange();
    rerun(s.id);
    auto j = job(s.id);
    EXPECT_EQ(j.status, "error");
    EXPECT_EQ(j.message, "Fehlgeschlagen");
    EXPECT_EQ(j.progress, k.progress);
    if (k.prefix)
      EXPECT_TRUE(j.error_message.starts_with(k.want)) << j.error_message;
    else
      EXPECT_EQ(j.error_message, k.want);
    EXPECT_EQ(j.error_message.find(secret), std::string::npos);
    // Checked for the failures before, during and after the download: none may leave a package
    // behind.
    EXPECT_EQ(leftovers(), 0u);
  }
  expect_no_secret(secret);
}

// A source behind a host that drops the Authorization header: a request
// without the token in its query gets the plugin's 401, one with it the
// info or the package.
class HeaderDroppingSource {
 public:
  // The route is registered before the server starts. It accepts any path, since the tests here
  // depend on the query and the header. The handler refers back to this object, so the object has
  // to stay where it was built.
  explicit HeaderDroppingSource(std::string package) : package_(std::move(package)) {
    engine_.GET("/*rest", [this](http::Context& c) {
      // The Authorization header is recorded although the answer ignores it. A test can then check
      // that it was sent with every request, also with those that carry the token.
      SourceRequest r{.raw_query = std::string(c.raw_query()),
                      .action = std::string(c.query("zorvik_migrate")),
                      .token = std::string(c.query("token")),
                      .authorization = std::string(c.header("Authorization"))};
      {
        // Requests arrive on the server's side while the test reads the list, so both take the
        // lock. It is released before answering, and the request is recorded by the time the
        // client gets its reply.
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      // The status that makes the run try again with the secret in the query. Any non-empty token
      // is accepted here; its value is checked by the test.
      if (r.token.empty()) return c.data(401, "application/json", R"({"error":"unauthorized"})");
      if (r.action == "info")
        return c.data(200, "application/json", R"({"home_url":"https://old.example"})");
      c.data(200, "application/zip", package_);
    });
    server_ = std::make_unique<TestServer>(engine_);
  }
  std::string hostport() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  std::string url() const { return "http://" + hostport() + "/"; }
  // Returns a copy made under the lock, so the caller can go through it while further requests
  // come in.
  std::vector<SourceRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::string package_;
  http::Engine engine_;
  std::unique_ptr<TestServer> server_;
  mutable std::mutex mu_;
  std::vector<SourceRequest> requests_;
};

class WPImportDroppedHeaderTest : public WPImportRunTest {
 protected:
  std::vector<std::string> sources() const override {
    return {src_.hostport(), dropping_.hostport()};
  }
  // package_ is a member of the base class and therefore ready when this one is constructed. The
  // source keeps a copy of its own.
  HeaderDroppingSource dropping_{package_};
};

// The secret goes in the header only; a 401 to that request is retried
// once with the secret in the query, for each of the two requests.
TEST_F(WPImportDroppedHeaderTest, ARefusedHeaderIsRetriedOnceWithTheTokenInTheQuery) {
  auto o = builder(5, 12);
  auto s = started(o);
  auto r = ready({{"job", s.id}, {"secret", s.secret}, {"source_url", dropping_.url()}});
  ASSERT_EQ(r.status, 200) << r.body;
  wait_jobs();
  auto j = job(s.id);
  EXPECT_EQ(j.status, "done") << j.error_message;
  struct Want {
    std::string action, token;
  };
  // The package request starts again with the header alone. That the info request needed the query
  // is not carried over, so the secret goes into an address only where it was just refused.
  const std::vector<Want> want = {
      {"info", ""}, {"info", s.secret}, {"package", ""}, {"package", s.secret}};
  auto reqs = dropping_.requests();
  ASSERT_EQ(reqs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reqs[i].action, want[i].action) << i;
    EXPECT_EQ(reqs[i].token, want[i].token) << i;
    EXPECT_EQ(reqs[i].authorization, "Bearer " + s.secret) << i;
    if (want[i].token.empty()) {
      // Looks at the raw query too, since an empty token parameter would also read as an empty
      // token.
      EXPECT_EQ(reqs[i].raw_query.find("token"), std::string::npos) << reqs[i].raw_query;
    }
  }
  // A source that refuses both gets no third request.
  src_.reply("info", {.status = 401, .body = "nope"});
  ASSERT_TRUE(pool().exec("UPDATE wp_import_jobs SET source_url = $2 WHERE id = $1",
                          {s.id, src_.url()}));
  // The position from which new requests are counted. The indices below are relative to it.
  const size_t before = src_.requests().size();
  rerun(s.id);
  auto after = src_.requests();
  ASSERT_EQ(after.size(), before + 2);
  EXPECT_EQ(after[before].token, "");
  EXPECT_EQ(after[before + 1].token, s.secret);
  EXPECT_EQ(job(s.id).error_message, "Quelle nicht erreichbar / Plugin nicht bereit: HTTP 401");
  expect_no_secret(s.secret);
}

TEST_F(WPImportRunTest, ANewSiteFailureCreatesNothing) {
  auto o = builder(5, 12);
  auto s = started(o, R"("target_mode":"new","new_domain":"neu.example")");
  // The agent refuses the web space.
  agent_.on("POST", "/api/v1/sites", {.status = 500, .body = R"({"error":"no space"})"});
  // The run gets as far as asking the agent for the web space. The checks after it show that no
  // site, no domain and no reference in the job are stored when the agent refuses.
  pair_and_run(s);
  EXPECT_TRUE(job(s.id).error_message.starts_with("die Website konnte nicht angelegt werden: "))
      << job(s.id).error_message;
  EXPECT_EQ(scalar("SELECT count(*) FROM sites WHERE domain = 'neu.example'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM domains WHERE name = 'neu.example'"), 0);
  EXPECT_FALSE(job(s.id).site_id);

  // Without a server of its own and no active one at all.
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET server_id = NULL WHERE id = $1", {o.sub.id}));
  // With the subscription's own server removed, the run would look for an active one, so all
  // servers are switched off as well.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false"));
  rerun(s.id);
  EXPECT_EQ(job(s.id).error_message, "kein aktiver Server verfügbar");
  // The one call is that of the first run. Without a server the second run ended before it reached
  // the agent.
  EXPECT_EQ(calls("POST", "/api/v1/sites").size(), 1u);
  EXPECT_TRUE(calls("POST", "/api/v1/databases").empty());
}

TEST_F(WPImportRunTest, AnOversizedPackageIsRefusedBeforeTheDiskFills) {
  auto o = builder(7, 12);
  auto s = started(o);
  // 2 << 20 bytes are 2 MiB, twice the maximum that is set below.
  const std::string two_mb(2 << 20, 'z');
  const std::string too_large =
      "Paket-Download fehlgeschlagen: das Paket ist größer als das Maximum von 1 MB";
  set_setting("wp_import_max_package_mb", "1");

  // Declared too large: refused before a byte is stored.
  src_.reply("package", {.body = two_mb});
  pair_and_run(s);
  EXPECT_EQ(job(s.id).error_message, too_large);
  EXPECT_TRUE(logs_.with_msg("wp-import: package stored").empty());

  // No length declared: cut off while copying.
  std::vector<std::string> chunks(32, std::string(64 << 10, 'y'));
  // 32 chunks of 64 KiB make the same 2 MiB, but the size is known only once the data has arrived.
  // The part already written must be removed when the copy is cut off.
  src_.reply("package", {.chunks = chunks});
  rerun(s.id);
  EXPECT_EQ(job(s.id).error_message, too_large);
  EXPECT_EQ(leftovers(), 0u);

  // Just below the maximum passes.
  src_.reply("package", {.chunks = std::vector<std::string>(15, std::string(64 << 10, 'y'))});
  // 15 chunks of 64 KiB are 983,040 bytes, which is below 1 MB whether a megabyte is counted as
  // 1,000,000 or 1,048,576 bytes.
  rerun(s.id);
  EXPECT_EQ(job(s.id).status, "done") << job(s.id).error_message;

  // Room for the package but not for the reserve beside it.
  set_setting("wp_import_min_free_mb", "1000000000000");
  // One reply declares its length and the other doesn't, so the check for free space is tested
  // both before and during the copy. Both packages are tiny, so the reserve alone is what refuses
  // them.
  for (const auto& reply : {SourceReply{.body = "small"}, SourceReply{.chunks = {"a", "b"}}}) {
    src_.reply("package", reply);
    rerun(s.id);
    EXPECT_TRUE(job(s.id).error_message.starts_with(
        "Paket-Download fehlgeschlagen: zu wenig freier Speicher im temporären Verzeichnis"))
        << job(s.id).error_message;
    EXPECT_EQ(leftovers(), 0u);
  }
  // Of all the runs here, the one that stayed below the maximum reached the agent.
  EXPECT_EQ(calls("POST", "/api/v1/wordpress/migrate").size(), 1u);
}

TEST_F(WPImportRunTest, ANewSiteStartNeedsAnActiveSubscriptionWithRoom) {
  auto o = builder(5, 12);
  const std::string body =
      R"({"target_mode":"new","new_domain":"neu.example","subscription_id":)" + std::to_string(o.sub.id) + "}";
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET status = 'suspended' WHERE id = $1", {o.sub.id}));
  EXPECT_EQ(error_and_message(start(o.auth, body)),
            "403 no_subscription | Keine aktive Subscription vorhanden");
  // The administrator is held to the same rule: a new site can't be started on a suspended
  // subscription.
  EXPECT_EQ(error_and_message(admin_start(body)),
            "403 no_subscription | Keine aktive Subscription vorhanden");
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET status = 'active' WHERE id = $1", {o.sub.id}));

  // The site limit is reached by the site the customer has, then the
  // domain limit by its domain.
  ASSERT_TRUE(pool().exec("UPDATE packages SET max_sites = 1 WHERE id = $1", {o.sub.package_id}));
  EXPECT_EQ(start(o.auth, body).status, 409);
  // The site limit is lifted so that it can't hide the domain limit. A 0 means no limit: the start
  // at the end succeeds with both limits at 0 although a site and a domain exist.
  ASSERT_TRUE(pool().exec("UPDATE packages SET max_sites = 0, max_domains = 1 WHERE id = $1",
                          {o.sub.package_id}));
  ASSERT_TRUE(pool().exec(
      "INSERT INTO domains (name, customer_id, subscription_id, status, created_at, updated_at) "
      "VALUES ('own.example', 5, $1, 'active', now(), now())",
      {o.sub.id}));
  EXPECT_EQ(start(o.auth, body).status, 409);
  ASSERT_TRUE(pool().exec("UPDATE packages SET max_domains = 0, perm_create_domains = false "
                          "WHERE id = $1", {o.sub.package_id}));
  // Compares the first 21 characters, the status and the error code, and leaves the message open.
  EXPECT_EQ(error_and_message(start(o.auth, body)).substr(0, 21), "403 permission_denied");
  EXPECT_EQ(scalar("SELECT count(*) FROM wp_import_jobs"), 0);

  ASSERT_TRUE(pool().exec("UPDATE packages SET perm_create_domains = true WHERE id = $1",
                          {o.sub.package_id}));
  // The same body as in all the refusals. That it now succeeds shows that they came from the
  // subscription and the package and not from the request.
  EXPECT_EQ(start(o.auth, body).status, 201);
}

// Jobs left by the last stop are there before the API is built.
class WPImportStartUpTest : public ApiTest {
 protected:
  // The rows are inserted here because this runs before the API is built, and the reconciliation
  // takes place at its start. Rows inserted in a test body would come too late.
  void configure(config::Config& cfg) override {
    ApiTest::configure(cfg);
    Hosting h(pool());
    auto sub = h.subscription(h.customer(), h.package());
    // The order matters: the test addresses the jobs by position, with 0 "ready", 1 "downloading",
    // 2 "done" and 3 "importing".
    for (std::string_view status : {"ready", "downloading", "done", "importing"}) {
      WPImportJob j{.subscription_id = sub.id,
                    .customer_id = sub.customer_id,
                    .target_mode = "new",
                    .new_domain = "old.example",
                    .wp_path = "/",
                    .source_url = "https://old.example/",
                    .secret = "x",
                    .status = std::string(status),
                    .progress = 40,
                    .message = "läuft"};
      // The insert fills in the id of the job, which is then remembered. A failed ASSERT only
      // leaves this function, so the test checks the number of ids before it uses them.
      auto st = db::insert(pool(), j);
      ASSERT_TRUE(st) << st.error().message();
      ids_.push_back(j.id);
    }
  }
  std::vector<uint64_t> ids_;
};

TEST_F(WPImportStartUpTest, OnlyTheJobsTheStopCutOffFail) {
  ASSERT_EQ(ids_.size(), 4u);
  auto job = [&](uint64_t id) { return db::find<WPImportJob>(pool(), id).value_or(WPImportJob{}); };
  // A job in "ready" keeps its state and message like a finished one. Only the two that were
  // downloading or importing are treated as cut off.
  EXPECT_EQ(job(ids_[0]).status, "ready");
  EXPECT_EQ(job(ids_[0]).message, "läuft");
  EXPECT_EQ(job(ids_[2]).status, "done");
  for (uint64_t id : {ids_[1], ids_[3]}) {
    auto j = job(id);
    EXPECT_EQ(j.status, "error");
    EXPECT_EQ(j.message, "Unterbrochen");
    // The progress stays where the stop caught the job, as it does after any other failure.
    EXPECT_EQ(j.progress, 40);
    EXPECT_EQ(j.error_message,
              "Import wurde durch einen Panel-Neustart unterbrochen — bitte erneut starten.");
  }
  // Message and count must be in the same log line. The count is 2 of the 4 jobs, so the log
  // agrees with the rows checked above.
  bool counted = false;
  for (const auto& line : logs_.lines())
    counted |= line.find("wp-import: marked orphaned in-progress jobs as error on startup") !=
                   std::string::npos &&
               line.find("\"count\":2") != std::string::npos;
  EXPECT_TRUE(counted);
}

}  // namespace
}  // namespace zorvik::testing
