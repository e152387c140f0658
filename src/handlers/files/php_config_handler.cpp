// Per-site PHP settings and the OPcache reset, for the administrator (any
// site) and the customer (own sites only, reading and resetting).

#include "handlers/files/php_config_handler.h"

#include <span>

#include "agent/tool_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/id_param.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/quota_gate.h"
#include "handlers/common/server_choice.h"
#include "handlers/common/tables.h"
#include "handlers/files/customer_profile.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "services/provisioning/package_sync.h"
#include "services/services.h"

namespace zorvik::handlers {

// Marks the three sizes as required in the body; the other members of the input are not listed and
// carry no such mark.
constexpr json::Field kPHPConfigInputFields[] = {{"memory_limit", "", json::kRequired},
                                                 {"upload_max_filesize", "", json::kRequired},
                                                 {"post_max_size", "", json::kRequired}};
// The pointer is never read: its type alone selects this overload. The function stands outside the
// unnamed namespace, next to the input type, so that lookup by argument type can find it. The span
// points to a constant with static lifetime.
constexpr std::span<const json::Field> zorvik_json_fields(const phpConfigInput*) {
  return kPHPConfigInputFields;
}

namespace {

using models::Site;

constexpr std::string_view kBadRequest = "Ungültige Anfrage";
constexpr Answer kSiteNotFound{404, "not_found", "Site nicht gefunden"};
constexpr Answer kInvalidSize{400, "invalid_size", "Ungültiger Größenwert (z.B. 128M, 1G)"};
constexpr Answer kInvalidErrorReporting{
    400, "invalid_error_reporting",
    "Ungültiger error_reporting-Wert (nur E_*-Konstanten und & | ~ ( ))"};
// Answers both a list that is too long and one that breaks the pattern.
constexpr Answer kInvalidDisableFunctions{400, "invalid_disable_functions",
                                          "Nur Funktionsnamen, durch Komma getrennt"};
// In bytes, and inclusive: 1024 pass, 1025 are refused.
constexpr size_t kMaxDisableFunctions = 1024;
// The text spells out the limit, so it must change together with kMaxTimeout.
constexpr Answer kInvalidTimeout{400, "invalid_timeout",
                                 "Timeout-Werte müssen zwischen 0 und 3600 Sekunden liegen"};
constexpr Answer kSaveFailed{500, "db_error", "PHP-Configuration konnte nicht gespeichert werden"};
constexpr int64_t kMaxTimeout = 3600;

// resolvePHPCaps reads the columns by position, 0 to 4. The inner join gives no row for a
// subscription without a package, which there means no caps.
constexpr db::Sql kPackageCaps =
    "SELECT p.max_php_memory_mb, p.max_php_upload_mb, p.max_php_post_mb, p.max_php_exec_time, "
    "p.max_php_input_vars FROM subscriptions sub JOIN packages p ON p.id = sub.package_id "
    "WHERE sub.id = $1";

// Both ends count as valid: 0 and 3600 pass, -1 and 3601 do not. PHP-FPM takes 0 as "off" for
// these timeouts.
bool validTimeout(int64_t t) { return t >= 0 && t <= kMaxTimeout; }

// The fifteen stored settings into a record whose members carry the
// input's names: the answer and the agent's request.
template <class T>
void copySettings(const Site& s, T& out) {
  // Several names differ between the two sides, such as php_max_exec_time and max_execution_time,
  // so the pairs are written out. A new setting belongs here, in applyPHPInput and in the column
  // list of the update; left out of one of them, it would be lost there without a compile error.
  out.memory_limit = s.php_memory_limit;
  out.upload_max_filesize = s.php_upload_max_size;
  out.post_max_size = s.php_post_max_size;
  out.max_execution_time = s.php_max_exec_time;
  out.max_input_time = s.php_max_input_time;
  out.max_input_vars = s.php_max_input_vars;
  out.max_file_uploads = s.php_max_file_uploads;
  out.display_errors = s.php_display_errors;
  out.short_open_tag = s.php_short_open_tag;
  out.error_reporting = s.php_error_reporting;
  out.session_gc_maxlifetime = s.php_session_gc_maxlifetime;
  out.disable_functions_extra = s.php_disable_functions_extra;
  out.request_terminate_timeout = s.php_request_terminate_timeout;
  out.slowlog_enabled = s.php_slowlog_enabled;
  out.request_slowlog_timeout = s.php_request_slowlog_timeout;
}

}  // namespace

PHPConfigHandler::PHPConfigHandler(const services::Services& s)
    : db_(s.db), resolver_(s.resolver) {}

// --- entries ----------------------------------------------------------------------

void PHPConfigHandler::AdminGetPHPConfig(http::Context& c) {
  // Customer 0 means any site. When site returns nothing, the answer is already written.
  if (auto s = site(c, 0)) c.ok(dtoWithCaps(*s));
}

void PHPConfigHandler::CustomerGetPHPConfig(http::Context& c) {
  // Ownership and permission are both settled in customerSite, so the answer is built the same way
  // as the administrator's.
  if (auto s = customerSite(c)) c.ok(dtoWithCaps(*s));
}

// The order is check, save, push: refused input reaches neither the database nor the agent, and
// the agent gets only values that have been saved.
void PHPConfigHandler::AdminUpdatePHPConfig(http::Context& c) {
  auto id = parseIDParam(c);
  if (!id) return;
  phpConfigInput in;
  // The body is read before the site, so a malformed one costs no query.
  if (!bindInto(c, in, {.message = kBadRequest})) return;
  auto s = found(c, db::find<Site>(*db_, *id),
                 {.log = "failed to read site for PHP settings", .not_found = kSiteNotFound},
                 {{"site_id", *id}});
  if (!s) return;
  // Changes only the copy in memory; the update below makes it lasting.
  if (!applyPHPInput(c, *s, in)) return;
  // Only the fifteen settings: a concurrent change of the site's other
  // columns is not overwritten.
  auto n = db::update_id<Site>(
      *db_, s->id,
      {{&Site::php_memory_limit, s->php_memory_limit},
       {&Site::php_upload_max_size, s->php_upload_max_size},
       {&Site::php_post_max_size, s->php_post_max_size},
       {&Site::php_max_exec_time, s->php_max_exec_time},
       {&Site::php_max_input_time, s->php_max_input_time},
       {&Site::php_max_input_vars, s->php_max_input_vars},
       {&Site::php_max_file_uploads, s->php_max_file_uploads},
       {&Site::php_display_errors, s->php_display_errors},
       {&Site::php_short_open_tag, s->php_short_open_tag},
       {&Site::php_error_reporting, s->php_error_reporting},
       {&Site::php_session_gc_maxlifetime, s->php_session_gc_maxlifetime},
       {&Site::php_disable_functions_extra, s->php_disable_functions_extra},
       {&Site::php_request_terminate_timeout, s->php_request_terminate_timeout},
       {&Site::php_slowlog_enabled, s->php_slowlog_enabled},
       {&Site::php_request_slowlog_timeout, s->php_request_slowlog_timeout}});
  // No updated row means that the site vanished between the read and the update. It is treated as
  // a failure, so that no configuration is pushed for a site without a record.
  if (!n || *n == 0)
    return answer_error(c, n ? Error("site gone") : n.error(),
                        {.log = "failed to save PHP settings", .internal = kSaveFailed},
                        {{"site_id", s->id}});
  // The stored values stay when the push fails: the next push or complete
  // reconfigure of the site applies them.
  if (!applyToAgent(c, *s)) return;
  // Built from the copy in memory, so the caller sees the values as stored, with outer blanks
  // trimmed. Only the caps are read from the database here.
  c.ok(dtoWithCaps(*s));
}

void PHPConfigHandler::AdminOPcacheReset(http::Context& c) {
  // The flag only selects the log text; the reset itself is the same for both callers.
  if (auto s = site(c, 0)) resetOPcache(c, *s, false);
}

void PHPConfigHandler::CustomerOPcacheReset(http::Context& c) {
  if (auto s = customerSite(c)) resetOPcache(c, *s, true);
}

// --- steps ------------------------------------------------------------------------

std::optional<Site> PHPConfigHandler::site(http::Context& c, uint64_t customer_id) const {
  // The id comes from the request, the customer from the caller. nullopt always means that an
  // answer has been written.
  auto id = parseIDParam(c);
  if (!id) return std::nullopt;
  auto q = db::Query<Site>().where_key(*id);
  // Another customer's site is not found, never forbidden.
  if (customer_id != 0) q.where_eq(&Site::customer_id, customer_id);
  return found(c, db::first(*db_, q),
               {.log = "failed to read site for PHP settings", .not_found = kSiteNotFound},
               {{"site_id", *id}});
}

// Ownership comes before permission: the gate needs the subscription of the site, which is known
// only once the site has been read within the customer's scope.
std::optional<Site> PHPConfigHandler::customerSite(http::Context& c) const {
  auto me = callerProfile(c, *db_);
  if (!me) return std::nullopt;
  // Relies on the profile's id being a real customer: site would read 0 as "any customer".
  auto s = site(c, me->id);
  // The site's own subscription decides, not the customer's first one.
  if (!s || !objectGate(c, *db_, me->id, s->subscription_id, "perm_manage_php_settings", ""))
    return std::nullopt;
  return s;
}

// All checks run before the first assignment, so refused input leaves the site as it was. Each
// false return has written its own answer, and the first failing check decides which one.
bool PHPConfigHandler::applyPHPInput(http::Context& c, Site& site,
                                     const phpConfigInput& in) const {
  // All three sizes share one pattern and one answer, so the answer does not tell which of them
  // was wrong.
  for (const std::string& size : {in.memory_limit, in.upload_max_filesize, in.post_max_size}) {
    if (!Matches(Pattern::PHPSize, size)) {
      answer(c, kInvalidSize);
      return false;
    }
  }
  // Checked as sent, before trimming; the assignments below store the trimmed text.
  if (!Matches(Pattern::PHPErrorReporting, in.error_reporting)) {
    answer(c, kInvalidErrorReporting);
    return false;
  }
  // The list goes whole into one line of the pool's configuration.
  if (in.disable_functions_extra.size() > kMaxDisableFunctions ||
      !Matches(Pattern::PHPFunctionList, in.disable_functions_extra)) {
    answer(c, kInvalidDisableFunctions);
    return false;
  }
  // Only the two timeouts of the request handling are held to the range of 0 to 3600.
  if (!validTimeout(in.request_terminate_timeout) || !validTimeout(in.request_slowlog_timeout)) {
    answer(c, kInvalidTimeout);
    return false;
  }
  // From here on nothing can fail, so the fifteen settings change together or not at all.
  site.php_memory_limit = in.memory_limit;
  site.php_upload_max_size = in.upload_max_filesize;
  site.php_post_max_size = in.post_max_size;
  site.php_max_exec_time = in.max_execution_time;
  site.php_max_input_time = in.max_input_time;
  site.php_max_input_vars = in.max_input_vars;
  site.php_max_file_uploads = in.max_file_uploads;
  site.php_display_errors = in.display_errors;
  site.php_short_open_tag = in.short_open_tag;
  // Blanks at the ends that the pattern lets through are dropped before the value is stored and
  // sent.
  site.php_error_reporting = std::string(text::trim_space(in.error_reporting));
  site.php_session_gc_maxlifetime = in.session_gc_maxlifetime;
  site.php_disable_functions_extra = std::string(text::trim_space(in.disable_functions_extra));
  site.php_request_terminate_timeout = in.request_terminate_timeout;
  site.php_slowlog_enabled = in.slowlog_enabled;
  site.php_request_slowlog_timeout = in.request_slowlog_timeout;
  return true;
}

// Never fails the request: a site without a subscription, a failed read and a subscription without
// a package all give default caps. Only the failed read is logged, and the answer does not tell
// these cases apart.
phpCaps PHPConfigHandler::resolvePHPCaps(const Site& site) const {
  if (site.subscription_id == 0) return {};
  auto rows = db_->exec(kPackageCaps, {site.subscription_id});
  if (!rows) {
    log::warn("failed to read the PHP caps of a site",
              {{"site_id", site.id}, {"error", rows.error()}});
    return {};
  }
  if (rows->empty()) return {};
  // The order follows the select list of kPackageCaps.
  return {.memory_mb = rows->get<int64_t>(0, 0),
          .upload_mb = rows->get<int64_t>(0, 1),
          .post_mb = rows->get<int64_t>(0, 2),
          .exec_time = rows->get<int64_t>(0, 3),
          .input_vars = rows->get<int64_t>(0, 4)};
}

// The settings are shown as stored, not lowered to the caps; the caps stand beside them for
// comparison.
phpConfigDTO PHPConfigHandler::dtoWithCaps(const Site& site) const {
  phpConfigDTO dto{.site_id = site.id, .caps = resolvePHPCaps(site)};
  copySettings(site, dto);
  return dto;
}

// true lets the caller go on, false means that the failure has been answered.
bool PHPConfigHandler::applyToAgent(http::Context& c, const Site& site) const {
  // A site without a server has nothing to push to; saving alone counts as success.
  if (site.server_id == 0) return true;
  // Rows of the importers reach the pool's configuration too: a version
  // of the pattern and a root of plain path elements (relative to the web
  // space, or absolute) only.
  std::string_view root = site.document_root;
  // Lets one pattern check both forms: "/srv/site" is compared as "srv/site". Only this view is
  // shortened; the request carries the stored root with its slash.
  if (root.starts_with('/')) root.remove_prefix(1);
  if (!Matches(Pattern::PHPVersion, site.php_version) || !Matches(Pattern::WebspacePath, root)) {
    answer_failure(c, "stored PHP version or document root refused for the agent", kInternalError,
                   Envelope::kData, {{"site_id", site.id}});
    return false;
  }
  auto agent = agentForServer(c, resolver_.get(), site.server_id);
  if (!agent) {
    // agentForServer may have written the answer itself; only a silent null is answered here.
    if (!c.written())
      answer_failure(c, "php config: no agent resolver", kInternalError, Envelope::kData,
                     {{"site_id", site.id}});
    return false;
  }
  // The pool size the drift check expects: any other would be found as
  // drift at the next start.
  agent::UpdatePHPConfigRequest req{.php_version = site.php_version,
                                    .document_root = site.document_root,
                                    .max_children = services::ExpectedPoolSize(site.php_workers),
                                    .opcache_enabled = site.perf_opcache_enabled,
                                    .opcache_memory = site.perf_opcache_memory};
  // Adds the fifteen settings to the fields set above, through the same mapping as the answer, so
  // the agent and the caller see the same values.
  copySettings(site, req);
  // The Linux user travels beside the request and not in it. This step comes after the save, so an
  // error here reports a failed push of settings that are already stored.
  if (auto st = agent::UpdatePHPConfig(*agent, c.call_context(), site.linux_username, req); !st) {
    answer_error(c, st.error(),
                 {.log = "agent UpdatePHPConfig",
                  .internal = {502, shown(st.error()),
                               "Agent-Fehler beim Aktualisieren der PHP-Configuration"}},
                 {{"site_id", site.id}});
    return false;
  }
  return true;
}

// Changes nothing in the database, so a failed reset can simply be repeated.
void PHPConfigHandler::resetOPcache(http::Context& c, const Site& site, bool customer) const {
  auto agent = agentForServer(c, resolver_.get(), site.server_id);
  if (!agent) {
    if (!c.written())
      answer_failure(c, "php config: no agent resolver", kInternalError, Envelope::kData,
                     {{"site_id", site.id}});
    return;
  }
  // The call names the PHP version of the site, not the site itself.
  if (auto st = agent::ResetOPcache(*agent, c.call_context(), site.php_version); !st)
    return answer_error(c, st.error(),
                        {.log = customer ? "agent OPcache reset (customer)" : "agent OPcache reset",
                         .internal = {502, shown(st.error()), "Agent-Fehler beim OPcache-Reset"}},
                        {{"site_id", site.id}});
  // No data to return: success is the whole message.
  c.respond(200, nullptr, "OK");
}

}  // namespace zorvik::handlers
