/*
 * Creates the database rows of an Enhance plan, customer by customer. Execute calls
 * executeCustomer, which inserts a user, a customer and at most one subscription, then passes each
 * site to executeSite, which converts it and runs the common executor's site step. That step takes
 * its Enhance rules from core_.Profile, filled in the constructor and extended with a copy hook
 * while a site runs. Counters and warnings gather in one common result passed by reference, which
 * answerOf finally reshapes. A failed customer or site becomes a warning and the next one still
 * gets its turn.
 */
#include "handlers/imports/enhance_executor.h"

#include <algorithm>

#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "models/accounts.h"
#include "models/customers.h"
#include "models/hosting.h"
#include "models/servers.h"

namespace zorvik::handlers::imports::enhance {

namespace {

// Shared by sanitizeUsername and the numbered names of the profile, so that both keep to the same
// length.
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

// A site's manual copy line: the container's files below the plan's path,
// into the new web space. Only the "*" stays outside the quotes, so that
// the source's shell expands it.
void copyCommand(const SitePlan& plan, std::string_view user, imports::ExecuteResult& result) {
  if (plan.web_files_ref.empty()) return;
  // Both values end up in the text below, where a line break in the ID would end the "#" line and
  // make the rest a command of its own.
  if (text::has_control(plan.doc_root) || text::has_control(plan.enhance_website_id)) {
    result.warn("site " + plan.domain + ": source path holds control characters; no copy command");
    return;
  }
  const std::string domain = foldedDomain(plan.domain);
  // With a doc_root ending in "/", the star matches the one directory between the container's own
  // and "merged", whose name the plan does not know.
  const std::string source =
      text::shell_quote(plan.doc_root) + "*" + text::shell_quote("/merged/var/www/html/");
  const std::string target = "/var/www/customers/" + std::string(user) + "/public_html/";
  // One entry holds two lines, a comment and the command. rsync's -a keeps the source's owners
  // where it may, hence the chown to the new user, which runs only if the copy succeeded; --delete
  // removes files in the target that the source lacks.
  result.web_file_commands.push_back("# Website " + domain + " (Enhance ID: " +
                                     plan.enhance_website_id + ")\nrsync -avz --delete " +
                                     "SOURCE_HOST:" + source + " " + target + " && chown -R " +
                                     std::string(user) + ":" + std::string(user) + " " + target);
}

// What an Enhance run answers of the common result; its information lines
// are warnings here, the Enhance result having no notes.
ExecuteResult answerOf(imports::ExecuteResult r) {
  ExecuteResult out{.customers_created = r.customers_created,
                    .sites_created = r.sites_created,
                    .domains_created = r.domains_created,
                    .databases_created = r.databases_created,
                    .mailboxes_created = r.mailboxes_created,
                    .forwarders_created = r.forwarders_created,
                    .ftp_accounts_created = r.ftp_accounts_created,
                    .cron_jobs_created = r.cron_jobs_created,
                    .password_resets_sent = r.password_resets_sent,
                    .warnings = std::move(r.warnings),
                    .web_file_commands = std::move(r.web_file_commands)};
  // Notes follow the warnings, so the order within each group is kept.
  for (auto& n : r.notes) append(out.warnings, std::move(n));
  return out;
}

}  // namespace

// Works on the bytes before the first dot, or on the whole string without one. "My-Shop24.example"
// becomes "myshop24": upper case is folded, while hyphens and the bytes of non-ASCII letters are
// dropped. A label with nothing left, such as "--", gets the fallback name.
std::string sanitizeUsername(std::string_view domain) {
  const std::string_view label = domain.substr(0, domain.find('.'));
  std::string out;
  for (char ch : label) {
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) out.push_back(ch);
    if (out.size() == kUserNameMax) break;
  }
  return out.empty() ? imports::fallbackUsername() : out;
}

// Compares exactly, so it expects the form sanitizeUsername returns; that is why the list spells
// names without hyphens, as in "wwwdata".
bool isReservedUsername(std::string_view name) {
  return std::ranges::find(kReservedUsers, name) != std::end(kReservedUsers);
}

Executor::Executor(std::shared_ptr<db::Pool> db, imports::Executor core)
    : db_(std::move(db)), core_(std::move(core)) {
  core_.Profile = {.panel_name = "Enhance",
                   .user_name = [](std::string_view domain) { return sanitizeUsername(domain); },
                   .numbered =
                       [](const std::string& wanted, int attempt) {
                         // The number replaces the end of a long name instead of exceeding the
                         // limit: "verylongshopname" with attempt 12 gives "verylongshopna12",
                         // while "shop" with attempt 2 gives "shop2".
                         const std::string suffix = std::to_string(attempt);
                         return wanted.substr(0, kUserNameMax - suffix.size()) + suffix;
                       },
                   .reserved = isReservedUsername,
                   .foreign_rows_fail = true};
}

ExecuteResult Executor::Execute(const CallContext& ctx, const ImportPlan& plan) {
  imports::ExecuteResult result;
  if (plan.customers)
    for (const auto& c : *plan.customers)
      if (auto st = executeCustomer(ctx, c, result); !st)
        result.warn("customer " + c.enhance_login + ": " + st.error().message());
  return answerOf(std::move(result));
}

Status Executor::executeCustomer(const CallContext& ctx, const CustomerPlan& plan,
                                 imports::ExecuteResult& result) {
  // Obtained before the first insert, so a failure here leaves no rows behind.
  auto hash = imports::unknownPasswordHash();
  if (!hash) return fail(hash.error());

  std::string email = plan.email.empty() ? PlaceholderAddress(plan.enhance_login) : plan.email;
  // The comparison ignores case, so an account that differs only in capitals counts as taken. The
  // fallback address is not looked up in turn; if the insert refuses it, the customer fails with
  // "create user".
  auto taken = db::count(*db_, db::Query<models::User>().where("lower(email) = lower($1)", {email}));
  if (!taken) return fail(taken.error().wrap("create user"));
  if (*taken > 0) email = CustomerFallbackAddress(plan.enhance_login);

  // The user goes in first because the customer row refers to user.id, which the insert fills in.
  models::User user{.email = email, .password = *hash, .role = "customer", .active = true};
  if (auto st = db::insert(*db_, user); !st) return fail(st.error().wrap("create user"));
  models::Customer row{.user_id = user.id,
                       .first_name = plan.first_name.empty() ? plan.enhance_login : plan.first_name,
                       .last_name = plan.last_name,
                       .company = plan.company,
                       .email = email,
                       .active = true};
  if (auto st = db::insert(*db_, row); !st) return fail(st.error().wrap("create customer"));
  // Counted once both rows exist; the mail goes to the address actually stored, which may be the
  // placeholder or the fallback.
  ++result.customers_created;
  if (core_.SendNotifications) core_.sendPasswordResetMail(ctx, email, result);

  // 0 means no subscription. It stays 0 without a package, without sites (the first site supplies
  // the main domain) or when the insert fails, and the sites are still executed with it.
  uint64_t subscription_id = 0;
  if (plan.package_id && plan.sites && !plan.sites->empty()) {
    const std::string& first = plan.sites->front().domain;
    models::Subscription sub{.customer_id = row.id,
                             .package_id = *plan.package_id,
                             .server_id = plan.server_id,
                             .status = "active",
                             .home_dir = "/var/www/customers/" + sanitizeUsername(first),
                             .main_domain = foldedDomain(first)};
    if (auto st = db::insert(*db_, sub); !st)
      result.warn("create subscription for " + plan.enhance_login + ": " + st.error().message());
    else
      subscription_id = sub.id;
  }
  if (plan.sites)
    for (const auto& s : *plan.sites)
      if (auto st = executeSite(ctx, s, row.id, subscription_id, result); !st)
        result.warn("site " + s.domain + ": " + st.error().message());
  // Failed sites are already warnings in the result, so they do not make the customer fail as
  // well.
  return {};
}

Status Executor::executeSite(const CallContext& ctx, const SitePlan& plan, uint64_t customer_id,
                             uint64_t subscription_id, imports::ExecuteResult& result) {
  // The plan's passwords are not read: every account gets a fresh one.
  imports::SitePlan site = convertEnhanceSite(plan);
  // Sets the flag on the converted copy; the plan itself stays unchanged.
  if (site.databases)
    for (auto& d : *site.databases) d.needs_reset = true;
  if (site.mailboxes)
    for (auto& m : *site.mailboxes) m.needs_reset = true;
  if (site.ftp_accounts)
    for (auto& f : *site.ftp_accounts) f.needs_reset = true;
  // The copy command needs the website ID, which the converted site does not carry, so the hook
  // ignores its site argument and captures the Enhance plan by reference.
  core_.Profile.web_files = [&plan](const imports::SitePlan&, std::string_view user,
                                    imports::ExecuteResult& r) { copyCommand(plan, user, r); };
  auto st = core_.executeSite(ctx, site, customer_id, subscription_id, result);
  // Cleared on success and on error alike, since the hook refers to a plan that may be gone after
  // this call. The hook is state of the shared profile, so one Executor must not run two sites at
  // the same time.
  core_.Profile.web_files = nullptr;
  return st;
}

}  // namespace zorvik::handlers::imports::enhance
