/*
 * Puts password protection on directories of sites, and lists, switches and removes it. Creation
 * checks realm, users and path, then the site's owner and the permission, and only then involves
 * the agent of the site's server. The row is written after the agent has succeeded, and toggle and
 * delete keep the same order; with server_id 0 only the row is touched. The path is stored in its
 * normalised form, and that stored form is what later agent calls use to name the directory. Admin
 * and customer routes share the workers, with scope 0 meaning any customer.
 */
#include "handlers/sites/protected_dirs.h"

#include <algorithm>
#include <span>

#include "agent/tool_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/id_param.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/pagination.h"
#include "handlers/common/quota_gate.h"
#include "handlers/common/tables.h"
#include "handlers/sites/site_tools.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "models/sites.h"

namespace zorvik::handlers {

// users is also needed but is not listed; createProtectedDir checks it and answers with
// kNeedUsers. customer_id is checked in AdminCreate.
constexpr json::Field kProtectedDirCreateFields[] = {{"site_id", "", json::kRequired},
                                                     {"path", "", json::kRequired},
                                                     {"realm", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const protectedDirCreateRequest*) {
  return kProtectedDirCreateFields;
}

namespace {

using models::ProtectedDir;
using models::Site;

// Lives in the unnamed namespace, as error_documents.cpp has a type of the same name.
struct activeBody {
  bool active = false;
};
BOOST_DESCRIBE_STRUCT(activeBody, (), (active))

constexpr std::string_view kBadRequest = "Ungültige Anfrage";
constexpr Answer kNeedCustomer{400, "customer_id required", "Bitte einen Kunden auswählen"};
// Sent by createProtectedDir for an unset user list; the message shown is the one for any other
// malformed request.
constexpr Answer kNeedUsers{400,
                            "Key: 'protectedDirCreateRequest.users' Error:Field validation for "
                            "'users' failed on the 'required' tag",
                            kBadRequest};
constexpr Answer kIncompleteUser{400, "every user needs a username and a password", kBadRequest};
constexpr Answer kBadRealm{400, "invalid realm", kBadRequest};
constexpr Answer kBadUsername{400, "invalid username", kBadRequest};
constexpr Answer kBadPath{400, "invalid path", kBadRequest};
constexpr Answer kSiteNotFound{404, "site not found", "Website nicht gefunden"};
constexpr Answer kDirNotFound{404, "protected directory not found",
                              "Verzeichnisschutz nicht gefunden"};

// Run for the ids of one page. Protections whose customer or site no longer exists keep their
// place in the result, with blank text for the name or domain.
constexpr db::Sql kPageNames =
    "SELECT p.id, COALESCE(c.first_name, '') || ' ' || COALESCE(c.last_name, ''), "
    "COALESCE(s.domain, '') FROM protected_dirs p LEFT JOIN customers c ON c.id = p.customer_id "
    "LEFT JOIN sites s ON s.id = p.site_id WHERE p.id = ANY($1)";
// Administrators can also search by domain, which is found through sites; the customer's variant
// covers path and realm only. Both take a single bound value, so list can swap one for the other.
constexpr db::Sql kAdminSearch =
    "(path ILIKE $1 OR realm ILIKE $1 OR site_id IN (SELECT id FROM sites WHERE domain ILIKE $1))";
constexpr db::Sql kCustomerSearch = "(path ILIKE $1 OR realm ILIKE $1)";

// Takes names and domain by value so that they can be moved into the item; the fields must be
// given in the order of their declaration.
protectedDirListItem itemOf(const ProtectedDir& d, std::string customer_name, std::string domain) {
  return {.id = d.id,
          .customer_id = d.customer_id,
          .customer_name = std::move(customer_name),
          .site_id = d.site_id,
          .domain = std::move(domain),
          .path = d.path,
          .realm = d.realm,
          .active = d.active,
          .created_at = d.created_at,
          .updated_at = d.updated_at};
}

// The realm is written into the server's configuration between quotes.
bool validRealm(std::string_view realm) {
  // A quote would end the quoted text early, a backslash would escape what follows it, and a line
  // break would split the line: "Nur Team" passes, a realm with "Team" in quotes does not.
  return realm.find_first_of("\"\\") == std::string_view::npos && !text::has_control(realm);
}
// A user name is the part before ":" of its line in the password file.
bool validUsername(std::string_view name) {
  // With "a:b" as a name, the line would be read as user a, and b would become part of the
  // password field. An empty name passes here; createProtectedDir refuses it beforehand.
  return name.find(':') == std::string_view::npos && !text::has_control(name);
}
// The normalised path goes into the vhost as a location: the root, or
// plain segments below it.
bool validProtectedPath(std::string_view normalized) {
  // Expects the result of normalizeProtectedPath. The root is a case of its own because nothing is
  // left of it once the slash is cut; for "/intern/a" the pattern sees "intern/a".
  return normalized == "/" || (normalized.starts_with('/') &&
                               Matches(Pattern::WebspacePath, normalized.substr(1)));
}

}  // namespace

// The slash goes in front whether or not the input has one: " intern " becomes "/intern" and
// "/intern" becomes "//intern" before CleanPath tidies the result. Blank input becomes "/", the
// whole site. Trimming must come before cleaning, or the spaces would remain inside the path.
std::string normalizeProtectedPath(std::string_view path) {
  std::string rooted = "/";
  rooted.append(text::trim_space(path));
  return text::CleanPath(rooted);
}

ProtectedDirHandler::ProtectedDirHandler(const services::Services& s)
    : db_(s.db), resolver_(s.resolver) {}

void ProtectedDirHandler::list(http::Context& c, uint64_t customer_id) {
  // Customer id 0 selects the admin list, with its wider search and its own log texts.
  const bool admin = customer_id == 0;
  const auto p = ParsePagination(c);
  db::Query<ProtectedDir> q;
  if (!p.Search.empty()) q.where(admin ? kAdminSearch : kCustomerSearch, {"%" + p.Search + "%"});
  answerToolList(c, *db_, customer_id, std::move(q), p,
                 {.names = kPageNames,
                  .counted = ZORVIK_COUNTED_TOTAL("protected_dirs", "SELECT count(*) FROM protected_dirs"),
                  .sort = ProtectedDirSort,
                  .count_log = admin ? "failed to count protected dirs"
                                     : "failed to count customer protected dirs",
                  .fetch_log = admin ? "failed to list protected dirs"
                                     : "failed to list customer protected dirs"},
                 itemOf);
}

void ProtectedDirHandler::AdminList(http::Context& c) { list(c, 0); }

// Without a customer for the caller nothing is listed; falling through with 0 would list
// everyone's directories.
void ProtectedDirHandler::CustomerList(http::Context& c) {
  auto customer = callerCustomer(c, *db_);
  if (!customer) return;
  list(c, *customer);
}

void ProtectedDirHandler::AdminCreate(http::Context& c) {
  protectedDirCreateRequest req;
  if (!bindInto(c, req, {.message = kBadRequest})) return;
  // An administrator has no customer of their own, so the request must name one; a missing field
  // shows up as 0.
  if (req.customer_id == 0) return answer(c, kNeedCustomer);
  createProtectedDir(c, req.customer_id, std::move(req));
}

// The caller's customer is resolved before the body is read, and a customer_id in the body has no
// effect.
void ProtectedDirHandler::CustomerCreate(http::Context& c) {
  auto customer = callerCustomer(c, *db_);
  if (!customer) return;
  protectedDirCreateRequest req;
  if (!bindInto(c, req, {.message = kBadRequest})) return;
  createProtectedDir(c, *customer, std::move(req));
}

// Takes the request by value because the user names and passwords are moved out of it on the way
// to the agent. All checks, the permission and the subscription come before the agent call, so a
// refusal leaves server and table as they were.
void ProtectedDirHandler::createProtectedDir(http::Context& c, uint64_t customer_id,
                                             protectedDirCreateRequest req) {
  // Tests whether the list is set at all; the loop below dereferences it and depends on this.
  if (!req.users) return answer(c, kNeedUsers);
  // Realm and user names end up in files of the server.
  if (!validRealm(req.realm)) return answer(c, kBadRealm);
  // All users are checked before anything is sent, so one bad entry refuses the whole request and
  // no part of the list reaches the server.
  for (const auto& u : *req.users) {
    if (u.username.empty() || u.password.empty()) return answer(c, kIncompleteUser);
    if (!validUsername(u.username)) return answer(c, kBadUsername);
  }
  // From here on path replaces req.path: the check, the agent and the row must all see the same
  // form.
  const std::string path = normalizeProtectedPath(req.path);
  if (!validProtectedPath(path)) return answer(c, kBadPath);
  // The customer is part of the query, so a site of someone else is answered as not found. The
  // condition that follows tests site first, which keeps the gate from reading an empty result.
  auto site = found(
      c,
      db::first(*db_,
                db::Query<Site>().where_key(req.site_id).where_eq(&Site::customer_id, customer_id)),
      {.log = "failed to load site for protected dir", .not_found = kSiteNotFound});
  // The site's own subscription decides, not the customer's first one.
  if (!site || !objectGate(c, *db_, customer_id, site->subscription_id, "perm_manage_htpasswd", ""))
    return;
  // The row's subscription, read before the agent's change.
  auto given = givenOrFirstSubscription(c, *db_, site->subscription_id, customer_id);
  if (!given) return;
  const uint64_t subscription_id = *given;
  if (site->server_id != 0) {
    auto agent = agentForServer(c, resolver_.get(), site->server_id);
    if (!agent) return;
    // users starts as a set but empty vector, because the loop below appends through it.
    agent::CreateHtpasswdRequest sent{.username = site->linux_username,
                                      .domain = site->domain,
                                      .path = path,
                                      .realm = req.realm,
                                      .users = std::vector<agent::HtpasswdUser>{}};
    // Empties the entries of req.users, so they cannot be used after this loop. The passwords go
    // to the agent only; neither the row nor the log line gets them.
    for (auto& u : *req.users)
      sent.users->push_back({.username = std::move(u.username), .password = std::move(u.password)});
    if (auto st = agent::CreateHtpasswd(*agent, c.call_context(), sent); !st) {
      // Leaves before the insert, so no row claims a protection that the server does not have.
      return answer_error(c, st.error(),
                          {.log = "agent CreateHtpasswd failed",
                           .internal = {502, shown(st.error()),
                                        "Agent konnte den Verzeichnisschutz nicht einrichten"}},
                          {{"site_id", site->id}});
    }
  }
  // Users are not part of the row; it records only where the protection is, its realm and its
  // state.
  ProtectedDir dir{.subscription_id = subscription_id,
                   .customer_id = customer_id,
                   .site_id = site->id,
                   .path = path,
                   .realm = req.realm,
                   .active = true};
  if (!done(c, db::insert(*db_, dir), {.log = "failed to create protected dir record"})) return;
  log::info("protected directory created",
            {{"id", dir.id}, {"site_id", dir.site_id}, {"path", dir.path}});
  // The item is built from the new row and the site already loaded; the customer's name is left
  // empty rather than looked up.
  c.created(itemOf(dir, "", site->domain), "Verzeichnisschutz erfolgreich eingerichtet");
}

// Turns the route's id into a call of the given worker; customer is true on customer routes, where
// the scope limits which rows can be loaded.
void ProtectedDirHandler::onDir(http::Context& c, bool customer, Worker w) {
  withScopedID(c, *db_, customer, [&](uint64_t id, uint64_t scope) { (this->*w)(c, id, scope); });
}

void ProtectedDirHandler::AdminToggle(http::Context& c) {
  onDir(c, false, &ProtectedDirHandler::toggleProtectedDir);
}
void ProtectedDirHandler::CustomerToggle(http::Context& c) {
  onDir(c, true, &ProtectedDirHandler::toggleProtectedDir);
}
void ProtectedDirHandler::AdminDelete(http::Context& c) {
  onDir(c, false, &ProtectedDirHandler::deleteProtectedDir);
}
void ProtectedDirHandler::CustomerDelete(http::Context& c) {
  onDir(c, true, &ProtectedDirHandler::deleteProtectedDir);
}

// Sets the protection to the state in the body, so repeating a request does not switch it back.
void ProtectedDirHandler::toggleProtectedDir(http::Context& c, uint64_t id, uint64_t scope) {
  activeBody body;
  if (!bindInto(c, body, {.message = kBadRequest})) return;
  auto ds = loadRowAndSite<ProtectedDir>(
      c, *db_, id, scope,
      {.log = "failed to fetch protected dir for toggle", .not_found = kDirNotFound},
      "failed to load site for protected dir toggle");
  if (!ds) return;
  if (ds->site.server_id != 0) {
    auto agent = agentForServer(c, resolver_.get(), ds->site.server_id);
    if (!agent) return;
    // Sends domain, path and realm from the row and the site along with the new state. No users
    // are sent, as the panel's row does not hold them.
    if (auto st = agent::ToggleHtpasswd(*agent, c.call_context(),
                                        {.username = ds->site.linux_username,
                                         .domain = ds->site.domain,
                                         .path = ds->row.path,
                                         .realm = ds->row.realm,
                                         .active = body.active});
        !st) {
      return answer_error(c, st.error(),
                          {.log = "agent ToggleHtpasswd failed",
                           .internal = {502, shown(st.error()),
                                        "Agent konnte den Verzeichnisschutz nicht aktualisieren"}},
                          {{"id", id}});
    }
  }
  // Only the active column changes, and only after the agent has agreed, so the list does not show
  // a state the server refused. The id is enough here because the scope was applied when the row
  // was loaded.
  if (!found(c, db::update_id<ProtectedDir>(*db_, id, {{&ProtectedDir::active, body.active}}),
             {.log = "failed to update protected dir active state"}, {{"id", id}}))
    return;
  log::info("protected directory toggled", {{"id", id}, {"active", body.active}});
  c.respond(200, json::Raw{"null"}, "Verzeichnisschutz aktualisiert");
}

// Row and site are loaded first because the agent needs the Linux user and the stored path, and
// both would be out of reach once the row is gone.
void ProtectedDirHandler::deleteProtectedDir(http::Context& c, uint64_t id, uint64_t scope) {
  auto ds = loadRowAndSite<ProtectedDir>(
      c, *db_, id, scope,
      {.log = "failed to fetch protected dir for deletion", .not_found = kDirNotFound},
      "failed to load site for protected dir deletion");
  if (!ds) return;
  if (ds->site.server_id != 0) {
    auto agent = agentForServer(c, resolver_.get(), ds->site.server_id);
    if (!agent) return;
    if (auto st =
            agent::DeleteHtpasswd(*agent, c.call_context(), ds->site.linux_username, ds->row.path);
        !st) {
      // Returning keeps the row, so a failed removal stays visible in the list and can be tried
      // again.
      return answer_error(c, st.error(),
                          {.log = "agent DeleteHtpasswd failed",
                           .internal = {502, shown(st.error()),
                                        "Agent konnte den Verzeichnisschutz nicht entfernen"}},
                          {{"id", id}});
    }
  }
  if (!found(c, db::remove_id<ProtectedDir>(*db_, id),
             {.log = "failed to delete protected dir record"}, {{"id", id}}))
    return;
  log::info("protected directory deleted", {{"id", id}});
  c.respond(200, json::Raw{"null"}, "Verzeichnisschutz erfolgreich entfernt");
}

}  // namespace zorvik::handlers
