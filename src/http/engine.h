#pragma once
// Route groups and the request dispatcher.
//
//   http::Engine engine;
//   engine.use(http::Recovery(), http::RequestLog());
//   auto& api = engine.group("/api/v1", auth);
//   api.GET("/sites/:id", [](http::Context& c) { ... });
//
// A route's chain is fixed when the route is registered: the middleware of
// its enclosing groups, outermost first, then the handlers given with it.
// Middleware added to a group later only reaches routes registered later.
//
// Registration errors (same method and path twice, a parameter named
// differently from one already at that position, a catch-all not at the
// end, ...) are programming errors: handle() and the method helpers print
// the reason and abort the program, so a bad route table stops start-up.
// try_handle() returns the same error as a value.

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "http/context.h"
#include "http/handler.h"
#include "http/message.h"
#include "http/router.h"

namespace zorvik::http {

class Engine;

class Group {
 public:
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  template <class... H>
  Group& use(H&&... mw) {
    (add_middleware(HandlerFunc(std::forward<H>(mw))), ...);
    return *this;
  }

  // A nested group; prefix is relative to this group's.
  template <class... H>
  Group& group(std::string_view prefix, H&&... mw) {
    return make_group(prefix, HandlersChain{HandlerFunc(std::forward<H>(mw))...});
  }

  Status try_handle(std::string_view method, std::string_view path, HandlersChain handlers);
  // Aborts the program on a registration error.
  Group& handle(std::string_view method, std::string_view path, HandlersChain handlers);

  template <class... H>
  Group& GET(std::string_view path, H&&... h) {
    return handle("GET", path, HandlersChain{HandlerFunc(std::forward<H>(h))...});
  }
  template <class... H>
  Group& POST(std::string_view path, H&&... h) {
    return handle("POST", path, HandlersChain{HandlerFunc(std::forward<H>(h))...});
  }
  template <class... H>
  Group& PUT(std::string_view path, H&&... h) {
    return handle("PUT", path, HandlersChain{HandlerFunc(std::forward<H>(h))...});
  }
  template <class... H>
  Group& PATCH(std::string_view path, H&&... h) {
    return handle("PATCH", path, HandlersChain{HandlerFunc(std::forward<H>(h))...});
  }
  template <class... H>
  Group& DELETE(std::string_view path, H&&... h) {
    return handle("DELETE", path, HandlersChain{HandlerFunc(std::forward<H>(h))...});
  }
  template <class... H>
  Group& HEAD(std::string_view path, H&&... h) {
    return handle("HEAD", path, HandlersChain{HandlerFunc(std::forward<H>(h))...});
  }
  template <class... H>
  Group& OPTIONS(std::string_view path, H&&... h) {
    return handle("OPTIONS", path, HandlersChain{HandlerFunc(std::forward<H>(h))...});
  }
  // GET, POST, PUT, PATCH, HEAD, OPTIONS, DELETE, CONNECT and TRACE.
  template <class... H>
  Group& Any(std::string_view path, H&&... h) {
    return any(path, HandlersChain{HandlerFunc(std::forward<H>(h))...});
  }

  const std::string& prefix() const { return prefix_; }

 protected:
  Group(Engine* engine, Group* parent, std::string prefix, HandlersChain middleware);

 private:
  friend class Engine;

  void add_middleware(HandlerFunc mw);
  Group& make_group(std::string_view prefix, HandlersChain middleware);
  Group& any(std::string_view path, HandlersChain handlers);
  std::string join(std::string_view relative) const;

  Engine* engine_;
  Group* parent_;
  std::string prefix_;
  HandlersChain middleware_;
};

class Engine : public Group {
 public:
  Engine();
  ~Engine();

  // Handlers for requests that match no route; they run after the engine
  // middleware. When they write nothing the answer is 404
  // "404 page not found" (text/plain).
  template <class... H>
  Engine& no_route(H&&... h) {
    no_route_ = HandlersChain{HandlerFunc(std::forward<H>(h))...};
    rebuild_not_found();
    return *this;
  }

  // Marks a registered route as one whose whole chain (engine middleware
  // included) never blocks and reads no body; the server then runs it on
  // its I/O thread. Fails for a route that is not registered.
  Status never_blocks(std::string_view method, std::string_view path);
  // Marks a registered route whose whole chain waits on nothing but the
  // database (see fiber.h) and reads no body; the server then runs it on a
  // fiber of its I/O thread. Fails for a route that is not registered.
  Status waits_on_db_only(std::string_view method, std::string_view path);

  // Declares the largest body a registered route takes (0: the server's
  // default) and whether its handler reads the body piece by piece as it
  // arrives (uploads passed on or spooled): such a body is left to the
  // handler, which runs on a fiber of the I/O thread and hands what may
  // block to a handler thread (Context::run_blocking); any other is read
  // whole before the chain runs, or, above the default, right before the
  // route's last handler. Fails for a route that is not registered.
  Status takes_body(std::string_view method, std::string_view path, uint64_t limit,
                    bool streamed);

  // Where the server runs a request: handed to the handler pool, right on
  // the I/O thread, or on a fiber there; route, when given, is set to the
  // route found (nullptr: none, or a path with a malformed escape).
  enum class Placement { kPool, kInline, kFiber };
  Placement placement(const Request& req, const Route** route = nullptr) const;

  // Runs one request through routing and the chain. Never throws: an
  // exception escaping the chain becomes a 500. Safe to call from many
  // threads once the routes are registered.
  Response dispatch(Request& req) const;

  const Router& router() const { return router_; }

 private:
  friend class Group;
  void rebuild_not_found();

  Router router_;
  std::deque<std::unique_ptr<Group>> groups_;
  HandlersChain no_route_;
  HandlersChain not_found_chain_;  // engine middleware + no_route_
};

// Runs the rest of the chain; an exception thrown there is reported, the
// request is marked as panicked and answered 500 unless already written.
void next_recovering(Context& c);

// Logs error "panic recovered" with the exception text, method and path.
void report_panic(std::string_view what, const Context& c);

}  // namespace zorvik::http
