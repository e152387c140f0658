#pragma once
// The relay tools of the application toolkits: per-installation actions
// that check the request's shape, send one typed request to the agent of
// the installation's server and hand its answer back. Each tool is one row
// of a table (gate, body, order of body and agent lookup, agent call,
// answers); a toolkit describes what its rows share once (RelayKit), and
// every row is bound twice: "Admin…" over every installation, "Customer…"
// over the caller's own, through the package gate when the row says so.
//
// Nothing here holds a database connection across the agent call: the
// installation is read and released before the agent is asked.

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agent/endpoint.h"
#include "agent/wordpress_endpoints.h"
#include "crypto/crypto.h"
#include "handlers/cms/toolkit.h"
#include "json/json.h"

namespace zorvik::services {
struct Services;
}

namespace zorvik::handlers {

// Where an installation lives on its server, as every tool names it.
struct RelayTarget {
  uint64_t install_id = 0;
  uint64_t server_id = 0;
  std::string linux_username;
  std::string document_root;  // the effective one (a staging copy's own directory)
  std::string app_path;       // the installation's path within the site
  std::string site_url;       // as stored
  std::string domain;         // the site's
};

// A bound request body: every key of its shape as the JSON the agent
// receives, and the texts and switches among them for the calls that send
// a record of their own.
struct RelayBody {
  agent::JSONMap keys;
  std::map<std::string, std::string, std::less<>> texts;
  std::map<std::string, bool, std::less<>> flags;

  std::string_view text(std::string_view key) const;
  bool flag(std::string_view key) const;
};

// What one agent call is made from.
struct RelayRequest {
  const RelayTarget& at;
  const RelayBody& body;
  std::string_view path_key;  // "wp_path", "joomla_path"

  // The three location keys and every key of the body: the plain object of
  // the tools whose agent call takes no record of its own.
  agent::JSONMap object() const;
};

// What the answer is made of.
struct RelayReply {
  json::Raw data;                   // the answer's data; empty for null
  std::optional<agent::ExportedDump> file;  // a download, answered as an attachment
  std::string value;                // what the row's after step needs (a URL, a password)
};

// {"key": value} as answer data.
json::Raw relayMember(std::string_view key, std::string_view value);

// The reply of a typed agent call: nothing, the agent's object (null when
// it sent none), the agent's list (null and [] kept apart) or a dump.
Result<RelayReply> relayReply(const Status& st);
Result<RelayReply> relayReply(const Result<agent::JSONMap>& r);
Result<RelayReply> relayReply(const Result<agent::List<agent::JSONMap>>& r);
Result<RelayReply> relayReply(Result<agent::ExportedDump>&& r);

using RelayCall = Result<RelayReply> (*)(const agent::Client&, const CallContext&,
                                         const RelayRequest&);
// nullopt after answering a body that does not bind with bad_body; with
// quiet, nullopt unanswered (the body is read, the caller binds it later).
using RelayBind = std::optional<RelayBody> (*)(http::Context& c, std::string_view bad_body,
                                               bool quiet);

// The calls that send the plain object.
template <auto Fn>
Result<RelayReply> objectCall(const agent::Client& a, const CallContext& ctx,
                              const RelayRequest& r) {
  return relayReply(Fn(a, ctx, r.object()));
}

namespace detail {
template <class M>
bool hasControl(const M& v) {
  auto bad = [](std::string_view s) {
    for (unsigned char ch : s)
      if (ch < 0x20 || ch == 0x7f) return true;
    return false;
  };
  if constexpr (std::is_same_v<M, std::string>) {
    return bad(v);
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    for (const auto& s : v)
      if (bad(s)) return true;
    return false;
  } else {
    return false;
  }
}
}  // namespace detail

// Binds a body of the described shape T (member names are the JSON keys).
// Texts with control characters are refused: they reach the agent's
// commands and files, where a line break or a NUL changes what is written.
template <class T>
std::optional<RelayBody> bindBody(http::Context& c, std::string_view bad_body, bool quiet) {
  T in{};
  if (!bindInto(c, in, {.message = bad_body, .quiet = quiet})) return std::nullopt;
  RelayBody out;
  std::string refused;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto d) {
        const auto& v = in.*d.pointer;
        using M = std::remove_cvref_t<decltype(v)>;
        if (detail::hasControl(v) && refused.empty())
          refused = std::string(d.name) + ": control characters are not allowed";
        out.keys[d.name] = json::Raw{json::encode(v)};
        if constexpr (std::is_same_v<M, std::string>) out.texts.emplace(d.name, v);
        if constexpr (std::is_same_v<M, bool>) out.flags.emplace(d.name, v);
      });
  if (refused.empty()) return out;
  if (!quiet) answer(c, {400, refused, bad_body});
  return std::nullopt;
}

struct RelayEnv;
// A row's own step after the agent's success, before the answer.
using RelayAfter = void (*)(const RelayEnv&, http::Context&, const RelayTarget&, uint64_t scope,
                            const RelayReply&);

// Whether the request body is bound before or after the agent lookup; each
// tool fixes it, and it decides which error a bad body meets first.
enum class BodyOrder : uint8_t { kAgentFirst, kBodyFirst };

struct RelayTool {
  EntryName name;  // the handler's name; bound as Admin… and Customer… without the kit's prefix
  Gate gate = Gate::kGated;
  RelayBind body = nullptr;  // none: the tool reads no body
  BodyOrder order = BodyOrder::kAgentFirst;
  RelayCall call = nullptr;
  int status = 200;
  std::string_view ok;             // message of the success
  std::string_view ok_off = {};    // the success message when the body's "enable" is false
  std::string_view failed = {};    // message of the 502 of a failed agent call
  bool agent_message = false;      // the agent's own message, when it gives one, before `failed`
  std::string_view bad_body = {};  // message of the 400 of a body that does not bind
  // The body's key of a server file the agent reads (pathBelowHome): a path
  // outside the site's home is refused with "invalid <key>" and bad_body,
  // before the agent lookup whatever the order.
  std::string_view home_path = {};
  std::string_view fail_log = {};  // error line of a failed agent call (install_id, error)
  std::string_view done_log = {};  // info line of a success (install_id)
  RelayAfter after = nullptr;
};

// What the rows of one toolkit share.
struct RelayKit {
  std::string_view type;    // the handler type of the route table entries
  std::string_view prefix;  // of the handler names: "handle" makes handleX AdminX, CustomerX
  const ToolkitKind* kind;  // package flag of the gate, the not-found answer
  std::string_view path_key;
  std::string_view dump_prefix;  // file name of a download: <prefix><domain>_<date>.sql
  std::string_view audit_action, audit_type;  // the login link's audit row
  // The installation in scope; nullopt after answering.
  std::optional<RelayTarget> (*load)(http::Context&, db::Executor&, uint64_t id, uint64_t scope);
  // Stores a sealed administrator password on the installation's row.
  Status (*store_password)(db::Executor&, uint64_t id, std::string_view sealed);
};

struct RelayEnv {
  const RelayKit* kit;
  std::shared_ptr<const services::Services> services;
  crypto::Key enc_key;
};

template <class Install, std::string Install::*Path>
std::optional<RelayTarget> loadRelayTarget(http::Context& c, db::Executor& db,
                                           const ToolkitKind& kind, uint64_t id, uint64_t scope) {
  auto in = loadInstall<Install>(c, db, kind, id, scope);
  if (!in) return std::nullopt;
  return RelayTarget{.install_id = in->row.id,
                     .server_id = in->site.server_id,
                     .linux_username = in->site.linux_username,
                     .document_root = effectiveDocRoot(in->row.staging_of_id,
                                                       in->row.staging_path, in->site),
                     .app_path = in->row.*Path,
                     .site_url = in->row.site_url,
                     .domain = in->site.domain};
}

template <class Install>
Status storeAdminPassword(db::Executor& db, uint64_t id, std::string_view sealed) {
  auto n = db::update_id<Install>(db, id, {{&Install::admin_password_enc, std::string(sealed)}});
  if (!n) return fail(n.error());
  return {};
}

// After steps that more than one toolkit uses.
// The login link: the audit row of the kit's action.
void auditLogin(const RelayEnv& env, http::Context& c, const RelayTarget& at, uint64_t scope,
                const RelayReply& reply);
// The agent's new administrator password, sealed onto the row (when the
// handler holds a key).
void storeNewPassword(const RelayEnv& env, http::Context& c, const RelayTarget& at,
                      uint64_t scope, const RelayReply& reply);

// The answer steps of one tool for one request.
void runRelay(const RelayEnv& env, const RelayTool& tool, http::Context& c, uint64_t scope);

// Binds every row twice (see above). The rows must outlive the bindings.
Status bindRelayTools(Bindings& bindings, std::shared_ptr<const RelayEnv> env,
                      std::span<const RelayTool> tools);

}  // namespace zorvik::handlers
