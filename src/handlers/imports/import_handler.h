#pragma once
// The administrator's import routes: analyses of a source into a plan,
// the mapping of a plan onto the panel, and (in later files) sessions and
// executions. Every route does its work inside the request; an analysis
// runs on the request's context, so a client that goes away ends it.

#include <functional>
#include <memory>
#include <string>

#include "agent/resolver.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "db/pool.h"
#include "handlers/imports/plan.h"
#include "http/context.h"
#include "models/apps.h"
#include "services/smtp/mail.h"

namespace zorvik {
class SpoolFile;
}
namespace zorvik::services {
class Settings;
class Outbound;
}

namespace zorvik::worker {
class Lifecycle;
}

namespace zorvik::handlers::imports {

struct ImportHandlerDeps {
  std::shared_ptr<db::Pool> db;
  std::shared_ptr<agent::Resolver> resolver;
  std::shared_ptr<const services::Mailer> mailer;  // plain, for reset mails
  std::string panel_base_url;
  crypto::Key enc_key;  // for stored sessions and plans
  std::function<Time()> now;
  // A PEM bundle trusted for Enhance panels instead of the system's (tests).
  std::string enhance_ca_file;
  // Runs that outlive their request are its jobs; its stop ends them.
  std::weak_ptr<worker::Lifecycle> lifecycle;
  // "import_backup_max_mb", the bound on a backup upload; null: the default.
  std::shared_ptr<services::Settings> settings;
  // Its import source guard (with the allowances of tests) is read per
  // request; private ranges always pass for a panel import's source.
  std::shared_ptr<services::Outbound> outbound;
};

class ImportHandler {
 public:
  explicit ImportHandler(ImportHandlerDeps deps) : deps_(std::move(deps)) {}

  // POST /admin/import/plesk/analyze/upload: a backup archive read as it
  // arrives (form file "backup"), into the common plan, mapped.
  void PleskAnalyzeUpload(http::Context& c);
  // POST /admin/import/plesk/analyze/ssh: the common plan, mapped.
  void PleskAnalyzeSSH(http::Context& c);
  // POST /admin/import/enhance/analyze and /analyze-api: the Enhance plan.
  void EnhanceAnalyzeSSH(http::Context& c);
  void EnhanceAnalyzeAPI(http::Context& c);
  // POST /admin/import/plesk/execute: the plan the browser sends back, run
  // under its own deadline; a client that goes away does not stop it.
  void PleskExecute(http::Context& c);
  // POST /admin/import/enhance/execute: an Enhance plan run by its own
  // executor, under the same deadline.
  void EnhanceExecute(http::Context& c);

  // /admin/import/sessions (sessions.cpp): create (analyse, map, store the
  // sealed access data and plan with one item per object), list, show,
  // log, delete.
  void CreateSession(http::Context& c);
  void ListSessions(http::Context& c);
  void GetSession(http::Context& c);
  void GetSessionLogs(http::Context& c);
  void DeleteSession(http::Context& c);

  // /admin/import/sessions/:id/… (session_migrate.cpp): one customer with
  // its sites or the whole plan, each run under its own deadline; complete
  // ends the session and erases its access data.
  void MigrateCustomer(http::Context& c);
  void MigrateItem(http::Context& c);
  void MigrateAll(http::Context& c);
  void CompleteSession(http::Context& c);
  void RemigrateItem(http::Context& c);
  void SyncItem(http::Context& c);

  // Fills the plan's package, address and customer choices from what the
  // panel has; a store that cannot be read leaves those choices empty.
  void autoMapPlan(ImportPlan* plan) const;

 private:
  // The backup's form, spooled whole, analysed (on a handler thread).
  void analyzeSpooledUpload(http::Context& c, const SpoolFile& spool);
  Time now() const;
  // The source's addresses as inactive pool addresses awaiting takeover;
  // every outcome goes to the session log.
  void createDeactivatedMigrationIPs(const models::ImportSession& session,
                                     const ImportPlan& plan) const;

  ImportHandlerDeps deps_;
};

}  // namespace zorvik::handlers::imports
