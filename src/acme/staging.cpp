/*
 * Looks up the staging copies whose domain equals a name and has the agent of each copy's server
 * render the vhost. The rows are handled one at a time in query order, so when an agent fails, the
 * copies before it have already been rendered.
 */
#include "acme/staging.h"

#include <string>

#include "agent/resolver.h"
#include "agent/site_endpoints.h"

namespace zorvik::acme {

namespace {

// Both kinds of staging copy, WordPress first, with their site's user,
// PHP version and server; copies made before hosts were stored folded may
// carry the letter case they were typed with.
constexpr db::Sql kStagingCopies =
    "SELECT i.staging_path, i.staging_domain, s.linux_username, s.php_version, s.server_id "
    "FROM (SELECT 0 AS kind, id, site_id, staging_path, staging_domain FROM "
    "wordpress_installations WHERE lower(rtrim(staging_domain, '.')) = lower(rtrim($1, '.')) "
    "AND staging_of_id IS NOT NULL UNION ALL SELECT 1, id, site_id, staging_path, staging_domain "
    "FROM joomla_installations WHERE lower(rtrim(staging_domain, '.')) = lower(rtrim($1, '.')) "
    "AND staging_of_id IS NOT NULL) i "
    "JOIN sites s ON s.id = i.site_id ORDER BY i.kind, i.id";

}  // namespace

Status RefreshStagingForDomain(const CallContext& ctx, db::Executor& db,
                               const agent::Resolver& resolver, std::string_view name) {
  auto rows = db.exec(kStagingCopies, {std::string(name)});
  if (!rows) return {};
  for (int i = 0; i < rows->size(); ++i) {
    // The column numbers follow the SELECT list of kStagingCopies: path 0, domain 1, user 2, PHP
    // version 3, server 4. A change there must be matched here.
    agent::RenderStagingVhostRequest req{.php_version = rows->get<std::string>(i, 3),
                                         .staging_path = rows->get<std::string>(i, 0),
                                         .staging_domain = rows->get<std::string>(i, 1)};
    const auto user = rows->get<std::string>(i, 2);
    // An incomplete row is passed over so that it does not keep the remaining copies from being
    // rendered.
    if (req.staging_path.empty() || req.staging_domain.empty() || user.empty()) continue;
    const auto server_id = rows->get<uint64_t>(i, 4);
    auto client = resolver.ForServer(server_id);
    // Covers both a failed lookup and one that succeeds with a null client, which the call below
    // would dereference.
    if (!client || !*client) return fail("no agent for server " + std::to_string(server_id));
    if (auto st = agent::RenderStagingVhost(**client, ctx, user, req); !st)
      return fail(st.error().wrap("render staging vhost"));
  }
  return {};
}

}  // namespace zorvik::acme
