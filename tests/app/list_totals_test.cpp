// The administrator's lists of the smaller tables through the assembled API
// at a few thousand rows: an unfiltered total is the table's counter, never
// a count of the table, and page 1 reads its rows through the index of its
// default order, not the table; a filtered total is still counted exactly.
// The joined lists take a page's ids from that index first, so a deep page
// skips ids, not joined rows; every sort key a list accepts reads an index.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "handlers/common/tables.h"
#include "support/api_fixture.h"
#include "support/eventually.h"
#include "support/hosting.h"
#include "support/statement_calls.h"

namespace zorvik::testing {
namespace {

struct Listed {
  std::string route;     // below /api/v1
  std::string table;
  // Rows of the table; $1 customer, $2 subscription, $3 site, $4 domain
  // (each typed somewhere, used or not).
  db::Sql seed;
  std::string page;      // a fragment of the page's statement
  std::string filtered;  // a query that filters (its total counted exactly)
  std::string counting = {};  // the count's head, if not SELECT count(*) FROM "<table>"
  // The page's ids come first: a deep page's offset is taken among them,
  // before the join.
  bool ids_first = false;
};

// Each seed writes this many rows.
constexpr int64_t kRows = 20000;
// Creation times in no relation to where the rows lie: a walk in their
// order that reads rows touches a page of the table a row.
#define ZORVIK_SCATTERED "((g * 7919) % 20000)"
// Rows of a few hundred bytes, as real ones are, so that a table of 20,000
// takes more pages than 25 rows' look-ups of their joins touch.
#define ZORVIK_PADDING "repeat('x', 300)"

const Listed kListed[] = {
    {"/admin/subdomains", "subdomains",
     "INSERT INTO subdomains (domain_id, site_id, subscription_id, customer_id, name, full_name, "
     "document_root, created_at, updated_at) SELECT $4, $3, $2, $1, 's' || g, 's' || g || "
     "'.list.example', '/var/www/s' || g, now(), now() FROM generate_series(1, 20000) g",
     R"(FROM "subdomains" ORDER BY "id" DESC LIMIT)", "search=s17."},
    {"/admin/domain-aliases", "domain_aliases",
     "WITH unused AS (SELECT $3::bigint) "
     "INSERT INTO domain_aliases (domain_id, subscription_id, customer_id, name, created_at, "
     "updated_at) SELECT $4, $2, $1, 'a' || g || '.alias.example', now(), now() "
     "FROM generate_series(1, 20000) g",
     R"(FROM "domain_aliases" ORDER BY "id" DESC LIMIT)", "search=a17."},
    {"/admin/protected-dirs", "protected_dirs",
     "WITH unused AS (SELECT $4::bigint) "
     "INSERT INTO protected_dirs (subscription_id, customer_id, site_id, path, realm, created_at, "
     "updated_at) SELECT $2, $1, $3, '/p' || g, 'r', now() - g * interval '1 second', now() "
     "FROM generate_series(1, 20000) g",
     R"(FROM "protected_dirs" ORDER BY "created_at", "id" LIMIT)", "search=/p17"},
    // 200 status codes a site: a hundred sites of their own.
    {"/admin/error-documents", "error_documents",
     "WITH unused AS (SELECT $3::bigint, $4::bigint), s AS (INSERT INTO sites (subscription_id, customer_id, linux_username, domain, "
     "document_root, created_at, updated_at) SELECT $2, $1, 'e' || g, 'e' || g || '.example', "
     "'public_html', now(), now() FROM generate_series(1, 100) g RETURNING id) "
     "INSERT INTO error_documents (subscription_id, customer_id, site_id, status_code, "
     "document_path, created_at, updated_at) SELECT $2, $1, s.id, 400 + c, '/e.html', "
     "now() - (s.id * 200 + c) * interval '1 second', now() FROM s, generate_series(0, 199) c",
     R"(FROM "error_documents" ORDER BY "created_at", "id" LIMIT)", "search=e7.example"},
    {"/admin/audit-logs", "audit_logs",
     "WITH unused AS (SELECT $1::bigint, $2::bigint, $3::bigint, $4::bigint) "
     "INSERT INTO audit_logs (user_email, user_role, action, resource_type, resource_name, "
     "ip_address, created_at) SELECT 'a' || (g % 97) || '@x.test', 'admin', 'act' || (g % 50), "
     "'site' || (g % 7), 'r' || g, "
     "'127.0.0.1', now() - g * interval '1 second' FROM generate_series(1, 20000) g",
     R"(FROM "audit_logs" ORDER BY "created_at", "id" LIMIT)", "action=act7"},
    {"/admin/notifications/log", "notification_logs",
     "WITH unused AS (SELECT $1::bigint, $2::bigint, $3::bigint, $4::bigint) "
     "INSERT INTO notification_logs (recipient, event_key, subject, status, created_at) "
     "SELECT 'r' || g || '@x.test', 'site.created' || (g % 5), 'Website', "
     "CASE WHEN g % 13 = 0 THEN 'failed' ELSE 'sent' END, "
     "now() - g * interval '1 second' FROM generate_series(1, 20000) g",
     R"(FROM "notification_logs" ORDER BY "created_at", "id" LIMIT)", "search=r17@"},
    {"/admin/email/forwarders", "forwarders",
     "WITH unused AS (SELECT $3::bigint, $4::bigint) "
     "INSERT INTO forwarders (subscription_id, customer_id, source, destination, created_at, "
     "updated_at, allowed_senders) SELECT $2, $1, 'f' || g || '@list.example', 'x@y.example', "
     "now() - " ZORVIK_SCATTERED " * interval '1 second', now(), " ZORVIK_PADDING
     " FROM generate_series(1, 20000) g",
     R"(ORDER BY forwarders."created_at" ASC, forwarders.id ASC LIMIT)", "search=f17@",
     "SELECT count(*) FROM forwarders LEFT JOIN", true},
    {"/admin/email/mailboxes", "mailboxes",
     "WITH unused AS (SELECT $3::bigint, $4::bigint) "
     "INSERT INTO mailboxes (subscription_id, customer_id, email, domain, created_at, "
     "updated_at, password_enc) SELECT $2, $1, 'm' || g || '@list.example', 'list.example', "
     "now() - " ZORVIK_SCATTERED " * interval '1 second', now(), " ZORVIK_PADDING
     " FROM generate_series(1, 20000) g",
     R"(ORDER BY mailboxes."created_at" ASC, mailboxes.id ASC LIMIT)", "search=m17@",
     "SELECT count(*) FROM mailboxes LEFT JOIN", true},
    {"/admin/ftp/accounts", "ftp_accounts",
     "WITH unused AS (SELECT $3::bigint, $4::bigint) "
     "INSERT INTO ftp_accounts (subscription_id, customer_id, username, home_dir, created_at, "
     "updated_at) SELECT $2, $1, 'ftp' || g, '/var/www/h' || g || '/' || " ZORVIK_PADDING ", "
     "now() - " ZORVIK_SCATTERED " * interval '1 second', now() FROM generate_series(1, 20000) g",
     R"(ORDER BY ftp_accounts."created_at" ASC, ftp_accounts.id ASC LIMIT)", "search=ftp17",
     "SELECT count(*) FROM ftp_accounts LEFT JOIN", true},
    {"/admin/cron", "cron_jobs",
     "WITH unused AS (SELECT $4::bigint) "
     "INSERT INTO cron_jobs (subscription_id, customer_id, site_id, label, schedule, command, "
     "created_at, updated_at) SELECT $2, $1, $3, 'l' || g, '0 3 * * *', 'php cron.php ' || "
     ZORVIK_PADDING ", "
     "now() - " ZORVIK_SCATTERED " * interval '1 second', now() FROM generate_series(1, 20000) g",
     R"(ORDER BY cron_jobs."created_at" ASC, cron_jobs.id ASC LIMIT)", "search=l17",
     "SELECT count(*) FROM cron_jobs WHERE", true},
};

// The tables of the sort key and deep page lists beside those of kListed;
// $1 customer, $2 subscription.
struct More {
  std::string table;
  db::Sql seed;
};
const More kMore[] = {
    // 200 sites of a hundred installations each; versions and states
    // repeat, as they do.
    {"wordpress_installations",
     "WITH s AS (INSERT INTO sites (subscription_id, customer_id, linux_username, domain, "
     "document_root, created_at, updated_at) SELECT $2, $1, 'w' || g, 'w' || g || '.example', "
     "'public_html', now(), now() FROM generate_series(1, 200) g RETURNING id) "
     "INSERT INTO wordpress_installations (site_id, subscription_id, customer_id, wp_path, "
     "wp_version, admin_user, admin_email, site_title, status, created_at, updated_at) "
     "SELECT s.id, $2, $1, '/p' || c, '6.' || ((s.id * 100 + c) % 9), 'admin', 'a@x.test', "
     ZORVIK_PADDING ", CASE WHEN c % 11 = 0 THEN 'installing' ELSE 'active' END, "
     "now() - ((s.id * 100 + c) * 7919 % 20000) * interval '1 second', now() "
     "FROM s, generate_series(1, 100) c"},
    {"joomla_installations",
     "WITH s AS (INSERT INTO sites (subscription_id, customer_id, linux_username, domain, "
     "document_root, created_at, updated_at) SELECT $2, $1, 'j' || g, 'j' || g || '.example', "
     "'public_html', now(), now() FROM generate_series(1, 200) g RETURNING id) "
     "INSERT INTO joomla_installations (site_id, subscription_id, customer_id, joomla_path, "
     "joomla_version, admin_user, admin_email, site_title, status, created_at, updated_at) "
     "SELECT s.id, $2, $1, '/p' || c, '5.' || ((s.id * 100 + c) % 7), 'admin', 'a@x.test', "
     ZORVIK_PADDING ", CASE WHEN c % 13 = 0 THEN 'installing' ELSE 'active' END, "
     "now() - ((s.id * 100 + c) * 7919 % 20000) * interval '1 second', now() "
     "FROM s, generate_series(1, 100) c"},
    {"databases",
     "INSERT INTO databases (subscription_id, customer_id, name, db_user, engine, "
     "db_password_enc, created_at, updated_at) SELECT $2, $1, 'ldb' || g, 'lu' || (g % 977), "
     "'mysql', " ZORVIK_PADDING ", now() - (g * 7919 % 20000) * interval '1 second', now() "
     "FROM generate_series(1, 20000) g"},
    {"customers",
     "WITH unused AS (SELECT $1::bigint, $2::bigint), u AS (INSERT INTO users (email, "
     "password, role, active, created_at, updated_at) SELECT 'sc' || g || '@x.test', '!', "
     "'customer', true, now(), now() FROM generate_series(1, 20000) g RETURNING id, email) "
     "INSERT INTO customers (user_id, first_name, last_name, company, email, active, notes, "
     "created_at, updated_at) SELECT u.id, 'F' || (u.id * 7919 % 20000), 'L' || (u.id % 977), "
     "'C' || (u.id % 89), u.email, u.id % 3 > 0, " ZORVIK_PADDING ", "
     "now() - (u.id * 7919 % 20000) * interval '1 second', now() FROM u"},
    {"sites",
     "INSERT INTO sites (subscription_id, customer_id, linux_username, domain, document_root, "
     "php_version, active, created_at, updated_at) SELECT $2, $1, 'su' || g, 'sd' || g || "
     "'.example', 'public_html', '8.' || (g % 4), g % 5 > 0, now(), now() "
     "FROM generate_series(1, 20000) g"},
    {"domains",
     "INSERT INTO domains (subscription_id, customer_id, name, status, ssl_enabled, ssl_expiry, "
     "created_at, updated_at) SELECT $2, $1, 'dd' || g || '.example', CASE WHEN g % 7 = 0 THEN "
     "'disabled' ELSE 'active' END, g % 2 = 0, now() + (g * 7919 % 20000) * interval '1 minute', "
     "now(), now() FROM generate_series(1, 20000) g"},
};

// Pages read are measured: on a cluster of its own.
class ListTotalsTest : public OnOwnCluster<ApiTest> {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pool().exec("TRUNCATE subdomains, domain_aliases, protected_dirs, error_documents, "
                            "notification_logs, webhook_deliveries, forwarders, mailboxes, "
                            "ftp_accounts, cron_jobs, audit_logs, wordpress_installations, "
                            "joomla_installations, databases RESTART IDENTITY CASCADE"));
    admin_ = bearer_of_new("admin");
    add_server("web-1", "https://127.0.0.1:9");
    Hosting h(pool());
    customer_ = h.customer();
    sub_ = h.subscription(customer_, h.package());
    site_ = h.site(sub_, uint64_t(scalar("SELECT id FROM servers ORDER BY id LIMIT 1")));
    h.add("domain", sub_, 1);
    domain_ = uint64_t(scalar("SELECT id FROM domains ORDER BY id LIMIT 1"));
  }

  boost::json::object page(const std::string& target) {
    auto r = call("GET", "/api/v1" + target, {}, admin_);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    // Some lists answer the page as it is, others inside the envelope.
    auto v = parse(r);
    if (!v.is_object()) return {};
    auto& top = v.as_object();
    if (top["data"].is_object()) return top["data"].as_object();
    return top;
  }

  // The table's rows of kListed or kMore, once, vacuumed and analysed.
  void seed(const std::string& table) {
    if (!seeded_.insert(table).second) return;
    for (const auto& l : kListed) {
      if (l.table != table) continue;
      auto done = pool().exec(l.seed, {customer_.id, sub_.id, site_.id, domain_});
      ASSERT_TRUE(done) << table << ": " << done.error().message();
    }
    for (const auto& m : kMore) {
      if (m.table != table) continue;
      auto done = pool().exec(m.seed, {customer_.id, sub_.id});
      ASSERT_TRUE(done) << table << ": " << done.error().message();
    }
    settle(table);
  }

  // Fresh statistics and the whole visibility map of table, so that the
  // counts of its rows read the index alone. A transaction of this
  // database open while VACUUM looks (a worker's, an automatic ANALYZE)
  // keeps fresh rows from counting as visible to all: VACUUM again until
  // it sets the whole map.
  void settle(const std::string& table) {
    const bool visible = testing::Eventually(
        [&] {
          auto st = pool().exec_script(db::DynamicSql("VACUUM ANALYZE ").ident(table));
          EXPECT_TRUE(st) << table << ": " << (st ? "" : st.error().message());
          return st && scalar("SELECT (relallvisible = relpages)::int FROM pg_class WHERE oid = "
                              "to_regclass($1)",
                              {table}) == 1;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50));
    ASSERT_TRUE(visible) << "VACUUM did not set the visibility map of " << table;
  }

  HeaderList admin_;
  std::set<std::string> seeded_;
  models::Customer customer_;
  models::Subscription sub_;
  models::Site site_;
  uint64_t domain_ = 0;
};

TEST_F(ListTotalsTest, UnfilteredTotalsAreCountersAndPageOneReadsAnIndex) {
  for (const auto& l : kListed) {
    SCOPED_TRACE(l.route);
    auto seeded = pool().exec(l.seed, {customer_.id, sub_.id, site_.id, domain_});
    ASSERT_TRUE(seeded) << seeded.error().message();
    ASSERT_TRUE(pool().exec_script(db::DynamicSql("VACUUM ANALYZE ").ident(l.table)));
    const std::string counted = "(SELECT count(*) FROM " + l.table + "))";
    const std::string counting =
        l.counting.empty() ? "SELECT count(*) FROM \"" + l.table + "\"" : l.counting;
    const auto counted_before = StatementCalls(pool(), counted);
    const auto counting_before = StatementCalls(pool(), counting);
    const auto blocks_before = StatementBlocksBefore(pool(), l.page);
    const auto page_before = StatementCalls(pool(), l.page);
    ASSERT_TRUE(counted_before && counting_before && blocks_before && page_before);

    auto got = page(l.route);
    ASSERT_TRUE(got["data"].is_array());
    EXPECT_EQ(got["data"].as_array().size(), 25u);
    EXPECT_EQ(got["total"].as_int64(), kRows);
    EXPECT_EQ(*StatementCalls(pool(), counted), *counted_before + 1);
    EXPECT_EQ(*StatementCalls(pool(), counting), *counting_before) << "the table was counted";
    ASSERT_EQ(*StatementCalls(pool(), l.page), *page_before + 1) << "another page statement";
    const auto blocks = StatementBlocks(pool(), l.page);
    const auto pages = TablePages(pool(), l.table);
    ASSERT_TRUE(blocks && pages);
    // A read of the table touches every page; the page's look-ups, with a
    // first plan's catalogue reads on a loaded machine, stay below.
    EXPECT_LT(*blocks - *blocks_before, *pages)
        << "page 1 read the table: " << *blocks - *blocks_before << " of " << *pages << " pages";

    if (l.ids_first) {
      // A deep page skips ids in the subquery of the sort key's index, and
      // only the page's 25 are joined.
      const std::string deep = "OFFSET $1) page JOIN " + l.table + " ON";
      const auto deep_calls = StatementCalls(pool(), deep);
      ASSERT_TRUE(deep_calls);
      auto far = page(l.route + "?page=601");
      ASSERT_TRUE(far["data"].is_array());
      EXPECT_EQ(far["data"].as_array().size(), 25u);
      EXPECT_EQ(far["total"].as_int64(), kRows);
      EXPECT_EQ(*StatementCalls(pool(), deep), *deep_calls + 1) << "the deep page joined first";
    }

    // A filter is counted, exactly.
    auto filtered = page(l.route + "?" + l.filtered);
    EXPECT_EQ(*StatementCalls(pool(), counting), *counting_before + 1);
    EXPECT_GT(filtered["total"].as_int64(), 0);
    EXPECT_LT(filtered["total"].as_int64(), kRows);
  }
}

// The lists that order by "<table>."<key>" <dir>, <table>.id <dir>" with
// their whitelists: every key of these joins the test below. The customers
// are listed by hand there: a page of theirs that holds the fixture's
// customer, the one owner of every row of the other tables, counts those
// tables whole, whichever the key.
struct Whitelisted {
  std::string table;
  std::string route;
  const handlers::SortWhitelist* sort;
};
const Whitelisted kWhitelisted[] = {
    {"wordpress_installations", "/admin/wordpress", &handlers::WordPressSort},
    {"joomla_installations", "/admin/joomla", &handlers::JoomlaSort},
    {"databases", "/admin/databases", &handlers::DatabaseSort},
    {"ftp_accounts", "/admin/ftp/accounts", &handlers::FTPAccountSort},
    {"cron_jobs", "/admin/cron", &handlers::CronJobSort},
    {"mailboxes", "/admin/email/mailboxes", &handlers::MailboxSort},
    {"forwarders", "/admin/email/forwarders", &handlers::ForwarderSort},
};
// Keys whose groups are one owner's rows: here every row has the same one.
const std::set<std::string> kLeftOut = {"customer_id", "mailboxes.domain"};

// Every sort key a list accepts reads its page through an index of that
// key (with the id where the list breaks ties by it), either way round.
// Keys whose groups are one owner's rows (customer_id, a mailbox's domain)
// are left out: here every row has one.
TEST_F(ListTotalsTest, TheSortKeysReadAnIndex) {
  struct Sorted {
    std::string table;
    std::string route;
    std::string query;
    std::string page;  // a fragment of the page's statement
  };
  std::vector<Sorted> sorted = {
      {"audit_logs", "/admin/audit-logs", "sort=id", R"(ORDER BY "id" LIMIT)"},
      {"audit_logs", "/admin/audit-logs", "sort=action", R"(ORDER BY "action", "id" LIMIT)"},
      {"audit_logs", "/admin/audit-logs", "sort=resource_type&order=desc",
       R"(ORDER BY "resource_type" DESC, "id" DESC LIMIT)"},
      {"audit_logs", "/admin/audit-logs", "sort=user_email", R"(ORDER BY "user_email", "id" LIMIT)"},
      {"audit_logs", "/admin/audit-logs", "sort=user_email&order=desc",
       R"(ORDER BY "user_email" DESC, "id" DESC LIMIT)"},
      {"notification_logs", "/admin/notifications/log", "sort=event_key",
       R"(ORDER BY "event_key", "id" LIMIT)"},
      {"notification_logs", "/admin/notifications/log", "sort=recipient&order=desc",
       R"(ORDER BY "recipient" DESC, "id" DESC LIMIT)"},
      {"notification_logs", "/admin/notifications/log", "sort=status", R"(ORDER BY "status", "id" LIMIT)"},
      {"notification_logs", "/admin/notifications/log", "sort=status&order=desc",
       R"(ORDER BY "status" DESC, "id" DESC LIMIT)"},
      {"ftp_accounts", "/admin/ftp/accounts", "sort=username",
       R"(ORDER BY ftp_accounts."username" ASC, ftp_accounts.id ASC LIMIT)"},
      {"ftp_accounts", "/admin/ftp/accounts", "sort=home_dir&order=desc",
       R"(ORDER BY ftp_accounts."home_dir" DESC, ftp_accounts.id DESC LIMIT)"},
      {"ftp_accounts", "/admin/ftp/accounts", "sort=active",
       R"(ORDER BY ftp_accounts."active" ASC, ftp_accounts.id ASC LIMIT)"},
      {"cron_jobs", "/admin/cron", "sort=label",
       R"(ORDER BY cron_jobs."label" ASC, cron_jobs.id ASC LIMIT)"},
      {"cron_jobs", "/admin/cron", "sort=schedule&order=desc",
       R"(ORDER BY cron_jobs."schedule" DESC, cron_jobs.id DESC LIMIT)"},
      {"cron_jobs", "/admin/cron", "sort=active",
       R"(ORDER BY cron_jobs."active" ASC, cron_jobs.id ASC LIMIT)"},
      {"mailboxes", "/admin/email/mailboxes", "sort=email&order=desc",
       R"(ORDER BY mailboxes."email" DESC, mailboxes.id DESC LIMIT)"},
      {"mailboxes", "/admin/email/mailboxes", "sort=quota_mb",
       R"(ORDER BY mailboxes."quota_mb" ASC, mailboxes.id ASC LIMIT)"},
      {"forwarders", "/admin/email/forwarders", "sort=source",
       R"(ORDER BY forwarders."source" ASC, forwarders.id ASC LIMIT)"},
      {"forwarders", "/admin/email/forwarders", "sort=destination&order=desc",
       R"(ORDER BY forwarders."destination" DESC, forwarders.id DESC LIMIT)"},
      {"protected_dirs", "/admin/protected-dirs", "sort=path", R"(ORDER BY "path", "id" LIMIT)"},
      {"protected_dirs", "/admin/protected-dirs", "sort=realm&order=desc",
       R"(ORDER BY "realm" DESC, "id" DESC LIMIT)"},
      {"error_documents", "/admin/error-documents", "sort=status_code",
       R"(ORDER BY "status_code", "id" LIMIT)"},
      {"customers", "/admin/customers", "sort=first_name",
       R"(ORDER BY customers."first_name" ASC, customers.id ASC LIMIT)"},
      {"customers", "/admin/customers", "sort=last_name&order=desc",
       R"(ORDER BY customers."last_name" DESC, customers.id DESC LIMIT)"},
      {"customers", "/admin/customers", "sort=company",
       R"(ORDER BY customers."company" ASC, customers.id ASC LIMIT)"},
      {"customers", "/admin/customers", "sort=email",
       R"(ORDER BY customers."email" ASC, customers.id ASC LIMIT)"},
      {"customers", "/admin/customers", "sort=active&order=desc",
       R"(ORDER BY customers."active" DESC, customers.id DESC LIMIT)"},
      {"customers", "/admin/customers", "sort=created_at",
       R"(ORDER BY customers."created_at" ASC, customers.id ASC LIMIT)"},
      {"sites", "/admin/sites", "sort=php_version", R"(ORDER BY "php_version", "id" LIMIT)"},
      {"sites", "/admin/sites", "sort=active&order=desc", R"(ORDER BY "active" DESC, "id" DESC LIMIT)"},
      {"sites", "/admin/sites", "sort=domain", R"(ORDER BY "domain", "id" LIMIT)"},
      {"domains", "/admin/domains", "sort=status", R"(ORDER BY "status", "id" LIMIT)"},
      {"domains", "/admin/domains", "sort=ssl_enabled&order=desc",
       R"(ORDER BY "ssl_enabled" DESC, "id" DESC LIMIT)"},
      {"domains", "/admin/domains", "sort=ssl_expiry", R"(ORDER BY "ssl_expiry", "id" LIMIT)"},
      {"domains", "/admin/domains", "sort=name&order=desc", R"(ORDER BY "name" DESC, "id" DESC LIMIT)"},
  };
  std::set<std::string> listed;
  for (const auto& s : sorted) listed.insert(s.route + "?" + s.query);
  for (const auto& w : kWhitelisted)
    for (const auto& [key, column] : w.sort->columns) {
      if (kLeftOut.contains(std::string(key)) || kLeftOut.contains(std::string(column)))
        continue;
      for (std::string_view dir : {"ASC", "DESC"}) {
        std::string query = "sort=" + std::string(key);
        if (dir == "DESC") query += "&order=desc";
        if (listed.contains(w.route + "?" + query)) continue;
        sorted.push_back({w.table, w.route, query,
                          "ORDER BY " + w.table + ".\"" + std::string(w.sort->BareColumn(key)) +
                              "\" " + std::string(dir) + ", " + w.table + ".id " +
                              std::string(dir) + " LIMIT"});
      }
    }
  // Each table is seeded when a list first needs it: the customers' page
  // counts their sites and domains, which come later.
  for (const auto& s : sorted) {
    SCOPED_TRACE(s.route + "?" + s.query);
    seed(s.table);
    if (HasFatalFailure()) return;
    // The blocks one request of the page reads. Once before: the first
    // plan after a table's seeding reads the catalogue, which the module
    // counts with the statement.
    auto read = [&]() -> int64_t {
      page(s.route + "?" + s.query);
      const auto blocks_before = StatementBlocksBefore(pool(), s.page);
      const auto calls_before = StatementCalls(pool(), s.page);
      EXPECT_TRUE(blocks_before && calls_before);
      auto got = page(s.route + "?" + s.query);
      EXPECT_TRUE(got["data"].is_array());
      if (got["data"].is_array()) {
        EXPECT_EQ(got["data"].as_array().size(), 25u);
      }
      EXPECT_EQ(*StatementCalls(pool(), s.page), *calls_before + 1) << "another page statement";
      const auto blocks = StatementBlocks(pool(), s.page);
      EXPECT_TRUE(blocks);
      return blocks && blocks_before ? *blocks - *blocks_before : 0;
    };
    const auto pages = TablePages(pool(), s.table);
    ASSERT_TRUE(pages);
    int64_t blocks = read();
    if (HasFailure()) return;
    // Seen on a loaded machine, now and then: a plan that sorted the table
    // after the seeding. Fresh statistics, a few times at most, then it
    // must hold; a missing index reads the table every time.
    for (int again = 0; again < 3 && blocks * 2 >= *pages; ++again) {
      ASSERT_TRUE(pool().exec_script(db::DynamicSql("ANALYZE ").ident(s.table)));
      blocks = read();
      if (HasFailure()) return;
    }
    EXPECT_LT(blocks * 2, *pages) << "the page sorted the table: " << blocks << " of " << *pages
                                  << " pages";
  }
}

// A page past the first of a record list (db::list with an offset) takes
// its ids from the list's order alone, then reads only those rows: the same
// rows in the same order as the plain read of whole rows at that offset,
// ties by the id (the sites and domains here share one creation time). The
// ids come from the index of (sort key, id) without the table (the seeding
// vacuums, which sets the visibility map), so the page touches a fraction
// of the buffers that the plain read does; a filter is applied where the
// ids are taken.
TEST_F(ListTotalsTest, ADeepPageReadsItsIdsFromTheIndexThenItsRows) {
  struct Deep {
    std::string table;
    std::string target;  // route and query
    db::Sql plain;       // the page as whole rows, the id first
    std::string ids;     // a fragment of the page's statement: its id step
    bool covered;        // the id step reads the index alone
  };
  const Deep deep[] = {
      {"subdomains", "/admin/subdomains?page=121",
       "SELECT id, subdomains.* FROM subdomains ORDER BY id DESC LIMIT 25 OFFSET 3000",
       R"("id" IN (SELECT "id" FROM "subdomains" ORDER BY "id" DESC LIMIT)", true},
      {"domain_aliases", "/admin/domain-aliases?page=201",
       "SELECT id, domain_aliases.* FROM domain_aliases ORDER BY id DESC LIMIT 25 OFFSET 5000",
       R"("id" IN (SELECT "id" FROM "domain_aliases" ORDER BY "id" DESC LIMIT)", true},
      {"protected_dirs", "/admin/protected-dirs?page=121",
       "SELECT id, protected_dirs.* FROM protected_dirs ORDER BY created_at, id "
       "LIMIT 25 OFFSET 3000",
       R"("id" IN (SELECT "id" FROM "protected_dirs" ORDER BY "created_at", "id" LIMIT)", true},
      {"protected_dirs", "/admin/protected-dirs?page=121&search=/p1",
       "SELECT id, protected_dirs.* FROM protected_dirs WHERE path ILIKE '%/p1%' "
       "ORDER BY created_at, id LIMIT 25 OFFSET 3000",
       R"("id" IN (SELECT "id" FROM "protected_dirs" WHERE ((path ILIKE $1 OR)", false},
      {"error_documents", "/admin/error-documents?page=121&order=desc",
       "SELECT id, error_documents.* FROM error_documents ORDER BY created_at DESC, id DESC "
       "LIMIT 25 OFFSET 3000",
       R"("id" IN (SELECT "id" FROM "error_documents" ORDER BY "created_at" DESC, "id" DESC LIMIT)",
       true},
      {"audit_logs", "/admin/audit-logs?page=161",
       "SELECT id, audit_logs.* FROM audit_logs ORDER BY created_at, id LIMIT 25 OFFSET 4000",
       R"("id" IN (SELECT "id" FROM "audit_logs" ORDER BY "created_at", "id" LIMIT)", true},
      {"audit_logs", "/admin/audit-logs?page=9&action=act7",
       "SELECT id, audit_logs.* FROM audit_logs WHERE action = 'act7' ORDER BY created_at, id "
       "LIMIT 25 OFFSET 200",
       R"("id" IN (SELECT "id" FROM "audit_logs" WHERE "action" = $1 ORDER BY)", false},
      {"notification_logs", "/admin/notifications/log?page=121",
       "SELECT id, notification_logs.* FROM notification_logs ORDER BY created_at, id "
       "LIMIT 25 OFFSET 3000",
       R"("id" IN (SELECT "id" FROM "notification_logs" ORDER BY "created_at", "id" LIMIT)", true},
      {"notification_logs", "/admin/notifications/log?page=41&status=failed",
       "SELECT id, notification_logs.* FROM notification_logs WHERE status = 'failed' "
       "ORDER BY created_at, id LIMIT 25 OFFSET 1000",
       R"("id" IN (SELECT "id" FROM "notification_logs" WHERE "status" = $1 ORDER BY)", false},
      {"sites", "/admin/sites?page=121",
       "SELECT id, sites.* FROM sites ORDER BY created_at, id LIMIT 25 OFFSET 3000",
       R"("id" IN (SELECT "id" FROM "sites" ORDER BY "created_at", "id" LIMIT)", true},
      {"domains", "/admin/domains?page=121",
       "SELECT id, domains.* FROM domains WHERE NOT is_alias ORDER BY created_at, id "
       "LIMIT 25 OFFSET 3000",
       R"("id" IN (SELECT "id" FROM "domains" WHERE "is_alias" = $1 ORDER BY "created_at", "id" LIMIT)",
       true},
  };
  std::set<std::string> shuffled;
  for (const auto& d : deep) {
    SCOPED_TRACE(d.target);
    seed(d.table);
    if (HasFatalFailure()) return;
    // The rows laid out in no relation to any order, as a table written
    // over years is: a read of whole rows in the list's order then touches
    // a page of the table a row. Without the triggers, so that neither the
    // counters nor the rows referring to these change.
    if (shuffled.insert(d.table).second) {
      db::DynamicSql copy("CREATE TEMP TABLE shuffled ON COMMIT DROP AS SELECT * FROM ");
      db::DynamicSql empty("DELETE FROM ");
      db::DynamicSql refill("INSERT INTO ");
      copy.ident(d.table);
      empty.ident(d.table);
      refill.ident(d.table).add(" SELECT * FROM shuffled ORDER BY random()");
      auto st = pool().transaction([&](db::Tx& tx) -> Status {
        for (const db::DynamicSql* step : {&copy, &empty, &refill})
          if (auto r = tx.exec_script(db::DynamicSql("SET LOCAL session_replication_role = replica; ")
                                          .add(*step));
              !r)
            return r;
        return {};
      });
      ASSERT_TRUE(st) << st.error().message();
      settle(d.table);
      if (HasFatalFailure()) return;
    }
    // The ids and the buffers of one run of each, after a first run (the
    // first plan after the seeding reads the catalogue too).
    auto ids_of_page = [&] {
      std::vector<uint64_t> ids;
      auto got = page(d.target);
      if (got["data"].is_array())
        for (const auto& item : got["data"].as_array())
          ids.push_back(item.as_object().at("id").to_number<uint64_t>());
      return ids;
    };
    auto ids_of_plain = [&] {
      std::vector<uint64_t> ids;
      auto rows = pool().exec(d.plain);
      EXPECT_TRUE(rows) << rows.error().message();
      if (rows)
        for (int i = 0; i < rows->size(); ++i) ids.push_back(rows->get<uint64_t>(i, 0));
      return ids;
    };
    // The plain statement as the module shows it: up to its first constant.
    const std::string plain_text(d.plain.text.substr(0, d.plain.text.find_first_of("'0123456789")));
    ids_of_page();
    ids_of_plain();
    const auto page_blocks = StatementBlocks(pool(), d.ids);
    const auto plain_blocks = StatementBlocks(pool(), plain_text);
    ASSERT_TRUE(page_blocks) << page_blocks.error().message();
    ASSERT_TRUE(plain_blocks) << plain_blocks.error().message();
    const auto calls = StatementCalls(pool(), d.ids);
    const auto got = ids_of_page();
    const auto want = ids_of_plain();
    EXPECT_EQ(*StatementCalls(pool(), d.ids), *calls + 1) << "the page took no ids first";
    ASSERT_EQ(want.size(), 25u);
    EXPECT_EQ(got, want);
    if (!d.covered) continue;
    const int64_t page_read = *StatementBlocks(pool(), d.ids) - *page_blocks;
    const int64_t plain_read = *StatementBlocks(pool(), plain_text) - *plain_blocks;
    EXPECT_LT(page_read * 4, plain_read)
        << "the deep page touched " << page_read << " buffers, the plain read " << plain_read;
  }
}

#undef ZORVIK_PADDING
#undef ZORVIK_SCATTERED

}  // namespace
}  // namespace zorvik::testing
