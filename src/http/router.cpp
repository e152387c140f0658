/*
 * Stores routes in a tree of path segments and finds the one that fits a request. Registration
 * checks the pattern's syntax first, then walks the tree, adding the nodes it lacks, and leaves a
 * plain pointer to the route at the end of the walk; the route list owns the object. Lookup cuts
 * the raw path into decoded segments and descends the same tree recursively, collecting parameters
 * and taking them back when a branch fails. Results point into nodes and routes, so they are valid
 * only as long as the router.
 */
#include "http/router.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <utility>

#include "http/url.h"
#include "log/log.h"

namespace zorvik::http {

// For a route's own guard the mark's name is method and pattern, such as "GET /a/:x".
void LogBlockingCall(const noblock::Mark& mark, std::string_view what) {
  log::error("blocking call on an I/O thread", {{"route", mark.name()}, {"call", what}});
}

// One position in the patterns of a method. There is room for a single parameter child and a
// single catch-all, which is why add() refuses a second name at the same position.
struct Router::Node {
  // Sorted by text, for binary search.
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::string catch_all_name;
  const Route* catch_all = nullptr;
  // Null on a node that is only the way to longer patterns.
  const Route* route = nullptr;

  const Node* find_static(std::string_view seg) const {
    auto it = std::lower_bound(statics.begin(), statics.end(), seg,
                               [](const auto& e, std::string_view s) { return e.first < s; });
    if (it == statics.end() || it->first != seg) return nullptr;
    return it->second.get();
  }

  Node* static_child(std::string_view seg) {
    auto it = std::lower_bound(statics.begin(), statics.end(), seg,
                               [](const auto& e, std::string_view s) { return e.first < s; });
    if (it != statics.end() && it->first == seg) return it->second.get();
    // Inserting at the lower bound keeps the order the search relies on. The vector may move its
    // entries, but the nodes stay where they are on the heap.
    it = statics.emplace(it, std::string(seg), std::make_unique<Node>());
    return it->second.get();
  }
};

struct Router::Tree {
  std::string method;
  Node root;
};

Router::Router() = default;
Router::~Router() = default;

namespace {

// Needs a non-empty path, which add() has checked. "/" gives one empty segment and "/a/" gives "a"
// and "", so a trailing slash makes a different pattern.
std::vector<std::string_view> split_pattern(std::string_view path) {
  std::vector<std::string_view> segs;
  std::string_view rest = path.substr(1);
  for (;;) {
    auto slash = rest.find('/');
    segs.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return segs;
}

bool has_wildcard_char(std::string_view s) {
  return s.find_first_of(":*") != std::string_view::npos;
}

// One request segment: decoded text plus where its raw form starts.
struct Seg {
  std::string_view text;
  size_t offset;
};
using Segs = boost::container::small_vector<Seg, 16>;

const Route* match(const Router::Node& node, const Segs& segs, size_t i, std::string_view raw_path,
                   Params& params);

}  // namespace

Router::Node* Router::tree_for(std::string_view method) {
  for (auto& t : trees_) {
    if (t->method == method) return &t->root;
  }
  trees_.push_back(std::make_unique<Tree>());
  trees_.back()->method = std::string(method);
  return &trees_.back()->root;
}

// Unlike tree_for(), makes no tree for an unknown method, so requests cannot grow the table.
const Router::Node* Router::tree_of(std::string_view method) const {
  for (const auto& t : trees_) {
    if (t->method == method) return &t->root;
  }
  return nullptr;
}

Status Router::add(std::string_view method, std::string_view path, HandlersChain handlers) {
  std::string where = "route " + std::string(method) + " " + std::string(path);
  if (method.empty()) return fail(where + ": empty method");
  if (path.empty() || path[0] != '/') return fail(where + ": path must begin with \"/\"");
  if (handlers.empty()) return fail(where + ": no handler");
  for (const auto& h : handlers) {
    if (!h) return fail(where + ": empty handler");
  }

  auto segs = split_pattern(path);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    if (s.starts_with(':') || s.starts_with('*')) {
      if (s.size() == 1) return fail(where + ": wildcard \"" + std::string(s) + "\" needs a name");
      if (has_wildcard_char(s.substr(1)))
        return fail(where + ": only one wildcard per segment in \"" + std::string(s) + "\"");
      if (s[0] == '*' && i + 1 != segs.size())
        return fail(where + ": catch-all \"" + std::string(s) + "\" must be the last segment");
    } else if (has_wildcard_char(s)) {
      return fail(where + ": wildcard must begin a segment in \"" + std::string(s) + "\"");
    }
  }

  // Nodes met along the way exist already; once a new node is made, none of
  // the checks below can fail any more, so an error leaves no stray state.
  Node* node = tree_for(method);
  auto route =
      std::make_unique<Route>(std::string(method), std::string(path), std::move(handlers));
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    if (s.starts_with(':')) {
      std::string_view name = s.substr(1);
      if (node->param && node->param_name != name)
        return fail(where + ": parameter :" + std::string(name) +
                    " conflicts with :" + node->param_name + " registered at the same position");
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = std::string(name);
      }
      node = node->param.get();
    } else if (s.starts_with('*')) {
      std::string_view name = s.substr(1);
      if (node->catch_all) {
        if (node->catch_all_name != name)
          return fail(where + ": catch-all *" + std::string(name) + " conflicts with *" +
                      node->catch_all_name + " registered at the same position");
        return fail(where + ": already registered");
      }
      // The raw pointer stays good after the move below, which hands over ownership but leaves the
      // Route in place.
      node->catch_all = route.get();
      node->catch_all_name = std::string(name);
      routes_.push_back(std::move(route));
      return {};
    } else {
      node = node->static_child(s);
    }
  }
  if (node->route) return fail(where + ": already registered");
  node->route = route.get();
  routes_.push_back(std::move(route));
  return {};
}

namespace {

const Route* match(const Router::Node& node, const Segs& segs, size_t i, std::string_view raw_path,
                   Params& params) {
  // May be null when the path ends at an inner node; the caller then tries its next kind of child.
  if (i == segs.size()) return node.route;
  const Seg& seg = segs[i];
  if (const auto* child = node.find_static(seg.text)) {
    if (const Route* r = match(*child, segs, i + 1, raw_path, params)) return r;
  }
  if (node.param && !seg.text.empty()) {
    params.push_back(Param{node.param_name, std::string(seg.text)});
    if (const Route* r = match(*node.param, segs, i + 1, raw_path, params)) return r;
    // Deeper calls that failed have removed their own entries, so the last one is this segment's.
    params.pop_back();
  }
  if (node.catch_all) {
    // The rest starts at the "/" in front of this segment.
    std::string value;
    if (!percent_decode_append(raw_path.substr(seg.offset - 1), value)) return nullptr;
    params.push_back(Param{node.catch_all_name, std::move(value)});
    return node.catch_all;
  }
  return nullptr;
}

}  // namespace

const Route* Router::find(std::string_view method, std::string_view raw_path,
                          Params& params) const {
  const Node* root = tree_of(method);
  if (!root || raw_path.empty() || raw_path[0] != '/') return nullptr;

  Segs segs;
  std::string decoded;  // holds decoded segments; reserved so views stay valid
  size_t start = 1;
  for (;;) {
    size_t slash = raw_path.find('/', start);
    size_t end = slash == std::string_view::npos ? raw_path.size() : slash;
    std::string_view raw = raw_path.substr(start, end - start);
    if (raw.find('%') == std::string_view::npos) {
      segs.push_back(Seg{raw, start});
    } else {
      // Happens at most once, while decoded is still empty. Decoding never lengthens text, so
      // later appends fit and the views in segs are not left dangling.
      if (decoded.capacity() < raw_path.size()) decoded.reserve(raw_path.size());
      size_t from = decoded.size();
      if (!percent_decode_append(raw, decoded)) return nullptr;
      segs.push_back(Seg{std::string_view(decoded).substr(from), start});
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Entries the caller already had in params survive a failed lookup.
  size_t keep = params.size();
  const Route* r = match(*root, segs, 0, raw_path, params);
  if (!r) params.resize(keep);
  return r;
}

}  // namespace zorvik::http
