#pragma once
// The administrator IP allow-list.

#include <memory>

#include "http/handler.h"

namespace zorvik::db {
class Pool;
}

namespace zorvik::middleware {

http::HandlerFunc IPWhitelist(std::shared_ptr<db::Pool> db);

}  // namespace zorvik::middleware
