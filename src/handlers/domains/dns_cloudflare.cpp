// The Cloudflare mirror's routes and its push after a record patch.

#include <boost/describe.hpp>
#include <chrono>
#include <cstdio>

#include "agent/resolver.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/jobs.h"
#include "handlers/domains/dns_handler.h"
#include "handlers/domains/plain_answers.h"
#include "http/context.h"
#include "log/log.h"
#include "services/dns/cloudflare.h"
#include "services/settings/credentials.h"

namespace zorvik::handlers {

namespace {
constexpr Answer kInternalServer{500, "internal server error", "Internal Server Error"};

constexpr Answer kNoCFZone{400, "no cloudflare zone id configured",
                           "Kein Cloudflare Zone-ID konfiguriert"};
constexpr Answer kNoCFToken{400, "no cloudflare api token configured",
                            "Kein Cloudflare API-Token konfiguriert. Bitte zuerst unter "
                            "Einstellungen → DNS konfigurieren."};

struct cloudflareLinkReq {
  std::string cloudflare_zone_id;
};
BOOST_DESCRIBE_STRUCT(cloudflareLinkReq, (), (cloudflare_zone_id))

// The mirror against the zone as the DNS server has it now; the agent is
// taken when the push starts.
void pushZone(const CallContext& ctx, const agent::Resolver* resolver,
              const services::OutboundEndpoint& api, const std::string& zone,
              const std::string& cf_zone_id, const std::string& token) {
  // Starts out as a failure so that a missing resolver, a failed role lookup and a failed zone
  // read all end in the one warning below. Nobody waits for this run's result, so the log is where
  // its errors show.
  Result<agent::DNSZone> got = fail("no resolver");
  if (resolver) {
    auto dns = resolver->ForRole("dns");
    got = dns ? agent::DNSGetZone(**dns, ctx, zone) : Result<agent::DNSZone>(fail(dns.error()));
  }
  if (!got) {
    log::warn("cloudflare sync: get zone failed", {{"zone", zone}, {"error", got.error()}});
    return;
  }
  auto r = services::CloudflareSyncZone(ctx, api, token, cf_zone_id, zone, got->rrsets);
  if (!r) {
    log::warn("cloudflare sync failed", {{"zone", zone}, {"error", r.error()}});
    return;
  }
  log::info("cloudflare sync completed", {{"zone", zone},
                                          {"created", r->created},
                                          {"updated", r->updated},
                                          {"deleted", r->deleted},
                                          {"failed", r->failed}});
}

}  // namespace

// The constructor does not set these two members, so this has to be called before a token is
// loaded or a mirror is run. A push that is already started keeps the endpoint it copied.
void DNSHandler::set_cloudflare(services::OutboundEndpoint api, crypto::Key key) {
  cloudflare_ = std::move(api);
  key_ = std::move(key);
}

// Reads the credential anew on each call, so a changed token counts from the next patch or manual
// sync. Without settings the result is empty, which both callers take as not configured.
std::string DNSHandler::loadCFToken() const {
  if (!settings_) return {};
  return services::loadPanelCredential(*settings_, key_, "cloudflare_api_token");
}

void DNSHandler::syncToCloudflare(const std::string& zone_name, const std::string& cf_zone_id,
                                  const std::string& token) const {
  // The job can outlive the request and its zone row, so the lambda owns copies of all it uses;
  // the copied resolver pointer keeps the resolver alive. The 30 seconds cover the agent's read
  // and the Cloudflare calls together, not each of them.
  StartJob(lifecycle_, "cloudflare sync " + zone_name,
           [resolver = resolver_, api = cloudflare_, zone_name, cf_zone_id,
            token](const CallContext& bg) {
             using namespace std::chrono_literals;
             pushZone(bg.limited(30s), resolver.get(), api, zone_name, cf_zone_id, token);
           });
}

// Changes only the panel's row: it needs no DNS agent and starts no push, so the new id is first
// used by the next record patch or manual sync. Storing an empty id ends the link, since both of
// those test for empty.
void DNSHandler::AdminSetCloudflare(http::Context& c) {
  auto zone = resolveZone(c);
  if (!zone) return;
  auto in = bodyAs<cloudflareLinkReq>(c, kPlainBody);
  if (!in) return;
  if (auto st = db::update_id<models::DNSZone>(
          *db_, zone->id, {{&models::DNSZone::cloudflare_zone_id, in->cloudflare_zone_id}});
      !st)
    return answer_error(c, st.error(),
                        {.log = "failed to update cloudflare_zone_id",
                         .internal = kInternalServer,
                         .envelope = Envelope::kPlain},
                        {{"zone", zone->zone_name}});
  c.respond(200, json::Raw{"null"}, "OK");
}

// Does the same work as pushZone, but inside the request and its call context, so the admin gets
// the counts or the error as the answer. The zone id and the token are checked before the agent is
// asked for the records.
void DNSHandler::AdminSyncCloudflare(http::Context& c) {
  auto dns = requireAgentDNS(c);
  if (!dns) return;
  auto zone = resolveZone(c);
  if (!zone) return;
  if (zone->cloudflare_zone_id.empty()) return answer(c, kNoCFZone, Envelope::kPlain);
  const std::string token = loadCFToken();
  if (token.empty()) return answer(c, kNoCFToken, Envelope::kPlain);
  auto got = agent::DNSGetZone(*dns, c.call_context(), zone->zone_name);
  if (!got)
    return answerDNSAgentFailure(c, "cloudflare manual sync: get zone failed", got.error(),
                                 {{"zone", zone->zone_name}});
  auto r = services::CloudflareSyncZone(c.call_context(), cloudflare_, token,
                                        zone->cloudflare_zone_id, zone->zone_name, got->rrsets);
  if (!r)
    return answer_error(c, r.error(),
                        {.log = "cloudflare manual sync failed",
                         .internal = {500, shown(r.error()), "Cloudflare-Sync fehlgeschlagen"},
                         .envelope = Envelope::kPlain},
                        {{"zone", zone->zone_name}});
  // 160 bytes are enough: the fixed text takes 56 in UTF-8 and three 64-bit numbers take at most
  // 20 each, which makes 117 with the final zero.
  char msg[160];
  std::snprintf(msg, sizeof msg, "Sync abgeschlossen: %lld erstellt, %lld aktualisiert, %lld gelöscht",
                static_cast<long long>(r->created), static_cast<long long>(r->updated),
                static_cast<long long>(r->deleted));
  c.respond(200, *r, msg);
}

}  // namespace zorvik::handlers
