#pragma once
// Handlers attached to route table entries by handler type and method
// name. Each area binds its own entries in its Register; the route table
// (app) puts every entry on its group and answers 501 for one left unbound.

#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "http/handler.h"

namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

// A table entry's name with the place in the source that names it. Taken
// from the string literal of each entry, so every entry of a table has its
// own line (a default member initialiser would give the table's last line).
struct EntryName {
  std::string_view text;
  std::source_location where;
  constexpr EntryName(const char* t,
                      std::source_location w = std::source_location::current())
      : text(t), where(w) {}
  constexpr EntryName(std::string_view t,
                      std::source_location w = std::source_location::current())
      : text(t), where(w) {}
};

// One table entry's method of handler type H.
template <class H>
struct Method {
  EntryName name;
  void (H::*fn)(http::Context&);
  // The package flag the method gates on, on its object's subscription.
  std::string_view gate = {};
};

// A thin entry: the shared method of H with the entry's fixed argument
// ("admin", "customer").
template <class H, class Arg>
struct Thin {
  EntryName name;
  void (H::*fn)(http::Context&, Arg);
  Arg arg;
  std::string_view gate = {};  // as Method's
};

// One binding serves every entry that names the pair (a method may answer
// a user path and an administrator path).
class Bindings {
 public:
  struct Binding {
    std::string type;
    std::string name;
    http::HandlerFunc handler;
    // The table entry or the bind call that names the method.
    std::source_location where;
    // The package flag a customer route gates on, on its object's own
    // subscription; empty for an ungated route.
    std::string gate = {};
  };

  // Fails when the pair is bound already or the handler is empty. The
  // binding's place is that of the name's string literal.
  Status bind(std::string_view type, EntryName name, http::HandlerFunc handler,
              std::string_view gate = {});

  // Every method of the list on the one handler object.
  template <class H, size_t N>
  Status bind(std::string_view type, std::shared_ptr<H> h, const Method<H> (&methods)[N]) {
    for (const auto& m : methods) {
      auto st = bind(
          type, m.name, [h, fn = m.fn](http::Context& c) { (h.get()->*fn)(c); }, m.gate);
      if (!st) return st;
    }
    return {};
  }
  template <class H, class Arg, size_t N>
  Status bind(std::string_view type, std::shared_ptr<H> h, const Thin<H, Arg> (&thin)[N]) {
    for (const auto& t : thin) {
      auto st = bind(
          type, t.name, [h, fn = t.fn, arg = t.arg](http::Context& c) { (h.get()->*fn)(c, arg); },
          t.gate);
      if (!st) return st;
    }
    return {};
  }

  // nullptr when the pair is unbound.
  const http::HandlerFunc* find(std::string_view type, std::string_view name) const;
  const Binding* binding(std::string_view type, std::string_view name) const;
  size_t size() const { return bindings_.size(); }
  const std::map<std::string, Binding, std::less<>>& all() const { return bindings_; }

  // "Type.Name", or the name alone for a function without a type.
  static std::string pair_name(std::string_view type, std::string_view name);

 private:
  std::map<std::string, Binding, std::less<>> bindings_;  // key pair_name
};

}  // namespace zorvik::handlers
