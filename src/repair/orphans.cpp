/*
 * Asks the agent of each active server for users and Apache vhosts that the database does not
 * know, and reports them with a ready clean-up action for an administrator. Run loads the known
 * names first and hands them to the agents, then takes what they return as orphans without
 * comparing again. A failure to load names or servers ends the pass, while an unreachable agent
 * costs only its own server. The lookups for a single name are separate from Run and ask the
 * tables afresh.
 */
#include "repair/orphans.h"

#include <chrono>

#include "base/text.h"
#include "db/record.h"
#include "log/log.h"
#include "models/servers.h"

namespace zorvik::repair {

namespace {

const std::string kName = "RepairOrphans";

constexpr db::Sql kKnownUsernames =
    "SELECT DISTINCT linux_username FROM sites WHERE linux_username <> '' ORDER BY 1";

// Lists the stored spelling and the normalized one: Example.com. gives both Example.com. and
// example.com. A name already in that form appears once, as UNION removes duplicates.
constexpr db::Sql kKnownDomains =
    "WITH k(n) AS (SELECT domain FROM sites WHERE domain <> '' "
    "UNION SELECT name FROM domains UNION SELECT name FROM domain_aliases "
    "UNION SELECT full_name FROM subdomains WHERE full_name <> '') "
    "SELECT n FROM k UNION SELECT lower(rtrim(n, '.')) FROM k WHERE n <> '' ORDER BY 1";

// Has no filter on the site's state, so a site that is switched off still counts as using its
// name.
constexpr db::Sql kUsernameInUse =
    "SELECT EXISTS (SELECT 1 FROM sites WHERE lower(linux_username) = lower($1))";

// OR stops at the first table that has the name.
constexpr db::Sql kDomainInUse =
    "SELECT EXISTS (SELECT 1 FROM sites WHERE lower(rtrim(domain, '.')) = lower(rtrim($1, '.'))) "
    "OR EXISTS (SELECT 1 FROM domains WHERE lower(rtrim(name, '.')) = lower(rtrim($1, '.'))) "
    "OR EXISTS (SELECT 1 FROM domain_aliases WHERE lower(rtrim(name, '.')) = lower(rtrim($1, '.'))) "
    "OR EXISTS (SELECT 1 FROM subdomains WHERE lower(rtrim(full_name, '.')) = lower(rtrim($1, '.')))";

constexpr auto kUserScanDeadline = std::chrono::seconds(60);
constexpr auto kApacheScanDeadline = std::chrono::seconds(30);

Result<std::vector<std::string>> column(db::Executor& db, db::Sql sql) {
  auto rows = db.exec(sql);
  if (!rows) return fail(rows.error());
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) out.push_back(rows->get<std::string>(i, 0));
  return out;
}

// SELECT EXISTS gives one row even when nothing matches, so the answer is the value, not the row
// count; the size test only guards the read of row 0.
Result<bool> exists(db::Executor& db, db::Sql sql, std::string_view name) {
  auto rows = db.exec(sql, {std::string(name)});
  if (!rows) return fail(rows.error());
  return rows->size() > 0 && rows->get<bool>(0, 0);
}

}  // namespace

Result<std::vector<std::string>> KnownUsernames(db::Executor& db) {
  return column(db, kKnownUsernames);
}

Result<std::vector<std::string>> KnownDomains(db::Executor& db) { return column(db, kKnownDomains); }

Result<bool> UsernameInUse(db::Executor& db, std::string_view username) {
  return exists(db, kUsernameInUse, username);
}

Result<bool> DomainInUse(db::Executor& db, std::string_view domain) {
  return exists(db, kDomainInUse, domain);
}

// Refuses ".." anywhere, so a..b fails while a.b passes; the lone dot needs a test of its own. A
// name of 255 bytes still passes, one of 256 does not.
bool IsOrphanName(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name.find('/') == std::string_view::npos &&
         name.find("..") == std::string_view::npos && name != "." && !text::has_control(name);
}

// Joins the parts that are present: a directory with mode 0755 and owner root plus two pool files
// give "dir 0755 root, 2 php-fpm pools". An entry with none of them still gets a text, so the
// reason is never empty.
std::string describeOrphan(const agent::OrphanEntry& o) {
  std::vector<std::string> parts;
  if (o.has_dir) parts.push_back("dir " + o.dir_mode + " " + o.dir_owner);
  if (o.has_user) parts.emplace_back("linux-user");
  if (o.pool_files && !o.pool_files->empty())
    parts.push_back(std::to_string(o.pool_files->size()) + " php-fpm pools");
  if (parts.empty()) return "stale metadata";
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// Leaves the domain out of the text, as Run already puts it into the entity of the diff.
std::string describeApacheOrphan(std::string_view, std::string_view vhost_path, bool enabled,
                                 int64_t size_bytes) {
  return "stale apache vhost " + std::string(vhost_path) + " (" +
         (enabled ? "enabled" : "disabled") + ", " + std::to_string(size_bytes) + " bytes)";
}

RepairOrphans::RepairOrphans(std::shared_ptr<db::Pool> db, std::shared_ptr<agent::Resolver> resolver)
    : db_(std::move(db)), resolver_(std::move(resolver)) {}

const std::string& RepairOrphans::Name() const { return kName; }

Result<Report> RepairOrphans::Run(const CallContext& ctx, bool dry_run) const {
  Pass pass(kName, dry_run);
  // Without the known names every site would look orphaned.
  auto users = KnownUsernames(*db_);
  if (!users) return fail(users.error().wrap("load known names"));
  auto domains = KnownDomains(*db_);
  if (!domains) return fail(domains.error().wrap("load known names"));
  auto servers = db::list<models::Server>(*db_, db::Query<models::Server>()
                                                    .where_eq(&models::Server::active, true)
                                                    .order_by(&models::Server::id));
  if (!servers) return fail(servers.error().wrap("list servers"));
  Report& report = pass.report();
  // The report counts servers, not orphans: these appear only as diffs and in the logged total.
  report.planned = int64_t(servers->size());
  int64_t found = 0;
  // Both lists cover the sites of all servers, so one request serves the whole loop. A name that
  // belongs to a site on another server is therefore sent as known here too.
  const agent::ListOrphansRequest user_req{.known_usernames = *users};
  const agent::ListApacheOrphansRequest apache_req{.known_domains = *domains};
  for (const auto& s : *servers) {
    const std::string label = s.hostname + " (#" + std::to_string(s.id) + ")";
    auto client = resolver_->ForServer(s.id);
    if (!client || !*client) {
      report.add_error(label, "agent not reachable");
      continue;
    }
    auto orphans = agent::ListOrphans(**client, ctx.limited(kUserScanDeadline), user_req);
    // A failed user scan also skips the Apache scan of this server. That keeps it to one error
    // entry per server, which the subtraction after the loop relies on.
    if (!orphans) {
      report.add_error(label, orphans.error().message());
      continue;
    }
    for (const auto& o : *orphans) {
      // The payload carries the server id beside the name, because the same user name can be left
      // over on several servers.
      report.add_diff(o.username + " @ " + s.hostname, describeOrphan(o),
                      Action{.label_key = "repairSystem.actions.cleanupOrphan",
                             .method = "POST",
                             .url = "/admin/system/orphans/cleanup",
                             .payload = {{"server_id", s.id}, {"username", o.username}},
                             .confirm = "repairSystem.actions.cleanupOrphanConfirm"});
      ++found;
    }
    auto vhosts = agent::ListApacheOrphans(**client, ctx.limited(kApacheScanDeadline), apache_req);
    if (!vhosts) {
      // A failed Apache scan is only logged: the user orphans found above stay in the report, and
      // the server still counts as unchanged.
      log::warn("apache orphan scan failed", {{"server_id", s.id}, {"error", vhosts.error()}});
      continue;
    }
    for (const auto& v : *vhosts) {
      report.add_diff("apache: " + v.domain + " @ " + s.hostname,
                      describeApacheOrphan(v.domain, v.available_path, v.enabled, v.size_bytes),
                      Action{.label_key = "repairSystem.actions.cleanupApacheOrphan",
                             .method = "POST",
                             .url = "/admin/system/apache-orphans/cleanup",
                             .payload = {{"server_id", s.id}, {"domain", v.domain}},
                             .confirm = "repairSystem.actions.cleanupApacheOrphanConfirm"});
      ++found;
    }
  }
  // Must be read before Close, which moves the report out of the pass and leaves the reference
  // report pointing at a moved-from object; the log line uses out for the same reason. With 5
  // servers and 1 error, unchanged becomes 4.
  const int64_t errors = int64_t(report.error_count());
  Report out = pass.Close(report.planned - errors);
  log::info("repair complete", {{"name", kName},
                                {"servers_scanned", out.planned},
                                {"orphans_found", found},
                                {"errors", errors},
                                {"duration_ms", out.duration_ns / 1000000}});
  return out;
}

}  // namespace zorvik::repair
