/*
 * Answers the panel's fail2ban requests: jail calls go to the agent of one server, while the
 * whitelist is kept as a setting and copied out to the agents. The jail methods pick the agent,
 * check the path, make the call and answer, and they return at once when a helper has already
 * answered. Saving the whitelist checks the entries, reads the old value and the active servers,
 * stores the new list and only then pushes it. A failed push does not undo the stored list; the
 * answer names the servers concerned.
 */
#include "handlers/security/fail2ban_handler.h"

#include <boost/describe.hpp>

#include <algorithm>

#include "agent/resolver.h"
#include "agent/security_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/server_choice.h"
#include "handlers/security/agent_input.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "models/servers.h"
#include "services/settings/settings.h"

namespace zorvik::handlers {

namespace {

// Holds the entries joined by newlines. GetWhitelist and SetWhitelist both go through this key, so
// under another name a list already stored would no longer be found.
constexpr std::string_view kWhitelistKey = "fail2ban_whitelist";

constexpr Answer kNoAgent{503, "no agent configured", "Kein Agent konfiguriert"};
constexpr Answer kBadJail{400, "invalid jail name", "Ungültiger Jail-Name"};
constexpr Answer kBadBanIP{400, "invalid IP address", "Ungültige IP-Adresse"};

struct whitelistView {
  std::vector<std::string> ips;
  std::string client_ip;
};
// Boost.Describe sees only the members listed here; a new field has to be added to the list as
// well, or code that walks the description will miss it.
BOOST_DESCRIBE_STRUCT(whitelistView, (), (ips, client_ip))

struct whitelistInput {
  std::vector<std::string> ips;
};
BOOST_DESCRIBE_STRUCT(whitelistInput, (), (ips))

struct whitelistSaved {
  std::vector<std::string> ips;
  int64_t pushed = 0;
  std::optional<std::vector<std::string>> failed;
};
BOOST_DESCRIBE_STRUCT(whitelistSaved, (), (ips, pushed, failed))

// A body that does not bind: 400 with "Bad Request" and no "data" key.
constexpr BadBody kBadBody{.message = "Bad Request", .envelope = Envelope::kPlain};

}  // namespace

Result<std::vector<std::string>> normalizeWhitelist(const std::vector<std::string>& given) {
  std::vector<std::string> out;
  for (const auto& raw : given) {
    const std::string entry(text::trim_space(raw));
    if (entry.empty() || std::ranges::find(out, entry) != out.end()) continue;
    // The error carries the bare entry because SetWhitelist appends it to its own English and
    // German texts; any wording added here would show up in both.
    if (!isIPOrCIDR(entry)) return fail(Error(entry));
    out.push_back(entry);
  }
  return out;
}

std::vector<std::string> splitWhitelist(std::string_view stored) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The "<=" allows a last pass at the very end, where the line is empty and dropped. For "a\nb"
  // pos runs 0, 2, 4 and stops above the size of 3.
  while (pos <= stored.size()) {
    size_t end = stored.find('\n', pos);
    if (end == std::string_view::npos) end = stored.size();
    const std::string_view line = text::trim_space(stored.substr(pos, end - pos));
    if (!line.empty()) out.emplace_back(line);
    pos = end + 1;
  }
  return out;
}

Fail2banHandler::Fail2banHandler(std::shared_ptr<db::Pool> db,
                                 std::shared_ptr<agent::Resolver> resolver,
                                 std::shared_ptr<services::Settings> settings)
    : db_(std::move(db)), resolver_(std::move(resolver)), settings_(std::move(settings)) {}

std::shared_ptr<agent::Client> Fail2banHandler::requireAgent(http::Context& c) const {
  auto client = AgentForServerParam(
      c, *resolver_, c.query("server_id"),
      [this]() -> std::shared_ptr<agent::Client> {
        // A failed lookup of the panel's agent becomes a null client here and is answered below as
        // 503.
        auto panel = resolver_->ForRole("panel");
        return panel ? *panel : nullptr;
      },
      {.zero_is_default = true, .not_found_message = "Server not found"});
  // Two kinds of empty: no outer value means the request has been answered already, a null client
  // inside means that it has not. Answering in the first case would send a second response.
  if (!client) return nullptr;
  if (!*client) answer_failure(c, "fail2ban: no agent for the panel", kNoAgent, Envelope::kPlain);
  return *client;
}

std::optional<std::string> Fail2banHandler::jailParam(http::Context& c) const {
  std::string jail(c.param("name"));
  // The name comes from the path and is handed on to the agent, so it is checked before any call
  // is made. Callers just return on an empty result.
  if (!validJailName(jail)) {
    answer(c, kBadJail, Envelope::kPlain);
    return std::nullopt;
  }
  return jail;
}

void Fail2banHandler::ListJails(http::Context& c) {
  auto client = requireAgent(c);
  if (!client) return;
  // An agent's failure is answered with 502 in the jail methods, which sets it apart from the 503
  // for having no agent at all.
  auto jails = agent::Fail2banListJails(*client, c.call_context());
  if (!jails)
    return answer_error(c, jails.error(),
                        {.log = "fail2ban list jails failed",
                         .internal = {502, shown(jails.error()), "Fail2ban-Abfrage fehlgeschlagen"},
                         .envelope = Envelope::kPlain});
  c.ok(*jails);
}

void Fail2banHandler::UpdateJail(http::Context& c) {
  auto client = requireAgent(c);
  if (!client) return;
  auto jail = jailParam(c);
  if (!jail) return;
  agent::Fail2banUpdateJailRequest req;
  // The body is bound last, after agent and jail, so a request with several mistakes is answered
  // for the first of them only.
  if (!bindInto(c, req, kBadBody)) return;
  if (auto st = agent::Fail2banUpdateJail(*client, c.call_context(), *jail, req); !st)
    return answer_error(c, st.error(),
                        {.log = "fail2ban update jail failed",
                         .internal = {502, shown(st.error()), "Fail2ban-Update fehlgeschlagen"},
                         .envelope = Envelope::kPlain},
                        {{"jail", *jail}});
  c.ok(nullptr);
}

void Fail2banHandler::UnbanIP(http::Context& c) {
  auto client = requireAgent(c);
  if (!client) return;
  auto jail = jailParam(c);
  if (!jail) return;
  const std::string ip(c.param("ip"));
  // A ban concerns a single address, so a network is refused here although the whitelist accepts
  // one.
  if (!isIPAddress(ip)) return answer(c, kBadBanIP, Envelope::kPlain);
  if (auto st = agent::Fail2banUnbanIP(*client, c.call_context(), *jail, ip); !st)
    return answer_error(c, st.error(),
                        {.log = "fail2ban unban failed",
                         .internal = {502, shown(st.error()), "Unban fehlgeschlagen"},
                         .envelope = Envelope::kPlain},
                        {{"jail", *jail}, {"ip", ip}});
  c.ok(nullptr);
}

void Fail2banHandler::GetWhitelist(http::Context& c) {
  std::vector<std::string> ips;
  // Unread, the whitelist is no empty one.
  auto stored = found(c, settings_->read(kWhitelistKey),
                      {.log = "fail2ban whitelist: read setting failed",
                       .internal = {500, "internal server error",
                                    "Whitelist konnte nicht gelesen werden"},
                       .envelope = Envelope::kPlain});
  if (!stored) return;
  // The outer value is there once the read succeeded; the inner one is missing when nothing was
  // ever stored, and the list then stays empty.
  if (*stored) ips = splitWhitelist(**stored);
  c.ok(whitelistView{std::move(ips), c.client_ip()});
}

void Fail2banHandler::SetWhitelist(http::Context& c) {
  whitelistInput in;
  if (!bindInto(c, in, kBadBody)) return;
  // One bad entry rejects the whole request before anything is read or stored, so a list is never
  // saved in part.
  auto ips = normalizeWhitelist(in.ips);
  if (!ips) {
    const std::string& entry = ips.error().message();
    return answer(c, {400, "invalid IP/CIDR: " + entry, "Ungültige IP oder CIDR: " + entry},
                  Envelope::kPlain);
  }
  // The old value is not merged into the new one. Its presence only picks the log text, update or
  // create, and a failed read ends the request before the write.
  auto existing = settings_->read(kWhitelistKey);
  if (!existing)
    return answer_error(c, existing.error(),
                        {.log = "fail2ban whitelist: read setting failed",
                         .internal = {500, shown(existing.error()),
                                      "Whitelist konnte nicht gelesen werden"},
                         .envelope = Envelope::kPlain});
  // Read before the setting is stored: unread, the list would reach the
  // panel alone and be answered as pushed.
  auto servers = found(c,
                       db::list(*db_, db::Query<models::Server>()
                                          .where_eq(&models::Server::active, true)
                                          .order_by(&models::Server::id)),
                       {.log = "fail2ban whitelist: failed to read active servers",
                        .internal = {500, "internal server error",
                                     "Whitelist konnte nicht gespeichert werden"},
                        .envelope = Envelope::kPlain});
  // Only a failed read ends here. An empty list of active servers goes on and makes pushWhitelist
  // turn to the panel's agent.
  if (!servers) return;
  // The newline is the separator that splitWhitelist cuts at, so the two have to change together.
  if (auto st = settings_->set(kWhitelistKey, text::join(*ips, "\n")); !st)
    return answer_error(c, st.error(),
                        {.log = existing->has_value() ? "fail2ban whitelist: update setting failed"
                                                      : "fail2ban whitelist: create setting failed",
                         .internal = {500, shown(st.error()),
                                      "Whitelist konnte nicht gespeichert werden"},
                         .envelope = Envelope::kPlain});
  // Runs before the next line moves the entries into the answer. That answer is a 200 even if
  // pushes failed, since the setting is stored by then; the caller has to look at failed.
  auto pushed = pushWhitelist(c, *ips, *servers);
  c.respond(200, whitelistSaved{std::move(*ips), pushed.pushed, std::move(pushed.failed)},
            "Whitelist gespeichert");
}

Fail2banHandler::PushResult Fail2banHandler::pushWhitelist(
    http::Context& c, const std::vector<std::string>& ips,
    const std::vector<models::Server>& servers) const {
  PushResult out;
  const agent::List<std::string> body = ips;
  // Records the outcome of one agent and returns nothing, so a server that fails does not keep the
  // later ones from getting the list.
  const auto push = [&](const agent::Client& client, const std::string& name) {
    if (auto st = agent::SetFail2banWhitelist(client, c.call_context(), body); !st) {
      log::warn("fail2ban whitelist push failed", {{"server", name}, {"error", st.error()}});
      // Created at the first failure, so that it stays null, not empty, when every push went
      // through.
      if (!out.failed) out.failed.emplace();
      out.failed->push_back(name);
      return;
    }
    ++out.pushed;
  };
  if (!servers.empty()) {
    for (const auto& s : servers) {
      auto client = serverAgent(*resolver_, s.id);
      // A server whose agent cannot be resolved appears in neither result. With three active
      // servers, one without an agent and one failing, pushed is 1 and failed holds one name.
      if (!client) continue;
      push(**client, s.name);
    }
    return out;
  }
  // Reached only without active servers. If there is no panel agent either, pushed stays 0 and
  // failed null, although the list is stored.
  if (auto panel = resolver_->ForRole("panel")) push(**panel, "panel");
  return out;
}

}  // namespace zorvik::handlers
