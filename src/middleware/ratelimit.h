#pragma once
// Requests per window and client address.

#include <memory>

#include "http/handler.h"

namespace zorvik::db {
class Pool;
}

namespace zorvik::middleware {

http::HandlerFunc RateLimit(std::shared_ptr<db::Pool> db);

}  // namespace zorvik::middleware
