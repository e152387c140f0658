#pragma once
// A body read ahead of its bind: whether it binds as T, without answering
// one that does not. The route binds it again through bindInto() later, in
// its own order of checks, and answers there.

#include <utility>

#include "handlers/common/answer.h"
#include "http/context.h"
#include "json/json.h"

namespace zorvik::handlers {

// False after answering a body that cannot be read; bound tells whether
// out holds the body.
template <class T>
[[nodiscard]] bool probeBody(http::Context& c, T& out, bool& bound) {
  bound = false;
  if (!c.load_body()) return false;
  auto r = json::bind<T>(c.request().body);
  if (!r) return true;
  out = std::move(*r);
  bound = true;
  return true;
}

}  // namespace zorvik::handlers
