// Conformance of the database endpoints against the stand-in agent.

#include <gtest/gtest.h>

#include <cstring>

#include "agent/database_endpoints.h"
#include "conformance.h"
#include "support/gzip.h"

namespace zorvik::agent {
namespace {

using conformance::answer;
using conformance::data;
using conformance::Harness;
using conformance::kBg;
using conformance::shown;

// Covers the database calls in two ways. Plain JSON calls are rows for a Harness, which compare
// the request and the decoded outcome as text. Dump transfers carry gzip, multipart or streamed
// bytes, so their tests start a StandInAgent, set replies with on, make the call and then inspect
// the recorded requests through calls. In those tests the agent is declared before the client
// built by clientFor, so it is destroyed after it. The gzip source is also tested alone, drained
// by pullAll.
constexpr auto kLongClient = Client::Which::kLong;

// A null in place of the database list must come out as an empty list, so callers need no separate
// case for it. Creation, by contrast, sends empty members rather than dropping them, which leaves
// it to the agent to judge a blank name.
TEST(DatabaseEndpoints, Databases) {
  Harness h;
  h.check({
      {.name = "ListDatabases",
       .run = [](const Client& c) { return shown(ListDatabases(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/databases",
       .reply = data(R"(["shop","blog"])"),
       .result = R"(["shop","blog"])"},
      {.name = "ListDatabases with data null",
       .run = [](const Client& c) { return shown(ListDatabases(c, kBg)); },
       .method = "GET",
       .target = "/api/v1/databases",
       .reply = data("null"),
       .result = "[]"},
      {.name = "CreateDatabase",
       .run =
           [](const Client& c) {
             // The password is the three characters p"w. In the expected raw string the quote has
             // a backslash before it, so the row fails if the value is pasted into the JSON
             // unescaped.
             return shown(CreateDatabase(
                 c, kBg, {.db_name = "shop", .db_user = "shop_u", .db_password = "p\"w"}));
           },
       .method = "POST",
       .target = "/api/v1/databases",
       .body = R"({"db_name":"shop","db_user":"shop_u","db_password":"p\"w"})"},
      {.name = "CreateDatabase sends empty members",
       .run = [](const Client& c) { return shown(CreateDatabase(c, kBg, {})); },
       .method = "POST",
       .target = "/api/v1/databases",
       .body = R"({"db_name":"","db_user":"","db_password":""})"},
      {.name = "DeleteDatabase with a body on DELETE",
       .run = [](const Client& c) { return shown(DeleteDatabase(c, kBg, "my db/x", "u1")); },
       .method = "DELETE",
       .target = "/api/v1/databases/my%20db%2Fx",
       .body = R"({"db_user":"u1"})"},
      {.name = "ChangeDatabasePassword",
       .run =
           [](const Client& c) {
             // The question mark in the name must become %3F. Left bare, it would start the query
             // string, and the path would end at "shop" with the /password part lost to the query.
             return shown(ChangeDatabasePassword(c, kBg, "shop?x", "u1", "s3cret"));
           },
       .method = "PUT",
       .target = "/api/v1/databases/shop%3Fx/password",
       .body = R"({"db_user":"u1","db_password":"s3cret"})"},
      {.name = "CreatePGDatabase",
       .run =
           [](const Client& c) {
             // The PostgreSQL calls use fixed paths and carry names in the body. DeletePGDatabase
             // therefore needs no escaping and sends db_name itself, whereas DeleteDatabase puts
             // the name in the path and only the user in the body.
             return shown(CreatePGDatabase(
                 c, kBg, {.db_name = "pg1", .db_user = "pgu", .db_password = "x"}));
           },
       .method = "POST",
       .target = "/api/v1/databases/pg",
       .body = R"({"db_name":"pg1","db_user":"pgu","db_password":"x"})"},
      {.name = "DeletePGDatabase",
       .run = [](const Client& c) { return shown(DeletePGDatabase(c, kBg, "pg1", "pgu")); },
       .method = "DELETE",
       .target = "/api/v1/databases/pg",
       .body = R"({"db_name":"pg1","db_user":"pgu"})"},
      {.name = "ChangePGDatabasePassword names the user alone",
       .run = [](const Client& c) { return shown(ChangePGDatabasePassword(c, kBg, "pgu", "n")); },
       .method = "POST",
       .target = "/api/v1/databases/pg/reset-password",
       .body = R"({"db_user":"pgu","db_password":"n"})"},
  });
}

// Listing users differs from listing databases: a reply without data gives "null", no list at all,
// rather than "[]". Within a user, missing or null grants do become an empty list and unknown
// members such as "extra" are ignored. The DeleteDBUser rows fix query encoding, where a space is
// a plus sign and "a b&c=d" becomes a+b%26c%3Dd, while in the path a space is %20. An empty host
// still sends "?host=".
TEST(DatabaseEndpoints, Users) {
  Harness h;
  h.check({
      {.name = "SetDBUserLimits with zero limits",
       .run =
           [](const Client& c) {
             // Limits left at zero are still written as 0, so the agent receives the full set each
             // time and cannot mistake a zero for a member that was not sent.
             return shown(
                 SetDBUserLimits(c, kBg, {.engine = "mysql", .username = "u1", .host = "%"}));
           },
       .method = "POST",
       .target = "/api/v1/databases/user-limits",
       .body = R"({"engine":"mysql","username":"u1","host":"%","max_connections":0,)"
               R"("max_queries_per_hour":0,"statement_timeout_ms":0})"},
      {.name = "SetDBUserLimits",
       .run =
           [](const Client& c) {
             return shown(SetDBUserLimits(c, kBg,
                                          {.engine = "postgres",
                                           .username = "u2",
                                           .host = "localhost",
                                           .max_connections = 5,
                                           .max_queries_per_hour = 1000,
                                           .statement_timeout_ms = 30000}));
           },
       .method = "POST",
       .target = "/api/v1/databases/user-limits",
       .body = R"({"engine":"postgres","username":"u2","host":"localhost","max_connections":5,)"
               R"("max_queries_per_hour":1000,"statement_timeout_ms":30000})"},
      {.name = "ListDBUsers",
       .run = [](const Client& c) { return shown(ListDBUsers(c, kBg, "shop")); },
       .method = "GET",
       .target = "/api/v1/databases/shop/users",
       .reply = data(R"([{"username":"ro","host":"%","grants":["SELECT"],"extra":1},)"
                     R"({"username":"x","host":"localhost","grants":null},{"username":"y"}])"),
       .result = R"([{"username":"ro","host":"%","grants":["SELECT"]},)"
                 R"({"username":"x","host":"localhost","grants":[]},)"
                 R"({"username":"y","host":"","grants":[]}])"},
      {.name = "ListDBUsers without a list is none",
       .run = [](const Client& c) { return shown(ListDBUsers(c, kBg, "shop")); },
       .method = "GET",
       .target = "/api/v1/databases/shop/users",
       .result = "null"},
      {.name = "CreateDBUser without grants sends null",
       .run =
           [](const Client& c) {
             // Grants are optional, and leaving them unset sends null instead of dropping the
             // member. The next row sends [] for a list that is present but empty, so the agent
             // can tell the two apart.
             return shown(
                 CreateDBUser(c, kBg, "shop", {.username = "ro", .password = "pw", .host = "%"}));
           },
       .method = "POST",
       .target = "/api/v1/databases/shop/users",
       .body = R"({"username":"ro","password":"pw","host":"%","grants":null})"},
      {.name = "CreateDBUser with an empty list sends []",
       .run =
           [](const Client& c) {
             return shown(CreateDBUser(c, kBg, "shop",
                                       {.username = "ro",
                                        .password = "pw",
                                        .host = "%",
                                        .grants = std::vector<std::string>{}}));
           },
       .method = "POST",
       .target = "/api/v1/databases/shop/users",
       .body = R"({"username":"ro","password":"pw","host":"%","grants":[]})"},
      {.name = "UpdateDBUserGrants escapes both segments",
       .run =
           [](const Client& c) {
             // The slash in the user name becomes %2F and the space %20, which keeps "a/b c" one
             // segment. A bare slash would address a different path below users.
             return shown(UpdateDBUserGrants(
                 c, kBg, "shop", "a/b c",
                 {.host = "%", .grants = std::vector<std::string>{"SELECT", "INSERT"}}));
           },
       .method = "PUT",
       .target = "/api/v1/databases/shop/users/a%2Fb%20c",
       .body = R"({"host":"%","grants":["SELECT","INSERT"]})"},
      {.name = "UpdateDBUserGrants without a list sends null",
       .run =
           [](const Client& c) {
             return shown(UpdateDBUserGrants(c, kBg, "shop", "ro", {.host = "localhost"}));
           },
       .method = "PUT",
       .target = "/api/v1/databases/shop/users/ro",
       .body = R"({"host":"localhost","grants":null})"},
      {.name = "DeleteDBUser with host %",
       .run = [](const Client& c) { return shown(DeleteDBUser(c, kBg, "shop", "ro", "%")); },
       .method = "DELETE",
       .target = "/api/v1/databases/shop/users/ro?host=%25"},
      {.name = "DeleteDBUser with an empty host",
       .run = [](const Client& c) { return shown(DeleteDBUser(c, kBg, "shop", "ro", "")); },
       .method = "DELETE",
       .target = "/api/v1/databases/shop/users/ro?host="},
      {.name = "DeleteDBUser with a host that looks like more query",
       .run = [](const Client& c) { return shown(DeleteDBUser(c, kBg, "shop", "r o", "a b&c=d")); },
       .method = "DELETE",
       .target = "/api/v1/databases/shop/users/r%20o?host=a+b%26c%3Dd"},
      {.name = "ResetDBUserPassword",
       .run =
           [](const Client& c) {
             // The host travels in the body here, so "%" stays as it is; in DeleteDBUser the same
             // host is a query value and has to be written %25.
             return shown(
                 ResetDBUserPassword(c, kBg, "shop", "ro", {.host = "%", .password = "np"}));
           },
       .method = "POST",
       .target = "/api/v1/databases/shop/users/ro/password",
       .body = R"({"host":"%","password":"np"})"},
  });
}

// The sign-on rows leave the client at its default, while both SSH imports expect the long one.
// The 404 row shows that an agent's error body is copied into the message verbatim, JSON and
// trailing newline included, and is not parsed.
TEST(DatabaseEndpoints, SignOnAndSSHImport) {
  Harness h;
  h.check({
      {.name = "CreatePhpMyAdminSSOUser",
       .run = [](const Client& c) { return shown(CreatePhpMyAdminSSOUser(c, kBg, "shop")); },
       .method = "POST",
       .target = "/api/v1/databases/phpmyadmin-sso-user",
       .body = R"({"db_name":"shop"})",
       .reply = data(R"({"username":"sso_1","password":"pw","expires_at":"2026-12-15T08:05:00Z"})"),
       .result = R"({"username":"sso_1","password":"pw","expires_at":"2026-12-15T08:05:00Z"})"},
      {.name = "CreatePhpMyAdminSSOUser with an agent error",
       .run = [](const Client& c) { return shown(CreatePhpMyAdminSSOUser(c, kBg, "shop")); },
       .method = "POST",
       .target = "/api/v1/databases/phpmyadmin-sso-user",
       .body = R"({"db_name":"shop"})",
       .reply = answer(404, "{\"error\":\"no such database\"}\n"),
       .result = "agent: request POST /api/v1/databases/phpmyadmin-sso-user returned HTTP 404: "
                 "{\"error\":\"no such database\"}\n",
       .ok = false},
      {.name = "WriteSignonToken",
       .run =
           [](const Client& c) {
             // The data argument is JSON text but is sent as a string, not as a nested object. Its
             // inner quotes are therefore escaped once more in the expected body.
             return shown(WriteSignonToken(c, kBg, "tok123", R"({"user":"sso_1"})"));
           },
       .method = "POST",
       .target = "/api/v1/databases/phpmyadmin-signon-token",
       .body = R"({"token":"tok123","data":"{\"user\":\"sso_1\"}"})"},
      {.name = "DeletePhpMyAdminSSOUser",
       .run = [](const Client& c) { return shown(DeletePhpMyAdminSSOUser(c, kBg, "sso/1")); },
       .method = "DELETE",
       .target = "/api/v1/databases/phpmyadmin-sso-user/sso%2F1"},
      {.name = "ImportDatabaseViaSSH leaves out empty members",
       .run =
           [](const Client& c) {
             // Port, password and key are unset and must be absent. A port sent as 0 would fail
             // this row, so zero counts as "not given" here, unlike the zero limits of
             // SetDBUserLimits.
             return shown(ImportDatabaseViaSSH(
                 c, kBg, {.db_name = "shop", .source_host = "old.example", .source_user = "root"}));
           },
       .method = "POST",
       .target = "/api/v1/databases/import-ssh",
       .body = R"({"db_name":"shop","source_host":"old.example","source_user":"root"})",
       .client = kLongClient},
      {.name = "ImportDatabaseViaSSH with every member",
       .run =
           [](const Client& c) {
             return shown(ImportDatabaseViaSSH(c, kBg,
                                               {.db_name = "shop",
                                                .source_host = "old.example",
                                                .source_port = 2222,
                                                .source_user = "root",
                                                .ssh_password = "pw",
                                                .ssh_key_b64 = "a2V5"}));
           },
       .method = "POST",
       .target = "/api/v1/databases/import-ssh",
       .body = R"({"db_name":"shop","source_host":"old.example","source_port":2222,)"
               R"("source_user":"root","ssh_password":"pw","ssh_key_b64":"a2V5"})",
       .client = kLongClient},
  });
}

std::shared_ptr<Client> clientFor(const testing::StandInAgent& agent) {
  return conformance::quietClient(agent.url());
}

// Drains a body source in reads of at most step bytes. The source reports how many bytes it wrote,
// and 0 means the end, so step must be above zero. On an error the test is marked failed and the
// bytes gathered so far are returned.
std::string pullAll(BodySource src, size_t step) {
  std::string out;
  std::vector<char> buf(step);
  for (;;) {
    auto n = src(buf.data(), buf.size());
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns a string. The explicit check on the next line ends the loop instead.
    EXPECT_TRUE(n) << n.error().message();
    if (!n || *n == 0) return out;
    // Only the first *n bytes are fresh. A read may fill less than the buffer, and the rest still
    // holds data from an earlier round.
    out.append(buf.data(), *n);
  }
}

TEST(DatabaseDumpImport, GzipSourceRoundTrips) {
  std::string dump;
  // The numbers differ from line to line (0, 7919, 15838 and so on), so the dump is repetitive but
  // not one line copied over. The largest product, 39999 * 7919 = 316752081, fits a 32-bit int.
  for (int i = 0; i < 40000; ++i)
    dump += "INSERT INTO t VALUES (" + std::to_string(i * 7919) + ");\n";
  // One byte at a time forces the source to stop and resume at each output byte, 17 gives uneven
  // cuts, and 65536 allows large reads. The decompressed result must not depend on the step.
  for (size_t step : {size_t{1}, size_t{17}, size_t{65536}}) {
    SCOPED_TRACE(step);
    std::string gz = pullAll(gzipSource(dump), step);
    // The round trip alone would also pass for a gzip stream that merely stores its input, so the
    // size bound proves that the data is really compressed.
    EXPECT_LT(gz.size(), dump.size() / 3);
    EXPECT_EQ(testing::Gunzip(gz), dump);
  }
  // With no input the source must still produce a stream that decompresses to nothing.
  EXPECT_EQ(testing::Gunzip(pullAll(gzipSource(""), 7)), "");
}

// Imports two dumps through one client and then reads back both recorded requests. The name
// appears twice in different forms: escaped in the path as shop%20db, and plain in the part's
// filename as "shop db.sql.gz".
TEST(DatabaseDumpImport, OneGzipPartNamedAfterTheDatabase) {
  testing::StandInAgent agent;
  auto c = clientFor(agent);
  std::string dump = "CREATE TABLE t (a int);\n" + std::string(200000, 'x');
  ASSERT_TRUE(ImportDatabaseDump(*c, kBg, "shop db", dump));
  ASSERT_TRUE(ImportDatabaseDump(*c, kBg, "empty", ""));
  auto calls = agent.calls();
  // Must be an ASSERT, since the lines below index calls[0] and calls[1].
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].target, "/api/v1/databases/shop%20db/import");
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer tok");
  // Only the prefix is compared, because the boundary that follows is not a value the test sets.
  // The parts are split out by parts() below.
  EXPECT_TRUE(calls[0].header("Content-Type").starts_with("multipart/form-data; boundary="));
  auto parts = calls[0].parts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].filename, "shop db.sql.gz");
  EXPECT_EQ(testing::Gunzip(parts[0].body), dump);

  // An empty dump is still a valid, empty gzip stream.
  auto empty = calls[1].parts();
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].filename, "empty.sql.gz");
  // Tells an empty gzip stream, which still has a header and trailer, from a part with no bytes at
  // all.
  EXPECT_FALSE(empty[0].body.empty());
  EXPECT_EQ(testing::Gunzip(empty[0].body), "");
  // Sent once on the long-operation client: a new connection each time.
  EXPECT_NE(calls[0].connection, calls[1].connection);
}

// Walks through three stages at which an import can fail, each with its own message prefix: the
// agent answers with an error, the connection is refused, or the request cannot be built. Callers
// can tell from the prefix how far the import got.
TEST(DatabaseDumpImport, Failures) {
  testing::StandInAgent agent;
  agent.on("POST", "/api/v1/databases/shop/import", {.status = 422, .body = "bad dump\n"});
  auto c = clientFor(agent);
  auto st = ImportDatabaseDump(*c, kBg, "shop", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agent: database import returned HTTP 422: bad dump\n");
  // The count is taken after the 422, so a second attempt at the same import would show up here as
  // a second call.
  EXPECT_EQ(agent.calls().size(), 1u) << "no retry";

  testing::RefusingPort port;
  auto refused = NewClient(port.url(), "tok", "");
  st = ImportDatabaseDump(*refused, kBg, "shop", "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("agent: database import request: "))
      << st.error().message();
  // The added message prefix must not hide the kind of error: it still has to be recognisable as a
  // failure to connect.
  EXPECT_TRUE(isDialError(st.error()));

  // The space in the host makes the URL invalid, so the call fails while building the request,
  // before any connection is tried.
  auto bad = NewClient("https://bad host", "tok", "");
  st = ImportDatabaseDump(*bad, kBg, "shop", "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("agent: build import request: "))
      << st.error().message();
}

// An export either returns a stream or fails at the call itself. The status is judged before the
// stream is handed over, so a 404 body ends up in the error message and is never read as dump
// data.
TEST(DatabaseDumpExport, StreamOrError) {
  testing::StandInAgent agent;
  std::string dump(300 * 1024, '\0');
  // Since 13 is odd, i * 13 runs through all 256 byte values before repeating (0, 13, 26, and at i
  // = 20, 260 - 256 = 4). Zero bytes and newlines are thus included, and text handling along the
  // way would corrupt the comparison.
  for (size_t i = 0; i < dump.size(); ++i) dump[i] = static_cast<char>(i * 13);
  agent.on("POST", "/api/v1/databases/shop/export",
           {.body = dump, .content_type = "application/sql"});
  agent.on("POST", "/api/v1/databases/empty/export", {.body = ""});
  agent.on("POST", "/api/v1/databases/gone/export", {.status = 404, .body = "no such db\n"});
  auto c = clientFor(agent);

  auto s = ExportDatabaseDump(*c, kBg, "shop");
  ASSERT_TRUE(s) << s.error().message();
  auto got = (*s)->readAll();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, dump);
  (*s)->close();

  auto e = ExportDatabaseDump(*c, kBg, "empty");
  // An empty dump with a success status is a valid stream that reads as "", not an error.
  ASSERT_TRUE(e) << e.error().message();
  auto none = (*e)->readAll();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  auto g = ExportDatabaseDump(*c, kBg, "gone");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "agent: database export returned HTTP 404: no such db\n");

  auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].target, "/api/v1/databases/shop/export");
  // The export is a POST without a body, and no Content-Type may be announced for it.
  EXPECT_EQ(calls[0].body, "");
  EXPECT_FALSE(calls[0].has_header("Content-Type"));
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer tok");

  testing::RefusingPort port;
  auto refused = NewClient(port.url(), "tok", "");
  auto r = ExportDatabaseDump(*refused, kBg, "a/b");
  ASSERT_FALSE(r);
  // The rest of the message comes from the failed connection, so the test pins the prefix and
  // prints the whole text on a mismatch.
  EXPECT_TRUE(r.error().message().starts_with("agent: database export request: "))
      << r.error().message();
}

TEST(DatabaseDumpExport, NameIsOneSegment) {
  testing::StandInAgent agent;
  auto c = clientFor(agent);
  // Dots followed by a slash are accepted, because escaping the slash gives ..%2Fx%20y, a single
  // segment that is not a parent reference. The bare ".." in the next test has nothing to escape
  // and is refused.
  auto s = ExportDatabaseDump(*c, kBg, "../x y");
  ASSERT_TRUE(s) << s.error().message();
  (*s)->close();
  auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "/api/v1/databases/..%2Fx%20y/export");
}

// A name that would collapse the path ("", ".", "..") is refused before
// anything is sent: the transport would otherwise send another endpoint's path.
TEST(DatabaseDumpTransfers, PathCollapsingNamesAreRefused) {
  testing::StandInAgent agent;
  auto c = clientFor(agent);
  // Both directions are tried for each name, so export and import must apply the same check. The
  // wording "cannot be" separates this refusal from a transport or status error.
  for (std::string_view name : {"", ".", ".."}) {
    auto s = ExportDatabaseDump(*c, kBg, name);
    ASSERT_FALSE(s) << name;
    EXPECT_NE(s.error().message().find("cannot be"), std::string::npos) << s.error().message();
    auto st = ImportDatabaseDump(*c, kBg, name, "SELECT 1;");
    ASSERT_FALSE(st) << name;
    EXPECT_NE(st.error().message().find("cannot be"), std::string::npos) << st.error().message();
  }
  // Checked after the loop, so it covers all six calls: three names, each exported and imported,
  // and not one request recorded.
  EXPECT_TRUE(agent.calls().empty());
}

}  // namespace
}  // namespace zorvik::agent
