/*
 * Serves table rows as HTTP handlers: a request loads one installation, binds the row's body, asks
 * the agent and sends back JSON or a file. bindRelayTools makes two closures per row, and both end
 * in runRelay, the admin one with scope 0 and the customer one with the scope that customerScope
 * returned. The relayReply overloads fold the different agent results into one RelayReply, whose
 * file and data members later choose the form of the answer. The after steps run once the agent
 * has succeeded; they return nothing and get the reply as const, so they cannot alter the answer's
 * data.
 */
#include "handlers/cms/relay.h"

#include <ctime>

#include "agent/resolver.h"
#include "db/pool.h"
#include "handlers/common/audit.h"
#include "handlers/common/id_param.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "services/services.h"

namespace zorvik::handlers {

// A missing key reads the same as an empty text. The view points into the map, so it must not
// outlive this body.
std::string_view RelayBody::text(std::string_view key) const {
  auto it = texts.find(key);
  return it == texts.end() ? std::string_view() : std::string_view(it->second);
}

// A missing switch reads as false, which runRelay relies on when it picks the "off" message.
bool RelayBody::flag(std::string_view key) const {
  auto it = flags.find(key);
  return it != flags.end() && it->second;
}

agent::JSONMap RelayRequest::object() const {
  agent::JSONMap out = body.keys;
  // The location keys are written after the body's keys were copied, so a body key of the same
  // name, say "document_root", is overwritten by the installation's own value.
  out["linux_username"] = json::Raw{json::encode(at.linux_username)};
  out["document_root"] = json::Raw{json::encode(at.document_root)};
  out[std::string(path_key)] = json::Raw{json::encode(at.app_path)};
  return out;
}

json::Raw relayMember(std::string_view key, std::string_view value) {
  json::Raw out;
  json::Writer w(out.text);
  w.begin_object();
  w.key(key);
  w.string(value);
  w.end_object();
  return out;
}

Result<RelayReply> relayReply(const Status& st) {
  if (!st) return fail(st.error());
  return RelayReply{};
}

Result<RelayReply> relayReply(const Result<agent::JSONMap>& r) {
  if (!r) return fail(r.error());
  RelayReply out;
  // An empty object leaves the text empty, and runRelay then answers null rather than {}.
  if (!r->empty()) out.data = json::Raw{json::encode(*r)};
  return out;
}

Result<RelayReply> relayReply(const Result<agent::List<agent::JSONMap>>& r) {
  if (!r) return fail(r.error());
  RelayReply out;
  // A list that is present but empty encodes to "[]", which is not an empty text and therefore
  // reaches the client as a list.
  if (*r) out.data = json::Raw{json::encode(**r)};
  return out;
}

Result<RelayReply> relayReply(Result<agent::ExportedDump>&& r) {
  if (!r) return fail(r.error());
  return RelayReply{.file = std::move(*r)};
}

namespace {

// The panel host's date, in its own time zone, as the file names carry it.
std::string localDate(Time t) {
  const std::time_t secs = t.unix_seconds();
  std::tm tm{};
  // UTC stands in when the local conversion fails, so strftime never formats an unfilled date.
  if (!localtime_r(&secs, &tm)) gmtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::optional<RelayBody> bindRelayBody(http::Context& c, const RelayTool& t) {
  return t.body(c, t.bad_body, false);
}

// The spooled dump, whole: its length goes out first, so a body that
// cannot be finished ends the connection instead of passing for the file.
void sendDump(http::Context& c, const agent::ExportedDump& dump, uint64_t install_id) {
  const uint64_t size = dump.size();
  if (!c.start_stream(200, "application/sql", size)) return;
  // One fixed buffer is reused for the whole dump, so memory use does not grow with its size. With
  // full reads, 150,000 bytes go out as 65,536, 65,536 and 18,928.
  std::string buf(64 * 1024, '\0');
  for (uint64_t at = 0; at < size;) {
    auto n = dump.file->read_at(at, buf.data(), buf.size());
    if (!n) {
      log::error("toolkit: send the database dump", {{"install_id", install_id}, {"error", n.error()}});
      return;
    }
    if (!c.write_stream({buf.data(), *n})) return;
    // Advances by what was read, not by the buffer size, so a short read continues at the right
    // offset.
    at += *n;
  }
}

}  // namespace

// The steps are ordered so that a refusal comes before the agent is asked to do anything. The
// loading and lookup helpers have already answered when they come back empty, so the code here
// just returns; a second answer would be wrong.
void runRelay(const RelayEnv& env, const RelayTool& t, http::Context& c, uint64_t scope) {
  const RelayKit& kit = *env.kit;
  auto id = parseIDParam(c);
  if (!id) return;
  auto at = kit.load(c, *env.services->db, *id, scope);
  if (!at) return;
  RelayBody body;
  bool bound = false;
  if (t.body && t.order == BodyOrder::kBodyFirst) {
    auto b = bindRelayBody(c, t);
    if (!b) return;
    body = std::move(*b);
    bound = true;
  } else if (t.body && !t.home_path.empty()) {
    // A body that does not bind keeps the tool's order; one that binds is
    // held to the home before any agent is asked.
    if (!c.load_body()) return;
    // The quiet bind leaves a bad body unanswered and bound stays false. The same body is bound
    // again after the agent lookup, and its refusal is answered there.
    if (auto b = t.body(c, t.bad_body, true)) {
      body = std::move(*b);
      bound = true;
    }
  }
  if (bound && !t.home_path.empty() &&
      !pathBelowHome(at->linux_username, body.text(t.home_path)))
    return answer(c, {400, "invalid " + std::string(t.home_path), t.bad_body});
  auto agent = agentForServerID(c, env.services->resolver.get(), at->server_id);
  if (!agent) return;
  // Reached with bound false by agent-first rows without a home path, and by those whose quiet
  // bind failed.
  if (t.body && !bound) {
    auto b = bindRelayBody(c, t);
    if (!b) return;
    body = std::move(*b);
  }

  auto reply = t.call(*agent, c.call_context(), RelayRequest{*at, body, kit.path_key});
  if (!reply) {
    const std::string& err = shown(reply.error());
    std::string message;
    // The agent's wording is used only if the row allows it and some could be extracted; otherwise
    // the row's fixed text fills in, while the full error still goes along as err.
    if (t.agent_message) message = extractAgentMessage(err);
    if (message.empty()) message = std::string(t.failed);
    return answer_error(c, reply.error(),
                        {.log = t.fail_log.empty() ? "toolkit: agent call failed" : t.fail_log,
                         .internal = {502, err, message}},
                        {{"install_id", at->install_id}});
  }
  if (t.after) t.after(env, c, *at, scope, *reply);
  if (!t.done_log.empty()) log::info(t.done_log, {{"install_id", at->install_id}});

  // A file takes precedence: the reply's data and the row's success message are not sent. With the
  // prefix "db_" and the domain example.com, the name on 31 January 2025 is
  // db_example.com_2025-01-31.sql.
  if (reply->file) {
    const std::string name = std::string(kit.dump_prefix) + at->domain + "_" +
                             localDate(env.services->clock.now()) + ".sql";
    c.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    return sendDump(c, *reply->file, at->install_id);
  }
  // A body without "enable", or a row without a body, also counts as off, so ok_off belongs only
  // on rows whose body has that switch.
  const std::string_view message =
      !t.ok_off.empty() && !body.flag("enable") ? t.ok_off : t.ok;
  if (reply->data.text.empty()) return c.respond(t.status, nullptr, message);
  c.respond(t.status, reply->data, message);
}

void auditLogin(const RelayEnv& env, http::Context& c, const RelayTarget& at, uint64_t scope,
                const RelayReply&) {
  const middleware::Claims* me = middleware::GetClaims(c);
  // The actor is 0 when the request carries no claims, and the filter is 0 on the admin route:
  // user 7 there gives "actor_user_id=7 customer_filter=0".
  const std::string details = "actor_user_id=" + std::to_string(me ? me->user_id : 0) +
                              " customer_filter=" + std::to_string(scope);
  LogAction(*env.services->db, c, env.kit->audit_action, env.kit->audit_type, at.install_id,
            at.site_url, details);
}

// Expects the row's call to have put the plain password into reply.value. Without a key nothing is
// stored, as the password is not written unsealed.
void storeNewPassword(const RelayEnv& env, http::Context& c, const RelayTarget& at, uint64_t,
                      const RelayReply& reply) {
  if (env.enc_key.empty()) return;
  // The agent has changed the password already and the answer carries it:
  // a copy that cannot be stored costs only the stored one, so the answer
  // stands and the line tells.
  auto sealed = crypto::Encrypt(env.enc_key, reply.value);
  if (!sealed) {
    best_effort(c, sealed, "toolkit: seal new admin password", {{"install_id", at.install_id}});
    return;
  }
  best_effort(c, env.kit->store_password(*env.services->db, at.install_id, *sealed),
              "toolkit: store new admin password", {{"install_id", at.install_id}});
}

Status bindRelayTools(Bindings& bindings, std::shared_ptr<const RelayEnv> env,
                      std::span<const RelayTool> tools) {
  const RelayKit& kit = *env->kit;
  for (const RelayTool& t : tools) {
    std::string_view op = t.name.text;
    if (!op.starts_with(kit.prefix)) return fail("relay tool " + std::string(op) + ": no prefix");
    op.remove_prefix(kit.prefix.size());
    const std::string admin = "Admin" + std::string(op);
    const std::string customer = "Customer" + std::string(op);
    // The closures keep a pointer to the row and not a copy, while env is shared and kept alive by
    // them.
    const RelayTool* tool = &t;
    if (auto st = bindings.bind(kit.type, EntryName(std::string_view(admin), t.name.where),
                                [env, tool](http::Context& c) { runRelay(*env, *tool, c, 0); });
        !st)
      return st;
    auto as_customer = [env, tool](http::Context& c) {
      // The scope is worked out on every request, not at binding time, and the row's gate is
      // applied with it.
      auto scope = customerScope(c, *env->services->db, *env->kit->kind, tool->gate);
      if (!scope) return;
      runRelay(*env, *tool, c, *scope);
    };
    if (auto st = bindings.bind(kit.type, EntryName(std::string_view(customer), t.name.where),
                                std::move(as_customer), gateMark(*kit.kind, t.gate));
        !st)
      return st;
  }
  return {};
}

}  // namespace zorvik::handlers
