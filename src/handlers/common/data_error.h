#pragma once
// Forms of answer() (handlers/common/answer.h) under their former names,
// until every caller uses it.

#include <string>
#include <string_view>

#include "handlers/common/answer.h"

namespace zorvik::handlers {

struct ErrorOnly {
  std::string error;
};

template <class T>
void respond_with_error(http::Context& c, int status, const T& data, std::string_view error,
                        std::string_view message = "") {
  answer(c, {status, error, message}, data);
}

}  // namespace zorvik::handlers
