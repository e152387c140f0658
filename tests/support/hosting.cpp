/*
 * Writes rows for hosting tests straight into the database and returns the models, whose ids link
 * the rows that follow: login, then customer or reseller, then subscription, then what hangs on
 * it. Names that tests don't choose come from one counter shared by the whole process. add() picks
 * the row kind from a resource key and, for kinds that need a site, makes one host site per
 * subscription and remembers it in host_sites_. That map must match the tables, so clear() empties
 * both.
 */
#include "hosting.h"

#include <gtest/gtest.h>

#include <atomic>

#include "db/record.h"
#include "models/accounts.h"
#include "models/apps.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "models/mail.h"
#include "models/sites.h"
#include "support/fixture_tables.h"

namespace zorvik::testing {
namespace {

// Shared by all Hosting objects and not reset by clear(), so two of them in one test binary don't
// produce the same name.
std::atomic<uint64_t> g_serial{0};

// ASSERT_TRUE needs a function returning void and leaves only this helper: after a failed insert
// the caller carries on, with the test already marked as failed.
template <class T>
void insert_row(db::Executor& db, T& row) {
  auto st = db::insert(db, row);
  ASSERT_TRUE(st) << st.error().message();
}

}  // namespace

// The increment comes first, so the numbers start at 1. The prefixes share the counter:
// "package-1" may be followed by "plan-2".
std::string Hosting::next(std::string_view prefix) {
  return std::string(prefix) + std::to_string(++g_serial);
}

models::Package Hosting::package(models::Package wanted) {
  if (wanted.name.empty()) wanted.name = next("package-");
  // Empty text is not valid JSON; an empty object stands in when the test gives no permissions.
  if (wanted.extension_permissions.text.empty()) wanted.extension_permissions.text = "{}";
  insert_row(db_, wanted);
  return wanted;
}

models::ResellerPlan Hosting::plan(models::ResellerPlan wanted) {
  if (wanted.name.empty()) wanted.name = next("plan-");
  insert_row(db_, wanted);
  return wanted;
}

void Hosting::clear() {
  auto st = db_.exec(kHostingTables);
  ASSERT_TRUE(st) << st.error().message();
  // The TRUNCATE restarts the ids, so a new subscription 1 would otherwise find the host site of
  // the old subscription 1, a row that is gone.
  host_sites_.clear();
}

models::User Hosting::login(std::string_view role) {
  models::User u{.email = next(role) + "@example.com", .password = "!", .role = std::string(role),
                 .active = true};
  insert_row(db_, u);
  return u;
}

models::Reseller Hosting::reseller(std::optional<uint64_t> plan_id) {
  const models::User u = login("reseller");
  models::Reseller r{.user_id = u.id, .reseller_plan_id = plan_id, .email = u.email};
  insert_row(db_, r);
  return r;
}

models::Customer Hosting::customer(std::optional<uint64_t> reseller_id) {
  const models::User u = login("customer");
  models::Customer c{.user_id = u.id, .reseller_id = reseller_id, .email = u.email,
                     .active = true};
  insert_row(db_, c);
  return c;
}

// The main domain is just a fresh name in this row; no site or domain row is made for it.
models::Subscription Hosting::subscription(const models::Customer& c, const models::Package& p,
                                           std::string_view status) {
  models::Subscription s{.customer_id = c.id, .package_id = p.id, .status = std::string(status),
                         .main_domain = next("main") + ".example"};
  insert_row(db_, s);
  return s;
}

// Domain and Linux user are stored as given, not passed through next(): two calls with the
// defaults store the same names twice.
models::Site Hosting::site(const models::Subscription& sub, uint64_t server_id, std::string domain,
                          std::string linux_username) {
  models::Site s{.subscription_id = sub.id,
                 .customer_id = sub.customer_id,
                 .server_id = server_id,
                 .linux_username = std::move(linux_username),
                 .domain = std::move(domain),
                 .document_root = "public_html",
                 .php_version = "8.3",
                 .active = true};
  insert_row(db_, s);
  return s;
}

models::Domain Hosting::domain(const models::Site& site, uint64_t mail_server_id) {
  models::Domain d{.subscription_id = site.subscription_id,
                   .customer_id = site.customer_id,
                   .site_id = site.id,
                   .name = site.domain,
                   .status = "active",
                   .mail_enabled = true,
                   .mail_server_id = mail_server_id};
  auto st = db::insert(db_, d, {.as_given = {&models::Domain::mail_enabled}});
  // EXPECT, since ASSERT does not compile in a function that returns a value; d is returned even
  // when the insert failed.
  EXPECT_TRUE(st) << st.error().message();
  return d;
}

// Each round draws a fresh name and inserts one row, plus the host site where one is needed first.
// An n of zero or less adds nothing, and an unknown key fails the test once per round.
void Hosting::add(std::string_view resource, const models::Subscription& sub, int n,
                  const Variant& v) {
  const uint64_t sid = sub.id, cid = sub.customer_id;
  // The reference points into host_sites_, where a new entry starts at 0, meaning no site yet;
  // storing s.id through it makes later calls reuse the site. Three cron jobs on a fresh
  // subscription thus leave three jobs and one site. Sites made by add("site") or site() are not
  // picked up as hosts.
  const auto site_of_subscription = [&] {
    uint64_t& host_site = host_sites_[sid];
    if (host_site == 0) {
      const std::string host = next("host") + ".example";
      models::Site s{.subscription_id = sid, .customer_id = cid, .linux_username = next("u"),
                     .domain = host, .document_root = "/var/www/" + host};
      insert_row(db_, s);
      host_site = s.id;
    }
    return host_site;
  };
  for (int i = 0; i < n; ++i) {
    const std::string name = next("r") + ".example";
    if (resource == "site" || resource == "container") {
      models::Site s{.subscription_id = sid, .customer_id = cid, .linux_username = next("u"),
                     .domain = name, .document_root = "/var/www/" + name};
      // A container is a site row told apart by its app_type, so the variant's app_type is ignored
      // for that key.
      s.app_type = resource == "container" ? "container" : v.app_type;
      insert_row(db_, s);
    } else if (resource == "domain") {
      models::Domain d{.subscription_id = sid, .customer_id = cid, .name = name};
      // An alias here is a flagged row among the domains; the key "domain_alias" fills a table of
      // its own.
      d.is_alias = v.is_alias;
      insert_row(db_, d);
    } else if (resource == "subdomain") {
      // The full name is this round's own name, not one under the host site's domain.
      models::Subdomain d{.site_id = site_of_subscription(), .subscription_id = sid, .customer_id = cid, .name = next("www"),
                          .full_name = name};
      insert_row(db_, d);
    } else if (resource == "domain_alias") {
      models::DomainAlias d{.subscription_id = sid, .customer_id = cid, .name = name};
      insert_row(db_, d);
    } else if (resource == "database" || resource == "postgres_database") {
      // Both keys fill the same table. "postgres_database" fixes the engine whatever the variant
      // says, while "database" takes the variant's, mysql by default.
      models::Database d{.subscription_id = sid, .customer_id = cid, .name = next("db"),
                         .db_user = next("dbu"),
                         .engine = resource == "postgres_database" ? "postgres" : v.engine};
      insert_row(db_, d);
    } else if (resource == "mailbox") {
      models::Mailbox m{.subscription_id = sid, .customer_id = cid, .email = "box@" + name,
                        .domain = name};
      insert_row(db_, m);
    } else if (resource == "forwarder") {
      models::Forwarder f{.subscription_id = sid, .customer_id = cid, .source = "fw@" + name,
                          .destination = "x@example.org"};
      insert_row(db_, f);
    } else if (resource == "ftp") {
      models::FTPAccount f{.subscription_id = sid, .customer_id = cid, .username = next("ftp"),
                           .home_dir = "/var/www"};
      insert_row(db_, f);
    } else if (resource == "cronjob") {
      models::CronJob j{.subscription_id = sid, .customer_id = cid, .site_id = site_of_subscription(),
                        .schedule = "* * * * *",
                        .command = "true"};
      insert_row(db_, j);
    } else if (resource == "backup") {
      models::BackupSchedule b{.subscription_id = sid, .customer_id = cid, .backup_type = "customer",
                               .name = next("bk"), .scope = "full", .frequency = "daily",
                               .month_day = 1, .target = "local"};
      insert_row(db_, b);
    } else if (resource == "wordpress") {
      models::WordPressInstallation w{.site_id = site_of_subscription(), .subscription_id = sid,
                                      .customer_id = cid, .wp_path = next("/wp")};
      w.status = v.status;
      insert_row(db_, w);
    } else if (resource == "joomla") {
      models::JoomlaInstallation j{.site_id = site_of_subscription(), .subscription_id = sid,
                                   .customer_id = cid, .joomla_path = next("/j")};
      j.status = v.status;
      insert_row(db_, j);
    } else if (resource == "uptime") {
      // A monitor row gets no subscription id here, so its site is what ties it to the
      // subscription. A given site_id is used unchecked, and then no host site is made.
      models::UptimeMonitor m{.site_id = v.site_id != 0 ? v.site_id : site_of_subscription(), .customer_id = cid, .name = name, .target = name};
      insert_row(db_, m);
    } else {
      ADD_FAILURE() << "no rows for resource " << resource;
    }
  }
}

}  // namespace zorvik::testing
