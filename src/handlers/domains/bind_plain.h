#pragma once
// The DNS routes' body binding: a refusal answers 400 with the binder's
// text and "Bad Request", without a "data" key.

#include <optional>
#include <utility>

#include "handlers/common/answer.h"
#include "http/context.h"
#include "json/json.h"

namespace zorvik::handlers {

template <class T>
std::optional<T> bindPlain(http::Context& c) {
  if (!c.load_body()) return std::nullopt;
  auto r = json::bind<T>(c.body());
  if (!r) {
    answer_plain(c, 400, r.error().message(), "Bad Request");
    return std::nullopt;
  }
  return std::move(*r);
}

}  // namespace zorvik::handlers
