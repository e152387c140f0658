/*
 * Turns a server id, given as request text or as a number, into that server's agent client, and
 * finds the server behind a customer's site. In AgentForServerParam nullopt means already
 * answered, while a null client can be a valid result.
 */
#include "handlers/common/server_choice.h"

#include <charconv>

#include "agent/resolver.h"
#include "db/conn.h"
#include "handlers/common/answer.h"
#include "http/context.h"
#include "log/log.h"

namespace zorvik::handlers {

namespace {

// Server 0 counts as unset, so NULLIF lets COALESCE move on. If the given site has 0 and the
// customer's lowest-id site has 3, the result is 3; if that one has 0 too, the result is 0 and
// later sites are not tried.
constexpr db::Sql kCustomerSiteServer =
    "SELECT COALESCE((SELECT NULLIF(server_id, 0) FROM sites WHERE id = $1 AND customer_id = $2), "
    "(SELECT NULLIF(server_id, 0) FROM sites WHERE customer_id = $2 ORDER BY id LIMIT 1), 0)";

}  // namespace

namespace {
constexpr Answer kUngLtigeServerId{400, "ungültige server_id", ""};
}  // namespace

std::optional<std::shared_ptr<agent::Client>> AgentForServerParam(
    http::Context& c, const agent::Resolver& resolver, std::string_view server_id,
    const AgentFallback& fallback, const ServerParamOptions& options) {
  if (server_id.empty()) return fallback ? fallback() : nullptr;
  uint64_t id = 0;
  const char* end = server_id.data() + server_id.size();
  const bool digits = server_id.find_first_not_of("0123456789") == std::string_view::npos;
  auto [p, ec] = std::from_chars(server_id.data(), end, id);
  // On overflow from_chars leaves id at 0, which without this test could pass for the default.
  if (!digits || ec != std::errc() || p != end) {
    answer(c, kUngLtigeServerId);
    return std::nullopt;
  }
  if (id == 0 && options.zero_is_default) return fallback ? fallback() : nullptr;
  auto client = resolver.ForServer(id);
  if (!client) {
    answer(c, {404, client.error().message(), options.not_found_message});
    return std::nullopt;
  }
  return *client;
}

std::shared_ptr<agent::Client> agentForServer(http::Context& c, const agent::Resolver* resolver,
                                              uint64_t server_id) {
  return agentForServer(c, resolver, server_id, Envelope::kData);
}

std::shared_ptr<agent::Client> agentForServer(http::Context& c, const agent::Resolver* resolver,
                                              uint64_t server_id, Envelope e) {
  if (!resolver) return nullptr;
  auto client = resolver->ForServer(server_id);
  // Split off first, since the next branch would report a failed lookup as an unreachable server
  // with 502.
  if (!client && client.error().is(agent::kErrServerLookup)) {
    answer_error(c, client.error(), {.log = "resolver: server lookup failed", .envelope = e},
                 {{"server_id", server_id}});
    return nullptr;
  }
  if (!client) {
    answer_error(c, client.error(),
                 {.log = "failed to resolve agent",
                  .internal = {502, shown(client.error()), "Server nicht erreichbar"},
                  .envelope = e},
                 {{"server_id", server_id}});
    return nullptr;
  }
  return *client;
}

Result<uint64_t> customerSiteServer(db::Executor& db, uint64_t site_id, uint64_t customer_id) {
  auto rows = db.exec(kCustomerSiteServer, {site_id, customer_id});
  if (!rows) return fail(rows.error());
  // The SELECT has no outer FROM, so it yields exactly one row and needs no empty test.
  return rows->get<uint64_t>(0, 0);
}

}  // namespace zorvik::handlers
