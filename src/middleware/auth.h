#pragma once
// Authentication of API requests (bearer token or X-API-Key) and the role
// gate behind it.

#include <memory>
#include <string>
#include <vector>

#include "http/handler.h"

namespace zorvik::db {
class Pool;
}

namespace zorvik::middleware {

// The database handle that Auth reads users, sessions and API keys through;
// published once at start-up.
void SetAPIKeyDB(std::shared_ptr<db::Pool> db);

http::HandlerFunc Auth(std::string jwt_secret);
http::HandlerFunc RequireRole(std::vector<std::string> roles);

}  // namespace zorvik::middleware
