/*
 * Turns the route lists into registrations on the HTTP engine and prints the same lists as text
 * reports. RegisterEngineRoutes has to run before RegisterRouteTable, which checks that a bound
 * engine route is already there with its real handler. RegisterRouteTable checks guards and
 * bindings first, then builds the groups, lets register_entry put the entries into the group of
 * their chain, and last passes body limits and database-only marks to the engine. Handlers are
 * looked up in Bindings while a route is registered, so a binding added later does not change what
 * that route answers. The reports read just the lists and Bindings and need no engine.
 */
#include "app/route_table.h"

#include <algorithm>
#include <set>
#include <source_location>

#include "http/context.h"
#include "http/engine.h"

namespace zorvik::app {

namespace {

// Route paths are written without this prefix. The API group adds it on registration, but calls
// made on the engine itself, such as takes_body, must put it in front themselves.
constexpr std::string_view kApiPrefix = "/api/v1";

// The groups behind Auth + MaintenanceMode whose routes carry no middleware
// of their own.
constexpr std::string_view kAuthGroups[] = {
    "/notifications/inbox",
    "/auth/api-keys",
    "/auth/sessions",
    "/sites",
    "/domains",
    "/domain-aliases",
    "/subdomains",
    "/databases",
    "/ftp",
    "/email",
    "/cron",
    "/backup",
    "/dns",
    "/protected-dirs",
    "/error-documents",
    "/web-stats",
    "/wordpress",
    "/wp-import",
    "/joomla",
    "/filemanager/sites/:site_id",
};

// What an entry with method "Any" expands to in add(), one registration per method.
constexpr std::string_view kAnyMethods[] = {"GET",     "POST",   "PUT",     "PATCH", "HEAD",
                                            "OPTIONS", "DELETE", "CONNECT", "TRACE"};

// Whether path lies at or below prefix, segment by segment.
bool under(std::string_view path, std::string_view prefix) {
  // The character after the prefix decides: "/sites/:id" lies below "/sites", "/sitesx" does not.
  // Reading it is in range, because a path that starts with the prefix and differs in size is
  // longer.
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// Names an entry in error messages, for example "GET /sites/:id (SiteHandler.Get)", or with the
// bare function name when the type is empty. The path is the one in the table, without the API
// prefix.
std::string describe(const Route& r) {
  std::string s(r.method);
  s.append(" ").append(r.path).append(" (");
  if (!r.type.empty()) s.append(r.type).append(".");
  s.append(r.name).append(")");
  return s;
}

// The comparison is exact, so "get" is refused. HEAD, OPTIONS, CONNECT and TRACE cannot be named
// by an entry and are reached through "Any" alone.
bool valid_method(std::string_view m) {
  for (auto x : {"GET", "POST", "PUT", "PATCH", "DELETE", "Any"})
    if (m == x) return true;
  return false;
}

// The handler at the end of an entry's chain.
http::HandlerFunc terminal(const Route& r, const Bindings& bindings) {
  // A missing binding is no error here: NotImplemented takes the place of the handler, so the
  // route exists and its chain still runs. The two targets of a dispatcher are filled in
  // separately, so one may work while the other answers 501.
  const http::HandlerFunc* main = bindings.find(r.type, r.name);
  http::HandlerFunc primary = main ? *main : http::HandlerFunc(NotImplemented);
  if (r.alt_name.empty()) return primary;
  const http::HandlerFunc* alt = bindings.find(r.alt_type, r.alt_name);
  http::HandlerFunc secondary = alt ? *alt : http::HandlerFunc(NotImplemented);
  // The extension route: GET of exactly "/status" is the extension's own
  // status, everything else goes to the extension.
  return [primary = std::move(primary), secondary = std::move(secondary)](http::Context& c) {
    // Both conditions must hold: a POST to "/status" or a GET of "/status/x" goes to the second
    // target. The value compared starts with a slash.
    if (c.method() == "GET" && c.param("path") == "/status")
      primary(c);
    else
      secondary(c);
  };
}

Status add(http::Group& g, const Route& r, std::string_view relative, http::HandlersChain chain) {
  if (r.method != "Any") return g.try_handle(r.method, relative, std::move(chain));
  // The chain is passed without a move because the next method needs it again. The first refusal
  // ends the loop, and the methods before it stay registered.
  for (auto m : kAnyMethods)
    if (auto st = g.try_handle(m, relative, chain); !st) return st;
  return {};
}

// The groups register_entry chooses from, created once by make_groups. The pointers refer to
// groups obtained from the engine, so this struct is used only while the engine is being filled.
struct Groups {
  http::Group* api;
  http::Group* setup;
  http::Group* setup_recovery;
  http::Group* auth;
  http::Group* webhooks;
  http::Group* admin;
  http::Group* reseller;
  std::vector<std::pair<std::string_view, http::Group*>> authed;  // kAuthGroups
};

Groups make_groups(http::Engine& engine, const Guards& g) {
  Groups out{};
  // The API group's three run first on every route; they are in place before
  // the first route so that every sub-group inherits them.
  out.api = &engine.group(kApiPrefix, g.rate_limit, g.demo_guard, g.demo_analytics);
  out.setup = &out.api->group("/setup");
  // SetupGuard belongs to the group here, so it runs before the maintenance mode that
  // register_entry adds to the entry's own chain.
  out.setup_recovery = &out.api->group("/setup/recovery", g.setup_guard);
  out.auth = &out.api->group("/auth");
  // Maintenance mode stands right behind Auth so that it sees the claims,
  // and before the role gate.
  out.admin = &out.api->group("/admin", g.ip_whitelist, g.auth, g.maintenance, g.require_admin);
  out.reseller = &out.api->group("/reseller", g.auth, g.maintenance, g.require_reseller);
  for (auto prefix : kAuthGroups) {
    http::Group* parent = out.api;
    std::string_view relative = prefix;
    // "/auth/sessions" becomes "/sessions" below the auth group, since "/auth" is five characters
    // long. Keeping the full prefix would repeat "/auth" in the path.
    if (under(prefix, "/auth")) {
      parent = out.auth;
      relative = prefix.substr(5);
    }
    // The full prefix is stored, not the relative one, because register_entry compares it with
    // whole table paths.
    out.authed.emplace_back(prefix, &parent->group(relative, g.auth, g.maintenance));
  }
  out.webhooks = &out.auth->group("/webhooks", g.auth, g.maintenance, g.require_admin_or_reseller);
  return out;
}

// Finds an empty guard before a route is registered and names it. Otherwise the gap would show
// only once a request reached the empty function.
Status check_guards(const Guards& g) {
  const std::pair<const char*, const http::HandlerFunc*> all[] = {
      {"rate_limit", &g.rate_limit},
      {"demo_guard", &g.demo_guard},
      {"demo_analytics", &g.demo_analytics},
      {"auth", &g.auth},
      {"maintenance", &g.maintenance},
      {"ip_whitelist", &g.ip_whitelist},
      {"require_admin", &g.require_admin},
      {"require_reseller", &g.require_reseller},
      {"require_admin_or_reseller", &g.require_admin_or_reseller},
      {"setup_guard", &g.setup_guard},
  };
  // The table holds pointers, so the guards are tested in place and not copied.
  for (auto& [name, f] : all)
    if (!*f) return fail(std::string("route table: middleware ") + name + " is missing");
  return {};
}

// Puts one entry into the router: checks it, picks group and remaining path by its chain, then
// adds the middleware the group does not bring and the handler. The path must fit the chain, so an
// entry marked with the wrong chain stops registration instead of being served behind the wrong
// guards.
Status register_entry(const Groups& gr, const Guards& g, const Bindings& bindings, const Route& r) {
  auto bad = [&](std::string_view why) {
    return fail("route table: " + describe(r) + ": " + std::string(why));
  };
  // These checks come first because the later ones build on them: front() needs a non-empty path,
  // and the prefix comparisons expect a leading slash.
  if (!valid_method(r.method)) return bad("unknown method");
  if (r.path.empty() || r.path.front() != '/') return bad("path must start with \"/\"");
  if (r.name.empty()) return bad("no handler name");
  const std::string_view p = r.path;
  // Only the administrator and reseller chains may serve their areas.
  if (r.chain != Chain::kAdmin && under(p, "/admin"))
    return bad("path needs the administrator chain");
  if (r.chain != Chain::kReseller && under(p, "/reseller"))
    return bad("path needs the reseller chain");
  // A path below "/auth/webhooks" is also below "/auth", so without this test a public or user
  // entry there would be accepted and miss the role check.
  if (r.chain != Chain::kWebhooks && under(p, "/auth/webhooks"))
    return bad("path needs the webhook chain");

  http::Group* group = gr.api;
  std::string_view relative = p;
  http::HandlersChain own;
  // Selects a group and cuts its prefix off the path: "/admin/users" with "/admin" leaves
  // "/users", and a path equal to the prefix leaves an empty one. The caller must have checked
  // with under() that the prefix fits.
  auto on = [&](http::Group* g2, std::string_view prefix) {
    group = g2;
    relative = p.substr(prefix.size());
  };
  switch (r.chain) {
    case Chain::kPublic:
      own = {g.maintenance};
      // Has to be tested before "/setup", which also covers the recovery paths.
      if (under(p, "/setup/recovery")) return bad("the recovery group is behind SetupGuard");
      if (under(p, "/setup"))
        on(gr.setup, "/setup");
      else if (under(p, "/auth"))
        on(gr.auth, "/auth");
      break;
    case Chain::kSetupGuarded:
      if (!under(p, "/setup") || under(p, "/setup/recovery")) return bad("not a setup path");
      // The "/setup" group has no middleware of its own, so both guards are added here, in the
      // order they run.
      own = {g.maintenance, g.setup_guard};
      on(gr.setup, "/setup");
      break;
    case Chain::kSetupRecovery:
      if (!under(p, "/setup/recovery")) return bad("not a setup recovery path");
      own = {g.maintenance};
      on(gr.setup_recovery, "/setup/recovery");
      break;
    case Chain::kUser: {
      const std::pair<std::string_view, http::Group*>* best = nullptr;
      // The longest matching prefix wins, so the order of kAuthGroups does not matter even if one
      // prefix lies below another. For "/sites/:id" the match is "/sites", which leaves "/:id".
      for (auto& e : gr.authed)
        if (under(p, e.first) && (!best || e.first.size() > best->first.size())) best = &e;
      if (best) {
        // The group already runs Auth and maintenance mode, so own stays empty; adding them here
        // would run both twice.
        on(best->second, best->first);
      } else {
        // Registered one by one: Auth with maintenance mode behind it, the
        // same chain a sub-group gives.
        own = {g.auth, g.maintenance};
        if (under(p, "/auth")) on(gr.auth, "/auth");
      }
      break;
    }
    case Chain::kWebhooks:
      if (!under(p, "/auth/webhooks")) return bad("not a webhook path");
      on(gr.webhooks, "/auth/webhooks");
      break;
    case Chain::kAdmin:
      if (!under(p, "/admin")) return bad("not an administrator path");
      on(gr.admin, "/admin");
      break;
    case Chain::kReseller:
      if (!under(p, "/reseller")) return bad("not a reseller path");
      on(gr.reseller, "/reseller");
      break;
    case Chain::kEngine:
      return bad("an engine route is not part of the API group");
    // Reached by a value outside the enumeration, which would otherwise be registered on the bare
    // API group without a guard of its own.
    default:
      return bad("unknown chain");
  }
  // The handler must be last, behind the entry's own middleware. RegisterRouteTable's check of
  // engine routes likewise takes the last element as the handler.
  own.push_back(terminal(r, bindings));
  if (auto st = add(*group, r, relative, std::move(own)); !st) return bad(st.error().message());
  return {};
}

// Every binding must name an entry: a typo would otherwise leave the route
// answering 501 while its handler exists.
Status check_bindings(const Bindings& bindings, std::span<const std::span<const Route>> parts) {
  std::set<std::pair<std::string_view, std::string_view>> named;
  auto note = [&](const Route& r) {
    named.emplace(r.type, r.name);
    // The second target of a dispatcher counts as named too; otherwise binding it would be refused
    // as a typo.
    if (!r.alt_name.empty()) named.emplace(r.alt_type, r.alt_name);
  };
  // Engine and API handlers share one Bindings, so the engine entries have to be noted even though
  // they are registered elsewhere.
  for (const Route& r : EngineRoutes()) note(r);
  for (auto part : parts)
    for (const Route& r : part) note(r);
  for (auto& [key, b] : bindings.all()) {
    if (!named.contains({b.type, b.name}))
      return fail("route table: " + key + " is bound but no route names it");
  }
  return {};
}

}  // namespace

std::vector<std::span<const Route>> ApiRouteParts() {
  return {PublicAndUserRoutes(), AdminAccountRoutes(), AdminPanelRoutes(),
          ResellerAndWebhookRoutes()};
}

void NotImplemented(http::Context& c) { c.fail(501, "not_implemented", "Noch nicht verfügbar"); }

Status RegisterEngineRoutes(http::Engine& engine, const Bindings& bindings) {
  for (const Route& r : EngineRoutes()) {
    // Looked up at this moment, so engine handlers must be bound before this call.
    const http::HandlerFunc* h = bindings.find(r.type, r.name);
    // An unbound engine route exists too and answers 501, without the API
    // group's middleware.
    if (auto st = engine.try_handle(r.method, r.path, {h ? *h : http::HandlerFunc(NotImplemented)}); !st)
      return fail("route table: " + describe(r) + ": " + st.error().message());
    // The mark is set only for a real handler and after the route itself has been registered.
    if (h && r.never_blocks) {
      if (auto st = engine.never_blocks(r.method, r.path); !st)
        return fail("route table: " + describe(r) + ": " + st.error().message());
    }
  }
  return {};
}

Status RegisterRouteTable(http::Engine& engine, const Guards& guards, const Bindings& bindings) {
  // The span handed on points into this vector, which therefore has to live until the call
  // returns.
  auto parts = ApiRouteParts();
  return RegisterRouteTable(engine, guards, bindings, parts);
}

Status RegisterRouteTable(http::Engine& engine, const Guards& guards, const Bindings& bindings,
                          std::span<const std::span<const Route>> parts) {
  // Both checks run before anything is registered, so a missing guard or a mistyped binding leaves
  // the engine as it was. Later failures do not undo the routes already added.
  if (auto st = check_guards(guards); !st) return st;
  if (auto st = check_bindings(bindings, parts); !st) return st;
  // A bound engine route must have been registered by RegisterEngineRoutes.
  for (const Route& r : EngineRoutes()) {
    // Unbound engine routes are skipped, as the placeholder is the right answer for them.
    if (!bindings.find(r.type, r.name)) continue;
    const auto& routes = engine.router().routes();
    // Registered with its handler, not with the placeholder of an unbound
    // engine route (bound too late).
    bool seen = std::any_of(routes.begin(), routes.end(), [&](const auto& x) {
      // A match needs method, path and a last handler that is not NotImplemented. target() yields
      // null for a lambda or other function object, which counts as real; a plain function such as
      // Health yields a pointer that differs from the placeholder.
      if (x->method != r.method || x->path != r.path || x->handlers.empty()) return false;
      auto* fn = x->handlers.back().template target<void (*)(http::Context&)>();
      return !(fn && *fn == &NotImplemented);
    });
    if (!seen) return fail("route table: " + describe(r) + " is bound but not registered");
  }
  Groups groups = make_groups(engine, guards);
  for (auto part : parts)
    for (const Route& r : part)
      if (auto st = register_entry(groups, guards, bindings, r); !st) return st;
  for (auto part : parts)
    for (const Route& r : part) {
      // Zero keeps the server's default. Streaming entries carry UINT64_MAX and so pass this test,
      // which lets streams_body reach the engine.
      if (!r.body_limit) continue;
      // Must list the same methods as kAnyMethods; one missing here would be registered but left
      // without its body limit.
      static constexpr std::string_view kAny[] = {"GET",     "POST",   "PUT",     "PATCH", "HEAD",
                                                  "OPTIONS", "DELETE", "CONNECT", "TRACE"};
      // For a single method the span covers just the entry's own field, so no list has to be
      // built.
      const std::span<const std::string_view> methods =
          r.method == "Any" ? std::span<const std::string_view>(kAny)
                            : std::span<const std::string_view>(&r.method, 1);
      for (std::string_view m : methods)
        if (auto st = engine.takes_body(m, std::string(kApiPrefix) + std::string(r.path),
                                        r.body_limit, r.streams_body);
            !st)
          return fail("route table: " + describe(r) + ": " + st.error().message());
    }
  for (auto part : parts)
    for (const Route& r : part) {
      // Left out for an unbound entry, whose placeholder needs no such mark.
      if (!r.waits_on_db_only || !bindings.find(r.type, r.name)) continue;
      if (auto st = engine.waits_on_db_only(r.method, std::string(kApiPrefix) + std::string(r.path));
          !st)
        return fail("route table: " + describe(r) + ": " + st.error().message());
    }
  return {};
}

// Counts routes and targets separately. The first line counts routes, the lines per type count
// targets, so a dispatcher adds one to the routes but two to the types. With one of its targets
// bound, it is an unbound route while one type still gains a bound entry.
std::string DumpRoutes(const Bindings& bindings) {
  struct TypeInfo {
    size_t total = 0;
    size_t bound = 0;
    std::vector<std::string> unbound;
  };
  std::map<std::string, TypeInfo> types;
  size_t total = 0, bound = 0;
  auto note = [&](std::string_view type, std::string_view name, const Route& r, bool engine) {
    // Functions without a type share one heading. The map sorts the headings by name, so the
    // report does not depend on the order of the table.
    auto& t = types[type.empty() ? std::string("(functions)") : std::string(type)];
    ++t.total;
    if (bindings.find(type, name)) {
      ++t.bound;
      return true;
    }
    // The indent sets an unbound entry below its type, for example "  GET /api/v1/sites/:id  Get".
    std::string line = "  ";
    line.append(r.method).append(" ");
    if (!engine) line.append(kApiPrefix);
    line.append(r.path).append("  ").append(name);
    t.unbound.push_back(std::move(line));
    return false;
  };
  auto count = [&](const Route& r, bool engine) {
    ++total;
    // Evaluated on its own line, not joined with the second call by &&: a missing first target
    // would then keep the second out of its type's counts.
    bool a = note(r.type, r.name, r, engine);
    // A dispatcher counts as built only when both its targets are.
    bool b = r.alt_name.empty() || note(r.alt_type, r.alt_name, r, engine);
    if (a && b) ++bound;
  };
  for (const Route& r : EngineRoutes()) count(r, true);
  for (auto part : ApiRouteParts())
    for (const Route& r : part) count(r, false);

  std::string out = "routes: " + std::to_string(total) + ", bound " + std::to_string(bound) +
                    ", unbound " + std::to_string(total - bound) + "\n";
  for (auto& [type, t] : types) {
    out.append(type)
        .append(": ")
        .append(std::to_string(t.bound))
        .append(" of ")
        .append(std::to_string(t.total))
        .append(" bound\n");
    for (auto& line : t.unbound) out.append(line).append("\n");
  }
  return out;
}

std::string_view ChainName(Chain chain) {
  switch (chain) {
    case Chain::kPublic: return "public";
    case Chain::kSetupGuarded: return "setup-guarded";
    case Chain::kSetupRecovery: return "setup-recovery";
    case Chain::kUser: return "user";
    case Chain::kWebhooks: return "webhooks";
    case Chain::kAdmin: return "admin";
    case Chain::kReseller: return "reseller";
    case Chain::kEngine: return "engine";
  }
  // Reached only by a value outside the enumeration. With no default in the switch, compilers can
  // warn when a new chain has no name here.
  return "?";
}

namespace {

// The file relative to the source tree, as a reader opens it; the tree's
// root is where this file was compiled from.
std::string_view relative_file(std::string_view file) {
  // With this file compiled as "/work/src/app/route_table.cpp", the root is "/work/", and
  // "/work/src/handlers/x.cpp" becomes "src/handlers/x.cpp". A file outside the root, or one
  // compiled by a relative path, is returned as it is.
  std::string_view self = std::source_location::current().file_name();
  // Must follow this file when it is moved or renamed; otherwise the suffix no longer matches and
  // paths are printed uncut.
  constexpr std::string_view here = "src/app/route_table.cpp";
  if (!self.ends_with(here)) return file;
  std::string_view root = self.substr(0, self.size() - here.size());
  if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  return file;
}

// Appends one target to the line. The place is where the binding was made, taken from its source
// location, not where the handler is defined.
void list_target(std::string& out, const Bindings& bindings, std::string_view type,
                 std::string_view name) {
  out.append(Bindings::pair_name(type, name)).append(" ");
  const Bindings::Binding* b = bindings.binding(type, name);
  if (!b) {
    out.append("not built");
    return;
  }
  out.append(relative_file(b->where.file_name()))
      .append(":")
      .append(std::to_string(b->where.line()));
}

void list_route(std::string& out, const Bindings& bindings, const Route& r, bool engine) {
  out.append(r.method).append(" ");
  // Engine routes are registered with their path as written, so the API prefix would be wrong for
  // them.
  if (!engine) out.append(kApiPrefix);
  out.append(r.path).append("  ").append(ChainName(r.chain)).append("  ");
  list_target(out, bindings, r.type, r.name);
  if (!r.alt_name.empty()) {
    out.append("  ");
    list_target(out, bindings, r.alt_type, r.alt_name);
  }
  out.append("\n");
}

}  // namespace

std::string GatedUserRoutes(const Bindings& bindings) {
  std::string out;
  for (auto part : ApiRouteParts())
    for (const Route& r : part) {
      if (r.chain != Chain::kUser) continue;
      const Bindings::Binding* b = bindings.binding(r.type, r.name);
      // Unbound entries are skipped because the gate is stored in the binding, not in the route
      // table.
      if (!b || b->gate.empty()) continue;
      out.append(r.method).append(" ").append(kApiPrefix).append(r.path).append(" ");
      out.append(b->gate).append("\n");
    }
  return out;
}

std::string ListRoutes(const Bindings& bindings) {
  std::string out;
  for (const Route& r : EngineRoutes()) list_route(out, bindings, r, true);
  for (auto part : ApiRouteParts())
    for (const Route& r : part) list_route(out, bindings, r, false);
  return out;
}

}  // namespace zorvik::app
