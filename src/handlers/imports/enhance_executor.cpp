#include "handlers/imports/enhance_executor.h"

#include <algorithm>
#include <chrono>

#include "agent/client.h"
#include "agent/database_endpoints.h"
#include "agent/ftp_endpoints.h"
#include "agent/mail_endpoints.h"
#include "agent/site_endpoints.h"
#include "agent/tool_endpoints.h"
#include "base/text.h"
#include "crypto/password.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/tables.h"
#include "handlers/imports/executor.h"
#include "log/log.h"
#include "models/accounts.h"
#include "models/customers.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "models/mail.h"
#include "models/servers.h"
#include "models/sites.h"
#include "services/mail/mail.h"

namespace zorvik::handlers::imports::enhance {

namespace {

constexpr size_t kUserNameMax = 16;

// System accounts of a Debian server and the service users of the fleet.
constexpr std::string_view kReservedUsers[] = {
    "root",    "daemon",  "bin",      "sys",      "sync",    "games",    "man",
    "lp",      "mail",    "news",     "uucp",     "proxy",   "www",      "wwwdata",
    "backup",  "list",    "irc",      "gnats",    "nobody",  "systemd",  "messagebus",
    "sshd",    "postfix", "dovecot",  "vmail",    "mysql",   "postgres", "redis",
    "nginx",   "apache",  "ftp",      "admin",    "zorvik",  "opendkim", "clamav",
    "named",   "bind",    "pdns",     "rspamd",   "debian",  "ubuntu",   "operator",
    "halt",    "shutdown", "adm",     "tss",      "polkitd", "chrony",   "ntp"};

template <class T>
Result<std::optional<T>> lookup(db::Pool& pool, db::Query<T> q) {
  auto row = db::first(pool, std::move(q));
  if (row) return std::optional<T>(std::move(*row));
  if (db::is_not_found(row.error())) return std::optional<T>();
  return fail(row.error().wrap("look up earlier import"));
}

std::string folded(std::string_view name) {
  while (name.ends_with('.')) name.remove_suffix(1);
  return text::to_lower_ascii(name);
}

struct SiteRequest {
  std::string username;
  std::string domain;
  std::string document_root;
  std::string php_version;
  bool ssh_enabled = false;
  bool redirect_http_to_https = false;
};
BOOST_DESCRIBE_STRUCT(SiteRequest, (),
                      (username, domain, document_root, php_version, ssh_enabled,
                       redirect_http_to_https))

// A mailbox address whose local part stays one directory on the server.
bool validMailbox(std::string_view address) {
  return Matches(Pattern::MailAddress, address) && !address.starts_with('.') &&
         address.find("..") == std::string_view::npos &&
         address.find("@.") == std::string_view::npos;
}

}  // namespace

std::string sanitizeUsername(std::string_view domain) {
  const std::string_view label = domain.substr(0, domain.find('.'));
  std::string out;
  for (char ch : label) {
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) out.push_back(ch);
    if (out.size() == kUserNameMax) break;
  }
  if (out.empty()) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    out = "import" + std::to_string(ns % 10000);
  }
  return out;
}

bool isReservedUsername(std::string_view name) {
  return std::ranges::find(kReservedUsers, name) != std::end(kReservedUsers);
}

Executor::Executor(std::shared_ptr<db::Pool> db, std::shared_ptr<const agent::Client> agent,
                   std::shared_ptr<const services::Mailer> mailer, std::string panel_base_url)
    : db_(std::move(db)),
      agent_(std::move(agent)),
      mailer_(std::move(mailer)),
      panel_base_url_(std::move(panel_base_url)) {}

ExecuteResult Executor::Execute(const CallContext& ctx, const ImportPlan& plan) {
  ExecuteResult result;
  if (!plan.customers) return result;
  for (const auto& c : *plan.customers)
    if (auto st = executeCustomer(ctx, c, result); !st)
      result.warn("customer " + c.enhance_login + ": " + st.error().message());
  return result;
}

Status Executor::executeCustomer(const CallContext& ctx, const CustomerPlan& plan,
                                 ExecuteResult& result) {
  auto password = imports::randomPassword(16);
  if (!password) return fail(password.error().wrap("generate password"));
  auto hash = crypto::HashPassword(*password);
  if (!hash) return fail(hash.error().wrap("hash password"));

  std::string email = plan.email.empty() ? PlaceholderAddress(plan.enhance_login) : plan.email;
  auto taken = db::count(*db_, db::Query<models::User>().where("lower(email) = lower($1)", {email}));
  if (!taken) return fail(taken.error().wrap("create user"));
  if (*taken > 0) email = CustomerFallbackAddress(plan.enhance_login);

  models::User user{.email = email, .password = *hash, .role = "customer", .active = true};
  if (auto st = db::insert(*db_, user); !st) return fail(st.error().wrap("create user"));
  models::Customer row{.user_id = user.id,
                       .first_name = plan.first_name.empty() ? plan.enhance_login : plan.first_name,
                       .last_name = plan.last_name,
                       .company = plan.company,
                       .email = email,
                       .active = true};
  if (auto st = db::insert(*db_, row); !st) return fail(st.error().wrap("create customer"));
  ++result.customers_created;
  if (SendNotifications) sendPasswordResetMail(ctx, email, result);

  uint64_t subscription_id = 0;
  if (plan.package_id && plan.sites && !plan.sites->empty()) {
    const std::string& first = plan.sites->front().domain;
    models::Subscription sub{.customer_id = row.id,
                             .package_id = *plan.package_id,
                             .server_id = plan.server_id,
                             .status = "active",
                             .home_dir = "/var/www/customers/" + sanitizeUsername(first),
                             .main_domain = first};
    if (auto st = db::insert(*db_, sub); !st)
      result.warn("create subscription for " + plan.enhance_login + ": " + st.error().message());
    else
      subscription_id = sub.id;
  }
  if (plan.sites)
    for (const auto& s : *plan.sites)
      if (auto st = executeSite(ctx, s, row.id, subscription_id, result); !st)
        result.warn("site " + s.domain + ": " + st.error().message());
  return {};
}

Result<std::string> Executor::freeUsername(const std::string& wanted) {
  std::string user = wanted;
  for (int n = 1;; ++n) {
    if (!isReservedUsername(user)) {
      auto clash = db::count(*db_, db::Query<models::Site>().where_eq(
                                       &models::Site::linux_username, user));
      if (!clash) return fail(clash.error().wrap("look up site"));
      if (*clash == 0) return user;
    }
    const std::string suffix = std::to_string(n);
    user = wanted.substr(0, kUserNameMax - suffix.size()) + suffix;
  }
}

Status Executor::executeSite(const CallContext& ctx, const SitePlan& plan, uint64_t customer_id,
                             uint64_t subscription_id, ExecuteResult& result) {
  const std::string domain = folded(plan.domain);
  const std::string php = plan.php_version.empty() ? "8.2" : plan.php_version;
  if (!text::IsHostName(domain)) return fail("invalid domain " + text::quote(plan.domain));
  if (!Matches(Pattern::PHPVersion, php)) return fail("invalid PHP version " + text::quote(php));

  // The panel is asked before the agent: rows of another customer are
  // never taken over, and a reused site keeps its own user.
  auto site = lookup(*db_, db::Query<models::Site>().where("lower(rtrim(domain, '.')) = $1",
                                                           {domain}));
  if (!site) return fail(site.error());
  if (*site && (*site)->customer_id != customer_id)
    return fail("site " + domain + " belongs to another customer");
  auto dom = lookup(*db_, db::Query<models::Domain>().where("lower(rtrim(name, '.')) = $1",
                                                            {domain}));
  if (!dom) return fail(dom.error());
  if (*dom && (*dom)->customer_id != customer_id)
    return fail("domain " + domain + " belongs to another customer");

  std::string user;
  if (*site) {
    user = (*site)->linux_username;
  } else {
    const std::string wanted = sanitizeUsername(domain);
    auto free = freeUsername(wanted);
    if (!free) return fail(free.error());
    user = std::move(*free);
    if (user != wanted) result.warn("user name " + wanted + " taken; using " + user);
  }
  const std::string web_root = "/var/www/customers/" + user + "/public_html";

  if (agent_) {
    auto st = agent_->DoJSON(ctx, "POST", "/api/v1/sites",
                             agent::jsonBody(SiteRequest{.username = user,
                                                         .domain = domain,
                                                         .document_root = web_root,
                                                         .php_version = php}));
    if (!st)
      result.warn("agent create site " + plan.domain + ": " + st.error().message() +
                  " (site DB record still created)");
  }

  uint64_t site_id = 0;
  if (*site) {
    site_id = (*site)->id;
  } else {
    models::Site row{.subscription_id = subscription_id,
                     .customer_id = customer_id,
                     .linux_username = user,
                     .domain = domain,
                     .document_root = web_root,
                     .php_version = php,
                     .active = true};
    if (auto st = db::insert(*db_, row); !st) return fail(st.error().wrap("create site record"));
    site_id = row.id;
    ++result.sites_created;
  }
  if (!*dom) {
    models::Domain row{.customer_id = customer_id, .site_id = site_id, .name = domain};
    if (auto st = db::insert(*db_, row); !st)
      result.warn("create domain record for " + plan.domain + ": " + st.error().message());
    else
      ++result.domains_created;
  }

  auto each = [](const auto& list, auto fn) {
    if (list)
      for (const auto& item : *list) fn(item);
  };
  each(plan.databases, [&](const DatabasePlan& d) {
    if (auto st = executeDatabase(ctx, d, customer_id, result); !st)
      result.warn("database " + d.name + ": " + st.error().message());
  });
  each(plan.mailboxes, [&](const MailboxPlan& m) {
    if (auto st = executeMailbox(ctx, m, customer_id, result); !st)
      result.warn("mailbox " + m.address + ": " + st.error().message());
  });
  each(plan.forwarders, [&](const ForwarderPlan& f) {
    if (auto st = executeForwarder(ctx, f, customer_id, result); !st)
      result.warn("forwarder " + f.source + ": " + st.error().message());
  });
  each(plan.ftp_accounts, [&](const FTPPlan& f) {
    if (auto st = executeFTP(ctx, f, customer_id, user, result); !st)
      result.warn("FTP " + f.login + ": " + st.error().message());
  });
  each(plan.cron_jobs, [&](const CronJobPlan& j) {
    if (auto st = executeCronJob(ctx, j, site_id, customer_id, user, result); !st)
      result.warn("cron job: " + st.error().message());
  });

  if (!plan.web_files_ref.empty()) {
    if (text::has_control(plan.doc_root) || text::has_control(plan.enhance_website_id)) {
      result.warn("site " + plan.domain + ": source path holds control characters; no copy command");
    } else {
      // Only the "*" stays outside the quotes: the source's shell expands it.
      const std::string source = text::shell_quote(plan.doc_root) + "*" +
                                 text::shell_quote("/merged/var/www/html/");
      const std::string target = "/var/www/customers/" + user + "/public_html/";
      result.web_file_commands.push_back("# Website " + domain + " (Enhance ID: " +
                                         plan.enhance_website_id + ")\nrsync -avz --delete " +
                                         "SOURCE_HOST:" + source + " " + target + " && chown -R " +
                                         user + ":" + user + " " + target);
    }
  }
  return {};
}

Status Executor::executeDatabase(const CallContext& ctx, const DatabasePlan& plan,
                                 uint64_t customer_id, ExecuteResult& result) {
  const std::string user = plan.user.empty() ? plan.name : plan.user;
  if (!Matches(Pattern::DatabaseName, plan.name))
    return fail("invalid database name " + text::quote(plan.name));
  if (!Matches(Pattern::DatabaseUser, user))
    return fail("invalid database user " + text::quote(user));
  auto earlier = lookup(*db_, db::Query<models::Database>().where("lower(name) = lower($1)",
                                                                   {plan.name}));
  if (!earlier) return fail(earlier.error());
  if (*earlier && (*earlier)->customer_id != customer_id)
    return fail("database " + plan.name + " belongs to another customer");
  auto password = imports::randomPassword(16);
  if (!password) return fail(password.error());
  if (agent_) {
    if (auto st = agent::CreateDatabase(
            *agent_, ctx, {.db_name = plan.name, .db_user = user, .db_password = *password});
        !st)
      return fail(st.error().wrap("agent create database"));
  }
  if (*earlier) return {};
  models::Database row{.customer_id = customer_id, .name = plan.name, .db_user = user};
  if (auto st = db::insert(*db_, row); !st) return fail(st.error().wrap("create database record"));
  ++result.databases_created;
  return {};
}

Status Executor::executeMailbox(const CallContext& ctx, const MailboxPlan& plan,
                                uint64_t customer_id, ExecuteResult& result) {
  const std::string& address = plan.address;
  if (!validMailbox(address)) return fail("invalid email address: " + text::quote(address));
  auto earlier =
      lookup(*db_, db::Query<models::Mailbox>().where("lower(email) = lower($1)", {address}));
  if (!earlier) return fail(earlier.error());
  if (*earlier && (*earlier)->customer_id != customer_id)
    return fail("mailbox " + address + " belongs to another customer");
  auto password = imports::randomPassword(16);
  if (!password) return fail(password.error());
  if (agent_) {
    if (auto st = agent::CreateMailbox(
            *agent_, ctx, {.email = address, .password = *password, .quota_mb = plan.quota_mb});
        !st)
      return fail(st.error().wrap("agent create mailbox"));
  }
  if (!*earlier) {
    const size_t at = address.find('@');
    models::Mailbox row{.customer_id = customer_id,
                        .email = address,
                        .domain = at == std::string::npos ? "" : address.substr(at + 1),
                        .quota_mb = plan.quota_mb,
                        .active = true};
    if (auto st = db::insert(*db_, row); !st)
      return fail(st.error().wrap("create mailbox record"));
    ++result.mailboxes_created;
  }
  if (SendNotifications) sendPasswordResetMail(ctx, address, result);
  return {};
}

Status Executor::executeForwarder(const CallContext& ctx, const ForwarderPlan& plan,
                                  uint64_t customer_id, ExecuteResult& result) {
  if (!validMailbox(plan.source)) return fail("invalid email address: " + text::quote(plan.source));
  size_t targets = 0;
  for (auto piece : text::fields(plan.destination)) {
    for (size_t from = 0; from <= piece.size();) {
      size_t comma = piece.find(',', from);
      if (comma == std::string_view::npos) comma = piece.size();
      const auto one = piece.substr(from, comma - from);
      from = comma + 1;
      if (one.empty()) continue;
      if (!Matches(Pattern::MailAddress, one))
        return fail("invalid forwarding destination " + text::quote(plan.destination));
      ++targets;
    }
  }
  if (targets == 0) return fail("invalid forwarding destination " + text::quote(plan.destination));
  auto same_source = lookup(
      *db_, db::Query<models::Forwarder>().where("lower(source) = lower($1)", {plan.source}));
  if (!same_source) return fail(same_source.error());
  if (*same_source && (*same_source)->customer_id != customer_id)
    return fail("forwarder " + plan.source + " belongs to another customer");
  if (agent_) {
    if (auto st = agent::CreateForwarder(
            *agent_, ctx, {.source = plan.source, .destination = plan.destination});
        !st)
      return fail(st.error().wrap("agent create forwarder"));
  }
  auto earlier = lookup(*db_, db::Query<models::Forwarder>().where(
                                  "lower(source) = lower($1) AND lower(destination) = lower($2)",
                                  {plan.source, plan.destination}));
  if (!earlier) return fail(earlier.error());
  if (*earlier) return {};
  models::Forwarder row{
      .customer_id = customer_id, .source = plan.source, .destination = plan.destination};
  if (auto st = db::insert(*db_, row); !st)
    return fail(st.error().wrap("create forwarder record"));
  ++result.forwarders_created;
  return {};
}

Status Executor::executeFTP(const CallContext& ctx, const FTPPlan& plan, uint64_t customer_id,
                            std::string_view user_name, ExecuteResult& result) {
  if (!Matches(Pattern::FTPUsername, plan.login))
    return fail("invalid FTP login " + text::quote(plan.login));
  // The account stays inside the site's web space.
  const std::string home = "/var/www/customers/" + std::string(user_name);
  const std::string web_root = home + "/public_html";
  std::string home_dir = web_root;
  if (!plan.home_dir.empty() && plan.home_dir != "/") {
    const std::string clean = text::CleanPath(plan.home_dir);
    if (!text::has_control(plan.home_dir) && (clean == home || clean.starts_with(home + "/")))
      home_dir = clean;
    else
      result.warn("FTP " + plan.login + ": home " + text::quote(plan.home_dir) +
                  " lies outside the site; " + web_root + " used");
  }
  auto earlier = lookup(*db_, db::Query<models::FTPAccount>().where(
                                  "lower(username) = lower($1)", {plan.login}));
  if (!earlier) return fail(earlier.error());
  if (*earlier && (*earlier)->customer_id != customer_id)
    return fail("FTP account " + plan.login + " belongs to another customer");
  auto password = imports::randomPassword(16);
  if (!password) return fail(password.error());
  if (agent_) {
    if (auto st = agent::CreateFTPAccount(
            *agent_, ctx, {.username = plan.login, .password = *password, .home_dir = home_dir});
        !st)
      return fail(st.error().wrap("agent create FTP"));
  }
  if (*earlier) return {};
  models::FTPAccount row{.customer_id = customer_id, .username = plan.login, .home_dir = home_dir};
  if (auto st = db::insert(*db_, row); !st) return fail(st.error().wrap("create FTP record"));
  ++result.ftp_accounts_created;
  return {};
}

Status Executor::executeCronJob(const CallContext& ctx, const CronJobPlan& plan, uint64_t site_id,
                                uint64_t customer_id, std::string_view user_name,
                                ExecuteResult& result) {
  if (!ValidCronSchedule(plan.schedule))
    return fail("invalid cron schedule " + text::quote(plan.schedule));
  if (plan.command.empty() || text::has_control(plan.command))
    return fail("invalid cron command " + text::quote(plan.command));
  auto earlier = lookup(*db_, db::Query<models::CronJob>()
                                  .where_eq(&models::CronJob::site_id, site_id)
                                  .where_eq(&models::CronJob::schedule, plan.schedule)
                                  .where_eq(&models::CronJob::command, plan.command));
  if (!earlier) return fail(earlier.error());
  if (*earlier) return {};
  models::CronJob row{.customer_id = customer_id,
                      .site_id = site_id,
                      .label = plan.command,
                      .schedule = plan.schedule,
                      .command = plan.command,
                      .active = true};
  if (auto st = db::insert(*db_, row); !st) return fail(st.error().wrap("create cron record"));
  if (agent_) {
    if (auto st = agent::InstallCronJob(*agent_, ctx,
                                        {.job_id = row.id,
                                         .username = std::string(user_name),
                                         .schedule = plan.schedule,
                                         .command = plan.command});
        !st)
      result.warn("install cron job " + std::to_string(row.id) + ": " + st.error().message());
  }
  ++result.cron_jobs_created;
  return {};
}

void Executor::sendPasswordResetMail(const CallContext& ctx, std::string_view address,
                                     ExecuteResult& result) {
  if (!mailer_) return;
  std::string body = "Hallo,\n\nIhr Hosting-Konto wurde von Enhance zu zorvik migriert.\n\n"
                     "Bitte setzen Sie Ihr Passwort zurück:\n";
  body.append(panel_base_url_).append("/forgot-password\n\nIhr zorvik Team");
  if (auto st = mailer_->SendContext(ctx, address, "Konto migriert — Passwort zurücksetzen", body);
      !st) {
    log::warn("failed to send migration reset mail", {{"to", address}, {"error", st.error()}});
    return;
  }
  ++result.password_resets_sent;
}

}  // namespace zorvik::handlers::imports::enhance
