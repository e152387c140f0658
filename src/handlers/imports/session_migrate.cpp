// Migrations of an import session: one customer with its sites, or the
// whole plan, and the session's completion. Every run is a job under its
// own deadline; a client that goes away does not stop it.

#include "handlers/imports/session_migrate.h"

#include <boost/describe.hpp>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/resolver.h"
#include "base/text.h"
#include "crypto/base64url.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/id_param.h"
#include "handlers/imports/import_handler.h"
#include "handlers/imports/import_target.h"
#include "handlers/imports/plesk_analysis.h"
#include "handlers/imports/run_outside.h"
#include "handlers/imports/session_log.h"
#include "log/log.h"
#include "services/net/outbound.h"

namespace zorvik::handlers::imports {

namespace {

// Carries out an import session's migrations and turns their outcome into item rows, log entries
// and an HTTP answer. The migration handlers call loadSession for the row, credentials and plan,
// adjust the plan in memory, build an executor with newExecutorWithCreds and hand both to run.
// While the executor works, its progress callback collects failures by item type and name; the
// handlers write the final item statuses from them afterwards. The loading helpers send the error
// answer themselves, so a caller that gets nullopt must return without answering again.
struct domainImportMapping {
  std::optional<uint64_t> package_id;
  std::optional<uint64_t> ip_address_id;
};
BOOST_DESCRIBE_STRUCT(domainImportMapping, (), (package_id, ip_address_id))

struct migrateCustomerRequest {
  std::optional<uint64_t> server_id;
  std::optional<uint64_t> package_id;
  // Absent keeps the plan's mapping, 0 removes it and another value replaces it.
  std::optional<uint64_t> map_to_customer_id;
  // Keyed by site domain. MigrateCustomer looks up the plan's sites in it, so a domain that the
  // plan does not have is ignored.
  std::map<std::string, domainImportMapping> domain_map;
};
BOOST_DESCRIBE_STRUCT(migrateCustomerRequest, (),
                      (server_id, package_id, map_to_customer_id, domain_map))

// The overrides of a body that may be missing or unreadable: then none.
template <class T>
T optional_body(http::Context& c) {
  T out{};
  // Returns a fresh T instead of out, so fields filled before the bind failed are not taken as
  // overrides.
  if (!bindInto(c, out, {.defaults = true})) return T{};
  return out;
}

// Fills gaps only, so it has to run after the request's overrides. With a session default package
// of 4 and none in the plan, a body asking for 7 gives 7 and a body without a package gives 4.
void take_defaults(CustomerPlan& customer, const models::ImportSession& session) {
  if (!customer.package_id && session.default_package_id)
    customer.package_id = session.default_package_id;
  if (!customer.server_id && session.default_server_id)
    customer.server_id = session.default_server_id;
}

// The items a run reported as failed, with their texts. Only the failures:
// these runs mark their items when they end.
struct RunFailures {
  std::mutex mu;
  // Keyed by type and name, because a site and its DNS zone share a name. A second failure of the
  // same item replaces the first text.
  std::map<std::pair<std::string, std::string>, std::string> failed;
  ProgressCallback callback() {
    // The callback holds this, so the object must outlive the run that reports to it.
    return [this](std::string_view type, std::string_view name, std::string_view status,
                  std::string_view detail) {
      if (status != "error") return;
      std::lock_guard lock(mu);
      failed[{std::string(type), std::string(name)}] = std::string(detail);
    };
  }
  // Null means that no failure was reported. The pointer leads into the map and is read after the
  // lock is released, so callers ask once the run has ended.
  const std::string* text_of(std::string_view type, std::string_view name) {
    std::lock_guard lock(mu);
    auto it = failed.find({std::string(type), std::string(name)});
    return it == failed.end() ? nullptr : &it->second;
  }
};

// The item and, for a site, the items of its site after a run: "error"
// with the text the run reported on it, else "done" (the item itself with
// last_sync_at now).
void markItemRun(http::Context& c, db::Pool& db, uint64_t session_id,
                 const models::ImportSessionItem& item, RunFailures& failures, Time now) {
  using Item = models::ImportSessionItem;
  // A failure the run reported on the item itself keeps the item in error.
  if (const std::string* failed = failures.text_of(item.type, item.source_name))
    best_effort(c,
                db::update_id<Item>(db, item.id,
                                    {{&Item::status, "error"}, {&Item::error_message, *failed}}),
                "mark item failed");
  else
    best_effort(
        c,
        db::update_id<Item>(
            db, item.id,
            {{&Item::status, "done"}, {&Item::error_message, ""}, {&Item::last_sync_at, now}}),
        "mark item done");
  // Only a site passes its outcome on to other rows. They are found by parent_domain, which holds
  // the site's domain.
  if (item.type == "site") {
    auto children = db::list<Item>(db, db::Query<Item>()
                                           .where_eq(&Item::session_id, session_id)
                                           .where_eq(&Item::parent_domain, item.source_name));
    best_effort(c, children, "read child items");
    // If the children cannot be read, their rows stay as they are, while the item itself already
    // has its new status.
    if (children)
      for (const auto& child : *children) {
        // Each child is judged by its own report, so a site can end as done while one of its
        // mailboxes ends in error.
        const std::string* failed = failures.text_of(child.type, child.source_name);
        best_effort(c,
                    db::update_id<Item>(db, child.id,
                                        {{&Item::status, failed ? "error" : "done"},
                                         {&Item::error_message, failed ? *failed : std::string()}}),
                    "mark child item");
      }
  }
}

// The job borrows executor and plan by reference, so both must stay alive until it has ended.
// Callers take an error from here as a failure of the whole run; failures of single items reach
// them through OnProgress.
Result<ExecuteResult> run(const ExecuteServices& services, std::string name,
                          std::chrono::seconds limit, Executor& executor, const ImportPlan& plan) {
  return runOutsideRequest<ExecuteResult>(
      services.lifecycle, std::move(name), limit,
      [&](const CallContext& ctx) -> Result<ExecuteResult> { return executor.Execute(ctx, plan); });
}

}  // namespace

ExecuteServices importServices(const ImportHandlerDeps& d) {
  return {.db = d.db,
          .resolver = d.resolver,
          .mailer = d.mailer,
          .lifecycle = d.lifecycle,
          .panel_base_url = d.panel_base_url,
          .enc_key = d.enc_key,
          .source_guard = sourceGuard(d)};
}

services::URLGuard sourceGuard(const ImportHandlerDeps& d) {
  services::URLGuard g = d.outbound ? d.outbound->import_source_guard() : services::URLGuard{};
  // Set on the local copy, so the guard kept by the outbound service is not changed.
  g.private_ok = true;
  return g;
}

void failImport(http::Context& c, int status, const std::string& error) {
  answer(c, Answer{status, error, ""});
}

void importFailed(http::Context& c, std::string_view log, const Error& e, const std::string& error,
                  std::initializer_list<log::Attr> extra) {
  answer_error(c, e, {.log = log, .internal = {500, error, ""}}, extra);
}

std::optional<uint64_t> sessionIDParam(http::Context& c) {
  auto id = unsignedID(c.param("id"));
  if (!id) failImport(c, 400, "invalid session ID");
  return id;
}

std::optional<models::ImportSession> sessionRow(http::Context& c, db::Pool& db, uint64_t id) {
  auto s = db::find<models::ImportSession>(db, id);
  if (s) return std::move(*s);
  // A missing row and a failed read get different answers here, whereas loadSession gives 404 for
  // both and only logs the second.
  if (db::is_not_found(s.error()))
    failImport(c, 404, "session not found");
  else
    answer_error(c, s.error(), {.log = "read import session"}, {{"session_id", id}});
  return std::nullopt;
}

std::optional<models::ImportSessionItem> sessionItem(http::Context& c, db::Pool& db,
                                                     uint64_t session_id) {
  auto item_id = unsignedID(c.param("item_id"));
  if (!item_id) {
    failImport(c, 400, "invalid item ID");
    return std::nullopt;
  }
  using Item = models::ImportSessionItem;
  // The session id is part of the query, so an item that belongs to another session is answered as
  // not found.
  auto item = db::first<Item>(
      db, db::Query<Item>().where_key(*item_id).where_eq(&Item::session_id, session_id));
  if (item) return std::move(*item);
  // A failed read also ends in the 404 below; the log line is what tells it apart from a missing
  // item.
  if (!db::is_not_found(item.error()))
    log::error("read import session item", {{"item_id", *item_id}, {"error", item.error()}});
  failImport(c, 404, "item not found");
  return std::nullopt;
}

std::optional<LoadedSession> loadSession(http::Context& c, const ExecuteServices& services,
                                         uint64_t id) {
  LoadedSession out;
  auto s = db::find<models::ImportSession>(*services.db, id);
  if (!s) {
    if (!db::is_not_found(s.error()))
      log::error("read import session", {{"session_id", id}, {"error", s.error()}});
    failImport(c, 404, "session not found");
    return std::nullopt;
  }
  out.session = std::move(*s);
  using Item = models::ImportSessionItem;
  auto items = db::list<Item>(
      *services.db, db::Query<Item>().where_eq(&Item::session_id, id).order_by(&Item::id));
  // A session without items gives an empty list and goes on; only a failed read stops here.
  if (!items) {
    log::error("read import session items", {{"session_id", id}, {"error", items.error()}});
    failImport(c, 404, "session not found");
    return std::nullopt;
  }
  out.session.items = std::move(*items);
  // Checked before the credentials are opened. CompleteSession clears them, so a completed session
  // gets this 400 and not a 500 from a failed decryption.
  if (out.session.status != "active") {
    failImport(c, 400, "session is not active");
    return std::nullopt;
  }
  // Credentials must decrypt. The plan below is treated more loosely, because OpenStored passes on
  // text that it cannot decrypt.
  auto creds_text = crypto::Decrypt(services.enc_key, out.session.credentials_enc);
  if (!creds_text) {
    importFailed(c, "open import credentials", creds_text.error(),
                 "decrypt credentials: " + creds_text.error().message(), {{"session_id", id}});
    return std::nullopt;
  }
  auto creds = json::bind<sessionCredentials>(*creds_text);
  if (!creds) {
    importFailed(c, "read import credentials", creds.error(),
                 "unmarshal credentials: " + creds.error().message(), {{"session_id", id}});
    return std::nullopt;
  }
  out.creds = std::move(*creds);
  // A plan stored as plain JSON is accepted too. One that can neither be decrypted nor read as a
  // plan shows up as a decoding error.
  auto plan = DecodePlan(OpenStored(services.enc_key, out.session.plan_json));
  if (!plan) {
    importFailed(c, "read import plan", plan.error(), "unmarshal plan: " + plan.error().message(),
                 {{"session_id", id}});
    return std::nullopt;
  }
  out.plan = std::move(*plan);
  return out;
}

std::unique_ptr<Executor> newExecutorWithCreds(const ExecuteServices& services,
                                               const models::ImportSession& session,
                                               const sessionCredentials& creds) {
  auto e = std::make_unique<Executor>(services.db, nullptr, services.mailer,
                                      services.panel_base_url, services.enc_key);
  e->SendNotifications = session.send_notifications;
  e->SessionType = session.type;
  if (services.resolver) {
    // Captures the db and resolver handles and not services, so the callback does not depend on
    // the caller's services object staying alive.
    e->ChooseTarget = [db = services.db,
                       resolver = services.resolver](std::optional<uint64_t> wanted) {
      return ChooseImportTarget(*db, *resolver, wanted);
    };
  }
  // For other session types the executor's source fields keep their initial values.
  if (creds.type == "plesk_ssh" || creds.type == "cpanel_ssh" || creds.type == "enhance_ssh") {
    e->SourceHost = creds.host;
    // Text that is not a port from 1 to 65535 arrives here as 0.
    e->SourcePort = sourcePortInt(creds.port);
    e->SourceUser = creds.user;
    e->SourcePassword = creds.password;
    e->SourceSSHKeyB64 = creds.private_key_b64;
  }
  return e;
}

void ImportHandler::MigrateCustomer(http::Context& c) {
  auto id = sessionIDParam(c);
  if (!id) return;
  const std::string login(c.param("login"));
  if (login.empty()) return failImport(c, 400, "customer login required");
  const auto body = optional_body<migrateCustomerRequest>(c);
  const ExecuteServices services = importServices(deps_);
  auto loaded = loadSession(c, services, *id);
  if (!loaded) return;

  // Points into the loaded plan, so the overrides below change only this copy in memory. They hold
  // for this run and are not written back to the session.
  CustomerPlan* customer = nullptr;
  if (loaded->plan.customers)
    for (auto& cp : *loaded->plan.customers)
      if (cp.plesk_login == login) {
        customer = &cp;
        break;
      }
  if (!customer) return failImport(c, 404, "customer " + text::quote(login) + " not found in plan");

  // The order decides precedence: the request's value first, then the plan's, and the session
  // default only where both are missing.
  if (body.package_id) customer->package_id = body.package_id;
  if (body.server_id) customer->server_id = body.server_id;
  take_defaults(*customer, loaded->session);
  if (body.map_to_customer_id) {
    if (*body.map_to_customer_id == 0)
      customer->map_to_customer_id.reset();
    else
      customer->map_to_customer_id = body.map_to_customer_id;
  }
  // Package and address are overridden separately: an entry with only package_id 5 changes the
  // site's package and leaves its address as planned.
  if (customer->sites)
    for (auto& site : *customer->sites)
      if (auto m = body.domain_map.find(site.domain); m != body.domain_map.end()) {
        if (m->second.package_id) site.package_id = m->second.package_id;
        if (m->second.ip_address_id) site.ip_address_id = m->second.ip_address_id;
      }

  db::Pool& db = *deps_.db;
  updateItemStatus(db, *id, "customer", login, login, "running", "");
  // Declared before the executor that reports to it, so it is destroyed after it. Its collected
  // failures are read once the run is over.
  SessionProgress progress(deps_.db, *id, login);
  auto executor = newExecutorWithCreds(services, loaded->session, loaded->creds);
  executor->OnProgress = progress.callback();
  writeImportLog(db, *id, "info", kPhaseExecute, login,
                 "Migration of customer " + login + " started");
  // The executor gets a plan with the original source and this one customer, which keeps the other
  // customers out of the run. The customer is copied, so the pointer still serves the updates
  // after it.
  ImportPlan sub{.source = loaded->plan.source};
  append(sub.customers, *customer);
  auto result = run(services, "import-migrate-customer", kCustomerRunLimit, *executor, sub);
  if (!result) {
    const std::string error = result.error().message();
    // Takes the row out of running, where it would otherwise stay after a run that gave no result.
    updateItemStatus(db, *id, "customer", login, login, "error", error);
    return importFailed(c, "import customer migration not run", result.error(), error,
                        {{"session_id", *id}});
  }
  logExecuteResult(db, *id, kPhaseExecute, *result);
  const FailedItems failed = progress.failed();
  // A run can return a result although the customer itself was reported as failed; done must not
  // be written over that failure.
  if (!failed.contains(std::pair(std::string("customer"), login)))
    updateItemStatus(db, *id, "customer", login, login, "done", "");
  updateCustomerChildItems(db, *id, login, *customer, *result, failed);
  updateMigratedCount(db, *id);
  // Answers 200 whenever the run gave a result, even if single items failed in it.
  c.respond(200, *result, "Customer " + login + " migrated");
}

void ImportHandler::MigrateAll(http::Context& c) {
  auto id = sessionIDParam(c);
  if (!id) return;
  const ExecuteServices services = importServices(deps_);
  auto loaded = loadSession(c, services, *id);
  if (!loaded) return;
  // No request body is read here: the stored plan is run as it is, with the session defaults in
  // its gaps.
  if (loaded->plan.customers)
    for (auto& cp : *loaded->plan.customers) take_defaults(cp, loaded->session);

  db::Pool& db = *deps_.db;
  writeImportLog(db, *id, "info", kPhaseExecute, "", "Migration of all resources started");
  auto executor = newExecutorWithCreds(services, loaded->session, loaded->creds);
  RunFailures failures;
  executor->OnProgress = failures.callback();
  auto result = run(services, "import-migrate-all", kImportRunLimit, *executor, loaded->plan);
  if (!result) {
    // No item row is touched on this path, so pending items stay pending.
    return importFailed(c, "import migration not run", result.error(), result.error().message(),
                        {{"session_id", *id}});
  }
  logExecuteResult(db, *id, kPhaseExecute, *result);
  const auto& failed = failures.failed;
  std::vector<std::string> types, names;
  for (const auto& [key, detail] : failed) {
    types.push_back(key.first);
    names.push_back(key.second);
  }
  // Only pending rows become done, so an item's earlier done or error status is kept. Without
  // failures both arrays are empty, NOT IN holds for every row and all pending items are marked.
  auto st = db.exec(
      "UPDATE import_session_items SET status = 'done', updated_at = now() WHERE session_id = $1 "
      "AND status = 'pending' AND (type, source_name) NOT IN "
      "(SELECT * FROM unnest($2::text[], $3::text[]))",
      {*id, types, names});
  best_effort(c, st, "mark pending items done", {{"session_id", *id}});
  // Unlike the update above, this one has no status condition, so an item done in an earlier run
  // turns to error if it failed now. Rows match by type and name within the session; if two
  // customers have an item of the same type and name, both rows change.
  for (const auto& [key, detail] : failed) {
    auto e = db.exec(
        "UPDATE import_session_items SET status = 'error', error_message = $4, updated_at = now() "
        "WHERE session_id = $1 AND type = $2 AND source_name = $3",
        {*id, key.first, key.second, detail});
    best_effort(c, e, "mark failed item", {{"session_id", *id}});
  }
  if (result->warnings)
    for (const auto& w : *result->warnings)
      log::warn("import session migrate-all warning", {{"session_id", *id}, {"warning", w}});
  updateMigratedCount(db, *id);
  c.respond(200, *result, "All resources migrated");
}

// The customer is taken by value, so filling in defaults and moving it into the sub-plan leave the
// caller's plan alone.
Status migrateSpecificItem(const ExecuteServices& services, const models::ImportSession& session,
                           const ImportPlan& plan, const sessionCredentials& creds,
                           CustomerPlan customer, const models::ImportSessionItem& item,
                           const ProgressCallback& on_progress) {
  take_defaults(customer, session);
  auto site_named = [&](std::string_view domain) -> const SitePlan* {
    if (customer.sites)
      for (const auto& s : *customer.sites)
        if (s.domain == domain) return &s;
    return nullptr;
  };
  const SitePlan* site = nullptr;
  if (item.type == "site") {
    site = site_named(item.source_name);
    // Returned before an executor is built, so nothing has been run for this item.
    if (!site) return fail("site " + text::quote(item.source_name) + " not found in plan");
  } else if (item.type != "customer" && !item.parent_domain.empty()) {
    site = site_named(item.parent_domain);
  }
  ImportPlan sub{.source = plan.source};
  if (site) {
    // Carries the customer's identity, package and server together with the one site, so the run
    // knows the owner but sees none of the other sites.
    CustomerPlan reduced{.plesk_login = customer.plesk_login,
                         .first_name = customer.first_name,
                         .last_name = customer.last_name,
                         .company = customer.company,
                         .email = customer.email,
                         .package_id = customer.package_id,
                         .server_id = customer.server_id};
    append(reduced.sites, *site);
    append(sub.customers, std::move(reduced));
  } else {
    // Moving is possible here because site is null, so nothing points into customer any more.
    append(sub.customers, std::move(customer));
  }
  auto executor = newExecutorWithCreds(services, session, creds);
  executor->OnProgress = on_progress;
  auto result = run(services, "import-migrate-item", kImportRunLimit, *executor, sub);
  // A run that did not go through is returned as a failure. Failures of single items go to
  // on_progress instead, so an ok status does not mean that each item succeeded.
  if (!result) return fail(result.error());
  logExecuteResult(*services.db, session.id, kPhaseExecute, *result);
  return {};
}

namespace {

// package_id and ip_address_id take effect only for an item of type site. server_id is applied to
// the item's customer whatever the type.
struct migrateItemRequest {
  std::optional<uint64_t> package_id;
  std::optional<uint64_t> ip_address_id;
  std::optional<uint64_t> server_id;
};
BOOST_DESCRIBE_STRUCT(migrateItemRequest, (), (package_id, ip_address_id, server_id))

}  // namespace

void ImportHandler::MigrateItem(http::Context& c) {
  auto id = sessionIDParam(c);
  if (!id) return;
  using Item = models::ImportSessionItem;
  db::Pool& db = *deps_.db;
  auto item = sessionItem(c, db, *id);
  if (!item) return;
  const ExecuteServices services = importServices(deps_);
  auto loaded = loadSession(c, services, *id);
  if (!loaded) return;
  CustomerPlan* customer = nullptr;
  if (loaded->plan.customers)
    for (auto& cp : *loaded->plan.customers)
      if (cp.plesk_login == item->customer_login) {
        customer = &cp;
        break;
      }
  if (!customer) return failImport(c, 404, "customer not found in plan");
  const auto body = optional_body<migrateItemRequest>(c);
  if (body.server_id) customer->server_id = body.server_id;
  // For a child item the parent site keeps its planned package and address.
  if (item->type == "site" && customer->sites)
    for (auto& s : *customer->sites)
      if (s.domain == item->source_name) {
        if (body.package_id) s.package_id = body.package_id;
        if (body.ip_address_id) s.ip_address_id = body.ip_address_id;
      }

  const std::string what = item->type + " " + item->source_name;
  updateItemStatus(db, *id, item->type, item->source_name, item->customer_login, "running", "");
  writeImportLog(db, *id, "info", kPhaseExecute, item->source_name,
                 "Migration of " + what + " started");
  RunFailures failures;
  // Passes a copy of the customer with the overrides already applied; the session defaults are
  // filled in by the callee, after them.
  auto st = migrateSpecificItem(services, loaded->session, loaded->plan, loaded->creds, *customer,
                                *item, failures.callback());
  if (!st) {
    const std::string error = st.error().message();
    best_effort(c,
                db::update_id<Item>(db, item->id,
                                    {{&Item::status, "error"}, {&Item::error_message, error}}),
                "mark item failed");
    writeImportLog(db, *id, "error", kPhaseExecute, item->source_name, what + " failed: " + error);
    return importFailed(c, "import item not migrated", st.error(), error,
                        {{"session_id", *id}, {"item_id", item->id}});
  }
  writeImportLog(db, *id, "info", kPhaseExecute, item->source_name, what + " migrated");
  // The ok status above covers the run as a whole. This step still sets the item to error if the
  // callback reported a failure on it.
  markItemRun(c, db, *id, *item, failures, now());
  updateMigratedCount(db, *id);
  // Read again so that the answer shows the status just written. If that fails, the row from the
  // start of the request is sent, with its older status.
  auto stored = db::find<Item>(db, item->id);
  best_effort(c, stored, "re-read item");
  c.respond(200, stored ? *stored : *item, what + " migrated");
}

void ImportHandler::CompleteSession(http::Context& c) {
  auto id = sessionIDParam(c);
  if (!id) return;
  // The plain row is enough: a session that is no longer active, or whose credentials or plan
  // cannot be opened, can still be completed.
  auto s = sessionRow(c, *deps_.db, *id);
  if (!s) return;
  // The source's access data go with the session's end.
  s->status = "completed";
  s->credentials_enc.clear();
  best_effort(c, db::save(*deps_.db, *s), "complete import session", {{"session_id", *id}});
  c.respond(200, *s, "Session completed");
}

void ImportHandler::RemigrateItem(http::Context& c) {
  auto id = sessionIDParam(c);
  if (!id) return;
  using Item = models::ImportSessionItem;
  db::Pool& db = *deps_.db;
  auto item = sessionItem(c, db, *id);
  if (!item) return;
  const ExecuteServices services = importServices(deps_);
  auto loaded = loadSession(c, services, *id);
  if (!loaded) return;
  sessionCredentials& creds = loaded->creds;
  if (creds.type != "plesk_ssh")
    return answer(c, Answer{400, "re-migrate is only supported for Plesk SSH imports",
                            "Re-migration is currently only supported for Plesk SSH"});

  // The key was checked when the session was made.
  const services::URLGuard guard = sourceGuard(deps_);
  std::vector<std::uint8_t> key;
  if (!creds.private_key_b64.empty())
    key = crypto::DecodeBase64Std(creds.private_key_b64).value_or(std::vector<std::uint8_t>{});
  const SourceAccess access{.host = creds.host,
                            .port = creds.port,
                            .user = creds.user,
                            .password = creds.password,
                            .private_key = key,
                            .expected_fingerprint = creds.host_key_fingerprint,
                            .guard = &guard};
  // The analysis uses the request's own call context, while the migration further down goes
  // through run and so outside the request.
  auto analysis = AnalyzeSSH(c.call_context(), access);
  if (!analysis) {
    log::warn("import re-analysis failed", {{"session_id", *id}, {"error", analysis.error()}});
    // Nothing has been written yet, so the stored plan and the item keep their state.
    return answer(
        c, Answer{422, "re-analysis failed: " + analysis.error().message(), "Re-analysis failed"});
  }
  // The new plan takes over nothing from the stored one, so autoMapPlan has to run on it before it
  // is sealed and used.
  ImportPlan plan = std::move(analysis->plan);
  plan.created_at = now();
  autoMapPlan(&plan);
  auto plan_enc = SealStored(deps_.enc_key, EncodePlan(plan));
  if (!plan_enc)
    return importFailed(c, "seal re-analysed import plan", plan_enc.error(),
                        plan_enc.error().message(), {{"session_id", *id}});
  // The source answered with the key the session holds: nothing to record.
  best_effort(c,
              db.exec("UPDATE import_sessions SET plan_json = $2, updated_at = now() WHERE id = $1",
                      {*id, *plan_enc}),
              "store re-analysed plan", {{"session_id", *id}});
  loaded->plan = plan;

  const std::string& name = item->source_name;
  writeImportLog(db, *id, "info", kPhaseRemigrate, name,
                 "Re-migration of " + name + ": source re-analyzed");
  logPlanSummary(db, *id, kPhaseRemigrate, &plan);
  const CustomerPlan* customer = nullptr;
  if (plan.customers)
    for (const auto& cp : *plan.customers)
      if (cp.plesk_login == item->customer_login) {
        customer = &cp;
        break;
      }
  // The login may have gone from the source since the first analysis. The new plan is already
  // stored by now, but the item's row is untouched.
  if (!customer)
    return answer(c, Answer{404, "customer no longer in plan", "Customer no longer in the plan"});

  // Marked only once the customer is found, so the 404 above cannot leave the item in running.
  best_effort(
      c,
      db::update_id<Item>(db, item->id, {{&Item::status, "running"}, {&Item::error_message, ""}}),
      "mark item running");
  // Clears the children's status and error text of the last run. markItemRun sets them again after
  // this run; if the run itself fails, they stay pending.
  if (item->type == "site")
    best_effort(c,
                db.exec("UPDATE import_session_items SET status = 'pending', error_message = '', "
                        "updated_at = now() WHERE session_id = $1 AND parent_domain = $2",
                        {*id, name}),
                "reset child items", {{"session_id", *id}});
  RunFailures failures;
  // Uses the customer from the fresh plan; package and server gaps are filled from the session
  // defaults in the callee.
  auto st = migrateSpecificItem(services, loaded->session, plan, creds, *customer, *item,
                                failures.callback());
  if (!st) {
    const std::string error = st.error().message();
    best_effort(c,
                db::update_id<Item>(db, item->id,
                                    {{&Item::status, "error"}, {&Item::error_message, error}}),
                "mark item failed");
    writeImportLog(db, *id, "error", kPhaseRemigrate, name, name + " failed: " + error);
    // Calls answer_error directly because this answer carries a message, which importFailed leaves
    // empty.
    return answer_error(
        c, st.error(),
        {.log = "import item not re-migrated", .internal = {500, error, "Re-migration failed"}},
        {{"session_id", *id}, {"item_id", item->id}});
  }
  writeImportLog(db, *id, "info", kPhaseRemigrate, name, name + " re-migrated (cleanly reset)");
  markItemRun(c, db, *id, *item, failures, now());
  updateMigratedCount(db, *id);
  c.respond(200, nullptr, "Re-migrated (after re-analysis)");
}

}  // namespace zorvik::handlers::imports
