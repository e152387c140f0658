/*
 * Reports on every certificate of the registry by combining stored data with live DNS lookups and
 * TLS connections. The registry is read first, then two indexes are built once from the database:
 * which site each name belongs to, and which hosts serve mail or a panel. Each registry row is
 * then compared with its site's names, probed where that makes sense, and counted. Lookups and
 * probes run one after another inside the request, so its duration grows with the registry. The
 * handler keeps no results between requests.
 */
#include "handlers/domains/tls_health.h"

#include <chrono>

#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/acme_guard.h"
#include "handlers/common/answer.h"
#include "http/context.h"
#include "models/hosting.h"
#include "models/rules.h"
#include "models/servers.h"
#include "services/settings/settings.h"

namespace zorvik::handlers {

// Numbers and flags such as days_left are not listed. A days_left of 0 without expires_at
// therefore means that no expiry is known, not that the certificate ends today.
constexpr json::Field kTLSHealthEntryFields[] = {
    {"server_id", "", json::kOmitEmpty},       {"expires_at", "", json::kOmitEmpty},
    {"probe_error", "", json::kOmitEmpty},     {"probe_cn", "", json::kOmitEmpty},
    {"probe_protocol", "", json::kOmitEmpty},  {"last_attempt_at", "", json::kOmitEmpty},
    {"next_allowed_at", "", json::kOmitEmpty}, {"last_error", "", json::kOmitEmpty},
    {"site_id", "", json::kOmitEmpty},         {"missing_sans", "", json::kOmitEmpty},
    {"orphan_sans", "", json::kOmitEmpty},     {"current_sans", "", json::kOmitEmpty},
    {"pending_dns_sans", "", json::kOmitEmpty}};
std::span<const json::Field> zorvik_json_fields(const tlsHealthEntry*) {
  return kTLSHealthEntryFields;
}

namespace {

using namespace std::chrono_literals;

// The condition on the domain drops sites whose domain is empty or NULL, as a comparison with NULL
// is not true in SQL. The three queries below repeat it so that all four cover the same sites.
constexpr db::Sql kSites = "SELECT id, server_id FROM sites WHERE domain <> ''";
constexpr db::Sql kSiteDomains =
    "SELECT d.id, d.site_id, d.name FROM domains d JOIN sites s ON s.id = d.site_id "
    "WHERE s.domain <> '' ORDER BY d.id";
// Aliases carry only their domain's id, so the site is found through the domains read before.
constexpr db::Sql kSiteAliases =
    "SELECT a.domain_id, a.name FROM domain_aliases a JOIN domains d ON d.id = a.domain_id "
    "JOIN sites s ON s.id = d.site_id WHERE s.domain <> '' ORDER BY a.id";
constexpr db::Sql kSiteSubdomains =
    "SELECT sd.site_id, sd.full_name FROM subdomains sd JOIN sites s ON s.id = sd.site_id "
    "WHERE s.domain <> '' AND sd.active = true ORDER BY sd.id";

// The product is 86,400,000,000, beyond 32 bits, hence the LL suffixes.
constexpr int64_t kMicrosPerDay = 86400LL * 1000000LL;

}  // namespace

// The panel test comes first, so a host that serves both counts as a panel. The "customer-mail."
// prefix counts only if some active server has a mail role. The index keys are lower case, which
// is why the name is lowered before the lookup.
serverIndex::Class serverIndex::classify(std::string_view name) const {
  const std::string lower = text::to_lower_ascii(name);
  if (auto it = panels.find(lower); it != panels.end()) return {Kind::kPanel, it->second};
  if (mail_hosts.contains(lower) || (has_mail_role && lower.starts_with("customer-mail.")))
    return {Kind::kMail, {}};
  return {};
}

// For a site with domain example.com, alias example.net and subdomain shop.example.com, the index
// has keys for example.com and shop.example.com. The entry of example.com expects example.net and
// shop.example.com. Aliases are expected names but get no key of their own. If the sites cannot be
// read the index is empty, and the report treats its rows as belonging to no site.
std::map<std::string, driftEntry> TLSHealthHandler::buildDriftIndex() const {
  std::map<std::string, driftEntry> index;
  auto sites = db_->exec(kSites);
  if (!sites || sites->empty()) return index;
  std::map<uint64_t, uint64_t> server_of;  // site → server
  for (int i = 0; i < sites->size(); ++i)
    server_of[sites->get<uint64_t>(i, 0)] = sites->get<uint64_t>(i, 1);

  std::map<uint64_t, std::set<std::string>> names;  // site → all its names
  std::map<uint64_t, uint64_t> site_of_domain;
  std::vector<std::pair<std::string, uint64_t>> keys;  // domain names first, then subdomains
  std::set<std::string> domain_names;
  if (auto rows = db_->exec(kSiteDomains)) {
    for (int i = 0; i < rows->size(); ++i) {
      const auto site = rows->get<uint64_t>(i, 1);
      auto name = rows->get<std::string>(i, 2);
      // Recorded before the test for an empty name, so that aliases of such a domain still find
      // their site.
      site_of_domain[rows->get<uint64_t>(i, 0)] = site;
      if (name.empty()) continue;
      names[site].insert(name);
      domain_names.insert(name);
      // The move empties name, so it has to come after both inserts.
      keys.emplace_back(std::move(name), site);
    }
  }
  if (!site_of_domain.empty())
    if (auto rows = db_->exec(kSiteAliases))
      for (int i = 0; i < rows->size(); ++i) {
        // The queries are separate reads, so an alias may refer to a domain that the earlier one
        // did not return; it is skipped.
        auto it = site_of_domain.find(rows->get<uint64_t>(i, 0));
        auto name = rows->get<std::string>(i, 1);
        if (it != site_of_domain.end() && !name.empty()) names[it->second].insert(name);
      }
  if (auto rows = db_->exec(kSiteSubdomains))
    for (int i = 0; i < rows->size(); ++i) {
      const auto site = rows->get<uint64_t>(i, 0);
      auto name = rows->get<std::string>(i, 1);
      if (name.empty()) continue;
      names[site].insert(name);
      // A name that is also a domain keeps the domain's entry; otherwise the subdomain, coming
      // later, would overwrite it.
      if (!domain_names.contains(name)) keys.emplace_back(std::move(name), site);
    }

  for (const auto& [key, site] : keys) {
    driftEntry e{.site_id = site, .server_id = server_of[site]};
    // The key itself is left out whatever its letter case, so a certificate's own domain is never
    // listed as an expected extra name.
    for (const auto& n : names[site])
      if (!text::iequals_ascii(n, key)) e.expected.push_back(n);
    sortStrings(e.expected);
    index[key] = std::move(e);
  }
  return index;
}

serverIndex TLSHealthHandler::buildServerIndex() const {
  serverIndex idx;
  auto servers = db::list(*db_, db::Query<models::Server>());
  if (!servers || servers->empty()) return idx;
  // Later calls replace earlier ones for the same host. The panel setting is added last and so
  // decides the port if a server names the same host.
  auto add_panel = [&](std::string_view url) {
    if (auto hp = parsePanelURL(url)) idx.panels[text::to_lower_ascii(hp->host)] = *hp;
  };
  for (const auto& s : *servers) {
    if (!s.active) continue;
    // One matching role on one active server is enough to set the flag for the whole index.
    for (const auto& role : models::RoleList(s))
      if (role == "standalone" || role == "mail_gateway" || role == "mail_storage")
        idx.has_mail_role = true;
    if (auto mail = text::to_lower_ascii(text::trim_space(s.mail_hostname)); !mail.empty())
      idx.mail_hosts.insert(std::move(mail));
    add_panel(s.panel_url);
  }
  if (settings_) add_panel(settings_->loadPanelSetting("panel_url"));
  return idx;
}

// Only a failed registry read refuses the report; the indexes come back empty or partial when
// their own reads fail.
void TLSHealthHandler::Health(http::Context& c) {
  using R = models::CertRegistry;
  auto rows = db::list(*db_, db::Query<R>().order_by(&R::domain));
  if (!rows)
    return answer_error(c, rows.error(),
                        {.log = "failed to list the certificate registry",
                         .internal = {500, shown(rows.error()), "DB-Fehler"}});
  const auto drift = buildDriftIndex();
  const serverIndex servers = buildServerIndex();
  // Taken once, so that all rows are judged against the same instant however long the probes take.
  const Time now = clock_.now();
  const CallContext& ctx = c.call_context();
  const auto resolvers = outbound_->public_resolvers();
  const auto dialer = outbound_->probe_dialer();

  // Both live for this request only.
  std::map<uint64_t, std::vector<std::string>> acceptable;
  std::map<std::string, bool> points;
  // Remembers each DNS verdict under a key such as "3|shop.example.com" and each server's accepted
  // addresses by id, so repeated names cost one lookup.
  auto points_to = [&](uint64_t server_id, const std::string& name) {
    const std::string key = std::to_string(server_id) + "|" + name;
    if (auto it = points.find(key); it != points.end()) return it->second;
    auto ips = acceptable.find(server_id);
    if (ips == acceptable.end())
      ips = acceptable.emplace(server_id, models::ResolveAcceptableIPsForServer(*db_, server_id))
                .first;
    const bool ok = bool(checkDNSPointsToServerAny(ctx, resolvers, name, ips->second));
    points[key] = ok;
    return ok;
  };

  tlsHealthReport report;
  tlsHealthSummary& sum = report.summary;
  for (const R& row : *rows) {
    tlsHealthEntry e{.domain = row.domain,
                     .cert_type = row.cert_type,
                     .server_id = row.server_id,
                     .last_attempt_at = row.last_attempt_at,
                     .attempt_count_24h = row.attempt_count_24h,
                     .next_allowed_at = row.next_allowed_at,
                     .last_error = row.last_error};
    e.in_backoff = row.next_allowed_at && *row.next_allowed_at > now;
    if (row.expires_at) {
      e.expires_at = row.expires_at;
      // The division cuts toward zero: 36 hours left give 1, and both 12 hours left and 12 hours
      // past give 0. Expiry is therefore decided below from the times, not from this number.
      e.days_left = (*row.expires_at - now).count() / kMicrosPerDay;
    }
    const auto site = drift.find(row.domain);
    if (site != drift.end()) {
      e.site_id = site->second.site_id;
      e.current_sans = models::SANList(row).value_or(std::vector<std::string>{});
      // With current names example.net and old.example.com and expected names example.net and
      // shop.example.com, old.example.com is an orphan. shop.example.com is missing if its DNS
      // points to the site's server, and otherwise pending.
      e.orphan_sans = diffStrings(e.current_sans, site->second.expected);
      for (auto& name : diffStrings(site->second.expected, e.current_sans))
        (points_to(site->second.server_id, name) ? e.missing_sans : e.pending_dns_sans)
            .push_back(std::move(name));
      // Pending names alone are no drift; they have their own counter.
      e.has_san_drift = !e.missing_sans.empty() || !e.orphan_sans.empty();
      if (e.has_san_drift) ++sum.san_drift;
      if (!e.pending_dns_sans.empty()) ++sum.pending_dns;
    }

    std::optional<ProbeResult> probe;
    // Expired certificates and those in back-off are not connected to. The expiry test comes
    // first, so a row that is both is reported as expired.
    if (row.expires_at && now > *row.expires_at) {
      e.probe_status = "expired";
    } else if (e.in_backoff) {
      e.probe_status = "in_backoff";
    } else if (site != drift.end()) {
      // A name that belongs to a site is probed as a website even if it is also a mail or panel
      // host.
      probe = probeTLS(ctx, dialer, row.domain);
    } else {
      const auto kind = servers.classify(row.domain);
      if (kind.kind == serverIndex::Kind::kMail) {
        probe = probeMailTLS(ctx, dialer, row.domain);
      } else if (kind.kind == serverIndex::Kind::kPanel) {
        // The panel may listen on a port of its own, so host and port come from its URL.
        probe = probePanelTLS(ctx, dialer, kind.panel.host.empty() ? row.domain : kind.panel.host,
                              kind.panel.port, row.domain);
      } else {
        probe = probeTLS(ctx, dialer, row.domain);
      }
    }
    if (probe) {
      e.probe_status = probe->status;
      e.probe_cn = probe->cn;
      e.probe_protocol = probe->protocol;
      e.probe_error = probe->error;
    }

    ++sum.total;
    // Each row lands in exactly one of these counters. A failed probe outranks a near expiry, and
    // expiring_30d leaves out what expiring_7d holds: 7 days count in the first, 8 to 30 in the
    // second, 31 as healthy. The tests for expires_at keep rows without a date, whose days_left is
    // 0, out of the expiring ones.
    if (e.probe_status == "expired") {
      ++sum.expired;
    } else if (e.probe_status == "in_backoff") {
      ++sum.in_backoff;
    } else if (e.probe_status == "unreachable" || e.probe_status == "wrong_cert") {
      ++sum.probe_failed;
    } else if (row.expires_at && e.days_left <= 7) {
      ++sum.expiring_7d;
    } else if (row.expires_at && e.days_left <= 30) {
      ++sum.expiring_30d;
    } else {
      ++sum.healthy;
    }
    // Counted in addition to the state above, so a healthy row can also have a recent error.
    if (!row.last_error.empty() && row.last_attempt_at && now - *row.last_attempt_at < 24h)
      ++sum.recent_errors;
    // The entry is moved away here, so all counting has to be done before.
    report.entries.push_back(std::move(e));
  }
  c.ok(report);
}

}  // namespace zorvik::handlers
