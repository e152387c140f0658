/*
 * Turns nested route groups into flat handler chains and takes each request from its raw target to
 * a finished response. Registration walks from a group up to the engine, which is itself the root
 * group, and hands the joined path and chain to the router. For a request, placement() only looks
 * the route up to pick where it runs; dispatch() does its own lookup, fills the Context and runs
 * the chain through next_recovering(). Registration and the route marks change shared tables
 * without a lock, so they must be over before requests are served.
 */
#include "http/engine.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "http/url.h"
#include "base/first_loss.h"
#include "base/text.h"
#include "log/log.h"

namespace zorvik::http {

Group::Group(Engine* engine, Group* parent, std::string prefix, HandlersChain middleware)
    : engine_(engine),
      parent_(parent),
      prefix_(std::move(prefix)),
      middleware_(std::move(middleware)) {}

void Group::add_middleware(HandlerFunc mw) {
  middleware_.push_back(std::move(mw));
  // Only the root has no parent. Its middleware also heads the not-found chain, which is a
  // separate copy and goes stale unless rebuilt; a nested group's middleware has no part in it.
  if (parent_ == nullptr) engine_->rebuild_not_found();
}

// Joins with one slash at the seam: "/api/" and "users" give "/api/users", and the root's "/" is
// stripped to nothing before "/x" is added. An empty relative path returns the prefix untouched,
// while "/" under "/api" gives "/api/".
std::string Group::join(std::string_view relative) const {
  if (relative.empty()) return prefix_;
  std::string out = prefix_;
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (relative.front() != '/') out.push_back('/');
  out.append(relative);
  return out;
}

Group& Group::make_group(std::string_view prefix, HandlersChain middleware) {
  auto g = std::unique_ptr<Group>(new Group(engine_, this, join(prefix), std::move(middleware)));
  // The deque owns groups through pointers, so a Group keeps its address as more are added;
  // callers' references and the parent_ links of nested groups rely on that.
  engine_->groups_.push_back(std::move(g));
  return *engine_->groups_.back();
}

Status Group::try_handle(std::string_view method, std::string_view path, HandlersChain handlers) {
  // Checked before middleware is added, so a route with middleware but no handler of its own is
  // refused.
  if (handlers.empty())
    return fail("route " + std::string(method) + " " + join(path) + ": no handler");
  std::vector<const Group*> outer;
  // Collected innermost first, then read backwards: engine middleware A, group middleware B and
  // handler C make the chain A, B, C.
  for (const Group* g = this; g; g = g->parent_) outer.push_back(g);
  HandlersChain chain;
  for (auto it = outer.rbegin(); it != outer.rend(); ++it) {
    chain.insert(chain.end(), (*it)->middleware_.begin(), (*it)->middleware_.end());
  }
  chain.insert(chain.end(), std::make_move_iterator(handlers.begin()),
               std::make_move_iterator(handlers.end()));
  return engine_->router_.add(method, join(path), std::move(chain));
}

Group& Group::handle(std::string_view method, std::string_view path, HandlersChain handlers) {
  if (auto st = try_handle(method, path, std::move(handlers)); !st) {
    std::fprintf(stderr, "zorvik: bad route table: %s\n", st.error().message().c_str());
    std::fflush(stderr);
    std::abort();
  }
  return *this;
}

Group& Group::any(std::string_view path, HandlersChain handlers) {
  static constexpr std::string_view kMethods[] = {"GET",     "POST",   "PUT",     "PATCH", "HEAD",
                                                  "OPTIONS", "DELETE", "CONNECT", "TRACE"};
  // The handlers are copied for each method, since the next round still needs them.
  for (auto m : kMethods) handle(m, path, handlers);
  return *this;
}

// The base receives the engine's address before the engine's own members exist; the Group
// constructor may store it but must not use it.
Engine::Engine() : Group(this, nullptr, "/", {}) {}
Engine::~Engine() = default;

void Engine::rebuild_not_found() {
  not_found_chain_ = middleware_;
  not_found_chain_.insert(not_found_chain_.end(), no_route_.begin(), no_route_.end());
}

void report_panic(std::string_view what, const Context& c) {
  log::error("panic recovered", {{"error", what}, {"method", c.method()}, {"path", c.path()}});
}

namespace {

void bad_request(Response& res) {
  res.status = 400;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.body = "400 Bad Request";
  res.written = true;
  res.close = true;
}


}  // namespace

void next_recovering(Context& c) {
  try {
    c.next();
    return;
  } catch (const std::exception& e) {
    report_panic(e.what(), c);
  } catch (...) {
    report_panic("non-standard exception", c);
  }
  c.mark_panicked();
  if (!c.written()) c.abort_with_status(500);
  c.abort();
}

namespace {
// Compares the path as text with the registered one, so the full pattern is needed: "/sites/:id"
// is found, "/sites/7" is not.
Status mark(const Router& router, std::string_view method, std::string_view path,
            bool Route::*flag) {
  for (const auto& r : router.routes()) {
    if (r->method == method && r->path == path) {
      (*r).*flag = true;
      return {};
    }
  }
  return fail("route " + std::string(method) + " " + std::string(path) + ": not registered");
}
}  // namespace

Status Engine::never_blocks(std::string_view method, std::string_view path) {
  return mark(router_, method, path, &Route::never_blocks);
}

Status Engine::waits_on_db_only(std::string_view method, std::string_view path) {
  return mark(router_, method, path, &Route::waits_on_db_only);
}

Status Engine::takes_body(std::string_view method, std::string_view path, uint64_t limit,
                          bool streamed) {
  for (const auto& r : router_.routes()) {
    if (r->method == method && r->path == path) {
      r->body_limit = limit;
      r->streams_body = streamed;
      return {};
    }
  }
  return fail("route " + std::string(method) + " " + std::string(path) + ": not registered");
}

namespace {
bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool escapes_valid(std::string_view path) {
  for (size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', i + 1)) {
    // For "/a%2", i is 2 and i + 2 equals the size 4, so the cut-off escape is refused before
    // either digit is read.
    if (i + 2 >= path.size() || !hex_digit(path[i + 1]) || !hex_digit(path[i + 2])) return false;
  }
  return true;
}
}  // namespace

Engine::Placement Engine::placement(const Request& req, const Route** found) const {
  // Cleared first, so the early returns below leave the caller with nullptr rather than an old
  // route.
  if (found) *found = nullptr;
  std::string_view target = req.target;
  if (!target.starts_with('/')) return Placement::kPool;
  const std::string_view raw_path = target.substr(0, target.find_first_of("?#"));
  // A path with escapes still finds its route (for its body limit), but
  // runs on the pool: dispatch answers a malformed one.
  const bool plain = raw_path.find('%') == std::string_view::npos;
  if (!plain && !escapes_valid(raw_path)) return Placement::kPool;
  Params params;
  const Route* route = router_.find(req.method, raw_path, params);
  if (found) *found = route;
  if (!route || !plain) return Placement::kPool;
  // never_blocks is tested first and wins when a route carries both marks.
  if (route->never_blocks) return Placement::kInline;
  if (route->waits_on_db_only) return Placement::kFiber;
  return Placement::kPool;
}

Response Engine::dispatch(Request& req) const {
  if (req.id.empty()) req.id = log::NewRequestId();
  log::RequestScope scope(req.id);
  // A request stops at its first lost connection.
  FirstLoss loss;
  LossScope loss_scope(&loss);
  Response res;
  std::string_view target = req.target;
  if (target == "*") {
    // "OPTIONS *" asks about the server as a whole.
    if (req.method != "OPTIONS")
      bad_request(res);
    else
      res.written = true;
    return res;
  }
  // Absolute form (proxies): keep the path and query only.
  if (!target.starts_with('/')) {
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos) {
      bad_request(res);
      return res;
    }
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // The fragment goes before the query is split off, so "/a#b?c" is path "/a" with no query.
  target = target.substr(0, target.find('#'));
  auto qmark = target.find('?');
  std::string_view raw_path = target.substr(0, qmark);
  std::string_view raw_query =
      qmark == std::string_view::npos ? std::string_view{} : target.substr(qmark + 1);
  if (raw_path.empty()) raw_path = "/";

  Context c(req, res);
  // Handlers see the decoded path, but the router gets the raw one, so "%2F" is not turned into a
  // separator before the lookup.
  auto decoded = percent_decode(raw_path);
  if (!decoded) {
    bad_request(res);
    return res;
  }
  c.path_ = std::move(*decoded);
  c.raw_path_ = std::string(raw_path);
  c.raw_query_ = std::string(raw_query);

  if (const Route* route = router_.find(req.method, raw_path, c.params_)) {
    c.route_ = route;
    c.handlers_ = &route->handlers;
    next_recovering(c);
    res.written = true;
    return res;
  }

  // Trailing-slash redirect, answered before any middleware.
  if (req.method != "CONNECT" && raw_path != "/") {
    std::string other(raw_path);
    if (other.back() == '/')
      other.pop_back();
    else
      other.push_back('/');
    Params ignored;
    // "//host" would leave the site.
    if (!other.starts_with("//") && router_.find(req.method, other, ignored)) {
      // 307 makes the client repeat the same method and body; a 301 may be followed with GET,
      // which is harmless only for GET.
      int code = req.method == "GET" ? 301 : 307;
      std::string location = other;
      if (!raw_query.empty()) location.append("?").append(raw_query);
      res.status = code;
      res.headers.set("Location", location);
      if (req.method == "GET" || req.method == "HEAD")
        res.headers.set("Content-Type", "text/html; charset=utf-8");
      if (req.method == "GET") {
        res.body = "<a href=\"" + text::escape_html(location) + "\">" + std::string(status_text(code)) +
                   "</a>.\n\n";
      }
      res.written = true;
      return res;
    }
  }

  // Set before the chain so that a handler can replace it. The default text is added only if
  // nothing was written and the status is still 404; a handler that merely sets 204 keeps its
  // empty body.
  res.status = 404;
  c.handlers_ = &not_found_chain_;
  next_recovering(c);
  if (!res.written && res.status == 404) {
    res.headers.set("Content-Type", "text/plain");
    res.body = "404 page not found";
  }
  res.written = true;
  return res;
}

}  // namespace zorvik::http
