#pragma once
// What every operation on an active session shares: the session read back
// with its opened plan and access data, and the executor built for it.

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/crypto.h"
#include "handlers/imports/executor.h"
#include "handlers/imports/plan.h"
#include "handlers/imports/plesk_execute.h"
#include "handlers/imports/session_records.h"
#include "http/context.h"
#include "log/log.h"
#include "models/apps.h"

namespace zorvik::db {
class Pool;
}

namespace zorvik::handlers::imports {

struct ImportHandlerDeps;
ExecuteServices importServices(const ImportHandlerDeps& deps);
// The address policy of a source connection: the outbound import source
// guard, private ranges let through.
services::URLGuard sourceGuard(const ImportHandlerDeps& deps);

// The route answers of the session area: data null, the text, no message.
// failImport gives a 4xx; importFailed the 500 of a failed call, whose
// error line is log with at most three extra attributes.
void failImport(http::Context& c, int status, const std::string& error);
void importFailed(http::Context& c, std::string_view log, const Error& e, const std::string& error,
                  std::initializer_list<log::Attr> extra = {});
// The path's :id; nullopt after 400 "invalid session ID".
std::optional<uint64_t> sessionIDParam(http::Context& c);
// The session row without items, in any status; nullopt after 404
// "session not found" or a 500.
std::optional<models::ImportSession> sessionRow(http::Context& c, db::Pool& db, uint64_t id);

// The path's :item_id of session session_id; nullopt after 400 "invalid
// item ID" or 404 "item not found".
std::optional<models::ImportSessionItem> sessionItem(http::Context& c, db::Pool& db,
                                                     uint64_t session_id);

struct LoadedSession {
  models::ImportSession session;  // with its items
  ImportPlan plan;
  sessionCredentials creds;
};

// The active session with this id; nullopt after the answer: 404 "session
// not found", 400 "session is not active", 500 when the access data or the
// plan cannot be opened or read.
std::optional<LoadedSession> loadSession(http::Context& c, const ExecuteServices& services,
                                         uint64_t id);

// An executor for the session: its notification flag and type, the
// source's access data for the SSH types, the server rule of
// ChooseImportTarget. No progress callback.
std::unique_ptr<Executor> newExecutorWithCreds(const ExecuteServices& services,
                                               const models::ImportSession& session,
                                               const sessionCredentials& creds);

// Runs the executor for one item on a one-customer sub-plan (the item's
// site alone where it has one, else the whole customer) and logs the
// result; fails only when a site item's site is not in the plan.
Status migrateSpecificItem(const ExecuteServices& services, const models::ImportSession& session,
                           const ImportPlan& plan, const sessionCredentials& creds,
                           CustomerPlan customer, const models::ImportSessionItem& item,
                           const ProgressCallback& on_progress = {});

}  // namespace zorvik::handlers::imports
