// The automatic databases of the WordPress and Joomla installs when
// requests meet (two installs, an install and an ordinary create of one
// name) and when the record is refused, and the database a push to live
// overwrites: by tables over both toolkits, through their one core.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/keyed_lock.h"
#include "db/record.h"
#include "models/apps.h"
#include "services/services.h"
#include "joomla_fixture.h"
#include "support/eventually.h"
#include "support/statement_faults.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using models::JoomlaInstallation;
using models::WordPressInstallation;

enum class Kit { kWordPress, kJoomla };
const char* name(Kit k) { return k == Kit::kWordPress ? "wordpress" : "joomla"; }

constexpr std::string_view kCreatePath = "/api/v1/databases";

// The stand-in's answer to every call without a route of its own: the
// first POST /api/v1/databases is held until the test lets it go (or 20 s
// have passed), every other call answers at once.
class HeldCreate {
 public:
  // May run for two requests at once, so the counter and the flag are touched only under the
  // mutex. The wait gives the mutex up while it sleeps, which lets a second create be counted and
  // let_go() get in.
  AgentReply answer(const AgentCall& call) {
    if (call.method != "POST" || call.path != kCreatePath) return {};
    std::unique_lock lock(mu_);
    if (++creates_ == 1) {
      cv_.notify_all();
      cv_.wait_for(lock, 20s, [&] { return go_; });
    } else {
      cv_.notify_all();
    }
    return {};
  }
  // True once the first create is held.
  bool held() {
    // Stays true after the create has been let go, since creates_ only goes back to 0 in reset().
    // False means that no create arrived within 20 s.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return creates_ >= 1; });
  }
  int creates() {
    std::lock_guard lock(mu_);
    return creates_;
  }
  // The flag stays set until reset(): called before any create, it keeps the first one from being
  // held at all, and a second call changes nothing.
  void let_go() {
    std::lock_guard lock(mu_);
    go_ = true;
    cv_.notify_all();
  }
  // Holds the next first create again.
  void reset() {
    // Called between passes, when the threads of the last one have been joined; clearing go_ while
    // a create was held could leave it waiting for the full 20 s.
    std::lock_guard lock(mu_);
    creates_ = 0;
    go_ = false;
  }

 private:
  std::mutex mu_;
  // Shared by the test waiting in held() and the create waiting in answer(), hence notify_all
  // throughout.
  std::condition_variable cv_;
  int creates_ = 0;
  bool go_ = false;
};

class ToolkitDatabasesTest : public JoomlaFixture {
 protected:
  void SetUp() override {
    JoomlaFixture::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it has to be looked
    // for here before agent_ is used.
    if (HasFatalFailure()) return;
    agent_.on("POST", "/api/v1/wordpress", {.body = R"({"data":{"wp_version":"6.4.2"}})"});
    agent_.on("POST", "/api/v1/joomla", {.body = R"({"data":{"joomla_version":"5.1.0"}})"});
    // Receives the calls without a route of their own, so the two install routes above answer at
    // once and never pass through held_.
    agent_.handle([this](const AgentCall& call) { return held_.answer(call); });
  }

  Owner kowner(Kit k, uint64_t id, uint64_t site_id) {
    // Both packages may create databases, which the install's automatic database and the plain
    // create both draw on; only the toolkit permission differs.
    return owner(id, site_id,
                 k == Kit::kWordPress
                     ? models::Package{.perm_create_databases = true,
                                       .perm_word_press_toolkit = true}
                     : models::Package{.perm_create_databases = true, .perm_joomla_toolkit = true});
  }
  static std::string infix(Kit k) { return k == Kit::kWordPress ? "_wp" : "_jm"; }
  // For customer 1 with site 1 this gives "c1_wp1" or "c1_jm1". Later names add a letter, starting
  // with b.
  static std::string base_name(Kit k, const Owner& o) {
    return "c" + std::to_string(o.customer.id) + infix(k) + std::to_string(o.site.id);
  }
  // Records the site's automatic names up to letter `last`, so that an
  // install picks the one after it.
  void taken_up_to(Kit k, const Owner& o, char last) {
    // With last 'f' and base "c1_wp1" it records six names, "c1_wp1" and "c1_wp1b" to "c1_wp1f",
    // so the next install gets "c1_wp1g".
    database(o, base_name(k, o));
    for (char l = 'b'; l <= last; ++l) database(o, base_name(k, o) + l);
  }
  static std::string install_body(Kit k, const Owner& o, const std::string& path) {
    return R"({"site_id":)" + std::to_string(o.site.id) + R"(,")" +
           (k == Kit::kWordPress ? "wp_path" : "joomla_path") + R"(":")" + path +
           R"(","auto_create_db":true})";
  }
  HttpResponse install(Kit k, const Owner& o, const std::string& path) {
    return as(o.auth, "POST", std::string("/") + name(k), install_body(k, o, path));
  }
  std::string db_of(Kit k, const HttpResponse& r) {
    const uint64_t id = json_of(r)["data"].as_object()["id"].as_int64();
    return k == Kit::kWordPress ? row(id).db_name : jrow(id).db_name;
  }
  // Covers the databases of all customers, so a test that counts them has to start from an empty
  // table.
  std::set<std::string> recorded() {
    auto v = names("SELECT name FROM databases");
    return {v.begin(), v.end()};
  }
  // The names the agent was told to drop.
  std::vector<std::string> dropped() {
    // Cuts the name out of the path: "/api/v1/databases/c1_wp1c" gives "c1_wp1c". The list grows
    // over the whole test, so callers compare it with an earlier size or check the names
    // themselves.
    std::vector<std::string> out;
    for (const auto& c : agent_.calls())
      if (c.method == "DELETE" && c.path.starts_with(std::string(kCreatePath) + "/"))
        out.push_back(c.path.substr(kCreatePath.size() + 1));
    return out;
  }
  // Lets the held create go once the second request waits for the name
  // the first holds, or has reached the agent with a create of its own
  // (what no lock would stop).
  void let_go_when_second_arrives(const std::string& held_name) {
    // An expectation and not an assertion, so that the held create is let go even when the second
    // request never arrives.
    EXPECT_TRUE(Eventually(
        [&] {
          return services_->locks->waiting(LockSpace::kDatabaseName, held_name) > 0 ||
                 held_.creates() > 1;
        },
        20s));
    held_.let_go();
  }

  HeldCreate held_;
};

TEST_F(ToolkitDatabasesTest, TwoInstallsOfOneSiteAtOnceTakeTwoNamesAndDropNothing) {
  for (Kit k : {Kit::kWordPress, Kit::kJoomla}) {
    SCOPED_TRACE(name(k));
    held_.reset();
    // Empties the tables for each toolkit, so the count of recorded names below belongs to this
    // pass alone.
    ASSERT_TRUE(pool().exec("TRUNCATE databases, wordpress_installations, joomla_installations "
                            "RESTART IDENTITY CASCADE"));
    const uint64_t id = k == Kit::kWordPress ? 1 : 2;
    auto o = kowner(k, id, id);
    taken_up_to(k, o, 'f');
    const std::string g = base_name(k, o) + "g";
    const size_t calls_before = agent_.calls().size();

    HttpResponse shop, news;
    std::thread a([&] { shop = install(k, o, "/shop"); });
    // Waits before the second thread starts, which settles that /shop is the request holding the
    // name g.
    const bool held = held_.held();
    std::thread b([&] { news = install(k, o, "/news"); });
    if (held) let_go_when_second_arrives(g);
    // Also runs when nothing was held, so that neither thread is left waiting and both joins can
    // finish.
    held_.let_go();
    a.join();
    b.join();
    // Asserted only after the joins: leaving the test with a joinable std::thread would end the
    // whole process.
    ASSERT_TRUE(held);

    ASSERT_EQ(shop.status, 200) << shop.body;
    ASSERT_EQ(news.status, 200) << news.body;
    // The first request keeps g; the second, after waiting for that name, finds it taken and moves
    // on to h.
    EXPECT_EQ(db_of(k, shop), g);
    EXPECT_EQ(db_of(k, news), base_name(k, o) + "h");
    EXPECT_TRUE(dropped().empty());
    // The six names recorded beforehand plus g and h.
    EXPECT_EQ(recorded().size(), 8u);
    EXPECT_GT(agent_.calls().size(), calls_before);
  }
}

TEST_F(ToolkitDatabasesTest, TwoInstallsAtOnePathNeverDropTheWinnersDatabase) {
  for (Kit k : {Kit::kWordPress, Kit::kJoomla}) {
    SCOPED_TRACE(name(k));
    held_.reset();
    ASSERT_TRUE(pool().exec("TRUNCATE databases, wordpress_installations, joomla_installations "
                            "RESTART IDENTITY CASCADE"));
    const uint64_t id = k == Kit::kWordPress ? 1 : 2;
    auto o = kowner(k, id, id);
    // Records five names, the base and b to e, so both installs first try f.
    taken_up_to(k, o, 'e');
    const std::string f = base_name(k, o) + "f";

    HttpResponse first, second;
    std::thread a([&] { first = install(k, o, "/"); });
    const bool held = held_.held();
    std::thread b([&] { second = install(k, o, "/"); });
    if (held) let_go_when_second_arrives(f);
    held_.let_go();
    a.join();
    b.join();
    ASSERT_TRUE(held);

    std::vector<int> statuses{first.status, second.status};
    // Either request may win, so the statuses are sorted: the 200 comes first and the loser's 409
    // or 500 second.
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses[0], 200) << first.body << second.body;
    EXPECT_TRUE(statuses[1] == 409 || statuses[1] == 500) << first.body << second.body;
    const HttpResponse& won = first.status == 200 ? first : second;
    const std::string winner = db_of(k, won);
    // The winner has f if it was the first to take a name, or g if it had to move on past the
    // other request's f.
    EXPECT_TRUE(winner == f || winner == base_name(k, o) + "g") << winner;
    // The loser may clean up after itself, but a name it dropped must not be one still recorded,
    // or the winner's site would have lost its database.
    for (const auto& d : dropped()) EXPECT_FALSE(recorded().contains(d)) << d;
    EXPECT_TRUE(recorded().contains(winner));
  }
}

TEST_F(ToolkitDatabasesTest, AnInstallAndACreateOfTheSameNameNeverShareIt) {
  // Either one holds the name first; the other waits and moves on (the
  // install) or answers 409 (the create).
  for (bool install_first : {true, false}) {
    SCOPED_TRACE(install_first ? "install first" : "create first");
    held_.reset();
    // The tables are not emptied here, so each round has a customer of its own: the name fought
    // over is "c1_wp1g" in the first and "c3_wp3g" in the second.
    const uint64_t id = install_first ? 1 : 3;
    auto o = kowner(Kit::kWordPress, id, id);
    taken_up_to(Kit::kWordPress, o, 'f');
    const std::string g = base_name(Kit::kWordPress, o) + "g";
    // The create route puts the customer's prefix in front by itself, so only the part after the
    // first underscore is sent: "wp1g" for "c1_wp1g".
    const std::string suffix = g.substr(g.find('_') + 1);
    const auto create = [&] {
      return as(o.auth, "POST", "/databases", R"({"name_suffix":")" + suffix + R"("})");
    };
    const size_t dropped_before = dropped().size();

    HttpResponse inst, made;
    // Thread a always sends the request that is to hold the name; install_first decides which kind
    // that is.
    std::thread a([&] {
      if (install_first) inst = install(Kit::kWordPress, o, "/shop");
      else made = create();
    });
    const bool held = held_.held();
    std::thread b([&] {
      if (install_first) made = create();
      else inst = install(Kit::kWordPress, o, "/shop");
    });
    if (held) let_go_when_second_arrives(g);
    held_.let_go();
    a.join();
    b.join();
    ASSERT_TRUE(held);

    ASSERT_EQ(inst.status, 200) << inst.body;
    if (install_first) {
      // The install holds g, so the plain create finds the name recorded and is refused.
      EXPECT_EQ(db_of(Kit::kWordPress, inst), g);
      EXPECT_EQ(head(made),
                "409 database name already in use | Dieser Datenbankname ist bereits vergeben");
    } else {
      EXPECT_EQ(made.status, 201) << made.body;
      EXPECT_EQ(text(json_of(made)["data"].as_object()["name"]), g);
      // The create keeps g, and the install goes on to h without failing.
      EXPECT_EQ(db_of(Kit::kWordPress, inst), base_name(Kit::kWordPress, o) + "h");
    }
    EXPECT_EQ(dropped().size(), dropped_before);
    // A refused create never reaches the agent, which leaves the install's single call. In the
    // other order both succeed, one with g and one with h, which makes two.
    EXPECT_EQ(held_.creates(), install_first ? 1 : 2);
  }
}

TEST_F(ToolkitDatabasesTest, ARefusedRecordUndoesOnlyTheNameThisRequestMade) {
  // Nothing races here, so the holder is opened once for the whole test.
  held_.let_go();
  struct Case {
    const char* what;
    Error error;
    bool undone;
  };
  // 23505 is PostgreSQL's unique violation: the name already has a row, so the database must stay.
  // After the other error no row claims the name, and the database just made is dropped again.
  const Case cases[] = {
      {"refused record", ServerError(), true},
      // Someone outside the lock recorded the name meanwhile: the server's
      // database may be theirs.
      {"name recorded meanwhile", ServerError("23505"), false},
  };
  // Goes up with every case, so each of the four has a customer and names of its own.
  uint64_t id = 1;
  for (Kit k : {Kit::kWordPress, Kit::kJoomla})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name(k)) + ": " + c.what);
      auto o = kowner(k, id, id);
      ++id;
      taken_up_to(k, o, 'b');
      const size_t before = dropped().size();
      // Set after taken_up_to has recorded its names, so the fault meets the install's own insert
      // and not those of the set-up.
      DbTest::database().faults().fail(R"(INSERT INTO "databases")", c.error, 1);
      auto r = install(k, o, "/");
      EXPECT_EQ(r.status, 500) << r.body;
      EXPECT_EQ(text(json_of(r)["message"]), "Datenbankfehler");
      const auto now = dropped();
      if (c.undone) {
        // Exactly one drop, and for the name this request made: with the base and b taken that is
        // c, for example "c1_wp1c".
        ASSERT_EQ(now.size(), before + 1);
        EXPECT_EQ(now.back(), base_name(k, o) + "c");
      } else {
        EXPECT_EQ(now.size(), before);
        EXPECT_FALSE(
            logs_.with_msg("automatic database: name recorded meanwhile, the server's database is left")
                .empty());
      }
      // The names recorded before are still there, and no installation row.
      EXPECT_TRUE(recorded().contains(base_name(k, o) + "b"));
      EXPECT_FALSE(recorded().contains(base_name(k, o) + "c"));
    }
  // Takes the faults away before the counts below are read.
  DbTest::database().faults().clear();
  // value_or(-1) keeps a failed count from passing for an empty table.
  EXPECT_EQ(db::count<WordPressInstallation>(pool()).value_or(-1), 0);
  EXPECT_EQ(db::count<JoomlaInstallation>(pool()).value_or(-1), 0);
}

// --- push to live ------------------------------------------------------------

TEST_F(ToolkitDatabasesTest, PushToLiveOverwritesTheDatabaseTheParentRecords) {
  held_.let_go();
  agent_.on("POST", "/api/v1/wordpress/push-to-live", {});
  agent_.on("POST", "/api/v1/joomla/push-to-live", {});
  const std::string unknown = "400 db_unknown | Produktionsdatenbank unbekannt";
  for (Kit k : {Kit::kWordPress, Kit::kJoomla}) {
    SCOPED_TRACE(name(k));
    const uint64_t id = k == Kit::kWordPress ? 1 : 2;
    auto o = kowner(k, id, id);
    // A second customer, whose database really exists, so the /foreign case tests ownership and
    // not mere absence.
    auto other = kowner(k, id + 10, id + 10);
    const std::string b = base_name(k, o);
    database(o, b);
    database(o, b + "b");
    database(o, "c" + std::to_string(id) + "_shop");
    database(other, "c" + std::to_string(id + 10) + "_theirs");
    const std::string push_path = std::string("/api/v1/") + name(k) + "/push-to-live";

    struct Case {
      std::string path, recorded, sent;  // sent "": refused
    };
    // recorded is what the live row says and sent is what the agent must receive. For WordPress,
    // /cased records "C1_wp1B" and the push has to send "c1_wp1b". The last three name another
    // customer's database, one that does not exist, and none at all.
    const std::vector<Case> cases = {
        {"/", b, b},
        {"/blog", b + "b", b + "b"},
        // The record's spelling counts for nothing; the database row's is sent.
        {"/cased", "C" + b.substr(1) + "B", b + "b"},
        {"/shop", "c" + std::to_string(id) + "_shop", "c" + std::to_string(id) + "_shop"},
        {"/foreign", "c" + std::to_string(id + 10) + "_theirs", ""},
        {"/unknown", "nobodys_db", ""},
        {"/none", "", ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      uint64_t live = 0;
      if (k == Kit::kWordPress) {
        auto w = installed(o, c.path);
        // Overwrites db_name after the row is made, so each case controls exactly what the parent
        // records.
        ASSERT_TRUE(db::update_id<WordPressInstallation>(
            pool(), w.id, {{&WordPressInstallation::db_name, c.recorded}}));
        live = w.id;
      } else {
        auto j = joomla(o, c.path, "https://c" + std::to_string(id) + ".example" + c.path);
        ASSERT_TRUE(db::update_id<JoomlaInstallation>(
            pool(), j.id, {{&JoomlaInstallation::db_name, c.recorded}}));
        live = j.id;
      }
      uint64_t copy = 0;
      // Built from the live row's id, so the copies of the different cases do not share a host.
      const std::string host = "s" + std::to_string(live) + ".c" + std::to_string(id) + ".example";
      if (k == Kit::kWordPress) {
        WordPressInstallation w{.site_id = o.site.id, .subscription_id = o.sub.id,
                                .customer_id = o.customer.id, .wp_path = "/",
                                .site_url = "https://" + host, .status = "active",
                                .staging_of_id = live,
                                .staging_path = "/var/www/customers/" + o.site.linux_username +
                                                "/staging_" + host,
                                .staging_domain = host, .staging_db_name = b + "_stg",
                                .db_name = b + "_stg"};
        ASSERT_TRUE(db::insert(pool(), w));
        copy = w.id;
      } else {
        JoomlaInstallation j{.site_id = o.site.id, .subscription_id = o.sub.id,
                             .customer_id = o.customer.id, .joomla_path = "/",
                             .site_url = "https://" + host, .status = "active",
                             .staging_of_id = live,
                             .staging_path = "/var/www/customers/" + o.site.linux_username +
                                             "/staging_" + host,
                             .staging_domain = host, .staging_db_name = b + "_stg",
                             .db_name = b + "_stg"};
        ASSERT_TRUE(db::insert(pool(), j));
        copy = j.id;
      }
      const std::string route =
          std::string("/") + name(k) + "/" + std::to_string(copy) + "/push-to-live";

      // Earlier cases have already pushed, so a refusal is shown by an unchanged count and a
      // success by one more.
      const size_t pushes = calls("POST", push_path).size();
      auto r = as(o.auth, "POST", route, R"({"sync_db":true})");
      if (c.sent.empty()) {
        EXPECT_EQ(head(r), unknown);
        EXPECT_TRUE(json_of(r)["data"].is_null());
        EXPECT_EQ(calls("POST", push_path).size(), pushes);
      } else {
        ASSERT_EQ(r.status, 200) << r.body;
        auto sent = calls("POST", push_path);
        ASSERT_EQ(sent.size(), pushes + 1);
        // The production name comes from the parent's record and the staging name from the copy;
        // swapped, the push would overwrite the wrong database.
        EXPECT_EQ(text(body_of(sent.back())["production_db"]), c.sent);
        EXPECT_EQ(text(body_of(sent.back())["staging_db"]), b + "_stg");
      }
      // Without the database no database is named, and nothing refused.
      r = as(o.auth, "POST", route, R"({"sync_files":true})");
      // Runs for the refused cases too: an unknown production database must not stop a push that
      // leaves the database alone.
      ASSERT_EQ(r.status, 200) << r.body;
      auto sent = calls("POST", push_path);
      // Both names are sent as empty strings, so the agent is given no database to write to.
      EXPECT_EQ(body_of(sent.back())["production_db"], "");
      EXPECT_EQ(body_of(sent.back())["staging_db"], "");
    }
  }
}

}  // namespace
}  // namespace zorvik::testing
