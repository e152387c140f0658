// The SBOM vulnerability report: every Debian package of the fleet's
// inventory against the OSV database, in batches, each id listed once.

#include <cctype>
#include <chrono>
#include <set>

#include "base/text.h"
#include "handlers/security/debian_versions.h"
#include "handlers/security/report_cache.h"
#include "handlers/security/security_handler.h"
#include "services/net/http_fetch.h"
#include "services/services.h"
#include "worker/lifecycle.h"

namespace zorvik::handlers {

namespace {

using namespace std::chrono_literals;

// Queries per request: 2500 queries go out as 0-999, 1000-1999 and 2000-2499.
constexpr size_t kBatchSize = 1000;
// Limits the single-id lookups of one report, because each summary costs a request of its own.
constexpr size_t kSummaries = 60;
// Measured in bytes, since it is compared with std::string::size().
constexpr size_t kDetailsCut = 160;

struct osvBatchRequest {
  std::vector<osvBatchQuery> queries;
};
BOOST_DESCRIBE_STRUCT(osvBatchRequest, (), (queries))

struct osvBatchReply {
  // Optional so that a reply without results can be told from one with an empty list, which must
  // still pass the count check.
  std::optional<std::vector<osvQueryBatchResult>> results;
};
BOOST_DESCRIBE_STRUCT(osvBatchReply, (), (results))

struct osvVulnDetail {
  std::string summary;
  std::string details;
};
BOOST_DESCRIBE_STRUCT(osvVulnDetail, (), (summary, details))

struct origin {
  // What a finding needs to know about the component behind a query. The reply holds only results
  // by position, so this is kept beside the queries.
  std::string component;
  std::string version;
  std::string servers;
};

// Maps a Debian codename to the OSV ecosystem name, for example "bookworm" to "Debian:12". Any
// other codename gives an empty string, which makes the caller skip the component, so a new
// release needs a line here to be covered.
std::string ecosystem(std::string_view codename) {
  if (codename == "trixie") return "Debian:13";
  if (codename == "bookworm") return "Debian:12";
  if (codename == "bullseye") return "Debian:11";
  return {};
}

// An id as one path segment: anything but unreserved characters encoded.
std::string path_segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be undefined for isalnum and would index kHex
  // out of range. A slash, 0x2F, becomes "%2F".
  for (unsigned char ch : id) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(char(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

}  // namespace

// Sends one batch and returns its results in query order. Transport errors, a status other than
// 200 and an unreadable body all come back as errors, with no retry.
Result<std::vector<osvQueryBatchResult>> osvQueryBatch(const CallContext& ctx,
                                                       const services::OutboundEndpoint& osv,
                                                       const std::vector<osvBatchQuery>& queries) {
  auto doc = services::FetchDocument(osv.base_url + "/v1/querybatch", ctx.limited(30s),
                                     {.https_only = true,
                                      .ca_file = osv.ca_file,
                                      .headers = {"Content-Type: application/json"},
                                      .post_body = json::encode(osvBatchRequest{queries}),
                                      .max_body = 32u << 20});
  if (!doc) return fail(doc.error());
  if (doc->status != 200) return fail("HTTP " + std::to_string(doc->status));
  auto reply = json::bind<osvBatchReply>(doc->body);
  if (!reply) return fail(reply.error().wrap("invalid OSV reply"));
  // Missing results count as no hits for the whole batch, and this return comes before the size
  // comparison.
  if (!reply->results) return std::vector<osvQueryBatchResult>{};
  // Results pair with queries by position: another number pairs nothing.
  if (reply->results->size() != queries.size())
    return fail("OSV answered " + std::to_string(reply->results->size()) + " results for " +
                std::to_string(queries.size()) + " queries");
  return std::move(*reply->results);
}

// Best effort: an id whose lookup fails, answers other than 200 or has no text is absent from the
// map, and the report goes on without its summary. The lookups run one after another, each with
// its own 8 s limit.
std::map<std::string, std::string> osvHydrateSummaries(const CallContext& ctx,
                                                       const services::OutboundEndpoint& osv,
                                                       const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  for (const auto& id : ids) {
    auto doc = services::FetchDocument(osv.base_url + "/v1/vulns/" + path_segment(id), ctx.limited(8s),
                                       {.https_only = true, .ca_file = osv.ca_file, .max_body = 4u << 20});
    if (!doc || doc->status != 200) continue;
    auto v = json::bind<osvVulnDetail>(doc->body);
    if (!v) continue;
    // The short summary wins. Details stand in only when it is empty, and an ellipsis marks those
    // longer than 160 bytes.
    if (!v->summary.empty())
      out[id] = v->summary;
    else if (!v->details.empty())
      out[id] = v->details.size() > kDetailsCut ? text::CutUTF8(v->details, kDetailsCut) + "…" : v->details;
  }
  return out;
}

// Collects the inventory, queries OSV batch by batch, adds summaries and stores the result. An
// unreadable server list or a single failed batch ends the build before the save, so the
// previously cached report stays in place.
Result<sbomCVEReport> SecurityHandler::buildSBOMCVEReport(const CallContext& ctx) const {
  auto gathered = gatherSBOMComponents(ctx.limited(25s));
  if (!gathered) return fail(gathered.error());
  const auto& components = *gathered;
  std::vector<osvBatchQuery> queries;
  std::vector<origin> origins;
  for (const auto& c : components) {
    if (!c.purl.starts_with("pkg:deb/")) continue;
    std::string eco = ecosystem(purlCodename(c.purl));
    if (eco.empty()) continue;
    // Both vectors grow together and only here, so queries[i] and origins[i] describe the same
    // component. Pushing to one alone would attach findings to the wrong package. The table's
    // source name is queried when there is one, while the finding shows the component's own name.
    queries.push_back({{debTableSource(c.name).value_or(c.name), std::move(eco)}, c.version});
    origins.push_back({c.name, c.version, componentServers(c)});
  }
  std::vector<sbomCVEFinding> findings;
  std::set<std::string, std::less<>> listed;
  std::vector<std::string> aside;
  for (size_t first = 0; first < queries.size(); first += kBatchSize) {
    const size_t last = std::min(first + kBatchSize, queries.size());
    auto results = osvQueryBatch(ctx, feeds_.osv,
                                 std::vector<osvBatchQuery>(queries.begin() + ptrdiff_t(first),
                                                            queries.begin() + ptrdiff_t(last)));
    if (!results) return fail(results.error());
    for (size_t k = 0; k < results->size(); ++k) {
      // k counts within the batch, so first has to be added: result 5 of the second batch belongs
      // to origins[1005].
      const origin& o = origins[first + k];
      for (const auto& v : (*results)[k].vulns) {
        // insert reports false for an id already seen, so an id that matches several components is
        // listed under the first one queried. open_count therefore counts distinct ids, not
        // affected packages.
        if (v.id.empty() || !listed.insert(v.id).second) continue;
        findings.push_back({.component = o.component, .version = o.version, .servers = o.servers, .osv_id = v.id});
        // Findings beyond the first 60 stay in the report but get no summary.
        if (aside.size() < kSummaries) aside.push_back(v.id);
      }
    }
  }
  // Runs after the last batch, so a failed batch costs no summary lookups.
  const auto summaries = osvHydrateSummaries(ctx, feeds_.osv, aside);
  for (auto& f : findings)
    if (auto it = summaries.find(f.osv_id); it != summaries.end()) f.summary = it->second;
  // Braced initialisers are evaluated left to right, so open_count reads the size before findings
  // is moved from. components counts the whole inventory, including entries that were never
  // queried. source must equal the cache key's source, or loadReportCache rejects the record.
  sbomCVEReport r{.enabled = true,
                  .checked_at = now().rfc3339(),
                  .source = std::string(kSBOMCVECache.source),
                  .components = int64_t(components.size()),
                  .open_count = int64_t(findings.size()),
                  .findings = std::move(findings),
                  .note = std::string(kOSVDisplayName) +
                          "-Abgleich (aggregiert Debian-Tracker + GHSA/NVD). Ergänzt den OS-CVE-Feed um "
                          "weitere Quellen."};
  // serveReport does not save, and the worker calls this method directly, so both paths rely on
  // the save here.
  saveReportCache(*services_->settings, kSBOMCVECache, r);
  return r;
}

void SecurityHandler::AdminSBOMCVEReport(http::Context& c) {
  auto& settings = *services_->settings;
  serveReport<sbomCVEReport>(c, settings, now(), reportEnabled(settings, kSBOMCVESwitch), kSBOMCVECache,
                             {"osv_unreachable", kOSVDisplayName, "sbom cve report: feed unreachable"},
                             [this](const CallContext& ctx) { return buildSBOMCVEReport(ctx); });
}

worker::Component& SecurityHandler::StartSBOMOSVFeedWorker(worker::Lifecycle& lifecycle) {
  return startFeedWorker(
      lifecycle,
      {.name = "SBOM OSV feed",
       .start_line = "sbom-osv feed worker started",
       .failure_line = "sbom-cve worker: refresh failed",
       .event = "sbom_vulnerability_found",
       .message = " Schwachstelle(n) im OSV-Abgleich der SBOM",
       .first_delay = 6min,
       .deadline = 180s,
       .on = [](SecurityHandler& h) { return reportEnabled(*h.services_->settings, kSBOMCVESwitch); },
       .build = [](SecurityHandler& h, const CallContext& ctx) -> Result<int64_t> {
         // The report is already in the cache at this point, and only the count goes back to the
         // worker for its comparison.
         auto r = h.buildSBOMCVEReport(ctx);
         if (!r) return fail(r.error());
         return r->open_count;
       }});
}

}  // namespace zorvik::handlers
