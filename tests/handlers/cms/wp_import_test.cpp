// WordPress import jobs through the assembled API: the start and its
// pairing code, the plugin's call-back, the manual (re)start with one run
// per job, the scope of every reader, the start-up reconciliation, and the
// address guard on every source address, with a source stand-in on
// loopback that the guard lets through.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "crypto/base64url.h"
#include "crypto/crypto.h"
#include "db/record.h"
#include "handlers/cms/wp_import_handler.h"
#include "models/apps.h"
#include "services/net/outbound.h"
#include "support/wp_source.h"
#include "wordpress_fixture.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using models::WPImportJob;

constexpr std::string_view kTargetSideMissing =
    "Quelle bereit, aber der Import auf dem Zielserver ist in dieser Version nicht verfügbar";

class WPImportTest : public WordPressTest {
 protected:
  void SetUp() override {
    WordPressTest::SetUp();
    ASSERT_TRUE(pool().exec("TRUNCATE wp_import_jobs RESTART IDENTITY CASCADE"));
  }
  void configure(config::Config& cfg) override {
    WordPressTest::configure(cfg);
    // Names resolve to a public address, "inside.example" to a private one.
    services_->outbound->set_import_source_guard(
        {.lookup = [](const std::string& host) -> Result<std::vector<std::string>> {
           return std::vector<std::string>{host == "inside.example" ? "10.1.2.3" : "93.184.216.34"};
         },
         .allowed = {src_.hostport()}});
  }

  HttpResponse start(const std::string& auth, const std::string& body) {
    return as(auth, "POST", "/wp-import", body);
  }
  HttpResponse admin_start(const std::string& body) { return admin("POST", "/wp-import", body); }
  HttpResponse ready(const boost::json::object& body) {
    return call("POST", "/api/v1/wp-import/source-ready", boost::json::serialize(body));
  }

  // A started job of the owner's subscription and its secret in clear.
  struct Started {
    uint64_t id = 0;
    std::string secret;
    boost::json::object code;
  };
  Started started(const Owner& o, std::string extra = R"("target_mode":"existing","site_id":)") {
    if (extra.ends_with(":")) extra += std::to_string(o.site.id);
    auto r = start(o.auth, R"({"subscription_id":)" + std::to_string(o.sub.id) + "," + extra + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    auto data = json_of(r)["data"].as_object();
    auto code = decode(text(data["pairing_code"]));
    return {uint64_t(data["id"].as_int64()), text(code["secret"]), code};
  }
  static boost::json::object decode(const std::string& code) {
    EXPECT_EQ(code.find('='), std::string::npos);
    auto raw = crypto::DecodeBase64URL(code);
    EXPECT_TRUE(raw) << code;
    if (!raw) return {};
    return boost::json::parse(std::string(raw->begin(), raw->end())).as_object();
  }
  WPImportJob job(uint64_t id) {
    auto j = db::find<WPImportJob>(pool(), id);
    EXPECT_TRUE(j) << j.error().message();
    return j ? *j : WPImportJob{};
  }
  void set_job(uint64_t id, std::string_view status, int64_t progress,
               std::string_view source_url = "") {
    ASSERT_TRUE(pool().exec(
        "UPDATE wp_import_jobs SET status = $2, progress = $3, source_url = $4 WHERE id = $1",
        {id, status, progress, source_url}));
  }
  void wait_jobs() { ASSERT_TRUE(services_->lifecycle->wait_jobs(30s)); }
  static std::string error_and_message(const HttpResponse& r) {
    auto v = json_of(r);
    return std::to_string(r.status) + " " + text(v["error"]) + " | " + text(v["message"]);
  }

  // Declared before the API so that the guard can name it.
  WPSource src_;
};

TEST_F(WPImportTest, StartAnswersWithAPairingCodeThatNoReaderRepeats) {
  auto o = owner(5, 12);
  auto r = start(o.auth, R"({"target_mode":"new","subscription_id":)" + std::to_string(o.sub.id) +
                             R"(,"new_domain":" Neu.Example ","source_url":"  not a url "})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto body = json_of(r);
  EXPECT_EQ(text(body["message"]), "Import gestartet — Quell-Plugin koppeln");
  EXPECT_TRUE(body["error"].is_null());
  auto data = body["data"].as_object();
  const auto id = uint64_t(data["id"].as_int64());
  EXPECT_EQ(data["new_domain"], "neu.example");
  EXPECT_FALSE(data.contains("site_id"));
  EXPECT_EQ(data["wp_path"], "/");
  EXPECT_EQ(data["source_url"], "not a url");  // only the call-back and recheck check it
  EXPECT_EQ(data["status"], "pending_pairing");
  EXPECT_EQ(data["progress"], 0);
  EXPECT_EQ(data["message"], "Warte auf Kopplung des Quell-Plugins");
  EXPECT_FALSE(data.contains("secret"));
  std::vector<std::string> keys;
  for (const auto& kv : data) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "customer_id", "subscription_id", "target_mode",
                                            "new_domain", "wp_path", "source_url", "db_bytes",
                                            "files_bytes", "status", "progress", "message",
                                            "pairing_code", "created_at", "updated_at"}));

  const std::string code_text = text(data["pairing_code"]);
  const std::string raw = [&] {
    auto bytes = crypto::DecodeBase64URL(code_text);
    EXPECT_TRUE(bytes);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }();
  auto code = decode(code_text);
  const std::string secret = text(code["secret"]);
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(raw, R"({"job":)" + std::to_string(id) +
                     R"(,"panel":"https://panel.example","secret":")" + secret + "\"}");

  // Stored sealed; the readers never show code or secret.
  auto stored = job(id);
  EXPECT_NE(stored.secret, secret);
  EXPECT_EQ(crypto::Decrypt(test_secret_key(), stored.secret).value_or(""), secret);
  for (const auto& read : {as(o.auth, "GET", "/wp-import/" + std::to_string(id)),
                           as(o.auth, "GET", "/wp-import"), admin("GET", "/wp-import")}) {
    EXPECT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.body.find("pairing_code"), std::string::npos) << read.body;
    EXPECT_EQ(read.body.find(secret), std::string::npos);
    EXPECT_EQ(read.body.find(stored.secret), std::string::npos);
  }
  EXPECT_EQ(json_of(as(o.auth, "GET", "/wp-import/" + std::to_string(id)))["data"].as_object()["id"],
            id);

  // The panel setting wins over the base URL, without blanks and final "/".
  set_setting("panel_url", " https://own.example/panel// ");
  auto s2 = started(o, R"("target_mode":"existing","wp_path":" blog ","site_id":)");
  EXPECT_EQ(s2.code["panel"], "https://own.example/panel");
  EXPECT_EQ(s2.code["job"], s2.id);
  EXPECT_EQ(job(s2.id).wp_path, " blog ");
  EXPECT_EQ(job(s2.id).site_id, o.site.id);
  EXPECT_NE(s2.secret, secret);
}

TEST_F(WPImportTest, StartRefusalsStoreNothing) {
  auto o = owner(5, 12);
  auto other = owner(6, 13);
  auto bare = owner(7, 14, models::Package{});  // package without the toolkit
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
  EXPECT_EQ(scalar("SELECT count(*) FROM wp_import_jobs"), 0);

  // A user without a customer row.
  auto reseller = bearer_of_new("reseller");
  auto r = call("POST", "/api/v1/wp-import", R"({"target_mode":"new"})", reseller);
  EXPECT_EQ(error_and_message(r), "403 customer not found | ");
  // The administrator's start charges the subscription's own customer.
  auto a = admin_start(R"({"target_mode":"existing","site_id":13,"subscription_id":)" +
                       std::to_string(other.sub.id) + "}");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(json_of(a)["data"].as_object()["customer_id"], other.customer.id);
}

TEST_F(WPImportTest, SourceReadyPairsOnceWithTheRightSecret) {
  auto o = owner(5, 12);
  auto s = started(o);
  ASSERT_TRUE(pool().exec("UPDATE wp_import_jobs SET id = 42 WHERE id = $1", {s.id}));
  src_.reply("info", {.status = 401, .body = "not paired"});

  struct Case {
    std::string body;
    std::string want;
  };
  const std::string secret = s.secret;
  const std::string good = src_.url();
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
  EXPECT_EQ(job(42).status, "pending_pairing");
  EXPECT_TRUE(src_.requests().empty());

  // The id as a string, the address with blanks around it.
  auto r = ready({{"job", "42"}, {"secret", secret}, {"source_url", "  " + good + " "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":null,"error":null,"message":"paired"})");
  auto paired = job(42);
  EXPECT_EQ(paired.source_url, good);
  wait_jobs();
  // The run asked the plugin once, with the secret in header and query.
  auto reqs = src_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].action, "info");
  EXPECT_EQ(reqs[0].token, secret);
  EXPECT_EQ(reqs[0].authorization, "Bearer " + secret);
  auto failed = job(42);
  EXPECT_EQ(failed.status, "error");
  EXPECT_EQ(failed.progress, 5);
  EXPECT_EQ(failed.message, "Fehlgeschlagen");
  EXPECT_EQ(failed.error_message, "Quelle nicht erreichbar / Plugin nicht bereit: HTTP 401");

  // Paired already: nothing changes and nothing runs.
  for (const std::string status : {"ready", "done", "error"}) {
    set_job(42, status, 40, good);
    auto again = ready({{"job", 42}, {"secret", secret}, {"source_url", "https://else.example/"}});
    EXPECT_EQ(again.body, R"({"data":null,"error":null,"message":"already paired"})");
    EXPECT_EQ(job(42).status, status);
    EXPECT_EQ(job(42).source_url, good);
  }
  wait_jobs();
  EXPECT_EQ(src_.requests().size(), 1u);
  for (const auto& line : logs_.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(WPImportTest, ARunReadsTheSourceInfoAndNeverReportsDone) {
  auto o = owner(5, 12);
  auto s = started(o);
  src_.reply("info", {.body = R"({"home_url":"https://old.example","db_bytes":2048,)"
                              R"("files_bytes":4096,"multisite":false,"abspath":"/x"})"});
  ASSERT_EQ(ready({{"job", s.id}, {"secret", s.secret}, {"source_url", src_.url() + "wp?lang=de"}})
                .status,
            200);
  wait_jobs();
  auto reqs = src_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/wp");
  EXPECT_EQ(reqs[0].raw_query, "lang=de&zorvik_migrate=info&token=" + s.secret);
  auto j = job(s.id);
  EXPECT_EQ(j.db_bytes, 2048);
  EXPECT_EQ(j.files_bytes, 4096);
  EXPECT_EQ(j.status, "error");
  EXPECT_EQ(j.error_message, kTargetSideMissing);

  // An HTML page is no info.
  src_.reply("info", {.body = "<html>hello</html>"});
  ASSERT_EQ(as(o.auth, "POST", "/wp-import/" + std::to_string(s.id) + "/recheck").status, 200);
  wait_jobs();
  EXPECT_TRUE(job(s.id).error_message.starts_with(
      "Quelle nicht erreichbar / Plugin nicht bereit: antwort nicht lesbar: "))
      << job(s.id).error_message;
  // An unreachable source: the error names it without the secret.
  set_job(s.id, "error", 5, "http://127.0.0.1:1/wp?x=1");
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

  EXPECT_EQ(error_and_message(as(o.auth, "POST", path)),
            "409 source_url_required | Bitte die Quell-URL angeben (oder die Quelle über das "
            "Plugin koppeln).");
  EXPECT_EQ(error_and_message(as(o.auth, "POST", path, R"({"source_url":"http://127.0.0.1:9/"})")),
            "400 invalid_source_url | Ungültige Quell-URL");
  EXPECT_EQ(error_and_message(as(o.auth, "POST", path, R"({"source_url":"gopher://x.example/"})")),
            "400 invalid_source_url | Ungültige Quell-URL");
  EXPECT_EQ(job(s.id).source_url, "");

  // A job under way: the address is stored, no run starts.
  set_job(s.id, "downloading", 40);
  EXPECT_EQ(error_and_message(as(o.auth, "POST", path, R"({"source_url":" https://new.example/ "})")),
            "409 in_progress | Import läuft bereits");
  EXPECT_EQ(job(s.id).source_url, "https://new.example/");
  EXPECT_EQ(job(s.id).status, "downloading");

  // An error at 40 restarts as "ready" at 40, its error cleared, while the
  // run waits for the plugin; a second recheck meets the active run.
  ASSERT_TRUE(pool().exec(
      "UPDATE wp_import_jobs SET status = 'error', error_message = 'boom' WHERE id = $1", {s.id}));
  src_.hold("info");
  src_.reply("info", {.status = 503});
  auto r = as(o.auth, "POST", path, R"({"source_url":")" + src_.url() + "\"}");
  EXPECT_EQ(r.body, R"({"data":null,"error":null,"message":"Import gestartet"})");
  ASSERT_TRUE(src_.wait_requests(1, 10s));
  auto running = job(s.id);
  EXPECT_EQ(running.status, "ready");
  EXPECT_EQ(running.progress, 40);
  EXPECT_EQ(running.message, "Import wird gestartet");
  EXPECT_EQ(running.error_message, "");
  EXPECT_EQ(running.source_url, src_.url());
  EXPECT_EQ(error_and_message(as(o.auth, "POST", path)), "409 in_progress | Import läuft bereits");
  EXPECT_EQ(error_and_message(admin("POST", path)), "409 in_progress | Import läuft bereits");
  src_.release();
  wait_jobs();
  EXPECT_EQ(src_.requests().size(), 1u);
  EXPECT_EQ(job(s.id).error_message, "Quelle nicht erreichbar / Plugin nicht bereit: HTTP 503");

  // Once the run ended the job can run again (a finished one too).
  set_job(s.id, "done", 100, src_.url());
  EXPECT_EQ(as(o.auth, "POST", path).status, 200);
  wait_jobs();
  EXPECT_EQ(src_.requests().size(), 2u);
}

TEST_F(WPImportTest, ACallBackRunBlocksARecheck) {
  auto o = owner(5, 12);
  auto s = started(o);
  src_.hold("info");
  ASSERT_EQ(ready({{"job", s.id}, {"secret", s.secret}, {"source_url", src_.url()}}).status, 200);
  ASSERT_TRUE(src_.wait_requests(1, 10s));
  EXPECT_EQ(job(s.id).status, "ready");
  EXPECT_EQ(job(s.id).progress, 5);
  EXPECT_EQ(job(s.id).message, "Quelle gekoppelt — Übertragung wird vorbereitet");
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

  EXPECT_EQ(error_and_message(as(b.auth, "GET", path)), "404 not found | ");
  EXPECT_EQ(error_and_message(as(b.auth, "POST", path + "/recheck",
                                 R"({"source_url":"https://x.example/"})")),
            "404 not found | ");
  EXPECT_EQ(error_and_message(as(b.auth, "DELETE", path)), "404 not found | ");
  EXPECT_EQ(job(mine.id).source_url, "");
  EXPECT_EQ(error_and_message(as(a.auth, "GET", "/wp-import/x")).substr(0, 14), "400 invalid id");

  for (int i = 0; i < 102; ++i) started(b);
  auto listed = json_of(as(b.auth, "GET", "/wp-import"))["data"].as_array();
  ASSERT_EQ(listed.size(), 100u);
  EXPECT_EQ(listed.front().as_object().at("id"), mine.id + 102);
  EXPECT_EQ(listed.back().as_object().at("id"), mine.id + 3);
  auto own = json_of(as(a.auth, "GET", "/wp-import"))["data"].as_array();
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].as_object().at("id"), mine.id);
  auto reseller = call("GET", "/api/v1/wp-import", {}, bearer_of_new("reseller"));
  EXPECT_EQ(reseller.body, R"({"data":[],"error":null,"message":"OK"})");
  EXPECT_EQ(json_of(admin("GET", "/wp-import"))["data"].as_array().front().as_object().at("id"),
            mine.id + 102);
  EXPECT_EQ(admin("GET", path).status, 200);

  auto del = as(a.auth, "DELETE", path);
  EXPECT_EQ(del.body, R"({"data":null,"error":null,"message":"Job gelöscht"})");
  EXPECT_EQ(error_and_message(as(a.auth, "DELETE", path)), "404 not found | ");
  EXPECT_EQ(error_and_message(admin("GET", path)), "404 not found | ");
  EXPECT_EQ(admin("DELETE", "/wp-import/" + std::to_string(mine.id + 1)).status, 200);
}

// Jobs left by the last stop are there before the API is built.
class WPImportStartUpTest : public ApiTest {
 protected:
  void configure(config::Config& cfg) override {
    ApiTest::configure(cfg);
    Hosting h(pool());
    auto sub = h.subscription(h.customer(), h.package());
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
  EXPECT_EQ(job(ids_[0]).status, "ready");
  EXPECT_EQ(job(ids_[0]).message, "läuft");
  EXPECT_EQ(job(ids_[2]).status, "done");
  for (uint64_t id : {ids_[1], ids_[3]}) {
    auto j = job(id);
    EXPECT_EQ(j.status, "error");
    EXPECT_EQ(j.message, "Unterbrochen");
    EXPECT_EQ(j.progress, 40);
    EXPECT_EQ(j.error_message,
              "Import wurde durch einen Panel-Neustart unterbrochen — bitte erneut starten.");
  }
  bool counted = false;
  for (const auto& line : logs_.lines())
    counted |= line.find("wp-import: marked orphaned in-progress jobs as error on startup") !=
                   std::string::npos &&
               line.find("\"count\":2") != std::string::npos;
  EXPECT_TRUE(counted);
}

}  // namespace
}  // namespace zorvik::testing
