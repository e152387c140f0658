#pragma once

#include <functional>
#include <vector>

namespace zorvik::http {

class Context;

// A handler or a middleware; a middleware calls c.next() to run the rest of
// the chain and may act before and after it.
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

}  // namespace zorvik::http
