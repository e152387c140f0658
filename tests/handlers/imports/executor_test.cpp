// The import executor's per-site services against a stand-in agent (with its
// DNS server) and PostgreSQL: what reaches the agent, which rows are written,
// the counters, and the reuse of an earlier run's rows.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/client.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "db/record.h"
#include "handlers/imports/executor.h"
#include "models/apps.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "models/mail.h"
#include "models/servers.h"
#include "services/smtp/mail.h"
#include "support/dns_agent.h"
#include "support/hosting.h"
#include "support/pg.h"
#include "support/smtp_sink.h"
#include "support/stand_in_agent.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using handlers::imports::CronJobPlan;
using handlers::imports::DatabasePlan;
using handlers::imports::DNSRecordPlan;
using handlers::imports::ExecuteResult;
using handlers::imports::Executor;
using handlers::imports::FTPPlan;
using handlers::imports::ForwarderPlan;
using handlers::imports::MailboxPlan;
using handlers::imports::SitePlan;
using handlers::imports::SQLDump;

// The site's system user. kDocRoot contains the same name, and the expected FTP homes, cron
// commands and WordPress paths are spelled out with it, so the two constants have to change
// together.
constexpr std::string_view kUser = "shop_example";
const std::string kDocRoot = "/var/www/customers/shop_example/public_html";

// Throws when the body is not JSON or not an object, which ends the test there instead of
// comparing against nothing. The object is returned by value because the parsed value it comes
// from is a temporary.
boost::json::object bodyOf(const AgentCall& call) {
  return boost::json::parse(call.body).as_object();
}

// An absent key and a value that is not a string both read as "". Where the difference between an
// absent and an empty field matters, the tests ask contains() as well.
std::string str(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() || !it->value().is_string() ? "" : std::string(it->value().as_string());
}

// The list is optional and unset until the first warning. Here unset and empty become the same
// empty vector, so tests can compare without unwrapping; ResultJSONForm checks the unset form
// itself.
std::vector<std::string> warnings(const ExecuteResult& r) {
  return r.warnings.value_or(std::vector<std::string>{});
}

// Gives each test one server, two customers with a subscription each on the same package, and one
// site of the first customer. The second customer exists so that tests can plant rows the import
// has to refuse. Calls to the agent and progress lines pile up over a whole test, so expectations
// for a second run count the first run's entries too.
class ExecutorTest : public MigratedDbTest {
 protected:
  // The order matters: the base prepares the database, old rows go, and then each row is made
  // after those it refers to. The site comes last because it needs both the subscription and the
  // server id.
  void SetUp() override {
    MigratedDbTest::SetUp();
    h.clear();
    // RESTART IDENTITY starts the id sequences over, and CASCADE also empties the tables that
    // refer to the four named here.
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE servers, ip_addresses, dns_zones, domain_spam_settings RESTART IDENTITY CASCADE"));
    // The insert fills in s.id, which is read right after it as the server of the site.
    models::Server s{.name = "node", .hostname = "node.example", .active = true};
    ASSERT_TRUE(db::insert(pool(), s, {.as_given = {&models::Server::active}}));
    server_id = s.id;
    customer = h.customer();
    other = h.customer();
    auto pkg = h.package();
    sub = h.subscription(customer, pkg);
    other_sub = h.subscription(other, pkg);
    site = h.site(sub, server_id, "shop.example", std::string(kUser));
  }

  // Builds an executor whose mails end in the local sink and whose passwords are sealed with the
  // fixture's key, the one opened() uses. With false it gets a null client, the case of a panel
  // without an agent. The callback captures this, so the executor must not outlive the fixture;
  // the tests hold it in a local variable.
  std::unique_ptr<Executor> executor(bool with_agent = true) {
    auto mailer = std::make_shared<const services::Mailer>(services::Mailer{
        .Host = "127.0.0.1", .Port = std::to_string(sink.port()), .From = "panel@example.com"});
    auto e = std::make_unique<Executor>(database().pool_ptr(), with_agent ? client : nullptr,
                                        mailer, "https://panel.example", key);
    // Flattens a report to "type|name|status|message". An empty message leaves the last bar
    // standing, so a finished database reads "database|shop_db|done|".
    e->OnProgress = [this](std::string_view type, std::string_view name, std::string_view status,
                           std::string_view message) {
      progress.push_back(std::string(type) + "|" + std::string(name) + "|" + std::string(status) +
                         "|" + std::string(message));
    };
    return e;
  }

  // Matches method and path exactly and keeps the order of arrival, so [0] is the first such call
  // and back() the newest. The calls are copied, and a result taken earlier does not grow when the
  // executor runs again.
  std::vector<AgentCall> callsTo(std::string_view method, std::string_view path) const {
    std::vector<AgentCall> out;
    for (auto& c : agent.calls())
      if (c.method == method && c.path == path) out.push_back(c);
    return out;
  }

  // A value that cannot be decrypted comes back as the error text in angle brackets. The
  // comparison in the test then fails and prints the reason, where dereferencing the failed result
  // would not.
  std::string opened(const std::string& sealed) const {
    auto clear = crypto::Decrypt(key, sealed);
    return clear ? *clear : "<" + clear.error().message() + ">";
  }

  // Adds a domain of the first customer's site and returns its id. The check is an EXPECT because
  // the fatal ASSERT macros need a function that returns void. Passing ip_id ties the domain to an
  // address, which the zone tests expect in the A records.
  uint64_t domainRow(std::string name, std::optional<uint64_t> ip_id = std::nullopt) {
    models::Domain d{.subscription_id = sub.id,
                     .customer_id = customer.id,
                     .site_id = site.id,
                     .ip_address_id = ip_id,
                     .name = std::move(name),
                     .status = "active"};
    EXPECT_TRUE(db::insert(pool(), d));
    return d.id;
  }

  Hosting h{pool()};
  // Has to stand before dns and client: members are initialised in the order of declaration, and
  // client asks agent for its url. Destruction runs the other way, so dns, which is built on the
  // agent, goes first.
  StandInAgent agent;
  // Made by the zone tests: it answers every path the stand-in has no route for.
  std::optional<StandInDNS> dns;
  SmtpSink sink;
  std::shared_ptr<agent::Client> client = agent::NewClient(agent.url(), "t", "");
  // Shared by the executor and opened(). With two different keys no stored password could be
  // compared with the one that was sent.
  crypto::Key key = crypto::DeriveKey("import test key");
  CallContext ctx = CallContext::background();
  uint64_t server_id = 0;
  models::Customer customer, other;
  models::Subscription sub, other_sub;
  models::Site site;
  std::vector<std::string> progress;
};

// --- shared functions ---------------------------------------------------------

TEST(ImportShared, UserNamesPasswordsAndAgentErrors) {
  using handlers::imports::isAlreadyExists;
  using handlers::imports::isRsyncSourceMissing;
  using handlers::imports::randomPassword;
  using handlers::imports::sanitizeUsername;

  // Letters are lowered, hyphens dropped and dots turned into underscores, so
  // "My-Shop.Example.com" becomes "myshop_example_com".
  EXPECT_EQ(sanitizeUsername("My-Shop.Example.com"), "myshop_example_com");
  // The bytes of the umlaut are dropped, not transliterated: "münchen" leaves "mnchen".
  EXPECT_EQ(sanitizeUsername("münchen-shop.example"), "mnchenshop_example");
  // The name is cut to 32 characters. The 40 letters already fill that, so nothing of ".example"
  // is left.
  EXPECT_EQ(sanitizeUsername(std::string(40, 'a') + ".example"), std::string(32, 'a'));
  // Dropping the hyphens leaves nothing, and a user name may not be empty. The fallback is
  // "import" with a number of one to four digits and no leading zero, so 0 to 9999; its value
  // differs between runs and only its form can be checked.
  const std::string hyphens = sanitizeUsername("---");
  ASSERT_TRUE(hyphens.starts_with("import"));
  const std::string digits = hyphens.substr(6);
  EXPECT_TRUE(!digits.empty() && digits.size() <= 4 && (digits == "0" || digits[0] != '0'))
      << hyphens;
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << hyphens;

  // The argument counts bytes and each byte gives two hex digits, hence 32 characters for 16.
  // Later tests recognise a generated password by that length.
  auto pw = randomPassword(16);
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->size(), 32u);
  EXPECT_EQ(pw->find_first_not_of("0123456789abcdef"), std::string::npos) << *pw;
  EXPECT_NE(*pw, *randomPassword(16));

  struct Case {
    std::string text;
    bool exists, missing;
  };
  // The texts that mean "exists" share no common wording: an HTTP status, MySQL's error 1396, a
  // German sentence, and the English phrase in capitals. A timeout must count as neither, or a
  // database that was not created would pass for one that is there.
  const Case cases[] = {
      {"agent: request POST /api/v1/databases returned HTTP 409: {}", true, false},
      {"ERROR 1396 (HY000): Operation CREATE USER failed for 'x'@'localhost'", true, false},
      {"Mailbox existiert bereits", true, false},
      {"zone Already Exists", true, false},
      {"agent: execute request POST /x: timeout was reached", false, false},
      {"rsync: change_dir \"/var/www/vhosts/x/httpdocs\" failed", false, true},
      {"rsync: link_stat failed: No Such File Or Directory (2)", false, true},
  };
  for (const auto& c : cases) {
    Error e(c.text);
    EXPECT_EQ(isAlreadyExists(&e), c.exists) << c.text;
    EXPECT_EQ(isRsyncSourceMissing(&e), c.missing) << c.text;
  }
  // A null pointer stands for "no error" and answers false to both questions, so callers need no
  // check of their own.
  EXPECT_FALSE(isAlreadyExists(nullptr));
  EXPECT_FALSE(isRsyncSourceMissing(nullptr));

  // The three addresses differ in what follows the login, so one login used in more than one role
  // does not yield the same address twice.
  EXPECT_EQ(handlers::imports::PlaceholderAddress("anna"), "anna@import.zorvik.local");
  EXPECT_EQ(handlers::imports::CustomerFallbackAddress("anna"), "anna.import@import.zorvik.local");
  EXPECT_EQ(handlers::imports::ResellerFallbackAddress("anna"),
            "anna.reseller@import.zorvik.local");
}

// Fixes the JSON that readers of the result get. Without entries, warnings is present as null,
// while notes and web_file_commands are left out altogether; counters and flags are there even at
// zero or false.
TEST(ImportShared, ResultJSONForm) {
  ExecuteResult r;
  auto empty = boost::json::parse(json::encode(r)).as_object();
  EXPECT_TRUE(empty.at("warnings").is_null());
  EXPECT_FALSE(empty.contains("notes"));
  EXPECT_FALSE(empty.contains("web_file_commands"));
  EXPECT_EQ(empty.at("password_resets_sent").as_int64(), 0);
  EXPECT_EQ(empty.at("roundcube_imported").as_bool(), false);
  r.warn("w");
  r.note("n");
  r.databases_created = 2;
  auto full = boost::json::parse(json::encode(r)).as_object();
  EXPECT_EQ(boost::json::serialize(full.at("warnings")), R"(["w"])");
  EXPECT_EQ(boost::json::serialize(full.at("notes")), R"(["n"])");
  EXPECT_EQ(full.at("databases_created").as_int64(), 2);
}

// --- databases ----------------------------------------------------------------

TEST_F(ExecutorTest, DatabasesGetTheirContentsFromDumpsOrTheSourceAndKeepTheirPasswords) {
  // shop_db comes without a password and with two dumps, blog_db with a password and a dump that
  // has no content. The first must get a generated password and its dumps, the second its own
  // password and a pipe from the source, because an empty dump does not count as one.
  SitePlan plan{.domain = "shop.example"};
  handlers::imports::append(plan.databases, DatabasePlan{.name = "shop_db", .needs_reset = true});
  handlers::imports::append(plan.databases,
                            DatabasePlan{.name = "blog_db", .user = "blog_u", .password = "s3cret"});
  handlers::imports::append(plan.sql_dumps, SQLDump{.db_name = "shop_db", .content = "-- one"});
  handlers::imports::append(plan.sql_dumps, SQLDump{.db_name = "shop_db", .content = "-- two"});
  handlers::imports::append(plan.sql_dumps, SQLDump{.db_name = "blog_db", .content = ""});

  // With a source host and user set, a database without a usable dump is fetched over SSH.
  // ServerID is the value expected in the server_id of the new rows.
  auto e = executor();
  e->SourceHost = "plesk.example";
  e->SourcePort = 2222;
  e->SourceUser = "root";
  e->SourcePassword = "ssh-pw";
  e->ServerID = server_id;
  ExecuteResult r;
  e->importSiteServices(ctx, plan, customer.id, sub.id, site.id, kUser, 0, r);
  EXPECT_EQ(warnings(r), std::vector<std::string>{});
  EXPECT_EQ(r.databases_created, 2);
  EXPECT_EQ(r.data_copy_failures, 0);
  // One "done" per database in plan order, and nothing else: neither the uploads nor the pipe add
  // a line of their own when they succeed.
  EXPECT_EQ(progress, (std::vector<std::string>{"database|shop_db|done|", "database|blog_db|done|"}));

  auto creates = callsTo("POST", "/api/v1/databases");
  ASSERT_EQ(creates.size(), 2u);
  auto shop = bodyOf(creates[0]);
  EXPECT_EQ(str(shop, "db_name"), "shop_db");
  EXPECT_EQ(str(shop, "db_user"), "shop_db");
  // Kept for the comparison with the row further down. The panel must store the very password the
  // agent was given; a second generated one would lock the panel out of the database.
  const std::string generated = str(shop, "db_password");
  EXPECT_EQ(generated.size(), 32u);
  EXPECT_EQ(str(bodyOf(creates[1]), "db_password"), "s3cret");

  // Two dumps of one database are two uploads, not one joined file. Each is a multipart request
  // with a single part "file", whose name ends in .gz and follows the database.
  auto dumps = callsTo("POST", "/api/v1/databases/shop_db/import");
  ASSERT_EQ(dumps.size(), 2u);
  for (auto& d : dumps) {
    ASSERT_EQ(d.parts().size(), 1u);
    EXPECT_EQ(d.parts()[0].name, "file");
    EXPECT_EQ(d.parts()[0].filename, "shop_db.sql.gz");
  }
  EXPECT_TRUE(callsTo("POST", "/api/v1/databases/blog_db/import").empty());
  // One pipe only, for blog_db. shop_db has dumps, and piping it as well would load its contents a
  // second time.
  auto piped = callsTo("POST", "/api/v1/databases/import-ssh");
  ASSERT_EQ(piped.size(), 1u);
  auto pipe = bodyOf(piped[0]);
  EXPECT_EQ(str(pipe, "db_name"), "blog_db");
  EXPECT_EQ(str(pipe, "source_host"), "plesk.example");
  EXPECT_EQ(pipe.at("source_port").as_int64(), 2222);
  EXPECT_EQ(str(pipe, "ssh_password"), "ssh-pw");
  // A password was set and no key, so the key's field must be absent, not empty. The maildir test
  // checks the reverse.
  EXPECT_FALSE(pipe.contains("ssh_key_b64"));

  // Ordered by id, so that [0] is shop_db and [1] blog_db, in the order in which the plan lists
  // them.
  auto rows = db::list(pool(), db::Query<models::Database>().order_by(&models::Database::id));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].customer_id, customer.id);
  EXPECT_EQ((*rows)[0].subscription_id, sub.id);
  EXPECT_EQ((*rows)[0].server_id, server_id);
  EXPECT_EQ(opened((*rows)[0].db_password_enc), generated);
  EXPECT_EQ((*rows)[1].db_user, "blog_u");
  EXPECT_EQ(opened((*rows)[1].db_password_enc), "s3cret");

  // A second run: the agent knows the databases, the rows are reused, the
  // contents come again.
  agent.on("POST", "/api/v1/databases", {.status = 409, .body = R"({"error":"already exists"})"});
  // A fresh result, since the counters of r still hold the first run. "Created" stays at 0 while
  // the uploads go from 2 to 4: finding the database does not skip its contents.
  ExecuteResult again;
  e->importSiteServices(ctx, plan, customer.id, sub.id, site.id, kUser, 0, again);
  EXPECT_EQ(warnings(again), std::vector<std::string>{});
  EXPECT_EQ(again.databases_created, 0);
  EXPECT_EQ(callsTo("POST", "/api/v1/databases/shop_db/import").size(), 4u);
  EXPECT_EQ(*db::count<models::Database>(pool()), 2);
}

TEST_F(ExecutorTest, ABackupImportCreatesEmptyDatabasesAndAFailedPipeIsCounted) {
  SitePlan plan{.domain = "shop.example"};
  handlers::imports::append(plan.databases, DatabasePlan{.name = "shop_db", .password = "pw"});
  // No SourceHost is set, as when importing from a backup. The single call below shows that the
  // database is created and no attempt is made to fetch data.
  auto e = executor();
  ExecuteResult r;
  e->importSiteServices(ctx, plan, customer.id, sub.id, site.id, kUser, 0, r);
  EXPECT_EQ(r.databases_created, 1);
  ASSERT_EQ(agent.calls().size(), 1u);
  EXPECT_EQ(agent.calls()[0].path, "/api/v1/databases");

  // The second run finds the row of the first and now has a source to pipe from. Losing the data
  // is counted in data_copy_failures and warned about, so the import does not look complete.
  e->SourceHost = "plesk.example";
  e->SourceUser = "admin";
  agent.on("POST", "/api/v1/databases/import-ssh", {.status = 500, .body = R"({"error":"ssh refused"})"});
  ExecuteResult piped;
  e->importSiteServices(ctx, plan, customer.id, sub.id, site.id, kUser, 0, piped);
  EXPECT_EQ(piped.data_copy_failures, 1);
  ASSERT_EQ(warnings(piped).size(), 1u);
  EXPECT_TRUE(warnings(piped)[0].starts_with(
      "NO database data transferred for shop_db (SSH import failed): "))
      << warnings(piped)[0];
  // The item is reported failed, with the warning's text, after its "done".
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), "database|shop_db|error|" + warnings(piped)[0]);
}

// Names held by another customer fail the item before anything reaches the
// agent, also when the agent would answer "already exists".
TEST_F(ExecutorTest, RowsOfAnotherCustomerAreNeverReused) {
  agent.strict();
  // Four rows of the other customer: a database, a mailbox, an FTP account and a forwarder. The
  // plan below asks for the same names on behalf of the first customer.
  models::Database db{.subscription_id = other_sub.id, .customer_id = other.id, .name = "taken_db",
                      .db_user = "taken_db"};
  ASSERT_TRUE(db::insert(pool(), db));
  models::Mailbox mb{.subscription_id = other_sub.id, .customer_id = other.id,
                     .email = "info@shop.example", .domain = "shop.example", .active = true};
  ASSERT_TRUE(db::insert(pool(), mb));
  models::FTPAccount ftp{.customer_id = other.id, .username = "webadmin", .home_dir = "/x",
                         .active = true};
  ASSERT_TRUE(db::insert(pool(), ftp));
  models::Forwarder fw{.customer_id = other.id, .source = "sales@shop.example",
                       .destination = "boss@other.example"};
  ASSERT_TRUE(db::insert(pool(), fw));
  agent.otherwise({.status = 409, .body = R"({"error":"already exists"})"});

  SitePlan plan{.domain = "shop.example"};
  // Written in capitals while the row says "taken_db", and the mailbox below differs from its row
  // in case as well. Both must still be recognised as taken, and the warnings repeat the plan's
  // spelling.
  handlers::imports::append(plan.databases, DatabasePlan{.name = "TAKEN_DB", .password = "pw"});
  handlers::imports::append(plan.mailboxes,
                            MailboxPlan{.address = "Info@Shop.example", .password_plain = "pw"});
  handlers::imports::append(plan.forwarders,
                            ForwarderPlan{.source = "sales@shop.example", .destination = "me@x.example"});
  handlers::imports::append(plan.ftp_accounts, FTPPlan{.login = "webadmin", .password = "pw"});
  auto e = executor();
  e->SourceHost = "plesk.example";
  e->SourceUser = "root";
  ExecuteResult r;
  e->importSiteServices(ctx, plan, customer.id, sub.id, site.id, kUser, 0, r);
  // The comparison covers the order too: databases, mailboxes, forwarders, FTP accounts. Each item
  // fails for itself and the run goes on to the next kind.
  EXPECT_EQ(warnings(r), (std::vector<std::string>{
                             "database TAKEN_DB: database TAKEN_DB belongs to another customer",
                             "mailbox Info@Shop.example: mailbox Info@Shop.example belongs to "
                             "another customer",
                             "forwarder sales@shop.example: forwarder sales@shop.example belongs "
                             "to another customer",
                             "FTP webadmin: FTP account webadmin belongs to another customer"}));
  EXPECT_TRUE(agent.calls().empty());
  agent.strict(false);
  EXPECT_EQ(r.databases_created + r.mailboxes_created + r.forwarders_created +
                r.ftp_accounts_created,
            0);
  EXPECT_EQ(db::first(pool(), db::Query<models::Database>())->customer_id, other.id);
}

// One bad value per kind of item: a semicolon in a database name, "../" in an address, a line
// break in a destination, a login that begins with a dash and would read as an option, and a line
// break in a command. Five warnings show that one refused item does not stop the others.
TEST_F(ExecutorTest, PlanValuesThatFailTheirPatternNeverReachTheAgent) {
  agent.strict();
  SitePlan plan{.domain = "shop.example"};
  handlers::imports::append(plan.databases, DatabasePlan{.name = "x; DROP", .password = "pw"});
  handlers::imports::append(plan.mailboxes, MailboxPlan{.address = "../etc@shop.example"});
  handlers::imports::append(plan.forwarders,
                            ForwarderPlan{.source = "a@shop.example", .destination = "b@x\n c"});
  handlers::imports::append(plan.ftp_accounts, FTPPlan{.login = "-rf", .password = "pw"});
  // In a crontab the text after the line break would be a second job with a schedule of its own.
  handlers::imports::append(plan.cron_jobs,
                            CronJobPlan{.schedule = "* * * * *", .command = "echo\n* * * * * evil"});
  auto e = executor();
  ExecuteResult r;
  e->importSiteServices(ctx, plan, customer.id, sub.id, site.id, kUser, 0, r);
  EXPECT_EQ(warnings(r).size(), 5u);
  for (auto& w : warnings(r)) EXPECT_NE(w.find("invalid"), std::string::npos) << w;
  EXPECT_TRUE(agent.calls().empty());
  agent.strict(false);
  // The command is checked before the row is written, so a refused job leaves nothing in the panel
  // either.
  EXPECT_EQ(*db::count<models::CronJob>(pool()), 0);
}

// --- mail ---------------------------------------------------------------------

TEST_F(ExecutorTest, MailboxesKeepUsablePasswordsAndTheRestAreResetWithAMail) {
  // The mailboxes are created with a real domain id, where the maildir test passes 0. The spam
  // settings checked at the end are those of this domain.
  const uint64_t domain_id = domainRow("shop.example");
  auto e = executor();
  e->SendNotifications = true;
  // password and hash are what the agent should receive, and mailed says whether a reset mail is
  // due.
  struct Case {
    MailboxPlan plan;
    std::string password, hash;  // "*": a generated one
    bool mailed;
  };
  // A plain password and a hash with its {SCHEME} prefix are taken over without a mail. A hash
  // without the prefix is not usable, so a password is generated. The last case sends the old
  // password and mails all the same, because the plan asks for a reset.
  const Case cases[] = {
      {{.address = "plain@shop.example", .password_plain = "keep-me", .quota_mb = 100,
        .spam_score = 5, .sieve_script = "require \"fileinto\";\r\nkeep;\n"},
       "keep-me", "", false},
      {{.address = "hash@shop.example", .dovecot_hash = "{SHA512-CRYPT}$6$abc", .spam_score = 9},
       "", "{SHA512-CRYPT}$6$abc", false},
      {{.address = "bare@shop.example", .dovecot_hash = "$6$noscheme"}, "*", "", true},
      {{.address = "reset@shop.example", .password_plain = "old", .needs_reset = true}, "old", "",
       true},
  };
  // Every case gets its own result, so the counters can be compared with 1 and 0 instead of
  // running totals. The calls do add up, hence the count taken before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan.address);
    ExecuteResult r;
    const size_t before = callsTo("POST", "/api/v1/email/mailboxes").size();
    ASSERT_TRUE(e->executeMailbox(ctx, c.plan, customer.id, sub.id, domain_id, r));
    EXPECT_EQ(r.mailboxes_created, 1);
    EXPECT_EQ(warnings(r), std::vector<std::string>{});
    auto creates = callsTo("POST", "/api/v1/email/mailboxes");
    ASSERT_EQ(creates.size(), before + 1);
    auto body = bodyOf(creates.back());
    // The field must be sent even when it is empty, as in the hash case. str() alone would not
    // notice its absence.
    ASSERT_TRUE(body.contains("password"));
    const std::string sent = str(body, "password");
    if (c.password == "*")
      EXPECT_EQ(sent.size(), 32u);
    else
      EXPECT_EQ(sent, c.password);
    EXPECT_EQ(str(body, "password_hash"), c.hash);
    // The hash is the other way round: the field appears only when there is a hash to send.
    EXPECT_EQ(body.contains("password_hash"), !c.hash.empty());
    auto row = db::first(pool(), db::Query<models::Mailbox>().where_eq(&models::Mailbox::email,
                                                                       c.plan.address));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->domain, "shop.example");
    EXPECT_EQ(row->customer_id, customer.id);
    // With only a hash there is no password to keep, and the column stays empty. An encrypted
    // empty string would look like a stored password.
    if (sent.empty())
      EXPECT_EQ(row->password_enc, "");
    else
      EXPECT_EQ(opened(row->password_enc), sent);
    EXPECT_EQ(r.password_resets_sent, c.mailed ? 1 : 0);
  }
  // One call, because only the first mailbox has a script. It arrives byte for byte, with the mix
  // of \r\n and \n it had in the plan.
  EXPECT_EQ(callsTo("PUT", "/api/v1/email/sieve").size(), 1u);
  EXPECT_EQ(str(bodyOf(callsTo("PUT", "/api/v1/email/sieve")[0]), "script"),
            "require \"fileinto\";\r\nkeep;\n");

  // The first mailbox with a score decides the domain's threshold.
  auto spam = db::list(pool(), db::Query<models::DomainSpamSettings>());
  ASSERT_TRUE(spam);
  ASSERT_EQ(spam->size(), 1u);
  // The first score, 5, gives 6 for the header, 15 for rejecting and 4 for greylisting. The 9 of
  // the second mailbox neither changes these numbers nor adds a row.
  EXPECT_DOUBLE_EQ((*spam)[0].add_header_threshold, 6.0);
  EXPECT_DOUBLE_EQ((*spam)[0].reject_threshold, 15.0);
  EXPECT_DOUBLE_EQ((*spam)[0].greylist_threshold, 4.0);
  EXPECT_TRUE((*spam)[0].greylist_enabled);

  // Waits up to ten seconds for both mails to reach the sink. The size is then asserted, because
  // the lines below index into the list; the order is that of the cases.
  ASSERT_TRUE(sink.wait_messages(2, 10s));
  auto mails = sink.messages();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"bare@shop.example"});
  EXPECT_EQ(mails[1].recipients, std::vector<std::string>{"reset@shop.example"});
  const std::string text = mails[0].body();
  EXPECT_NE(text.find("Ihr Hosting-Konto wurde von Plesk zu zorvik migriert."), std::string::npos);
  EXPECT_NE(text.find("https://panel.example/forgot-password"), std::string::npos);
  // Index 2 is the third mailbox created, "bare". The mail sends its reader to the reset page and
  // must not carry the generated password.
  const std::string generated = str(bodyOf(callsTo("POST", "/api/v1/email/mailboxes")[2]), "password");
  EXPECT_EQ(text.find(generated), std::string::npos);

  // Without a source nothing is copied.
  EXPECT_TRUE(callsTo("POST", "/api/v1/system/rsync").empty());
}

TEST_F(ExecutorTest, MaildirsAreCopiedFromWhereTheSourcePanelKeepsThem) {
  // Logs in with a key where the database test uses a password. SessionType is left at its
  // default, for which the paths of a Plesk source are expected.
  auto e = executor();
  e->SourceHost = "src.example";
  e->SourceUser = "root";
  e->SourceSSHKeyB64 = "a2V5";
  ExecuteResult r;
  ASSERT_TRUE(e->executeMailbox(ctx, {.address = "Info@shop.example", .password_plain = "pw"},
                                customer.id, sub.id, 0, r));
  EXPECT_EQ(progress, (std::vector<std::string>{"mailbox|Info@shop.example|running|Transferring emails…",
                                                "mailbox|Info@shop.example|done|"}));
  auto copies = callsTo("POST", "/api/v1/system/rsync");
  ASSERT_EQ(copies.size(), 1u);
  auto copy = bodyOf(copies[0]);
  // Both paths end in a slash. For rsync, a slash after the source means the contents of the
  // directory; without it a second Maildir would appear inside the first.
  EXPECT_EQ(str(copy, "source_path"), "/var/qmail/mailnames/shop.example/info/Maildir/");
  EXPECT_EQ(str(copy, "dest_path"), "/var/vmail/shop.example/Info/Maildir/");
  EXPECT_EQ(str(copy, "owner_user"), "vmail");
  EXPECT_EQ(str(copy, "ssh_key_b64"), "a2V5");
  EXPECT_FALSE(copy.contains("ssh_password"));
  // These are Dovecot's own index, log and UID files, which describe the mailbox on the old
  // server. They are left behind, and the conversion and resync calls checked below follow the
  // copy.
  EXPECT_EQ(boost::json::serialize(copy.at("excludes")),
            R"(["dovecot.index*","dovecot.mailbox.log","dovecot-uidlist","dovecot-uidvalidity*","dovecot.list.index*"])");
  auto conv = callsTo("POST", "/api/v1/system/courier-to-dovecot");
  ASSERT_EQ(conv.size(), 1u);
  EXPECT_EQ(str(bodyOf(conv[0]), "maildir_path"), "/var/vmail/shop.example/Info/Maildir");
  EXPECT_EQ(callsTo("POST", "/api/v1/email/mailboxes/Info@shop.example/resync").size(), 1u);

  // From here syncMaildir is called directly. A cPanel source is searched with a wildcard for the
  // account's home, keeps the case of the local part and has no Maildir level at the end.
  e->SessionType = "cpanel_ssh";
  ExecuteResult cp;
  ASSERT_TRUE(e->syncMaildir(ctx, "Info@shop.example", cp));
  EXPECT_EQ(str(bodyOf(callsTo("POST", "/api/v1/system/rsync").back()), "source_path"),
            "/home/*/mail/shop.example/Info/");

  // For this source there is no path to copy from. The call still succeeds, with a note and no
  // request: the count of 2 is made up of the Plesk and the cPanel copy.
  e->SessionType = "enhance_ssh";
  ExecuteResult en;
  ASSERT_TRUE(e->syncMaildir(ctx, "info@shop.example", en));
  EXPECT_EQ(callsTo("POST", "/api/v1/system/rsync").size(), 2u);
  ASSERT_EQ(en.notes.size(), 1u);
  EXPECT_TRUE(en.notes[0].starts_with("info@shop.example: mail not copied")) << en.notes[0];

  // A failed copy is a warning of the mailbox, which is still created.
  e->SessionType = "plesk_ssh";
  agent.on("POST", "/api/v1/system/rsync", {.status = 500, .body = R"({"error":"rsync error 23"})"});
  ExecuteResult failed;
  ASSERT_TRUE(e->executeMailbox(ctx, {.address = "new@shop.example", .password_plain = "pw"},
                                customer.id, sub.id, 0, failed));
  EXPECT_EQ(failed.mailboxes_created, 1);
  ASSERT_EQ(warnings(failed).size(), 1u);
  EXPECT_TRUE(warnings(failed)[0].starts_with("maildir sync new@shop.example: rsync maildir: "))
      << warnings(failed)[0];
  // Its last report is the failure, never a "done" after it.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), "mailbox|new@shop.example|error|" + warnings(failed)[0]);
}

// The same forwarder twice makes one row and a count of 1, yet the agent is asked both times, so a
// second run can restore what the agent lost. Source and destination together decide whether it is
// the same one.
TEST_F(ExecutorTest, ForwardersAreFoundBySourceAndDestination) {
  auto e = executor();
  ExecuteResult r;
  ASSERT_TRUE(e->executeForwarder(
      ctx, {.source = "sales@shop.example", .destination = "a@x.example, b@y.example"},
      customer.id, r));
  ASSERT_TRUE(e->executeForwarder(
      ctx, {.source = "sales@shop.example", .destination = "a@x.example, b@y.example"},
      customer.id, r));
  EXPECT_EQ(r.forwarders_created, 1);
  auto creates = callsTo("POST", "/api/v1/email/forwarders");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(str(bodyOf(creates[0]), "destination"), "a@x.example, b@y.example");
  EXPECT_EQ(str(bodyOf(creates[0]), "allowed_senders"), "");

  // Same source, other destination: no existing row matches, and the new one cannot be written.
  // The prefix of the error shows that it failed at the record.
  auto clash = e->executeForwarder(ctx, {.source = "sales@shop.example", .destination = "c@z.example"},
                                   customer.id, r);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().message().starts_with("create forwarder record: "))
      << clash.error().message();
}

// --- FTP ----------------------------------------------------------------------

TEST_F(ExecutorTest, FTPAccountsLiveInsideTheSitesWebSpace) {
  auto e = executor();
  // home is the directory expected both in the request and in the row; noted says whether the
  // change of directory must be mentioned in the notes.
  struct Case {
    FTPPlan plan;
    std::string home;
    bool noted;
  };
  // "/" and an empty home mean the document root, silently. Below httpdocs the rest is kept, so
  // ".../httpdocs/shop" becomes kDocRoot + "/shop", and the vhost directory itself maps to the
  // parent of the document root. The "escape" path climbs four levels from the vhost to "/" and
  // ends at /etc; it and a home outside the vhost fall back to the document root with a note.
  const Case cases[] = {
      {{.login = "root_home", .password = "pw", .home_dir = "/"}, kDocRoot, false},
      {{.login = "empty_home", .needs_reset = true}, kDocRoot, false},
      {{.login = "sub_home", .password = "pw",
        .home_dir = "/var/www/vhosts/shop.example/httpdocs/shop"},
       kDocRoot + "/shop", false},
      {{.login = "vhost_home", .password = "pw", .home_dir = "/var/www/vhosts/shop.example"},
       "/var/www/customers/shop_example", false},
      {{.login = "escape", .password = "pw",
        .home_dir = "/var/www/vhosts/shop.example/../../../../etc"},
       kDocRoot, true},
      {{.login = "user@shop.example", .password = "pw", .home_dir = "/home/shop/public_html"},
       kDocRoot, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan.login);
    ExecuteResult r;
    ASSERT_TRUE(e->executeFTP(ctx, c.plan, customer.id, kUser, "shop.example", r));
    EXPECT_EQ(r.ftp_accounts_created, 1);
    EXPECT_EQ(r.notes.size(), c.noted ? 1u : 0u);
    auto body = bodyOf(callsTo("POST", "/api/v1/ftp/accounts").back());
    EXPECT_EQ(str(body, "username"), c.plan.login);
    EXPECT_EQ(str(body, "home_dir"), c.home);
    // Only "empty_home" has no password in the plan; it must get a generated one, not an empty
    // one.
    if (c.plan.password.empty()) {
      EXPECT_EQ(str(body, "password").size(), 32u);
    }
    auto row = db::first(pool(), db::Query<models::FTPAccount>().where_eq(
                                     &models::FTPAccount::username, c.plan.login));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->home_dir, c.home);
  }

  // An account the agent has already is not taken as success.
  agent.on("POST", "/api/v1/ftp/accounts", {.status = 409, .body = R"({"error":"already exists"})"});
  // "root_home" has a row of this customer from the cases above, so ownership is no obstacle and
  // the failure comes from the agent's 409. For databases and mailboxes the same answer is
  // accepted.
  SitePlan plan{.domain = "shop.example"};
  handlers::imports::append(plan.ftp_accounts, FTPPlan{.login = "root_home", .password = "pw"});
  ExecuteResult again;
  e->importSiteServices(ctx, plan, customer.id, sub.id, site.id, kUser, 0, again);
  ASSERT_EQ(warnings(again).size(), 1u);
  EXPECT_TRUE(warnings(again)[0].starts_with("FTP root_home: agent create FTP: ")) << warnings(again)[0];
  EXPECT_EQ(again.ftp_accounts_created, 0);
}

// --- DNS ----------------------------------------------------------------------

TEST_F(ExecutorTest, ZonesGetOneRecordSetPerNameAndType) {
  // The address the site has on the new server. The domain row below links to it, and that is the
  // one expected in the A records.
  models::IPAddress ip{.server_id = server_id, .address = "203.0.113.10", .type = "shared",
                       .active = true};
  ASSERT_TRUE(db::insert(pool(), ip, {.as_given = {&models::IPAddress::active}}));
  domainRow("shop.example", ip.id);
  dns.emplace(agent);

  // Mixed case on purpose: the plan must find the domain row "shop.example" and yield the zone
  // "shop.example.", lowered and with the final dot.
  SitePlan plan{.domain = "Shop.Example"};
  auto rec = [&](std::string type, std::string host, std::string value, int64_t ttl) {
    handlers::imports::append(plan.dns_records, DNSRecordPlan{.type = std::move(type),
                                                              .host = std::move(host),
                                                              .value = std::move(value),
                                                              .ttl = ttl});
  };
  // Host names come in three forms: empty for the zone itself, with a final dot, and without one.
  // All have to end up as full names with the dot, or the records would not group. The last record
  // lies outside the zone and must be dropped with a warning.
  rec("A", "", "192.0.2.1", 3600);
  rec("A", "www.shop.example.", "192.0.2.1", 3600);
  rec("A", "ftp.shop.example", "192.0.2.1", 3600);
  rec("MX", "shop.example.", "20 mx2.shop.example.", 300);
  rec("MX", "shop.example.", "10 mx1.shop.example.", 600);
  rec("TXT", "shop.example.", "\"v=spf1 mx -all\"", 3600);
  rec("A", "evil.other.example.", "192.0.2.66", 3600);

  auto e = executor();
  e->ServerID = server_id;
  ExecuteResult r;
  e->importSiteServices(ctx, plan, customer.id, sub.id, site.id, kUser, 0, r);
  EXPECT_EQ(r.dns_zones_created, 1);
  ASSERT_EQ(warnings(r).size(), 1u) << warnings(r)[0];
  EXPECT_NE(warnings(r)[0].find("evil.other.example."), std::string::npos);

  ASSERT_TRUE(dns->zone("shop.example."));
  // Three A records had the same old address and the plan names no source_ip. The zone itself and
  // www move to the new address, while ftp keeps what the plan says.
  EXPECT_EQ(dns->contents("shop.example.", "shop.example.", "A"),
            std::vector<std::string>{"203.0.113.10"});
  EXPECT_EQ(dns->contents("shop.example.", "www.shop.example.", "A"),
            std::vector<std::string>{"203.0.113.10"});
  EXPECT_EQ(dns->contents("shop.example.", "ftp.shop.example.", "A"),
            std::vector<std::string>{"192.0.2.1"});
  // Both MX records land in one set, in plan order. A set has a single TTL, here 300, which is
  // that of the first record and also the lower of the two.
  EXPECT_EQ(dns->contents("shop.example.", "shop.example.", "MX"),
            (std::vector<std::string>{"20 mx2.shop.example.", "10 mx1.shop.example."}));
  EXPECT_EQ(dns->zone("shop.example.")->rrsets.at({"shop.example.", "MX"}).ttl, 300);

  auto patches = callsTo("PATCH", "/api/v1/dns/zones/shop.example./records");
  ASSERT_EQ(patches.size(), 1u);
  // Seven records in the plan, less the foreign one and with the two MX joined, make five sets:
  // three A, one MX, one TXT. They go out in one PATCH.
  EXPECT_EQ(bodyOf(patches[0]).at("rrsets").as_array().size(), 5u);

  auto zone = db::first(pool(), db::Query<models::DNSZone>());
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->zone_name, "shop.example.");
  EXPECT_EQ(zone->customer_id, customer.id);
  EXPECT_EQ(zone->server_id, server_id);

  // A zone the panel has is left alone, whatever the plan says now.
  plan.dns_records->front().value = "192.0.2.99";
  // The value of the first record has changed, but the counts of PATCH and POST stay at 1. A
  // second import therefore does not overwrite what was edited in the panel since.
  ExecuteResult again;
  e->importSiteServices(ctx, plan, customer.id, sub.id, site.id, kUser, 0, again);
  EXPECT_EQ(again.dns_zones_created, 0);
  EXPECT_EQ(callsTo("PATCH", "/api/v1/dns/zones/shop.example./records").size(), 1u);
  EXPECT_EQ(callsTo("POST", "/api/v1/dns/zones").size(), 1u);
}

TEST_F(ExecutorTest, ASourceAddressIsReplacedWhereverItStands) {
  models::IPAddress ip{.server_id = server_id, .address = "203.0.113.10", .active = true};
  ASSERT_TRUE(db::insert(pool(), ip, {.as_given = {&models::IPAddress::active}}));
  domainRow("shop.example", ip.id);
  dns.emplace(agent);
  SitePlan plan{.domain = "shop.example", .source_ip = "192.0.2.1"};
  handlers::imports::append(plan.dns_records, DNSRecordPlan{.type = "A", .host = "", .value = "192.0.2.7", .ttl = 60});
  // The type is in lower case and must still be treated as an A record, both for replacing the
  // address and in the zone, where it is looked up as "A".
  handlers::imports::append(plan.dns_records, DNSRecordPlan{.type = "a", .host = "mail.shop.example.", .value = "192.0.2.1", .ttl = 60});
  auto e = executor();
  ExecuteResult r;
  ASSERT_TRUE(e->executeDNS(ctx, plan, customer.id, r));
  EXPECT_EQ(dns->contents("shop.example.", "shop.example.", "A"), std::vector<std::string>{"192.0.2.7"});
  EXPECT_EQ(dns->contents("shop.example.", "mail.shop.example.", "A"),
            std::vector<std::string>{"203.0.113.10"});
}

// --- cron ---------------------------------------------------------------------

TEST_F(ExecutorTest, CronJobsMoveToTheSitesPathsOnce) {
  SitePlan plan{.domain = "shop.example"};
  // Two paths with different targets in one command: httpdocs becomes public_html, while logs lies
  // beside it and moves to the site's own directory. Replacing only the document root would leave
  // the redirect pointing at the old server's layout.
  handlers::imports::append(
      plan.cron_jobs,
      CronJobPlan{.schedule = "*/5 * * * *",
                  .command = "php /var/www/vhosts/shop.example/httpdocs/cron.php > "
                             "/var/www/vhosts/shop.example/logs/cron.log"});
  // Six fields where a crontab line has five. The job is refused with a warning, and the valid one
  // before it is still created.
  handlers::imports::append(plan.cron_jobs,
                            CronJobPlan{.schedule = "0 0 * * * *", .command = "true"});
  auto e = executor();
  ExecuteResult r;
  e->importSiteServices(ctx, plan, customer.id, sub.id, site.id, kUser, 0, r);
  EXPECT_EQ(warnings(r), std::vector<std::string>{"cron job: invalid cron schedule \"0 0 * * * *\""});
  EXPECT_EQ(r.cron_jobs_created, 1);
  const std::string moved =
      "php /var/www/customers/shop_example/public_html/cron.php > "
      "/var/www/customers/shop_example/logs/cron.log";
  auto rows = db::list(pool(), db::Query<models::CronJob>());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].command, moved);
  // The plan has no label, so the command serves as one, in its rewritten form.
  EXPECT_EQ((*rows)[0].label, moved);
  EXPECT_EQ((*rows)[0].site_id, site.id);
  EXPECT_EQ((*rows)[0].notify_mode, "none");
  auto installs = callsTo("POST", "/api/v1/cron/install");
  ASSERT_EQ(installs.size(), 1u);
  auto body = bodyOf(installs[0]);
  // The job is installed under the id of its row, so the row has to be written before the agent is
  // called.
  EXPECT_EQ(body.at("job_id").as_int64(), int64_t((*rows)[0].id));
  EXPECT_EQ(str(body, "username"), kUser);
  EXPECT_EQ(str(body, "command"), moved);

  // The job is recognised by its rewritten command, since that is what the row holds. Nothing is
  // counted, and no second install is sent.
  ExecuteResult again;
  e->importSiteServices(ctx, plan, customer.id, sub.id, site.id, kUser, 0, again);
  EXPECT_EQ(again.cron_jobs_created, 0);
  EXPECT_EQ(callsTo("POST", "/api/v1/cron/install").size(), 1u);

  // A failed install still counts the job.
  agent.on("POST", "/api/v1/cron/install", {.status = 500, .body = R"({"error":"crontab"})"});
  ExecuteResult failed;
  // The row is already written when the install fails, so the call succeeds and the failure is
  // reported as a warning.
  ASSERT_TRUE(e->executeCronJob(ctx, {.schedule = "1 2 3 4 5", .command = "date"}, site.id,
                                customer.id, kUser, failed, "shop.example"));
  EXPECT_EQ(failed.cron_jobs_created, 1);
  ASSERT_EQ(warnings(failed).size(), 1u);
  EXPECT_TRUE(warnings(failed)[0].starts_with("install cron job ")) << warnings(failed)[0];
}

// --- WordPress ----------------------------------------------------------------

// Answers run-command from a table of command lines; anything else fails.
class WordPressTest : public ExecutorTest {
 protected:
  // The base runs first, then the handler is put in place. It records each command before looking
  // it up, so commands without an answer can be checked as well.
  void SetUp() override {
    ExecutorTest::SetUp();
    agent.handle([this](const AgentCall& call) -> AgentReply {
      if (call.path != "/api/v1/system/run-command") return {};
      const std::string command = str(bodyOf(call), "command");
      std::lock_guard lock(mu);
      commands.push_back(command);
      auto it = answers.find(command);
      // An unknown command answers like one that exited with an error. A test thus describes a
      // failing wp call simply by not giving an answer for it.
      if (it == answers.end()) return {.status = 500, .body = R"({"error":"exit status 1"})"};
      boost::json::object data{{"stdout", it->second}, {"stderr", ""}, {"exit_code", 0}};
      return {.body = boost::json::serialize(boost::json::object{{"data", data}})};
    });
  }
  // Takes the same lock as the handler, which reads the table when a request comes in. A later
  // answer for the same command replaces the earlier one.
  void answer(const std::string& command, std::string out) {
    std::lock_guard lock(mu);
    answers[command] = std::move(out);
  }
  // The table is looked up by the whole command line, so this has to match the executor's text to
  // the byte, including quoting and spaces. A difference shows up as a failed command, not as a
  // wrong argument.
  std::string wp(const std::string& path, std::string_view rest) const {
    return "sudo -u " + text::shell_quote(kUser) + " wp --path=" + text::shell_quote(path) + " " +
           std::string(rest);
  }
  // The questions put to an installation skip plugins and themes, so broken site code does not
  // spoil the answer. wpConfig() uses the plain form, since "config get" is sent without these
  // flags.
  std::string ask(const std::string& path, std::string_view question) const {
    return wp(path, "--skip-plugins --skip-themes " + std::string(question));
  }
  // Outputs end in a line break, as from a real command, and the executor has to trim it. An empty
  // user or password gives no answer, so that query fails as if wp-config.php lacked the entry.
  // Answers of an earlier call stay in place unless the table is cleared.
  void wpConfig(const std::string& name, const std::string& user, const std::string& password) {
    answer("find " + text::shell_quote(kDocRoot) + " -maxdepth 1 -name wp-config.php",
           kDocRoot + "/wp-config.php\n");
    answer(wp(kDocRoot, "config get DB_NAME"), name + "\n");
    if (!user.empty()) answer(wp(kDocRoot, "config get DB_USER"), user + "\n");
    if (!password.empty()) answer(wp(kDocRoot, "config get DB_PASSWORD"), password + "\n");
  }

  std::mutex mu;
  std::map<std::string, std::string> answers;
  std::vector<std::string> commands;
};

TEST_F(WordPressTest, TheDatabasePasswordFollowsWpConfigOnlyForTheCustomersOwnDatabase) {
  // One database for each customer. The password in wp-config may be applied only where name and
  // user belong to one row of the importing customer.
  models::Database mine{.subscription_id = sub.id, .customer_id = customer.id, .name = "shop_db",
                        .db_user = "shop_u"};
  ASSERT_TRUE(db::insert(pool(), mine));
  models::Database foreign{.subscription_id = other_sub.id, .customer_id = other.id,
                           .name = "their_db", .db_user = "their_u"};
  ASSERT_TRUE(db::insert(pool(), foreign));
  auto e = executor();
  const std::string reset = "/api/v1/databases/shop_db/users/shop_u/password";

  wpConfig("shop_db", "shop_u", "wp-secret");
  ExecuteResult r;
  e->fixWPDatabasePassword(ctx, kUser, kDocRoot, "shop.example", customer.id, r);
  EXPECT_EQ(warnings(r), std::vector<std::string>{});
  auto resets = callsTo("POST", reset);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(str(bodyOf(resets[0]), "host"), "localhost");
  EXPECT_EQ(str(bodyOf(resets[0]), "password"), "wp-secret");
  // Read again from the database, because mine still holds the values from before the insert. The
  // panel's copy must follow the agent's.
  EXPECT_EQ(opened(db::find<models::Database>(pool(), mine.id)->db_password_enc), "wp-secret");

  struct Case {
    std::string name, user;
  };
  // A foreign database with its user, the own database with a foreign user, and an unknown
  // database with the own user. Checking only the name or only the user would let one of the last
  // two through.
  for (const Case& c : {Case{"their_db", "their_u"}, Case{"shop_db", "their_u"},
                        Case{"nowhere_db", "shop_u"}}) {
    SCOPED_TRACE(c.name + "/" + c.user);
    wpConfig(c.name, c.user, "other-secret");
    ExecuteResult refused;
    e->fixWPDatabasePassword(ctx, kUser, kDocRoot, "shop.example", customer.id, refused);
    EXPECT_EQ(warnings(refused),
              std::vector<std::string>{"wp-config names a foreign database user; password not changed"});
  }
  EXPECT_EQ(callsTo("POST", reset).size(), 1u);
  EXPECT_TRUE(callsTo("POST", "/api/v1/databases/their_db/users/their_u/password").empty());

  // Without DB_PASSWORD nothing changes and nothing is warned.
  answers.clear();
  // The table was cleared just before, as the password given in the loop would otherwise still be
  // answered. A site without the entry is an ordinary case and brings no warning.
  wpConfig("shop_db", "shop_u", "");
  ExecuteResult missing;
  e->fixWPDatabasePassword(ctx, kUser, kDocRoot, "shop.example", customer.id, missing);
  EXPECT_EQ(warnings(missing), std::vector<std::string>{});
  EXPECT_EQ(callsTo("POST", reset).size(), 1u);
}

TEST_F(WordPressTest, PathsAreRewrittenAsOneArgumentEach) {
  auto e = executor();
  // A quote and a space in the path: unquoted, the shell would split it into several arguments.
  const std::string odd_root = "/var/www/customers/o'k site/public_html";
  // Of the three calls only this one may run a command. Its trailing slash is dropped, so that old
  // and new path are replaced like for like.
  e->wpSearchReplace(ctx, kUser, "shop.example", "/var/www/vhosts/shop.example/httpdocs/", odd_root);
  // Without the slash, old and new are the same path and there is nothing to replace.
  e->wpSearchReplace(ctx, kUser, "shop.example", odd_root + "/", odd_root);
  // Replacing "/" would rewrite every slash in the database, so this old path must be ignored.
  e->wpSearchReplace(ctx, kUser, "shop.example", "/", odd_root);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0], wp(odd_root, "search-replace '/var/www/vhosts/shop.example/httpdocs' " +
                                          text::shell_quote(odd_root) + " --all-tables --quiet"));
  // A quote cannot be escaped inside single quotes. The quoted text is closed, an escaped quote
  // follows, and it is opened again.
  EXPECT_NE(commands[0].find("'/var/www/customers/o'\\''k site/public_html'"), std::string::npos);
}

TEST_F(WordPressTest, InstallationsAreRegisteredOncePerPath) {
  // find3 looks for installations up to three levels deep. find1 lists whatever lies directly in
  // the document root and is what tells a plain website from an empty directory.
  const std::string find3 = "find " + text::shell_quote(kDocRoot) + " -maxdepth 3 -name wp-config.php";
  const std::string find1 = "find " + text::shell_quote(kDocRoot) + " -maxdepth 1 -mindepth 1";
  auto e = executor();

  // Files but no WordPress; then nothing at all.
  answer(find1, "index.html\n");
  // find3 has no answer yet and fails, which counts as no installation found. The one file listed
  // by find1 makes this an ordinary site and gives a note, not a warning.
  ExecuteResult plain;
  e->autoRegisterWordPress(ctx, kUser, "shop.example", kDocRoot, site.id, sub.id, customer.id, plain);
  EXPECT_EQ(plain.notes, std::vector<std::string>{
                             "shop.example: no wp-config.php found — imported as a regular website "
                             "(not WordPress)"});
  answer(find1, "");
  ExecuteResult empty;
  e->autoRegisterWordPress(ctx, kUser, "shop.example", kDocRoot, site.id, sub.id, customer.id, empty);
  EXPECT_EQ(warnings(empty), std::vector<std::string>{
                                 "shop.example: target directory empty — no web files were "
                                 "transferred (check the source path on the origin server)"});

  // The root answers nothing, the blog everything, the old copy nothing.
  answer(find3, kDocRoot + "/wp-config.php\n  " + kDocRoot + "/blog/wp-config.php\n" + kDocRoot +
                    "/old/wp-config.php\nwp-config.php\n");
  // The list just given has four lines: one is indented, and the last has no directory and cannot
  // belong to an installation. Of the other three, root and blog are to be registered; "old"
  // answers no question and is left out, though the root, just as silent, is kept.
  const std::string blog = kDocRoot + "/blog";
  answer(ask(blog, "core version"), "6.5.2\n");
  answer(ask(blog, "user list --role=administrator --field=user_login --number=1"), "boss\n");
  answer(ask(blog, "option get blogname"), "Shop Blog\n");
  answer(ask(blog, "option get siteurl"), "https://shop.example/blog\n");
  answer(ask(blog, "user list --role=administrator --field=user_email --number=1"),
         "boss@shop.example\n");
  ExecuteResult r;
  e->autoRegisterWordPress(ctx, kUser, "shop.example", kDocRoot, site.id, sub.id, customer.id, r);
  EXPECT_EQ(warnings(r), std::vector<std::string>{});
  EXPECT_EQ(r.notes, (std::vector<std::string>{
                         "shop.example/: WordPress unknown detected and registered",
                         "shop.example/blog: WordPress 6.5.2 detected and registered"}));
  auto rows = db::list(pool(), db::Query<models::WordPressInstallation>().order_by(
                                   &models::WordPressInstallation::id));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // The root gave no answers, so its row holds the defaults: version "unknown", admin "admin", no
  // title. wp_path is relative to the document root, "/" for the root itself and "/blog" below it.
  EXPECT_EQ((*rows)[0].wp_path, "/");
  EXPECT_EQ((*rows)[0].wp_version, "unknown");
  EXPECT_EQ((*rows)[0].admin_user, "admin");
  EXPECT_EQ((*rows)[0].site_title, "");
  EXPECT_EQ((*rows)[0].status, "active");
  EXPECT_EQ((*rows)[0].migrated_from, "shop.example");
  EXPECT_EQ((*rows)[1].wp_path, "/blog");
  EXPECT_EQ((*rows)[1].admin_user, "boss");
  EXPECT_EQ((*rows)[1].admin_email, "boss@shop.example");
  EXPECT_EQ((*rows)[1].site_url, "https://shop.example/blog");
  EXPECT_EQ((*rows)[1].customer_id, customer.id);
  EXPECT_EQ((*rows)[1].subscription_id, sub.id);

  // Installations with a row are passed over without a note, so repeated imports do not fill the
  // list.
  ExecuteResult again;
  e->autoRegisterWordPress(ctx, kUser, "shop.example", kDocRoot, site.id, sub.id, customer.id, again);
  EXPECT_TRUE(again.notes.empty());
  EXPECT_EQ(*db::count<models::WordPressInstallation>(pool()), 2);
}

TEST_F(ExecutorTest, WithoutAnAgentOnlyRowsAreWritten) {
  agent.strict();
  SitePlan plan{.domain = "shop.example"};
  handlers::imports::append(plan.databases, DatabasePlan{.name = "shop_db", .password = "pw"});
  handlers::imports::append(plan.mailboxes, MailboxPlan{.address = "a@shop.example", .password_plain = "pw"});
  handlers::imports::append(plan.dns_records, DNSRecordPlan{.type = "A", .value = "192.0.2.1", .ttl = 60});
  handlers::imports::append(plan.cron_jobs, CronJobPlan{.schedule = "* * * * *", .command = "date"});
  // A null client. The source is set all the same, to show that it alone triggers neither a copy
  // nor a warning.
  auto e = executor(false);
  e->SourceHost = "src.example";
  e->SourceUser = "root";
  ExecuteResult r;
  e->importSiteServices(ctx, plan, customer.id, sub.id, site.id, kUser, 0, r);
  e->autoRegisterWordPress(ctx, kUser, "shop.example", kDocRoot, site.id, sub.id, customer.id, r);
  EXPECT_EQ(warnings(r), std::vector<std::string>{});
  EXPECT_EQ(r.databases_created, 1);
  EXPECT_EQ(r.mailboxes_created, 1);
  // Database, mailbox and cron job exist as rows without an agent, but a zone does not. As a zone
  // the panel has is left alone, a row written now would keep a later run from creating it.
  EXPECT_EQ(r.dns_zones_created, 0);
  EXPECT_EQ(r.cron_jobs_created, 1);
  EXPECT_TRUE(agent.calls().empty());
}

}  // namespace
}  // namespace zorvik::testing

namespace zorvik::testing {
namespace {

// A row of this customer that a run finds keeps the password the agent now
// holds; one the agent did not take keeps the old.
TEST_F(ExecutorTest, AReplacedPasswordIsSealedIntoTheEarlierRow) {
  auto e = executor();
  const DatabasePlan db_plan{.name = "keep_db", .needs_reset = true};
  const MailboxPlan mb_plan{.address = "keep@shop.example", .needs_reset = true};
  // Reads a field of the newest call to a path, which is the password the current run has sent.
  // Without a call it gives an empty string.
  auto sent = [&](std::string_view path, std::string_view key) {
    auto calls = callsTo("POST", path);
    return calls.empty() ? std::string() : str(bodyOf(calls.back()), key);
  };
  // Reads both rows afresh and opens their passwords. A row that is not there is reported and
  // reads as "", so the pair can still be returned.
  auto stored = [&] {
    auto d = db::first(pool(), db::Query<models::Database>().where_eq(&models::Database::name,
                                                                      std::string("keep_db")));
    auto m = db::first(pool(), db::Query<models::Mailbox>().where_eq(
                                   &models::Mailbox::email, std::string("keep@shop.example")));
    EXPECT_TRUE(d && m);
    return std::pair(d ? opened(d->db_password_enc) : "", m ? opened(m->password_enc) : "");
  };
  std::vector<std::pair<std::string, std::string>> runs;
  // Both passes find the agent willing to create. The first writes the rows, the second reuses
  // them and counts nothing, yet sends a new password that has to replace the stored one.
  for (int run = 0; run < 2; ++run) {
    ExecuteResult r;
    ASSERT_TRUE(e->executeDatabase(ctx, db_plan, sub.id, customer.id, SitePlan{}, r));
    ASSERT_TRUE(e->executeMailbox(ctx, mb_plan, customer.id, sub.id, 0, r));
    EXPECT_EQ(r.databases_created + r.mailboxes_created, run == 0 ? 2 : 0);
    const auto now = stored();
    EXPECT_EQ(now.first, sent("/api/v1/databases", "db_password"));
    EXPECT_EQ(now.second, sent("/api/v1/email/mailboxes", "password"));
    // Guards the two comparisons above it: an empty password on both sides would satisfy them too.
    EXPECT_EQ(now.first.size(), 32u);
    runs.push_back(now);
  }
  // Each run generates afresh, so this shows that the second pass did change the rows and did not
  // just find the old values in place.
  EXPECT_NE(runs[0].first, runs[1].first);
  EXPECT_NE(runs[0].second, runs[1].second);

  // The agent kept what it had: so does the row.
  agent.on("POST", "/api/v1/databases", {.status = 409, .body = R"({"error":"already exists"})"});
  agent.on("POST", "/api/v1/email/mailboxes",
           {.status = 409, .body = R"({"error":"already exists"})"});
  // A third run generates passwords again, but with 409 the agent keeps those of the second pass.
  // Storing the new ones would leave the panel with passwords that open nothing.
  ExecuteResult r;
  ASSERT_TRUE(e->executeDatabase(ctx, db_plan, sub.id, customer.id, SitePlan{}, r));
  ASSERT_TRUE(e->executeMailbox(ctx, mb_plan, customer.id, sub.id, 0, r));
  EXPECT_EQ(stored(), runs[1]);
}

}  // namespace
}  // namespace zorvik::testing
