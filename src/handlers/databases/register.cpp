#include "handlers/databases/register.h"

#include "handlers/databases/database_handler.h"
#include "services/services.h"

namespace zorvik::handlers::databases {

namespace {

constexpr Method<DatabaseHandler> kDatabaseMethods[] = {
    {"AdminCreate", &DatabaseHandler::AdminCreate},
    {"CustomerCreate", &DatabaseHandler::CustomerCreate},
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

}  // namespace

Status Register(const Area& area, Bindings& bindings) {
  auto databases = std::make_shared<DatabaseHandler>(*area.services, area.enc_key);
  return bindings.bind("DatabaseHandler", databases, kDatabaseMethods);
}

}  // namespace zorvik::handlers::databases
