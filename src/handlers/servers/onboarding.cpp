// Bringing a fresh server in: provisioning with generated tokens, the
// public install script and agent download, the job that pins and
// configures the new agent, and pushing a new agent program.

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <fstream>
#include <sstream>

#include "agent/client.h"
#include "agent/resolver.h"
#include "agent/system_endpoints.h"
#include "base/text.h"
#include "crypto/random.h"
#include "crypto/stored_token.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/embed.h"
#include "handlers/common/object_scope.h"
#include "handlers/servers/settings_handler.h"
#include "http/context.h"
#include "http/static_file.h"
#include "log/log.h"
#include "models/servers.h"
#include "services/fleet/ip_pool.h"
#include "services/settings/settings.h"
#include "worker/lifecycle.h"

// Builds the install script into the program; InstallScriptTemplate reads it back through the
// begin and end symbols.
ZORVIK_EMBED(zorvik_agent_install_sh, ZORVIK_INSTALL_DIR "/agent-install.sh")

namespace zorvik::handlers {

namespace {
constexpr Answer kInsecurePanelUrl{422, "insecure_panel_url",
                                   "Die Panel-URL muss mit https:// beginnen"};
constexpr Answer kInvalidPort{400, "invalid port", "Port muss zwischen 1 und 65535 liegen"};
constexpr Answer kResolverNotConfigured{503, "resolver not configured", ""};
constexpr Answer kBinaryNichtLesbar{500, "Binary nicht lesbar", ""};
}  // namespace

using models::Server;

namespace {

constexpr int64_t kAgentPort = 50000;
constexpr int64_t kDefaultTokenHours = 24;
constexpr std::string_view kTokenHoursSetting = "install_token_ttl_hours";
// Sent with a 404 but still valid bash. The one-liner's curl does not fail on HTTP errors, so this
// body reaches bash, which prints the message and exits with 1.
constexpr std::string_view kInvalidTokenScript =
    "#!/bin/bash\n"
    "echo \"ERROR: Invalid or expired install token.\"\n"
    "exit 1\n";

// Only name and hostname are required. A port of 0 and empty roles stand for "not given" and are
// replaced in ProvisionServer.
struct provisionRequest {
  std::string name;
  std::string hostname;
  int64_t port = 0;
  std::string roles;
};
BOOST_DESCRIBE_STRUCT(provisionRequest, (), (name, hostname, port, roles))
constexpr json::Field kProvisionFields[] = {{"name", "", json::kRequired},
                                            {"hostname", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const provisionRequest*) {
  return kProvisionFields;
}

// Carries both tokens in clear for the admin to use; the server row holds them sealed.
struct provisionResult {
  uint64_t server_id = 0;
  std::string name;
  std::string hostname;
  std::string agent_url;
  std::string roles;
  std::string install_url;
  std::string one_liner;
  std::string agent_token;
  std::string install_token;
};
BOOST_DESCRIBE_STRUCT(provisionResult, (),
                      (server_id, name, hostname, agent_url, roles, install_url, one_liner,
                       agent_token, install_token))

bool isIPAddress(std::string_view host, bool* v6 = nullptr) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string h(host);
  // Sixteen bytes hold an IPv6 address; an IPv4 address fills the first four.
  std::array<unsigned char, 16> buf{};
  if (inet_pton(AF_INET, h.c_str(), buf.data()) == 1) return true;
  if (inet_pton(AF_INET6, h.c_str(), buf.data()) != 1) return false;
  // Set only for IPv6 and never reset, so the caller has to start it at false.
  if (v6) *v6 = true;
  return true;
}

// Lets callers append paths that begin with a slash without doubling it. A value of slashes alone
// becomes empty and then counts as not set.
std::string trimSlashes(std::string_view v) {
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

// The host of a URL without scheme, port and brackets.
std::string urlHost(std::string_view url) {
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  // The path goes first, so that an '@' or ':' in it is not taken for user info or a port.
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // Handled before the cut at ':', since an IPv6 address is full of colons: "[::1]:8443" has its
  // bracket at 4, so three characters from 1 on give "::1".
  if (url.starts_with('[')) return std::string(url.substr(1, url.find(']') - 1));
  return std::string(url.substr(0, url.find(':')));
}

Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return fail("read " + path + " failed");
  return std::move(out).str();
}

}  // namespace

// The length comes from the distance between the two symbols, so the embedded text needs no
// terminating zero.
std::string_view InstallScriptTemplate() {
  return {zorvik_agent_install_sh_begin,
          size_t(zorvik_agent_install_sh_end - zorvik_agent_install_sh_begin)};
}

// Escapes the four characters that keep a meaning inside double quotes in a shell, so a$b becomes
// a\$b. The quotes themselves are not added: the template must place the value between double
// quotes.
std::string shellDoubleQuoted(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char ch : v) {
    if (ch == '"' || ch == '\\' || ch == '$' || ch == '`') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

// Replaces the placeholders in one pass from left to right. Inserted values go straight to the
// output and are not scanned again, so a server named "{{.Token}}" stays that text and does not
// pull in the token.
std::string FillInstallScript(std::string_view tmpl, const InstallScriptValues& v) {
  const std::pair<std::string_view, const std::string*> values[] = {
      {"{{.Name}}", &v.name},
      {"{{.PanelURL}}", &v.panel_url},
      {"{{.Token}}", &v.token},
      {"{{.Port}}", &v.port},
      {"{{.AgentToken}}", &v.agent_token},
      {"{{.Roles}}", &v.roles},
      {"{{.Channel}}", &v.channel},
      {"{{.RepoURL}}", &v.repo_url},
      {"{{.RepoKeyURL}}", &v.repo_key_url},
      {"{{.PHPRepoURL}}", &v.php_repo_url},
      {"{{.PHPRepoKeyURL}}", &v.php_repo_key_url},
      {"{{.IonCubeURL}}", &v.ioncube_url},
      {"{{.IonCubeSHA256}}", &v.ioncube_sha256},
  };
  std::string out;
  out.reserve(tmpl.size() + 1024);
  size_t i = 0;
  while (i < tmpl.size()) {
    const size_t open = tmpl.find("{{.", i);
    if (open == std::string_view::npos) break;
    out.append(tmpl.substr(i, open - i));
    bool replaced = false;
    for (const auto& [key, value] : values) {
      if (tmpl.substr(open, key.size()) == key) {
        out += shellDoubleQuoted(*value);
        // Continues behind the placeholder in the template, whatever the length of the value.
        i = open + key.size();
        replaced = true;
        break;
      }
    }
    // An unknown name is kept as written. Stepping over just its three opening characters
    // guarantees progress; the rest is copied as ordinary text.
    if (!replaced) {
      out.append("{{.");
      i = open + 3;
    }
  }
  // The text after the last placeholder, or the whole template if there was none.
  out.append(tmpl.substr(std::min(i, tmpl.size())));
  return out;
}

std::string agentURLFor(std::string_view host, int64_t port) {
  bool v6 = false;
  const bool literal = isIPAddress(host, &v6);
  std::string h = literal && v6 ? "[" + std::string(host) + "]" : std::string(host);
  return "https://" + h + ":" + std::to_string(port);
}

// Takes the first non-empty value of the environment, the stored setting and the request's own
// host. A blank entry falls through to the next, but a failed read of the setting is returned as
// an error instead of being covered up by the request's host.
Result<std::string> resolvePanelBaseURL(services::Settings& settings, const config::Getenv& getenv,
                                        const http::Context& c) {
  if (getenv)
    if (auto env = getenv("PANEL_BASE_URL")) {
      if (auto v = trimSlashes(text::trim_space(*env)); !v.empty()) return v;
    }
  auto stored = settings.read("panel_url");
  if (!stored) return fail(stored.error());
  if (auto v = trimSlashes(text::trim_space(stored->value_or(""))); !v.empty()) return v;
  const std::string_view scheme = c.header("X-Forwarded-Proto") == "https" ? "https" : "http";
  return std::string(scheme) + "://" + std::string(c.host());
}

// Accepts https for any host and other schemes only for this machine itself, where the traffic
// does not cross a network.
bool securePanelURL(std::string_view base_url) {
  if (text::to_lower_ascii(base_url.substr(0, 8)) == "https://") return true;
  const std::string host = text::to_lower_ascii(urlHost(base_url));
  if (host == "localhost" || host == "::1") return true;
  std::array<unsigned char, 4> v4{};
  // The whole 127 block is loopback, hence the test of the first byte alone. inet_pton demands a
  // full dotted address, so a host name that merely starts with "127." does not pass.
  return inet_pton(AF_INET, host.c_str(), v4.data()) == 1 && v4[0] == 127;
}

// --- routes ----------------------------------------------------------------------

void SettingsHandler::ProvisionServer(http::Context& c) {
  provisionRequest in;
  if (!bindInto(c, in, {.message = ""})) return;
  // The script and the agent token travel over this address.
  auto base_of = found(c, resolvePanelBaseURL(*settings_, opt_.getenv, c),
                       {.log = "failed to read the panel URL"});
  if (!base_of) return;
  const std::string& base = *base_of;
  // Refused before tokens are made or a row is written, so a wrong panel URL leaves nothing
  // behind.
  if (!securePanelURL(base)) return answer(c, kInsecurePanelUrl);
  if (in.port < 0 || in.port > 65535) return answer(c, kInvalidPort);
  const int64_t port = in.port == 0 ? kAgentPort : in.port;
  const std::string roles = in.roles.empty() ? "standalone" : in.roles;

  const std::string agent_token = crypto::RandomHex(32);
  const std::string install_token = crypto::RandomHex(32);
  constexpr Answer kNoRandom{500, "token generation failed", "Zufallsquelle nicht verfügbar"};
  // An empty string is how a failed random source shows up here; without this check a server could
  // be stored with an empty token.
  if (agent_token.empty() || install_token.empty())
    return answer_failure(c, "server provisioning: no random tokens", kNoRandom);
  // Sealing yields two values for the row: the sealed token, which OpenToken can turn back when
  // the script is filled, and a lookup hash, by which serverByToken finds the row.
  auto sealed_agent = crypto::SealToken(opt_.secret_key, agent_token);
  auto sealed_install = crypto::SealToken(opt_.secret_key, install_token);
  if (!sealed_agent || !sealed_install)
    return answer_error(
        c, sealed_agent ? sealed_install.error() : sealed_agent.error(),
        {.log = "server provisioning: sealing the tokens failed", .internal = kNoRandom});

  int64_t hours = settings_->panelSettingInt(kTokenHoursSetting).value_or(kDefaultTokenHours);
  // A setting of 0 or less would create a token that has already expired, so it falls back to 24
  // hours like a missing one.
  if (hours < 1) hours = kDefaultTokenHours;
  Server s{.name = in.name,
           .hostname = in.hostname,
           .agent_url = agentURLFor(in.hostname, port),
           .agent_token = sealed_agent->sealed,
           .agent_token_hash = sealed_agent->lookup,
           .roles = roles,
           .install_token = sealed_install->sealed,
           .install_token_hash = sealed_install->lookup,
           .install_token_expires_at = Time::now() + std::chrono::hours(hours),
           .active = true};
  // Must come before the steps below, which use the id of the new row.
  if (!done(c, db::insert(*db_, s), {.log = "failed to provision server", .internal = {500, "db error", ""}}))
    return;

  // Only a literal address can be registered now; for a host name the pool is filled later by
  // RunOnboarding. A failure is just logged, because the server already exists and its tokens
  // still have to be returned.
  if (isIPAddress(in.hostname)) {
    auto added = services::AddPoolAddress(*db_, s.id, in.hostname,
                                          "Beim Onboarding erfasst (" + s.name + ")");
    if (!added)
      log::warn("eager IP register on provision failed", {{"server_id", s.id}, {"error", added.error()}});
  }
  const std::string install_url = base + "/api/v1/agent-install/" + install_token;
  // Single quotes around the URL; a quote inside it closes and reopens them.
  std::string quoted;
  // For example, a'b becomes a'\''b: close the quoted string, add an escaped quote, open it again.
  for (char ch : install_url) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  log::info("server provisioned", {{"server_id", s.id}, {"name", s.name}, {"roles", s.roles}});
  c.respond(201,
            provisionResult{.server_id = s.id,
                            .name = s.name,
                            .hostname = s.hostname,
                            .agent_url = s.agent_url,
                            .roles = s.roles,
                            .install_url = install_url,
                            .one_liner = "curl -sSL '" + quoted + "' | bash",
                            .agent_token = agent_token,
                            .install_token = install_token},
            "Server provisioniert — One-Liner auf dem Zielserver ausführen");
}

// Finds the server a token belongs to. The install token counts only until it expires; the agent
// token counts only if agent_token_too is set, and then without an expiry. A failed query and an
// unknown token return different errors, which AgentInstallScript relies on.
Result<Server> SettingsHandler::serverByToken(std::string_view token, bool agent_token_too) {
  // An empty token is answered as unknown without a query.
  if (token.empty()) return fail(db::not_found_error());
  // The stored hash is compared, not the sealed text, so the search needs no row to be opened.
  const std::string hash = crypto::TokenLookupHash(opt_.secret_key, token);
  const Time now = Time::now();
  // A row without a hash holds its token in clear (written before tokens
  // were sealed); its install token runs out a day after the row was made.
  auto rows = db::list(
      *db_, db::Query<Server>()
                .where("(install_token <> '' AND (install_token_hash = $1 OR "
                       "(install_token_hash = '' AND install_token = $2)) AND "
                       "COALESCE(install_token_expires_at, created_at + interval '24 hours') > $3) "
                       "OR ($4 AND agent_token <> '' AND (agent_token_hash = $1 OR "
                       "(agent_token_hash = '' AND agent_token = $2)))",
                       {hash, std::string(token), now, agent_token_too})
                .order_by(&Server::id)
                .limit(1));
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(db::not_found_error());
  return std::move(rows->front());
}

// Serves the filled script for a valid install token and starts the onboarding job. The agent
// token is not accepted here. All values are read before anything is changed, so a failed read
// neither touches the row nor starts a job.
void SettingsHandler::AgentInstallScript(http::Context& c) {
  auto s = serverByToken(c.param("token"), false);
  if (!s && db::is_not_found(s.error()))
    return c.data(404, "text/plain; charset=utf-8", kInvalidTokenScript);
  // Not an invalid token: the script is not made on a guess either.
  const OnError failed{.log = "failed to read the install script's values",
                       .envelope = Envelope::kText};
  if (!s) return answer_error(c, s.error(), failed);
  auto stored_channel = found(c, settings_->read("update_channel"), failed, {{"server_id", s->id}});
  if (!stored_channel) return;
  std::string channel = stored_channel->value_or("");
  // Anything but the two known channels, an unset one included, becomes "stable", so the script
  // sees no other value.
  if (channel != "stable" && channel != "testing") channel = "stable";
  auto panel_url = found(c, resolvePanelBaseURL(*settings_, opt_.getenv, c), failed,
                         {{"server_id", s->id}});
  if (!panel_url) return;
  auto env = [&](std::string_view key, std::string_view fallback) {
    return opt_.getenv ? config::env_or(opt_.getenv, key, fallback) : std::string(fallback);
  };
  // The install token is taken from the request because the row may hold only its sealed form; the
  // agent token is opened from the row.
  const InstallScriptValues values{
      .name = s->name,
      .panel_url = std::move(*panel_url),
      .token = std::string(c.param("token")),
      .agent_token = crypto::OpenToken(opt_.secret_key, s->agent_token),
      .roles = s->roles,
      .channel = channel,
      .repo_url = env("ZORVIK_APT_REPO_URL", ""),
      .repo_key_url = env("ZORVIK_APT_KEY_URL", ""),
      .php_repo_url = env("PHP_APT_REPO_URL", "https://packages.sury.org/php"),
      .php_repo_key_url = env("PHP_APT_KEY_URL", "https://packages.sury.org/php/apt.gpg"),
      .ioncube_url = env("IONCUBE_LOADER_URL",
                         "https://downloads.ioncube.com/loader_downloads/"
                         "ioncube_loaders_lin_x86-64.tar.gz"),
      .ioncube_sha256 = env("IONCUBE_LOADER_SHA256", ""),
  };
  const std::string script = FillInstallScript(InstallScriptTemplate(), values);
  // A failed update is not allowed to cost the server its script.
  best_effort(c, db::update_id<Server>(*db_, s->id, {{&Server::active, true}}),
              "AgentInstallScript: update_id Server failed");
  // Started before the script is sent, so the agent is usually not running yet; the job's repeated
  // tries bridge that time.
  if (resolver_) startOnboarding(*s);
  c.data(200, "text/x-shellscript; charset=utf-8", script);
}

// Accepts either token, so an agent can still fetch the program after its install token has
// expired. An unknown token, a failed lookup and a file that cannot be served all look the same to
// the caller: a bare 404.
void SettingsHandler::AgentBinary(http::Context& c) {
  // Refusals send nothing, not even a reason.
  if (!serverByToken(c.param("token"), true)) return c.abort_with_status(404);
  if (!http::ServeFile(c, opt_.agent_binary_path)) c.abort_with_status(404);
}

void SettingsHandler::UpdateServerAgent(http::Context& c) {
  auto id = c.path_id();
  if (!id) return;
  if (!resolver_)
    return answer_failure(c, "agent update: no agent resolver", kResolverNotConfigured);
  auto client = serverAgent(*resolver_, *id);
  if (!client) return answer(c, {404, client.error().message(), ""});
  // Read from disk on each call, so a replaced file is pushed without a restart of the panel. The
  // whole program is held in memory for the push.
  auto bytes = readWhole(opt_.agent_binary_path);
  if (!bytes)
    return answer_error(
        c, bytes.error(),
        {.log = "failed to read local agent binary", .internal = kBinaryNichtLesbar});
  // An error from the agent's side becomes a 502, apart from the 500 for a local file that cannot
  // be read.
  if (auto st = agent::PushUpdate(**client, c.call_context(), *bytes); !st)
    return answer_error(c, st.error(),
                        {.log = "failed to push agent update",
                         .internal = {502, shown(st.error()), "Agent-Update fehlgeschlagen"}},
                        {{"server_id", *id}});
  log::info("agent update pushed", {{"server_id", *id}});
  c.respond(200, nullptr, "Agent wird aktualisiert");
}

// --- the onboarding job ----------------------------------------------------------

void SettingsHandler::startOnboarding(const Server& s) {
  // The job outlives the request, so it captures shared pointers and copies of the server and
  // options, not the handler or references into it.
  auto work = [db = db_, resolver = resolver_, settings = settings_, s,
               options = opt_.onboarding](const CallContext& ctx) {
    RunOnboarding(ctx, *db, *resolver, *settings, s, options);
  };
  // If the job cannot be started, only a warning is written and the script is still delivered.
  if (auto st = lifecycle_->run_job("server onboarding " + std::to_string(s.id), work); !st)
    log::warn("onboarding task not started", {{"server_id", s.id}, {"error", st.error()}});
}

// Works in a fixed order: pin the certificate, resolve the client, apply roles and updates, then
// register addresses. There is no caller to answer, so problems end up in the log. A wait that
// returns false ends the job at once.
void RunOnboarding(const CallContext& ctx, db::Executor& db, const agent::Resolver& resolver,
                   services::Settings& settings, const Server& s, const OnboardingOptions& options) {
  std::string fingerprint;
  // Stops at the first non-empty fingerprint. An error and an empty answer are both tried again
  // after the pause, as the agent may still be installing.
  for (int i = 0; i < options.pin_tries && fingerprint.empty(); ++i) {
    if (auto fp = agent::FetchFingerprint(s.agent_url); fp && !fp->empty()) {
      fingerprint = *fp;
      break;
    }
    if (!ctx.wait_for(options.pin_pause)) return;
  }
  // Without a fingerprint the pin is skipped and the job goes on.
  if (!fingerprint.empty()) {
    // Only a row without a pin takes one: a script fetched again must not
    // replace the certificate the panel already trusts.
    auto pinned = db.exec(
        "UPDATE servers SET agent_tls_fingerprint = $1, updated_at = now() "
        "WHERE id = $2 AND agent_tls_fingerprint = ''",
        {fingerprint, s.id});
    if (!pinned)
      log::warn("could not pin agent TLS fingerprint after provision",
                {{"server_id", s.id}, {"error", pinned.error()}});
    else if (pinned->affected() > 0) {
      // Makes the resolver drop what it holds for this server, so that serverAgent below works
      // with the row that now carries the pin. If no row was affected, a pin was already there and
      // nothing needs to be dropped.
      resolver.InvalidateServer(s.id);
      log::info("pinned agent TLS fingerprint after provision (TOFU)", {{"server_id", s.id}});
    }
  }

  auto client = serverAgent(resolver, s.id);
  if (!client) {
    log::warn("failed to resolve agent for apply-roles on provision",
              {{"server_id", s.id}, {"error", client.error()}});
    return;
  }
  const agent::Client& agent = **client;
  // The outcome is not examined here; address detection follows either way.
  applyRolesAndUpdates(agent, ctx, s, settings,
                       {.roles_failed = "apply-roles on provision failed (agent may not be ready yet)",
                        .roles_done = "apply-roles on provision completed",
                        .updates_failed = "failed to configure auto-updates on provisioned server"});

  // Starts as an empty success, so with zero tries the job ends normally with nothing detected.
  Result<std::vector<agent::DetectedIP>> ips = std::vector<agent::DetectedIP>{};
  for (int i = 0; i < options.ip_tries; ++i) {
    ips = agent::GetServerIPs(agent, ctx);
    // An empty list is retried like an error, since the agent may answer before its addresses are
    // known.
    if (ips && !ips->empty()) break;
    if (!ctx.wait_for(options.ip_pause)) return;
  }
  // Only the last try counts: errors followed by an empty list pass this check and are logged as
  // zero detected.
  if (!ips) {
    log::warn("could not auto-detect server IPs on provision",
              {{"server_id", s.id}, {"error", ips.error()}});
    return;
  }
  int64_t created = 0;
  for (const agent::DetectedIP& ip : *ips) {
    auto added = services::AddPoolAddress(
        db, s.id, ip.address,
        "Auto-erkannt beim Onboarding (" + s.name + ", " + ip.version + ", " + ip.interface + ")");
    // Counts only calls that both succeeded and returned true, so "created" can be lower than
    // "detected" in the log line below.
    if (added && *added) ++created;
  }
  log::info("auto-registered server IPs on provision",
            {{"server_id", s.id}, {"detected", ips->size()}, {"created", created}});
}

}  // namespace zorvik::handlers
