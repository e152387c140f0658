#include "handlers/common/answer.h"

#include <boost/describe.hpp>

#include <utility>

#include "http/context.h"
#include "json/json.h"

namespace zorvik::handlers {

namespace {

struct plainError {
  std::string error;
  std::string message;
};
BOOST_DESCRIBE_STRUCT(plainError, (), (error, message))

}  // namespace

void answer_plain(http::Context& c, int status, std::string error, std::string message) {
  c.json(status, plainError{std::move(error), std::move(message)});
}

void answer(http::Context& c, const Answer& a) { c.fail(a.status, a.error, a.message); }

void answer_error(http::Context& c, const Error& e, const OnError& on,
                  std::initializer_list<log::Attr> extra) {
  if (on.not_found && e.is(ErrorKind::kNotFound)) {
    answer(c, *on.not_found);
    return;
  }
  const log::Attr err("error", e), method("method", c.method()), path("path", c.path());
  const log::Attr* x = extra.begin();
  switch (extra.size()) {
    case 0:
      log::error(on.log, {err, method, path});
      break;
    case 1:
      log::error(on.log, {err, method, path, x[0]});
      break;
    case 2:
      log::error(on.log, {err, method, path, x[0], x[1]});
      break;
    default:
      log::error(on.log, {err, method, path, x[0], x[1], x[2]});
      break;
  }
  answer(c, on.internal);
}

}  // namespace zorvik::handlers
