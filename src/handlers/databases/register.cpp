/*
 * Registers the databases area by building its two handlers from the shared services and
 * encryption key and binding each to a table of method names. Each table row pairs a name with a
 * member function, and some add a permission string. Register binds the database handler first,
 * then builds the sign-on handler, starts its sweepers and binds it last. The first failed binding
 * becomes the result.
 */
#include "handlers/databases/register.h"

#include "handlers/databases/database_handler.h"
#include "handlers/databases/phpmyadmin_handler.h"
#include "services/services.h"

namespace zorvik::handlers::databases {

namespace {

// Only CustomerCreate names a permission here; the other rows, customer ones included, are bound
// without one.
constexpr Method<DatabaseHandler> kDatabaseMethods[] = {
    {"AdminCreate", &DatabaseHandler::AdminCreate},
    {"CustomerCreate", &DatabaseHandler::CustomerCreate, "perm_create_databases"},
    {"AdminGet", &DatabaseHandler::AdminGet},
    {"CustomerGet", &DatabaseHandler::CustomerGet},
    {"AdminDelete", &DatabaseHandler::AdminDelete},
    {"CustomerDelete", &DatabaseHandler::CustomerDelete},
    {"AdminResetPassword", &DatabaseHandler::AdminResetPassword},
    {"CustomerResetPassword", &DatabaseHandler::CustomerResetPassword},
    {"AdminList", &DatabaseHandler::AdminList},
    {"ResellerList", &DatabaseHandler::ResellerList},
    {"CustomerList", &DatabaseHandler::CustomerList},
    {"AdminListDBUsers", &DatabaseHandler::AdminListDBUsers},
    {"CustomerListDBUsers", &DatabaseHandler::CustomerListDBUsers},
    {"AdminCreateDBUser", &DatabaseHandler::AdminCreateDBUser},
    {"CustomerCreateDBUser", &DatabaseHandler::CustomerCreateDBUser},
    {"AdminUpdateDBUserGrants", &DatabaseHandler::AdminUpdateDBUserGrants},
    {"CustomerUpdateDBUserGrants", &DatabaseHandler::CustomerUpdateDBUserGrants},
    {"AdminDeleteDBUser", &DatabaseHandler::AdminDeleteDBUser},
    {"CustomerDeleteDBUser", &DatabaseHandler::CustomerDeleteDBUser},
    {"AdminResetDBUserPassword", &DatabaseHandler::AdminResetDBUserPassword},
    {"CustomerResetDBUserPassword", &DatabaseHandler::CustomerResetDBUserPassword},
    {"AdminOrphanedDatabases", &DatabaseHandler::AdminOrphanedDatabases},
    {"AdminSyncDatabases", &DatabaseHandler::AdminSyncDatabases},
    {"AdminDiscoverDatabases", &DatabaseHandler::AdminDiscoverDatabases},
};

// The three token-issuing rows name a permission, the redirect and cleanup rows none. For webmail
// the same string stands in kMailboxRefusals, where callerRecord checks it against the mailbox's
// own subscription, so change both together.
constexpr Method<PhpMyAdminHandler> kSignOnMethods[] = {
    {"GetSSOToken", &PhpMyAdminHandler::GetSSOToken, "perm_access_phpmyadmin"},
    {"PhpMyAdminRedirect", &PhpMyAdminHandler::PhpMyAdminRedirect},
    {"PhpMyAdminSSOCleanup", &PhpMyAdminHandler::PhpMyAdminSSOCleanup},
    {"GetAdminerSSOToken", &PhpMyAdminHandler::GetAdminerSSOToken, "perm_access_phpmyadmin"},
    {"AdminerRedirect", &PhpMyAdminHandler::AdminerRedirect},
    {"GetWebmailSSOToken", &PhpMyAdminHandler::GetWebmailSSOToken, "perm_access_webmail"},
    {"WebmailRedirect", &PhpMyAdminHandler::WebmailRedirect},
};

}  // namespace

// Dereferences area.services and its lifecycle unchecked, so both must be set before the call.
Status Register(const Area& area, Bindings& bindings) {
  auto databases = std::make_shared<DatabaseHandler>(*area.services, area.enc_key);
  if (auto st = bindings.bind("DatabaseHandler", databases, kDatabaseMethods); !st) return st;
  // Reached only once the database handler is bound, so a failure there leaves no sweeper started.
  auto sign_on = std::make_shared<PhpMyAdminHandler>(*area.services, area.enc_key,
                                                     area.cfg.PhpMyAdminURL);
  // In every mode, demo included: they only bound the token stores.
  sign_on->StartSweepers(*area.services->lifecycle);
  // The sweepers already run when this binding is tried, and its status is the result of the whole
  // registration.
  return bindings.bind("PhpMyAdminHandler", sign_on, kSignOnMethods);
}

}  // namespace zorvik::handlers::databases
