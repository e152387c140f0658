// What the WordPress and Joomla toolkits do alike, by tables over both:
// server paths of the tools held to the site's home before any agent is
// asked, the count refresh a list leaves behind (the page's servers in one
// statement, each row read by one refresh at a time), the database an install records and its same-path check over
// live rows only, an installation with copies kept, a staging row that
// cannot be deleted answered as the failure it is, and the start-up
// fix-up of installs a stop cut off.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "db/record.h"
#include "handlers/cms/install_list.h"
#include "handlers/cms/toolkit.h"
#include "models/apps.h"
#include "models/fixups.h"
#include "joomla_fixture.h"
#include "support/statement_calls.h"

namespace zorvik::testing {
namespace {

using models::JoomlaInstallation;
using models::WordPressInstallation;

enum class Kit { kWordPress, kJoomla };
// The result is used both as the route segment and as the label in failure output, so it has to
// stay the spelling of the URL.
const char* name(Kit k) { return k == Kit::kWordPress ? "wordpress" : "joomla"; }

class ToolkitCoreTest : public JoomlaFixture {
 protected:
  // A staging copy at "/" of the parent's site, served at host.
  template <class Row>
  uint64_t copy(const Owner& o, uint64_t parent, const std::string& host) {
    // Names just the fields that both row types have, so one initializer serves either type; the
    // path field differs and is set afterwards.
    Row r{.site_id = o.site.id,
          .subscription_id = o.sub.id,
          .customer_id = o.customer.id,
          .site_url = "https://" + host,
          .status = "active",
          .staging_of_id = parent,
          .staging_path = "/var/www/customers/" + o.site.linux_username + "/staging_" + host,
          .staging_domain = host,
          .staging_nginx_config = "/etc/nginx/" + host + ".conf"};
    // With if constexpr the branch not taken is never instantiated, so the field name of the other
    // toolkit need not exist in Row.
    if constexpr (std::is_same_v<Row, WordPressInstallation>) r.wp_path = "/";
    else r.joomla_path = "/";
    // The insert fills in r.id, which the callers use to build routes. A failed insert is reported
    // but does not stop the calling test.
    auto st = db::insert(pool(), r);
    EXPECT_TRUE(st) << st.error().message();
    return r.id;
  }
  // Turns the run-time Kit into the compile-time row type the template needs.
  uint64_t copy(Kit k, const Owner& o, uint64_t parent, const std::string& host) {
    return k == Kit::kWordPress ? copy<WordPressInstallation>(o, parent, host)
                                : copy<JoomlaInstallation>(o, parent, host);
  }
  // A live installation of the toolkit at path and, when asked, a staging
  // copy of it at "/" of the same site; their ids.
  struct Pair {
    // copy stays 0 when no staging copy was asked for.
    uint64_t live = 0, copy = 0;
  };
  // The copy's host is fixed to "keep.c5.example", the one value the delete trigger of the 500
  // test looks for; changing it here would let that deletion succeed.
  Pair installs(Kit k, const Owner& o, std::string path, bool with_copy) {
    Pair out;
    out.live = k == Kit::kWordPress ? installed(o, path).id : joomla(o, path).id;
    if (with_copy) out.copy = copy(k, o, out.live, "keep.c5.example");
    return out;
  }
  // Both kinds of owner take the same ids, so a test can loop over the kits and change nothing but
  // the numbers.
  Owner kowner(Kit k, uint64_t id, uint64_t site_id) {
    return k == Kit::kWordPress ? owner(id, site_id) : jowner(id, site_id);
  }
  static std::string route(Kit k, uint64_t id) {
    return std::string("/") + name(k) + "/" + std::to_string(id);
  }
  // A table name cannot be a bound parameter, hence one whole statement per toolkit. A failed
  // query gives -1, which no expected count can equal.
  int64_t rows(Kit k) {
    auto n = pool().exec(k == Kit::kWordPress
                             ? db::Sql("SELECT count(*) FROM wordpress_installations")
                             : db::Sql("SELECT count(*) FROM joomla_installations"));
    EXPECT_TRUE(n) << n.error().message();
    return n ? n->get<int64_t>(0, 0) : -1;
  }
  // Gives 1 while the row exists and 0 once it is gone, with -1 again for a failed query.
  int64_t rows(Kit k, uint64_t id) {
    auto n = pool().exec(k == Kit::kWordPress
                             ? db::Sql("SELECT count(*) FROM wordpress_installations WHERE id = $1")
                             : db::Sql("SELECT count(*) FROM joomla_installations WHERE id = $1"),
                         {id});
    EXPECT_TRUE(n) << n.error().message();
    return n ? n->get<int64_t>(0, 0) : -1;
  }
};

TEST_F(ToolkitCoreTest, ServerPathsOutsideTheSiteHomeAreRefusedBeforeTheAgentLookup) {
  auto wo = owner(5, 12);
  auto w = installed(wo, "/");
  auto jo = jowner(6, 13);
  auto j = joomla(jo, "/");
  const std::string wp_home = "/var/www/customers/web_5_abcd/";
  // message is what follows the bar in head(): empty for the WordPress tools, a German text for
  // Joomla. home ends in a slash, so a file name can be appended directly.
  struct Tool {
    Kit kit;
    std::string path, key, message;
    uint64_t id;
    std::string home;
  };
  const std::vector<Tool> tools = {
      {Kit::kWordPress, "/theme/upload", "zip_path", "", w.id, wp_home},
      {Kit::kWordPress, "/plugin/upload", "zip_path", "", w.id, wp_home},
      {Kit::kWordPress, "/db-import", "sql_path", "", w.id, wp_home},
      {Kit::kJoomla, "/db-import", "sql_path", "Ungültige Anfrage", j.id,
       "/var/www/customers/web_6_abcd/"},
  };
  // The values as the home of each tool's site makes them.
  const std::vector<std::string> refused = {
      "/etc/shadow",
      "../../../../root/.ssh/id_rsa",
      "../../../../etc/shadow",
      "p.zip",
      "HOME",
      "HOMEuploads/../../../../etc/shadow",
      "HOMEuploads/./p.zip",
      "HOMEuploads//p.zip",
      "HOMEuploads/",
      "HOME..",
      "/var/www/customers/web_7_abcd/p.zip",
      "/var/www/customers/web_5_abcdx/p.zip",
      "HOMEp$(id).zip",
      "HOMEp'q.zip",
      "HOMEp q.zip",
      "HOME" + std::string(1100, 'a'),
  };
  // Replaces a leading HOME by the tool's own home: for WordPress "HOME.." becomes
  // "/var/www/customers/web_5_abcd/..". The neighbour web_5_abcdx is a near miss for web_5_abcd
  // alone, so Joomla gets web_6_abcdx, which again differs from its home by one trailing letter.
  const auto make = [](const Tool& t, const std::string& v) {
    std::string out = v;
    if (out.starts_with("HOME")) out = t.home + out.substr(4);
    if (t.kit == Kit::kJoomla && out == "/var/www/customers/web_5_abcdx/p.zip")
      out = "/var/www/customers/web_6_abcdx/p.zip";
    return out;
  };
  agent_.strict();  // a refusal that reaches the agent fails the test with its call
  // The second round switches the server off. The answer has to stay the same 400 about the path,
  // which shows that the path is judged before the server's state matters.
  for (bool server_up : {true, false}) {
    ASSERT_TRUE(pool().exec("UPDATE servers SET active = $2 WHERE id = $1", {web_.id, server_up}));
    for (const auto& t : tools)
      for (const auto& v : refused) {
        const std::string value = make(t, v);
        boost::json::object body{{t.key, value}};
        auto r = as(t.kit == Kit::kWordPress ? wo.auth : jo.auth, "POST",
                    route(t.kit, t.id) + t.path, boost::json::serialize(body));
        // With an empty message the expected text still ends in the bar, as in "400 invalid
        // zip_path | ".
        EXPECT_EQ(head(r), "400 invalid " + t.key + " | " + t.message)
            << name(t.kit) << t.path << " " << value;
      }
  }
  // Covers both rounds at once: 4 tools with 16 values each, twice, make 128 requests and not one
  // agent call.
  EXPECT_TRUE(agent_.calls().empty());
  // The accepted paths below do reach the agent, so strict mode has to end first.
  agent_.strict(false);

  // A file below the home goes to the agent as it was sent.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = true WHERE id = $1", {web_.id}));
  for (const auto& t : tools) {
    // Puts the permitted punctuation into one name, so a check that became too narrow would fail
    // here.
    const std::string value = t.home + "uploads/2025/backup-1_a.b+c@d,e=f~g.zip";
    boost::json::object body{{t.key, value}};
    auto r = as(t.kit == Kit::kWordPress ? wo.auth : jo.auth, "POST", route(t.kit, t.id) + t.path,
                boost::json::serialize(body));
    EXPECT_EQ(r.status, 200) << name(t.kit) << t.path << " " << r.body;
    auto sent = agent_.calls();
    // Stops the test before back() is called on an empty list.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(text(body_of(sent.back()).at(t.key)), value) << name(t.kit) << t.path;
  }
  // No call was recorded before this loop, so the total equals one call per tool.
  EXPECT_EQ(agent_.calls().size(), tools.size());
}

// Rows on as many servers as there are rows: the administrator's page
// reads its servers in one statement for the count refresh (and one for
// the screenshots of WordPress), whatever the rows, and still reads and
// writes every row that has no counts; a server switched off leaves its
// row for a later page.
TEST_F(ToolkitCoreTest, APagesRefreshReadsItsServersInOneStatementWhateverTheRows) {
  // The text by which StatementCalls finds the statement; a refresh that read servers one by one
  // would not match it and the count would fall short.
  constexpr std::string_view kServers = "FROM servers WHERE id = ANY($1)";
  struct Case {
    Kit kit;
    std::string details;  // the agent's read
    std::string answer;
    int64_t statements;   // of servers, per page
  };
  const Case cases[] = {
      {Kit::kWordPress, "/api/v1/wordpress/details",
       R"({"data":{"wp_version":"6.5","plugins":[{"name":"a","update":"none"}],"themes":[]}})", 2},
      {Kit::kJoomla, "/api/v1/joomla/details",
       R"({"data":{"joomla_version":"5.2","extensions":[{"name":"a","update":"none"}],)"
       R"("templates":[]}})",
       1},
  };
  // Runs on across both kits so that no id is used twice: WordPress takes owners 20 to 25 with
  // sites 120 to 125, Joomla 26 to 31 with 126 to 131.
  uint64_t next = 20;
  for (const auto& tc : cases) {
    SCOPED_TRACE(name(tc.kit));
    // The answer lists exactly one plugin or extension, so a refreshed row has a count of 1 and an
    // untouched one stays at 0.
    agent_.on("POST", tc.details, {.body = tc.answer});
    auto counted = [&](uint64_t id) {
      return tc.kit == Kit::kWordPress ? row(id).plugin_count : jrow(id).extension_count;
    };
    std::vector<uint64_t> ids;
    // ids is kept between the rounds: the second adds five rows to the first one, giving six rows
    // on six servers.
    for (size_t n : {1, 6}) {
      SCOPED_TRACE(n);
      while (ids.size() < n) {
        auto o = kowner(tc.kit, next, next + 100);
        ++next;
        // Each site is moved to a server of its own. With a shared server, one statement per row
        // could not be told from one per distinct server.
        auto own = agent_server(agent_, "web-own-" + std::to_string(next), "web");
        ASSERT_TRUE(
            pool().exec("UPDATE sites SET server_id = $1 WHERE id = $2", {own.id, o.site.id}));
        ids.push_back(installs(tc.kit, o, "/", false).live);
      }
      // The counter keeps running through the test, so only the difference across one page is
      // compared.
      const auto before = StatementCalls(pool(), kServers);
      ASSERT_TRUE(before);
      size_t reads = 0;
      for (const auto& c : agent_.calls()) reads += c.path == tc.details ? 1 : 0;
      EXPECT_EQ(admin("GET", std::string("/") + name(tc.kit)).status, 200);
      // The rows are written by background jobs after the list has answered; reading them without
      // this wait would race with the refresh.
      ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(30)));
      // The same difference is expected for one row and for six, which is the point of the test.
      EXPECT_EQ(*StatementCalls(pool(), kServers), *before + tc.statements);
      size_t after = 0;
      for (const auto& c : agent_.calls()) after += c.path == tc.details ? 1 : 0;
      // Each uncounted row costs one details call: 1 in the first round, 6 in the second.
      EXPECT_EQ(after, reads + n);
      for (uint64_t id : ids) EXPECT_EQ(counted(id), 1) << id;
      // Counted rows are left alone next time; these are made new again.
      ASSERT_TRUE(pool().exec(tc.kit == Kit::kWordPress
                                  ? db::Sql("UPDATE wordpress_installations SET plugin_count = 0")
                                  : db::Sql("UPDATE joomla_installations SET extension_count = 0")));
    }
    // The expression gives the first site of this kit: after the WordPress rows next is 26, and 26
    // - 6 + 100 is 120, the site of ids[0].
    ASSERT_TRUE(pool().exec(
        "UPDATE servers SET active = false WHERE id = (SELECT server_id FROM sites WHERE id = $1)",
        {next - 6 + 100}));
    EXPECT_EQ(admin("GET", std::string("/") + name(tc.kit)).status, 200);
    ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(30)));
    // The row on the server switched off keeps its 0, while the other five are still refreshed by
    // the same page.
    EXPECT_EQ(counted(ids[0]), 0);
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(counted(ids[i]), 1) << ids[i];
    ASSERT_TRUE(pool().exec(
        "UPDATE servers SET active = true WHERE id = (SELECT server_id FROM sites WHERE id = $1)",
        {next - 6 + 100}));
  }
}

// A row is read by one refresh at a time; beyond the bound, rows wait for
// a later page.
TEST(ToolkitRefreshClaims, ARowIsHeldOnceAndTheBoundHolds) {
  // At most three rows may be held at once, over all claims together.
  handlers::RefreshClaims claims(3);
  const uint64_t first[] = {1, 2};
  auto a = claims.claim(first);
  EXPECT_EQ(a.ids, (std::unordered_set<uint64_t>{1, 2}));
  EXPECT_EQ(a.over_bound, 0u);
  const uint64_t second[] = {2, 3, 4, 5};
  // Row 2 is already held, so it is left out without counting as over the bound. Row 3 takes the
  // last free place, and 4 and 5 make the 2 over the bound.
  auto b = claims.claim(second);
  EXPECT_EQ(b.ids, (std::unordered_set<uint64_t>{3}));
  EXPECT_EQ(b.over_bound, 2u);
  // Frees 1 and 2, leaving 3 held and two places open.
  claims.release(a.ids);
  const uint64_t third[] = {1, 4, 5};
  // 1 and 4 fill the two places in the order given, and 5 is left over. That 1 can be claimed
  // again shows the release worked.
  auto c = claims.claim(third);
  EXPECT_EQ(c.ids, (std::unordered_set<uint64_t>{1, 4}));
  EXPECT_EQ(c.over_bound, 1u);
  claims.release(b.ids);
  claims.release(c.ids);
  // Everything has been released, so the same list that gave one row before now fills all three
  // places and leaves only 5.
  auto d = claims.claim(second);
  EXPECT_EQ(d.ids, (std::unordered_set<uint64_t>{2, 3, 4}));
  EXPECT_EQ(d.over_bound, 1u);
}

TEST(ToolkitPaths, BelowTheHomeOnly) {
  struct Case {
    std::string user, path;
    bool want;
  };
  // The near misses matter most: web_55 begins with web_5, so the comparison has to include the
  // slash. An empty user or ".." would build a prefix that the path really has, so the user is
  // checked as well. The last two fix the length: the home with its slash is 25 characters, so 999
  // more give 1024, which passes, and 1000 more give 1025, which does not.
  const std::vector<Case> cases = {
      {"web_5", "/var/www/customers/web_5/a.zip", true},
      {"web_5", "/var/www/customers/web_5/a/b/c.sql", true},
      {"web_5", "/var/www/customers/web_5/", false},
      {"web_5", "/var/www/customers/web_5", false},
      {"web_5", "/var/www/customers/web_5/a/", false},
      {"web_5", "/var/www/customers/web_5/./a.zip", false},
      {"web_5", "/var/www/customers/web_5/a/../../web_6/a.zip", false},
      {"web_5", "/var/www/customers/web_6/a.zip", false},
      {"web_5", "/var/www/customers/web_55/a.zip", false},
      {"web_5", "var/www/customers/web_5/a.zip", false},
      {"web_5", "/var/www/customers/web_5/a\nb.zip", false},
      {"web_5", "/var/www/customers/web_5/a\\b.zip", false},
      {"", "/var/www/customers//a.zip", false},
      {"..", "/var/www/customers/../a.zip", false},
      {"web_5", "/var/www/customers/web_5/" + std::string(999, 'a'), true},
      {"web_5", "/var/www/customers/web_5/" + std::string(1000, 'a'), false},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(handlers::pathBelowHome(tc.user, tc.path), tc.want) << tc.user << " " << tc.path;
}

TEST_F(ToolkitCoreTest, AnInstallRecordsItsDatabaseAndCountsLiveRowsOnly) {
  agent_.on("POST", "/api/v1/wordpress", {.body = R"({"data":{"wp_version":"6.4.2"}})"});
  agent_.on("POST", "/api/v1/joomla", {.body = R"({"data":{"joomla_version":"5.1.0"}})"});
  for (Kit k : {Kit::kWordPress, Kit::kJoomla}) {
    SCOPED_TRACE(name(k));
    // Customers 5 and 6 own sites 12 and 13, so the two toolkits never work on the same site.
    const uint64_t id = k == Kit::kWordPress ? 5 : 6;
    auto o = kowner(k, id, id + 7);
    const std::string key = k == Kit::kWordPress ? "wp_path" : "joomla_path";
    const std::string to = std::string("/") + name(k);
    // For WordPress, body("/blog", ...) gives {"site_id":12,"wp_path":"/blog", followed by rest
    // and the closing brace; rest has to be at least one complete member.
    const auto body = [&](const std::string& path, const std::string& rest) {
      return R"({"site_id":)" + std::to_string(o.site.id) + R"(,")" + key + R"(":")" + path +
             R"(",)" + rest + "}";
    };
    // Reads the name from the stored row, because the answer does not carry db_name, as checked
    // below.
    const auto db_of = [&](const HttpResponse& r) {
      const uint64_t row_id = json_of(r)["data"].as_object()["id"].as_int64();
      return k == Kit::kWordPress ? row(row_id).db_name : jrow(row_id).db_name;
    };

    auto r = as(o.auth, "POST", to, body("/blog", R"("auto_create_db":true)"));
    ASSERT_EQ(r.status, 200) << r.body;
    // The automatic name joins customer, toolkit and site: "c5_wp12" for WordPress and "c6_jm13"
    // for Joomla.
    EXPECT_EQ(db_of(r), "c" + std::to_string(id) + (k == Kit::kWordPress ? "_wp" : "_jm") +
                            std::to_string(o.site.id));
    EXPECT_FALSE(json_of(r)["data"].as_object().contains("db_name"));
    const std::string own = std::string("own_db_") + name(k);
    // The customer's own database is recorded before the install names it; the installation then
    // has to store that name and not an automatic one.
    database(o, own);
    r = as(o.auth, "POST", to,
           body("/shop", R"("db_name":")" + own + R"(","db_user":"u","db_password":"p")"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(db_of(r), own);

    // A copy at the site's root takes no path: a root install still fits,
    // a second one does not.
    const uint64_t shop = json_of(r)["data"].as_object()["id"].as_int64();
    // Puts a staging row at "/" before any live installation is there, so a same-path check that
    // counted copies would refuse the next request.
    const uint64_t stage = copy(k, o, shop, "s.c" + std::to_string(id) + ".example");
    r = as(o.auth, "POST", to, body("/", R"("auto_create_db":true)"));
    EXPECT_EQ(r.status, 200) << r.body;
    // The copy still has "/" as its path, so the live installation and the copy now share it.
    EXPECT_EQ(k == Kit::kWordPress ? row(stage).wp_path : jrow(stage).joomla_path, "/");
    // Now a live row holds "/", and the same request that just succeeded is answered 409.
    r = as(o.auth, "POST", to, body("/", R"("auto_create_db":true)"));
    EXPECT_EQ(head(r), std::string("409 already installed | An diesem Pfad ist bereits eine ") +
                           (k == Kit::kWordPress ? "WordPress" : "Joomla") +
                           "-Installation vorhanden");
  }
}

TEST_F(ToolkitCoreTest, AnInstallationWithCopiesIsNotRemoved) {
  const std::string has_staging = "409 has_staging | Zuerst die Staging-Kopien löschen";
  for (Kit k : {Kit::kWordPress, Kit::kJoomla}) {
    SCOPED_TRACE(name(k));
    const uint64_t id = k == Kit::kWordPress ? 5 : 6;
    auto o = kowner(k, id, id + 7);
    // Builds a chain of three: the live installation, a copy of it, and a copy of that copy.
    const uint64_t live = installs(k, o, "/", false).live;
    const uint64_t stage = copy(k, o, live, "s.c5.example");
    const uint64_t inner = copy(k, o, stage, "t.c5.example");
    // WordPress names the copy in the path, Joomla in the body.
    const auto del = [&](uint64_t parent, uint64_t copy_id) {
      return as(o.auth, "DELETE", route(k, parent) + "/staging/" + std::to_string(copy_id),
                R"({"staging_id":)" + std::to_string(copy_id) + "}");
    };
    // Taken after the set-up, so that later calls can be put down to the refused deletions.
    const size_t calls_before = agent_.calls().size();

    // All three ways to delete meet the same rule: the customer on the live row, the administrator
    // on the middle copy, and the staging route on the middle copy.
    EXPECT_EQ(head(as(o.auth, "DELETE", route(k, live))), has_staging);
    EXPECT_EQ(head(admin("DELETE", route(k, stage))), has_staging);
    EXPECT_EQ(head(del(live, stage)), has_staging);
    // A refusal has to come before the agent is asked; otherwise files or a database could be gone
    // while the row remains.
    EXPECT_EQ(agent_.calls().size(), calls_before);
    EXPECT_EQ(rows(k), 3);

    // Innermost first, then the rest goes.
    auto r = del(stage, inner);
    EXPECT_EQ(r.status, 200) << r.body;
    r = del(live, stage);
    EXPECT_EQ(r.status, 200) << r.body;
    // With both copies gone the request refused at the start succeeds, so the refusal depended on
    // the copies alone.
    EXPECT_EQ(head(as(o.auth, "DELETE", route(k, live))),
              k == Kit::kWordPress ? "200 null | WordPress entfernt" : "200 null | Joomla entfernt");
  }
}

TEST_F(ToolkitCoreTest, AStagingRowThatCannotBeDeletedAnswers500) {
  // The copies at "keep.c5.example" cannot be deleted.
  ASSERT_TRUE(pool().exec(R"(
CREATE OR REPLACE FUNCTION toolkit_core_keep() RETURNS trigger AS $$
BEGIN
  IF OLD.staging_domain = 'keep.c5.example' THEN RAISE EXCEPTION 'row kept by the test'; END IF;
  RETURN OLD;
END $$ LANGUAGE plpgsql)"));
  // CREATE TRIGGER fails on an existing name, so triggers left by an interrupted run are dropped
  // first. One function serves both tables because each has a staging_domain column.
  for (db::Sql sql :
       {db::Sql("DROP TRIGGER IF EXISTS toolkit_core_keep ON wordpress_installations"),
        db::Sql("DROP TRIGGER IF EXISTS toolkit_core_keep ON joomla_installations"),
        db::Sql("CREATE TRIGGER toolkit_core_keep BEFORE DELETE ON wordpress_installations "
                "FOR EACH ROW EXECUTE FUNCTION toolkit_core_keep()"),
        db::Sql("CREATE TRIGGER toolkit_core_keep BEFORE DELETE ON joomla_installations "
                "FOR EACH ROW EXECUTE FUNCTION toolkit_core_keep()")})
    ASSERT_TRUE(pool().exec(sql));
  for (Kit k : {Kit::kWordPress, Kit::kJoomla}) {
    SCOPED_TRACE(name(k));
    const uint64_t id = k == Kit::kWordPress ? 5 : 6;
    auto o = kowner(k, id, id + 7);
    auto p = installs(k, o, "/", true);
    // The Joomla route names its copy in the body.
    const std::string path = route(k, p.live) + "/staging/" + std::to_string(p.copy);
    // Remembers where the log stands, so the Joomla pass cannot be satisfied by the line the
    // WordPress pass wrote.
    const size_t mark = logs_.lines().size();
    auto r = as(o.auth, "DELETE", path, R"({"staging_id":)" + std::to_string(p.copy) + "}");
    EXPECT_EQ(r.status, 500) << r.body;
    auto v = json_of(r);
    EXPECT_EQ(text(v["message"]), "Staging-Eintrag konnte nicht entfernt werden");
    // The database's own words are the log line's.
    EXPECT_EQ(text(v["error"]), "database error") << r.body;
    bool logged = false;
    const auto lines = logs_.lines();
    for (size_t i = mark; i < lines.size(); ++i)
      logged = logged || lines[i].find("row kept by the test") != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_TRUE(v["data"].is_null());
    // The row has to survive, so the copy can still be found and its deletion tried again.
    EXPECT_EQ(rows(k, p.copy), 1);
  }
  // The triggers go first: PostgreSQL refuses to drop a function that a trigger still depends on.
  for (db::Sql sql : {db::Sql("DROP TRIGGER toolkit_core_keep ON wordpress_installations"),
                      db::Sql("DROP TRIGGER toolkit_core_keep ON joomla_installations")})
    ASSERT_TRUE(pool().exec(sql));
  ASSERT_TRUE(pool().exec("DROP FUNCTION toolkit_core_keep()"));
}

TEST_F(ToolkitCoreTest, AStartFailsTheInstallsAStopCutOff) {
  auto o = jowner(5, 12);
  struct Case {
    Kit kit;
    std::string status, want;
  };
  // The interrupted states turn into "error"; "active" and "error" are there to show that settled
  // rows are left as they are.
  const std::vector<Case> cases = {
      {Kit::kWordPress, "installing", "error"}, {Kit::kWordPress, "migrating", "error"},
      {Kit::kWordPress, "active", "active"},    {Kit::kWordPress, "error", "error"},
      {Kit::kJoomla, "installing", "error"},    {Kit::kJoomla, "active", "active"},
      {Kit::kJoomla, "error", "error"},
  };
  std::vector<uint64_t> ids;
  int n = 0;
  for (const auto& tc : cases) {
    // Gives each row a path of its own on the one site, "/p1" to "/p7".
    const std::string path = "/p" + std::to_string(++n);
    if (tc.kit == Kit::kWordPress) {
      ids.push_back(installed(o, path, tc.status).id);
    } else {
      auto j = joomla(o, path);
      // The Joomla row is created first and given its status by an update, while installed() takes
      // the status directly.
      ASSERT_TRUE(db::update_id<JoomlaInstallation>(pool(), j.id,
                                                    {{&JoomlaInstallation::status, tc.status}}));
      ids.push_back(j.id);
    }
  }
  // Stands for the start of the server: it runs once, after all rows are in place, so one call has
  // to handle both tables.
  models::RunStartupFixups(pool());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& tc = cases[i];
    EXPECT_EQ(tc.kit == Kit::kWordPress ? row(ids[i]).status : jrow(ids[i]).status, tc.want)
        << name(tc.kit) << " " << tc.status;
  }
}

}  // namespace
}  // namespace zorvik::testing
