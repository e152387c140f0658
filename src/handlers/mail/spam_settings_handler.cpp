/*
 * Reads, changes and removes the spam filter settings of one domain. Each request first resolves
 * its domain through domainInScope, which for customers also checks ownership and package
 * permission, and then goes to one of three private methods. Those treat the database row as the
 * leading record: it is written or deleted first, and the mail gateway's agent is told afterwards.
 * A failed agent call is only logged, so the request still succeeds.
 */
#include "handlers/mail/spam_settings_handler.h"

#include "agent/mailserver_endpoints.h"
#include "agent/resolver.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/common/quota_gate.h"
#include "http/context.h"
#include "services/dns/domain_names.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/customers.h"
#include "services/services.h"

namespace zorvik::handlers {

namespace {
constexpr Answer kNotAuthenticated{401, "not authenticated", ""};
constexpr Answer kSpamFilterManagementNot{403, "spam filter management not permitted", ""};
}  // namespace

using models::Domain;
using models::DomainSpamSettings;

namespace {

// Every refusal of these routes carries its text in "error" alone.
constexpr Answer kInternal{500, "internal error", ""};
// Used for a domain that does not exist, one of another customer, and one whose name falls under a
// foreign domain, so a customer cannot tell these cases apart.
constexpr Answer kDomainNotFound{404, "domain not found", ""};
constexpr OnError kFindDomain{.log = "failed to find domain", .internal = kInternal,
                              .not_found = kDomainNotFound};
constexpr OnError kFindCustomer{.log = "failed to resolve customer", .internal = kInternal,
                                .not_found = Answer{404, "customer not found", ""}};
constexpr std::string_view kPermission = "perm_manage_spam_filter";

// A domain without settings comes back as a not-found error, not as an empty value. Callers use
// missing() to tell this normal case from a failed read.
Result<DomainSpamSettings> stored_row(db::Executor& db, uint64_t domain_id) {
  return db::first(db, db::Query<DomainSpamSettings>().where_eq(&DomainSpamSettings::domain_id,
                                                               domain_id));
}

bool missing(const Result<DomainSpamSettings>& r) {
  return !r && r.error().kind() == ErrorKind::kNotFound;
}

// Only the first active subscription's package counts, whichever
// subscription the domain belongs to.
Result<bool> hasPermission(db::Executor& db, uint64_t customer_id, std::string_view key) {
  // A failed lookup is passed on as an error and not as false, so it is not mistaken for a package
  // that forbids the feature.
  auto sub = getSubscriptionIDForCustomer(db, customer_id);
  if (!sub) return fail(sub.error());
  return checkPackagePermission(db, *sub, key);
}

}  // namespace

// The defaults 15, 4 and 6 pass, since 0 < 4 <= 6 < 15. Greylist and add_header may be equal, but
// add_header 15 with reject 15 fails. A NaN fails too, because every comparison with it is false.
bool spamThresholdsOrdered(double reject, double greylist, double add_header) {
  return 0 < greylist && greylist <= add_header && add_header < reject;
}

// Serves both as the answer for a domain without a row and as the base that a first update
// changes, so the user edits exactly the values that were shown.
DomainSpamSettings defaultSpamSettings(const Domain& d) {
  return {.domain_id = d.id,
          .domain_name = d.name,
          .reject_threshold = 15,
          .greylist_threshold = 4,
          .add_header_threshold = 6,
          .greylist_enabled = true};
}

SpamSettingsHandler::SpamSettingsHandler(const services::Services& s)
    : db_(s.db), resolver_(s.resolver) {}

// Goes from the login to its customer, then to the domain, then to the package permission.
// Whenever it returns nullopt the answer has already been given, so callers just return.
std::optional<Domain> SpamSettingsHandler::verifyDomainOwnership(http::Context& c,
                                                                uint64_t domain_id) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) {
    answer(c, kNotAuthenticated);
    return std::nullopt;
  }
  auto cust = found(c, customerRowOfUser(*db_, me->user_id),
                    kFindCustomer, {{"user_id", me->user_id}});
  if (!cust) return std::nullopt;
  // Asking for id and customer together makes another customer's domain a plain not-found.
  auto d = found(c, db::first(*db_, db::Query<Domain>()
                                        .where_eq(&Domain::id, domain_id)
                                        .where_eq(&Domain::customer_id, cust->id)),
                 kFindDomain, {{"domain_id", domain_id}});
  if (!d) return std::nullopt;
  // On the gateway a letter-case twin is the other customer's domain.
  auto foreign = services::NameAtOrBelowForeignDomain(*db_, d->name, cust->id);
  // Three outcomes: a failed check answers with its error, true answers 404, and only false goes
  // on.
  if (!foreign || *foreign) {
    if (!foreign) answer_error(c, foreign.error(), kFindDomain, {{"domain_id", domain_id}});
    else answer(c, kDomainNotFound);
    return std::nullopt;
  }
  // Checked last, so the 403 is given only for a domain that the caller has been shown to own.
  auto allowed = found(c, hasPermission(*db_, cust->id, kPermission),
                       {.log = "failed to read the spam filter permission", .internal = kInternal},
                       {{"customer_id", cust->id}});
  if (!allowed) return std::nullopt;
  if (!*allowed) {
    answer(c, kSpamFilterManagementNot);
    return std::nullopt;
  }
  return d;
}

std::optional<Domain> SpamSettingsHandler::domainInScope(http::Context& c,
                                                        std::string_view scope) {
  auto id = parseIDParam(c, "domain_id");
  if (!id) return std::nullopt;
  // Any scope other than "customer" takes the lookup by id below, without the ownership and
  // permission checks.
  if (scope == "customer") return verifyDomainOwnership(c, *id);
  return found(c, db::find<Domain>(*db_, *id), kFindDomain, {{"domain_id", *id}});
}

void SpamSettingsHandler::get(http::Context& c, std::string_view scope) {
  if (auto d = domainInScope(c, scope)) getOrDefault(c, *d);
}

void SpamSettingsHandler::update(http::Context& c, std::string_view scope) {
  if (auto d = domainInScope(c, scope)) upsertAndPush(c, *d);
}

void SpamSettingsHandler::remove(http::Context& c, std::string_view scope) {
  if (auto d = domainInScope(c, scope)) deleteAndRemove(c, *d);
}

void SpamSettingsHandler::getOrDefault(http::Context& c, const Domain& d) {
  auto r = stored_row(*db_, d.id);
  if (r) {
    // The name is taken from the domain itself, whatever the settings row holds.
    r->domain_name = d.name;
    return c.respond(200, *r, "");
  }
  // Reading creates no row; the defaults are only shown until the first update stores them.
  if (missing(r)) return c.respond(200, defaultSpamSettings(d), "");
  answer_error(c, r.error(), {.log = "failed to load spam settings", .internal = kInternal},
               {{"domain_id", d.id}});
}

void SpamSettingsHandler::upsertAndPush(http::Context& c, const Domain& d) {
  auto row = stored_row(*db_, d.id);
  if (!row && !missing(row))
    return answer_error(c, row.error(), {.log = "failed to query spam settings", .internal = kInternal},
                        {{"domain_id", d.id}});
  // row is kept beside the copy, because whether it held a value later decides between insert and
  // save.
  const DomainSpamSettings base = row ? *row : defaultSpamSettings(d);
  // The wire record holds exactly the seven values a PUT may change; keys
  // it leaves out keep what is in force (the stored row or the defaults).
  agent::DomainSpamSettingsRequest in{.reject_threshold = base.reject_threshold,
                                      .greylist_threshold = base.greylist_threshold,
                                      .add_header_threshold = base.add_header_threshold,
                                      .whitelist_senders = base.whitelist_senders,
                                      .blacklist_senders = base.blacklist_senders,
                                      .greylist_enabled = base.greylist_enabled,
                                      .upstream_antispam = base.upstream_antispam};
  if (!bindInto(c, in, {.message = "", .keep = true})) return;
  // Set after the body is read, so the push names the domain that was checked and not one from the
  // request.
  in.domain = d.name;
  // Tests the merged values, not just the keys sent. With 15, 4 and 6 in force, a PUT of greylist
  // 7 alone gives 7 <= 6, which is false, and is refused with 400; sending add_header 8 along with
  // it passes.
  if (!spamThresholdsOrdered(in.reject_threshold, in.greylist_threshold, in.add_header_threshold))
    return answer(c, {400, kThresholdOrder, ""});

  // Starting from the base keeps the columns a PUT cannot change, among them the row's id, so that
  // a save meets the existing row.
  DomainSpamSettings s = base;
  s.domain_id = d.id;
  s.reject_threshold = in.reject_threshold;
  s.greylist_threshold = in.greylist_threshold;
  s.add_header_threshold = in.add_header_threshold;
  s.whitelist_senders = in.whitelist_senders;
  s.blacklist_senders = in.blacklist_senders;
  s.greylist_enabled = in.greylist_enabled;
  s.upstream_antispam = in.upstream_antispam;
  // Insert and save give the user the same text; only the log line tells them apart.
  const Answer save_failed{500, "failed to save settings", ""};
  if (!row) {
    // Stored as sent: false and 0 would otherwise take the column defaults.
    auto st = db::insert(*db_, s,
                         {.as_given = {&DomainSpamSettings::reject_threshold,
                                       &DomainSpamSettings::greylist_threshold,
                                       &DomainSpamSettings::add_header_threshold,
                                       &DomainSpamSettings::whitelist_senders,
                                       &DomainSpamSettings::blacklist_senders,
                                       &DomainSpamSettings::greylist_enabled,
                                       &DomainSpamSettings::upstream_antispam}});
    if (!done(c, st, {.log = "failed to create spam settings", .internal = save_failed},
              {{"domain_id", d.id}}))
      return;
  } else if (!done(c, db::save(*db_, s),
                   {.log = "failed to update spam settings", .internal = save_failed},
                   {{"domain_id", d.id}})) {
    return;
  }

  // Comes after the row is stored, so the gateway is not given values the panel failed to save. If
  // no gateway can be resolved, the push is skipped without a log line and the answer is still
  // 200.
  if (auto gw = resolver_->ForRole("mail_gateway")) {
    // The row is the record of what should be in force; the next save
    // pushes it again.
    if (auto st = agent::SetDomainSpamSettings(**gw, c.call_context(), in); !st)
      log::error("failed to push spam settings to agent", {{"error", st.error()}, {"domain", d.name}});
  }
  c.respond(200, nullptr, "Spam-Einstellungen gespeichert");
}

// Takes the domain back to the built-in defaults: once the row is gone, getOrDefault answers with
// them.
void SpamSettingsHandler::deleteAndRemove(http::Context& c, const Domain& d) {
  auto del = db::remove(*db_, db::Query<DomainSpamSettings>().where_eq(
                                   &DomainSpamSettings::domain_id, d.id));
  if (!del)
    return answer_error(c, del.error(),
            {.log = "failed to delete spam settings",
             .internal = Answer{500, "failed to delete settings", ""}},
            {{"domain_id", d.id}});
  // Reached only after the row was deleted; a database failure above leaves the gateway's settings
  // as they were. The agent knows the domain by name, the table by id.
  if (auto gw = resolver_->ForRole("mail_gateway")) {
    if (auto st = agent::DeleteDomainSpamSettings(**gw, c.call_context(), d.name); !st)
      log::error("failed to remove spam settings from agent",
                 {{"error", st.error()}, {"domain", d.name}});
  }
  c.respond(200, nullptr, "Spam-Einstellungen entfernt");
}

}  // namespace zorvik::handlers
