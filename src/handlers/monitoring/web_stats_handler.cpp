// The web statistics routes. The administrator names the subscription in
// the path; a customer's is chosen among their own active ones and passes
// the package's "perm_access_web_stats". Host names compare in lower case
// and without a final dot.

#include "handlers/monitoring/web_stats_handler.h"

#include <charconv>
#include <limits>
#include <vector>

#include "agent/resolver.h"
#include "agent/tool_endpoints.h"
#include "base/site_user.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/common/quota_gate.h"
#include "handlers/common/server_choice.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "models/servers.h"
#include "models/sites.h"
#include "services/services.h"

namespace zorvik::handlers {

namespace {

using models::WebStatsConfig;

// An Answer holds the status, the error code and the text shown to the user; the handlers below
// hand these constants over whole. A configuration row that is missing and one that is switched
// off share kNotEnabled, so the caller of the report can't tell them apart.
constexpr Answer kNoActiveSubscription{404, "no_subscription", "Keine aktive Subscription vorhanden"};
constexpr Answer kSubscriptionNotFound{404, "subscription not found", "Subscription nicht gefunden"};
constexpr Answer kNotEnabled{404, "web stats not enabled", "Web-Statistiken sind nicht aktiviert"};
constexpr Answer kNoAgent{503, "no agent configured", "Kein Agent konfiguriert"};
constexpr Answer kNoSite{404, "no site in subscription", "Keine Website in dieser Subscription gefunden"};
// A customer gets this one for a malformed name as well as for a well-formed name outside the
// subscription. kBadDomain is for the administrator, whose names are checked for their form only.
constexpr Answer kForeignDomain{400, "invalid_domain", "Domain gehört nicht zu diesem Abonnement"};
constexpr Answer kBadDomain{400, "invalid_domain", "Ungültiger Domainname"};
constexpr std::string_view kEnabled = "Web-Statistiken aktiviert";
constexpr std::string_view kDisabled = "Web-Statistiken deaktiviert";
constexpr std::string_view kReportFailed = "Statistik konnte nicht abgerufen werden";

// A foreign, an inactive and an unknown id all give no row, and resolveCustomerSubID treats them
// alike.
constexpr db::Sql kOwnActiveSubscription =
    "SELECT id FROM subscriptions WHERE id = $1 AND customer_id = $2 AND status = 'active'";
// Sites without a linux_username are left out because the agent is asked by user name, and there
// would be nothing to ask with.
constexpr db::Sql kSitesWithUser =
    "SELECT id, linux_username FROM sites WHERE subscription_id = $1 AND linux_username <> '' "
    "ORDER BY id";
// $2 must already have gone through name_key: only the column is lowered and stripped of dots
// here, so a raw "Example.com." would match nothing.
constexpr db::Sql kSiteOfName =
    "SELECT linux_username FROM sites WHERE subscription_id = $1 AND linux_username <> '' "
    "AND lower(rtrim(domain, '.')) = $2 ORDER BY id LIMIT 1";
// Finds the site through its domain row when the name is not the site's main domain. The site's
// own subscription_id is tested as well as the row's, so a row that points at a site of another
// subscription can't yield that site's user.
constexpr db::Sql kSiteOfDomainRow =
    "SELECT s.linux_username FROM domains d JOIN sites s ON s.id = d.site_id "
    "WHERE d.subscription_id = $1 AND lower(rtrim(d.name, '.')) = $2 "
    "AND s.subscription_id = $1 AND s.linux_username <> '' ORDER BY d.id LIMIT 1";
// The last resort: the site with the lowest id, so that repeated requests pick the same one.
constexpr db::Sql kFirstSite =
    "SELECT linux_username FROM sites WHERE subscription_id = $1 AND linux_username <> '' "
    "ORDER BY id LIMIT 1";
// A site's domain, a domain row or a subdomain of the subscription.
constexpr db::Sql kOwnsName =
    "SELECT 1 FROM (SELECT domain AS name FROM sites WHERE subscription_id = $1 "
    "UNION ALL SELECT name FROM domains WHERE subscription_id = $1 "
    "UNION ALL SELECT full_name FROM subdomains WHERE subscription_id = $1) n "
    "WHERE lower(rtrim(n.name, '.')) = $2 LIMIT 1";

// Brings a name into the form the queries compare with, so "Example.COM." becomes "example.com".
// At most one final dot is dropped.
std::string name_key(std::string_view name) {
  std::string k = text::to_lower_ascii(name);
  if (k.ends_with('.')) k.pop_back();
  return k;
}

// A missing row comes back as an error, not as an empty value. Callers must test db::is_not_found
// before they treat the error as a failed read.
Result<WebStatsConfig> config_of(db::Executor& db, uint64_t subscription_id) {
  return db::first(db, db::Query<WebStatsConfig>().where_eq(&WebStatsConfig::subscription_id,
                                                           subscription_id));
}

// The first column of the first row; "" for no row.
Result<std::string> first_text(db::Executor& db, db::Sql sql, std::initializer_list<db::Param> p) {
  auto rows = db.exec(sql, p);
  if (!rows) return fail(rows.error());
  // The empty string can stand for "no row" because the queries used with this function exclude an
  // empty linux_username. A query that may return an empty first column would blur the two.
  return rows->empty() ? std::string() : rows->get<std::string>(0, 0);
}

}  // namespace

// from_chars skips no blanks and takes no sign for an unsigned type, so " 7" and "-7" both give 0.
// So does 18446744073709551616, one more than 64 bits hold. resolveCustomerSubID reads 0 as "none
// asked for".
uint64_t leadingNumber(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end == text.data()) return 0;
  return v;
}

// The form is checked by hand before parsing, so that bad text and a number out of range can be
// told apart. "12x" and a lone "-" give 0, while 9223372036854775808, one above the maximum, gives
// the maximum.
int64_t clampedInt64(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char ch : digits)
    if (ch < '0' || ch > '9') return 0;
  // At this point the text is an optional sign and at least one digit, so a failed parse is taken
  // as out of range and the sign picks the limit.
  if (auto v = text::parse_int(text)) return *v;
  return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// s has been moved from by the time db_ is set, so db_ reads from svc_. This relies on svc_ being
// declared before db_ in the class.
WebStatsHandler::WebStatsHandler(std::shared_ptr<const services::Services> s)
    : svc_(std::move(s)), db_(svc_->db) {}

// Each route only pairs a way of finding the subscription with an operation. The operation is the
// same for both kinds of caller and learns from Scope who is asking.
void WebStatsHandler::AdminEnable(http::Context& c) { asAdmin(c, &WebStatsHandler::enableStats); }
void WebStatsHandler::CustomerEnable(http::Context& c) { asCustomer(c, &WebStatsHandler::enableStats); }
void WebStatsHandler::AdminDisable(http::Context& c) { asAdmin(c, &WebStatsHandler::disableStats); }
void WebStatsHandler::CustomerDisable(http::Context& c) {
  asCustomer(c, &WebStatsHandler::disableStats);
}
void WebStatsHandler::AdminGetConfig(http::Context& c) { asAdmin(c, &WebStatsHandler::getConfig); }
void WebStatsHandler::CustomerGetConfig(http::Context& c) {
  asCustomer(c, &WebStatsHandler::getConfig);
}
void WebStatsHandler::AdminGetDomains(http::Context& c) { asAdmin(c, &WebStatsHandler::getDomains); }
void WebStatsHandler::CustomerGetDomains(http::Context& c) {
  asCustomer(c, &WebStatsHandler::getDomains);
}
void WebStatsHandler::AdminGetReport(http::Context& c) { asAdmin(c, &WebStatsHandler::getReport); }
void WebStatsHandler::CustomerGetReport(http::Context& c) {
  asCustomer(c, &WebStatsHandler::getReport);
}

// Whether the subscription exists is not checked here. The operations that need its row load it
// themselves and answer 404.
void WebStatsHandler::asAdmin(http::Context& c, Operation op) {
  auto id = parseIDParam(c);
  if (!id) return;
  (this->*op)(c, {.subscription_id = *id, .customer = false});
}

// An operation started here sees only a subscription that belongs to the caller and has passed the
// package's permission. The customer flag makes getReport check the domain against the
// subscription too.
void WebStatsHandler::asCustomer(http::Context& c, Operation op) {
  auto sub = resolveCustomerSubID(c);
  if (!sub) return;
  (this->*op)(c, {.subscription_id = *sub, .customer = true});
}

// The caller's customer row comes first because both ways of finding a subscription are bound to
// it.
std::optional<uint64_t> WebStatsHandler::resolveCustomerSubID(http::Context& c) {
  auto me = callerCustomer(c, *db_);
  if (!me) return std::nullopt;
  // Zero means that nothing is chosen yet; it carries through to the fallback and to the final
  // check.
  uint64_t sub = 0;
  // Any other id, a foreign or inactive one included, falls back quietly;
  // a failed read does not (the first subscription's stats are not the
  // ones asked for).
  if (const uint64_t wanted = leadingNumber(c.query("subscription_id")); wanted > 0) {
    auto rows = db_->exec(kOwnActiveSubscription, {wanted, *me});
    if (!rows) {
      answer_error(c, rows.error(), {.log = "failed to look up the requested subscription"},
                   {{"subscription_id", wanted}});
      return std::nullopt;
    }
    if (!rows->empty()) sub = wanted;
  }
  // With ?subscription_id=7 for an active one of the caller's own, sub is 7 and this step is
  // skipped. With a foreign 8, or no number at all, sub is still 0 and the customer's own lookup
  // decides.
  if (sub == 0) {
    auto first = found(c, getSubscriptionIDForCustomer(*db_, *me),
                       {.log = "failed to look up the customer's subscription"},
                       {{"customer_id", *me}});
    if (!first) return std::nullopt;
    sub = *first;
  }
  // The fallback can succeed and still give 0, which means the customer has no usable subscription
  // and is no read error.
  if (sub == 0) {
    answer(c, kNoActiveSubscription);
    return std::nullopt;
  }
  // The gate comes last so that it judges the subscription really used, whichever way it was
  // chosen. It has answered the request itself when it refuses.
  if (!quotaCheckSub(c, *db_, *me, sub, "perm_access_web_stats", "")) return std::nullopt;
  return sub;
}

// Callers have to keep two empty results apart: nullopt means the answer is already written and
// they must just return, while a null client means no agent is there and the answer is still
// theirs to give.
std::optional<std::shared_ptr<agent::Client>> WebStatsHandler::chooseAgent(
    http::Context& c, const models::Subscription& sub) {
  if (!svc_->resolver) return std::shared_ptr<agent::Client>();
  // A missing server_id and a stored 0 both mean that no server is assigned, and the default
  // client is used.
  if (sub.server_id.value_or(0) != 0) {
    auto agent = agentForServer(c, svc_->resolver.get(), *sub.server_id);
    if (!agent) return std::nullopt;
    return agent;
  }
  return svc_->resolver->DefaultClient();
}

// The subscription is loaded first so that an unknown id ends in 404 and no configuration row is
// made for it.
void WebStatsHandler::enableStats(http::Context& c, const Scope& s) {
  auto sub = found(c, db::find<models::Subscription>(*db_, s.subscription_id),
                   {.log = "failed to load subscription for web stats", .not_found = kSubscriptionNotFound});
  if (!sub) return;
  auto row = config_of(*db_, s.subscription_id);
  WebStatsConfig cfg;
  if (row) {
    // The stored row is taken over whole and only the switch is changed, so its other values, such
    // as last_generated, are saved back as they were read.
    cfg = *row;
    cfg.enabled = true;
    if (!done(c, db::save(*db_, cfg), {.log = "failed to enable web stats"})) return;
  } else if (db::is_not_found(row.error())) {
    // Only a row known to be missing leads to an insert. Treating any read error that way could
    // add a second row for the subscription.
    cfg = {.subscription_id = s.subscription_id, .enabled = true};
    if (!done(c, db::insert(*db_, cfg), {.log = "failed to create web stats config"})) return;
  } else {
    return answer_error(c, row.error(), {.log = "failed to load web stats config"});
  }
  log::info("web stats enabled", {{"subscription_id", s.subscription_id}});
  c.respond(200, cfg, kEnabled);
}

void WebStatsHandler::disableStats(http::Context& c, const Scope& s) {
  auto row = config_of(*db_, s.subscription_id);
  if (!row) {
    // Without a row there is nothing to switch off. The answer matches that of a real change, so
    // repeating the call does no harm.
    if (db::is_not_found(row.error())) return c.respond(200, nullptr, kDisabled);
    return answer_error(c, row.error(), {.log = "failed to load web stats config"});
  }
  // Only the enabled column is written, so a report time recorded since the row was read is kept.
  auto st = db::update_id<WebStatsConfig>(*db_, row->id, {{&WebStatsConfig::enabled, false}});
  // done takes a plain Status, so the update's result is reduced to success or its error and its
  // value is dropped.
  if (!done(c, st ? Status{} : Status(fail(st.error())), {.log = "failed to disable web stats"})) return;
  log::info("web stats disabled", {{"subscription_id", s.subscription_id}});
  c.respond(200, nullptr, kDisabled);
}

// Reading never stores anything: without a row the caller gets a default record carrying just the
// subscription's id.
void WebStatsHandler::getConfig(http::Context& c, const Scope& s) {
  auto row = config_of(*db_, s.subscription_id);
  if (row) return c.ok(*row);
  if (db::is_not_found(row.error()))
    return c.ok(WebStatsConfig{.subscription_id = s.subscription_id});
  answer_error(c, row.error(), {.log = "failed to load web stats config"});
}

void WebStatsHandler::getDomains(http::Context& c, const Scope& s) {
  auto sub = found(c, db::find<models::Subscription>(*db_, s.subscription_id),
                   {.log = "failed to load subscription for web stats domains",
                    .not_found = kSubscriptionNotFound});
  if (!sub) return;
  auto agent = chooseAgent(c, *sub);
  if (!agent) return;
  std::vector<std::string> names;
  // Having no agent is no error here and gives an empty list, whereas getReport answers 503 in the
  // same case.
  if (!*agent) return c.ok(names);
  auto sites = found(c, db_->exec(kSitesWithUser, {s.subscription_id}),
                     {.log = "failed to load sites for web stats domains"});
  if (!sites) return;
  for (int i = 0; i < sites->size(); ++i) {
    const uint64_t site_id = sites->get<uint64_t>(i, 0);
    const std::string user = sites->get<std::string>(i, 1);
    // The user name is about to be sent to the agent, so one of the wrong form is logged and
    // skipped and the other sites are still asked.
    if (!text::IsSiteUser(user)) {
      log::warn("GetWebStatsDomains failed", {{"site_id", site_id}, {"error", "invalid linux user name"}});
      continue;
    }
    // One site's failure costs only that site's names. The answer is still a success with a
    // shorter list, and the log is the only place where the gap shows.
    auto got = agent::GetWebStatsDomains(**agent, c.call_context(), user);
    if (!got) {
      log::warn("GetWebStatsDomains failed", {{"site_id", site_id}, {"error", got.error()}});
      continue;
    }
    names.insert(names.end(), got->begin(), got->end());
  }
  c.ok(names);
}

// The cheap refusals come first: the switch, the subscription and the agent are settled before the
// domain is looked at, and the agent is called only when a valid site user is known.
void WebStatsHandler::getReport(http::Context& c, const Scope& s) {
  auto row = config_of(*db_, s.subscription_id);
  if (!row) {
    if (db::is_not_found(row.error())) return answer(c, kNotEnabled);
    return answer_error(c, row.error(), {.log = "failed to load web stats config"});
  }
  if (!row->enabled) return answer(c, kNotEnabled);
  auto sub = found(c, db::find<models::Subscription>(*db_, s.subscription_id),
                   {.log = "failed to load subscription for web stats report",
                    .not_found = kSubscriptionNotFound});
  if (!sub) return;
  auto agent = chooseAgent(c, *sub);
  if (!agent) return;
  if (!*agent)
    return answer_failure(c, "web stats: no agent for the subscription", kNoAgent, Envelope::kData,
                          {{"subscription_id", s.subscription_id}});

  // The name goes to the agent as given, so it is a plain host name; a
  // customer's must be one of the subscription's own.
  const std::string domain(c.query("domain"));
  // key serves the checks and lookups, while domain goes to the agent in the caller's spelling.
  // For "Shop.Example.com." the lookups compare "shop.example.com".
  const std::string key = name_key(domain);
  if (!domain.empty()) {
    if (!text::IsHostName(key)) return answer(c, s.customer ? kForeignDomain : kBadDomain);
    if (s.customer) {
      // Runs for customers only; the administrator may name a host that the subscription does not
      // own.
      auto owned = found(c, db_->exec(kOwnsName, {s.subscription_id, key}),
                         {.log = "failed to check the domain for web stats"});
      if (!owned) return;
      if (owned->empty()) return answer(c, kForeignDomain);
    }
  }
  // Starts as a success with an empty name. Each lookup below runs only while the result is still
  // a success and empty, so the first match wins and an error stops the chain and is answered
  // after it.
  Result<std::string> user = std::string();
  if (!key.empty()) user = first_text(*db_, kSiteOfName, {s.subscription_id, key});
  if (user && user->empty() && !key.empty())
    user = first_text(*db_, kSiteOfDomainRow, {s.subscription_id, key});
  // Reached with no domain given, or with one that neither lookup knows. A subdomain passes
  // kOwnsName but is not in sites or domains by that name, so the subscription's first site
  // supplies the user.
  if (user && user->empty()) user = first_text(*db_, kFirstSite, {s.subscription_id});
  if (!user) return answer_error(c, user.error(), {.log = "failed to choose the site for web stats"});
  if (user->empty()) return answer(c, kNoSite);
  // A stored name of the wrong form is the panel's own trouble and not the caller's, so it is
  // logged and answered as an internal error.
  if (!text::IsSiteUser(*user))
    return answer_failure(c, "web stats: site user refused", kInternalError, Envelope::kData,
                          {{"subscription_id", s.subscription_id}});

  // A missing or unreadable since or until becomes 0, and one beyond the range becomes the nearest
  // limit, so a bad bound never fails the request.
  const agent::WebStatsDataRequest req{.username = *user,
                                       .domain = domain,
                                       .since = clampedInt64(c.query("since")),
                                       .until = clampedInt64(c.query("until"))};
  auto data = agent::GetWebStatsData(**agent, c.call_context(), req);
  if (!data) {
    // Answer keeps only views of its texts, so the message needs a named string that lives until
    // answer_error has returned.
    const std::string why = shown(data.error());
    return answer_error(
        c, data.error(),
        {.log = "agent GetWebStatsData failed", .internal = {502, why, kReportFailed}},
        {{"username", *user}, {"domain", domain}});
  }
  // The report is already in hand, so a failure to record its time must not cost the caller the
  // answer. The time is written only after the agent has delivered.
  best_effort(c,
              db::update_id<WebStatsConfig>(*db_, row->id,
                                            {{&WebStatsConfig::last_generated, svc_->clock.now()}}),
              "record the report time", {{"subscription_id", s.subscription_id}});
  c.ok(*data);
}

}  // namespace zorvik::handlers
