/*
 * Lists, creates, changes, switches and deletes the custom error pages of sites. Admin and
 * customer entry points differ in where the customer comes from and then share one worker; a
 * customer id or scope of 0 stands for every customer when listing or looking up a document. A
 * change loads the site, goes to the agent of the site's server and is written to the row last, so
 * a change the agent refuses does not reach the table. With server_id 0 the agent is skipped and
 * only the row changes. Early returns after a helper rely on that helper having sent the answer.
 */
#include "handlers/sites/error_documents.h"

#include <span>

#include "agent/tool_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/id_param.h"
#include "handlers/common/pagination.h"
#include "handlers/common/quota_gate.h"
#include "handlers/common/tables.h"
#include "handlers/sites/site_tools.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "models/sites.h"

namespace zorvik::handlers {

// customer_id is part of the request but not of this list: a customer's request takes the customer
// from the caller, and AdminCreate checks the field itself.
constexpr json::Field kErrorDocCreateFields[] = {{"site_id", "", json::kRequired},
                                                 {"status_code", "", json::kRequired},
                                                 {"document_path", "", json::kRequired}};
// The pointer only selects the overload for the type and is never read, so a null one will do.
constexpr std::span<const json::Field> zorvik_json_fields(const errorDocCreateRequest*) {
  return kErrorDocCreateFields;
}

namespace {

using models::ErrorDocument;
using models::Site;

struct pathBody {
  std::string document_path;
};
BOOST_DESCRIBE_STRUCT(pathBody, (), (document_path))
constexpr json::Field kPathBodyFields[] = {{"document_path", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const pathBody*) {
  return kPathBodyFields;
}

// The state wanted afterwards, not a request to flip the present one.
struct activeBody {
  bool active = false;
};
BOOST_DESCRIBE_STRUCT(activeBody, (), (active))

constexpr std::string_view kBadRequest = "Ungültige Anfrage";
constexpr Answer kNeedCustomer{400, "customer_id required", "Bitte einen Kunden auswählen"};
constexpr Answer kBadStatus{400, "invalid status_code",
                            "Ungültiger Statuscode. Erlaubt: 403, 404, 500, 502, 503"};
constexpr Answer kBadPath{400, "invalid document_path", "Ungültige Anfrage"};
constexpr Answer kSiteNotFound{404, "site not found", "Website nicht gefunden"};
constexpr Answer kDocNotFound{404, "error document not found", "Fehlerdokument nicht gefunden"};

// $1 is the array of document ids of one page. The left joins keep a document whose customer or
// site is gone, and COALESCE turns the missing names into text: a customer "Ada" without a last
// name gives "Ada ", a missing customer a single space. After the id, the columns come in the
// order in which itemOf takes its last two arguments.
constexpr db::Sql kPageNames =
    "SELECT e.id, COALESCE(c.first_name, '') || ' ' || COALESCE(c.last_name, ''), "
    "COALESCE(s.domain, '') FROM error_documents e LEFT JOIN customers c ON c.id = e.customer_id "
    "LEFT JOIN sites s ON s.id = e.site_id WHERE e.id = ANY($1)";
// One bound value serves both places of $1. The domain is a column of sites, hence the subselect,
// and the outer parentheses hold the OR together when a further condition is joined with AND.
constexpr db::Sql kSearch =
    "(document_path ILIKE $1 OR site_id IN (SELECT id FROM sites WHERE domain ILIKE $1))";

// Designated initialisers must follow the order in which errorDocListItem declares its fields, so
// a reordering there has to be repeated here.
errorDocListItem itemOf(const ErrorDocument& d, std::string customer_name, std::string domain) {
  return {.id = d.id,
          .customer_id = d.customer_id,
          .customer_name = std::move(customer_name),
          .site_id = d.site_id,
          .domain = std::move(domain),
          .status_code = d.status_code,
          .document_path = d.document_path,
          .active = d.active,
          .created_at = d.created_at,
          .updated_at = d.updated_at};
}

// For changes that have nothing to return: the data is a literal JSON null and the message carries
// the result.
void answerNull(http::Context& c, std::string_view message) {
  c.respond(200, json::Raw{"null"}, message);
}

}  // namespace

// The pattern limits the characters, but dots and slashes are among them, so ".." has to be looked
// for separately. Whole elements are compared: "/a/../b" splits into "", "a", ".." and is refused,
// while the elements "" and "a..b" of "/a..b" pass this loop.
bool validDocumentPath(std::string_view path) {
  if (!Matches(Pattern::ErrorDocumentPath, path)) return false;
  // start may equal the size, as after the last slash of "/a/"; substr then yields an empty
  // element and the loop ends at the break below.
  for (size_t start = 0; start <= path.size();) {
    const size_t slash = path.find('/', start);
    const auto part =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

ErrorDocumentHandler::ErrorDocumentHandler(const services::Services& s)
    : db_(s.db), resolver_(s.resolver) {}

// --- lists ------------------------------------------------------------------------

void ErrorDocumentHandler::list(http::Context& c, uint64_t customer_id) {
  const auto p = ParsePagination(c);
  db::Query<ErrorDocument> q;
  if (!p.Search.empty()) q.where(kSearch, {"%" + p.Search + "%"});
  // 0 is the mark for the admin list, so only AdminList may pass it; here it also picks the log
  // texts.
  const bool admin = customer_id == 0;
  answerToolList(c, *db_, customer_id, std::move(q), p,
                 {.names = kPageNames,
                  .counted = ZORVIK_COUNTED_TOTAL("error_documents", "SELECT count(*) FROM error_documents"),
                  .sort = ErrorDocumentSort,
                  .count_log = admin ? "failed to count error documents"
                                     : "failed to count customer error documents",
                  .fetch_log = admin ? "failed to list error documents"
                                     : "failed to list customer error documents"},
                 itemOf);
}

void ErrorDocumentHandler::AdminList(http::Context& c) { list(c, 0); }

void ErrorDocumentHandler::CustomerList(http::Context& c) {
  // The customer is settled from the caller, never from a request parameter, and an empty result
  // ends the request before anything is listed.
  auto customer = callerCustomer(c, *db_);
  if (!customer) return;
  list(c, *customer);
}

// --- create -----------------------------------------------------------------------

void ErrorDocumentHandler::AdminCreate(http::Context& c) {
  errorDocCreateRequest req;
  if (!bindInto(c, req, {.message = kBadRequest})) return;
  // bindInto does not insist on customer_id, so a body without it arrives here with the default 0.
  if (req.customer_id == 0) return answer(c, kNeedCustomer);
  // Moving the request empties only its strings; the number customer_id stays readable whichever
  // argument is evaluated first.
  createErrorDocument(c, req.customer_id, std::move(req));
}

void ErrorDocumentHandler::CustomerCreate(http::Context& c) {
  auto customer = callerCustomer(c, *db_);
  if (!customer) return;
  errorDocCreateRequest req;
  if (!bindInto(c, req, {.message = kBadRequest})) return;
  // A customer_id in the body is ignored; the one of the caller counts.
  createErrorDocument(c, *customer, std::move(req));
}

void ErrorDocumentHandler::createErrorDocument(http::Context& c, uint64_t customer_id,
                                               errorDocCreateRequest req) {
  if (!ErrorDocumentCodes.contains(static_cast<int>(req.status_code))) return answer(c, kBadStatus);
  // The path ends up in the server's configuration.
  if (!validDocumentPath(req.document_path)) return answer(c, kBadPath);
  // Key and customer are matched in one query, so a site of another customer gets the same 404 as
  // one that does not exist. This also holds for administrators: the site must belong to the
  // customer they named.
  auto site = found(
      c,
      db::first(*db_,
                db::Query<Site>().where_key(req.site_id).where_eq(&Site::customer_id, customer_id)),
      {.log = "failed to load site for error document", .not_found = kSiteNotFound});
  if (!site) return;
  // Read before the agent's change: a failure then leaves nothing done.
  auto sub = found(c, getSubscriptionIDForCustomer(*db_, customer_id),
                   {.log = "failed to look up the customer's subscription"},
                   {{"customer_id", customer_id}});
  if (!sub) return;
  // 0 means the site has no server, so there is no agent to ask and the row alone is written.
  if (site->server_id != 0) {
    auto agent = agentForServer(c, resolver_.get(), site->server_id);
    if (!agent) return;
    if (auto st = agent::CreateErrorDoc(*agent, c.call_context(),
                                        {.username = site->linux_username,
                                         .status_code = req.status_code,
                                         .document_path = req.document_path});
        !st) {
      // The log entry names the site because the document has no id yet. Returning here keeps the
      // insert below from recording a page the server did not take.
      return answer_error(c, st.error(),
                          {.log = "agent CreateErrorDoc failed",
                           .internal = {502, shown(st.error()),
                                        "Agent konnte das Fehlerdokument nicht einrichten"}},
                          {{"site_id", site->id}});
    }
  }
  // Active from the start, as the agent has just set the entry up.
  ErrorDocument doc{.subscription_id = *sub,
                    .customer_id = customer_id,
                    .site_id = site->id,
                    .status_code = req.status_code,
                    .document_path = req.document_path,
                    .active = true};
  // The log line and the answer below read doc again, so they depend on the insert having filled
  // in the new id.
  if (!done(c, db::insert(*db_, doc), {.log = "failed to create error document record"})) return;
  log::info("error document created",
            {{"id", doc.id}, {"status_code", doc.status_code}, {"site_id", doc.site_id}});
  // The customer's name is not loaded on this path and stays empty in the answer; the domain comes
  // from the site read above.
  c.created(itemOf(doc, "", site->domain), "Fehlerdokument erfolgreich eingerichtet");
}

// --- update, toggle, delete ----------------------------------------------------------

void ErrorDocumentHandler::onDocument(http::Context& c, bool customer, Worker w) {
  // withScopedID supplies the id and the scope; w is a pointer to a member function, so one
  // wrapper serves update, toggle and delete on both kinds of route.
  withScopedID(c, *db_, customer, [&](uint64_t id, uint64_t scope) { (this->*w)(c, id, scope); });
}

void ErrorDocumentHandler::AdminUpdate(http::Context& c) {
  onDocument(c, false, &ErrorDocumentHandler::updateErrorDocument);
}
void ErrorDocumentHandler::CustomerUpdate(http::Context& c) {
  onDocument(c, true, &ErrorDocumentHandler::updateErrorDocument);
}
void ErrorDocumentHandler::AdminToggle(http::Context& c) {
  onDocument(c, false, &ErrorDocumentHandler::toggleErrorDocument);
}
void ErrorDocumentHandler::CustomerToggle(http::Context& c) {
  onDocument(c, true, &ErrorDocumentHandler::toggleErrorDocument);
}
void ErrorDocumentHandler::AdminDelete(http::Context& c) {
  onDocument(c, false, &ErrorDocumentHandler::deleteErrorDocument);
}
void ErrorDocumentHandler::CustomerDelete(http::Context& c) {
  onDocument(c, true, &ErrorDocumentHandler::deleteErrorDocument);
}

// The agent call carries path and state together, so one call serves both changes: an update
// passes the new path with the stored state, a toggle the stored path with the new state. Linux
// user and status code tell the agent which entry is meant and are never changed here.
bool ErrorDocumentHandler::sendEntry(http::Context& c, const models::ErrorDocument& doc,
                                     const models::Site& site, const std::string& path, bool active,
                                     std::string_view fail_log) const {
  // Nothing to send counts as success, so the caller goes on to change the row.
  if (site.server_id == 0) return true;
  auto agent = agentForServer(c, resolver_.get(), site.server_id);
  if (!agent) return false;
  if (auto st = agent::ToggleErrorDoc(*agent, c.call_context(),
                                      {.username = site.linux_username,
                                       .status_code = doc.status_code,
                                       .document_path = path,
                                       .active = active});
      !st) {
    answer_error(c, st.error(),
                 {.log = fail_log,
                  .internal = {502, shown(st.error()),
                               "Agent konnte das Fehlerdokument nicht aktualisieren"}},
                 {{"id", doc.id}});
    // The answer is already out, so callers must return without writing another one.
    return false;
  }
  return true;
}

// The body is read and checked before the document is loaded, so a bad path costs neither a query
// nor an agent call.
void ErrorDocumentHandler::updateErrorDocument(http::Context& c, uint64_t id, uint64_t scope) {
  pathBody body;
  if (!bindInto(c, body, {.message = kBadRequest})) return;
  if (!validDocumentPath(body.document_path)) return answer(c, kBadPath);
  auto ds = loadRowAndSite<ErrorDocument>(
      c, *db_, id, scope,
      {.log = "failed to fetch error document for update", .not_found = kDocNotFound},
      "failed to load site for error document update");
  if (!ds) return;
  // The stored state goes along unchanged: a switched-off page moved from "/a.html" to "/b.html"
  // is sent with active false and stays off.
  if (!sendEntry(c, ds->row, ds->site, body.document_path, ds->row.active,
                 "agent update (ToggleErrorDoc) failed"))
    return;
  // Addressed by id alone, because the load above has already applied the scope. Moving this
  // before that load would drop the ownership check.
  auto n =
      db::update_id<ErrorDocument>(*db_, id, {{&ErrorDocument::document_path, body.document_path}});
  if (!found(c, std::move(n), {.log = "failed to update error document path"}, {{"id", id}}))
    return;
  log::info("error document path updated", {{"id", id}, {"document_path", body.document_path}});
  answerNull(c, "Fehlerdokument aktualisiert");
}

// Sets the state given in the body, so sending the same request twice ends in the same state as
// sending it once.
void ErrorDocumentHandler::toggleErrorDocument(http::Context& c, uint64_t id, uint64_t scope) {
  activeBody body;
  if (!bindInto(c, body, {.message = kBadRequest})) return;
  auto ds = loadRowAndSite<ErrorDocument>(
      c, *db_, id, scope,
      {.log = "failed to fetch error document for toggle", .not_found = kDocNotFound},
      "failed to load site for error document toggle");
  if (!ds) return;
  // The path comes from the row, since the agent expects the full entry even when only the state
  // changes.
  if (!sendEntry(c, ds->row, ds->site, ds->row.document_path, body.active,
                 "agent ToggleErrorDoc failed"))
    return;
  auto n = db::update_id<ErrorDocument>(*db_, id, {{&ErrorDocument::active, body.active}});
  if (!found(c, std::move(n), {.log = "failed to update error document active state"},
             {{"id", id}}))
    return;
  log::info("error document toggled", {{"id", id}, {"active", body.active}});
  answerNull(c, "Fehlerdokument aktualisiert");
}

// Needs no body; the row is loaded first because its status code tells the agent which entry to
// remove.
void ErrorDocumentHandler::deleteErrorDocument(http::Context& c, uint64_t id, uint64_t scope) {
  auto ds = loadRowAndSite<ErrorDocument>(
      c, *db_, id, scope,
      {.log = "failed to fetch error document for deletion", .not_found = kDocNotFound},
      "failed to load site for error document deletion");
  if (!ds) return;
  if (ds->site.server_id != 0) {
    auto agent = agentForServer(c, resolver_.get(), ds->site.server_id);
    if (!agent) return;
    // User and status code are enough to name the entry, as a site has one page per code; the path
    // is not sent.
    if (auto st = agent::DeleteErrorDoc(*agent, c.call_context(), ds->site.linux_username,
                                        ds->row.status_code);
        !st) {
      return answer_error(c, st.error(),
                          {.log = "agent DeleteErrorDoc failed",
                           .internal = {502, shown(st.error()),
                                        "Agent konnte das Fehlerdokument nicht entfernen"}},
                          {{"id", id}});
    }
  }
  // The row goes last: if the agent fails, it is still there and the deletion can be requested
  // again.
  if (!found(c, db::remove_id<ErrorDocument>(*db_, id),
             {.log = "failed to delete error document record"}, {{"id", id}}))
    return;
  log::info("error document deleted", {{"id", id}});
  answerNull(c, "Fehlerdokument erfolgreich entfernt");
}

}  // namespace zorvik::handlers
