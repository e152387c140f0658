#pragma once
// Route table: one segment tree per method.
//
// Patterns are split at "/". A segment is literal text, ":name" (one
// non-empty segment) or, last only, "*name" (the rest of the path, at least
// the "/" after the preceding segment). A literal wins over a parameter,
// which wins over a catch-all; when a preferred branch fails further down,
// matching backs up and tries the next kind, so /a/b and /a/:x/c both work.
//
// Requests are matched on the raw (still percent-encoded) path split at "/"
// and each segment is decoded afterwards: an encoded "%2F" stays inside its
// segment, so a parameter can receive "a/b". A catch-all receives the
// decoded rest of the path including its leading "/".

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/no_block.h"
#include "http/handler.h"

namespace zorvik::http {

// Logs the first blocking call of a mark in builds without assertions.
void LogBlockingCall(const noblock::Mark& mark, std::string_view what);

struct Route {
  Route(std::string m, std::string p, HandlersChain h)
      : method(std::move(m)), path(std::move(p)), handlers(std::move(h)),
        guard(method + " " + path, &LogBlockingCall) {}

  std::string method;
  std::string path;  // the pattern as registered
  HandlersChain handlers;
  // Its whole chain neither blocks nor reads a body: the server runs it on
  // the I/O thread instead of handing it to the handler pool and back.
  bool never_blocks = false;
  // Its whole chain waits on nothing but the database: the server runs it
  // on a fiber of the I/O thread (see fiber.h).
  bool waits_on_db_only = false;
  // The largest body it takes, 0: the server's default. Unless the handler
  // takes the body piece by piece as it arrives (streams_body), the server
  // reads the body whole on its I/O thread before the chain runs, so no
  // handler thread waits for a slow client.
  uint64_t body_limit = 0;
  bool streams_body = false;
  // What the thread carries while the route runs on an I/O thread, where
  // nothing may block.
  noblock::Mark guard;
};

struct Param {
  std::string_view name;  // points into the router, which outlives requests
  std::string value;      // decoded
};
using Params = std::vector<Param>;

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Fails for a malformed pattern, a method+pattern registered before, a
  // parameter or catch-all whose name differs from the one already at that
  // position, or an empty handler list.
  Status add(std::string_view method, std::string_view path, HandlersChain handlers);

  // The route for a raw request path (percent-encoded, starting with "/"),
  // with its parameters appended to params; nullptr when nothing matches.
  // The path must have valid escapes (checked by the caller beforehand).
  const Route* find(std::string_view method, std::string_view raw_path, Params& params) const;

  const std::vector<std::unique_ptr<Route>>& routes() const { return routes_; }

  struct Node;  // tree node, private to router.cpp

 private:
  struct Tree;
  Node* tree_for(std::string_view method);
  const Node* tree_of(std::string_view method) const;

  std::vector<std::unique_ptr<Tree>> trees_;
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace zorvik::http
