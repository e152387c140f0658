// Databases through the assembled API against a stand-in agent: creation
// with its agent calls, refusals, undo and the serialised name; reads,
// deletion and a new password within the caller's scope; the record rules
// on their own.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/route_table.h"
#include "base/keyed_lock.h"
#include "crypto/crypto.h"
#include "databases_fixture.h"
#include "db/record.h"
#include "handlers/databases/database_handler.h"
#include "models/accounts.h"
#include "models/hosting.h"

namespace zorvik::testing {
namespace {

using models::Database;

// One create is followed through each place it leaves a trace: the answer, the agent's two calls,
// the stored row, the raised event, the audit entry and the log. The generated password ties them
// together, as the answer, the agent's body and the unsealed column must all hold the same text.
TEST_F(DatabasesTest, CustomerCreateMakesTheDatabaseThenTheRecord) {
  // The two limits drive different checks below: the connection limit brings the second agent
  // call, and the quota brings the log line about a quota-limited package. The quota itself is not
  // part of the limits body.
  auto o = owner(7, true, {.max_db_quota_mb = 500, .max_db_connections = 10});
  auto r = as(o.auth, "POST", "/databases", R"({"name_suffix":"shop","customer_id":999})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto body = json_of(r);
  EXPECT_EQ(text(body["message"]), "Datenbank erfolgreich angelegt");
  EXPECT_TRUE(body["error"].is_null());
  auto& data = body["data"].as_object();
  // The keys are compared as a list, so a field added, dropped or moved in the answer fails here.
  EXPECT_EQ(keys_of(data), (std::vector<std::string>{"id", "customer_id", "name", "db_user", "created_at",
                                            "generated_password"}));
  // The name is "c", the customer's id, an underscore and the suffix, so customer 7 with "shop"
  // gives c7_shop. The database user takes the same name.
  EXPECT_EQ(text(data["name"]), "c7_shop");
  EXPECT_EQ(text(data["db_user"]), "c7_shop");
  EXPECT_EQ(data["customer_id"].as_int64(), 7);  // the caller's, not the body's
  const std::string password = text(data["generated_password"]);
  expect_password(password);

  // The MySQL path, the engine left to the path; then the package's limits.
  auto create = calls("POST", "/api/v1/databases");
  // The prefix also matches the user-limits path, so both calls land in this list in the order the
  // agent saw them. The count is asserted because the indexes below depend on it.
  ASSERT_EQ(create.size(), 2u);
  EXPECT_EQ(create[0].path, "/api/v1/databases");
  auto sent = body_of(create[0]);
  // Whole objects are compared, so an extra key such as "engine" would fail as surely as a wrong
  // value. Key order does not matter to this comparison.
  EXPECT_EQ(sent, (boost::json::object{
                      {"db_name", "c7_shop"}, {"db_user", "c7_shop"}, {"db_password", password}}));
  EXPECT_EQ(create[1].path, "/api/v1/databases/user-limits");
  // Limits the package leaves unset are still sent, as 0; the 10 is the value given to the package
  // at the top.
  EXPECT_EQ(body_of(create[1]), (boost::json::object{{"engine", "mysql"},
                                                     {"username", "c7_shop"},
                                                     {"host", "localhost"},
                                                     {"max_connections", 10},
                                                     {"max_queries_per_hour", 0},
                                                     {"statement_timeout_ms", 0}}));

  // The record, its password sealed; the row's own id in the answer.
  auto row = db::first(pool(), db::Query<Database>());
  ASSERT_TRUE(row);
  EXPECT_EQ(data["id"].as_int64(), static_cast<int64_t>(row->id));
  EXPECT_EQ(row->subscription_id, o.sub.id);
  EXPECT_EQ(row->customer_id, 7u);
  EXPECT_EQ(row->server_id.value_or(0), web_.id);
  EXPECT_EQ(row->engine, "mysql");
  // The inequality shows that the column does not hold the clear text, and unsealing it with the
  // test key on the next line shows that it holds this password and not some other.
  EXPECT_NE(row->db_password_enc, password);
  EXPECT_EQ(open(row->db_password_enc), password);

  // The event names the login's user id, not the customer id 7, followed by the row's id and the
  // database name.
  EXPECT_EQ(raised_->taken(),
            (std::vector<std::string>{"database.created " + std::to_string(o.customer.user_id) +
                                      " " + std::to_string(row->id) + " c7_shop"}));
  auto audit = db::first(pool(), db::Query<models::AuditLog>());
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->action, "create");
  EXPECT_EQ(audit->resource_type, "database");
  EXPECT_EQ(audit->resource_name, "c7_shop");
  EXPECT_EQ(logs_.with_msg("database created under quota-limited package").size(), 1u);
  // The clear password leaves the panel in the answer only.
  for (const auto& line : logs_.lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

// Each spelling of an engine is checked at three points: the path the agent is called on, the body
// it gets and the engine stored in the row. Six spellings end in two stored values, "mysql" and
// "postgres".
TEST_F(DatabasesTest, EnginesChooseTheAgentPathAndWhatIsStored) {
  auto o = owner(7);  // a package without limits: no limits call
  struct Case {
    std::string engine;
    std::string suffix;
    std::string path;  // the create the agent sees
    std::string stored;
  };
  // Each case has its own suffix because all six databases belong to customer 7 and a repeated
  // name would be refused with 409. The first engine has spaces around it and mixed case, so it
  // also covers trimming and case folding.
  const Case cases[] = {
      {R"( MariaDB )", "m1", "/api/v1/databases", "mysql"},
      {"", "m2", "/api/v1/databases", "mysql"},
      {"MYSQL", "m3", "/api/v1/databases", "mysql"},
      {"pgsql", "p1", "/api/v1/databases/pg", "postgres"},
      {"PGSQL", "p2", "/api/v1/databases/pg", "postgres"},
      {"postgresql", "p3", "/api/v1/databases/pg", "postgres"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.engine);
    // The agent's call list grows over the whole loop, so its length before the request marks
    // where this case begins. Exactly one new call must follow at that index, which also shows
    // that no limits call was made.
    const size_t mark = agent_.calls().size();
    boost::json::object req{{"name_suffix", tc.suffix}, {"engine", tc.engine}};
    auto r = as(o.auth, "POST", "/databases", boost::json::serialize(req));
    ASSERT_EQ(r.status, 201) << r.body;
    auto seen = agent_.calls();
    ASSERT_EQ(seen.size(), mark + 1);
    EXPECT_EQ(seen[mark].method + " " + seen[mark].path, "POST " + tc.path);
    auto sent = body_of(seen[mark]);
    // The path alone tells the agent which engine is meant; the body must not repeat it.
    EXPECT_FALSE(sent.contains("engine"));
    EXPECT_EQ(text(sent["db_name"]), "c7_" + tc.suffix);
    auto row =
        db::first(pool(), db::Query<Database>().where_eq(&Database::name, "c7_" + tc.suffix));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->engine, tc.stored);
  }
  // A PostgreSQL database on a package with limits sends them with its engine.
  ASSERT_TRUE(pool().exec("UPDATE packages SET max_db_statement_timeout_ms = 3000"));
  auto r = as(o.auth, "POST", "/databases", R"({"name_suffix":"p4","engine":"postgres"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto limits = calls("POST", "/api/v1/databases/user-limits");
  // The six creates before sent no limits, so the one call found here belongs to p4. Its engine is
  // the stored form "postgres", and 3000 is the timeout just set on the packages.
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(text(body_of(limits[0])["engine"]), "postgres");
  EXPECT_EQ(body_of(limits[0])["statement_timeout_ms"].as_int64(), 3000);
}

// Each request here must be turned down before the agent is reached. That is proved once at the
// end for all of them: no database call was seen, and the row count is still the two records
// stored directly in the setup.
TEST_F(DatabasesTest, RefusalsMakeNoAgentCallAndStoreNothing) {
  auto o = owner(7);
  auto other = owner(8);
  auto suspended = h_.subscription(o.customer, h_.package(), "suspended");
  // The helper inserts straight into the table, so these rows exist without an agent call and do
  // not disturb the check for none at the end.
  stored(other, "c8_taken");
  // The row belongs to customer 8, yet customer 7's "shop", which becomes c7_shop, is refused
  // because of it. The name check therefore looks beyond the caller's own records and ignores
  // letter case.
  stored(other, "c7_SHOP");  // an older record of the name in other letters
  // The fixture turns this permission on for each owner, so it has to be taken away again for the
  // PostgreSQL case to be refused.
  ASSERT_TRUE(pool().exec("UPDATE packages SET perm_create_postgres = false WHERE id = $1",
                          {o.sub.package_id}));
  const std::string mine = std::to_string(o.sub.id);
  const std::string theirs = std::to_string(other.sub.id);
  struct Case {
    std::string what;
    std::string body;
    std::string want;  // "status error | message"
  };
  // The 49 characters are one more than the 48 the message allows. The last case gives no message,
  // so only its status and error code are fixed.
  const Case cases[] = {
      {"unknown engine", R"({"name_suffix":"a","engine":"oracle"})",
       "400 invalid engine | Ungültige Datenbank-Engine (mysql oder postgres)"},
      {"hyphen", R"({"name_suffix":"my-shop"})",
       "400 invalid name_suffix | Datenbankname darf nur Buchstaben, Ziffern und Unterstriche "
       "enthalten (max. 48 Zeichen)"},
      {"49 characters", R"({"name_suffix":")" + std::string(49, 'a') + R"("})",
       "400 invalid name_suffix | Datenbankname darf nur Buchstaben, Ziffern und Unterstriche "
       "enthalten (max. 48 Zeichen)"},
      {"line feed", R"({"name_suffix":"shop\n"})",
       "400 invalid name_suffix | Datenbankname darf nur Buchstaben, Ziffern und Unterstriche "
       "enthalten (max. 48 Zeichen)"},
      {"same name in other letters", R"({"name_suffix":"shop"})",
       "409 database name already in use | Dieser Datenbankname ist bereits vergeben"},
      {"own suspended subscription",
       R"({"name_suffix":"a","subscription_id":)" + std::to_string(suspended.id) + "}",
       "403 no_subscription | Keine aktive Subscription vorhanden"},
      {"another customer's subscription", R"({"name_suffix":"a","subscription_id":)" + theirs + "}",
       "403 forbidden | Subscription gehört nicht zu diesem Kunden"},
      {"PostgreSQL not in the package",
       R"({"name_suffix":"a","engine":"pgsql","subscription_id":)" + mine + "}",
       "403 permission_denied"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto r = as(o.auth, "POST", "/databases", tc.body);
    // A prefix is compared, which lets a case leave out the message; the full answer head is
    // printed when it does not match.
    EXPECT_TRUE(head(r).starts_with(tc.want)) << head(r);
    EXPECT_TRUE(json_of(r)["data"].is_null()) << r.body;
  }
  // A missing or empty suffix, and a NUL, which the binder refuses: its text.
  for (std::string body : {R"({})", R"({"name_suffix":""})", R"({"name_suffix":"shop\u0000x"})"}) {
    SCOPED_TRACE(body);
    auto r = as(o.auth, "POST", "/databases", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(text(json_of(r)["message"]), "Ungültige Anfrage");
    EXPECT_FALSE(text(json_of(r)["error"]).empty());
  }
  // The administrator names the customer.
  EXPECT_EQ(head(admin("POST", "/databases", R"({"name_suffix":"a"})")),
            "400 customer_id required | Bitte einen Kunden auswählen");
  // The name is built from the customer in the body: id 8 and "taken" give c8_taken, which is
  // already stored.
  EXPECT_EQ(head(admin("POST", "/databases", R"({"name_suffix":"taken","customer_id":8})")),
            "409 database name already in use | Dieser Datenbankname ist bereits vergeben");
  EXPECT_EQ(database_calls(), std::vector<std::string>{});
  EXPECT_EQ(database_count(), 2);
}

// The administrator's request may name a site, and a site of that customer settles both the server
// and the subscription. The two halves differ in whose site is named: the customer's own decides,
// another customer's is passed over.
TEST_F(DatabasesTest, AdminCreateTakesTheSiteOfTheCustomerForServerAndSubscription) {
  // The owner starts without a site so that the sites can be added below in a known order, with
  // the one on web1 first.
  auto o = owner(7, false);
  // A second server for the site given; the customer's first site on web1.
  StandInAgent other_agent;
  auto web2 = agent_server(other_agent, "web2", "web");
  auto second = h_.subscription(o.customer, h_.package());
  h_.site(o.sub, web_.id, "first.example", "web_7_aaaa");
  // This site differs from the customer's first one in both server and subscription, so a create
  // that ignored site_id would show up in either column.
  auto site = h_.site(second, web2.id, "second.example", "web_7_bbbb");
  auto foreign = owner(8);
  auto foreign_site = db::first(
      pool(), db::Query<models::Site>().where_eq(&models::Site::customer_id, uint64_t{8}));
  ASSERT_TRUE(foreign_site);

  auto r =
      admin("POST", "/databases",
            R"({"customer_id":7,"name_suffix":"a","site_id":)" + std::to_string(site.id) + "}");
  ASSERT_EQ(r.status, 201) << r.body;
  auto row = db::first(pool(), db::Query<Database>().where_eq(&Database::name, "c7_a"));
  ASSERT_TRUE(row);
  // The request carries no subscription_id, so both values can be traced to the site given: its
  // server web2 and its subscription.
  EXPECT_EQ(row->server_id.value_or(0), web2.id);
  EXPECT_EQ(row->subscription_id, second.id);
  // The second agent sees the create and nothing else, since this package has no limits to send.
  EXPECT_EQ(other_agent.calls().size(), 1u);

  // Another customer's site beside the customer's own subscription decides
  // nothing: the customer's first site's server takes it.
  r = admin("POST", "/databases",
            R"({"customer_id":7,"name_suffix":"b","subscription_id":)" + std::to_string(o.sub.id) +
                R"(,"site_id":)" + std::to_string(foreign_site->id) + "}");
  ASSERT_EQ(r.status, 201) << r.body;
  row = db::first(pool(), db::Query<Database>().where_eq(&Database::name, "c7_b"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->server_id.value_or(0), web_.id);
  EXPECT_EQ(row->subscription_id, o.sub.id);
}

// Three failures at three points of a create: the agent refuses, the insert fails after the agent
// has succeeded, and the limits push fails after that. The first leaves nothing to undo, the
// second must drop the agent's database again, and the third does not stop the create.
TEST_F(DatabasesTest, AgentFailureStoresNothingAndAFailedInsertIsUndone) {
  auto o = owner(7);
  agent_.on("POST", "/api/v1/databases", {.status = 500, .body = R"({"error":"disk full"})"});
  auto r = as(o.auth, "POST", "/databases", R"({"name_suffix":"shop"})");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Agent konnte die Datenbank nicht anlegen");
  EXPECT_NE(text(json_of(r)["error"]).find("returned HTTP 500"), std::string::npos) << r.body;
  EXPECT_EQ(database_count(), 0);
  // The agent answered that it made nothing, so no delete may be sent, and no event may be raised
  // for a database that does not exist.
  EXPECT_TRUE(calls("DELETE", "/api/v1/databases").empty());
  EXPECT_TRUE(raised_->taken().empty());

  // The store refuses the record: the agent's database goes again, by the
  // path of its engine.
  agent_.on("POST", "/api/v1/databases", {.status = 200});
  // The constraint is checked when the row is inserted, after the agent has already answered 200.
  // That is the state the undo exists for: a database on the server with no record of it.
  ASSERT_TRUE(pool().exec(
      "ALTER TABLE databases ADD CONSTRAINT refuse_test CHECK (name NOT LIKE 'c7_refused%')"));
  r = as(o.auth, "POST", "/databases", R"({"name_suffix":"refused"})");
  EXPECT_EQ(head(r), "500 internal server error | An unexpected error occurred");
  r = as(o.auth, "POST", "/databases", R"({"name_suffix":"refused_pg","engine":"postgres"})");
  EXPECT_EQ(head(r), "500 internal server error | An unexpected error occurred");
  ASSERT_TRUE(pool().exec("ALTER TABLE databases DROP CONSTRAINT refuse_test"));
  auto undo = calls("DELETE", "/api/v1/databases");
  // The two creates were undone in turn, so index 0 is the MySQL one and index 1 the PostgreSQL
  // one.
  ASSERT_EQ(undo.size(), 2u);
  EXPECT_EQ(undo[0].path, "/api/v1/databases/c7_refused");
  // For MySQL the database is named in the path and the body holds just the user; for PostgreSQL
  // the path is fixed and the body holds both names.
  EXPECT_EQ(body_of(undo[0]), (boost::json::object{{"db_user", "c7_refused"}}));
  EXPECT_EQ(undo[1].path, "/api/v1/databases/pg");
  EXPECT_EQ(body_of(undo[1]),
            (boost::json::object{{"db_name", "c7_refused_pg"}, {"db_user", "c7_refused_pg"}}));
  EXPECT_EQ(database_count(), 0);
  EXPECT_TRUE(raised_->taken().empty());

  // A refused limits push is only logged: the database is created.
  ASSERT_TRUE(pool().exec("UPDATE packages SET max_db_queries_per_hour = 100"));
  agent_.on("POST", "/api/v1/databases/user-limits", {.status = 500, .body = "no governor"});
  r = as(o.auth, "POST", "/databases", R"({"name_suffix":"limited"})");
  EXPECT_EQ(r.status, 201) << r.body;
  // The refused push was tried once and not repeated.
  EXPECT_EQ(calls("POST", "/api/v1/databases/user-limits").size(), 1u);
  auto warned = logs_.with_msg("db governor: apply on create failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["db_user"].as_string(), "c7_limited");
  EXPECT_EQ(database_count(), 1);
}

// A customer without a site gives the create no server to use, and the request must end before the
// agent is called or a row is written.
TEST_F(DatabasesTest, WithoutAServerNothingIsStored) {
  auto o = owner(7, false);
  auto r = as(o.auth, "POST", "/databases", R"({"name_suffix":"shop"})");
  EXPECT_EQ(head(r), "503 no server | Kein Server für diese Datenbank gefunden");
  EXPECT_TRUE(json_of(r)["data"].is_null());
  EXPECT_EQ(database_count(), 0);
  EXPECT_EQ(database_calls(), std::vector<std::string>{});

  // A site whose server is 0 counts as none.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO sites (subscription_id, customer_id, server_id, linux_username, domain, "
      "document_root, active, created_at, updated_at) VALUES ($1, 7, 0, 'web_7_zero', "
      "'zero.example', 'public_html', true, now(), now())",
      {o.sub.id}));
  r = as(o.auth, "POST", "/databases", R"({"name_suffix":"shop"})");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(database_count(), 0);
}

// Two requests for one name overlap on purpose. The first is held inside its agent call while the
// second arrives, and the outcome must be one 201, one 409, one agent call and one row.
TEST_F(DatabasesTest, ParallelCreatesOfOneNameGiveOneDatabase) {
  auto o = owner(7);
  // The winner's agent call lasts long enough for the second request to
  // arrive while it runs.
  agent_.on("POST", "/api/v1/databases", {.status = 200, .delay = std::chrono::milliseconds(800)});
  HttpResponse first, second;
  std::thread a([&] { first = as(o.auth, "POST", "/databases", R"({"name_suffix":"shop"})"); });
  // Waiting until the agent has seen a call fixes the order: the first thread is already past the
  // name check when the second starts, so it is known which of the two must win.
  ASSERT_TRUE(agent_.wait_calls(1, std::chrono::seconds(20)));
  // The name is held across the agent call.
  EXPECT_FALSE(services_->locks->try_lock(LockSpace::kDatabaseName, "C7_Shop").held());
  // This request starts while the first still holds the name. It must end in the 409 without an
  // agent call of its own.
  std::thread b([&] { second = as(o.auth, "POST", "/databases", R"({"name_suffix":"shop"})"); });
  // Both responses are written by the threads, so they may be read only after the joins.
  a.join();
  b.join();
  EXPECT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(head(second),
            "409 database name already in use | Dieser Datenbankname ist bereits vergeben");
  EXPECT_EQ(database_calls(), std::vector<std::string>{"POST /api/v1/databases"});
  EXPECT_EQ(database_count(), 1);
  // The name must be free again once both requests are done, or later requests for it would stay
  // blocked.
  EXPECT_TRUE(services_->locks->try_lock(LockSpace::kDatabaseName, "c7_shop").held());
}

// Another customer's database is treated like one that does not exist, for reading, deleting and
// resetting alike. After that the caller's own database goes through a reset and a delete, each
// with a refusal by the agent that must leave the record as it was.
TEST_F(DatabasesTest, ReadDeleteAndResetStayWithinTheCustomer) {
  auto o = owner(7);
  auto other = owner(8);
  // The password is sealed with the test key so that the stored column can be opened again after
  // each step and compared.
  auto sealed = crypto::Encrypt(test_secret_key(), "old-password");
  ASSERT_TRUE(sealed);
  auto mine = stored(o, "c7_shop", "mysql", *sealed);
  // The empty engine stands for a record without one; the read below must show it as "mysql".
  auto theirs = stored(other, "c8_shop", "", *sealed);
  const std::string their_id = std::to_string(theirs.id);

  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/databases/" + their_id},
           {"DELETE", "/databases/" + their_id},
           {"POST", "/databases/" + their_id + "/reset-password"},
           {"GET", "/databases/999999"}}) {
    SCOPED_TRACE(method + " " + path);
    // The foreign id and the unused id 999999 get the same 404, so the answer does not tell the
    // caller whether such a record exists.
    EXPECT_EQ(head(as(o.auth, method, path)), "404 database not found | Datenbank nicht gefunden");
  }
  EXPECT_EQ(head(as(o.auth, "GET", "/databases/abc")),
            "400 invalid id | ID must be a positive integer");
  EXPECT_EQ(database_calls(), std::vector<std::string>{});

  // The read: the list item, engine "mysql" for an empty one.
  auto r = admin("GET", "/databases/" + their_id);
  ASSERT_EQ(r.status, 200) << r.body;
  auto item = json_of(r)["data"].as_object();
  EXPECT_EQ(keys_of(item), (std::vector<std::string>{"id", "customer_id", "customer_name", "name", "db_user",
                                            "engine", "has_password", "created_at", "updated_at"}));
  EXPECT_EQ(text(item["customer_name"]), "Erika Muster");
  EXPECT_EQ(text(item["engine"]), "mysql");
  EXPECT_TRUE(item["has_password"].as_bool());
  EXPECT_EQ(as(o.auth, "GET", "/databases/" + std::to_string(mine.id)).status, 200);

  // A new password: the agent first, then the sealed copy.
  r = as(o.auth, "POST", "/databases/" + std::to_string(mine.id) + "/reset-password");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Passwort erfolgreich zurückgesetzt");
  auto data = json_of(r)["data"].as_object();
  const std::string password = text(data["generated_password"]);
  expect_password(password);
  EXPECT_EQ(text(data["name"]), "c7_shop");
  auto change = calls("PUT", "/api/v1/databases/c7_shop/password");
  ASSERT_EQ(change.size(), 1u);
  EXPECT_EQ(body_of(change[0]),
            (boost::json::object{{"db_user", "c7_shop"}, {"db_password", password}}));
  // The column must open to the password the agent was sent, so the server and the panel agree on
  // it.
  EXPECT_EQ(open(db::find<Database>(pool(), mine.id)->db_password_enc), password);

  // A refused change keeps the stored password.
  agent_.on("PUT", "/api/v1/databases/c7_shop/password", {.status = 500, .body = "no"});
  r = as(o.auth, "POST", "/databases/" + std::to_string(mine.id) + "/reset-password");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(text(json_of(r)["message"]), "Agent konnte das Passwort nicht ändern");
  // The password kept is the one from the first reset, not "old-password". If the new one were
  // stored before the agent accepted it, this comparison would fail.
  EXPECT_EQ(open(db::find<Database>(pool(), mine.id)->db_password_enc), password);

  // Deletion: a refusal keeps the record, a success removes it.
  agent_.on("DELETE", "/api/v1/databases/c7_shop", {.status = 500, .body = "busy"});
  r = as(o.auth, "DELETE", "/databases/" + std::to_string(mine.id));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(text(json_of(r)["message"]), "Agent konnte die Datenbank nicht löschen");
  EXPECT_TRUE(db::find<Database>(pool(), mine.id));
  agent_.on("DELETE", "/api/v1/databases/c7_shop", {.status = 200});
  r = as(o.auth, "DELETE", "/databases/" + std::to_string(mine.id));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Datenbank erfolgreich gelöscht");
  EXPECT_TRUE(json_of(r)["data"].is_null());
  EXPECT_FALSE(db::find<Database>(pool(), mine.id));
  auto drop = calls("DELETE", "/api/v1/databases/c7_shop");
  // The list still holds the refused delete, so the successful one is the second entry.
  ASSERT_EQ(drop.size(), 2u);
  EXPECT_EQ(body_of(drop[1]), (boost::json::object{{"db_user", "c7_shop"}}));
  // One event for the whole test: neither the reset nor the refused delete may add another.
  EXPECT_EQ(raised_->taken(),
            (std::vector<std::string>{"database.deleted " + std::to_string(o.customer.user_id) +
                                      " " + std::to_string(mine.id) + " c7_shop"}));
  auto audit = db::list(pool(), db::Query<models::AuditLog>().where_eq(&models::AuditLog::action,
                                                                       std::string("delete")));
  ASSERT_TRUE(audit);
  // The refused delete leaves no audit entry. The entry that remains identifies the database by
  // id, and its name is empty, unlike the one written by a create.
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ((*audit)[0].resource_id, mine.id);
  EXPECT_EQ((*audit)[0].resource_name, "");
}

// The failures of the database, sign-on, FTP and cron routes carry
// "error" and "message" only; the id's 400 and the plan gate's answers
// keep their "data": null. Every route of the four handlers in the table,
// made to fail by its caller, its id or its body.
TEST_F(DatabasesTest, FailuresCarryErrorAndMessageOnly) {
  auto o = owner(7);
  auto other = owner(8);
  auto theirs = stored(other, "c8_shop");
  // The login is made while the customer exists, and its row is deleted next, so the token stays
  // usable for requests that then find no customer.
  auto nobody = owner(9);
  // A login whose customer row is gone.
  ASSERT_TRUE(pool().exec("DELETE FROM customers WHERE id = 9"));
  const std::vector<std::string> plain{"error", "message"};

  // The answers the issue names.
  auto r = as(o.auth, "GET", "/databases/" + std::to_string(theirs.id));
  // Comparing the raw text fixes the key order as well as the absence of "data"; the second answer
  // shows the form that keeps it.
  EXPECT_EQ(r.body, R"({"error":"database not found","message":"Datenbank nicht gefunden"})");
  EXPECT_EQ(as(o.auth, "GET", "/databases/abc").body,
            R"({"data":null,"error":"invalid id","message":"ID must be a positive integer"})");

  const std::set<std::string_view> types{"DatabaseHandler", "PhpMyAdminHandler", "FTPHandler",
                                         "CronHandler"};
  size_t checked = 0;
  // The routes come from the application's own table, so a route added to one of these handlers is
  // tested here without a change to this loop.
  for (auto part : app::ApiRouteParts()) {
    for (const auto& route : part) {
      if (!types.contains(route.type) || route.chain == app::Chain::kPublic) continue;
      std::string path(route.path);
      // Placeholders become values meant to match nothing: "/databases/:id" turns into
      // "/databases/999999", and ":uid" into "nouser".
      for (std::string_view param : {":id", ":uid"})
        if (auto at = path.find(param); at != std::string::npos)
          path.replace(at, param.size(), param == ":id" ? "999999" : "nouser");
      const std::string method(route.method);
      // A lone brace is not valid JSON, so routes that read a body fail on it; GET and DELETE are
      // sent without one.
      const std::string body = method == "GET" || method == "DELETE" ? "" : "{";
      std::vector<HttpResponse> answers;
      // Administrator routes are called once with the fixture's administrator. User routes are
      // called twice, by the login without a customer and by customer 7, since the two can fail at
      // different points.
      if (route.chain == app::Chain::kAdmin) {
        answers.push_back(call(method, "/api/v1" + path, body, {{"Authorization", auth_}}));
      } else if (route.chain == app::Chain::kUser) {
        answers.push_back(as(nobody.auth, method, path, body));
        answers.push_back(as(o.auth, method, path, body));
      }
      for (const auto& a : answers) {
        SCOPED_TRACE(method + " " + path + " -> " + a.body);
        // Some routes answer these requests with success, for example a list; those say nothing
        // about the form of a failure and are not counted.
        if (a.status < 400) continue;
        ++checked;
        EXPECT_EQ(keys_of(json_of(a)), plain);
      }
    }
  }
  // Without this floor the loop would pass even if the filter matched no route or no request
  // failed.
  EXPECT_GT(checked, 40u);

  // The plan gate keeps its own form.
  ASSERT_TRUE(
      pool().exec("UPDATE packages SET perm_access_php_my_admin = false WHERE id = "
                  "(SELECT package_id FROM subscriptions WHERE id = $1)",
                  {o.sub.id}));
  auto mine = stored(o, "c7_gate");
  r = as(o.auth, "POST", "/databases/" + std::to_string(mine.id) + "/phpmyadmin-token");
  // The database belongs to the caller, so the refusal comes from the package permission switched
  // off above and not from a missing record.
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(keys_of(json_of(r)), (std::vector<std::string>{"data", "error", "message"}));
}

// The same reset and delete as for MySQL, on the PostgreSQL paths. Both names travel in the body
// there, and the reset is a POST to a fixed path instead of a PUT to one that holds the database
// name.
TEST_F(DatabasesTest, PostgresDatabasesTakeTheirOwnPaths) {
  auto o = owner(7);
  auto d = stored(o, "c7_pg", "postgres");
  auto r = admin("POST", "/databases/" + std::to_string(d.id) + "/reset-password");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string password = text(json_of(r)["data"].as_object()["generated_password"]);
  r = admin("DELETE", "/databases/" + std::to_string(d.id));
  ASSERT_EQ(r.status, 200) << r.body;
  auto seen = agent_.calls();
  // The record was stored directly, so the agent's whole list is just these two calls and can be
  // indexed without a filter.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method + " " + seen[0].path, "POST /api/v1/databases/pg/reset-password");
  EXPECT_EQ(body_of(seen[0]),
            (boost::json::object{{"db_user", "c7_pg"}, {"db_password", password}}));
  EXPECT_EQ(seen[1].method + " " + seen[1].path, "DELETE /api/v1/databases/pg");
  EXPECT_EQ(body_of(seen[1]), (boost::json::object{{"db_name", "c7_pg"}, {"db_user", "c7_pg"}}));
}

// The record has no server of its own and the customer has no site, so nothing leads to a server.
// Both operations must then leave the row and its password alone, since a change in the panel
// would have no counterpart on a server.
TEST_F(DatabasesTest, WithoutAServerDeleteAndResetChangeNothing) {
  auto o = owner(7, false);
  auto sealed = crypto::Encrypt(test_secret_key(), "old-password");
  ASSERT_TRUE(sealed);
  auto d = stored(o, "c7_shop", "mysql", *sealed);
  const std::string id = std::to_string(d.id);
  EXPECT_EQ(head(admin("DELETE", "/databases/" + id)),
            "502 no server | Kein Server für diese Datenbank gefunden");
  EXPECT_EQ(head(as(o.auth, "POST", "/databases/" + id + "/reset-password")),
            "502 no server | Kein Server für diese Datenbank gefunden");
  auto row = db::find<Database>(pool(), d.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(open(row->db_password_enc), "old-password");
  EXPECT_EQ(database_calls(), std::vector<std::string>{});

  // Its own server, when it has one, even an inactive one: the resolver's
  // refusal is the answer.
  ASSERT_TRUE(pool().exec("UPDATE databases SET server_id = $1", {web_.id}));
  // The record now names a server, but an inactive one. The message changes from "Kein Server" to
  // "Server nicht erreichbar", which shows that the server was found and then refused.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false"));
  auto r = admin("DELETE", "/databases/" + id);
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Server nicht erreichbar");
  EXPECT_TRUE(db::find<Database>(pool(), d.id));
}

// --- the record rules on their own --------------------------------------------------

TEST(DatabaseRules, Engines) {
  // Blank input falls back to "mysql", outer whitespace and letter case are ignored, and anything
  // else must match a known name. An inner space is not removed, so "my sql" is refused, and so is
  // "pg", although the agent's paths use that word.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"", "mysql"},           {"  ", "mysql"},          {"mysql", "mysql"},
      {" MariaDB\t", "mysql"}, {"postgres", "postgres"}, {"PostgreSQL", "postgres"},
      {"PGSQL", "postgres"},   {"oracle", std::nullopt}, {"my sql", std::nullopt},
      {"pg", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(handlers::normalizeDBEngine(in), want) << in;
}

TEST(DatabaseRules, NamesAreCutToTheServersLimits) {
  EXPECT_EQ(handlers::databaseName(7, "shop", "mysql"), "c7_shop");
  EXPECT_EQ(handlers::databaseName(7, "shop", "postgres"), "c7_shop");
  const uint64_t big = 18446744073709551615ull;  // 20 digits
  // With the last letter added the suffix has 48 characters, the longest the create accepts. The
  // prefix takes 22 bytes: "c", 20 digits and the underscore. That makes 70 bytes, cut to 64 for
  // MySQL and 63 for PostgreSQL.
  const std::string suffix(47, 'a');
  const std::string full = "c18446744073709551615_" + suffix + "b";  // 70 bytes
  EXPECT_EQ(handlers::databaseName(big, suffix + "b", "mysql"), full.substr(0, 64));
  EXPECT_EQ(handlers::databaseName(big, suffix + "b", "postgres"), full.substr(0, 63));
  // Two suffixes that differ beyond the cut give one name.
  EXPECT_EQ(handlers::databaseName(big, suffix + "x", "mysql"),
            handlers::databaseName(big, suffix + "y", "mysql"));
}

// The limits are read through the subscription to its package; the three different values 5, 6 and
// 7 would expose a mix-up between the columns.
TEST_F(DatabasesTest, LimitsOfASubscriptionComeFromItsPackage) {
  auto o = owner(
      7, false,
      {.max_db_connections = 5, .max_db_queries_per_hour = 6, .max_db_statement_timeout_ms = 7});
  auto limits = handlers::dbLimitsForSubscription(pool(), o.sub.id);
  ASSERT_TRUE(limits) << limits.error().message();
  EXPECT_EQ(limits->MaxDBConnections, 5);
  EXPECT_EQ(limits->MaxDBQueriesPerHour, 6);
  EXPECT_EQ(limits->MaxDBStatementTimeoutMs, 7);
  EXPECT_TRUE(limits->any());
  // Id 0 and an id with no row are not errors: the lookup succeeds with limits for which any() is
  // false, the same as a package that sets none.
  for (uint64_t none : {uint64_t{0}, uint64_t{999999}}) {
    auto zero = handlers::dbLimitsForSubscription(pool(), none);
    ASSERT_TRUE(zero) << zero.error().message();
    EXPECT_FALSE(zero->any()) << none;
  }
}

// --- what an agent answers past its bounds, or too late -------------------------

constexpr uint64_t kHundredMiB = uint64_t{100} << 20;
// "…(cut)" ends a text cut at the bound of what it carries of an answer.
const std::string kCutMark = "…(cut)";

// The agent sends about 100 MiB, first with a failure and then with a success. The failure's text
// is kept up to a bound and must be the same in the answer and the log; the success needs no body
// at all, so its length must not spoil the create.
TEST_F(DatabasesTest, AHugeAgentAnswerIsCutInTheAnswerAndTheLogAndAnUnreadOneIsSuccess) {
  auto o = owner(7);
  agent_.on("POST", "/api/v1/databases",
            {.status = 500, .stream = filled_body(R"({"error": ")", kHundredMiB, 'z', R"("})")});
  auto r = as(o.auth, "POST", "/databases", R"({"name_suffix":"huge"})");
  ASSERT_EQ(r.status, 502);
  // This local variable hides the head() helper used by the other tests, so the status is checked
  // directly here.
  const std::string head = "agent: request POST /api/v1/databases returned HTTP 500: ";
  const std::string error = text(json_of(r)["error"]);
  EXPECT_TRUE(error.starts_with(head + R"({"error": "zzzz)")) << error.substr(0, 200);
  // The text ends in the filler and the mark, so the closing quote and brace of the agent's body
  // were cut away.
  EXPECT_TRUE(error.ends_with("z" + kCutMark)) << error.substr(error.size() - 50);
  // 57 bytes of introduction, 4096 bytes of the agent's body and 8 bytes of mark (the ellipsis
  // takes 3 in UTF-8) make 4161.
  EXPECT_EQ(error.size(), head.size() + 4096 + kCutMark.size());
  EXPECT_EQ(text(json_of(r)["message"]), "Agent konnte die Datenbank nicht anlegen");
  auto logged = logs_.with_msg("agent create database failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["error"].as_string(), error);
  // The bound leaves room for the 4161 bytes of error and the line's other fields, while a line
  // that carried the uncut body would be far over it.
  for (const auto& line : logs_.lines()) EXPECT_LT(line.size(), 8192u) << line.substr(0, 200);
  EXPECT_EQ(database_count(), 0);
  EXPECT_TRUE(calls("DELETE", "/api/v1/databases").empty());
  // An answer is no unknown outcome, however long.
  EXPECT_TRUE(logs_.with_msg("agent outcome unknown").empty());

  // The create does not read the agent's success: made and stored.
  agent_.on("POST", "/api/v1/databases",
            {.stream = filled_body(R"({"data": ")", kHundredMiB, 'z', R"("})")});
  r = as(o.auth, "POST", "/databases", R"({"name_suffix":"huge"})");
  ASSERT_EQ(r.status, 201) << r.body.substr(0, 300);
  auto row = db::first(pool(), db::Query<Database>());
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->name, "c7_huge");
  EXPECT_EQ(row->server_id.value_or(0), web_.id);
}

// Agent calls that end at a short limit.
class DatabasesLateAgentTest : public DatabasesTest {
 protected:
  // The base version must run too, as it connects the event log the fixture reads. The limit of
  // 300 ms lies well under the 3 s delays used below, so those calls run out of time before the
  // agent answers.
  void configure(config::Config& cfg) override {
    DatabasesTest::configure(cfg);
    agent_call_limit(std::chrono::milliseconds(300));
  }
};

// When the time runs out, the panel cannot know whether the agent made the database. It must
// neither store it, nor delete it, nor send the call again, but write a warning that names what to
// look for and where.
TEST_F(DatabasesLateAgentTest, ACreateAnsweredAfterTheLimitIsNamedAndNeverUndone) {
  auto o = owner(7);
  agent_.on("POST", "/api/v1/databases", {.delay = std::chrono::seconds(3)});
  auto r = as(o.auth, "POST", "/databases", R"({"name_suffix":"late1"})");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Agent konnte die Datenbank nicht anlegen");
  auto warned = logs_.with_msg("agent outcome unknown");
  // The fields give the object's kind and name, the server, the agent's address and the call,
  // which is enough to check by hand whether the database exists.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"].as_string(), "WARN");
  EXPECT_EQ(warned[0]["kind"].as_string(), "database");
  EXPECT_EQ(warned[0]["name"].as_string(), "c7_late1");
  EXPECT_EQ(warned[0]["server_id"].as_int64(), static_cast<int64_t>(web_.id));
  EXPECT_EQ(warned[0]["agent"].as_string(), agent_.url());
  EXPECT_EQ(warned[0]["call"].as_string(), "POST /api/v1/databases");
  EXPECT_EQ(database_count(), 0);
  EXPECT_TRUE(calls("DELETE", "/api/v1/databases").empty());
  EXPECT_EQ(calls("POST", "/api/v1/databases").size(), 1u);  // not sent again

  // A login of a stored database: the same.
  auto d = stored(o, "c7_shop");
  agent_.on("POST", "/api/v1/databases/c7_shop/users", {.delay = std::chrono::seconds(3)});
  r = as(o.auth, "POST", "/databases/" + std::to_string(d.id) + "/users",
         R"({"username":"c7_ro","password":"p","grants":[]})");
  EXPECT_EQ(r.status, 502) << r.body;
  warned = logs_.with_msg("agent outcome unknown");
  // The log keeps earlier lines, so the count goes from 1 to 2 and the new warning is at index 1.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[1]["kind"].as_string(), "database user");
  EXPECT_EQ(warned[1]["name"].as_string(), "c7_ro");
  EXPECT_EQ(warned[1]["agent"].as_string(), agent_.url());
  EXPECT_TRUE(calls("DELETE", "/api/v1/databases").empty());

  // A refusal in time is a known outcome.
  agent_.on("POST", "/api/v1/databases", {.status = 500, .body = R"({"error":"disk full"})"});
  r = as(o.auth, "POST", "/databases", R"({"name_suffix":"late2"})");
  EXPECT_EQ(r.status, 502) << r.body;
  // The 500 came back before the limit, so the count stays at 2: an error the agent reports itself
  // needs no such warning.
  EXPECT_EQ(logs_.with_msg("agent outcome unknown").size(), 2u);
}

}  // namespace
}  // namespace zorvik::testing
