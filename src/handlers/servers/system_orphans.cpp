// The orphan list and the two clean-ups: what an agent finds on its server
// that no row accounts for, removed one name at a time. A name is removed
// only while the agent still lists it and no row uses it.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/object_scope.h"
#include "handlers/servers/system_handler.h"
#include "http/context.h"
#include "log/log.h"
#include "models/servers.h"
#include "repair/orphans.h"

namespace zorvik::handlers {

// How one kind of orphan is checked, listed and removed.
struct OrphanKind {
  // Serves twice: as the key of the logged name and, by its value, as the name of the request
  // field it came from.
  std::string_view name_key;  // "username" or "domain"
  // Held by reference, so it must point at an answer that lives as long as the program, such as
  // the constants below.
  const Answer& in_use;
  // Asks the database whether a row uses the name. It gets no server id, so the check is not
  // limited to the server named in the request.
  Result<bool> (*used)(db::Executor&, std::string_view);
  // Whether the agent's current listing holds name.
  Result<bool> (*listed)(db::Executor&, const agent::Client&, const CallContext&, std::string_view);
  // Runs last, once used has said no and listed has said yes.
  Status (*remove)(const agent::Client&, const CallContext&, std::string_view);
  // Logged both when the listing fails and when the removal fails.
  std::string_view failed_line;
  std::string_view cleaned_line;
};

namespace {

// Shared by the list and the clean-ups; without a resolver no server's agent can be looked up.
constexpr Answer kNoResolver{503, "no_resolver", "Agent-Resolver nicht verfügbar"};
// Given both when the lookup of the agent fails and when it succeeds but yields no client.
constexpr Answer kAgentUnreachable{502, "agent_unreachable", "Agent nicht erreichbar"};
// Given at two points of a clean-up: when the name itself is refused before any lookup, and when
// the agent does not list it.
constexpr Answer kNotAnOrphan{400, "not_an_orphan", "Kein verwaister Eintrag"};
constexpr Answer kDbError{500, "db_error", "Datenbankfehler"};
// Tells a name that a row uses (409) apart from one that is no orphan at all (400).
constexpr Answer kUserInUse{409, "still_in_use",
                            "Username ist noch einer aktiven Site zugeordnet — nicht entfernen."};
constexpr Answer kDomainInUse{
    409, "still_in_use",
    "Domain ist noch einer aktiven Site/Alias/Subdomain zugeordnet — nicht entfernen."};
constexpr std::string_view kInvalidBody = "Invalid request body";
constexpr std::string_view kCleanupFailed = "Cleanup fehlgeschlagen";
// Marks a listing that failed on the database side, before the agent was asked. user_listed and
// vhost_listed wrap their error in it, and cleanupOrphan tests for it to answer 500 instead of
// 502.
constexpr ErrorValue kKnownNamesUnread{"load known names"};

// Both fields are marked as required in the table below; the zero and the empty string are only
// initial values.
struct cleanupOrphanRequest {
  uint64_t server_id = 0;
  std::string username;
};
BOOST_DESCRIBE_STRUCT(cleanupOrphanRequest, (), (server_id, username))
constexpr json::Field kCleanupOrphanFields[] = {{"server_id", "", json::kRequired},
                                                {"username", "", json::kRequired}};
// The pointer parameter is unnamed because only its type matters: it selects the field table that
// belongs to the request struct.
constexpr std::span<const json::Field> zorvik_json_fields(const cleanupOrphanRequest*) {
  return kCleanupOrphanFields;
}

struct cleanupApacheOrphanRequest {
  uint64_t server_id = 0;
  std::string domain;
};
BOOST_DESCRIBE_STRUCT(cleanupApacheOrphanRequest, (), (server_id, domain))
constexpr json::Field kCleanupApacheOrphanFields[] = {{"server_id", "", json::kRequired},
                                                      {"domain", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const cleanupApacheOrphanRequest*) {
  return kCleanupApacheOrphanFields;
}

// This pair of overloads lets the shared clean-up template read the name without knowing whether
// the request calls it username or domain.
const std::string& orphan_name(const cleanupOrphanRequest& r) { return r.username; }
const std::string& orphan_name(const cleanupApacheOrphanRequest& r) { return r.domain; }

// cleanupOrphan fills this struct by position as {name, server_id}, so the name has to stay the
// first member here and in apacheOrphanCleaned.
struct orphanCleaned {
  std::string username;
  uint64_t server_id = 0;
};
BOOST_DESCRIBE_STRUCT(orphanCleaned, (), (username, server_id))

struct apacheOrphanCleaned {
  std::string domain;
  uint64_t server_id = 0;
};
BOOST_DESCRIBE_STRUCT(apacheOrphanCleaned, (), (domain, server_id))

Result<bool> user_listed(db::Executor& db, const agent::Client& client, const CallContext& ctx,
                         std::string_view name) {
  // The known names are read afresh on each call, so a row added since an earlier listing counts.
  auto known = repair::KnownUsernames(db);
  // A failed read must stop here. With an empty list the agent would report names that do have
  // rows, and the removal would go ahead on them.
  if (!known) return fail(kKnownNamesUnread, known.error().message());
  auto orphans = agent::ListOrphans(client, ctx, {.known_usernames = *std::move(known)});
  if (!orphans) return fail(orphans.error());
  // The comparison is exact, so a name that differs in case or in a trailing blank is not found.
  return std::any_of(orphans->begin(), orphans->end(),
                     [&](const agent::OrphanEntry& o) { return o.username == name; });
}

// Works like user_listed, with domains and the agent's Apache listing in place of usernames.
Result<bool> vhost_listed(db::Executor& db, const agent::Client& client, const CallContext& ctx,
                          std::string_view name) {
  auto known = repair::KnownDomains(db);
  if (!known) return fail(kKnownNamesUnread, known.error().message());
  auto vhosts = agent::ListApacheOrphans(client, ctx, {.known_domains = *std::move(known)});
  if (!vhosts) return fail(vhosts.error());
  return std::any_of(vhosts->begin(), vhosts->end(),
                     [&](const agent::ApacheOrphanEntry& v) { return v.domain == name; });
}

// The values are positional and must follow the member order of OrphanKind; the two string lines
// at the end could be swapped without a compile error.
const OrphanKind kUserOrphan{"username",       kUserInUse,
                             repair::UsernameInUse, user_listed,
                             agent::CleanupOrphan,  "orphan cleanup failed",
                             "orphan cleaned"};
const OrphanKind kApacheOrphan{"domain",
                               kDomainInUse,
                               repair::DomainInUse,
                               vhost_listed,
                               agent::CleanupApacheOrphan,
                               "apache orphan cleanup failed",
                               "apache orphan cleaned"};

}  // namespace

// One server's failure does not fail the request: its entry carries the error text and the loop
// goes on. Only a missing resolver or a failed database read ends the whole listing.
void SystemHandler::ListOrphans(http::Context& c) {
  if (!resolver_) return answer_failure(c, "orphan list: no agent resolver", kNoResolver);
  auto known = repair::KnownUsernames(*db_);
  // Sent empty, every site's user would be listed as an orphan.
  if (!known)
    return answer_error(c, known.error(),
                        {.log = "orphan list: load known names", .internal = kDbError});
  auto servers = db::list<models::Server>(*db_, db::Query<models::Server>()
                                                    .where_eq(&models::Server::active, true)
                                                    .order_by(&models::Server::id));
  if (!servers)
    return answer_error(c, servers.error(), {.log = "orphan list: load servers", .internal = kDbError});
  std::vector<serverOrphans> out;
  // Built once and sent to each server, so all agents compare against the same snapshot of known
  // names.
  const agent::ListOrphansRequest req{.known_usernames = *known};
  for (const auto& s : *servers) {
    serverOrphans entry{.server_id = s.id, .hostname = s.hostname};
    auto client = serverAgent(*resolver_, s.id);
    // The first test catches a failed lookup, the second a lookup that worked but holds no client;
    // dereferencing without both would be undefined.
    if (!client || !*client) {
      entry.error = "agent nicht erreichbar";
      out.push_back(std::move(entry));
      continue;
    }
    auto orphans = agent::ListOrphans(**client, c.call_context(), req);
    if (!orphans) {
      log::warn("orphan scan failed",
                {{"server_id", s.id}, {"hostname", s.hostname}, {"error", orphans.error()}});
      entry.error = orphans.error().message();
    } else {
      // Sorted by username, so the order in the answer does not depend on the order in which the
      // agent reports.
      std::sort(orphans->begin(), orphans->end(),
                [](const auto& a, const auto& b) { return a.username < b.username; });
      entry.orphans = *std::move(orphans);
    }
    out.push_back(std::move(entry));
  }
  c.respond(200, out, "OK");
}

// The checks run from cheap to costly: body, name, database, agent lookup, agent listing, and only
// then the removal. Each one returns on failure, so nothing has been changed on the server before
// kind.remove. The definition can stay in this .cpp because its two instantiations follow below.
template <class Request, class Cleaned>
void SystemHandler::cleanupOrphan(http::Context& c, const OrphanKind& kind) {
  auto in = bodyAs<Request>(c, {.message = kInvalidBody});
  if (!in) return;
  const std::string& name = orphan_name(*in);
  // Comes before the first query and the first agent call, so a refused name reaches neither.
  if (!repair::IsOrphanName(name)) return answer(c, kNotAnOrphan);
  auto used = kind.used(*db_, name);
  if (!used)
    return answer_error(c, used.error(),
                        {.log = "orphan cleanup: in-use count failed", .internal = kDbError},
                        {{"server_id", in->server_id}, {kind.name_key, name}});
  // Answered before the agent is involved, so a name in use gets its 409 even when the server
  // cannot be reached.
  if (*used) return answer(c, kind.in_use);
  if (!resolver_) return answer_failure(c, "orphan cleanup: no agent resolver", kNoResolver);
  auto client = serverAgent(*resolver_, in->server_id);
  if (!client)
    return answer_error(
        c, client.error(),
        {.log = "orphan cleanup: agent not reachable", .internal = kAgentUnreachable},
        {{"server_id", in->server_id}});
  // Here the lookup reported no error, so there is none to pass on, and the failure is answered
  // with a fixed line.
  if (!*client)
    return answer_failure(c, "orphan cleanup: no agent for the server", kAgentUnreachable,
                          Envelope::kData, {{"server_id", in->server_id}});
  // The listing is fetched again at this point because the one the caller saw may be out of date
  // by now.
  auto listed = kind.listed(*db_, **client, c.call_context(), name);
  // Two sources of failure get two answers: known names that could not be read give 500 db_error,
  // anything else comes from the agent and gives 502 with its error shown.
  if (!listed)
    return answer_error(c, listed.error(),
                        {.log = kind.failed_line,
                         .internal = listed.error().is(kKnownNamesUnread)
                                         ? kDbError
                                         : Answer{502, shown(listed.error()), kCleanupFailed}},
                        {{"server_id", in->server_id}, {kind.name_key, name}});
  if (!*listed) return answer(c, kNotAnOrphan);
  if (auto st = kind.remove(**client, c.call_context(), name); !st)
    return answer_error(
        c, st.error(),
        {.log = kind.failed_line, .internal = {502, shown(st.error()), kCleanupFailed}},
        {{"server_id", in->server_id}, {kind.name_key, name}});
  // Reached only after the agent confirmed the removal, so this line in the log stands for a
  // completed clean-up.
  log::info(kind.cleaned_line, {{"server_id", in->server_id}, {kind.name_key, name}});
  c.respond(200, Cleaned{name, in->server_id}, "Entfernt");
}

// The request type, the answer type and the kind have to match: all three deal with usernames here
// and with domains in CleanupApacheOrphan.
void SystemHandler::CleanupOrphan(http::Context& c) {
  cleanupOrphan<cleanupOrphanRequest, orphanCleaned>(c, kUserOrphan);
}

void SystemHandler::CleanupApacheOrphan(http::Context& c) {
  cleanupOrphan<cleanupApacheOrphanRequest, apacheOrphanCleaned>(c, kApacheOrphan);
}

}  // namespace zorvik::handlers
