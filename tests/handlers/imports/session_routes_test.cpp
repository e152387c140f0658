// The import session routes on the assembled API against a Plesk host
// behind the sshd stand-in: create, list, show, log and delete, the IP
// takeover, and the bookkeeping of a customer run's progress.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "db/record.h"
#include "handlers/imports/session_log.h"
#include "handlers/imports/session_records.h"
#include "json/json.h"
#include "models/apps.h"
#include "session_fixture.h"
#include "support/statement_calls.h"

namespace zorvik::testing {
namespace {

using handlers::imports::ExecuteResult;
using handlers::imports::ImportPlan;
using handlers::imports::SessionProgress;


// Checks one creation from three sides: the answer to the client, the item rows, and the sealed
// columns behind them. The answer must not hold the password, the sealed access data or the plan.
TEST_F(ImportSessionTest, ACreatedSessionHoldsSealedAccessThePlanAndPendingItemsInOrder) {
  auto r = create(plesk_body());
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = json_of(r);
  EXPECT_EQ(o["message"], "Session created");
  EXPECT_TRUE(o["error"].is_null());
  auto s = o["data"].as_object();
  EXPECT_FALSE(s.contains("credentials_enc"));
  EXPECT_FALSE(s.contains("plan_json"));
  EXPECT_EQ(r.body.find(SourceSshd::kPassword), std::string::npos);
  EXPECT_EQ(s["type"], "plesk_ssh");
  EXPECT_EQ(s["status"], "active");
  EXPECT_EQ(s["source_host"], "127.0.0.1");
  EXPECT_EQ(s["total_customers"], 4);
  EXPECT_EQ(s["migrated_count"], 0);
  const uint64_t id = s["id"].to_number<uint64_t>();

  auto list = s["items"].as_array();
  ASSERT_GE(list.size(), 6u);
  std::vector<std::string> order;
  for (const auto& i : list) {
    auto item = i.as_object();
    EXPECT_EQ(item["status"], "pending") << boost::json::serialize(item);
    // The classification key is present for sites and left out for the other types, instead of
    // being sent empty.
    EXPECT_EQ(item.contains("classification"), item["type"] == "site")
        << boost::json::serialize(item);
    if (item["customer_login"] == "acme") order.push_back(text(item["type"]));
  }
  // The first customer, its main site and the site's objects in their order.
  EXPECT_EQ(list[0].as_object()["type"], "customer");
  EXPECT_EQ(list[0].as_object()["source_name"], "acme");
  EXPECT_EQ(list[1].as_object()["source_name"], "acme.example");
  EXPECT_EQ(list[1].as_object()["classification"], "site");
  // The order of the kinds within one site. rank_of turns a type into its index here; a type not
  // in the list gets 8, the end position, and so ranks behind all known ones.
  const std::vector<std::string> rank = {"customer", "site",  "database", "mailbox",
                                         "forwarder", "dns_zone", "ftp", "cronjob"};
  auto rank_of = [&](const std::string& t) { return std::find(rank.begin(), rank.end(), t) - rank.begin(); };
  // Positions 0 and 1 are the customer and its main site, so comparing starts at 2. It stops at
  // the next site, where the ranks begin anew. Equal ranks are fine: database, mailbox, mailbox
  // gives 2, 3, 3.
  for (size_t i = 2; i < order.size() && order[i] != "site"; ++i)
    EXPECT_LE(rank_of(order[i - 1]), rank_of(order[i])) << order[i - 1] << " before " << order[i];
  EXPECT_NE(std::find(order.begin(), order.end(), "dns_zone"), order.end());
  EXPECT_NE(std::find(order.begin(), order.end(), "cronjob"), order.end());

  // The answer and the table must hold the same number of items; the details are then checked on
  // the rows.
  auto stored = items(id);
  ASSERT_EQ(stored.size(), list.size());
  EXPECT_EQ(item(stored, "site", "acme-shop.example")->classification, "redirect");
  EXPECT_EQ(item(stored, "site", "acme.org")->classification, "alias:acme.example");
  EXPECT_EQ(item(stored, "database", "acme_wp")->parent_domain, "acme.example");

  // Sealed at rest; the port number kept as its text; the host key of the
  // first contact recorded for the later ones.
  auto rec = row(id);
  EXPECT_EQ(rec.credentials_enc.find(SourceSshd::kPassword), std::string::npos);
  EXPECT_EQ(rec.plan_json.find("acme.example"), std::string::npos);
  auto creds = credentials(id);
  EXPECT_EQ(creds.type, "plesk_ssh");
  EXPECT_EQ(creds.host, "127.0.0.1");
  EXPECT_EQ(creds.port, std::to_string(sshd_->port()));
  EXPECT_EQ(creds.password, SourceSshd::kPassword);
  EXPECT_EQ(creds.host_key_fingerprint, sshd_->host_fingerprint());
  auto plan = handlers::imports::StoredPlan(test_secret_key(), rec.plan_json);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_NE(plan->created_at, Time{});
}

// Runs each SSH type through the host key cases, and for each expects a refusal with no login
// attempt and no session row. The session created at the end shows that the right fingerprint is
// enough to get through.
TEST_F(ImportSessionTest, TheSourcesHostKeyIsConfirmedBeforeAnyCredential) {
  for (std::string type : {"plesk_ssh", "cpanel_ssh", "enhance_ssh"}) {
    for (const auto& c : UnconfirmedHostKeys(*sshd_, "analysis failed: ")) {
      auto body = plesk_body();
      body["type"] = type;
      // A case without a fingerprint stands for a request that leaves the field out, so the key
      // that plesk_body set has to be removed.
      if (c.fingerprint)
        body["host_key_fingerprint"] = *c.fingerprint;
      else
        body.erase("host_key_fingerprint");
      // The source is shared by the suite and its log keeps growing. Remembering the size limits
      // the search for logins to what this request added.
      const size_t log_before = sshd_->log().size();
      auto r = create(body);
      expect_failure(r, 422, c.error);
      // expect_failure has compared the beginning; this compares the whole text.
      EXPECT_EQ(text(json_of(r)["error"]), c.error) << type;
      ExpectNoLoginSince(*sshd_, log_before, type + ": " + c.error);
    }
  }
  auto none = pool().exec("SELECT count(*) FROM import_sessions");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->get<int64_t>(0, 0), 0);

  const uint64_t id = created(plesk_body());
  ASSERT_NE(id, 0u);
  EXPECT_EQ(credentials(id).host_key_fingerprint, sshd_->host_fingerprint());
}

TEST_F(ImportSessionTest, SourcesOnLoopbackLinkLocalOrMetadataAddressesAreNeverDialled) {
  // Two listeners, the first for IPv4 and the second for IPv6, that count connections. Their ports
  // are not the one SetUp admits, so the guard treats them like any other loopback address.
  LoopbackSink v4(false), v6(true);
  auto ssh = [](std::string type, std::string host, std::string port) {
    auto b = plesk_body();
    b["type"] = type;
    b["host"] = host;
    b["port"] = port;
    return b;
  };
  auto api = [](std::string url) {
    return boost::json::object{{"type", "enhance_api"},
                               {"panel_url", url},
                               {"api_token", "t"},
                               {"org_id", "o"}};
  };
  // Covers loopback in both address families, the link-local metadata address, and loopback
  // written as an IPv4-mapped IPv6 address, which a check of the plain IPv4 form alone would miss.
  // The API type takes a URL instead of a host, so its addresses have to be checked by way of the
  // URL.
  const std::vector<boost::json::object> bodies = {
      ssh("plesk_ssh", "127.0.0.1", v4.port_text()),
      ssh("cpanel_ssh", "::1", v6.port_text()),
      ssh("enhance_ssh", "127.0.0.1", v4.port_text()),
      ssh("plesk_ssh", "169.254.169.254", "22"),
      ssh("plesk_ssh", "::ffff:127.0.0.1", v4.port_text()),
      api("https://127.0.0.1:" + v4.port_text() + "/api/"),
      api("https://[::1]:" + v6.port_text() + "/"),
      api("http://169.254.169.254/latest/"),
  };
  // Each body gets this same answer, so a client cannot tell from it which address was tried or
  // whether something listens there.
  const boost::json::value refused = {
      {"data", nullptr},
      {"error", "analysis failed: URL zeigt auf eine interne/private Adresse"},
      {"message", ""}};
  for (const auto& body : bodies) {
    auto r = create(body);
    EXPECT_EQ(r.status, 422) << boost::json::serialize(body) << r.body;
    EXPECT_EQ(boost::json::parse(r.body), refused) << boost::json::serialize(body) << r.body;
  }
  // An error alone could also come from a failed connection. No connection at the listeners shows
  // that the refusal came before dialling.
  EXPECT_EQ(v4.connections(), 0);
  EXPECT_EQ(v6.connections(), 0);
  auto none = pool().exec("SELECT count(*) FROM import_sessions");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->get<int64_t>(0, 0), 0);
}

TEST_F(ImportSessionTest, APortAsStringIsStoredLikeTheNumberAndNoPortIsLeftOut) {
  auto as_text = plesk_body();
  as_text["port"] = std::to_string(sshd_->port());
  const uint64_t a = created(as_text);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(credentials(a).port, std::to_string(sshd_->port()));
  const auto plain = crypto::Decrypt(test_secret_key(), row(a).credentials_enc);
  ASSERT_TRUE(plain);
  // An SSH session has no API token, and the empty field is left out of the stored JSON instead of
  // being written as "".
  EXPECT_EQ(plain->find("\"api_token\""), std::string::npos) << *plain;
  EXPECT_EQ(handlers::imports::sourcePortInt(credentials(a).port), sshd_->port());
}

TEST_F(ImportSessionTest, ShowListLogAndDelete) {
  const uint64_t id = created();
  ASSERT_NE(id, 0u);
  const std::string path = "/import/sessions/" + std::to_string(id);

  auto shown = admin("GET", path);
  ASSERT_EQ(shown.status, 200) << shown.body;
  auto o = json_of(shown);
  EXPECT_TRUE(o["error"].is_null());
  EXPECT_EQ(o["message"], "");
  EXPECT_FALSE(o["data"].as_object().contains("plan_json"));
  // The map stands beside data, not inside it, and has one entry for each of the four customers,
  // keyed by login. For acme there is no candidate and no chosen customer.
  auto map = o["customer_map"].as_object();
  EXPECT_EQ(map.size(), 4u);
  ASSERT_TRUE(map.contains("acme"));
  EXPECT_TRUE(map["acme"].as_object()["candidates"].is_null());
  EXPECT_FALSE(map["acme"].as_object().contains("map_to_customer_id"));

  // Items stored without a classification are shown classified from the
  // plan; the rows stay as they are.
  ASSERT_TRUE(pool().exec(
      "UPDATE import_session_items SET classification = NULL WHERE session_id = $1", {id}));
  // The second pass repeats the request to show that the first one did not disturb anything. The
  // row check after the loop confirms that the classification was worked out for the answer and
  // not written back.
  for (int pass = 0; pass < 2; ++pass) {
    auto again = json_of(admin("GET", path));
    for (const auto& i : again["data"].as_object()["items"].as_array()) {
      auto item = i.as_object();
      if (item["source_name"] == "acme.org") {
        EXPECT_EQ(item["classification"], "alias:acme.example");
      }
      if (item["source_name"] == "acme-shop.example") {
        EXPECT_EQ(item["classification"], "redirect");
      }
    }
  }
  EXPECT_EQ(item(items(id), "site", "acme.org")->classification, "");

  const uint64_t second = created();
  auto listed = json_of(admin("GET", "/import/sessions"));
  auto sessions = listed["data"].as_array();
  ASSERT_EQ(sessions.size(), 2u);
  // The newest session comes first. List entries are the short form, without items.
  EXPECT_EQ(sessions[0].as_object()["id"], second);
  EXPECT_FALSE(sessions[0].as_object().contains("items"));
  EXPECT_FALSE(sessions[0].as_object().contains("credentials_enc"));

  auto lines = log_lines(id);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("info||Source analyzed: 4 customers, ")) << lines[0];
  EXPECT_EQ(lines[1], "warn||domain orphan.example: client 99 not found");
  // These lines are searched for and not addressed by index, as their number depends on the
  // domains of the source. An alias is logged as a warning, a website or redirect as info.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "info|acme.example|acme.example → Website "
                      "(docroot=\"/var/www/vhosts/acme.example/httpdocs/\")"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "warn|acme.org|acme.org → Alias of acme.example (docroot=\"\")"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "info|acme-shop.example|acme-shop.example → Redirect (docroot=\"\")"),
            lines.end());

  auto del = admin("DELETE", path);
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(json_of(del)["message"], "Session deleted");
  EXPECT_TRUE(json_of(del)["data"].is_null());
  // Deleting takes the items and the log with the session. The second session still has its log,
  // so the delete is limited to the one id.
  EXPECT_TRUE(items(id).empty());
  EXPECT_TRUE(log_lines(id).empty());
  expect_failure(admin("GET", path), 404, "session not found");
  expect_failure(admin("DELETE", path), 404, "session not found");
  EXPECT_EQ(log_lines(second).empty(), false);
}

// A table that cannot be read: the log and the list answer 500 with the
// read's error, each leaving one error line that names it.
TEST_F(ImportSessionTest, AFailedReadIsA500LoggedOnce) {
  const uint64_t id = created();
  ASSERT_NE(id, 0u);
  // Renaming the table makes the read fail. It is renamed back straight after the request and
  // before the answers are checked, because the tables are used by later tests too.
  ASSERT_TRUE(pool().exec("ALTER TABLE import_logs RENAME TO import_logs_away"));
  auto logs = admin("GET", "/import/sessions/" + std::to_string(id) + "/logs");
  ASSERT_TRUE(pool().exec("ALTER TABLE import_logs_away RENAME TO import_logs"));
  ASSERT_TRUE(pool().exec("ALTER TABLE import_sessions RENAME TO import_sessions_away"));
  auto list = admin("GET", "/import/sessions");
  ASSERT_TRUE(pool().exec("ALTER TABLE import_sessions_away RENAME TO import_sessions"));
  expect_failure(logs, 500, "");
  // The empty prefix above matches whatever text there is, so this makes sure that there is an
  // error text at all.
  EXPECT_NE(text(json_of(logs)["error"]), "") << logs.body;
  expect_failure(list, 500, "");
  EXPECT_NE(text(json_of(list)["error"]), "") << list.body;

  const auto read = logs_.with_msg("read import log");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].at("session_id").to_number<uint64_t>(), id);
  EXPECT_EQ(read[0].at("method").as_string(), "GET");
  EXPECT_EQ(logs_.with_msg("list import sessions").size(), 1u);
  // The handlers log the failure themselves, with the session id and method for the log route. A
  // general line for the same 500 would report it twice.
  EXPECT_TRUE(logs_.with_msg("server error answered").empty());
}

// The list is answered whole, written as it is read: the same bytes as
// one encoded answer, newest first, one statement for all rows, ties of
// the creation time kept apart by the id.
TEST_F(ImportSessionTest, TheWholeListArrivesAsOneAnswerReadByOneStatement) {
  // The integer division g / 3 puts up to three rows into the same second: 3, 4 and 5 all get
  // second 1. Without the id as second sort key their order would be open, and the byte comparison
  // could fail at random.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO import_sessions (type, source_host, status, created_at, updated_at) "
      "SELECT 'plesk_ssh', 'src' || g || '.example', 'active', "
      "timestamp '2026-01-01' + (g / 3) * interval '1 second', now() "
      "FROM generate_series(1, 2500) g"));
  // Names the columns one by one to leave out the access data and the plan, as the route does, in
  // the same order of rows.
  auto all = db::query<models::ImportSession>(
      pool(),
      "SELECT id, type, source_host, status, send_notifications, migrate_source_ip, "
      "default_package_id, default_server_id, total_customers, total_sites, total_mailboxes, "
      "total_databases, migrated_count, created_at, updated_at FROM import_sessions "
      "ORDER BY created_at DESC, id DESC");
  ASSERT_TRUE(all);
  const std::string expected =
      R"({"data":)" + json::encode(*all) + R"(,"error":null,"message":""})";
  // Picks out the list's statement by its text. The query above contains the same text, so the
  // count is taken after it has run and only the request can add to it.
  constexpr std::string_view kList = "FROM import_sessions ORDER BY created_at DESC, id DESC";
  const auto before = StatementCalls(pool(), kList);
  ASSERT_TRUE(before);
  auto r = admin("GET", "/import/sessions");
  EXPECT_EQ(*StatementCalls(pool(), kList) - *before, 1);
  ASSERT_EQ(r.status, 200);
  // Compared as a boolean so that a mismatch prints the first 300 characters and not two bodies of
  // 2500 sessions.
  EXPECT_TRUE(r.body == expected) << r.body.substr(0, 300);
  EXPECT_EQ(json_of(r)["data"].as_array().size(), 2500u);
  ASSERT_TRUE(pool().exec("DELETE FROM import_sessions"));
  EXPECT_EQ(admin("GET", "/import/sessions").body, R"({"data":[],"error":null,"message":""})");
}

// A session's log arrives whole, in the order written, from one statement
// however many lines it has; the lines of another session stay out.
TEST_F(ImportSessionTest, TheSessionLogArrivesWholeInOrderReadByOneStatement) {
  ASSERT_TRUE(pool().exec(
      "INSERT INTO import_sessions (id, type, source_host, status, created_at, updated_at) "
      "VALUES (7, 'plesk_ssh', 'a.example', 'active', now(), now()), "
      "(8, 'plesk_ssh', 'b.example', 'active', now(), now())"));
  // Every third line another session's, so that the session's ids are not
  // a run; an empty target is left out of its line.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO import_logs (session_id, level, phase, target, message, created_at) "
      "SELECT CASE WHEN g % 3 = 0 THEN 8 ELSE 7 END, "
      "(ARRAY['info', 'warn', 'error'])[1 + g % 3], 'migrate', "
      "CASE WHEN g % 5 = 0 THEN '' ELSE 'site' || g || '.example' END, "
      "'line ' || g || E' \"quoted\" \u00e4', "
      "timestamp '2026-01-01' + (g / 7) * interval '1 second' "
      "FROM generate_series(1, 4500) g"));
  using Line = models::ImportLog;
  auto lines = db::list<Line>(pool(), db::Query<Line>().where_eq(&Line::session_id, 7).order_by(&Line::id));
  ASSERT_TRUE(lines) << lines.error().message();
  ASSERT_EQ(lines->size(), 3000u);
  const std::string expected =
      R"({"data":)" + json::encode(*lines) + R"(,"error":null,"message":""})";
  // The listing above is built from the same conditions and may count as the same statement, so it
  // has to run before the first count is taken.
  constexpr std::string_view kRead = R"(FROM "import_logs" WHERE "session_id" = $1 ORDER BY "id")";
  const auto before = StatementCalls(pool(), kRead);
  ASSERT_TRUE(before);
  auto r = admin("GET", "/import/sessions/7/logs");
  EXPECT_EQ(*StatementCalls(pool(), kRead) - *before, 1);
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == expected) << r.body.substr(0, 300);
  // Ids must rise from line to line but may have gaps, since every third one belongs to session 8.
  uint64_t last = 0;
  auto got = json_of(r);
  for (const auto& l : got["data"].as_array()) {
    const auto id = l.as_object().at("id").to_number<uint64_t>();
    EXPECT_GT(id, last);
    last = id;
  }
  // No session of that id: an empty list, not a failure.
  EXPECT_EQ(admin("GET", "/import/sessions/9/logs").body, R"({"data":[],"error":null,"message":""})");
}

// The cases answered with 400 fail on the request itself. The last case passes those checks and is
// refused with 422 by the analysis. None of them may leave a session row.
TEST_F(ImportSessionTest, BadRequestsAreRefusedBeforeAnyAnalysis) {
  auto with = [](std::string_view key, boost::json::value v) {
    auto b = plesk_body();
    b[key] = std::move(v);
    return b;
  };
  struct Case {
    boost::json::object body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {with("type", "plesk_api"), 400,
       "type must be plesk_ssh, cpanel_ssh, enhance_ssh, or enhance_api"},
      {with("type", ""), 400, "Key: 'type' Error:Field validation for 'type' failed"},
      {with("host", ""), 400, "host and user required for SSH mode"},
      {[&] {
         auto b = with("type", "cpanel_ssh");
         b["user"] = "";
         return b;
       }(),
       400, "host and user required for cPanel SSH mode"},
      {[&] {
         auto b = with("type", "enhance_ssh");
         b.erase("host");
         return b;
       }(),
       400, "host and user required for Enhance SSH mode"},
      {{{"type", "enhance_api"}, {"panel_url", "https://127.0.0.1:1"}, {"api_token", "t"},
        {"org_id", ""}},
       400, "panel_url, api_token, and org_id required for Enhance API mode"},
      {with("private_key_b64", "not base64!"), 400, "invalid base64 for private_key_b64"},
      // Valid base64 but no key: the key parser refuses it in the analysis.
      {with("private_key_b64", "aGVsbG8="), 422, "analysis failed: parse private key: "},
  };
  for (const auto& c : cases) expect_failure(create(c.body), c.status, c.error);
  auto none = pool().exec("SELECT count(*) FROM import_sessions");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->get<int64_t>(0, 0), 0);
  // An id has to be an unsigned number: letters and a minus sign both give 400, not a 404. The log
  // route answers an unknown but valid id with an empty list.
  expect_failure(admin("GET", "/import/sessions/x1"), 400, "invalid session ID");
  expect_failure(admin("DELETE", "/import/sessions/-1"), 400, "invalid session ID");
  auto logs = admin("GET", "/import/sessions/77/logs");
  EXPECT_EQ(logs.status, 200);
  EXPECT_EQ(json_of(logs)["data"].as_array().size(), 0u);

  Identity id(pool());
  auto user = id.user();
  ASSERT_TRUE(user);
  EXPECT_EQ(as(bearer_of(user->id), "GET", "/admin/import/sessions").status, 403);
}

TEST_F(ImportSessionTest, SourceAddressesBecomeInactiveMigrationAddresses) {
  auto srv = server({.name = "web1", .hostname = "web1.example", .agent_url = "https://127.0.0.1:1",
                     .agent_token = "tok", .active = true});
  server({.name = "web2", .hostname = "web2.example", .agent_url = "https://127.0.0.1:1",
          .agent_token = "tok", .active = true});
  // Already in place before the import. With the two addresses made below it accounts for the
  // three rows counted at the end.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO ip_addresses (server_id, address, type, active, created_at, updated_at) "
      "VALUES ($1, '203.0.113.7', 'shared', true, now(), now())",
      {srv.id}));

  // Two active servers and no target chosen: nothing is made.
  auto body = plesk_body();
  // With two active servers the target is ambiguous. The session is created all the same, and the
  // takeover leaves a warning as its last log line instead of picking a server.
  body["migrate_source_ip"] = true;
  const uint64_t unsure = created(body);
  ASSERT_NE(unsure, 0u);
  auto lines = log_lines(unsure);
  EXPECT_EQ(lines.back(),
            "warn||IP takeover: multiple active servers but no target server selected — please "
            "set the target server in the import settings; no IPs were created");

  body["default_server_id"] = srv.id;
  const uint64_t id = created(body);
  lines = log_lines(id);
  EXPECT_EQ(lines.back(), "info||IP takeover: 2 IP(s) created deactivated");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "info|203.0.113.5|IP created for takeover (deactivated) — activate it in the "
                      "IP Manager once the old host is shut down"),
            lines.end());
  // Both addresses belong to the chosen server but are inactive and marked as pending, so they
  // wait for someone to activate them. The comment records the source host they came from.
  auto made = db::list<models::IPAddress>(
      pool(), db::Query<models::IPAddress>().where("address IN ('203.0.113.5', '198.51.100.9')"));
  ASSERT_TRUE(made);
  ASSERT_EQ(made->size(), 2u);
  for (const auto& ip : *made) {
    EXPECT_EQ(ip.server_id, srv.id);
    EXPECT_FALSE(ip.active);
    EXPECT_TRUE(ip.pending_ip_migration);
    EXPECT_EQ(ip.type, "shared");
    EXPECT_EQ(ip.comment, "Migrated from 127.0.0.1 — inactive until activated");
  }
  auto count = pool().exec("SELECT count(*) FROM ip_addresses");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->get<int64_t>(0, 0), 3);
}

// A customer run's reports: a failure sticks to its item with its text,
// the child pass marks only the rest done, the counter follows the rows.
TEST_F(ImportSessionTest, AFailedItemEndsInErrorWithItsText) {
  const uint64_t id = created();
  ASSERT_NE(id, 0u);
  auto plan = handlers::imports::StoredPlan(test_secret_key(), row(id).plan_json);
  ASSERT_TRUE(plan);
  // Refers into plan, which therefore has to outlive the calls below.
  const auto& acme = plan->customers->front();
  ASSERT_EQ(acme.plesk_login, "acme");
  const std::string box = acme.sites->front().mailboxes->front().address;

  SessionProgress progress(database().pool_ptr(), id, "acme");
  auto report = progress.callback();
  // Progress text is kept in error_message while an item is running; the final report replaces it,
  // which is why the mailbox ends with an empty text.
  report("site", "acme.example", "running", "Creating website...");
  EXPECT_EQ(item(items(id), "site", "acme.example")->error_message, "Creating website...");
  // The site is reported done, then failed, then done again. The failure must survive the later
  // done, or a site without its data would look migrated.
  report("site", "acme.example", "done", "");
  report("site", "acme.example", "error", "NO website data transferred for acme.example");
  report("site", "acme.example", "done", "");
  report("mailbox", box, "running", "Transferring emails…");
  report("mailbox", box, "done", "");
  report("subdomain", "blog.acme.example", "done", "Subdomain created");

  ExecuteResult result;
  result.warn("NO website data transferred for acme.example");
  result.data_copy_failures = 1;
  // progress.failed() tells the child pass which items to leave in error. The rest of the
  // customer's items become done even without a report, as the database acme_wp does. The
  // customer's own row and other customers' items are not touched by this pass.
  handlers::imports::updateCustomerChildItems(pool(), id, "acme", acme, result, progress.failed());
  handlers::imports::updateMigratedCount(pool(), id);
  handlers::imports::logExecuteResult(pool(), id, handlers::imports::kPhaseExecute, result);

  auto all = items(id);
  auto site = item(all, "site", "acme.example");
  EXPECT_EQ(site->status, "error");
  EXPECT_EQ(site->error_message, "NO website data transferred for acme.example");
  EXPECT_EQ(item(all, "mailbox", box)->status, "done");
  EXPECT_EQ(item(all, "mailbox", box)->error_message, "");
  EXPECT_EQ(item(all, "database", "acme_wp")->status, "done");
  EXPECT_EQ(item(all, "customer", "acme")->status, "pending");
  EXPECT_EQ(item(all, "site", "resel.example")->status, "pending");
  int64_t done = 0;
  for (const auto& i : all) done += i.status == "done";
  EXPECT_GT(done, 0);
  // The counter equals the done rows; the site in error is not counted.
  EXPECT_EQ(row(id).migrated_count, done);

  auto lines = log_lines(id);
  auto has = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };
  EXPECT_TRUE(has("info|acme.example|site acme.example: running — Creating website..."));
  EXPECT_TRUE(has("error|acme.example|site acme.example: error — NO website data transferred for "
                  "acme.example"));
  EXPECT_TRUE(has("info|blog.acme.example|subdomain blog.acme.example: done — Subdomain created"));
  // The result was filled by hand with a warning and a failure count, so each of the created
  // counters is 0.
  EXPECT_TRUE(has("info||Result: 0/0 websites, 0 subdomains, 0 domains, 0 databases, 0 "
                  "mailboxes, 0 FTP, 0 DNS zones created (0 customers new, 0 already existed)"));
  EXPECT_TRUE(has("warn||NO website data transferred for acme.example"));
  // With data_copy_failures at 1 the log has to close with this error, after the warnings it
  // refers to.
  EXPECT_EQ(lines.back(),
            "error||WARNING: For 1 item(s) the structure was created but NO data was transferred "
            "(see warnings above). Migration incomplete — please check.");

  // A later recount follows the rows, also downwards.
  ASSERT_TRUE(pool().exec(
      "UPDATE import_session_items SET status = 'running' WHERE session_id = $1", {id}));
  handlers::imports::updateMigratedCount(pool(), id);
  EXPECT_EQ(row(id).migrated_count, 0);
}

TEST_F(ImportSessionTest, APlanWithoutSitesIsSummarisedAsAWarning) {
  ImportPlan plan;
  handlers::imports::append(plan.customers, handlers::imports::CustomerPlan{.plesk_login = "a"});
  handlers::imports::append(plan.warnings, std::string("mail store unreadable"));
  // Session 9 has no row; the log can be written and read without one. The second call passes no
  // plan and must add nothing, as the expected lines all come from the first.
  handlers::imports::logPlanSummary(pool(), 9, handlers::imports::kPhaseAnalyze, &plan);
  handlers::imports::logPlanSummary(pool(), 9, handlers::imports::kPhaseAnalyze, nullptr);
  // Without sites the summary line itself turns from info to warn. The explanation follows, and
  // the plan's own warnings come last.
  EXPECT_EQ(log_lines(9),
            (std::vector<std::string>{
                "warn||Source analyzed: 1 customers, 0 websites detected",
                "warn||No websites detected — no domains were found on the source. Check access / "
                "the Plesk database. Without detected websites nothing is imported.",
                "warn||mail store unreadable"}));
  auto phase = pool().exec("SELECT DISTINCT phase FROM import_logs WHERE session_id = 9");
  ASSERT_TRUE(phase);
  ASSERT_EQ(phase->size(), 1);
  EXPECT_EQ(phase->get<std::string>(0, 0), "analyze");
}

}  // namespace
}  // namespace zorvik::testing
