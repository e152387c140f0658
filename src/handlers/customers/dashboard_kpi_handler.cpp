/*
 * Answers the dashboard's figures in one response, filled from two sources in turn. Three fixed
 * SQL statements run against the pool first; then the default agent client, if there is one, is
 * asked for the mail queue and the fail2ban jails. Each source writes only its own part of one
 * dashboardKPIs value, so a failure in one leaves the others intact. The two agent figures carry a
 * flag that tells a real zero from an unanswered question.
 */
#include "handlers/customers/dashboard_kpi_handler.h"

#include <boost/describe.hpp>
#include <string>
#include <vector>

#include "agent/mailserver_endpoints.h"
#include "agent/resolver.h"
#include "agent/security_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "http/context.h"
#include "services/services.h"

namespace zorvik::handlers {

namespace {

struct overQuotaItem {
  uint64_t subscription_id = 0;
  std::string customer_name;
  int64_t used_mb = 0;
  int64_t limit_mb = 0;
};
BOOST_DESCRIBE_STRUCT(overQuotaItem, (), (subscription_id, customer_name, used_mb, limit_mb))

struct overQuotaFigure {
  int64_t count = 0;
  std::vector<overQuotaItem> items;
};
BOOST_DESCRIBE_STRUCT(overQuotaFigure, (), (count, items))

struct sslCoverage {
  int64_t total_domains = 0;
  int64_t with_cert = 0;
  int64_t without_cert = 0;
  int64_t percent_covered = 0;
};
BOOST_DESCRIBE_STRUCT(sslCoverage, (), (total_domains, with_cert, without_cert, percent_covered))

struct mailQueueFigure {
  int64_t total = 0;
  // Stays false without a client or after a failed call; total is then 0 but means unknown, not an
  // empty queue.
  bool available = false;
};
BOOST_DESCRIBE_STRUCT(mailQueueFigure, (), (total, available))

struct fail2banFigure {
  int64_t banned = 0;
  bool available = false;
};
BOOST_DESCRIBE_STRUCT(fail2banFigure, (), (banned, available))

struct dashboardKPIs {
  overQuotaFigure over_quota;
  sslCoverage ssl_coverage;
  mailQueueFigure mail_queue;
  fail2banFigure fail2ban;
};
BOOST_DESCRIBE_STRUCT(dashboardKPIs, (), (over_quota, ssl_coverage, mail_queue, fail2ban))

// One meaning of "over quota" for the count and for the list.
#define ZORVIK_OVER_QUOTA_FROM "FROM subscriptions s JOIN packages p ON p.id = s.package_id "
#define ZORVIK_OVER_QUOTA_WHERE \
  "WHERE s.status = 'active' AND p.disk_quota_mb > 0 AND s.disk_usage_mb > p.disk_quota_mb "

constexpr db::Sql kOverQuotaCount{"SELECT count(*) " ZORVIK_OVER_QUOTA_FROM ZORVIK_OVER_QUOTA_WHERE};
// The LEFT JOIN keeps a subscription whose customer row is missing, and COALESCE turns null names
// into empty ones. The largest excess in MB comes first, with the id settling ties. With 11
// subscriptions over quota the count says 11 while this list holds 8.
constexpr db::Sql kOverQuotaTop{
    "SELECT s.id, COALESCE(c.first_name, ''), COALESCE(c.last_name, ''), s.disk_usage_mb, "
    "p.disk_quota_mb " ZORVIK_OVER_QUOTA_FROM "LEFT JOIN customers c ON c.id = s.customer_id "
    ZORVIK_OVER_QUOTA_WHERE "ORDER BY s.disk_usage_mb - p.disk_quota_mb DESC, s.id LIMIT 8"};
#undef ZORVIK_OVER_QUOTA_FROM
#undef ZORVIK_OVER_QUOTA_WHERE
// FILTER counts only rows where ssl_enabled is true, so a null falls under without_cert.
constexpr db::Sql kSSLCoverage{
    "SELECT count(*), count(*) FILTER (WHERE ssl_enabled) FROM domains WHERE NOT is_alias"};

}  // namespace

DashboardKPIHandler::DashboardKPIHandler(const services::Services& s)
    : db_(s.db), resolver_(s.resolver) {}

void DashboardKPIHandler::AdminDashboardKPIs(http::Context& c) {
  // An administrator route: the chain has settled who may ask. Failed
  // queries leave their figures at zero; the dashboard still answers.
  dashboardKPIs k;
  if (auto r = db_->exec(kOverQuotaCount, {}); r && !r->empty())
    k.over_quota.count = r->get<int64_t>(0, 0);
  if (auto r = db_->exec(kOverQuotaTop, {})) {
    for (int i = 0; i < r->size(); ++i) {
      // With an empty first name and "Meier" this is " Meier"; the trim below removes the stray
      // space.
      const std::string name = r->get<std::string>(i, 1) + " " + r->get<std::string>(i, 2);
      k.over_quota.items.push_back({.subscription_id = r->get<uint64_t>(i, 0),
                                    .customer_name = std::string(text::trim_space(name)),
                                    .used_mb = r->get<int64_t>(i, 3),
                                    .limit_mb = r->get<int64_t>(i, 4)});
    }
  }
  if (auto r = db_->exec(kSSLCoverage, {}); r && !r->empty()) {
    auto& s = k.ssl_coverage;
    s.total_domains = r->get<int64_t>(0, 0);
    s.with_cert = r->get<int64_t>(0, 1);
    s.without_cert = s.total_domains - s.with_cert;
    // Integer division rounds down: 2 of 3 domains give 200 / 3 = 66, and 100 appears only when
    // none is left out. The test avoids dividing by zero.
    s.percent_covered = s.total_domains > 0 ? s.with_cert * 100 / s.total_domains : 0;
  }
  // No connection is held past this point.
  if (auto client = resolver_->DefaultClient()) {
    const CallContext ctx = c.call_context().limited(std::chrono::seconds(4));
    if (auto q = agent::GetMailQueue(*client, ctx)) k.mail_queue = {int64_t(q->size()), true};
    if (auto f = agent::GetFail2ban(*client, ctx)) {
      k.fail2ban.available = true;
      // An answer without a jail list still counts as available, with zero bans. An address banned
      // in two jails is counted twice.
      if (*f)
        for (const auto& jail : **f) k.fail2ban.banned += int64_t(jail.currently_banned_ips.size());
    }
  }
  c.ok(k);
}

}  // namespace zorvik::handlers
