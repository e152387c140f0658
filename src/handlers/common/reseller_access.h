#pragma once
// Whether the calling reseller may touch a subscription: the one check of
// every reseller route on a subscription (plans, traffic).

#include <cstdint>

namespace zorvik::db {
class Executor;
}
namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

// True when the caller is a reseller and the subscription belongs to one of
// its customers; otherwise the answer (401, 403 "not a reseller", 404, 403
// "not your customer") is written.
bool resellerOwnsSub(http::Context& c, db::Executor& db, uint64_t subscription_id);

}  // namespace zorvik::handlers
