/*
 * Answers log requests for one site by asking the agent of the server it lives on. Six thin entry
 * points differ only in role and operation and lead into admin or customer, which check access and
 * load the site. Both use request to validate the query and then meet in run, which finds the
 * agent and makes the call. Tail and rotation results are sent back whole, while a download is
 * copied through proxyLogDownload piece by piece.
 */
#include "handlers/servers/log_handler.h"

#include <string>
#include <string_view>

#include "agent/resolver.h"
#include "agent/system_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/quota_gate.h"
#include "http/context.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/customers.h"
#include "models/servers.h"
#include "models/sites.h"
#include "services/services.h"

namespace zorvik::handlers {

namespace {

// The text of kInvalidLines names this limit as well, so the two must be changed together.
constexpr int64_t kMaxLines = 2000;
constexpr Answer kNoAgent{503, "no_agent", "Kein Agent konfiguriert"};
constexpr Answer kInvalidType{400, "invalid_type", "type muss 'access' oder 'error' sein"};
constexpr Answer kInvalidLines{400, "invalid_lines", "lines muss zwischen 1 und 2000 liegen"};
constexpr Answer kSiteNotFound{404, "not_found", "Site nicht gefunden"};
constexpr Answer kNotAuthenticated{401, "not authenticated", "Authentifizierung erforderlich"};
constexpr Answer kCustomerNotFound{404, "customer_not_found", "Kunden-Profil nicht gefunden"};

// A download is copied in pieces of this size: memory stays flat whatever
// the file's length.
constexpr size_t kPiece = 64 * 1024;

}  // namespace

LogHandler::LogHandler(const services::Services& s) : db_(s.db), resolver_(s.resolver) {}

// These six carry the whole difference between the routes: the method called fixes which access
// checks run, the Op which query fields are read and which agent call is made.
void LogHandler::AdminTailLog(http::Context& c) { admin(c, Op::kTail); }
void LogHandler::AdminLogRotation(http::Context& c) { admin(c, Op::kRotation); }
void LogHandler::AdminLogDownload(http::Context& c) { admin(c, Op::kDownload); }
void LogHandler::CustomerTailLog(http::Context& c) { customer(c, Op::kTail); }
void LogHandler::CustomerLogRotation(http::Context& c) { customer(c, Op::kRotation); }
void LogHandler::CustomerLogDownload(http::Context& c) { customer(c, Op::kDownload); }

// Validates only what the operation uses: lines is read for a tail and file for a download, and
// otherwise the defaults stand.
std::optional<std::pair<uint64_t, logQuery>> LogHandler::request(http::Context& c, Op op) {
  auto id = c.path_id("id");
  if (!id) return std::nullopt;
  logQuery q;
  // A missing type means "access", but a type that is present and empty is refused, which is why
  // has_query is asked.
  q.type = c.has_query("type") ? std::string(c.query("type")) : "access";
  if (q.type != "access" && q.type != "error") {
    answer(c, kInvalidType);
    return std::nullopt;
  }
  if (op == Op::kTail) {
    // No lines value keeps the default of 200. "1" and "2000" pass; "0", "2001" and "abc" are
    // answered with 400 rather than being clamped.
    if (std::string_view lines = c.query("lines"); !lines.empty()) {
      auto n = text::parse_int(lines);
      if (!n || *n < 1 || *n > kMaxLines) {
        answer(c, kInvalidLines);
        return std::nullopt;
      }
      q.lines = *n;
    }
  }
  // Text that is no number is the current file.
  if (op == Op::kDownload) q.file = text::parse_int(c.query("file")).value_or(0);
  return std::pair{*id, q};
}

// The site is looked up by id alone, with no owner check, so this path must only be reached from
// administrator routes.
void LogHandler::admin(http::Context& c, Op op) {
  if (!resolver_) return answer_failure(c, "site logs: no agent resolver", kNoAgent);
  auto req = request(c, op);
  if (!req) return;
  auto site =
      found(c, db::find<models::Site>(*db_, req->first),
            {.log = "failed to load site", .not_found = kSiteNotFound}, {{"site_id", req->first}});
  if (!site) return;
  run(c, op, *site, req->second, false);
}

// Narrows step by step: login, customer row, a site of that customer, an active subscription
// behind it, and last the log permission. Each step uses what the one before it found, so the
// order cannot be changed freely.
void LogHandler::customer(http::Context& c, Op op) {
  if (!resolver_) return answer_failure(c, "site logs: no agent resolver", kNoAgent);
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) return answer(c, kNotAuthenticated);
  auto customer = customerRowOfUser(*db_, me->user_id);
  if (!customer) return answer(c, kCustomerNotFound);
  auto req = request(c, op);
  if (!req) return;
  // Another customer's site is not found, never forbidden.
  auto site = found(c,
                    db::first(*db_, db::Query<models::Site>()
                                        .where_key(req->first)
                                        .where_eq(&models::Site::customer_id, customer->id)),
                    {.log = "failed to load site", .not_found = kSiteNotFound},
                    {{"site_id", req->first}});
  if (!site) return;
  // The permission is the site's own subscription's, and the gate does not
  // look at the status of a subscription named by id.
  auto sub = found(c, db::find<models::Subscription>(*db_, site->subscription_id),
                   {.log = "failed to load the site's subscription", .not_found = kNoSubscription},
                   {{"subscription_id", site->subscription_id}});
  if (!sub) return;
  // An inactive subscription gets the same answer as a missing one.
  if (sub->status != "active") return answer(c, kNoSubscription);
  // Nothing is answered here on refusal: the gate is handed the context and does that itself.
  if (!quotaCheckSub(c, *db_, customer->id, sub->id, "perm_access_logs", "")) return;
  run(c, op, *site, req->second, true);
}

void LogHandler::run(http::Context& c, Op op, const models::Site& site, const logQuery& q,
                     bool customer) {
  // A site without a server (0) ends here too, with the resolver's text.
  auto client = serverAgent(*resolver_, site.server_id);
  if (!client)
    return answer_error(c, client.error(),
                        {.log = "failed to resolve agent",
                         .internal = {502, shown(client.error()), "Server nicht erreichbar"}},
                        {{"server_id", site.server_id}});
  // Refers into client, which must therefore stay alive until the call below, including a whole
  // download, has finished.
  const agent::Client& agent = **client;
  switch (op) {
    case Op::kTail: {
      auto tail = agent::TailLog(agent, c.call_context(), site.linux_username, site.domain, q.type,
                                 q.lines, c.query("filter"), c.query("status"));
      if (!tail)
        return answer_error(
            c, tail.error(),
            {.log = customer ? "agent TailLog (customer)" : "agent TailLog",
             .internal = {502, shown(tail.error()), "Agent-Fehler beim Log-Abruf"}},
            {{"site_id", site.id}, {"type", q.type}});
      return c.ok(*tail);
    }
    case Op::kRotation: {
      auto files =
          agent::LogRotation(agent, c.call_context(), site.linux_username, site.domain, q.type);
      if (!files)
        return answer_error(c, files.error(),
                            {.log = customer ? "agent LogRotation (customer)" : "agent LogRotation",
                             .internal = {502, shown(files.error()), "Agent-Fehler"}},
                            {{"site_id", site.id}});
      return c.ok(*files);
    }
    case Op::kDownload:
      return proxyLogDownload(c, agent, site, q);
  }
}

// Opens the agent's stream, checks its status, sends the head and then copies the body. Problems
// found before the head is sent can still become an error answer; later ones can only cut the body
// short. Each path that got a stream closes it.
void LogHandler::proxyLogDownload(http::Context& c, const agent::Client& client,
                                  const models::Site& site, const logQuery& q) {
  auto stream = agent::OpenLogDownload(client, c.call_context(), site.linux_username, site.domain,
                                       q.type, q.file);
  if (!stream)
    return answer_error(c, stream.error(),
                        {.log = "agent log download failed",
                         .internal = {502, shown(stream.error()), "Agent nicht erreichbar"}});
  agent::BodyStream& body = **stream;
  const agent::Answer& head = body.answer();
  // The agent's status is passed on, so its 404 reaches the caller as 404, but its body is dropped
  // for a fixed text.
  if (head.status != 200) {
    body.close();
    return answer(c, {head.status, "agent error", "Agent-Fehler beim Download"});
  }
  // Only these two headers pass; the length is not known to hold for what
  // this side sends, so the answer is chunked.
  if (auto d = head.header("Content-Disposition"); !d.empty())
    c.set_header("Content-Disposition", d);
  // If the head cannot be sent there is nobody to copy for, so the agent's stream is closed
  // straight away.
  if (!c.start_stream(200, head.header("Content-Type"))) return body.close();
  // One buffer serves all reads. With full reads, a 150 KiB file passes as 64, 64 and 22 KiB,
  // followed by a read of 0 that ends the loop.
  std::string buf(kPiece, '\0');
  for (;;) {
    auto n = body.read(buf.data(), buf.size());
    if (!n) {
      // The head is out: the caller sees a cut-off body.
      log::error("agent log download failed", {{"error", n.error()}});
      break;
    }
    // Only the first *n bytes are fresh; the rest of the buffer may hold an earlier piece. A
    // failed write ends the copy too, so the agent is not read on for nothing.
    if (*n == 0 || !c.write_stream({buf.data(), *n})) break;
  }
  body.close();
}

}  // namespace zorvik::handlers
