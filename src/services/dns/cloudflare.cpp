/*
 * Brings a Cloudflare zone in line with PowerDNS record sets through Cloudflare's v4 API.
 * CloudflareSyncZone first lists what the zone holds, then turns the PowerDNS records into
 * Cloudflare's form with pdnsToCF and matches both sides by the text keyOf makes of name, type and
 * content. Since content is part of that key, a changed address is a new record to create and an
 * old one to delete; updates only concern the TTL. CFClient sends one request per record and
 * reports just success or failure, which the run adds up.
 */
#include "services/dns/cloudflare.h"

#include <boost/describe.hpp>
#include <charconv>
#include <map>
#include <set>
#include <span>

#include "agent/endpoint.h"
#include "base/text.h"
#include "json/json.h"
#include "services/net/http_fetch.h"

namespace zorvik::services {

// A record made by pdnsToCF has no id, and only MX gets a priority, so a create request carries
// neither field unless it is set.
constexpr json::Field kCFRecordFields[] = {{"id", {}, json::kOmitEmpty},
                                           {"priority", {}, json::kOmitEmpty}};
std::span<const json::Field> zorvik_json_fields(const cfRecord*) { return kCFRecordFields; }

namespace {

struct cfError {
  int64_t code = 0;
  std::string message;
};
BOOST_DESCRIBE_STRUCT(cfError, (), (code, message))

struct cfListResponse {
  std::vector<cfRecord> result;
  bool success = false;
  std::vector<cfError> errors;
};
BOOST_DESCRIBE_STRUCT(cfListResponse, (), (result, success, errors))

// What the mirror leaves alone at Cloudflare: types it never manages, so a
// record there of such a type is not the mirror's to delete.
bool leftAlone(const cfRecord& r, std::string_view zone) {
  if (r.type == "SRV" || r.type == "SOA") return true;
  // Only the apex NS set is exempt. NS records of names below it (delegations) are mirrored and
  // can be deleted like other records.
  return r.type == "NS" && text::iequals_ascii(withoutFinalDot(r.name), zone);
}

std::string keyOf(const cfRecord& r) {
  return text::to_lower_ascii(r.name) + "|" + r.type + "|" + r.content;
}

// Keeps references to the context and the endpoint, so it must not outlive either;
// CloudflareSyncZone uses it as a local.
class CFClient {
 public:
  CFClient(const CallContext& ctx, const OutboundEndpoint& api, std::string_view token,
           std::string_view zone_id)
      : ctx_(ctx),
        api_(api),
        auth_("Authorization: Bearer " + std::string(token)),
        // Ids stay one path segment each, whatever the link or the answer held.
        base_(api.base_url + "/client/v4/zones/" + agent::escapeSegment(zone_id) +
              "/dns_records") {}

  Result<std::vector<cfRecord>> list() const {
    auto got = FetchDocument(base_ + "?per_page=500", ctx_, options(std::nullopt, {}));
    if (!got) return fail(got.error());
    // Decoded whatever the status: Cloudflare explains a refusal in the body.
    auto r = json::bind<cfListResponse>(got->body);
    if (!r) return fail(r.error().wrap("parse CF response"));
    if (r->success) return std::move(r->result);
    if (r->errors.empty()) return fail("cloudflare API returned failure");
    return fail("cloudflare API: " + r->errors.front().message);
  }
  bool create(const cfRecord& r) const { return send("POST", base_, json::encode(r)); }
  // The wanted record has no id of its own; the copy takes that of the listed record it matched.
  bool update(const std::string& id, cfRecord r) const {
    r.id = id;
    return send("PATCH", base_ + "/" + agent::escapeSegment(id), json::encode(r));
  }
  bool remove(const std::string& id) const {
    return send("DELETE", base_ + "/" + agent::escapeSegment(id), {});
  }

 private:
  FetchOptions options(std::optional<std::string> body, std::string method) const {
    FetchOptions o{.https_only = api_.base_url.starts_with("https:"),
                   .ca_file = api_.ca_file,
                   .headers = {auth_},
                   .post_body = std::move(body),
                   .method = std::move(method),
                   // The token is not handed on to wherever a redirect points.
                   .follow_redirects = false};
    // True for the requests with a body and for the list, whose method is empty. A DELETE has a
    // method but no body and goes without the header.
    if (o.post_body || o.method.empty()) o.headers.emplace_back("Content-Type: application/json");
    return o;
  }
  bool send(std::string method, const std::string& url, std::string body) const {
    std::optional<std::string> payload;
    if (method != "DELETE") payload = std::move(body);
    auto got = FetchDocument(url, ctx_, options(std::move(payload), std::move(method)));
    // A failed transfer and a status outside 200 to 299 both come out as false; the reason is
    // dropped, as the caller only counts.
    return got && got->status >= 200 && got->status <= 299;
  }

  const CallContext& ctx_;
  const OutboundEndpoint& api_;
  std::string auth_;
  std::string base_;
};

}  // namespace

std::optional<cfRecord> pdnsToCF(std::string_view type, std::string_view name,
                                 std::string_view content, int64_t ttl) {
  if (type == "SRV") return std::nullopt;
  // A TTL under 60 is raised to 60. The raised value is also the one compared with the listed
  // record, so a set with TTL 30 matches a listed 60 and is not updated again on each run.
  cfRecord r{.type = std::string(type), .name = std::string(name), .ttl = ttl < 60 ? 60 : ttl};
  content = withoutFinalDot(content);
  if (type == "MX") {
    const auto sp = content.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    const std::string_view pref = content.substr(0, sp);
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(pref.data(), pref.data() + pref.size(), value);
    // The whole part before the space must be a number that fits 16 bits: "10 mail.example.com."
    // gives priority 10 and content "mail.example.com", while "10x ..." and "70000 ..." give no
    // record.
    if (pref.empty() || ec != std::errc{} || end != pref.data() + pref.size() || value > 65535)
      return std::nullopt;
    r.priority = uint16_t(value);
    content = withoutFinalDot(content.substr(sp + 1));
  }
  r.content = std::string(content);
  return r;
}

Result<CloudflareSyncResult> CloudflareSyncZone(const CallContext& ctx,
                                                const OutboundEndpoint& api,
                                                std::string_view token,
                                                std::string_view cf_zone_id,
                                                std::string_view zone_name,
                                                const std::vector<agent::DNSRRset>& rrsets) {
  const std::string_view zone = withoutFinalDot(zone_name);
  CFClient cf(ctx, api, token, cf_zone_id);
  auto listed = cf.list();
  if (!listed) return fail(listed.error().wrap("list cloudflare records"));
  // The last of several listed records of one key wins.
  std::map<std::string, const cfRecord*> index;
  // The index points into the listed vector, which must stay unchanged until the deletions are
  // done.
  for (const auto& r : *listed) index[keyOf(r)] = &r;

  std::vector<cfRecord> desired;
  std::set<std::string> wanted;
  for (const auto& set : rrsets) {
    // SOA is never mirrored (SRV is not produced either) and Cloudflare's
    // apex NS belongs to Cloudflare.
    if (set.type == "SOA") continue;
    const std::string_view name = withoutFinalDot(set.name);
    if (set.type == "NS" && text::iequals_ascii(name, zone)) continue;
    if (!set.records) continue;
    for (const auto& rec : *set.records) {
      // A disabled record does not become wanted, so its copy at Cloudflare is removed by the last
      // loop.
      if (rec.disabled) continue;
      auto r = pdnsToCF(set.type, name, rec.content, set.ttl);
      if (!r) continue;
      wanted.insert(keyOf(*r));
      desired.push_back(std::move(*r));
    }
  }

  CloudflareSyncResult out;
  const auto count = [&out](bool ok, int64_t& counter) { ++(ok ? counter : out.failed); };
  for (const auto& r : desired) {
    auto it = index.find(keyOf(r));
    if (it == index.end()) {
      count(cf.create(r), out.created);
    } else if (it->second->ttl != r.ttl) {
      count(cf.update(it->second->id, r), out.updated);
    }
  }
  // Deletions come last, so a replacement is requested before the old record goes. With no record
  // sets at all, everything in the index except what leftAlone spares is deleted.
  for (const auto& [key, r] : index) {
    if (wanted.contains(key) || leftAlone(*r, zone)) continue;
    count(cf.remove(r->id), out.deleted);
  }
  return out;
}

}  // namespace zorvik::services
