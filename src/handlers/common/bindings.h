#pragma once
// Handlers attached to route table entries by handler type and method
// name. Each area binds its own entries in its Register; the route table
// (app) puts every entry on its group and answers 501 for one left unbound.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "http/handler.h"

namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

// One table entry's method of handler type H.
template <class H>
struct Method {
  std::string_view name;
  void (H::*fn)(http::Context&);
};

// A thin entry: the shared method of H with the entry's fixed argument
// ("admin", "customer").
template <class H, class Arg>
struct Thin {
  std::string_view name;
  void (H::*fn)(http::Context&, Arg);
  Arg arg;
};

// One binding serves every entry that names the pair (a method may answer
// a user path and an administrator path).
class Bindings {
 public:
  struct Binding {
    std::string type;
    std::string name;
    http::HandlerFunc handler;
  };

  // Fails when the pair is bound already or the handler is empty.
  Status bind(std::string_view type, std::string_view name, http::HandlerFunc handler);

  // Every method of the list on the one handler object.
  template <class H, size_t N>
  Status bind(std::string_view type, std::shared_ptr<H> h, const Method<H> (&methods)[N]) {
    for (const auto& m : methods) {
      auto st = bind(type, m.name, [h, fn = m.fn](http::Context& c) { (h.get()->*fn)(c); });
      if (!st) return st;
    }
    return {};
  }
  template <class H, class Arg, size_t N>
  Status bind(std::string_view type, std::shared_ptr<H> h, const Thin<H, Arg> (&thin)[N]) {
    for (const auto& t : thin) {
      auto st = bind(type, t.name,
                     [h, fn = t.fn, arg = t.arg](http::Context& c) { (h.get()->*fn)(c, arg); });
      if (!st) return st;
    }
    return {};
  }

  // nullptr when the pair is unbound.
  const http::HandlerFunc* find(std::string_view type, std::string_view name) const;
  size_t size() const { return bindings_.size(); }
  const std::map<std::string, Binding, std::less<>>& all() const { return bindings_; }

  // "Type.Name", or the name alone for a function without a type.
  static std::string pair_name(std::string_view type, std::string_view name);

 private:
  std::map<std::string, Binding, std::less<>> bindings_;  // key pair_name
};

}  // namespace zorvik::handlers
