// POST /admin/import/enhance/execute on the assembled API: an Enhance plan
// runs on the first active server and answers with its counters and the
// copy commands. Names are looked up before the agent is asked: a row of
// another customer fails its item, and a taken or system user name gets a
// number appended.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include <chrono>
#include <regex>

#include "agent/client.h"
#include "crypto/crypto.h"
#include "db/record.h"
#include "json/json.h"
#include "handlers/imports/enhance_executor.h"
#include "support/fleet_fixture.h"
#include "models/packages.h"
#include "support/smtp_sink.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;

TEST(EnhanceUsernameTest, FirstLabelLettersAndDigitsAtMostSixteen) {
  using handlers::imports::enhance::isReservedUsername;
  using handlers::imports::enhance::sanitizeUsername;
  // Only the label before the first dot counts. It is put in lower case and the hyphen is dropped,
  // so Mein-Shop gives meinshop.
  EXPECT_EQ(sanitizeUsername("Mein-Shop.example.com"), "meinshop");
  // sanitizeUsername returns a system name such as www as it is. Refusing it is a separate step
  // through isReservedUsername, so a caller needs both.
  EXPECT_EQ(sanitizeUsername("www.example.com"), "www");
  // The 26 letters are cut after the sixteenth, which is p.
  EXPECT_EQ(sanitizeUsername("abcdefghijklmnopqrstuvwxyz.example"), "abcdefghijklmnop");
  EXPECT_EQ(sanitizeUsername("localhost"), "localhost");
  // The bytes are ä in UTF-8. With the hyphen and underscore dropped too, nothing of the label is
  // left, so the name is import plus one to four digits. The digits can differ, hence the pattern.
  EXPECT_TRUE(std::regex_match(sanitizeUsername("\xc3\xa4-_.example"),
                               std::regex("import[0-9]{1,4}")));
  for (std::string_view system : {"root", "www", "mail", "postfix", "mysql"})
    EXPECT_TRUE(isReservedUsername(system)) << system;
  EXPECT_FALSE(isReservedUsername("meinshop"));
}

// Ties the assembled API to an agent and a mail sink that record what they receive, so a test can
// check calls and mails as well as the answer.
class EnhanceExecuteRouteTest : public FleetTest {
 protected:
  void configure(config::Config& cfg) override {
    cfg.SMTPHost = "127.0.0.1";
    // The sink is a member and so exists before SetUp runs, which means its port is known by the
    // time the settings are read.
    cfg.SMTPPort = std::to_string(sink_.port());
    cfg.SMTPFrom = "panel@example.com";
  }
  void SetUp() override {
    FleetTest::SetUp();
    // Ties web1 to agent_ before a test posts its plan, so the calls an import makes are the ones
    // calls_to() reads.
    server_ = agent_server(agent_, "web1", "web");
  }
  // Returns the POST calls to exactly this path in the order they came, so index 0 is the first
  // item the import sent.
  std::vector<AgentCall> calls_to(std::string_view path) const {
    std::vector<AgentCall> out;
    for (const auto& c : agent_.calls())
      if (c.method == "POST" && c.path == path) out.push_back(c);
    return out;
  }
  // The object is not const because operator[] adds a null entry for a missing key. Missing or
  // null warnings give an empty list, but afterwards data.contains("warnings") is true, so ask
  // that question before calling this.
  static std::vector<std::string> warnings_of(boost::json::object& data) {
    std::vector<std::string> out;
    if (data["warnings"].is_array())
      for (const auto& w : data["warnings"].as_array()) out.emplace_back(w.as_string());
    return out;
  }
  static bool has(const std::vector<std::string>& lines, std::string_view needle) {
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

  SmtpSink sink_;
  StandInAgent agent_;
  models::Server server_;
};

// Each site covers one case. The labels www and root are system names, and the two shop domains
// ask for the same user name. w1 carries one of each service plus a second cron job with a
// schedule that is refused, w2 has a space in its path, and w3 and w4 have no files to copy.
constexpr std::string_view kPlan = R"j({"source":"enhance-ssh","customers":[
  {"enhance_org_id":"o1","enhance_login":"eva","email":"eva@kunde.example","sites":[
    {"enhance_website_id":"w1","domain":"www.eva.example","doc_root":"/var/local/enhance/fs/w1",
     "web_files_ref":"/var/local/enhance/fs/w1",
     "databases":[{"name":"eva_shop","user":"eva_u"}],
     "mailboxes":[{"address":"info@www.eva.example","quota_mb":100}],
     "ftp_accounts":[{"login":"evaftp","home_dir":"/"}],
     "cron_jobs":[{"schedule":"*/5 * * * *","command":"php cron.php"},
                  {"schedule":"@daily","command":"php nightly.php"}]},
    {"enhance_website_id":"w2","domain":"root.eva.example","doc_root":"/var/local/enhance/fs/w2 x",
     "web_files_ref":"x"},
    {"enhance_website_id":"w3","domain":"shop.eva.example"},
    {"enhance_website_id":"w4","domain":"shop.eva.net"}]}]})j";

TEST_F(EnhanceExecuteRouteTest, APlanRunsWithUserNamesOfItsOwn) {
  auto r = admin("POST", "/import/enhance/execute",
                 R"j({"send_notifications":false,"plan":)j" + std::string(kPlan) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = json_of(r);
  EXPECT_EQ(o["message"], "Import completed");
  auto data = o["data"].as_object();
  EXPECT_EQ(data["customers_created"], 1);
  EXPECT_EQ(data["sites_created"], 4) << r.body;
  EXPECT_EQ(data["domains_created"], 4);
  EXPECT_EQ(data["databases_created"], 1);
  EXPECT_EQ(data["mailboxes_created"], 1);
  EXPECT_EQ(data["ftp_accounts_created"], 1);
  // The plan has two cron jobs, but @daily is refused. That costs only this one job and leaves a
  // warning; the site and its other services are still made.
  EXPECT_EQ(data["cron_jobs_created"], 1);
  EXPECT_EQ(data["password_resets_sent"], 0);
  EXPECT_FALSE(data.contains("data_copy_failures"));
  const auto warnings = warnings_of(data);
  EXPECT_TRUE(has(warnings, "cron job: invalid cron schedule \"@daily\"")) << r.body;

  // The pattern matches the four domains of the plan, and ordering by id gives them in the order
  // they were created.
  auto users = pool().exec(
      "SELECT domain, linux_username FROM sites WHERE domain LIKE '%eva.%' ORDER BY id");
  ASSERT_TRUE(users && users->size() == 4);
  // www and root are reserved and get a number at once. The first shop keeps its name, and the
  // second finds it taken and becomes shop1.
  EXPECT_EQ(users->get<std::string>(0, 1), "www1");
  EXPECT_EQ(users->get<std::string>(1, 1), "root1");
  EXPECT_EQ(users->get<std::string>(2, 1), "shop");
  EXPECT_EQ(users->get<std::string>(3, 1), "shop1");
  // The agent must be sent the final name as well: a reserved one would hand the site to a system
  // account.
  for (const auto& c : calls_to("/api/v1/sites")) {
    auto body = boost::json::parse(c.body).as_object();
    for (std::string_view system : {"www", "root", "mail"})
      EXPECT_NE(body["username"].as_string(), system);
  }
  // Without this count the loop above would also pass if no call had been made.
  EXPECT_EQ(calls_to("/api/v1/sites").size(), 4u);

  // The cron job runs as the site's own user; FTP lands in its web root.
  auto cron = calls_to("/api/v1/cron/install");
  ASSERT_EQ(cron.size(), 1u);
  EXPECT_EQ(boost::json::parse(cron[0].body).as_object()["username"], "www1");
  auto ftp = calls_to("/api/v1/ftp/accounts");
  ASSERT_EQ(ftp.size(), 1u);
  // The plan's home_dir is "/", which would reach far outside the site, so the path is built from
  // the site's user name instead.
  EXPECT_EQ(boost::json::parse(ftp[0].body).as_object()["home_dir"],
            "/var/www/customers/www1/public_html");

  ASSERT_TRUE(data["web_file_commands"].is_array()) << r.body;
  const auto& cmds = data["web_file_commands"].as_array();
  // Only w1 and w2 name a source directory, so the other two sites get no command.
  ASSERT_EQ(cmds.size(), 2u);
  // The path is in single quotes but the star stands outside them, so the shell can still expand
  // it. The chown comes after rsync because -a can carry over the owners from the source server.
  EXPECT_EQ(cmds[0].as_string(),
            "# Website www.eva.example (Enhance ID: w1)\n"
            "rsync -avz --delete SOURCE_HOST:'/var/local/enhance/fs/w1'*'/merged/var/www/html/' "
            "/var/www/customers/www1/public_html/ && chown -R www1:www1 "
            "/var/www/customers/www1/public_html/");
  // The space stays inside the quotes, so the path remains one argument. The path comes from
  // doc_root, since this site's web_files_ref is just "x".
  EXPECT_NE(std::string(cmds[1].as_string()).find("SOURCE_HOST:'/var/local/enhance/fs/w2 x'*"),
            std::string::npos);
}

TEST_F(EnhanceExecuteRouteTest, RowsOfAnotherCustomerAreNeverTaken) {
  auto first = admin("POST", "/import/enhance/execute",
                     R"j({"send_notifications":false,"plan":)j" + std::string(kPlan) + "}");
  ASSERT_EQ(first.status, 200) << first.body;
  // Adds up the create calls for sites and their services, so that one number shows whether a
  // later run reached the agent.
  auto creates = [&] {
    size_t n = 0;
    for (std::string_view p : {"/api/v1/sites", "/api/v1/databases", "/api/v1/email/mailboxes",
                               "/api/v1/ftp/accounts", "/api/v1/cron/install"})
      n += calls_to(p).size();
    return n;
  };
  // Taken after the first import and before the second, which must leave the number as it is.
  const size_t agent_calls = creates();

  // The same plan again: a new customer (".import@"), whose sites and
  // services all belong to the first one.
  auto again = admin("POST", "/import/enhance/execute",
                     R"j({"send_notifications":false,"plan":)j" + std::string(kPlan) + "}");
  ASSERT_EQ(again.status, 200) << again.body;
  auto data = json_of(again)["data"].as_object();
  EXPECT_EQ(data["customers_created"], 1);
  EXPECT_EQ(data["sites_created"], 0);
  const auto warnings = warnings_of(data);
  // The first part names the item that failed and the second gives the reason, which is why the
  // domain appears twice.
  EXPECT_TRUE(has(warnings, "site www.eva.example: site www.eva.example belongs to another customer"))
      << again.body;
  EXPECT_EQ(creates(), agent_calls) << "no agent call for foreign rows";
  auto login = pool().exec("SELECT count(*) FROM users WHERE email LIKE 'eva.import@%'");
  ASSERT_TRUE(login);
  EXPECT_GE(login->get<int64_t>(0, 0), 1);
  // One distinct owner over all matching sites means that none of them moved to the customer made
  // by the second run.
  auto owners = pool().exec("SELECT count(DISTINCT customer_id) FROM sites WHERE domain LIKE '%eva.%'");
  ASSERT_TRUE(owners);
  EXPECT_EQ(owners->get<int64_t>(0, 0), 1);
}

TEST_F(EnhanceExecuteRouteTest, NotificationsAndTheOneSubscriptionOfAPackage) {
  models::Package package{.name = "Basis", .owner_type = "admin"};
  // The insert has to come before the plan is put together, because the plan text uses the id the
  // new row gets.
  ASSERT_TRUE(db::insert(pool(), package));
  // ida has two sites and two mailboxes, while jan has the same package but no site. Neither site
  // names a source directory.
  const std::string plan =
      R"j({"customers":[{"enhance_login":"ida","package_id":)j" + std::to_string(package.id) +
      R"j(,"sites":[{"domain":"ida.example","mailboxes":[{"address":"a@ida.example"},
      {"address":"b@ida.example"}]},{"domain":"ida.example.net"}]},
      {"enhance_login":"jan","package_id":)j" + std::to_string(package.id) + R"j(}]})j";
  // The body leaves send_notifications out, and the mails counted below show that a missing flag
  // means they are sent.
  auto r = admin("POST", "/import/enhance/execute", R"j({"plan":)j" + plan + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = json_of(r)["data"].as_object();
  // Both logins and each mailbox get the reset mail.
  EXPECT_EQ(data["password_resets_sent"], 4) << r.body;
  // Waits up to ten seconds for the mails, since the counter alone does not show that they reached
  // the sink.
  EXPECT_TRUE(sink_.wait_messages(4, 10s));
  EXPECT_FALSE(data.contains("web_file_commands"));
  // Reads all subscriptions, so a second one for ida's other site or one for jan would show up as
  // an extra row.
  auto subs = pool().exec(
      "SELECT s.main_domain, s.home_dir, (SELECT count(*) FROM sites WHERE subscription_id = s.id) "
      "FROM subscriptions s JOIN customers c ON c.id = s.customer_id ORDER BY s.id");
  ASSERT_TRUE(subs);
  ASSERT_EQ(subs->size(), 1u) << "a customer without sites gets none";
  EXPECT_EQ(subs->get<std::string>(0, 0), "ida.example");
  EXPECT_EQ(subs->get<std::string>(0, 1), "/var/www/customers/ida");
  // Both of ida's sites hang on the one subscription, whose main domain is the first site in the
  // plan.
  EXPECT_EQ(subs->get<int64_t>(0, 2), 2);
}

// Every password made for an account is kept sealed in its row, and only
// there: not in the answer.
TEST_F(EnhanceExecuteRouteTest, GeneratedPasswordsAreKeptSealedInTheirRows) {
  // The database brings a password of its own, so the test can tell whether it is used or
  // replaced.
  const std::string plan = R"j({"customers":[{"enhance_login":"pia","sites":[
      {"domain":"pia.example","databases":[{"name":"pia_db","password":"from-plan"}],
       "mailboxes":[{"address":"box@pia.example","quota_mb":10}]}]}]})j";
  auto r = admin("POST", "/import/enhance/execute",
                 R"j({"send_notifications":false,"plan":)j" + plan + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  // Reads both rows afresh on each call, so the values before and after the second run can be
  // compared.
  auto sealed = [&] {
    auto d = pool().exec("SELECT db_password_enc FROM databases WHERE name = 'pia_db'");
    auto m = pool().exec("SELECT password_enc FROM mailboxes WHERE email = 'box@pia.example'");
    EXPECT_TRUE(d && d->size() == 1 && m && m->size() == 1);
    // A failed decryption becomes its error message in angle brackets, so the comparison below
    // fails and shows the reason.
    auto open = [](Result<std::string> v) { return v ? *v : "<" + v.error().message() + ">"; };
    return std::pair(open(crypto::Decrypt(test_secret_key(), d->get<std::string>(0, 0))),
                     open(crypto::Decrypt(test_secret_key(), m->get<std::string>(0, 0))));
  };
  // Takes the latest call to the path, because after the second run the agent has recorded two of
  // them.
  auto last_sent = [&](std::string_view path, std::string_view key) {
    auto calls = calls_to(path);
    EXPECT_FALSE(calls.empty()) << path;
    return calls.empty() ? std::string()
                         : std::string(boost::json::parse(calls.back().body).as_object()[key]
                                           .as_string());
  };
  const auto first = sealed();
  EXPECT_EQ(first.first, last_sent("/api/v1/databases", "db_password"));
  EXPECT_EQ(first.second, last_sent("/api/v1/email/mailboxes", "password"));
  // "from-plan" has nine characters, so a length of 32 shows that a generated password was stored.
  EXPECT_EQ(first.first.size(), 32u) << "the plan's password is not read";
  EXPECT_EQ(r.body.find(first.first), std::string::npos);
  EXPECT_EQ(r.body.find(first.second), std::string::npos);

  // The same site again for its own customer: the new passwords replace them.
  auto customer = pool().exec("SELECT customer_id FROM sites WHERE domain = 'pia.example'");
  ASSERT_TRUE(customer && customer->size() == 1);
  // Calls the executor without the route so that the site runs for the customer id read above.
  // Posting a plan again makes a new customer, as an earlier test shows, and the site would then
  // count as foreign. The key is the one sealed() uses to open the rows.
  handlers::imports::enhance::Executor again(
      database().pool_ptr(),
      handlers::imports::Executor(database().pool_ptr(), agent::NewClient(agent_.url(), "t", ""),
                                  nullptr, "https://panel.example", test_secret_key()));
  handlers::imports::ExecuteResult result;
  auto parsed = json::bind<handlers::imports::enhance::ImportPlan>(plan);
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(again.executeSite(CallContext::background(), parsed->customers->front().sites->front(),
                                customer->get<uint64_t>(0, 0), 0, result));
  const auto second = sealed();
  // The row must hold what the agent was sent last. If it kept the old password, the stored one
  // would no longer match the account.
  EXPECT_EQ(second.first, last_sent("/api/v1/databases", "db_password"));
  EXPECT_EQ(second.second, last_sent("/api/v1/email/mailboxes", "password"));
  // Equal values here would mean that the second run had reused the first passwords instead of
  // making new ones.
  EXPECT_NE(second.first, first.first);
  EXPECT_NE(second.second, first.second);
}

// Domains in Unicode: the site, its domain and mail rows and every agent
// call take the ASCII form; the user name comes from the first label as
// the plan gives it.
TEST_F(EnhanceExecuteRouteTest, AnInternationalDomainIsImportedInItsASCIIForm) {
  models::Package package{.name = "Basis", .owner_type = "admin"};
  ASSERT_TRUE(db::insert(pool(), package));
  const std::string plan =
      R"j({"customers":[{"enhance_login":"uml","package_id":)j" + std::to_string(package.id) +
      R"j(,"sites":[
      {"enhance_website_id":"w1","domain":"münchen-shop.example",
       "mailboxes":[{"address":"info@münchen-shop.example","quota_mb":50}],
       "forwarders":[{"source":"shop@münchen-shop.example","destination":"info@münchen-shop.example"}]},
      {"enhance_website_id":"w2","domain":"ÄÖÜ.example"}]}]})j";
  auto r = admin("POST", "/import/enhance/execute",
                 R"j({"send_notifications":false,"plan":)j" + plan + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = json_of(r)["data"].as_object();
  // operator[] gives null for a missing key too, so this passes whether the answer leaves warnings
  // out or sends null.
  EXPECT_TRUE(data["warnings"].is_null()) << r.body;
  EXPECT_EQ(data["sites_created"], 2);
  EXPECT_EQ(data["domains_created"], 2);
  EXPECT_EQ(data["mailboxes_created"], 1);
  EXPECT_EQ(data["forwarders_created"], 1);

  auto sites = pool().exec("SELECT domain, linux_username FROM sites ORDER BY id");
  ASSERT_TRUE(sites && sites->size() == 2);
  EXPECT_EQ(sites->get<std::string>(0, 0), "xn--mnchen-shop-thb.example");
  // The ü and the hyphen are dropped from münchen-shop. Built from the ASCII form, the name would
  // have been xnmnchenshopthb.
  EXPECT_EQ(sites->get<std::string>(0, 1), "mnchenshop");
  // The capitals are folded to äöü before encoding, so upper and lower case spellings give the
  // same stored domain.
  EXPECT_EQ(sites->get<std::string>(1, 0), "xn--4ca0bs.example");
  // ÄÖÜ has no ASCII letter or digit to keep, so the name falls back to import and a number.
  EXPECT_TRUE(std::regex_match(sites->get<std::string>(1, 1), std::regex("import[0-9]{1,4}")))
      << sites->get<std::string>(1, 1);
  auto domains = pool().exec("SELECT name FROM domains ORDER BY id");
  ASSERT_TRUE(domains && domains->size() == 2);
  EXPECT_EQ(domains->get<std::string>(0, 0), "xn--mnchen-shop-thb.example");
  EXPECT_EQ(domains->get<std::string>(1, 0), "xn--4ca0bs.example");
  // The two tables are joined without a condition, so a single row means there is exactly one
  // mailbox and one forwarder.
  auto mail = pool().exec(
      "SELECT m.email, m.domain, f.source, f.destination FROM mailboxes m, forwarders f");
  ASSERT_TRUE(mail && mail->size() == 1);
  EXPECT_EQ(mail->get<std::string>(0, 0), "info@xn--mnchen-shop-thb.example");
  EXPECT_EQ(mail->get<std::string>(0, 1), "xn--mnchen-shop-thb.example");
  // Only the part after the @ is converted, and in a forwarder this applies to source and
  // destination alike.
  EXPECT_EQ(mail->get<std::string>(0, 2), "shop@xn--mnchen-shop-thb.example");
  EXPECT_EQ(mail->get<std::string>(0, 3), "info@xn--mnchen-shop-thb.example");
  auto sub = pool().exec("SELECT main_domain, home_dir FROM subscriptions");
  ASSERT_TRUE(sub && sub->size() == 1);
  EXPECT_EQ(sub->get<std::string>(0, 0), "xn--mnchen-shop-thb.example");
  // The directory takes the first site's user name, not the customer's login, which is uml here.
  EXPECT_EQ(sub->get<std::string>(0, 1), "/var/www/customers/mnchenshop");

  // The rows alone would not show what the agent got: it must be given the same ASCII names, or
  // the server and the database would disagree.
  auto made = calls_to("/api/v1/sites");
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(boost::json::parse(made[0].body).as_object()["domain"], "xn--mnchen-shop-thb.example");
  EXPECT_EQ(boost::json::parse(made[0].body).as_object()["username"], "mnchenshop");
  EXPECT_EQ(boost::json::parse(made[1].body).as_object()["domain"], "xn--4ca0bs.example");
  auto boxes = calls_to("/api/v1/email/mailboxes");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boost::json::parse(boxes[0].body).as_object()["email"],
            "info@xn--mnchen-shop-thb.example");
  auto forwards = calls_to("/api/v1/email/forwarders");
  ASSERT_EQ(forwards.size(), 1u);
  EXPECT_EQ(boost::json::parse(forwards[0].body).as_object()["source"],
            "shop@xn--mnchen-shop-thb.example");
}

TEST_F(EnhanceExecuteRouteTest, ABodyThatDoesNotBindOrAForeignCallerRunsNothing) {
  // The first body has a string where the plan object belongs. In the second the plan is a valid
  // empty object, so only the flag's wrong type can cause the 400.
  for (std::string body : {R"j({"plan":"x"})j", R"j({"plan":{},"send_notifications":"yes"})j"}) {
    auto r = admin("POST", "/import/enhance/execute", body);
    EXPECT_EQ(r.status, 400) << body << r.body;
    EXPECT_TRUE(json_of(r)["data"].is_null());
  }
  Identity id(pool());
  auto user = id.user();
  ASSERT_TRUE(user);
  // The full path with /admin is written out here, whereas the admin() helper is given the path
  // without it. The plan is one that runs for an administrator, so the 403 comes from the caller
  // and not from the body.
  auto r = as(bearer_of(user->id), "POST", "/admin/import/enhance/execute",
              R"j({"plan":)j" + std::string(kPlan) + "}");
  EXPECT_EQ(r.status, 403);
  // Covers the whole test: neither the two bad bodies nor the ordinary user's request got as far
  // as the agent.
  EXPECT_TRUE(calls_to("/api/v1/sites").empty());
}

}  // namespace
}  // namespace zorvik::testing
