/*
 * Reads and replaces the resource ceilings of one subscription and applies them on its server. The
 * stored row is the reference: an update checks the input, saves the row and only then sends the
 * saved values to the agent, one slice per Linux user of the subscription's sites. A subscription
 * without a row is shown with defaults, and its first update creates the row. The reseller entry
 * points check ownership and then run the same code as the administrator's.
 */
#include "handlers/plans/resource_limit_handler.h"

#include <boost/describe.hpp>

#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "base/site_user.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/reseller_access.h"
#include "http/context.h"
#include "log/log.h"
#include "models/servers.h"

namespace zorvik::handlers {
namespace {
constexpr Answer kSubscriptionNotFound{404, "subscription not found", ""};
constexpr Answer kDb{500, "db error", ""};

using L = models::ResourceLimit;

// Every field starts at 0, and Update copies all five into the row, so a request replaces the
// whole set of limits instead of patching single ones.
struct limitsRequest {
  int64_t cpu_quota_percent = 0;
  int64_t memory_max_mb = 0;
  int64_t io_read_bps = 0;
  int64_t io_write_bps = 0;
  int64_t tasks_max = 0;
};
BOOST_DESCRIBE_STRUCT(limitsRequest, (), (cpu_quota_percent, memory_max_mb, io_read_bps, io_write_bps, tasks_max))

constexpr int64_t kDefaultTasksMax = 512;
// Sites without a Linux user are left out, since a slice is addressed by user name.
constexpr db::Sql kSiteUsers =
    "SELECT linux_username FROM sites WHERE subscription_id = $1 AND linux_username <> '' ORDER BY id";

// An unreadable id becomes 0 and is then looked up like any other number.
uint64_t path_number(const http::Context& c) { return text::parse_id(c.param("id")).value_or(0); }

}  // namespace

// A subscription without a row is no error: the caller gets defaults with a tasks_max of 512, and
// nothing is inserted by reading.
void ResourceLimitHandler::Get(http::Context& c) {
  const uint64_t id = path_number(c);
  auto row = db::first(*db_, db::Query<L>().where_eq(&L::subscription_id, id));
  // This case has to come before the general failure below, which would otherwise turn a missing
  // row into a 500.
  if (!row && db::is_not_found(row.error()))
    return c.ok(L{.subscription_id = id, .tasks_max = kDefaultTasksMax});
  if (!row)
    return answer_error(c, row.error(), {.log = "failed to load resource limits", .internal = kDb},
                        {{"subscription_id", id}});
  c.ok(*row);
}

void ResourceLimitHandler::Update(http::Context& c) {
  // The subscription must exist before a limits row is made for it, and its server_id decides
  // later whether an agent is called.
  auto sub = found(
      c, db::find<models::Subscription>(*db_, path_number(c)),
      {.log = "failed to load subscription", .internal = kDb, .not_found = kSubscriptionNotFound},
      {{"subscription_id", path_number(c)}});
  if (!sub) return;
  limitsRequest in;
  if (!bindInto(c, in, {.message = ""})) return;
  // The table refuses a negative limit; nothing is written for one.
  for (const auto& [key, value] : {std::pair{"cpu_quota_percent", in.cpu_quota_percent},
                                   std::pair{"memory_max_mb", in.memory_max_mb},
                                   std::pair{"io_read_bps", in.io_read_bps},
                                   std::pair{"io_write_bps", in.io_write_bps}})
    if (value < 0) return answer(c, {400, std::string("invalid ") + key, ""});
  // Only a missing row may pass on to the defaults; any other read error ends here, so an
  // unreadable row is never taken for an absent one.
  auto row = db::first(*db_, db::Query<L>().where_eq(&L::subscription_id, sub->id));
  if (!row && !db::is_not_found(row.error()))
    return answer_error(c, row.error(), {.log = "failed to load resource limits", .internal = kDb},
                        {{"subscription_id", sub->id}});
  L limits = row ? *row : L{.subscription_id = sub->id, .tasks_max = kDefaultTasksMax};
  // The first update inserts the default row and then takes the same path as later ones, where the
  // fields are set and saved.
  if (!row) {
    if (auto st = db::insert(*db_, limits); !st)
      return answer_error(c, st.error(), {.log = "failed to create resource limits", .internal = kDb},
                          {{"subscription_id", sub->id}});
  }
  limits.cpu_quota_percent = in.cpu_quota_percent;
  limits.memory_max_mb = in.memory_max_mb;
  limits.io_read_bps = in.io_read_bps;
  limits.io_write_bps = in.io_write_bps;
  // A tasks_max of 0 or less means the default: 200 stays 200, while 0 and -1 both become 512.
  // That is why the loop above doesn't test this field.
  limits.tasks_max = in.tasks_max > 0 ? in.tasks_max : kDefaultTasksMax;
  if (auto st = db::save(*db_, limits); !st)
    return answer_error(c, st.error(), {.log = "failed to save resource limits", .internal = kDb},
                        {{"subscription_id", sub->id}});

  // The row is already saved at this point, so a 502 for an unreachable agent leaves the new
  // limits stored. Without a server there is nothing to push, and the update ends with the row.
  if (sub->server_id && *sub->server_id != 0) {
    auto agent = serverAgent(*resolver_, *sub->server_id);
    if (!agent)
      return answer_error(c, agent.error(),
                          {.log = "failed to resolve agent",
                           .internal = {502, shown(agent.error()), "Server nicht erreichbar"}},
                          {{"server_id", *sub->server_id}});
    auto users = db_->exec(kSiteUsers, {sub->id});
    if (!users)
      return answer_error(c, users.error(),
                          {.log = "failed to read the sites of resource limits", .internal = kDb},
                          {{"subscription_id", sub->id}});
    for (int i = 0; i < users->size(); ++i) {
      const std::string user = users->get<std::string>(i, 0);
      // The name comes from the database but is tested again before it goes to the agent. A
      // refused name skips only its own site, and the log entry carries the subscription id
      // instead of the name.
      if (!text::IsSiteUser(user)) {
        log::warn("stored Linux user name refused for the agent", {{"subscription_id", sub->id}});
        continue;
      }
      // The values as stored: a slice without a tasks ceiling would be no
      // limit at all where the row shows 512.
      if (auto st = agent::CreateSlice(**agent, c.call_context(),
                                       {.username = user, .cpu_quota_percent = limits.cpu_quota_percent,
                                        .memory_max_mb = limits.memory_max_mb, .io_read_bps = limits.io_read_bps,
                                        .io_write_bps = limits.io_write_bps, .tasks_max = limits.tasks_max});
          !st)
        log::warn("agent create slice failed", {{"username", user}, {"error", st.error()}});
    }
  }
  log::info("resource limits updated",
            {{"subscription_id", sub->id}, {"cpu", limits.cpu_quota_percent}, {"mem_mb", limits.memory_max_mb}});
  // Answers with the row as saved, so a caller who sent a tasks_max of 0 sees the 512 that took
  // effect.
  c.respond(200, limits, "Limits aktualisiert");
}

void ResourceLimitHandler::ResellerGet(http::Context& c) {
  // Get makes no ownership check of its own, so this one must come first. Both read the same path
  // id, so the subscription checked is the one shown.
  if (!resellerOwnsSub(c, *db_, path_number(c))) return;
  Get(c);
}

void ResourceLimitHandler::ResellerUpdate(http::Context& c) {
  // Update writes for whatever id the path names; this check is what keeps a reseller to its own
  // subscriptions.
  if (!resellerOwnsSub(c, *db_, path_number(c))) return;
  Update(c);
}

}  // namespace zorvik::handlers
