/*
 * Relays a server's packet filter and GeoIP block-list between HTTP requests and the server's
 * agent. Reads start at resolveAgent and still answer 200 with a placeholder when there is no
 * agent or its call fails. Changes start at requireAgent, so they end with an error instead.
 * Adding, updating and deleting a rule all run through changeRule and differ only in the
 * RuleChange they pass. The handler keeps no firewall state of its own: each request asks the
 * agent anew.
 */
#include "handlers/security/firewall_handler.h"

#include <boost/json.hpp>

#include <cmath>

#include "agent/resolver.h"
#include "agent/security_endpoints.h"
#include "handlers/common/answer.h"
#include "handlers/common/server_choice.h"
#include "handlers/common/tables.h"
#include "handlers/security/agent_input.h"
#include "http/context.h"
#include "log/log.h"

namespace zorvik::handlers {

namespace {

// "protected" is a C++ keyword, so the member needs another name and gets its JSON name here.
constexpr json::Field kFirewallRuleFields[] = {{"is_protected", "protected"}};

constexpr Answer kNoAgent{503, "Kein Agent verbunden", ""};

// What a server without a firewall the panel knows of looks like.
struct firewallStatusPlaceholder {
  bool active = false;
  std::string backend = "nftables";
};
BOOST_DESCRIBE_STRUCT(firewallStatusPlaceholder, (), (active, backend))

struct geoBlockView {
  std::vector<std::string> countries;
  std::vector<std::string> allow_ips;
  std::string mode;
  std::vector<std::string> bots;
  std::vector<agent::GeoCustomBot> custom_bots;
  bool allow_acme = false;
  std::vector<std::string> known_bots;
  std::string your_ip;
};
BOOST_DESCRIBE_STRUCT(geoBlockView, (),
                      (countries, allow_ips, mode, bots, custom_bots, allow_acme, known_bots,
                       your_ip))

struct geoBlockPlaceholder {
  std::vector<std::string> countries;
  std::vector<std::string> allow_ips;
  std::string your_ip;
};
BOOST_DESCRIBE_STRUCT(geoBlockPlaceholder, (), (countries, allow_ips, your_ip))

struct toggleRequest {
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(toggleRequest, (), (enabled))

// A number cut to a whole one; 0 for anything else.
int64_t wholeNumber(const boost::json::value* v) {
  // Cuts towards zero: 80.9 gives 80 and -1.7 gives -1. A number sent as text, such as "80", gives
  // 0, which addProtectedFlag reads as no port.
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  if (v->is_double() && std::isfinite(v->get_double()))
    return static_cast<int64_t>(std::trunc(v->get_double()));
  return 0;
}
// Nothing is converted: a member that is missing or of another type reads as empty.
std::string textOf(const boost::json::value* v) {
  if (!v || !v->is_string()) return {};
  return std::string(v->get_string());
}

// The rule as the agent takes it: each member's JSON as it came.
agent::JSONMap toJSONMap(const boost::json::object& o) {
  // Serialising keeps the JSON type of each value: the port 443 stays a bare number, while "tcp"
  // keeps its quotes.
  agent::JSONMap out;
  for (const auto& kv : o) out.emplace(std::string(kv.key()), json::Raw{boost::json::serialize(kv.value())});
  return out;
}

}  // namespace

std::span<const json::Field> zorvik_json_fields(const firewallRule*) { return kFirewallRuleFields; }

std::optional<std::vector<firewallRule>> addProtectedFlag(std::string_view data_json) {
  // With the error code, malformed text ends in nullopt here instead of an exception.
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(data_json, ec);
  if (ec || !v.is_array()) return std::nullopt;
  std::vector<firewallRule> rules;
  for (const auto& el : v.get_array()) {
    if (!el.is_object()) continue;
    const auto& o = el.get_object();
    firewallRule r{.handle = wholeNumber(o.if_contains("handle")),
                   .chain = textOf(o.if_contains("chain")),
                   .protocol = textOf(o.if_contains("protocol")),
                   .port = wholeNumber(o.if_contains("port")),
                   .ports = textOf(o.if_contains("ports")),
                   .source = textOf(o.if_contains("source")),
                   .action = textOf(o.if_contains("action")),
                   .comment = textOf(o.if_contains("comment"))};
    // Chain policies and the like carry none of these.
    if (r.protocol.empty() && r.port == 0 && r.ports.empty() && r.source.empty()) continue;
    // Decided by the comment's text alone, so changing a text in ProtectedFirewallComments also
    // changes which existing rules carry the flag.
    r.is_protected = ProtectedFirewallComments.contains(r.comment);
    rules.push_back(std::move(r));
  }
  // No qualifying rule gives nullopt, not an empty list. GetRules passes that on as its data,
  // whereas without a working agent it sends an empty list.
  if (rules.empty()) return std::nullopt;
  return rules;
}

FirewallHandler::FirewallHandler(std::shared_ptr<agent::Resolver> resolver)
    : resolver_(std::move(resolver)) {}

std::optional<std::shared_ptr<agent::Client>> FirewallHandler::resolveAgent(
    http::Context& c) const {
  return AgentForServerParam(c, *resolver_, c.query("server_id"),
                             [this] { return resolver_->DefaultClient(); },
                             {.zero_is_default = true, .not_found_message = "Server not found"});
}

// Folds two kinds of nothing into nullptr: for nullopt resolveAgent has already answered, for a
// null client the 503 is written here. Either way the request is answered, so callers must return
// without writing again.
std::shared_ptr<agent::Client> FirewallHandler::requireAgent(http::Context& c) const {
  auto client = resolveAgent(c);
  if (!client) return nullptr;
  if (!*client) answer_failure(c, "firewall: no default agent", kNoAgent);
  return *client;
}

// A failing agent is logged and then treated like a missing one. The reply therefore says active =
// false both for a firewall that is off and for one whose state could not be read; only the log
// tells them apart.
void FirewallHandler::GetStatus(http::Context& c) {
  auto client = resolveAgent(c);
  if (!client) return;
  if (*client) {
    auto st = agent::GetFirewallStatus(**client, c.call_context());
    if (st) return c.respond(200, *st, "");
    log::error("failed to get firewall status from agent", {{"error", st.error()}});
  }
  c.respond(200, firewallStatusPlaceholder{}, "");
}

// As in GetStatus, an agent error shows up in the log only and the caller gets an empty list.
void FirewallHandler::GetRules(http::Context& c) {
  auto client = resolveAgent(c);
  if (!client) return;
  if (*client) {
    auto raw = agent::GetFirewallRules(**client, c.call_context());
    if (raw) return c.respond(200, addProtectedFlag(raw->text), "");
    log::error("failed to get firewall rules from agent", {{"error", raw.error()}});
  }
  c.respond(200, std::vector<firewallRule>{}, "");
}

// What sets one rule change apart from another. The callers fill it by position, and the last
// three members share a type, so the compiler would not notice if they were swapped: success
// message, log line, failure message. They are views, so pass literals or texts that outlive the
// request.
struct FirewallHandler::RuleChange {
  Status (*call)(const agent::Client&, const CallContext&, const agent::JSONMap&);
  int status;
  std::string_view done;
  std::string_view log_line;
  std::string_view failed;
};

// The agent is settled first, so without one the body is not even read. The rule is bound as a
// free JSON object, not as a firewallRule, because toJSONMap hands on every member the caller
// sent, including those firewallRule does not have.
void FirewallHandler::changeRule(http::Context& c, const RuleChange& change) const {
  auto client = requireAgent(c);
  if (!client) return;
  boost::json::object rule;
  if (!bindInto(c, rule, {.message = ""})) return;
  // Checked before the agent is called, so a refused rule leaves the firewall as it was. The exact
  // problem goes into the error text, the general message stays the same.
  if (auto problem = firewallRuleProblem(rule)) {
    const std::string err = "invalid firewall rule: " + *problem;
    return answer(c, {400, err, "Ungültige Firewall-Regel"});
  }
  if (auto st = change.call(*client, c.call_context(), toJSONMap(rule)); !st)
    return answer_error(c, st.error(),
                        {.log = change.log_line, .internal = {500, shown(st.error()), change.failed}});
  c.respond(change.status, nullptr, change.done);
}

void FirewallHandler::AddRule(http::Context& c) {
  changeRule(c, {agent::AddFirewallRule, 201, "Firewall-Regel erstellt", "failed to add firewall rule",
                 "Firewall-Regel konnte nicht erstellt werden"});
}

void FirewallHandler::UpdateRule(http::Context& c) {
  changeRule(c, {agent::UpdateFirewallRule, 200, "Firewall-Regel geändert",
                 "failed to update firewall rule", "Firewall-Regel konnte nicht geändert werden"});
}

// Takes the rule from the body as well, so it must pass the same firewallRuleProblem check as a
// new one.
void FirewallHandler::DeleteRule(http::Context& c) {
  changeRule(c, {agent::DeleteFirewallRule, 200, "Firewall-Regel gelöscht",
                 "failed to delete firewall rule", "Firewall-Regel konnte nicht gelöscht werden"});
}

void FirewallHandler::Toggle(http::Context& c) {
  auto client = requireAgent(c);
  if (!client) return;
  toggleRequest in;
  if (!bindInto(c, in, {.message = ""})) return;
  // The log line is the same for both directions, so the wanted state is added as a field. Unlike
  // changeRule, the answer carries a fixed text instead of the agent's error.
  if (auto st = agent::ToggleFirewall(*client, c.call_context(), in.enabled); !st)
    return answer_error(c, st.error(),
                        {.log = "failed to toggle firewall",
                         .internal = {500, "Firewall konnte nicht umgeschaltet werden", ""}},
                        {{"enabled", in.enabled}});
  c.respond(200, nullptr, in.enabled ? "Firewall aktiviert" : "Firewall deaktiviert");
}

void FirewallHandler::GetGeoBlock(http::Context& c) {
  auto client = resolveAgent(c);
  if (!client) return;
  if (*client) {
    auto cfg = agent::GetGeoBlock(**client, c.call_context());
    if (cfg) {
      // The texts and lists are moved out of cfg, which must not be read after this. An empty mode
      // is shown as "block".
      return c.respond(200,
                       geoBlockView{.countries = std::move(cfg->countries),
                                    .allow_ips = std::move(cfg->allow_ips),
                                    .mode = cfg->mode.empty() ? "block" : std::move(cfg->mode),
                                    .bots = std::move(cfg->bots),
                                    .custom_bots = std::move(cfg->custom_bots),
                                    .allow_acme = cfg->allow_acme,
                                    .known_bots = std::move(cfg->known_bots),
                                    .your_ip = c.client_ip()},
                       "");
    }
    log::error("failed to get geoip block-list from agent", {{"error", cfg.error()}});
  }
  // Carries only the two empty lists and the caller's address; mode, bots and known_bots are
  // absent, not empty.
  c.respond(200, geoBlockPlaceholder{.your_ip = c.client_ip()}, "");
}

void FirewallHandler::SetGeoBlock(http::Context& c) {
  auto client = requireAgent(c);
  if (!client) return;
  agent::GeoBlockInput in;
  if (!bindInto(c, in, {.message = ""})) return;
  // Runs before the caller's address is added, so it judges only what was sent.
  if (auto problem = geoBlockProblem(in)) {
    const std::string err = "invalid geoip block-list: " + *problem;
    return answer(c, {400, err, "Ungültiger GeoIP-Filter"});
  }
  // The caller's own address stays reachable, duplicates and all.
  const std::string& me = c.client_ip();
  // The check above is already done, so this test is what keeps a text that is no address out of
  // the list sent to the agent. An empty address is passed over without a log line.
  if (isIPAddress(me)) {
    // The list is optional and must exist before the push; one that was left out then holds just
    // the caller's address.
    if (!in.allow_ips) in.allow_ips.emplace();
    in.allow_ips->push_back(me);
  } else if (!me.empty()) {
    log::warn("geoip block-list: client address is no IP address, not added", {{"ip", me}});
  }
  auto res = agent::SetGeoBlock(*client, c.call_context(), in);
  if (!res)
    return answer_error(c, res.error(),
                        {.log = "failed to apply geoip block-list",
                         .internal = {500, shown(res.error()),
                                      "GeoIP-Regeln konnten nicht angewendet werden"}});
  c.respond(200, *res, "GeoIP-Filter aktualisiert");
}

}  // namespace zorvik::handlers
