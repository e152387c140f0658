/*
 * Gathers what a site's vhost needs from the database and packs it into one agent request.
 * BuildReconfigureRequestForSite reads the site row first, because its subscription id and preview
 * hash steer the reads that follow, then loads the bandwidth limit, preview domain, alias names
 * and subdomains in turn. The first failed read ends the build, with the site id and the part
 * added to the error. mapSiteToReconfigure then joins the parts without touching the database.
 * Nothing is kept between calls, so a new call sees the current rows.
 */
#include "sitebuild/sitebuild.h"

#include <boost/url/parse.hpp>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "db/record.h"
#include "dnsname/dnsname.h"
#include "models/domains.h"
#include "models/panel_settings.h"

namespace zorvik::sitebuild {

namespace {

// The trailing slash is needed: AbsoluteDocumentRoot appends the user name directly to it.
constexpr std::string_view kCustomersHome = "/var/www/customers/";
constexpr std::string_view kDefaultSubdomainPHP = "8.4";

// Alias names first, then the site's other domains; each part in id order
// so that a rebuilt request does not reorder the vhost's names.
constexpr db::Sql kAliasNamesSql =
    "SELECT name FROM ("
    " SELECT a.name, 0 AS part, a.id FROM domain_aliases a"
    "  JOIN domains d ON d.id = a.domain_id WHERE d.site_id = $1"
    " UNION ALL"
    " SELECT d.name, 1 AS part, d.id FROM domains d"
    "  JOIN sites s ON s.id = d.site_id WHERE d.site_id = $1 AND d.name <> s.domain"
    ") n ORDER BY part, id";

// Inner join: a subscription whose package row is gone gives no row at all, which
// LoadBandwidthLimit turns into 0.
constexpr db::Sql kBandwidthSql =
    "SELECT p.bandwidth_limit_mbps FROM subscriptions s"
    " JOIN packages p ON p.id = s.package_id WHERE s.id = $1";

// buildPreviewDomain looks the result up under the same text, so the two must change together.
constexpr std::string_view kPanelURLKey[] = {"panel_url"};

std::string site_context(uint64_t site_id, std::string_view what) {
  return "load site " + std::to_string(site_id) + " " + std::string(what);
}

}  // namespace

// For the user web7, "public" gives /var/www/customers/web7/public, and an empty root gives
// /var/www/customers/web7/ with its slash kept.
std::string AbsoluteDocumentRoot(const models::Site& site) {
  if (site.document_root.starts_with('/')) return site.document_root;
  std::string out(kCustomersHome);
  out.append(site.linux_username).append("/").append(site.document_root);
  return out;
}

// The loaded parts are taken by value and moved into the request, while the site is only read and
// copied, so the caller can still use or move the row afterwards.
agent::ReconfigureSiteRequest mapSiteToReconfigure(std::vector<std::string> aliases,
                                                   std::string preview_domain,
                                                   int64_t bandwidth_limit_mbps,
                                                   std::vector<agent::SubdomainVhostEntry> subdomains,
                                                   const models::Site& site) {
  agent::ReconfigureSiteRequest r;
  r.domain = dnsname::ToASCII(site.domain);
  r.aliases = std::move(aliases);
  r.preview_domain = std::move(preview_domain);
  r.document_root = AbsoluteDocumentRoot(site);
  r.php_version = site.php_version;
  r.php_workers = site.php_workers;
  r.redirect_http_to_https = site.redirect_http_to_https;
  r.ssh_enabled = site.ssh_enabled;
  r.php_handler = site.php_handler;
  // Set without a condition, because the PHP fields below are filled from the row on every call.
  r.php_settings_provided = true;
  r.php_memory_limit = site.php_memory_limit;
  r.php_upload_max_size = site.php_upload_max_size;
  r.php_post_max_size = site.php_post_max_size;
  r.php_max_exec_time = site.php_max_exec_time;
  r.php_max_input_time = site.php_max_input_time;
  r.php_max_input_vars = site.php_max_input_vars;
  r.php_max_file_uploads = site.php_max_file_uploads;
  r.php_display_errors = site.php_display_errors;
  r.php_short_open_tag = site.php_short_open_tag;
  r.php_error_reporting = site.php_error_reporting;
  r.php_session_gc_maxlifetime = site.php_session_gc_maxlifetime;
  r.php_disable_functions_extra = site.php_disable_functions_extra;
  r.perf_opcache_enabled = site.perf_opcache_enabled;
  r.perf_opcache_memory = site.perf_opcache_memory;
  r.perf_gzip_enabled = site.perf_gzip_enabled;
  r.perf_gzip_level = site.perf_gzip_level;
  r.perf_browser_cache_ttl = site.perf_browser_cache_ttl;
  r.perf_xmlrpc_blocked = site.perf_xml_rpc_blocked;
  r.perf_client_max_body_size = site.perf_client_max_body_size;
  r.perf_fastcgi_cache = site.perf_fast_cgi_cache;
  r.perf_http3_enabled = site.perf_http3_enabled;
  r.bandwidth_limit_mbps = bandwidth_limit_mbps;
  r.allow_ips = ParseIPList(site.ip_allow_list);
  r.deny_ips = ParseIPList(site.ip_deny_list);
  r.app_type = site.app_type;
  r.app_port = site.app_port;
  r.app_command = site.app_command;
  r.app_env = site.app_env;
  r.app_runtime_version = site.app_runtime_version;
  r.subdomains = std::move(subdomains);
  return r;
}

// Repeats are dropped by exact text, in the order of the query: aliases b.com and a.com followed
// by a domain a.com give b.com, a.com.
Result<std::vector<std::string>> LoadAliasNamesForSite(db::Executor& db, uint64_t site_id) {
  auto rows = db.exec(kAliasNamesSql, {site_id});
  if (!rows) return fail(rows.error());
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (int i = 0; i < rows->size(); ++i) {
    std::string name(rows->text(i, 0));
    if (name.empty() || seen.contains(name)) continue;
    // The set takes its copy first; the push_back below empties name by moving from it.
    seen.insert(name);
    out.push_back(std::move(name));
  }
  return out;
}

Result<std::vector<agent::SubdomainVhostEntry>> LoadSubdomainsForSite(db::Executor& db,
                                                                      uint64_t site_id) {
  using models::Subdomain;
  auto rows = db::list(db, db::Query<Subdomain>()
                               .where_eq(&Subdomain::site_id, site_id)
                               .where_eq(&Subdomain::active, true)
                               .order_by(&Subdomain::id));
  if (!rows) return fail(rows.error());
  std::vector<agent::SubdomainVhostEntry> out;
  out.reserve(rows->size());
  for (auto& s : *rows) {
    if (s.full_name.empty() || s.document_root.empty()) continue;
    // Strings are moved out of the loaded row, which is not read again; the two emptiness checks
    // above therefore have to come first.
    out.push_back({.full_name = std::move(s.full_name),
                   .document_root = std::move(s.document_root),
                   .php_version = s.php_version.empty() ? std::string(kDefaultSubdomainPHP)
                                                        : std::move(s.php_version)});
  }
  return out;
}

Result<int64_t> LoadBandwidthLimit(db::Executor& db, uint64_t subscription_id) {
  if (subscription_id == 0) return int64_t{0};
  auto rows = db.exec(kBandwidthSql, {subscription_id});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return int64_t{0};
  // A value that cannot be read as an integer fails the load instead of becoming 0, which is the
  // result for a missing row.
  auto v = rows->try_get<int64_t>(0, 0);
  if (!v) return fail(v.error());
  return *v;
}

std::vector<std::string> ParseIPList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    // Without a comma, substr gets npos as its length and so takes the whole rest as the last
    // piece.
    const std::string_view piece = text::trim_space(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and repeat
    // the last piece forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::string PreviewDomainFor(std::string_view hash, std::string_view panel_url) {
  if (hash.empty() || panel_url.empty()) return {};
  std::string host(panel_url);
  // Only a value with an authority part is narrowed to its host and port. A bare
  // panel.example.com:8443 has none, so it stays as it is here and loses just its port below.
  if (auto u = boost::urls::parse_uri_reference(panel_url);
      u && u->has_authority() && !u->encoded_host_and_port().empty())
    host = std::string(u->encoded_host_and_port());
  // Drop a port; the colons of a bracketed IPv6 literal are not one.
  const size_t bracket = host.starts_with('[') ? host.find(']') : std::string::npos;
  // [::1]:8443 is cut after the bracket to [::1]. Otherwise the last colon starts the port, and a
  // colon in first place is left alone so that the host does not become empty.
  if (bracket != std::string::npos)
    host.resize(bracket + 1);
  else if (const size_t colon = host.rfind(':'); colon != std::string::npos && colon > 0)
    host.resize(colon);
  std::string out = "preview-";
  out.append(hash).append(".").append(host);
  return out;
}

Result<std::string> buildPreviewDomain(db::Executor& db, std::string_view hash) {
  if (hash.empty()) return std::string();
  // A failed read is returned as an error, whereas an absent setting gives an empty domain, so the
  // caller can tell a broken database from a panel without a URL.
  auto values = models::ReadPanelSettings(db, kPanelURLKey);
  if (!values) return fail(values.error().wrap("read panel_url"));
  auto it = values->find("panel_url");
  if (it == values->end()) return std::string();
  return PreviewDomainFor(hash, it->second);
}

Result<BuiltRequest> BuildReconfigureRequestForSite(db::Executor& db, uint64_t site_id) {
  auto site = db::find<models::Site>(db, site_id);
  if (!site) return fail(site.error().wrap("load site " + std::to_string(site_id)));

  auto bandwidth = LoadBandwidthLimit(db, site->subscription_id);
  if (!bandwidth) return fail(bandwidth.error().wrap(site_context(site_id, "bandwidth limit")));

  auto preview = buildPreviewDomain(db, site->preview_hash);
  if (!preview) return fail(preview.error().wrap(site_context(site_id, "preview domain")));

  auto aliases = LoadAliasNamesForSite(db, site_id);
  if (!aliases) return fail(aliases.error().wrap(site_context(site_id, "aliases")));
  auto ascii = dnsname::ToASCIISlice(std::move(*aliases));

  auto subdomains = LoadSubdomainsForSite(db, site_id);
  if (!subdomains) return fail(subdomains.error().wrap(site_context(site_id, "subdomains")));

  BuiltRequest out;
  out.request = mapSiteToReconfigure(ascii ? std::move(*ascii) : std::vector<std::string>{},
                                     std::move(*preview), *bandwidth, std::move(*subdomains),
                                     *site);
  // The row is moved only after mapSiteToReconfigure has copied its fields; moving it earlier
  // would fill the request from emptied strings.
  out.site = std::move(*site);
  return out;
}

}  // namespace zorvik::sitebuild
