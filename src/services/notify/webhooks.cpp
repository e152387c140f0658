/*
 * Turns an event into signed HTTP POSTs to the endpoints a user has registered, and keeps a log of
 * the results. Emit hands the work to a lifecycle job. In that job emit loads the user's active
 * endpoints, picks those whose list names the event, and passes them one after another to deliver.
 * deliver sends the body, tries a second time after a failure, stores the last result, updates the
 * endpoint's last error and trims old log rows. Failures end up in the log or the database, not
 * with the caller of Emit.
 */
#include "services/notify/webhooks.h"

#include <boost/url/parse.hpp>
#include <cstdio>
#include <ctime>

#include "base/text.h"
#include "crypto/digest.h"
#include "db/pool.h"
#include "json/json.h"
#include "log/log.h"
#include "worker/lifecycle.h"

namespace zorvik::services {

namespace {

// Emit does not check its event against this list, so a new event has to be added here by hand to
// show up in WebhookEventNames.
constexpr std::string_view kEventNames[] = {
    "site.created",         "site.deleted",         "site.enabled",           "site.disabled",
    "subscription.created", "subscription.expired", "subscription.suspended", "backup.completed",
    "backup.failed",        "domain.created",       "domain.deleted",         "ssl.renewed",
    "ssl.failed",           "customer.created",     "customer.deleted",       "customer.suspended",
    "database.created",     "database.deleted",     "email.created",          "ftp.created"};

constexpr size_t kResponseLimit = 4096;
// Applies to the response text alone; the "HTTP 500: " in front of it comes on top.
constexpr size_t kLastErrorLimit = 200;
constexpr int64_t kKeptDeliveries = 100;

// RFC 3339 in whole seconds with the local offset ("Z" when it is zero).
std::string local_rfc3339(Time at) {
  const std::time_t secs = std::time_t(at.unix_seconds());
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // tm_gmtoff is in seconds, so 19800 gives 330 minutes and "+05:30".
  long off = tm.tm_gmtoff / 60;
  if (off == 0) return out + "Z";
  // The sign is taken before off is made positive; otherwise -210 minutes would put a minus into
  // both the hour and the minute field instead of giving "-03:30".
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 60, off % 60);
  return out + buf;
}

int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

std::span<const std::string_view> WebhookEventNames() { return kEventNames; }

// Builds the body by hand, for example {"event":"site.created","timestamp":"...","data":{"id":7}}:
// strings are quoted, integers are bare, and empty data gives {}.
std::string WebhookPayload(std::string_view event, Time at, const WebhookData& data) {
  std::string out = "{\"event\":";
  json::append_quoted(out, event);
  out += ",\"timestamp\":";
  json::append_quoted(out, local_rfc3339(at));
  out += ",\"data\":{";
  bool first = true;
  for (const auto& [k, v] : data) {  // std::map: keys ascending
    if (!first) out.push_back(',');
    first = false;
    json::append_quoted(out, k);
    out.push_back(':');
    // Whatever is not a string is read as int64_t, so a further type in the variant needs its own
    // branch here, or std::get throws.
    if (const auto* s = std::get_if<std::string>(&v))
      json::append_quoted(out, *s);
    else
      out += std::to_string(std::get<int64_t>(v));
  }
  out += "}}";
  return out;
}

// The HMAC covers the exact bytes of the body, so the body must be sent unchanged after signing.
std::string WebhookSignature(std::string_view secret, std::string_view body) {
  return "sha256=" + crypto::HexLower(crypto::Hmac(crypto::Sha::k256, secret, body));
}

// Walks the comma-separated list: "site.created, ssl.failed" yields "site.created", then
// "ssl.failed" with its space trimmed. Only a lone "*" is a wildcard; "site.*" is compared
// literally. An empty list matches nothing.
bool endpointMatchesEvent(std::string_view event, const models::WebhookEndpoint& endpoint) {
  std::string_view rest = endpoint.events;
  while (true) {
    const size_t comma = rest.find(',');
    // Without a comma, substr takes the whole rest, so the last entry is still compared before the
    // loop gives up.
    const std::string_view entry = text::trim_space(rest.substr(0, comma));
    if (entry == "*" || (!entry.empty() && entry == event)) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

// client_ is built from the member options_, as the parameter has been moved from by then;
// options_ must therefore stay declared before client_.
WebhookService::WebhookService(std::shared_ptr<db::Pool> db, crypto::Key enc_key,
                               std::shared_ptr<worker::Lifecycle> lifecycle, WebhookOptions options)
    : db_(std::move(db)),
      enc_key_(std::move(enc_key)),
      lifecycle_(std::move(lifecycle)),
      options_(std::move(options)),
      client_(options_.timeout, options_.guard) {}

// Emit calls shared_from_this, which throws unless a shared_ptr owns the service, so instances
// should be made here.
std::shared_ptr<WebhookService> NewWebhookService(std::shared_ptr<db::Pool> db, crypto::Key enc_key,
                                                  std::shared_ptr<worker::Lifecycle> lifecycle,
                                                  WebhookOptions options) {
  return std::make_shared<WebhookService>(std::move(db), std::move(enc_key), std::move(lifecycle),
                                          std::move(options));
}

void WebhookService::Emit(std::string event, uint64_t user_id, WebhookData data) const {
  // Built before event is moved into the job, because the warning below still needs it.
  const std::string name = "webhook " + event;
  // The captured self keeps the service alive until the job is finished with it.
  auto st = lifecycle_->run_job(
      name, [self = shared_from_this(), event = std::move(event), user_id, data = std::move(data)](
                const CallContext& ctx) { self->emit(event, user_id, data, ctx); });
  if (!st) log::warn("webhook: delivery not started", {{"event", name}, {"error", st.error()}});
}

void WebhookService::emit(const std::string& event, uint64_t user_id, const WebhookData& data,
                          const CallContext& ctx) const {
  using E = models::WebhookEndpoint;
  auto endpoints =
      db::list(*db_, db::Query<E>().where_eq(&E::user_id, user_id).where_eq(&E::active, true));
  if (!endpoints) {
    log::error("webhook: failed to query endpoints",
               {{"error", endpoints.error()}, {"user_id", user_id}});
    return;
  }
  for (const auto& ep : *endpoints) {
    // Checked before each endpoint, so a stop skips the remaining ones.
    if (ctx.done()) return;
    if (endpointMatchesEvent(event, ep)) deliver(event, data, ep, ctx);
  }
}

void WebhookService::deliver(const std::string& event, const WebhookData& data,
                             const models::WebhookEndpoint& endpoint,
                             const CallContext& ctx) const {
  if (options_.demo_mode) return;
  // Built once, so a second try carries the same timestamp and bytes as the first.
  const std::string body = WebhookPayload(event, Time::now(), data);
  models::WebhookDelivery d = send(event, body, endpoint);
  if (!d.success) {
    if (!ctx.wait_for(options_.retry_pause)) return;  // stopping: no record
    // Replaces the first result, so a delivery leaves one row, with the second try's response and
    // duration.
    d = send(event, body, endpoint);
  }
  if (auto st = db::insert(*db_, d); !st)
    log::error("webhook: failed to save delivery log",
               {{"error", st.error()}, {"endpoint_id", endpoint.id}});
  // Stays empty on success, which clears an error left by an earlier delivery.
  std::string last_error;
  if (!d.success) {
    last_error = "HTTP " + std::to_string(d.status_code);
    if (!d.response.empty()) last_error += ": " + text::CutUTF8(d.response, kLastErrorLimit);
  }
  (void)db::update_id<models::WebhookEndpoint>(
      *db_, endpoint.id, {{&models::WebhookEndpoint::last_error, last_error}});
  // Runs after the insert, so the new row counts towards the limit.
  pruneDeliveries(endpoint.id);
}

models::WebhookDelivery WebhookService::send(const std::string& event, const std::string& body,
                                             const models::WebhookEndpoint& endpoint) const {
  const auto start = std::chrono::steady_clock::now();
  models::WebhookDelivery d{
      .endpoint_id = endpoint.id, .event = event, .payload = body, .created_at = Time::now()};
  // A secret stored before secrets were sealed is used as it is.
  std::string secret = endpoint.secret;
  if (auto plain = crypto::Decrypt(enc_key_, secret)) secret = std::move(*plain);

  if (auto u = boost::urls::parse_uri(endpoint.url); !u) {
    d.response = text::CutUTF8(
        "failed to create request: parse " + text::quote(endpoint.url) + ": " + u.error().message(),
        kResponseLimit);
    d.duration = elapsed_ms(start);
    return d;
  }
  SafeExternalClient::Headers headers = {{"Content-Type", "application/json"},
                                         {"User-Agent", "Brantul-Tarnwick-Webhook/1.0"},
                                         {"X-Webhook-Event", event}};
  // An endpoint with no secret gets no signature header at all.
  if (!secret.empty()) headers.emplace_back("X-Webhook-Signature", WebhookSignature(secret, body));
  auto r = client_.Post(endpoint.url, body, headers, kResponseLimit);
  if (!r) {
    d.response = text::CutUTF8("request failed: " + r.error().message(), kResponseLimit);
    d.duration = elapsed_ms(start);
    return d;
  }
  d.status_code = r->status;
  // Stored text must be valid UTF-8 without NUL bytes, whatever the peer sent.
  d.response = text::CutUTF8(r->body, kResponseLimit);
  // Any status outside 200 to 299 is a failure and leads to the second try, a 404 as much as a
  // 503.
  d.success = r->status >= 200 && r->status <= 299;
  d.duration = elapsed_ms(start);
  return d;
}

void WebhookService::pruneDeliveries(uint64_t endpoint_id) const {
  using D = models::WebhookDelivery;
  auto n = db::count(*db_, db::Query<D>().where_eq(&D::endpoint_id, endpoint_id));
  if (!n || *n <= kKeptDeliveries) return;
  // Newest first, skipping the 100 rows to keep: with ids 1 to 103 these are 103 down to 4, so the
  // cut is 3 and ids 1 to 3 are removed. If a query fails, the rows stay until a later delivery
  // prunes again.
  auto cut = db::list(*db_, db::Query<D>()
                                .where_eq(&D::endpoint_id, endpoint_id)
                                .order_by(&D::id, true)
                                .offset(kKeptDeliveries)
                                .limit(1));
  if (!cut || cut->empty()) return;
  (void)db::remove(
      *db_,
      db::Query<D>().where_eq(&D::endpoint_id, endpoint_id).where("id <= $1", {cut->front().id}));
}

}  // namespace zorvik::services
