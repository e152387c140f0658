// Package updates of the fleet: the panel host's versions, the upgrade and
// the reset to the channel's version (panel host last, its upgrade restarts
// the panel), the update mode and channel pushed to every server, and the
// release notes of the release feed.
#include <boost/describe.hpp>

#include <charconv>
#include <limits>
#include <map>

#include "agent/resolver.h"
#include "agent/system_endpoints.h"
#include "base/process.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/jobs.h"
#include "handlers/common/object_scope.h"
#include "handlers/servers/system_handler.h"
#include "http/context.h"
#include "log/log.h"
#include "models/active_servers.h"
#include "models/servers.h"
#include "services/net/http_fetch.h"
#include "services/fleet/log_forwarding.h"
#include "services/settings/settings.h"
#include "worker/lifecycle.h"

namespace zorvik::handlers {

namespace {
// Given when the available version is empty after trimming, so there is nothing to downgrade to.
constexpr Answer kNoCandidate{
    400, "no candidate", "Keine Zielversion im aktuellen Kanal verfügbar (fehlt ein apt update?)."};
constexpr Answer kInvalidChannel{400, "invalid channel", "Kanal muss 'stable' oder 'testing' sein"};
}  // namespace

struct updateStatus {
  std::string panel_installed;
  std::string panel_available;
  std::string agent_installed;
  std::string agent_available;
  // True if the panel package, the agent package or both differ from the available version; see
  // differs for the empty case.
  bool update_available = false;
  std::string update_mode;
  std::string update_channel;
};
BOOST_DESCRIBE_STRUCT(updateStatus, (),
                      (panel_installed, panel_available, agent_installed, agent_available,
                       update_available, update_mode, update_channel))

struct updateSettingsRequest {
  // An empty mode or channel means that this setting stays as it is, so one request can change
  // either or both.
  std::string mode;
  std::string channel;
};
BOOST_DESCRIBE_STRUCT(updateSettingsRequest, (), (mode, channel))

namespace {

struct statusOnly {
  std::string status;
};
BOOST_DESCRIBE_STRUCT(statusOnly, (), (status))
struct downgradeStarted {
  std::string status;
  // The version the job was started with, trimmed, not one read after the downgrade.
  std::string version;
};
BOOST_DESCRIBE_STRUCT(downgradeStarted, (), (status, version))
struct agentErrorOnly {
  // UpdateStatus sends this with a success status when the versions cannot be read, so a client
  // has to look for the error field.
  std::string error;
};
BOOST_DESCRIBE_STRUCT(agentErrorOnly, (), (error))
struct releaseNote {
  std::string body;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(releaseNote, (), (body, name))
struct stableVersion {
  // The shape of stable-version.json in the release feed.
  std::string version;
};
BOOST_DESCRIBE_STRUCT(stableVersion, (), (version))

constexpr Answer kNoAgent{502, "agent not available", ""};

// One part of a version: optional sign and digits, else 0; beyond the
// 64-bit range the nearest limit.
int64_t version_part(std::string_view p) {
  std::string_view digits = p;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Anything but digits after the sign makes the whole part 0: "12" gives 12, "-3" gives -3, while
  // "3rc1", "+" and an empty part give 0.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  uint64_t v = 0;
  // The characters were checked above, so the only failure left is a number too large for 64 bits.
  const auto ec = std::from_chars(digits.data(), digits.data() + digits.size(), v).ec;
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  // Both tests are needed: from_chars leaves v at 0 when the number does not fit, and a v between
  // the signed and the unsigned limit parses without an error.
  if (ec == std::errc::result_out_of_range || v > uint64_t(kMax))
    return negative ? std::numeric_limits<int64_t>::min() : kMax;
  // v is at most the largest int64_t here, so the negation cannot overflow.
  return negative ? -int64_t(v) : int64_t(v);
}

// The result has one element more than there are dots, so it is never empty: "1.4.2" gives {1, 4,
// 2}, "1." gives {1, 0} and "" gives {0}.
std::vector<int64_t> version_parts(std::string_view v) {
  std::vector<int64_t> out;
  size_t start = 0;
  while (true) {
    const size_t dot = v.find('.', start);
    out.push_back(version_part(v.substr(start, dot == std::string_view::npos ? v.npos : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// -1, 0 or 1 at the first differing part.
int compare_parts(std::string_view a, std::string_view b) {
  const auto pa = version_parts(a), pb = version_parts(b);
  // Runs over the longer of the two lists, and the shorter one is filled up with zeros, so "1.4"
  // and "1.4.0" are equal.
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    // Parts compare as numbers: "1.10" against "1.9" gives 1 at the second part, where a
    // comparison as text would give the opposite.
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Tests for inequality, not for order, so a lower available version counts as a difference too. An
// empty side means unknown and reports no difference.
bool differs(std::string_view installed, std::string_view available) {
  return !installed.empty() && !available.empty() && installed != available;
}

bool valid_channel(std::string_view c) { return c == "stable" || c == "testing"; }

// Leaves out the server with id 1; the callers handle the panel host separately through
// DefaultClient. If the query fails the list is empty, and the callers go straight on to the
// panel.
std::vector<models::Server> remote_servers(db::Executor& db) {
  auto rows = db::list(db, db::Query<models::Server>()
                               .where_eq(&models::Server::active, true)
                               .where("id > $1", {uint64_t{1}}));
  return rows ? std::move(*rows) : std::vector<models::Server>();
}

}  // namespace

// Trims both sides first, because a blank inside a part would turn it into 0: " 1.5" untrimmed
// would compare as 0.5.
int semverCompare(std::string_view a, std::string_view b) {
  return compare_parts(text::trim_space(a), text::trim_space(b));
}

// Does not trim, unlike semverCompare, so callers have to pass trimmed versions;
// fetchStableVersion already returns one.
bool versionLTE(std::string_view a, std::string_view b) { return compare_parts(a, b) <= 0; }

// Keeps the notes up to a cap, which is the higher of the stable version and the running one. With
// stable "1.4.0" and own "1.5.0" the cap is "1.5.0": the notes for 1.5.0 stay, those for 1.6.0 go.
std::map<std::string, std::string> CutToStable(std::map<std::string, std::string> notes,
                                               std::string_view stable, std::string_view own) {
  std::string cap(stable);
  // A build that calls itself "dev" has no version to compare and never raises the cap. If stable
  // is empty, own is used by itself.
  if (!own.empty() && own != "dev" && (stable.empty() || versionLTE(stable, own))) cap = own;
  // With neither version known there is nothing to cut at, and all notes are returned. Without
  // this return the empty cap would compare as 0 and remove nearly everything.
  if (cap.empty()) return notes;
  std::erase_if(notes, [&](const auto& kv) { return !versionLTE(kv.first, cap); });
  return notes;
}

void SystemHandler::UpdateStatus(http::Context& c) {
  auto agent = resolver_->DefaultClient();
  if (!agent) return answer_failure(c, "update status: no panel agent", kNoAgent);
  auto v = agent::GetPackageVersions(*agent, c.call_context());
  if (!v) {
    log::warn("failed to get package versions", {{"error", v.error()}});
    return c.ok(agentErrorOnly{v.error().message()});
  }
  auto stored = settings_->read(std::vector<std::string_view>{"update_mode", "update_channel"});
  // Falls back both when the settings could not be read and when the key is missing; a stored
  // empty value is returned as it is.
  auto get = [&](const char* key, const char* fallback) {
    if (!stored) return std::string(fallback);
    auto it = stored->find(key);
    return it == stored->end() ? std::string(fallback) : it->second;
  };
  c.ok(updateStatus{
      .panel_installed = v->tarnwick_installed,
      .panel_available = v->tarnwick_available,
      .agent_installed = v->agent_installed,
      .agent_available = v->agent_available,
      .update_available = differs(v->tarnwick_installed, v->tarnwick_available) ||
                          differs(v->agent_installed, v->agent_available),
      .update_mode = get("update_mode", "manual"),
      .update_channel = get("update_channel", "stable")});
}

void SystemHandler::TriggerUpgrade(http::Context& c) {
  // The job exists before the answer leaves: whoever waits for the
  // lifecycle's jobs after the answer waits for this one too.
  StartJob(lifecycle_, "fleet upgrade", [db = db_, resolver = resolver_](const CallContext& ctx) {
    // The remote servers come before the panel host because the panel's restart would cut off a
    // loop that is still running. A server that fails is logged and skipped.
    for (const auto& s : remote_servers(*db)) {
      auto agent = serverAgent(*resolver, s.id);
      if (!agent) {
        log::warn("upgrade: failed to resolve agent", {{"server", s.name}, {"error", agent.error()}});
        continue;
      }
      if (auto st = agent::UpgradePackages(**agent, ctx); !st)
        log::warn("upgrade: remote agent upgrade failed", {{"server", s.name}, {"error", st.error()}});
      else
        log::info("upgrade: remote agent upgraded", {{"server", s.name}});
    }
    // The job holds its own copies of db_ and resolver_ and uses the job's ctx, so it does not
    // depend on the request that started it.
    auto panel = resolver->DefaultClient();
    if (!panel) return;
    log::info("upgrade: upgrading panel server...");
    if (auto st = agent::UpgradePackages(*panel, ctx); !st)
      log::error("upgrade: panel upgrade failed", {{"error", st.error()}});
  });
  c.respond(200, statusOnly{"upgrading"},
            "Upgrade gestartet — Panel wird nach dem Update automatisch neu gestartet.");
}

// Checks everything it can while the request is open and leaves only the downgrades to the job.
// The versions are read from the panel host's agent alone, and its target is then sent to all
// remote servers.
void SystemHandler::TriggerResetToChannel(http::Context& c) {
  auto agent = resolver_->DefaultClient();
  if (!agent) return answer_failure(c, "reset to channel: no panel agent", kNoAgent);
  auto v = agent::GetPackageVersions(*agent, c.call_context());
  if (!v)
    return answer_error(c, v.error(),
                        {.log = "reset to channel: failed to get package versions",
                         .internal = {502, shown(v.error()), "Versionen nicht abrufbar"}});
  // An owned copy, since the job captures it and runs on after v is gone.
  const std::string target(text::trim_space(v->tarnwick_available));
  if (target.empty()) return answer(c, kNoCandidate);
  // Only a strictly higher installed version goes on: installed 1.5.0 against target 1.4.2 gives 1
  // and starts the job, while 1.4.2 or 1.4.0 is answered with 400.
  if (semverCompare(v->tarnwick_installed, target) <= 0)
    return answer(c,
                  {400, "no downgrade needed",
                   "Installierte Version ist nicht höher als die Kanal-Version — nutze das normale "
                   "Update."});
  // target is captured by value, so all servers get the version that was checked above, even if
  // the channel moves on while the job runs.
  StartJob(lifecycle_, "fleet reset to channel", [db = db_, resolver = resolver_, target](const CallContext& ctx) {
    for (const auto& s : remote_servers(*db)) {
      auto remote = serverAgent(*resolver, s.id);
      if (!remote) continue;
      if (auto st = agent::DowngradePackages(**remote, ctx, target); !st)
        log::warn("reset-to-channel: remote agent downgrade failed",
                  {{"server", s.name}, {"target", target}, {"error", st.error()}});
    }
    // Last for the same reason as in the upgrade: the panel restarts after its downgrade, and the
    // remote servers have to be done by then.
    auto panel = resolver->DefaultClient();
    if (!panel) return;
    log::info("reset-to-channel: downgrading panel server", {{"target", target}});
    if (auto st = agent::DowngradePackages(*panel, ctx, target); !st)
      log::error("reset-to-channel: panel downgrade failed", {{"target", target}, {"error", st.error()}});
  });
  c.respond(200, downgradeStarted{"downgrading", target},
            "Downgrade auf Kanal-Version " + target +
                " gestartet — das Panel startet danach automatisch neu.");
}

// Unlike the reset, each server is measured against the version its own agent reports as
// available, so servers on different channels can end up with different targets.
void alignFleetToChannelVersion(const CallContext& ctx, db::Executor& db,
                                const agent::Resolver& resolver) {
  auto align = [&](const agent::Client& agent, const std::string& name) {
    auto v = agent::GetPackageVersions(agent, ctx);
    if (!v) return log::warn("fleet-align: versions unavailable", {{"server", name}, {"error", v.error()}});
    const std::string target(text::trim_space(v->tarnwick_available));
    // Only downgrades: a server at or below its channel's version is left alone, as is one whose
    // installed or available version is unknown.
    if (target.empty() || v->tarnwick_installed.empty() ||
        semverCompare(v->tarnwick_installed, target) <= 0)
      return;
    log::info("fleet-align: downgrading to channel version",
              {{"server", name}, {"from", v->tarnwick_installed}, {"to", target}});
    if (auto st = agent::DowngradePackages(agent, ctx, target); !st)
      log::warn("fleet-align: downgrade failed", {{"server", name}, {"target", target}, {"error", st.error()}});
  };
  for (const auto& s : remote_servers(db))
    if (auto agent = serverAgent(resolver, s.id)) align(**agent, s.name);
  // The panel host comes after the remote servers here too, and goes through the same check.
  if (auto panel = resolver.DefaultClient()) align(*panel, "panel");
}

// Stores each setting first and then pushes it to the servers. A server that cannot be reached or
// refuses is passed over, so success means that the settings are stored, not that each server has
// applied them.
void SystemHandler::UpdateSettings(http::Context& c) {
  auto in = bodyAs<updateSettingsRequest>(c, {.message = ""});
  if (!in) return;
  if (!in->mode.empty()) {
    if (!done(c, settings_->set("update_mode", in->mode), {.log = "failed to store update mode"}))
      return;
    // Only the exact value "auto" switches automatic updates on; any other mode switches them off
    // on the servers.
    const bool enabled = in->mode == "auto";
    for (const auto& s : models::ActiveServers(*db_)) {
      auto agent = serverAgent(*resolver_, s.id);
      if (!agent) continue;
      if (auto st = agent::ConfigureAutoUpdates(**agent, c.call_context(), enabled); !st)
        log::warn("failed to configure auto-updates on server", {{"server", s.name}, {"error", st.error()}});
    }
  }
  if (!in->channel.empty()) {
    // Tested before the channel is stored, so an unknown channel reaches neither the settings nor
    // an agent.
    if (!valid_channel(in->channel)) return answer(c, kInvalidChannel);
    if (!done(c, settings_->set("update_channel", in->channel),
              {.log = "failed to store update channel"}))
      return;
    for (const auto& s : models::ActiveServers(*db_)) {
      // A server's own valid channel takes precedence over the new one: a server set to "testing"
      // stays there when the panel changes to "stable", while one with an empty channel follows
      // the request.
      const std::string channel = valid_channel(s.update_channel) ? s.update_channel : in->channel;
      auto agent = serverAgent(*resolver_, s.id);
      if (!agent) continue;
      if (auto st = agent::SetAptChannel(**agent, c.call_context(), channel); !st)
        log::warn("failed to set apt channel on server",
                  {{"server", s.name}, {"channel", channel}, {"error", st.error()}});
    }
    // Started after the loop because the alignment relies on the available versions, which depend
    // on the channel that was just set. It runs as a job, so the answer does not wait for the
    // downgrades.
    StartJob(lifecycle_, "fleet channel alignment", [db = db_, resolver = resolver_](const CallContext& ctx) {
      alignFleetToChannelVersion(ctx, *db, *resolver);
    });
  }
  c.respond(200, nullptr, "Update-Einstellungen gespeichert");
}

// No feed address, a failed fetch, a status other than 200, unreadable JSON and an empty map all
// give nullopt, so a caller that gets a map can rely on at least one note.
std::optional<std::map<std::string, std::string>> SystemHandler::fetchChangelogJSON(
    const CallContext& ctx) {
  if (release_feed_url_.empty()) return std::nullopt;
  auto doc = services::FetchDocument(release_feed_url_ + "/changelog.json", ctx);
  if (!doc || doc->status != 200) return std::nullopt;
  auto notes = json::bind<std::map<std::string, std::string>>(doc->body);
  if (!notes || notes->empty()) return std::nullopt;
  return std::move(*notes);
}

// Returns an empty string for each kind of failure, which CutToStable takes as an unknown stable
// version.
std::string SystemHandler::fetchStableVersion(const CallContext& ctx) {
  if (release_feed_url_.empty()) return {};
  auto doc = services::FetchDocument(release_feed_url_ + "/stable-version.json", ctx);
  if (!doc || doc->status != 200) return {};
  auto v = json::bind<stableVersion>(doc->body);
  return v ? std::string(text::trim_space(v->version)) : std::string();
}

void SystemHandler::GetChangelog(http::Context& c) {
  const std::string version(text::trim_space(c.query("version")));
  std::string channel = settings_->loadPanelSetting("update_channel");
  if (channel.empty()) channel = "stable";
  auto notes = fetchChangelogJSON(c.call_context());
  // A feed that cannot be read is no error for the client, which gets an empty map.
  if (!notes) return c.ok(std::map<std::string, std::string>());
  // On the testing channel the notes stay uncut, and the second fetch for the stable version is
  // not made.
  if (channel != "testing")
    notes = CutToStable(std::move(*notes), fetchStableVersion(c.call_context()), process::version());
  if (version.empty()) return c.ok(*notes);
  // The lookup runs on the notes after the cut, so a version above the cap is treated like an
  // unknown one: the body is empty and the name is still "v" plus the version asked for.
  auto it = notes->find(version);
  c.ok(releaseNote{it == notes->end() ? std::string() : it->second, "v" + version});
}

}  // namespace zorvik::handlers
