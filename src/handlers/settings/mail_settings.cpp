// The panel-wide mail server settings: twelve stored keys, of which the
// spam thresholds, the access services and SRS go to the mail gateway and
// the inbound whitelist to the default server; and the DNS block lists of
// the default server.
#include <boost/describe.hpp>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>

#include "agent/endpoint.h"
#include "agent/mailserver_endpoints.h"
#include "agent/resolver.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/jobs.h"
#include "handlers/common/object_scope.h"
#include "handlers/settings/server_settings_handler.h"
#include "handlers/settings/write_settings.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "models/panel_settings.h"
#include "services/mail/mail_srs.h"
#include "services/settings/settings.h"

namespace zorvik::handlers {

// Used for both directions: the read answers with this object and the update expects the same
// shape, so a client can send back what it received.
struct rblList {
  agent::List<agent::RBLEntry> rbls;
};
BOOST_DESCRIBE_STRUCT(rblList, (), (rbls))

namespace {

using models::Server;

// The keys the update stores, with what the read shows without a row.
constexpr std::pair<std::string_view, std::string_view> kMailDefaults[] = {
    {"mail_spam_reject_threshold", "15"},   {"mail_spam_header_threshold", "6"},
    {"mail_spam_greylist_threshold", "4"},  {"mail_message_size_limit_mb", "50"},
    {"mail_max_recipients", "100"},         {"mail_dkim_enabled", "true"},
    {"mail_imap_enabled", "true"},          {"mail_pop3_enabled", "true"},
    {"mail_submission_enabled", "true"},    {"mail_smtps_enabled", "true"},
    {"mail_inbound_whitelist_enabled", "false"}, {"mail_inbound_whitelist_hosts", ""},
};

// The four switches travel together: a change to one of them makes pushMailServices send all four.
constexpr std::string_view kServiceKeys[] = {"mail_imap_enabled", "mail_pop3_enabled",
                                             "mail_submission_enabled", "mail_smtps_enabled"};

// Setting key, the agent's name for it in the mail configuration, default.
struct Threshold {
  std::string_view key;
  std::string_view agent_key;
  // Repeats the number that kMailDefaults holds as text, for example 15 and "15". The two must be
  // changed together, or the screen shows another default than the one pushed to the agent.
  double fallback;
};
constexpr Threshold kReject{"mail_spam_reject_threshold", "rspamd_reject", 15};
constexpr Threshold kHeader{"mail_spam_header_threshold", "rspamd_add_header", 6};
constexpr Threshold kGreylist{"mail_spam_greylist_threshold", "rspamd_greylist", 4};
constexpr Threshold kThresholds[] = {kReject, kHeader, kGreylist};

constexpr std::string_view kWhitelistEnabled = "mail_inbound_whitelist_enabled";
constexpr std::string_view kWhitelistHosts = "mail_inbound_whitelist_hosts";

// The two SRS keys are deliberately absent from the table this checks: they are columns of the
// gateway's server row and are written by updateGatewaySRS.
bool is_mail_key(std::string_view key) {
  return std::ranges::any_of(kMailDefaults, [&](const auto& d) { return d.first == key; });
}

std::string value_of(const std::map<std::string, std::string>& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? std::string() : it->second;
}

bool has(const std::map<std::string, std::string>& m, std::string_view key) {
  return m.contains(std::string(key));
}

// A JSON number in the shortest plain decimal form ("15", "6.5"); nullopt
// for any other JSON value.
std::optional<std::string> plain_number(std::string_view json_text) {
  double d = 0;
  auto [p, ec] = std::from_chars(json_text.data(), json_text.data() + json_text.size(), d);
  // The whole text must be a number. A JSON string such as "15" with its quotes, true or null ends
  // here with nullopt, and the caller keeps the value it had.
  if (ec != std::errc() || p != json_text.data() + json_text.size()) return std::nullopt;
  // Large enough for a double in fixed form: the largest has 309 digits before the point, and the
  // tiniest need some 330 characters after it.
  char buf[400];
  // Fixed form without a precision gives the shortest text that reads back as the same number:
  // 15.0 becomes "15" and 1.5e1 becomes "15" too.
  auto [end, ec2] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec2 != std::errc()) return std::nullopt;
  return std::string(buf, end);
}

// Leading or trailing characters make it fail, blanks included, so the caller trims first. "6.5"
// gives 6.5; "6,5" stops at the comma and gives nullopt.
std::optional<double> parse_double(std::string_view s) {
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return d;
}

}  // namespace

void ServerSettingsHandler::GetMailSettings(http::Context& c) {
  auto rows = found(c, models::ReadPanelSettingsLike(*db_, "mail_%"),
                    {.log = "failed to fetch mail settings",
                     .internal = {500, "Mail-Einstellungen konnten nicht geladen werden", ""}});
  if (!rows) return;
  std::map<std::string, std::string> out;
  // The result is built in layers, each overriding the one before: the defaults, then the stored
  // rows, then the thresholds the gateway's agent reports.
  for (const auto& [key, value] : kMailDefaults) out.emplace(key, value);
  for (auto& [key, value] : *rows) out.insert_or_assign(key, std::move(value));
  // Set after the stored rows, so a row of the same name in the settings cannot show through. The
  // gateway's own record is the source of both values.
  out["mail_srs_enabled"] = "false";
  out["mail_srs_domain"] = "";

  auto gateway = services::MailSettingsGateway(*db_);
  // Two levels: the outer test is for a failed read, the inner for no gateway at all. Either way
  // the answer still goes out with the stored values and SRS shown as off.
  if (gateway && *gateway) {
    out["mail_srs_enabled"] = (*gateway)->mail_srs_enabled ? "true" : "false";
    out["mail_srs_domain"] = (*gateway)->mail_srs_domain;
    if (auto agent = serverAgent(*resolver_, (*gateway)->id)) {
      auto config = agent::GetMailConfig(**agent, c.call_context());
      if (!config) {
        log::warn("GetMailSettings: could not read rspamd actions from agent",
                  {{"error", config.error()}});
      } else {
        for (const auto& t : kThresholds) {
          auto it = config->find(std::string(t.agent_key));
          if (it == config->end()) continue;
          // The agent's number wins over the stored one because it is what the mail server runs
          // with. With "15" stored and 12.0 reported the screen shows "12"; an action that is
          // missing or not a number keeps the stored text.
          if (auto n = plain_number(it->second.text)) out[std::string(t.key)] = *n;
        }
      }
    }
  }
  c.respond(200, out, "");
}

void ServerSettingsHandler::UpdateMailSettings(http::Context& c) {
  // The rows are written before anything is pushed, because the push functions read stored values
  // back. Their failures are only logged, so the answer reports the settings as saved even if an
  // agent could not be reached.
  auto body = WriteAllowedSettings(c, *settings_, is_mail_key,
                                   {.log = "failed to upsert mail setting",
                                    .error = "Mail-Einstellung konnte nicht gespeichert werden"});
  if (!body) return;

  // The enabled key counts by its presence, the domain only when it is not empty. An empty domain
  // therefore takes effect when mail_srs_enabled is sent along with it.
  if (has(*body, "mail_srs_enabled") || !value_of(*body, "mail_srs_domain").empty())
    updateGatewaySRS(*body);
  if (std::ranges::any_of(kServiceKeys, [&](auto k) { return has(*body, k); })) pushMailServices();
  // The thresholds and the whitelist are pushed within the request and use its call context,
  // whereas the services and the SRS sync are handed to background jobs.
  if (std::ranges::any_of(kThresholds, [&](const auto& t) { return has(*body, t.key); }))
    pushRspamdActions(c.call_context(), *body);
  if (!value_of(*body, kWhitelistEnabled).empty() || !value_of(*body, kWhitelistHosts).empty())
    pushInboundWhitelist(c.call_context(), *body);
  AnswerSaved(c, "Mail-Einstellungen aktualisiert");
}

void ServerSettingsHandler::updateGatewaySRS(const std::map<std::string, std::string>& body) {
  auto gateway = services::MailSettingsGateway(*db_);
  if (!gateway)
    return log::error("mail settings: failed to read the mail server", {{"error", gateway.error()}});
  if (!*gateway) return;
  const uint64_t id = (*gateway)->id;
  // Only the keys present in the body become column updates, so sending the domain alone leaves
  // the switch as it was.
  std::vector<db::Set<Server>> sets;
  // The exact text "true" switches SRS on; other texts, the empty one included, switch it off.
  if (auto it = body.find("mail_srs_enabled"); it != body.end())
    sets.push_back({&Server::mail_srs_enabled, it->second == "true"});
  // Stored trimmed and in lower case: "  Example.ORG " becomes "example.org".
  if (auto it = body.find("mail_srs_domain"); it != body.end())
    sets.push_back({&Server::mail_srs_domain, text::to_lower_ascii(text::trim_space(it->second))});
  if (sets.empty()) return;
  auto st = db::update<Server>(*db_, db::Query<Server>().where_key(id), sets);
  if (!st) return log::error("failed to update SRS on mail server", {{"error", st.error()}});
  // Started after the update has succeeded, since the job gets just the id and not the new values.
  // It captures copies because the handler and the body may be gone by the time it runs.
  StartJob(lifecycle_, "SRS sync", [db = db_, resolver = resolver_, id](const CallContext&) {
    services::SyncSRSForServer(*db, *resolver, id);
  });
}

void ServerSettingsHandler::pushMailServices() {
  // After the write: a failed read pushes nothing rather than every
  // service switched on.
  auto stored = settings_->read(kServiceKeys);
  if (!stored)
    return log::error("pushMailServices: failed to read the mail services", {{"error", stored.error()}});
  // A service counts as on unless its row says exactly "false", which matches the "true" in the
  // defaults for a missing row.
  auto flag = [&](std::string_view key) {
    auto it = stored->find(std::string(key));
    return it == stored->end() || it->second != "false";
  };
  const bool imap = flag("mail_imap_enabled"), pop3 = flag("mail_pop3_enabled"),
             submission = flag("mail_submission_enabled"), smtps = flag("mail_smtps_enabled");
  auto gateway = services::MailSettingsGateway(*db_);
  if (!gateway)
    return log::error("mail settings: failed to read the mail server", {{"error", gateway.error()}});
  if (!*gateway) return;
  auto agent = serverAgent(*resolver_, (*gateway)->id);
  if (!agent) return;
  // The four flags and the agent are captured by value, since the job can outlive this function.
  // It works with the context it is given and a limit of 90 seconds, not with the context of the
  // request.
  StartJob(lifecycle_, "mail services push", [agent = *agent, imap, pop3, submission,
                                   smtps](const CallContext& ctx) {
    if (auto st = agent::ApplyMailServices(*agent, ctx.limited(std::chrono::seconds(90)), imap,
                                           pop3, submission, smtps);
        !st)
      log::warn("pushMailServices: agent ApplyMailServices failed", {{"error", st.error()}});
  });
}

void ServerSettingsHandler::pushRspamdActions(const CallContext& ctx,
                                              const std::map<std::string, std::string>& body) {
  std::vector<std::string_view> keys;
  for (const auto& t : kThresholds) keys.push_back(t.key);
  // A failed read pushes nothing rather than the defaults in place of the
  // stored thresholds.
  auto stored = settings_->read(keys);
  if (!stored)
    return log::error("pushRspamdActions: failed to read the thresholds", {{"error", stored.error()}});
  // The body comes first, then the stored row, then the fallback. With " 12.5 " sent for reject,
  // "7" stored for the header and nothing for greylisting, the agent gets 12.5, 7 and 4. A text
  // that is not a number goes straight to the fallback, without a look at the stored row.
  auto threshold = [&](const Threshold& t) {
    std::string text(text::trim_space(value_of(body, t.key)));
    if (text.empty()) {
      auto it = stored->find(std::string(t.key));
      if (it != stored->end()) text = std::string(text::trim_space(it->second));
    }
    if (text.empty()) return t.fallback;
    return parse_double(text).value_or(t.fallback);
  };
  // All three are worked out even when one was changed, because the agent's call takes them
  // together.
  const double reject = threshold(kReject), header = threshold(kHeader),
               greylist = threshold(kGreylist);
  auto gateway = services::MailSettingsGateway(*db_);
  if (!gateway)
    return log::error("mail settings: failed to read the mail server", {{"error", gateway.error()}});
  if (!*gateway) return;
  auto agent = serverAgent(*resolver_, (*gateway)->id);
  if (!agent) return;
  // The agent's order is reject, greylist, header, not the order used above. All three are
  // doubles, so the compiler would not notice a swap.
  if (auto st = agent::UpdateRspamdActions(**agent, ctx, reject, greylist, header); !st)
    log::warn("pushRspamdActions: agent UpdateRspamdActions failed", {{"error", st.error()}});
}

void ServerSettingsHandler::pushInboundWhitelist(const CallContext& ctx,
                                                 const std::map<std::string, std::string>& body) {
  // A value the body leaves out is the stored one; a failed read pushes
  // nothing rather than an empty list.
  auto pick = [&](std::string_view key) -> Result<std::string> {
    // An empty value counts as left out, which still lets the list be cleared: with enabled "true"
    // and hosts "" in the body, the write has already stored the empty list, and the read below
    // returns it.
    std::string v = value_of(body, key);
    if (!v.empty()) return v;
    auto stored = settings_->read(key);
    if (!stored) return fail(stored.error());
    return stored->value_or("");
  };
  // Both values are fetched before either is checked; if both reads fail, the log shows the error
  // of the enabled key.
  const auto enabled = pick(kWhitelistEnabled), hosts = pick(kWhitelistHosts);
  if (!enabled || !hosts)
    return log::error("pushInboundWhitelist: failed to read the whitelist",
                      {{"error", enabled ? hosts.error() : enabled.error()}});
  auto agent = resolver_->DefaultClient();
  if (!agent) return;
  // Both values go out as texts, so enabled is the string "true" or "false" and not a JSON
  // boolean.
  if (auto st = agent->DoJSON(ctx, "POST", "/api/v1/system/mail-inbound-whitelist",
                              agent::object("enabled", *enabled, "hosts", *hosts));
      !st)
    log::warn("failed to apply inbound whitelist on agent", {{"error", st.error()}});
}

// English texts, and error answers that carry only "error": the block list
// screen has its own client code.
void ServerSettingsHandler::GetRBLConfig(http::Context& c) {
  auto agent = resolver_->DefaultClient();
  if (!agent)
    return answer_failure(c, "RBL config: no agent", {503, "agent not available"},
                          Envelope::kErrorOnly);
  auto rbls = agent::GetRBLConfig(*agent, c.call_context());
  if (!rbls)
    return answer_error(c, rbls.error(),
                        {.log = "failed to get RBL config from agent",
                         .internal = {500, "could not load RBL configuration"},
                         .envelope = Envelope::kErrorOnly});
  // The list is wrapped under the key rbls and moved, as it is not needed after the answer.
  c.respond(200, rblList{std::move(*rbls)}, "");
}

void ServerSettingsHandler::UpdateRBLConfig(http::Context& c) {
  // The body is read before the agent is looked up, so a malformed request gets its 400 even when
  // no agent is available.
  auto in = bodyAs<rblList>(
      c, {.envelope = Envelope::kErrorOnly, .fixed = Answer{400, "invalid request"}});
  if (!in) return;
  auto agent = resolver_->DefaultClient();
  if (!agent)
    return answer_failure(c, "RBL config: no agent", {503, "agent not available"},
                          Envelope::kErrorOnly);
  // The agent gets the list from the request directly; no copy is kept in the panel's settings,
  // which is why the read asks the agent again.
  if (auto st = agent::UpdateRBLConfig(*agent, c.call_context(), in->rbls); !st) {
    return answer_error(c, st.error(),
                        {.log = "failed to update RBL config on agent",
                         .internal = {500, "could not save RBL configuration"},
                         .envelope = Envelope::kErrorOnly});
  }
  c.respond(200, nullptr, "RBL configuration updated");
}

}  // namespace zorvik::handlers
