/*
 * Serves the HTTP routes that read and change the mail software of one server by relaying requests
 * to that server's agent. Where a route takes a body or an id, that is checked first; then
 * resolveAgent supplies the client, the agent call is made and one answer goes out. A null client
 * means the answer has already been sent, so the handler just returns. The only state held is the
 * shared resolver. Spam thresholds take a further step: gaps in the request are filled from the
 * server's configuration before the three are checked and written.
 */
#include "handlers/mail/mail_config_handler.h"

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <charconv>

#include "agent/mailserver_endpoints.h"
#include "agent/resolver.h"
#include "base/text.h"
#include "handlers/common/answer.h"
#include "handlers/common/server_choice.h"
#include "handlers/mail/spam_settings_handler.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "services/services.h"

namespace zorvik::handlers {

namespace {
constexpr Answer kNoAgent{503, "no agent", ""};
constexpr Answer kQueueIDErforderlich{400, "Queue-ID erforderlich", ""};
constexpr Answer kQueueEintragKonnteNicht{500, "Queue-Eintrag konnte nicht gelöscht werden", ""};

// Optional fields tell a threshold left out from one sent as 0: the first is filled in from the
// server, the second goes on to the order check as it is.
struct rspamdActionsRequest {
  std::optional<double> reject;
  std::optional<double> greylist;
  std::optional<double> add_header;
};
// Boost.Describe exposes just the members named here, so a new field must be added to this list
// too before code that walks the description can see it.
BOOST_DESCRIBE_STRUCT(rspamdActionsRequest, (), (reject, greylist, add_header))

constexpr std::string_view kRspamdFailed = "rspamd-Configuration konnte nicht gespeichert werden";

// A number of the agent's configuration object (a JSON number, or text
// holding one); nullopt when the key is missing or holds anything else.
std::optional<double> config_number(const agent::JSONMap& config, std::string_view key) {
  auto it = config.find(std::string(key));
  if (it == config.end()) return std::nullopt;
  boost::system::error_code ec;
  // The error_code overload reports malformed text through ec instead of throwing, so a bad value
  // counts as a missing one.
  const boost::json::value v = boost::json::parse(it->second.text, ec);
  if (ec) return std::nullopt;
  if (v.is_number()) return v.to_number<double>();
  if (!v.is_string()) return std::nullopt;
  const std::string s(text::trim_space(std::string_view(v.as_string())));
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec2] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The number must fill the whole trimmed string: " 7.5 " gives 7.5, while "7.5x" and "7,5" stop
  // early and give nullopt.
  if (ec2 != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return d;
}

// The agent's failure: 500 with the route's text, logged once as log_line.
void agent_failed(http::Context& c, const Error& e, std::string_view log_line,
                  std::string_view error) {
  answer_error(c, e, {.log = log_line, .internal = {500, error, ""}});
}

}  // namespace

MailConfigHandler::MailConfigHandler(const services::Services& s) : resolver_(s.resolver) {}

std::shared_ptr<agent::Client> MailConfigHandler::resolveAgent(http::Context& c) {
  auto client = AgentForServerParam(c, *resolver_, c.query("server_id"),
                                    [this] { return resolver_->DefaultClient(); });
  // An empty outer result has been answered already; a filled one holding a null client has not,
  // so only that case answers 503 here. Answering in both would send two responses.
  if (!client) return nullptr;
  if (!*client) answer_failure(c, "mail config: no agent for the server", kNoAgent);
  return *client;
}

void MailConfigHandler::GetConfig(http::Context& c) {
  auto agent = resolveAgent(c);
  if (!agent) return;
  auto config = agent::GetMailConfig(*agent, c.call_context());
  if (!config)
    return agent_failed(c, config.error(), "failed to get mail config from agent",
                        "Mail-Configuration konnte nicht abgerufen werden");
  c.respond(200, *config, "");
}

void MailConfigHandler::UpdateConfig(http::Context& c) {
  // The body first: a bad one loses nothing, whatever the server_id says.
  auto config = bodyAs<agent::JSONMap>(c, {.message = ""});
  if (!config) return;
  auto agent = resolveAgent(c);
  if (!agent) return;
  if (auto st = agent::UpdateMailConfigPut(*agent, c.call_context(), *config); !st)
    return agent_failed(c, st.error(), "failed to update mail config",
                        "Mail-Configuration konnte nicht gespeichert werden");
  c.respond(200, nullptr, "Mail-Configuration gespeichert");
}

void MailConfigHandler::GetQueue(http::Context& c) {
  auto agent = resolveAgent(c);
  if (!agent) return;
  auto queue = agent::GetMailQueue(*agent, c.call_context());
  if (!queue)
    return agent_failed(c, queue.error(), "failed to get mail queue from agent",
                        "Mail-Queue konnte nicht abgerufen werden");
  c.respond(200, *queue, "");
}

void MailConfigHandler::FlushQueue(http::Context& c) {
  auto agent = resolveAgent(c);
  if (!agent) return;
  if (auto st = agent::FlushMailQueue(*agent, c.call_context()); !st)
    return agent_failed(c, st.error(), "failed to flush mail queue",
                        "Mail-Queue konnte nicht geleert werden");
  c.respond(200, nullptr, "Mail-Queue wird zugestellt");
}

void MailConfigHandler::DeleteQueueEntry(http::Context& c) {
  const std::string id(c.param("id"));
  // Checked before an agent is looked up, so an empty id costs no server lookup and never reaches
  // the agent's delete call.
  if (id.empty()) return answer(c, kQueueIDErforderlich);
  auto agent = resolveAgent(c);
  if (!agent) return;
  // Failures go to answer_error directly, since agent_failed has no parameter for passing the id
  // along.
  if (auto st = agent::DeleteMailQueueEntry(*agent, c.call_context(), id); !st)
    return answer_error(
        c, st.error(),
        {.log = "failed to delete mail queue entry", .internal = kQueueEintragKonnteNicht},
        {{"id", id}});
  c.respond(200, nullptr, "Queue-Eintrag gelöscht");
}

void MailConfigHandler::DeleteAllQueue(http::Context& c) {
  auto agent = resolveAgent(c);
  if (!agent) return;
  if (auto st = agent::DeleteAllMailQueue(*agent, c.call_context()); !st)
    return agent_failed(c, st.error(), "failed to delete all mail queue entries",
                        "Mail-Queue konnte nicht geleert werden");
  c.respond(200, nullptr, "Alle Queue-Einträge gelöscht");
}

void MailConfigHandler::UpdateRspamdActions(http::Context& c) {
  auto in = bodyAs<rspamdActionsRequest>(c, {.message = ""});
  if (!in) return;
  auto agent = resolveAgent(c);
  if (!agent) return;
  // A threshold left out keeps the server's current one, never 0 (which
  // would make the filter reject nearly every message).
  if (!in->reject || !in->greylist || !in->add_header) {
    // Read only when a threshold is missing; a request with all three goes to the order check
    // without this round trip.
    auto config = agent::GetMailConfig(*agent, c.call_context());
    if (!config)
      return agent_failed(c, config.error(), "failed to update rspamd actions", kRspamdFailed);
    // value refers to the request's own optional, so filling it in the loop changes in, which the
    // check and the write below use.
    const struct {
      std::optional<double>& value;
      std::string_view key;
    } current[] = {{in->reject, "rspamd_reject"},
                   {in->greylist, "rspamd_greylist"},
                   {in->add_header, "rspamd_add_header"}};
    for (const auto& f : current) {
      if (f.value) continue;
      f.value = config_number(*config, f.key);
      // Stops before anything is written. substr(7) drops the prefix "rspamd_", so the text for
      // rspamd_reject begins "reject missing" and still names the full key at its end.
      if (!f.value)
        return answer(c, {400,
                          std::string(f.key.substr(7)) +
                              " missing and the server's mail config has no " + std::string(f.key),
                          ""});
    }
  }
  // All three hold a value by now, so dereferencing is valid. The check covers the final mix: a
  // new reject is judged together with a stored greylist.
  if (!spamThresholdsOrdered(*in->reject, *in->greylist, *in->add_header))
    return answer(c, {400, kThresholdOrder, ""});
  if (auto st = agent::UpdateRspamdActions(*agent, c.call_context(), *in->reject, *in->greylist,
                                           *in->add_header);
      !st)
    return agent_failed(c, st.error(), "failed to update rspamd actions", kRspamdFailed);
  c.respond(200, nullptr, "rspamd actions updated");
}

void MailConfigHandler::GetMailStats(http::Context& c) {
  auto agent = resolveAgent(c);
  if (!agent) return;
  auto stats = agent::GetMailStats(*agent, c.call_context());
  // An internal error is a 502 here and carries text made from the agent's error, where the other
  // routes give a fixed text with 500.
  if (!stats)
    return answer_error(
        c, stats.error(),
        {.log = "failed to get mail stats from agent",
         .internal = {502, shown(stats.error()), "Mail-Statistiken nicht verfügbar"}});
  c.respond(200, *stats, "");
}

}  // namespace zorvik::handlers
