#include "handlers/common/answer.h"

#include "http/context.h"

namespace zorvik::handlers {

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
