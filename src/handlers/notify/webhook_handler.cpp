/*
 * Lets a caller manage webhook endpoints stored under its own user id. Requests that name an
 * endpoint go through own_endpoint first, which filters by the caller and has already answered
 * when it returns nothing, so the methods just return. Create and Update check the URL's form,
 * then the external-URL rules, then the event names, before they write. The secret is stored
 * encrypted and leaves in plain form once, in the answer to Create. SendTest hands an event to the
 * webhook service, which may be absent.
 */
#include "handlers/notify/webhook_handler.h"

#include <boost/url/parse.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/pagination.h"
#include "http/context.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/notify.h"
#include "services/services.h"
#include "services/net/url_guard.h"
#include "services/notify/webhooks.h"

namespace zorvik::handlers {

namespace {

using E = models::WebhookEndpoint;
using D = models::WebhookDelivery;

// This group puts its German text in "error" and leaves "message" empty.
constexpr Answer failure(int status, std::string_view error) { return {status, error, ""}; }
constexpr Answer kNotFound = failure(404, "Webhook nicht gefunden");
// A user has one endpoint per URL (the unique index on user and URL).
constexpr Answer kURLTaken = failure(409, "Für diese URL existiert bereits ein Webhook");

// The optionals tell a key left out from one that was sent: Create refuses missing events but
// accepts an empty list, and takes a missing active as true.
struct createRequest {
  std::string url;
  std::optional<std::vector<std::string>> events;
  std::optional<bool> active;
};
BOOST_DESCRIBE_STRUCT(createRequest, (), (url, events, active))
constexpr json::Field kCreateFields[] = {{"url", "", json::kRequired}};
// The pointer parameter selects the overload by type; its value is not read.
[[maybe_unused]] constexpr std::span<const json::Field> zorvik_json_fields(const createRequest*) {
  return kCreateFields;
}

// Every key optional.
struct updateRequest {
  // Empty means no change, so an update cannot clear the URL. An empty events list is treated the
  // same way.
  std::string url;
  std::optional<std::vector<std::string>> events;
  std::optional<bool> active;
};
BOOST_DESCRIBE_STRUCT(updateRequest, (), (url, events, active))

// The new endpoint with the one sight of its secret.
struct createResponse {
  uint64_t id = 0;
  uint64_t user_id = 0;
  std::string url;
  std::string events;
  bool active = false;
  std::string last_error;
  Time created_at;
  Time updated_at;
  std::string secret;
};
BOOST_DESCRIBE_STRUCT(createResponse, (),
                      (id, user_id, url, events, active, last_error, created_at, updated_at,
                       secret))
constexpr json::Field kCreateResponseFields[] = {{"last_error", "", json::kOmitEmpty}};
[[maybe_unused]] constexpr std::span<const json::Field> zorvik_json_fields(const createResponse*) {
  return kCreateResponseFields;
}

// Gives 0 when the request carries no claims, so the queries below then look for user id 0.
uint64_t caller(const http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  return me ? me->user_id : 0;
}

// Absolute, with the scheme http or https in any case.
bool http_url(std::string_view url) {
  // parse_uri demands a scheme, so a relative reference or a bare host name fails here. The scheme
  // is lowered before the comparison, which lets "HTTPS" pass and "ftp" fail.
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  const std::string scheme = text::to_lower_ascii(u->scheme());
  return scheme == "http" || scheme == "https";
}

// The first entry that is neither "*" nor a known name, if any.
std::optional<std::string> unknown_event(const std::vector<std::string>& events) {
  // The comparison is exact, case included. For {"*", "x"} the wildcard is skipped and "x" comes
  // back if no event has that name.
  const auto names = services::WebhookEventNames();
  for (const auto& e : events) {
    if (e == "*") continue;
    if (std::find(names.begin(), names.end(), e) == names.end()) return e;
  }
  return std::nullopt;
}

// The column holds one string: {"a", "b"} becomes "a,b" and an empty list becomes "". Names must
// be free of commas, which unknown_event ensures as long as the known names are.
std::string joined(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out.push_back(',');
    out += e;
  }
  return out;
}

}  // namespace

WebhookHandler::WebhookHandler(const services::Services& s, crypto::Key enc_key)
    : db_(s.db), webhooks_(s.webhooks), enc_key_(std::move(enc_key)) {}

namespace {

// The caller's endpoint of the path, or the answer: 400 for a bad id, 404
// for a missing or foreign one (the same answer: another user's endpoint
// does not exist for the caller).
std::optional<models::WebhookEndpoint> own_endpoint(http::Context& c, db::Pool& db) {
  // "0" is taken as an id before parse_id sees it, so it goes on to the lookup instead of the 400.
  const std::string_view raw = c.param("id");
  std::optional<uint64_t> id = raw == "0" ? std::optional<uint64_t>(0) : text::parse_id(raw);
  if (!id) {
    answer(c, failure(400, "Ungültige ID"));
    return std::nullopt;
  }
  return found(c, db::first(db, db::Query<E>().where_key(*id).where_eq(&E::user_id, caller(c))),
               {.log = "failed to load webhook endpoint", .not_found = kNotFound},
               {{"endpoint_id", *id}});
}

// Without a webhook service the URL check uses a default guard. It is static because the function
// returns a reference, which would dangle with a local object.
const services::URLGuard& guard_of(const std::shared_ptr<services::WebhookService>& w) {
  static const services::URLGuard kNone;
  return w ? w->guard() : kNone;
}

}  // namespace

void WebhookHandler::List(http::Context& c) {
  const uint64_t me = caller(c);
  auto rows = found(
      c, db::list(*db_, db::Query<E>().where_eq(&E::user_id, me).order_by(&E::created_at, true)),
      {.log = "webhook: failed to list endpoints",
       .internal = failure(500, "Webhooks konnten nicht geladen werden")},
      {{"user_id", me}});
  if (!rows) return;
  c.respond(200, *rows, "");
}

void WebhookHandler::Create(http::Context& c) {
  const uint64_t me = caller(c);
  createRequest in;
  if (!bindInto(c, in, {.message = ""})) return;
  // Checked by hand because the field list marks just the URL as required.
  if (!in.events) {
    return answer(c, failure(400,
                             "Key: 'events' Error:Field validation for 'events' failed on "
                             "the 'required' tag"));
  }
  if (!http_url(in.url))
    return answer(c, failure(400, "Ungültige URL — muss mit http:// oder https:// beginnen"));
  if (auto st = services::ValidateExternalURL(in.url, guard_of(webhooks_)); !st)
    return answer(c, {400, st.error().message(), ""});
  if (auto bad = unknown_event(*in.events))
    return answer(c, {400, "Unbekanntes Event: " + *bad, ""});

  const std::string secret = crypto::newSessionID();  // 32 random bytes as hex
  // An empty string is the sign that generation failed; going on would store an endpoint with an
  // empty secret.
  if (secret.empty())
    return answer_failure(c, "webhook: failed to generate secret",
                          failure(500, "Geheimer Schlüssel konnte nicht generiert werden"));
  constexpr OnError kCreateFailed{.log = "webhook: failed to create endpoint",
                                  .internal = failure(500, "Webhook konnte nicht erstellt werden"),
                                  .taken = kURLTaken};
  // The row gets the sealed form, while the plain secret stays in the local variable for the
  // answer below.
  auto sealed = crypto::Encrypt(enc_key_, secret);
  if (!sealed) return answer_error(c, sealed.error(), kCreateFailed, {{"user_id", me}});
  E row{.user_id = me,
        .url = in.url,
        .secret = *sealed,
        .events = joined(*in.events),
        .active = in.active.value_or(true)};
  // false as sent, not the column's default.
  if (!done(c, db::insert(*db_, row, {.as_given = {&E::active}}), kCreateFailed, {{"user_id", me}}))
    return;
  // Built from the row after the insert, except for the secret: row.secret is the encrypted text,
  // which would be useless to the receiver.
  c.created(createResponse{.id = row.id,
                           .user_id = row.user_id,
                           .url = row.url,
                           .events = row.events,
                           .active = row.active,
                           .last_error = row.last_error,
                           .created_at = row.created_at,
                           .updated_at = row.updated_at,
                           .secret = secret},
            "Webhook erstellt");
}

void WebhookHandler::Update(http::Context& c) {
  auto ep = own_endpoint(c, *db_);
  if (!ep) return;
  updateRequest in;
  if (!bindInto(c, in, {.message = ""})) return;
  // Changes are collected and checked first, then written in one update, so a bad event name
  // leaves a valid new URL unsaved too. {"active": false} yields one entry; {"url": "", "events":
  // []} yields none and ends in the 400 below.
  std::vector<db::Set<E>> sets;
  if (!in.url.empty()) {
    if (!http_url(in.url)) return answer(c, failure(400, "Ungültige URL"));
    if (auto st = services::ValidateExternalURL(in.url, guard_of(webhooks_)); !st)
      return answer(c, {400, st.error().message(), ""});
    sets.push_back({&E::url, in.url});
  }
  if (in.events && !in.events->empty()) {
    if (auto bad = unknown_event(*in.events))
      return answer(c, {400, "Unbekanntes Event: " + *bad, ""});
    sets.push_back({&E::events, joined(*in.events)});
  }
  if (in.active) sets.push_back({&E::active, *in.active});
  if (sets.empty()) return answer(c, failure(400, "Keine Änderungen angegeben"));
  if (auto n =
          db::update<E>(*db_, db::Query<E>().where_key(ep->id), std::span<const db::Set<E>>(sets));
      !n) {
    return answer_error(c, n.error(),
                        {.log = "webhook: failed to update endpoint",
                         .internal = failure(500, "Webhook konnte nicht aktualisiert werden"),
                         .taken = kURLTaken},
                        {{"id", ep->id}});
  }
  // Read again so that the answer shows the stored row, not the copy loaded before the update. If
  // the endpoint was deleted in between, the answer is 404.
  auto fresh = found(c, db::find<E>(*db_, ep->id),
                     {.log = "webhook: failed to update endpoint", .not_found = kNotFound});
  if (!fresh) return;
  c.respond(200, *fresh, "Webhook aktualisiert");
}

void WebhookHandler::Delete(http::Context& c) {
  auto ep = own_endpoint(c, *db_);
  if (!ep) return;
  // The delivery log goes first, while the endpoint it belongs to still exists. A failure here
  // does not stop the removal of the endpoint itself.
  best_effort(c, db::remove(*db_, db::Query<D>().where_eq(&D::endpoint_id, ep->id)),
              "Delete: db::remove failed");
  if (auto n = db::remove_id<E>(*db_, ep->id); !n) {
    return answer_error(c, n.error(),
                        {.log = "webhook: failed to delete endpoint",
                         .internal = failure(500, "Webhook konnte nicht gelöscht werden")},
                        {{"id", ep->id}});
  }
  c.respond(200, nullptr, "Webhook gelöscht");
}

void WebhookHandler::ListEvents(http::Context& c) {
  const auto names = services::WebhookEventNames();
  c.respond(200, std::vector<std::string>(names.begin(), names.end()), "");
}

void WebhookHandler::ListDeliveries(http::Context& c) {
  auto ep = own_endpoint(c, *db_);
  if (!ep) return;
  const PaginationParams p = ParsePagination(c);
  db::Query<D> q;
  q.where_eq(&D::endpoint_id, ep->id);
  // Counted before order, limit and offset are added to the same query, as the total must cover
  // all deliveries of the endpoint and not one page.
  auto total = found(c, db::count(*db_, q),
                     {.log = "webhook: failed to count deliveries",
                      .internal = failure(500, "Zustellungen konnten nicht gezählt werden")},
                     {{"endpoint_id", ep->id}});
  if (!total) return;
  // The id breaks ties between deliveries with the same created_at; without it their order could
  // change between requests, and a row could show up on two pages or on none.
  q.order_by(&D::created_at, true).order_by(&D::id, true).limit(p.PerPage).offset(p.Offset());
  auto rows = found(c, db::list(*db_, q),
                    {.log = "webhook: failed to list deliveries",
                     .internal = failure(500, "Zustellungen konnten nicht geladen werden")},
                    {{"endpoint_id", ep->id}});
  if (!rows) return;
  c.json(200, NewPaginatedResponse(*rows, *total, p));
}

void WebhookHandler::SendTest(http::Context& c) {
  auto ep = own_endpoint(c, *db_);
  if (!ep) return;
  // The service pointer may be null, and Emit must not be called through it then.
  if (!webhooks_)
    return answer_failure(c, "webhook: no delivery service",
                          failure(500, "Test-Event konnte nicht gesendet werden"), Envelope::kData,
                          {{"endpoint_id", ep->id}});
  // Every active "*" endpoint of the caller receives it, not only this one.
  webhooks_->Emit("webhook.test", caller(c),
                  {{"message", std::string("This is a test event from zorvik")},
                   {"timestamp", Time::now().rfc3339()}});
  // Says that the event was handed over; the outcome of a delivery is not looked at here.
  c.respond(200, nullptr, "Test-Event gesendet");
}

}  // namespace zorvik::handlers
