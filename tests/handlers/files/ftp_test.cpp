// FTP accounts through the assembled API against stand-in agents: the
// home and its containment, refusals, the server that holds the home,
// undo and the serialised name; lists; deletion and a new password within
// the caller's scope; the removal of a customer's and a subscription's
// accounts on the same servers; the rules on their own.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/keyed_lock.h"
#include "db/record.h"
#include "handlers/files/ftp_handler.h"
#include "models/accounts.h"
#include "models/hosting.h"
#include "services/files/ftp_homes.h"
#include "services/events.h"
#include "services/provisioning/customer_teardown.h"
#include "services/provisioning/master_ftp.h"
#include "services/services.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"
#include "support/webhook_log.h"

namespace zorvik::testing {
namespace {

using models::FTPAccount;

// The webhooks raised, as "event user ftp_account_id username".
struct Raised : WebhookLog {
  // The two names pick the payload fields that follow event and user in each entry, so a creation
  // reads like "ftp.created 12 3 deploy": user 12, account 3, name deploy.
  Raised() : WebhookLog("ftp_account_id", "username") {}
};

// The set has 26 + 26 + 10 letters and digits and 7 signs, 69 characters in all, with "*" last.
// FTPRules relies on both: it expects the bound 69 for each index and "*" for index 68. A change
// to the generator's alphabet has to be made here and there together.
constexpr std::string_view kPasswordSet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%&*";

// Shared ground of the API tests: one agent acts as server web1, and requests go through the
// assembled API. A test then judges the answer together with the traces it left: the calls the
// agent recorded, the rows in the database, the webhooks in raised_ and the log lines. The rows
// are cleared per test, so ids and counts start afresh.
class FTPTest : public FleetTest {
 protected:
  // raised_ has its value from the member initialiser, so it exists before the base class can call
  // this override. FTPLateAgentTest calls it too before it adds its own setting.
  void configure(config::Config&) override { services::PublishEventEmitter(*services_, raised_); }
  void SetUp() override {
    // The base comes first because the lines below use what it sets up. A failed TRUNCATE ends the
    // set-up at once, since the tests take the first audit row or count all accounts and would
    // misread leftovers.
    FleetTest::SetUp();
    ASSERT_TRUE(pool().exec_script("TRUNCATE ftp_accounts, audit_logs RESTART IDENTITY CASCADE"));
    // The test's web1 answers from agent_, so whatever is sent to this server can be read back
    // from agent_.calls().
    web_ = agent_server(agent_, "web1", "web");
  }

  // What a test needs to act as one customer: the rows it refers to by id and the bearer token of
  // that customer's login. The site stays default-constructed when owner() was given no Linux
  // user.
  struct Owner {
    models::Customer customer;
    models::Subscription sub;
    models::Site site;
    std::string auth;
  };
  // A customer with the given id, an active subscription on web1 and (when
  // user is not empty) one site there with that Linux user.
  Owner owner(uint64_t id, std::string user, models::Package pkg_wanted = {}) {
    // The package is made first since the subscription needs it. Tests reach it later through
    // sub.package_id to change its permission or limit.
    auto pkg = h_.package(pkg_wanted);
    auto cust = h_.customer();
    // Tests write customer ids such as 5 or 8 straight into JSON and SQL, so the generated id is
    // replaced by the wanted one. Erika Muster is the name the list tests look for in
    // customer_name and in searches.
    EXPECT_TRUE(pool().exec(
        "UPDATE customers SET id = $1, first_name = 'Erika', last_name = 'Muster' WHERE id = $2",
        {id, cust.id}));
    // The copy has to carry the new id before the subscription is made from it; with the old one
    // the subscription would point at a customer that no longer exists.
    cust.id = id;
    auto sub = h_.subscription(cust, pkg);
    // Only the row gets web1 as its server; the returned sub keeps the value it was created with.
    // The teardown test depends on this row when an account's home lies in no site.
    EXPECT_TRUE(
        pool().exec("UPDATE subscriptions SET server_id = $1 WHERE id = $2", {web_.id, sub.id}));
    models::Site site;
    // The domain is built from the user, so web_5_ab12 gets web_5_ab12.example. Distinct users
    // thus give distinct domains when a test creates several owners.
    if (!user.empty()) site = h_.site(sub, web_.id, user + ".example", user);
    return {cust, sub, site, bearer_of(cust.user_id)};
  }
  // Writes the record straight to the table, past the handler: no agent call, no webhook, no audit
  // entry, and none of the handler's checks. That lets a test start with an existing account and
  // still expect an empty call list, or store a name the API would refuse. The insert fills in the
  // id that callers then put into paths.
  FTPAccount stored(const Owner& o, std::string name, std::string home) {
    FTPAccount a{.subscription_id = o.sub.id,
                 .customer_id = o.customer.id,
                 .username = std::move(name),
                 .home_dir = std::move(home),
                 .active = true};
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns an account.
    auto st = db::insert(pool(), a);
    EXPECT_TRUE(st) << st.error().message();
    return a;
  }
  // "METHOD path" of every FTP call an agent saw.
  static std::vector<std::string> ftp_calls(const StandInAgent& agent) {
    std::vector<std::string> out;
    for (auto& c : agent.calls())
      if (c.path.starts_with("/api/v1/ftp")) out.push_back(c.method + " " + c.path);
    return out;
  }
  // A failed count becomes -1, which equals none of the expected numbers. An expected 0 therefore
  // cannot be met by a broken query.
  int64_t account_count() { return db::count<FTPAccount>(pool()).value_or(-1); }
  // Parsing throws on a body that is no JSON object, which googletest reports as a failure of the
  // running test.
  static boost::json::object body_of(const AgentCall& c) {
    return boost::json::parse(c.body).as_object();
  }
  // Checks length and alphabet, not randomness; FTPRules covers how the indexes are drawn. The
  // password is printed on failure, which is harmless for a value made during the test.
  static void expect_password(std::string_view p) {
    EXPECT_EQ(p.size(), 20u) << p;
    EXPECT_EQ(p.find_first_not_of(kPasswordSet), std::string_view::npos) << p;
  }
  // boost::json keeps keys in the order they were parsed, so comparing this list fixes the order
  // of the fields in the answer as well as their names.
  static std::vector<std::string> keys_of(const boost::json::object& o) {
    std::vector<std::string> keys;
    for (auto& kv : o) keys.emplace_back(kv.key());
    return keys;
  }
  // The token decides who is asking. A customer_id in the body is sent along as given, which the
  // first test uses to show that it has no effect for a customer.
  HttpResponse create(const std::string& auth, const boost::json::object& body) {
    return as(auth, "POST", "/ftp/accounts", boost::json::serialize(body));
  }

  // Members are built in this order after the base class, which is why h_ can call pool() in its
  // initialiser.
  StandInAgent agent_;
  Hosting h_{pool()};
  models::Server web_;
  // Shared with the emitter installed in configure(), so the test can read the events after the
  // request has raised them.
  std::shared_ptr<Raised> raised_ = std::make_shared<Raised>();
};

// --- create -------------------------------------------------------------------------

TEST_F(FTPTest, CustomerCreateMakesTheLoginThenTheRecord) {
  auto o = owner(5, "web_5_ab12");
  // The path is padded with blanks and slashes on purpose: " /docs/img/ " is trimmed, loses its
  // outer slashes and is put below the site's directory. Customer 999 does not exist, so using the
  // body's id instead of the caller's would show.
  auto r = create(o.auth, {{"username", "deploy"},
                           {"site_id", o.site.id},
                           {"rel_path", " /docs/img/ "},
                           {"customer_id", 999}});
  ASSERT_EQ(r.status, 201) << r.body;
  auto body = json_of(r);
  EXPECT_EQ(text(body["message"]), "FTP-Account erfolgreich angelegt");
  EXPECT_TRUE(body["error"].is_null());
  auto& data = body["data"].as_object();
  // This field order is what callers see. The generated password comes last and belongs to this
  // answer; the list items checked further down have no such key.
  EXPECT_EQ(keys_of(data),
            (std::vector<std::string>{"id", "customer_id", "username", "home_dir", "active",
                                      "created_at", "generated_password"}));
  EXPECT_EQ(data["customer_id"].as_int64(), 5);  // the caller's, not the body's
  EXPECT_EQ(text(data["home_dir"]), "/var/www/customers/web_5_ab12/docs/img");
  EXPECT_TRUE(data["active"].as_bool());
  const std::string password = text(data["generated_password"]);
  expect_password(password);

  // Exactly one call, so the creation neither asks the agent beforehand nor confirms afterwards.
  auto seen = agent_.calls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method + " " + seen[0].path, "POST /api/v1/ftp/accounts");
  // Object comparison in boost::json ignores key order but not extra keys. The agent thus gets the
  // name, the very password shown to the caller and the normalised home, and nothing else.
  EXPECT_EQ(body_of(seen[0]),
            (boost::json::object{{"username", "deploy"},
                                 {"password", password},
                                 {"home_dir", "/var/www/customers/web_5_ab12/docs/img"}}));

  // A query without conditions is enough here because SetUp emptied the table and this is its one
  // row.
  auto row = db::first(pool(), db::Query<FTPAccount>());
  ASSERT_TRUE(row);
  EXPECT_EQ(data["id"].as_int64(), static_cast<int64_t>(row->id));
  EXPECT_EQ(row->subscription_id, o.sub.id);
  EXPECT_EQ(row->customer_id, 5u);
  EXPECT_EQ(row->username, "deploy");
  EXPECT_EQ(row->home_dir, "/var/www/customers/web_5_ab12/docs/img");
  EXPECT_TRUE(row->active);

  // The event carries the id of the customer's user, not the customer id 5. The two differ in
  // general, since owner() rewrites just the latter.
  EXPECT_EQ(raised_->taken(),
            (std::vector<std::string>{"ftp.created " + std::to_string(o.customer.user_id) + " " +
                                      std::to_string(row->id) + " deploy"}));
  auto audit = db::first(pool(), db::Query<models::AuditLog>());
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->action, "create");
  EXPECT_EQ(audit->resource_type, "ftp_account");
  EXPECT_EQ(audit->resource_id, row->id);
  EXPECT_EQ(audit->resource_name, "deploy");
  EXPECT_EQ(logs_.with_msg("FTP account created").size(), 1u);
  // The password leaves the panel in the answer only.
  for (const auto& line : logs_.lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;

  // 64 characters are a name; the administrator names the customer.
  const std::string longest(64, 'a');
  r = admin(
      "POST", "/ftp/accounts",
      boost::json::serialize(boost::json::object{{"customer_id", 5},
                                                 {"username", longest},
                                                 {"home_dir", "/var/www/customers/web_5_ab12"}}));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(text(json_of(r)["data"].as_object()["username"]), longest);
  // One account from the customer's request and one from the administrator's.
  EXPECT_EQ(account_count(), 2);
}

TEST_F(FTPTest, HomeDirMustLieInsideOwnSites) {
  auto o = owner(5, "web_5_ab12");
  // Customer 7 gives the escape attempts a real target: web_7_zz99 exists, so its refusal is due
  // to ownership and not to a missing site.
  auto other = owner(7, "web_7_zz99");
  struct Case {
    std::string home;
    std::string want;  // "status error" or the stored home
  };
  // Paths are normalised first and then compared by whole elements. Hence web_5_ab12x and
  // web_5_ab1 fail although they share a prefix with the own user, and web_5_ab12/../../../etc
  // becomes /var/etc and fails. For the length rows, the prefix has 30 characters: 30 + 994 is
  // exactly 1024 and passes, 30 + 995 is 1025 and does not.
  const Case cases[] = {
      {"/var/www/customers/web_5_ab12", "/var/www/customers/web_5_ab12"},
      {"/var/www/customers/web_5_ab12/sub/", "/var/www/customers/web_5_ab12/sub"},
      {"/var/www/customers//web_5_ab12/./a//b", "/var/www/customers/web_5_ab12/a/b"},
      {"/var/www/customers/web_5_ab12x", "403 home_dir not within your own sites"},
      {"/var/www/customers/web_5_ab1", "403 home_dir not within your own sites"},
      {"/var/www/customers/web_5_ab12/../web_7_zz99", "403 home_dir not within your own sites"},
      {"/var/www/customers/web_5_ab12/../../../etc", "403 home_dir not within your own sites"},
      {"/var/www/customers", "403 home_dir not within your own sites"},
      {"var/www/customers/web_5_ab12", "403 home_dir not within your own sites"},
      {"/etc", "403 home_dir not within your own sites"},
      // Inside, but not plain path elements: they would reach the FTP
      // service's configuration.
      {"/var/www/customers/web_5_ab12/a b", "400 invalid home_dir"},
      {"/var/www/customers/web_5_ab12/a\nb", "400 invalid home_dir"},
      {"/var/www/customers/web_5_ab12/a\tb", "400 invalid home_dir"},
      {"/var/www/customers/web_5_ab12/\"x\"", "400 invalid home_dir"},
      {"/var/www/customers/web_5_ab12/..hidden/\x7f", "400 invalid home_dir"},
      // At most 1,024 characters, before anything else is looked at.
      {"/var/www/customers/web_5_ab12/" + std::string(994, 'a'),
       "/var/www/customers/web_5_ab12/" + std::string(994, 'a')},
      {"/var/www/customers/web_5_ab12/" + std::string(995, 'a'), "400 invalid home_dir"},
      {"/var/www/customers/web_5_ab12/" + std::string(900 << 10, 'a'), "400 invalid home_dir"},
  };
  // A new name per row, acc1, acc2 and so on, keeps an earlier success from turning a later row
  // into a conflict over the name.
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.home);
    // The agent's record grows over the whole loop. The count before the request is therefore the
    // index of the call this row makes, if it makes one.
    const size_t mark = agent_.calls().size();
    const std::string name = "acc" + std::to_string(++n);
    agent_.strict(!tc.want.starts_with("/"));  // a refused row reaching the agent fails
    auto r = create(o.auth, {{"username", name}, {"home_dir", tc.home}});
    agent_.strict(false);
    // A leading slash marks a home that must be accepted; the other rows begin with a status code.
    if (tc.want.starts_with("/")) {
      ASSERT_EQ(r.status, 201) << r.body;
      auto row = db::first(pool(), db::Query<FTPAccount>().where_eq(&FTPAccount::username, name));
      ASSERT_TRUE(row);
      EXPECT_EQ(row->home_dir, tc.want);
      auto seen = agent_.calls();
      ASSERT_EQ(seen.size(), mark + 1);
      EXPECT_EQ(text(body_of(seen[mark])["home_dir"]), tc.want);
    } else {
      // The added " | " closes the error text, so an error that merely begins with the wanted
      // words does not pass. The German message is left to the two checks after the loop.
      EXPECT_TRUE(head(r).starts_with(tc.want + " | ")) << head(r);
      EXPECT_EQ(agent_.calls().size(), mark);
      // The name is unique to the row, so finding it would mean that the refused request stored a
      // record after all.
      EXPECT_FALSE(
          db::first(pool(), db::Query<FTPAccount>().where_eq(&FTPAccount::username, name)));
    }
  }
  EXPECT_EQ(head(create(o.auth, {{"username", "x2"},
                                 {"home_dir", "/var/www/customers/web_5_ab12/" +
                                                  std::string(995, 'a')}})),
            "400 invalid home_dir | Das Home-Verzeichnis darf höchstens 1024 Zeichen lang sein");
  EXPECT_EQ(
      head(create(o.auth, {{"username", "x1"}, {"home_dir", "/var/www/customers/web_5_ab1"}})),
      "403 home_dir not within your own sites | Das Home-Verzeichnis muss innerhalb einer "
      "eigenen Website liegen");
  // The other customer's site becomes reachable once the customer owns it.
  ASSERT_TRUE(pool().exec("UPDATE sites SET customer_id = 5 WHERE id = $1", {other.site.id}));
  // The same path was answered with 403 in the table above. Only the owner of the site has
  // changed, so the check reads the sites anew for each request and judges the path after
  // resolving "..".
  auto r = create(
      o.auth, {{"username", "moved"}, {"home_dir", "/var/www/customers/web_5_ab12/../web_7_zz99"}});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(text(json_of(r)["data"].as_object()["home_dir"]), "/var/www/customers/web_7_zz99");

  // A customer without any site has no home to give.
  auto bare = owner(9, "");
  EXPECT_EQ(
      create(bare.auth, {{"username", "nosite"}, {"home_dir", "/var/www/customers/web_5_ab12"}})
          .status,
      403);
}

TEST_F(FTPTest, RelPathNamesAHomeBelowTheSite) {
  auto o = owner(5, "web_5_ab12");
  const std::string root = "/var/www/customers/web_5_ab12";
  // The handler is built directly so that deriveFTPHome can be called without a request in
  // between.
  handlers::FTPHandler handler(*services_, "");
  // A path that climbs above the site gives the site's root, and what follows is dropped:
  // "a/../../etc" becomes the root, not root/etc. A ".." that stays inside is resolved normally,
  // so "a/../b" becomes root/b. Blanks, tabs and line feeds around the path are trimmed.
  const std::pair<std::string_view, std::string> cases[] = {
      {"", root},
      {"/", root},
      {"///", root},
      {" / ", root},
      {"docs", root + "/docs"},
      {"/docs/img/", root + "/docs/img"},
      {"./a//b", root + "/a/b"},
      {"a/../b", root + "/b"},
      {"a/..", root},
      {"..", root},
      {".", root},
      {"../etc", root},
      {"a/../../etc", root},
      {"/../../etc/", root},
      {"\t docs \n", root + "/docs"},
  };
  for (const auto& [rel, want] : cases) {
    // deriveFTPHome looks up the root from the site id and ftpHomeBelow is handed it. Both must
    // agree on each row, so a change to the path rules cannot reach one of them alone.
    EXPECT_EQ(handler.deriveFTPHome(o.site.id, rel), want) << "rel_path '" << rel << "'";
    EXPECT_EQ(handlers::ftpHomeBelow(root, rel), want) << "rel_path '" << rel << "'";
  }
  // No site, an unknown one, or one without a Linux user: no home.
  EXPECT_EQ(handler.deriveFTPHome(0, "docs"), "");
  EXPECT_EQ(handler.deriveFTPHome(999999, "docs"), "");
  // This change stays in the row for the rest of the test, so it comes after the cases that need
  // the site's user.
  ASSERT_TRUE(pool().exec("UPDATE sites SET linux_username = '' WHERE id = $1", {o.site.id}));
  EXPECT_EQ(handler.deriveFTPHome(o.site.id, "docs"), "");
}

TEST_F(FTPTest, RefusalsMakeNoAgentCallAndStoreNothing) {
  auto o = owner(5, "web_5_ab12");
  auto other = owner(8, "web_8_abcd");
  // Belongs to another customer, which shows that names are unique across customers. It is also
  // the first of the two accounts counted at the end.
  stored(other, "taken", "/var/www/customers/web_8_abcd");
  // Same customer, second subscription. The customer still has an active one, so the later
  // no_subscription answer comes from the subscription of the chosen site.
  auto suspended = h_.subscription(o.customer, h_.package(), "suspended");
  auto suspended_site = h_.site(suspended, web_.id, "held.example", "web_5_held");
  const uint64_t site = o.site.id;
  const std::string invalid =
      "400 invalid username | Benutzername darf nur Buchstaben, Ziffern und Unterstriche enthalten "
      "(max. 64 Zeichen)";
  const std::string reserved = "400 username_reserved | Dieser Benutzername ist reserviert";
  struct Case {
    std::string what;
    boost::json::object body;
    std::string want;  // the start of "status error | message"
  };
  // Rows match by prefix, so those that give no message leave it open. Both reserved and taken
  // names are compared without regard to case: SUB7 and WEB_5_AB12 are refused like their
  // lower-case forms. In the last row the home alone would be acceptable; the foreign site_id is
  // what refuses it.
  const Case cases[] = {
      {"hyphen", {{"username", "a-b"}, {"site_id", site}}, invalid},
      {"dot", {{"username", "a.b"}, {"site_id", site}}, invalid},
      {"at", {{"username", "a@b"}, {"site_id", site}}, invalid},
      {"non-ASCII letter", {{"username", "m\xc3\xbcller"}, {"site_id", site}}, invalid},
      {"65 characters", {{"username", std::string(65, 'a')}, {"site_id", site}}, invalid},
      {"line feed", {{"username", "deploy\n"}, {"site_id", site}}, invalid},
      {"master login", {{"username", "sub12"}, {"site_id", site}}, reserved},
      {"master login in capitals", {{"username", "SUB7"}, {"site_id", site}}, reserved},
      {"a site's Linux user", {{"username", "web_8_abcd"}, {"site_id", site}}, reserved},
      {"a site's Linux user in capitals",
       {{"username", "WEB_5_AB12"}, {"site_id", site}},
       reserved},
      {"taken by another customer",
       {{"username", "taken"}, {"site_id", site}},
       "409 username already in use | Dieser FTP-Benutzername ist bereits vergeben"},
      {"taken in other letters",
       {{"username", "TAKEN"}, {"site_id", site}},
       "409 username already in use"},
      {"no site and no home",
       {{"username", "deploy"}},
       "400 site required | Bitte eine Domain auswählen"},
      {"unknown site", {{"username", "deploy"}, {"site_id", 999999}}, "400 site required"},
      {"site of the own suspended subscription",
       {{"username", "deploy"}, {"site_id", suspended_site.id}},
       "403 no_subscription | Keine aktive Subscription vorhanden"},
      {"another customer's site beside an own home",
       {{"username", "deploy"},
        {"site_id", other.site.id},
        {"home_dir", "/var/www/customers/web_5_ab12"}},
       "403 forbidden | Subscription gehört nicht zu diesem Kunden"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto r = create(o.auth, tc.body);
    EXPECT_TRUE(head(r).starts_with(tc.want)) << head(r);
    // A refusal has no data, so no password can have been handed out for an account that does not
    // exist.
    EXPECT_TRUE(json_of(r)["data"].is_null()) << r.body;
  }
  // A missing or empty name, and a NUL, which the binder refuses: its text.
  for (std::string body :
       {R"({"site_id":1})", R"({"username":""})", R"({"username":"a\u0000b"})"}) {
    SCOPED_TRACE(body);
    auto r = as(o.auth, "POST", "/ftp/accounts", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(text(json_of(r)["message"]), "Ungültige Anfrage");
    EXPECT_FALSE(text(json_of(r)["error"]).empty());
  }
  // The administrator names the customer and a site or home.
  EXPECT_EQ(head(admin("POST", "/ftp/accounts", R"({"username":"deploy","site_id":1})")),
            "400 customer_id required | Bitte einen Kunden auswählen");
  // An id of 0 counts as not given, for the customer here and for the site in the next check.
  EXPECT_EQ(head(admin("POST", "/ftp/accounts", R"({"username":"deploy","customer_id":0})")),
            "400 customer_id required | Bitte einen Kunden auswählen");
  EXPECT_EQ(
      head(admin("POST", "/ftp/accounts", R"({"username":"deploy","customer_id":5,"site_id":0})")),
      "400 site required | Bitte eine Domain auswählen");
  // The package: no permission, then no room.
  ASSERT_TRUE(
      pool().exec("UPDATE packages SET perm_create_ftp = false WHERE id = $1", {o.sub.package_id}));
  EXPECT_TRUE(head(create(o.auth, {{"username", "deploy"}, {"site_id", site}}))
                  .starts_with("403 permission_denied"));
  // The permission is given back in the same statement, since otherwise 403 would hide the quota
  // answer. With a limit of 1, the account stored next uses up the room.
  ASSERT_TRUE(
      pool().exec("UPDATE packages SET perm_create_ftp = true, max_ftp_accounts = 1 WHERE id = $1",
                  {o.sub.package_id}));
  stored(o, "first", "/var/www/customers/web_5_ab12");
  EXPECT_TRUE(head(create(o.auth, {{"username", "deploy"}, {"site_id", site}}))
                  .starts_with("409 quota_exceeded"));

  EXPECT_EQ(ftp_calls(agent_), std::vector<std::string>{});
  // These are "taken" and "first", both written by stored(); none of the refused requests added a
  // third.
  EXPECT_EQ(account_count(), 2);
  EXPECT_TRUE(raised_->taken().empty());
}

TEST_F(FTPTest, AnAccountLivesOnTheServerOfTheSiteHoldingItsHome) {
  auto o = owner(5, "web_5_ab12");
  StandInAgent second_agent;
  auto web2 = agent_server(second_agent, "web2", "web");
  auto second = h_.subscription(o.customer, h_.package());
  // The customer now has one site on web1 and one on web2, each in its own subscription, so a
  // mix-up between subscription and server becomes visible.
  auto far = h_.site(second, web2.id, "far.example", "web_5_far");
  // site_id names the subscription; the home names the server.
  auto r = admin("POST", "/ftp/accounts",
                 boost::json::serialize(
                     boost::json::object{{"customer_id", 5},
                                         {"username", "remote"},
                                         {"site_id", o.site.id},
                                         {"home_dir", "/var/www/customers/web_5_far/app"}}));
  ASSERT_EQ(r.status, 201) << r.body;
  const uint64_t id = json_of(r)["data"].as_object()["id"].as_int64();
  auto row = db::find<FTPAccount>(pool(), id);
  ASSERT_TRUE(row);
  // The record follows site_id, although the login was made on the server of the other
  // subscription's site. Server and subscription of an account may thus differ, and code that
  // deletes or resets has to go by the home.
  EXPECT_EQ(row->subscription_id, o.sub.id);
  EXPECT_EQ(ftp_calls(second_agent), std::vector<std::string>{"POST /api/v1/ftp/accounts"});
  EXPECT_EQ(ftp_calls(agent_), std::vector<std::string>{});

  // The list shows where it lives.
  r = as(o.auth, "GET", "/ftp/accounts");
  ASSERT_EQ(r.status, 200) << r.body;
  // The outer data is the envelope of the answer, the inner one the items of the page.
  auto items = json_of(r)["data"].as_object()["data"].as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(text(items[0].as_object()["server_hostname"]), "web2.example");

  // A new password and the deletion go there too.
  r = as(o.auth, "PUT", "/ftp/accounts/" + std::to_string(id) + "/password");
  ASSERT_EQ(r.status, 200) << r.body;
  r = as(o.auth, "DELETE", "/ftp/accounts/" + std::to_string(id));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ftp_calls(second_agent),
            (std::vector<std::string>{"POST /api/v1/ftp/accounts",
                                      "PUT /api/v1/ftp/accounts/remote/password",
                                      "DELETE /api/v1/ftp/accounts/remote"}));
  EXPECT_EQ(ftp_calls(agent_), std::vector<std::string>{});
  // Checked before the orphan step below, which raises this very warning.
  EXPECT_TRUE(logs_.with_msg("no site with a server holds the FTP home; using the fallback server")
                  .empty());

  // A home whose site is gone: the customer's first site's server, with a
  // warning.
  auto orphan = stored(o, "orphan", "/var/www/customers/web_5_gone");
  // The first site moves to web2 while the subscription's row keeps web1. The call arriving at
  // web2 therefore proves that the fallback takes the site's server and not the subscription's.
  ASSERT_TRUE(pool().exec("UPDATE sites SET server_id = $1 WHERE id = $2", {web2.id, o.site.id}));
  r = admin("PUT", "/ftp/accounts/" + std::to_string(orphan.id) + "/password");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ftp_calls(second_agent).back(), "PUT /api/v1/ftp/accounts/orphan/password");
  auto warned =
      logs_.with_msg("no site with a server holds the FTP home; using the fallback server");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["username"].as_string(), "orphan");
  EXPECT_EQ(warned[0]["server_id"].as_int64(), static_cast<int64_t>(web2.id));
  (void)far;
}

TEST_F(FTPTest, WithoutAServerCreateAndResetStoreAndHandOutNothing) {
  auto o = owner(5, "");
  // The row is written by SQL to get a site with server_id 0. It belongs to customer 5 and holds
  // the home, so the containment check passes and the missing server is what remains to refuse.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO sites (subscription_id, customer_id, server_id, linux_username, domain, "
      "document_root, active, created_at, updated_at) VALUES ($1, 5, 0, 'web_5_zero', "
      "'zero.example', 'public_html', true, now(), now())",
      {o.sub.id}));
  // The subscription itself does have web1 as its server. The 503 and the empty call list at the
  // end show that creation does not fall back to it.
  auto r = create(o.auth, {{"username", "deploy"}, {"home_dir", "/var/www/customers/web_5_zero"}});
  EXPECT_EQ(head(r), "503 no server | Kein Server für dieses FTP-Konto gefunden");
  EXPECT_TRUE(json_of(r)["data"].is_null());
  EXPECT_EQ(account_count(), 0);

  // Creation has just been refused, so the account for the reset and the deletion has to be placed
  // in the table directly.
  auto a = stored(o, "deploy", "/var/www/customers/web_5_zero");
  r = as(o.auth, "PUT", "/ftp/accounts/" + std::to_string(a.id) + "/password");
  EXPECT_EQ(head(r), "503 no server | Kein Server für dieses FTP-Konto gefunden");
  EXPECT_TRUE(json_of(r)["data"].is_null());
  // A deletion has nothing to address and removes the record.
  r = as(o.auth, "DELETE", "/ftp/accounts/" + std::to_string(a.id));
  // "null" is how head() shows the absent error of a successful answer.
  EXPECT_EQ(head(r), "200 null | FTP-Account erfolgreich gelöscht");
  EXPECT_EQ(account_count(), 0);
  EXPECT_EQ(ftp_calls(agent_), std::vector<std::string>{});
}

TEST_F(FTPTest, AgentFailureStoresNothingAndAFailedInsertIsUndone) {
  auto o = owner(5, "web_5_ab12");
  // The agent answers with an error, in contrast to the late answer in FTPLateAgentTest, where the
  // outcome stays unknown.
  agent_.on("POST", "/api/v1/ftp/accounts",
            {.status = 500, .body = R"({"error":"pure-ftpd down"})"});
  auto r = create(o.auth, {{"username", "deploy"}, {"site_id", o.site.id}});
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Agent konnte den FTP-Account nicht anlegen");
  EXPECT_NE(text(json_of(r)["error"]).find("returned HTTP 500"), std::string::npos) << r.body;
  EXPECT_EQ(account_count(), 0);
  // A single POST and no DELETE: after a refusal there is no login to take back.
  EXPECT_EQ(ftp_calls(agent_), std::vector<std::string>{"POST /api/v1/ftp/accounts"});

  // The store refuses the record: the agent's login goes again.
  agent_.on("POST", "/api/v1/ftp/accounts", {.status = 200});
  // The name passes the handler's own rules, so the database is the first to object, after the
  // agent has made the login. That is the moment at which the undo is needed.
  ASSERT_TRUE(pool().exec(
      "ALTER TABLE ftp_accounts ADD CONSTRAINT refuse_test CHECK (username <> 'refused')"));
  r = create(o.auth, {{"username", "refused"}, {"site_id", o.site.id}});
  EXPECT_EQ(head(r), "500 internal server error | An unexpected error occurred");
  // The constraint is part of the schema and would outlive the TRUNCATE in SetUp. The check before
  // it is an EXPECT, so a mismatch there does not skip this clean-up.
  ASSERT_TRUE(pool().exec("ALTER TABLE ftp_accounts DROP CONSTRAINT refuse_test"));
  // The list covers the whole test: the POST that the agent refused, the POST that worked, and the
  // DELETE that undoes the latter.
  EXPECT_EQ(ftp_calls(agent_),
            (std::vector<std::string>{"POST /api/v1/ftp/accounts", "POST /api/v1/ftp/accounts",
                                      "DELETE /api/v1/ftp/accounts/refused"}));
  EXPECT_EQ(logs_.with_msg("failed to create FTP account record").size(), 1u);
  EXPECT_EQ(account_count(), 0);
  EXPECT_TRUE(raised_->taken().empty());

  // A server without an agent: 502 and nothing stored.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false"));
  r = create(o.auth, {{"username", "deploy"}, {"site_id", o.site.id}});
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Server nicht erreichbar");
  EXPECT_EQ(account_count(), 0);
}

TEST_F(FTPTest, ParallelCreatesOfOneNameGiveOneLogin) {
  auto o = owner(5, "web_5_ab12");
  // The winner's agent call lasts long enough for the second request to
  // arrive while it runs.
  agent_.on("POST", "/api/v1/ftp/accounts",
            {.status = 200, .delay = std::chrono::milliseconds(800)});
  const boost::json::object body{{"username", "deploy"}, {"site_id", o.site.id}};
  HttpResponse first, second;
  // Each thread writes its own response, and both are read after the joins, so no lock is needed
  // around them.
  std::thread a([&] { first = create(o.auth, body); });
  // Once the agent has seen the call, the first request is past its checks and holds the name.
  // Starting the second thread earlier would leave open which of the two wins.
  ASSERT_TRUE(agent_.wait_calls(1, std::chrono::seconds(20)));
  // The name is held across the agent call.
  EXPECT_FALSE(services_->locks->try_lock(LockSpace::kFTPUsername, "Deploy").held());
  std::thread b([&] { second = create(o.auth, body); });
  a.join();
  b.join();
  EXPECT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(second.status, 409);
  // The whole body is compared here, so it also fixes that this answer has no data key.
  EXPECT_EQ(
      second.body,
      R"({"error":"username already in use","message":"Dieser FTP-Benutzername ist bereits vergeben"})");
  // The loser did not reach the agent. A second POST for the same login could have replaced the
  // password the winner was given.
  EXPECT_EQ(ftp_calls(agent_), std::vector<std::string>{"POST /api/v1/ftp/accounts"});
  EXPECT_EQ(account_count(), 1);
  // The name must be free again after both answers, or it would stay blocked for later requests.
  EXPECT_TRUE(services_->locks->try_lock(LockSpace::kFTPUsername, "deploy").held());
}

// --- delete and new password -----------------------------------------------------------

TEST_F(FTPTest, DeleteAndResetStayWithinTheCustomer) {
  auto o = owner(5, "web_5_ab12");
  auto other = owner(8, "web_8_abcd");
  auto mine = stored(o, "mine", "/var/www/customers/web_5_ab12/docs");
  auto theirs = stored(other, "theirs", "/var/www/customers/web_8_abcd");
  const std::string their_id = std::to_string(theirs.id);
  // An account of another customer and an unknown id get the same answer, so a customer cannot
  // find out which ids exist.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE", "/ftp/accounts/" + their_id},
           {"PUT", "/ftp/accounts/" + their_id + "/password"},
           {"DELETE", "/ftp/accounts/999999"}}) {
    SCOPED_TRACE(method + " " + path);
    EXPECT_EQ(head(as(o.auth, method, path)),
              "404 ftp account not found | FTP-Account nicht gefunden");
  }
  EXPECT_EQ(head(as(o.auth, "DELETE", "/ftp/accounts/abc")),
            "400 invalid id | ID must be a positive integer");
  EXPECT_EQ(head(admin("PUT", "/ftp/accounts/-1/password")),
            "400 invalid id | ID must be a positive integer");
  // The agent has been asked for nothing so far, which the count of one call below builds on.
  EXPECT_EQ(ftp_calls(agent_), std::vector<std::string>{});

  // A new password: the agent only, nothing written.
  auto r = as(o.auth, "PUT", "/ftp/accounts/" + std::to_string(mine.id) + "/password");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "FTP-Passwort erfolgreich zurückgesetzt");
  auto data = json_of(r)["data"].as_object();
  EXPECT_EQ(keys_of(data),
            (std::vector<std::string>{"id", "username", "home_dir", "generated_password"}));
  EXPECT_EQ(text(data["home_dir"]), "/var/www/customers/web_5_ab12/docs");
  const std::string password = text(data["generated_password"]);
  expect_password(password);
  auto seen = agent_.calls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method + " " + seen[0].path, "PUT /api/v1/ftp/accounts/mine/password");
  // The agent gets the password and no home, so a reset cannot move the account.
  EXPECT_EQ(body_of(seen[0]), (boost::json::object{{"password", password}}));
  EXPECT_EQ(db::find<FTPAccount>(pool(), mine.id)->updated_at, mine.updated_at);
  // A reset leaves no audit entry. The single entry expected after the deletion further down
  // depends on this.
  EXPECT_FALSE(db::first(pool(), db::Query<models::AuditLog>()));

  // The answer is bound to method and path, so the deletion tried next has its own.
  agent_.on("PUT", "/api/v1/ftp/accounts/mine/password", {.status = 500, .body = "no"});
  r = as(o.auth, "PUT", "/ftp/accounts/" + std::to_string(mine.id) + "/password");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(text(json_of(r)["message"]), "Agent konnte das FTP-Passwort nicht zurücksetzen");

  // Deletion: a refusal keeps the record, a success removes it.
  agent_.on("DELETE", "/api/v1/ftp/accounts/mine", {.status = 500, .body = "busy"});
  r = as(o.auth, "DELETE", "/ftp/accounts/" + std::to_string(mine.id));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(text(json_of(r)["message"]), "Agent konnte den FTP-Account nicht löschen");
  // Keeping the record matters because it is the panel's handle on the login: with it gone, the
  // deletion could not be repeated, as the next request does.
  EXPECT_TRUE(db::find<FTPAccount>(pool(), mine.id));
  agent_.on("DELETE", "/api/v1/ftp/accounts/mine", {.status = 200});
  r = as(o.auth, "DELETE", "/ftp/accounts/" + std::to_string(mine.id));
  EXPECT_EQ(head(r), "200 null | FTP-Account erfolgreich gelöscht");
  EXPECT_TRUE(json_of(r)["data"].is_null());
  EXPECT_FALSE(db::find<FTPAccount>(pool(), mine.id));
  auto audit = db::list(pool(), db::Query<models::AuditLog>());
  ASSERT_TRUE(audit);
  // Exactly one entry, from the deletion that worked; the refused one before it left none.
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ((*audit)[0].action, "delete");
  EXPECT_EQ((*audit)[0].resource_type, "ftp_account");
  EXPECT_EQ((*audit)[0].resource_id, mine.id);
  // The deletion's entry has an empty name, unlike the one for a creation. The account is
  // identified by resource_id.
  EXPECT_EQ((*audit)[0].resource_name, "");

  // The administrator reaches any account.
  EXPECT_EQ(admin("DELETE", "/ftp/accounts/" + their_id).status, 200);
}

TEST_F(FTPTest, AStoredNameOutsideThePatternNeverReachesAnAgent) {
  auto o = owner(5, "web_5_ab12");
  // The blank would be refused on creation, so the record is stored directly. Reset and deletion
  // put the name into the path of the agent call and therefore check it again.
  auto odd = stored(o, "imported user", "/var/www/customers/web_5_ab12");
  const std::string id = std::to_string(odd.id);
  EXPECT_TRUE(head(admin("DELETE", "/ftp/accounts/" + id)).starts_with("400 invalid username | "));
  EXPECT_TRUE(head(admin("PUT", "/ftp/accounts/" + id + "/password"))
                  .starts_with("400 invalid username | "));
  EXPECT_EQ(ftp_calls(agent_), std::vector<std::string>{});
  // The administrator's deletion fails as a whole; the record is not dropped while the login stays
  // on the server.
  EXPECT_TRUE(db::find<FTPAccount>(pool(), odd.id));
}

// --- lists --------------------------------------------------------------------------

TEST_F(FTPTest, ListsPageSearchAndShowTheServer) {
  auto o = owner(5, "web_5_ab12");
  auto other = owner(8, "web_8_abcd");
  // The last name stays Muster, so customer 8 is listed as "Otto Muster" and can be told apart
  // from Erika by first name and e-mail.
  ASSERT_TRUE(pool().exec(
      "UPDATE customers SET first_name = 'Otto', email = 'otto@example.net' WHERE id = 8"));
  // Stored in the order bravo, alpha, charlie, so that order by id and order by name give
  // different results.
  stored(o, "bravo", "/var/www/customers/web_5_ab12");
  stored(o, "alpha", "/var/www/customers/web_5_ab12/docs");
  stored(other, "charlie", "/var/www/customers/web_8_abcd");
  // An account outside every site and a subscription without a server:
  // no host name.
  auto loose = h_.subscription(o.customer, h_.package());
  // stored() uses the owner's first subscription, and this account has to hang on the loose one,
  // so it is inserted by hand.
  FTPAccount stray{.subscription_id = loose.id,
                   .customer_id = 5,
                   .username = "stray",
                   .home_dir = "/srv/elsewhere",
                   .active = true};
  ASSERT_TRUE(db::insert(pool(), stray));

  // Returns the empty list when an answer has no page, so the comparison fails with a readable
  // message instead of an exception.
  auto names = [&](const HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    auto body = json_of(r);
    if (!body["data"].is_object()) return out;
    for (auto& it : body["data"].as_object()["data"].as_array())
      out.push_back(text(it.as_object().at("username")));
    return out;
  };
  auto r = admin("GET", "/ftp/accounts?sort=username&order=desc");
  EXPECT_EQ(names(r), (std::vector<std::string>{"stray", "charlie", "bravo", "alpha"}));
  auto page = json_of(r)["data"].as_object();
  EXPECT_EQ(page["total"].as_int64(), 4);
  // Index 1 is charlie in descending order: stray, charlie, bravo, alpha.
  auto first = page["data"].as_array()[1].as_object();
  EXPECT_EQ(keys_of(first),
            (std::vector<std::string>{"id", "customer_id", "customer_name", "username", "home_dir",
                                      "server_hostname", "ftp_tls_host", "active", "created_at",
                                      "updated_at"}));
  EXPECT_EQ(text(first["customer_name"]), "Otto Muster");
  EXPECT_EQ(text(first["server_hostname"]), "web1.example");
  EXPECT_EQ(text(page["data"].as_array()[0].as_object()["server_hostname"]), "");

  // An unknown sort field or direction is no error; the accounts come back in the order in which
  // they were stored.
  EXPECT_EQ(names(admin("GET", "/ftp/accounts?sort=bogus&order=sideways")),
            (std::vector<std::string>{"bravo", "alpha", "charlie", "stray"}));
  // The match is on the customer's e-mail and ignores case. The next search finds alpha through
  // its home, the one that contains "docs".
  EXPECT_EQ(names(admin("GET", "/ftp/accounts?search=OTTO@EXAMPLE")),
            (std::vector<std::string>{"charlie"}));
  EXPECT_EQ(names(admin("GET", "/ftp/accounts?search=docs")), (std::vector<std::string>{"alpha"}));
  // Sorted by name, the four accounts make the pages alpha, bravo and charlie, stray: 4 / 2 gives
  // 2 pages.
  r = admin("GET", "/ftp/accounts?sort=username&per_page=2&page=2");
  EXPECT_EQ(names(r), (std::vector<std::string>{"charlie", "stray"}));
  EXPECT_EQ(json_of(r)["data"].as_object()["total_pages"].as_int64(), 2);

  // The customer sees only the own ones; the customer's search does not
  // look at the name of the customer.
  EXPECT_EQ(names(as(o.auth, "GET", "/ftp/accounts?sort=id")),
            (std::vector<std::string>{"bravo", "alpha", "stray"}));
  // Erika is the first name of customer 5, so a search over the customer's name would have
  // returned all three accounts.
  EXPECT_EQ(names(as(o.auth, "GET", "/ftp/accounts?search=erika")), std::vector<std::string>{});
  EXPECT_EQ(names(as(o.auth, "GET", "/ftp/accounts?subscription_id=" + std::to_string(loose.id))),
            (std::vector<std::string>{"stray"}));
  r = as(o.auth, "GET", "/ftp/accounts?subscription_id=abc");
  EXPECT_EQ(head(r), "500 internal server error | An unexpected error occurred");
  EXPECT_EQ(logs_.with_msg("failed to count customer FTP accounts").size(), 1u);
  EXPECT_EQ(as(other.auth, "GET", "/ftp/accounts").status, 200);
}

TEST_F(FTPTest, ListsNameTheHostOfTheFTPCertificate) {
  auto o = owner(5, "web_5_ab12");
  stored(o, "alpha", "/var/www/customers/web_5_ab12");
  // The certificate is tied to web1 by server_id and by its domain. The expiry counts from now(),
  // so the row is current whenever the test runs.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO cert_registry (domain, san_names, cert_path, key_path, cert_type, server_id, "
      "obtained_at, expires_at, created_at, updated_at) VALUES ('web1.example', 'web1.example', "
      "'/etc/c.pem', '/etc/k.pem', 'letsencrypt', $1, now(), now() + interval '60 days', now(), "
      "now())",
      {web_.id}));
  auto r = as(o.auth, "GET", "/ftp/accounts");
  ASSERT_EQ(r.status, 200) << r.body;
  auto item = json_of(r)["data"].as_object()["data"].as_array()[0].as_object();
  EXPECT_EQ(text(item["ftp_tls_host"]), "web1.example");
}

// --- the removal of a customer's and a subscription's accounts --------------------

TEST_F(FTPTest, TeardownsRemoveEachAccountOnTheServerOfItsHome) {
  auto o = owner(5, "web_5_ab12");
  StandInAgent second_agent;
  auto web2 = agent_server(second_agent, "web2", "web");
  // One subscription with sites on two servers: going by the subscription's server alone would
  // leave the login "far" on web2.
  h_.site(o.sub, web2.id, "far.example", "web_5_far");
  stored(o, "near", "/var/www/customers/web_5_ab12/x");
  stored(o, "far", "/var/www/customers/web_5_far");
  // A home in a site of the customer's other subscription.
  auto other_sub = h_.subscription(o.customer, h_.package());
  h_.site(other_sub, web2.id, "other.example", "web_5_other");
  // The record belongs to o.sub while its home lies in the other subscription's site, so a search
  // limited to the sites of the subscription being removed would miss the server.
  stored(o, "cross", "/var/www/customers/web_5_other/app");
  // The "_" of a Linux user is no wildcard: this home lies in no site and
  // goes to the subscription's server.
  stored(o, "lookalike", "/var/www/customers/webX5Xfar/x");

  auto r = admin("DELETE", "/subscriptions/" + std::to_string(o.sub.id));
  ASSERT_EQ(r.status, 200) << r.body;
  // Asks for single calls instead of comparing lists, so the test does not depend on the order of
  // removal or on other FTP calls of the teardown.
  auto has = [](const std::vector<std::string>& calls, std::string_view c) {
    return std::find(calls.begin(), calls.end(), c) != calls.end();
  };
  EXPECT_TRUE(has(ftp_calls(agent_), "DELETE /api/v1/ftp/accounts/near"));
  EXPECT_TRUE(has(ftp_calls(agent_), "DELETE /api/v1/ftp/accounts/lookalike"));
  EXPECT_TRUE(has(ftp_calls(second_agent), "DELETE /api/v1/ftp/accounts/far"));
  EXPECT_TRUE(has(ftp_calls(second_agent), "DELETE /api/v1/ftp/accounts/cross"));
  // The counter-checks matter as much as the hits: trying each server in turn would satisfy the
  // lines above but not these.
  EXPECT_FALSE(has(ftp_calls(agent_), "DELETE /api/v1/ftp/accounts/far"));
  EXPECT_FALSE(has(ftp_calls(agent_), "DELETE /api/v1/ftp/accounts/cross"));
  EXPECT_FALSE(has(ftp_calls(second_agent), "DELETE /api/v1/ftp/accounts/lookalike"));

  // The customer teardown takes the same rule.
  auto c = owner(7, "web_7_aaaa");
  h_.site(c.sub, web2.id, "far7.example", "web_7_far");
  stored(c, "far7", "/var/www/customers/web_7_far/sub");
  stored(c, "near7", "/var/www/customers/web_7_aaaa");
  stored(c, "lookalike7", "/var/www/customers/webX7Xfar/x");
  // Called directly with the resolver of the running services, so its calls arrive at the same two
  // agents. The progress callback does nothing here.
  auto st = services::TeardownCustomer({}, pool(), services_->resolver.get(), c.customer,
                                       [](const services::TeardownStep&) {});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(has(ftp_calls(second_agent), "DELETE /api/v1/ftp/accounts/far7"));
  EXPECT_TRUE(has(ftp_calls(agent_), "DELETE /api/v1/ftp/accounts/near7"));
  EXPECT_FALSE(has(ftp_calls(agent_), "DELETE /api/v1/ftp/accounts/far7"));
  // Outside every site: the customer's first site's server.
  EXPECT_TRUE(has(ftp_calls(agent_), "DELETE /api/v1/ftp/accounts/lookalike7"));
  EXPECT_FALSE(has(ftp_calls(second_agent), "DELETE /api/v1/ftp/accounts/lookalike7"));
}

// --- the rules on their own ----------------------------------------------------------

TEST(FTPRules, HomeOwnerIsTheFirstElementBelowTheWebRoot) {
  // The path is resolved before the element is taken: web_5_ab12/../web_7_zz99 belongs to
  // web_7_zz99, and x/../../etc ends at /var/www/etc, outside the root. The row with customersweb
  // guards against comparing the root as a mere prefix. An empty result means that no user owns
  // the home.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/var/www/customers/web_5_ab12", "web_5_ab12"},
      {"/var/www/customers/web_5_ab12/", "web_5_ab12"},
      {"/var/www/customers/web_5_ab12/a/b", "web_5_ab12"},
      {"/var/www/customers//web_5_ab12", "web_5_ab12"},
      {"/var/www/customers/web_5_ab12/../web_7_zz99", "web_7_zz99"},
      {"/var/www/customers/x/../../etc", ""},
      {"/var/www/customers", ""},
      {"/var/www/customers/", ""},
      {"var/www/customers/web_5_ab12", ""},
      {"/var/www/customersweb", ""},
      {"", ""},
  };
  for (const auto& [home, owner] : cases) EXPECT_EQ(services::HomeOwner(home), owner) << home;
}

TEST(FTPRules, MasterLogins) {
  // Reserved are "sub" in any case followed by digits up to the end. At least one digit is needed,
  // so "sub" and "subway" remain free, as do names with anything before or after the pattern.
  const std::pair<std::string_view, bool> cases[] = {
      {"sub12", true},  {"SUB7", true},    {"Sub0", true},   {"sub", false},
      {"sub1a", false}, {"subway", false}, {"xsub1", false}, {"sub_1", false},
  };
  for (const auto& [name, reserved] : cases)
    EXPECT_EQ(services::IsMasterFTPUsername(name), reserved) << name;
  EXPECT_EQ(services::MasterFTPUsername(7), "sub7");
}

TEST(FTPRules, PasswordsAreTwentyCharactersOfTheSet) {
  // Repeated because a single draw could miss a character outside the set by chance.
  for (int i = 0; i < 50; ++i) {
    auto p = handlers::generateFTPPassword();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), 20u);
    EXPECT_EQ(p->find_first_not_of(kPasswordSet), std::string::npos) << *p;
  }
  // Each index is drawn below 69; the last one is "*".
  std::vector<uint64_t> bounds;
  // The generator takes its source of indexes as an argument. This one returns the highest index
  // allowed, 68, so an alphabet that is too short or a bound that is off by one would show.
  auto last = handlers::generateFTPPassword([&](uint64_t bound) -> Result<uint64_t> {
    bounds.push_back(bound);
    return bound - 1;
  });
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, std::string(20, '*'));
  // Twenty draws for twenty characters, each with the full bound.
  EXPECT_EQ(bounds, std::vector<uint64_t>(20, 69));
  // A failing source must give an error and not a shorter or weaker password. The prefix tells at
  // which step it failed.
  auto broken = handlers::generateFTPPassword(
      [](uint64_t) -> Result<uint64_t> { return fail("no entropy"); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "generate random index: no entropy");
}

// Agent calls that end at a short limit.
class FTPLateAgentTest : public FTPTest {
 protected:
  void configure(config::Config& cfg) override {
    // The base override has to run as well, since it installs the emitter for raised_.
    FTPTest::configure(cfg);
    agent_call_limit(std::chrono::milliseconds(300));
  }
};

TEST_F(FTPLateAgentTest, ACreateAnsweredAfterTheLimitIsNamedAndNeverUndone) {
  auto o = owner(5, "web_5_ab12");
  // Three seconds against a limit of 300 ms: ten times the limit, so a slow machine does not let
  // the answer arrive in time.
  agent_.on("POST", "/api/v1/ftp/accounts", {.delay = std::chrono::seconds(3)});
  auto r = create(o.auth, {{"username", "deploy"}, {"site_id", o.site.id}});
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Agent konnte den FTP-Account nicht anlegen");
  auto warned = logs_.with_msg("agent outcome unknown");
  // One warning with kind, name, server and call gives an operator what is needed to look up the
  // login on the server by hand.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"].as_string(), "WARN");
  EXPECT_EQ(warned[0]["kind"].as_string(), "ftp account");
  EXPECT_EQ(warned[0]["name"].as_string(), "deploy");
  EXPECT_EQ(warned[0]["server_id"].as_int64(), static_cast<int64_t>(web_.id));
  EXPECT_EQ(warned[0]["call"].as_string(), "POST /api/v1/ftp/accounts");
  EXPECT_EQ(account_count(), 0);
  // No DELETE follows, unlike after a failed insert: there the agent had confirmed the login,
  // while here nobody knows whether it was made. No record is stored either.
  EXPECT_EQ(ftp_calls(agent_), std::vector<std::string>{"POST /api/v1/ftp/accounts"});
}

}  // namespace
}  // namespace zorvik::testing
