#pragma once
// The frame that the application toolkits (WordPress, Joomla) share: who
// the calling customer is, which customer routes pass the package gate,
// the installation in the caller's scope, its agent and the directory the
// agent works in. Each toolkit describes itself once in a ToolkitKind;
// everything here is written once for all of them.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/bindings.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/quota_gate.h"
#include "http/context.h"
#include "models/customers.h"
#include "models/sites.h"

namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent
namespace zorvik::db {
class Executor;
class Pool;
}  // namespace zorvik::db
namespace zorvik {
struct CallContext;
}

namespace zorvik::handlers {

// What one toolkit names its own way.
struct ToolkitKind {
  std::string_view perm;     // package flag of the gated customer routes
  Answer not_found;          // an installation that is missing or another customer's
  std::string_view db_infix;  // automatic database names: "c<customer><infix><site>"
  ObjectKind object;          // the installation, as its owner and plan are read
};

inline constexpr Answer kToolkitNotAuthenticated{401, "not authenticated",
                                                 "Nicht authentifiziert"};
inline constexpr Answer kToolkitNoCustomer{403, "no customer", "Kein Kunden-Datensatz"};
// The lists' and scans' own text for the same case.
inline constexpr Answer kToolkitNoCustomerRecord{403, "no customer record",
                                                 "Kein Kunden-Datensatz"};
inline constexpr Answer kNoAgentResolver{503, "no agent resolver", "Kein Agent konfiguriert"};
inline constexpr std::string_view kDatabaseError = "Datenbankfehler";

// The caller's customer id: 401 without claims, 403 "no customer" (or
// no_customer) when no customers row is the user's (or the read fails),
// answered.
std::optional<uint64_t> resolveCustomerID(http::Context& c, db::Executor& db,
                                          const Answer& no_customer = kToolkitNoCustomer);

// The agent of the server: 503 without a resolver, 502 "Server nicht
// erreichbar" with the resolver's text when the server is missing or
// inactive; nullptr after answering.
std::shared_ptr<agent::Client> agentForServerID(http::Context& c, const agent::Resolver* resolver,
                                                uint64_t server_id);
// The same lookup for work that answers by itself: nullptr, silently.
std::shared_ptr<agent::Client> agentForServerIDBackground(const agent::Resolver* resolver,
                                                          uint64_t server_id);

// A relative document root (the empty one included) lies below
// /var/www/customers/<user>/; an absolute one stands as it is.
std::string absDocRoot(std::string_view linux_username, std::string_view document_root);
// Where the agent finds an installation: a staging copy's own directory,
// else the site's absolute document root.
std::string effectiveDocRoot(const std::optional<uint64_t>& staging_of_id,
                             std::string_view staging_path, const models::Site& site);

// The certificate an install asks for afterwards; a refusal is only
// logged (failed_log with domain and error, else ok_log with domain).
void obtainCertificateAfterInstall(const agent::Client& agent, const CallContext& ctx,
                                   std::string_view domain, std::string_view email,
                                   std::string_view failed_log, std::string_view ok_log);

// "http" or "https", "://", the domain and, below the root, the
// installation's path.
std::string wpSiteURL(bool https, std::string_view domain, std::string_view app_path);

// The "message" of the JSON object that ends an agent error text; empty
// when there is none.
std::string extractAgentMessage(std::string_view error_text);

// An installation's directory below the site's root as the request names
// it: "/" or "/" followed by plain segments, none of them empty, "." or "..", so
// that no request reaches outside the site or into shell or config syntax.
bool validAppPath(std::string_view path);

// A file on the server that a tool hands to the agent (an archive, a
// dump): absolute, at most 1024 bytes, below the site's home
// /var/www/customers/<linux user>/, of segments that are neither empty,
// "." nor ".." and hold letters, digits and "._-+@,=~" only.
bool pathBelowHome(std::string_view linux_username, std::string_view path);

// The installation with its site and customer; another customer's row
// answers as a missing one.
template <class Install>
struct LoadedInstall {
  Install row;
  models::Site site;
  std::optional<models::Customer> customer;
};

template <class Install>
std::optional<LoadedInstall<Install>> loadInstall(http::Context& c, db::Executor& db,
                                                  const ToolkitKind& kind, uint64_t id,
                                                  uint64_t customer_id) {
  auto q = db::Query<Install>().where_key(id);
  if (customer_id != 0) q.where_eq(&Install::customer_id, customer_id);
  auto row = db::first(db, std::move(q));
  if (!row) {
    answer_error(c, row.error(),
                 {.log = "toolkit: installation lookup failed",
                  .internal = {500, shown(row.error()), kDatabaseError},
                  .not_found = kind.not_found},
                 {{"install_id", id}});
    return std::nullopt;
  }
  auto site = db::find<models::Site>(db, row->site_id);
  if (!site) {
    answer_error(c, site.error(),
                 {.log = "toolkit: site lookup failed",
                  .internal = {500, shown(site.error()), kDatabaseError},
                  .not_found = kind.not_found},
                 {{"site_id", row->site_id}});
    return std::nullopt;
  }
  // The customer only adds details: the route goes on without one.
  auto customer = db::find<models::Customer>(db, row->customer_id);
  LoadedInstall<Install> out{std::move(*row), std::move(*site), std::nullopt};
  if (customer) {
    out.customer = std::move(*customer);
  } else if (!db::is_not_found(customer.error())) {
    best_effort(c, customer, "toolkit: customer lookup failed",
                {{"customer_id", out.row.customer_id}});
  }
  return out;
}

// Customer entries: the caller's customer first, then, for the gated kind,
// the package gate on the subscription of the installation the path names
// (its own, else its site's), then the operation with the customer's id.
// A create names no installation yet: it gates on the site its body names
// itself (kOnSite).
enum class Gate : uint8_t { kGated, kUngated, kOnSite };

template <class H>
struct CustomerEntry {
  EntryName name;
  Gate gate;
  void (H::*fn)(http::Context&, uint64_t);
};

// The scope of a customer entry: the caller's customer id once the
// installation of the path is the customer's and passed the gate of its
// kind; nullopt after answering (the installation's not-found answer for a
// missing or foreign one).
std::optional<uint64_t> customerScope(http::Context& c, db::Executor& db, const ToolkitKind& kind,
                                      Gate gate);

// The gate of a new installation on the site it goes to: the package flag
// and the active status of the site's own subscription. False after
// answering.
bool siteToolkitGate(http::Context& c, db::Executor& db, const ToolkitKind& kind,
                     uint64_t customer_id, const models::Site& site);

// The package flag a binding of the gate is marked with.
constexpr std::string_view gateMark(const ToolkitKind& kind, Gate gate) {
  return gate == Gate::kUngated ? std::string_view() : kind.perm;
}

// An existing database an install names must be one of the installation
// customer's own databases rows: 403 "database not found" otherwise (and
// 500 after a failed read), answered; true when it is.
bool customerOwnsDatabase(http::Context& c, db::Executor& db, uint64_t customer_id,
                          std::string_view db_name);
// The same without answering: the stored name when it is one of the
// customer's own databases (any letter case), else empty.
Result<std::string> ownDatabaseName(db::Executor& db, uint64_t customer_id,
                                    std::string_view db_name);

template <class H, size_t N>
Status bindCustomerEntries(Bindings& bindings, std::string_view type, std::shared_ptr<H> h,
                           std::shared_ptr<db::Pool> db, const ToolkitKind& kind,
                           const CustomerEntry<H> (&entries)[N]) {
  for (const auto& e : entries) {
    auto handler = [h, db, &kind, fn = e.fn, gate = e.gate](http::Context& c) {
      auto customer_id = customerScope(c, *db, kind, gate);
      if (!customer_id) return;
      (h.get()->*fn)(c, *customer_id);
    };
    if (auto st = bindings.bind(type, e.name, std::move(handler), gateMark(kind, e.gate)); !st)
      return st;
  }
  return {};
}

}  // namespace zorvik::handlers
