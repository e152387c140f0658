#pragma once
// Failure answers of the system routes that carry exactly "error" and
// "message", without "data".

#include <string>

namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

void answer_plain(http::Context& c, int status, std::string error, std::string message);

}  // namespace zorvik::handlers
