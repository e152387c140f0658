#pragma once
// Builds a site's reconfigure request from the database, on every call.
//
// Missing rows degrade: no subscription or package gives no bandwidth
// limit, no panel URL no preview domain, no aliases or subdomains empty
// lists. A database error fails the build instead: a request built from a
// half-read site would make the agent drop aliases, subdomains or limits
// from a live vhost.
//
// A build runs at most five statements, however many aliases and
// subdomains the site has, and writes nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/reconfigure.h"
#include "base/error.h"
#include "db/conn.h"
#include "models/sites.h"

namespace zorvik::sitebuild {

struct BuiltRequest {
  agent::ReconfigureSiteRequest request;
  models::Site site;  // the row the request was built from
};

// Inactive sites are built too. Errors: "load site %d: <cause>" (the cause
// "record not found" for a missing row), "load site %d <what>: <cause>" for
// the other reads.
Result<BuiltRequest> BuildReconfigureRequestForSite(db::Executor& db, uint64_t site_id);

// Fills the request from the site row and the loaded parts. aliases are
// expected in ASCII form already; the site's domain is converted here.
agent::ReconfigureSiteRequest mapSiteToReconfigure(std::vector<std::string> aliases,
                                                   std::string preview_domain,
                                                   int64_t bandwidth_limit_mbps,
                                                   std::vector<agent::SubdomainVhostEntry> subdomains,
                                                   const models::Site& site);

// A relative document root (the empty one included) lies below
// /var/www/customers/<linux user>/; an absolute one is taken as it is.
std::string AbsoluteDocumentRoot(const models::Site& site);

// The alias names of the site's domains, then the site's other domain
// names, as stored (not converted); empty names and repeats dropped, the
// first occurrence kept. The site's own domain appears only when it was
// entered as an alias name.
Result<std::vector<std::string>> LoadAliasNamesForSite(db::Executor& db, uint64_t site_id);

// The site's active subdomains that have a name and a document root, in id
// order; an empty PHP version becomes "8.4".
Result<std::vector<agent::SubdomainVhostEntry>> LoadSubdomainsForSite(db::Executor& db,
                                                                      uint64_t site_id);

// bandwidth_limit_mbps of the package of the subscription; 0 without
// subscription (id 0 reads nothing), subscription row or package.
Result<int64_t> LoadBandwidthLimit(db::Executor& db, uint64_t subscription_id);

// Comma-separated entries, trimmed, empty pieces dropped; not validated.
std::vector<std::string> ParseIPList(std::string_view text);

// "preview-<hash>.<panel host>" from the panel_url setting; "" for an empty
// hash (nothing is read) and for a missing or empty setting.
Result<std::string> buildPreviewDomain(db::Executor& db, std::string_view hash);
// The same from a given panel_url value: the host of a URL, otherwise the
// value itself, without a port.
std::string PreviewDomainFor(std::string_view hash, std::string_view panel_url);

}  // namespace zorvik::sitebuild
