// The import session routes: a session is created from a fresh analysis of
// its source and holds the sealed access data, the sealed plan and one
// item per migratable object; show, log and delete work in any status.

#include <boost/describe.hpp>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/text.h"
#include "crypto/base64url.h"
#include "db/context.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/id_param.h"
#include "handlers/common/panel_host.h"
#include "handlers/common/whole_list.h"
#include "handlers/imports/cpanel_analysis.h"
#include "handlers/imports/enhance_analysis.h"
#include "handlers/imports/enhance_api.h"
#include "handlers/imports/enhance_plan.h"
#include "handlers/imports/import_handler.h"
#include "handlers/imports/plesk_analysis.h"
#include "handlers/imports/session_log.h"
#include "handlers/imports/session_migrate.h"
#include "handlers/imports/session_records.h"
#include "log/log.h"
#include "models/servers.h"

namespace zorvik::handlers::imports {

namespace {

// Serves the import session routes, from creation to deletion. Creating a session checks the
// request by source type, analyses the live source and brings the result into one common plan,
// from which the sealed text, the item rows and the totals are all made. Session and items are
// stored in one transaction; the log lines and the optional IP rows follow it and cannot undo it.
// Showing a session opens the sealed plan again to add the customer map, while the session list
// and the log are streamed row by row.
struct createSessionRequest {
  std::string type;
  std::string host;
  FlexPort port;
  std::string user;
  std::string password;
  std::string private_key_b64;
  std::string panel_url;
  std::string api_token;
  std::string org_id;
  // The source's SSH host key as the administrator confirmed it.
  std::string host_key_fingerprint;
  bool send_notifications = false;
  std::optional<uint64_t> default_package_id;
  std::optional<uint64_t> default_server_id;
  bool migrate_source_ip = false;
};
// Boost.Describe exposes only the members named here, so a new request field has to be added to
// this list as well as to the struct.
BOOST_DESCRIBE_STRUCT(createSessionRequest, (),
                      (type, host, port, user, password, private_key_b64, panel_url, api_token,
                       org_id, host_key_fingerprint, send_notifications, default_package_id,
                       default_server_id,
                       migrate_source_ip))
constexpr json::Field kCreateSessionFields[] = {{"type", "", json::kRequired}};
// The pointer argument only selects the overload and is never read. Just type is required at
// binding, because which other fields are needed depends on its value; CreateSession checks those.
constexpr std::span<const json::Field> zorvik_json_fields(const createSessionRequest*) {
  return kCreateSessionFields;
}

// One customer's mapping as the operator sees it. map_to_customer_id disappears from the JSON when
// unset, while candidates keeps its key; GetSession leaves it unset instead of passing an empty
// list.
struct customerMapEntry {
  std::optional<std::vector<CustomerCandidate>> candidates;
  std::optional<uint64_t> map_to_customer_id;
};
BOOST_DESCRIBE_STRUCT(customerMapEntry, (), (candidates, map_to_customer_id))
constexpr json::Field kCustomerMapEntryFields[] = {{"map_to_customer_id", "", json::kOmitEmpty}};
constexpr std::span<const json::Field> zorvik_json_fields(const customerMapEntry*) {
  return kCustomerMapEntryFields;
}

// data is borrowed and dereferenced without a check when written, so it must be set and must
// outlive the answer.
struct sessionAnswer {
  const models::ImportSession* data = nullptr;
  std::map<std::string, customerMapEntry> customer_map;
  std::optional<std::string> error;
  std::string message;
};
// Puts customer_map beside data rather than inside it. The key is written even when the map is
// empty, and the entries come sorted by login because the map is ordered.
void zorvik_json_write(json::Writer& w, const sessionAnswer& a) {
  w.begin_object();
  w.key("data");
  json::write(w, *a.data);
  w.key("customer_map");
  json::write(w, a.customer_map);
  w.key("error");
  w.null();
  w.key("message");
  w.string(a.message);
  w.end_object();
}

// Decides which types take the SSH branch of CreateSession. The last case there is a plain else,
// so a type added here without a case of its own would be analysed as Enhance.
constexpr std::string_view kSSHTypes[] = {"plesk_ssh", "cpanel_ssh", "enhance_ssh"};

// Ascending ids give the plan's order back, because CreateSession inserts the rows in that order.
Result<std::vector<models::ImportSessionItem>> items_of(db::Executor& db, uint64_t session_id) {
  using Item = models::ImportSessionItem;
  return db::list<Item>(
      db, db::Query<Item>().where_eq(&Item::session_id, session_id).order_by(&Item::id));
}

// The session with its items; nullopt after the 404 or 500.
std::optional<models::ImportSession> session_of(http::Context& c, db::Pool& db, uint64_t id) {
  auto s = sessionRow(c, db, id);
  if (!s) return std::nullopt;
  auto items = items_of(db, id);
  if (!items) {
    answer_error(c, items.error(), {.log = "read import session items"}, {{"session_id", id}});
    return std::nullopt;
  }
  // The items live in their own table and are joined to the session only here, in memory.
  s->items = std::move(*items);
  return std::move(*s);
}

}  // namespace

// Input errors answer 400 and a failed analysis 422, both before anything is sealed or stored, so
// neither leaves a session behind.
void ImportHandler::CreateSession(http::Context& c) {
  createSessionRequest req;
  if (!bindInto(c, req, {.message = ""})) return;

  ImportPlan plan;
  // Set from the analysis result in the SSH branches and empty for enhance_api. This value, not
  // the one in the request, goes into the sealed credentials and so binds later connections.
  std::string fingerprint;
  // SourceAccess takes the guard by pointer, so it has to live until the analysis has returned.
  const services::URLGuard guard = sourceGuard(deps_);
  auto analysis_failed = [&](const Error& e) {
    log::warn("import session analysis failed",
              {{"type", req.type}, {"source", req.host}, {"error", e}});
    failImport(c, 422, "analysis failed: " + e.message());
  };
  if (std::ranges::find(kSSHTypes, req.type) != std::end(kSSHTypes)) {
    if (req.host.empty() || req.user.empty()) {
      // Only the prefix differs: cpanel_ssh gives "host and user required for cPanel SSH mode",
      // plesk_ssh the same without "cPanel".
      const std::string_view what = req.type == "plesk_ssh"    ? ""
                                    : req.type == "cpanel_ssh" ? "cPanel "
                                                               : "Enhance ";
      return failImport(c, 400, "host and user required for " + std::string(what) + "SSH mode");
    }
    std::vector<std::uint8_t> key;
    // The key is optional. Bad base64 is refused here, before any connection; the decoded bytes
    // serve only this analysis, while the sealed record keeps the base64 text.
    if (!req.private_key_b64.empty()) {
      auto decoded = crypto::DecodeBase64Std(req.private_key_b64);
      if (!decoded) return failImport(c, 400, "invalid base64 for private_key_b64");
      key = std::move(*decoded);
    }
    const SourceAccess access{.host = req.host,
                              .port = req.port.text,
                              .user = req.user,
                              .password = req.password,
                              .private_key = key,
                              .expected_fingerprint = req.host_key_fingerprint,
                              .guard = &guard};
    if (req.type == "plesk_ssh") {
      auto a = AnalyzeSSH(c.call_context(), access);
      if (!a) return analysis_failed(a.error());
      plan = std::move(a->plan);
      fingerprint = std::move(a->host_key_fingerprint);
    } else if (req.type == "cpanel_ssh") {
      auto a = cpanel::AnalyzeSSH(c.call_context(), access);
      if (!a) return analysis_failed(a.error());
      plan = std::move(a->plan);
      fingerprint = std::move(a->host_key_fingerprint);
    } else {
      auto a = enhance::AnalyzeSSH(c.call_context(), access);
      if (!a) return analysis_failed(a.error());
      // Both Enhance branches convert their result, so everything after the analysis deals with a
      // single plan type.
      plan = enhance::convertEnhancePlanToPlesk(a->plan);
      fingerprint = std::move(a->host_key_fingerprint);
    }
  } else if (req.type == "enhance_api") {
    if (req.panel_url.empty() || req.api_token.empty() || req.org_id.empty())
      return failImport(c, 400, "panel_url, api_token, and org_id required for Enhance API mode");
    auto a = enhance::AnalyzeAPI(c.call_context(), req.panel_url, req.api_token, req.org_id,
                                 deps_.enhance_ca_file, guard);
    if (!a) return analysis_failed(a.error());
    plan = enhance::convertEnhancePlanToPlesk(*a);
    // Gives the session a source to show when no host was sent. It has to happen before the
    // credentials and the session row copy req.host.
    if (req.host.empty()) req.host = req.panel_url;
  } else {
    return failImport(c, 400, "type must be plesk_ssh, cpanel_ssh, enhance_ssh, or enhance_api");
  }

  plan.created_at = now();
  // Must run before the plan is encoded: a mapping made later would be missing from the stored
  // text, and so from the map GetSession shows.
  autoMapPlan(&plan);

  const sessionCredentials creds{.type = req.type,
                                 .host = req.host,
                                 .port = req.port.text,
                                 .user = req.user,
                                 .password = req.password,
                                 .private_key_b64 = req.private_key_b64,
                                 .panel_url = req.panel_url,
                                 .api_token = req.api_token,
                                 .org_id = req.org_id,
                                 .host_key_fingerprint = fingerprint};
  // Both texts are sealed ahead of the transaction, so a sealing failure stores nothing.
  auto creds_enc = SealStored(deps_.enc_key, json::encode(creds));
  if (!creds_enc)
    return importFailed(c, "seal import credentials", creds_enc.error(),
                        "encrypt credentials: " + creds_enc.error().message());
  auto plan_enc = SealStored(deps_.enc_key, EncodePlan(plan));
  if (!plan_enc)
    return importFailed(c, "seal import plan", plan_enc.error(),
                        "encrypt plan: " + plan_enc.error().message());

  // Items and totals come from the same finished plan, so the numbers on the session row describe
  // the plan that is stored with it.
  const auto items = BuildSessionItems(plan);
  const PlanTotals totals = CountPlan(plan);
  // plan_json takes the sealed text despite its name; readers go through StoredPlan.
  models::ImportSession session{.type = req.type,
                                .source_host = req.host,
                                .status = "active",
                                .credentials_enc = std::move(*creds_enc),
                                .plan_json = std::move(*plan_enc),
                                .send_notifications = req.send_notifications,
                                .migrate_source_ip = req.migrate_source_ip,
                                .default_package_id = req.default_package_id,
                                .default_server_id = req.default_server_id,
                                .total_customers = totals.customers,
                                .total_sites = totals.sites,
                                .total_mailboxes = totals.mailboxes,
                                .total_databases = totals.databases};
  // The session goes in first because each item row needs its id. Doing both in one transaction
  // keeps a failed item insert from leaving a session without items.
  auto st = deps_.db->transaction([&](db::Tx& tx) -> Status {
    if (auto s = db::insert(tx, session); !s) return s;
    // A plan without any items is valid and leaves just the session row.
    if (items.empty()) return {};
    // Five parallel columns: the same index in each makes up one row, so every item must add to
    // all of them, even with an empty string. unnest would fill a shorter array with nulls.
    std::vector<std::string> types, names, logins, parents, classes;
    for (const auto& i : items) {
      types.push_back(i.type);
      names.push_back(i.source_name);
      logins.push_back(i.customer_login);
      parents.push_back(i.parent_domain);
      classes.push_back(i.classification);
    }
    // One statement stores all items, however many there are. WITH ORDINALITY numbers the array
    // positions and ORDER BY n inserts by them, so the ids rise in plan order, which items_of
    // relies on.
    auto rows = tx.exec(
        "INSERT INTO import_session_items (session_id, type, source_name, customer_login, "
        "parent_domain, classification, status, created_at, updated_at) "
        "SELECT $1, t, s, l, p, k, 'pending', now(), now() "
        "FROM unnest($2::text[], $3::text[], $4::text[], $5::text[], $6::text[]) "
        "WITH ORDINALITY AS x(t, s, l, p, k, n) ORDER BY n",
        {session.id, types, names, logins, parents, classes});
    if (!rows) return fail(rows.error());
    return {};
  });
  if (!st)
    return importFailed(c, "import session not stored", st.error(),
                        "create session: " + st.error().message(), {{"source", req.host}});

  // What follows never changes the answer.
  if (auto stored = items_of(*deps_.db, session.id); stored) {
    // Read back so that the answer carries the ids and times the database gave. If that fails, the
    // session is still reported as created, only without its items.
    session.items = std::move(*stored);
  } else {
    best_effort(c, stored, "re-read import session items", {{"session_id", session.id}});
  }
  logPlanSummary(*deps_.db, session.id, kPhaseAnalyze, &plan);
  if (req.migrate_source_ip) createDeactivatedMigrationIPs(session, plan);
  c.respond(200, session, "Session created");
}

// Adds one inactive address row for each new source IP of the plan's sites, all on the same
// server. It returns nothing: the session already exists, so problems are only noted.
void ImportHandler::createDeactivatedMigrationIPs(const models::ImportSession& session,
                                                  const ImportPlan& plan) const {
  db::Pool& db = *deps_.db;
  auto note = [&](std::string_view level, std::string_view target, std::string_view message) {
    writeImportLog(db, session.id, level, kPhaseAnalyze, target, message);
  };
  uint64_t server_id = 0;
  // A server chosen for the session takes precedence; the search below runs only without one.
  if (session.default_server_id) {
    server_id = *session.default_server_id;
  } else {
    // Two rows are enough to tell none, one and several apart: with five active servers it reads
    // two and stops with the warning. Only a single active server is taken without asking.
    auto active = db::list<models::Server>(
        db, db::Query<models::Server>()
                .where_eq(&models::Server::active, true)
                .order_by(&models::Server::id)
                .limit(2));
    if (!active) {
      best_effort("import IP takeover", active, "read active servers",
                  {{"session_id", session.id}});
      return;
    }
    if (active->empty())
      return note("warn", "", "IP takeover: no active server found — no IPs created");
    if (active->size() > 1)
      return note("warn", "",
                  "IP takeover: multiple active servers but no target server selected — please "
                  "set the target server in the import settings; no IPs were created");
    server_id = active->front().id;
  }

  std::set<std::string, std::less<>> taken;
  int created = 0;
  for (const auto& customer : plan.customers.value_or(std::vector<CustomerPlan>{})) {
    for (const auto& site : customer.sites.value_or(std::vector<SitePlan>{})) {
      const std::string ip(text::trim_space(site.source_ip));
      // Sites often share an address, so each is handled once. Blank values and anything that is
      // not a literal IP, such as a host name, are passed over without a log line.
      if (ip.empty() || taken.contains(ip) || !IsIPLiteral(ip)) continue;
      // Recorded before the database is asked, so an address that fails is tried and logged once,
      // not again for every site that uses it.
      taken.insert(ip);
      auto existing = db::count(
          db, db::Query<models::IPAddress>().where_eq(&models::IPAddress::address, ip));
      if (!existing) {
        note("warn", ip, "IP could not be created: " + existing.error().message());
        continue;
      }
      // The count is not limited to the target server, so an address the panel already has on any
      // server is left as it is.
      if (*existing > 0) continue;
      models::IPAddress row{.server_id = server_id,
                            .address = ip,
                            .type = "shared",
                            .comment = "Migrated from " + session.source_host +
                                       " — inactive until activated",
                            .active = false,
                            .hosting_blocked = false,
                            .pending_ip_migration = true};
      // Both flags are false, the value a bool has when nobody sets it; as_given names them so
      // that the insert takes them as meant.
      if (auto st = db::insert(db, row,
                               {.as_given = {&models::IPAddress::active,
                                             &models::IPAddress::hosting_blocked}});
          !st) {
        note("warn", ip, "IP could not be created: " + st.error().message());
        continue;
      }
      note("info", ip,
           "IP created for takeover (deactivated) — activate it in the IP Manager once the old "
           "host is shut down");
      ++created;
    }
  }
  // Counts only rows added now: with three source addresses of which one was already known, it
  // reports 2.
  note("info", "", "IP takeover: " + std::to_string(created) + " IP(s) created deactivated");
}

// Neither the sealed texts nor the items: a row costs what the list shows.
#define ZORVIK_SESSION_LIST_COLUMNS                                                        \
  "SELECT id, type, source_host, status, send_notifications, migrate_source_ip, "         \
  "default_package_id, default_server_id, total_customers, total_sites, total_mailboxes, " \
  "total_databases, migrated_count, created_at, updated_at FROM import_sessions "
// The id breaks ties between sessions with the same creation time, which keeps the order stable.
// The macro supplies a literal because adjacent literals are joined at compile time; its trailing
// space separates the table name from ORDER BY.
constexpr db::Sql kSessions = ZORVIK_SESSION_LIST_COLUMNS "ORDER BY created_at DESC, id DESC";
#undef ZORVIK_SESSION_LIST_COLUMNS

void ImportHandler::ListSessions(http::Context& c) {
  // Every session, newest first, written as read however many there are.
  using Session = models::ImportSession;
  // Ties the query to the request's call context instead of using the pool directly.
  db::WithContext db(*deps_.db, c.call_context());
  answerWholeList<Session>(
      c, {.message = "", .log = "list import sessions"},
      [&db](const std::function<Status(const Session&)>& each) {
        return db::stream<Session>(db, kSessions, {}, each);
      },
      [&c](const Error& e) { importFailed(c, "list import sessions", e, e.message()); });
}

// The session and its items are shown even if the plan cannot be opened: that is only logged, and
// the customer map stays empty.
void ImportHandler::GetSession(http::Context& c) {
  auto id = sessionIDParam(c);
  if (!id) return;
  auto session = session_of(c, *deps_.db, *id);
  if (!session) return;
  // Holds a pointer, not a copy, so the classifications filled in below still reach the answer.
  sessionAnswer out{.data = &*session};
  if (!session->plan_json.empty()) {
    auto plan = StoredPlan(deps_.enc_key, session->plan_json);
    if (plan) {
      backfillItemClassification(session->items, *plan);
      for (const auto& customer : plan->customers.value_or(std::vector<CustomerPlan>{})) {
        customerMapEntry e{.map_to_customer_id = customer.map_to_customer_id};
        if (!customer.candidates.empty()) e.candidates = customer.candidates;
        // Keyed by login, so if a plan repeats a login the last entry stays.
        out.customer_map[customer.plesk_login] = std::move(e);
      }
    } else {
      log::warn("import session plan unreadable", {{"session_id", *id}, {"error", plan.error()}});
    }
  }
  c.json(200, out);
}

void ImportHandler::GetSessionLogs(http::Context& c) {
  auto id = sessionIDParam(c);
  if (!id) return;
  // Every line of the session in the order written, however many, written
  // as read from (session_id, id).
  using Line = models::ImportLog;
  db::WithContext db(*deps_.db, c.call_context());
  // The lambda below borrows both q and db, so they have to stay in scope until the whole list is
  // written.
  const auto q = db::Query<Line>().where_eq(&Line::session_id, *id).order_by(&Line::id);
  answerWholeList<Line>(
      c, {.message = "", .log = "read import log"},
      [&](const std::function<Status(const Line&)>& each) { return db::stream(db, q, each); },
      [&](const Error& e) {
        importFailed(c, "read import log", e, e.message(), {{"session_id", *id}});
      });
}

// Items and log lines are removed before the session they refer to, all in one transaction, so a
// failure on the way does not leave a session stripped of half its rows.
void ImportHandler::DeleteSession(http::Context& c) {
  auto id = sessionIDParam(c);
  if (!id) return;
  // Looked up only for its answer: when the session cannot be read, sessionRow has already replied
  // and nothing is deleted.
  if (!sessionRow(c, *deps_.db, *id)) return;
  // Only the session's own rows go; what its migrations made stays.
  auto st = deps_.db->transaction([&](db::Tx& tx) -> Status {
    using Item = models::ImportSessionItem;
    using Line = models::ImportLog;
    // The test is for a failed statement, not for the number of rows, so a session without items
    // or log lines is deleted in the same way.
    if (auto n = db::remove(tx, db::Query<Item>().where_eq(&Item::session_id, *id)); !n)
      return fail(n.error());
    if (auto n = db::remove(tx, db::Query<Line>().where_eq(&Line::session_id, *id)); !n)
      return fail(n.error());
    if (auto n = db::remove_id<models::ImportSession>(tx, *id); !n) return fail(n.error());
    return {};
  });
  best_effort(c, st, "delete import session", {{"session_id", *id}});
  c.respond(200, nullptr, "Session deleted");
}

}  // namespace zorvik::handlers::imports
