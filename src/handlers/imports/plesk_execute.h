#pragma once
// The one-shot execution of a Plesk-format plan: an executor on the shared
// services with the server rule of ChooseImportTarget, run outside the
// request under the import deadline. It works from the plan alone: no
// source access, no progress callback.

#include <memory>
#include <string>

#include "base/error.h"
#include "crypto/crypto.h"
#include "handlers/imports/executor.h"
#include "handlers/imports/plan.h"
#include "services/net/url_guard.h"

namespace zorvik::worker {
class Lifecycle;
}
namespace zorvik::agent {
class Resolver;
}

namespace zorvik::handlers::imports {

struct ExecuteServices {
  std::shared_ptr<db::Pool> db;
  std::shared_ptr<const agent::Resolver> resolver;  // may be null: rows only
  std::shared_ptr<const services::Mailer> mailer;   // may be null: no mails
  std::weak_ptr<worker::Lifecycle> lifecycle;
  std::string panel_base_url;
  crypto::Key enc_key;
  // The address policy of connections to a source (private ranges pass).
  services::URLGuard source_guard{.private_ok = true};
};

Result<ExecuteResult> RunPleskExecute(const ExecuteServices& services, const ImportPlan& plan,
                                      bool send_notifications);

}  // namespace zorvik::handlers::imports
