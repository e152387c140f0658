// Templates, the automatic zone of a new domain and the re-application of
// template, autoconfiguration and SOA/NS to an existing zone.

#include <boost/describe.hpp>
#include <map>
#include <utility>

#include "agent/resolver.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/domains/dns_handler.h"
#include "handlers/domains/plain_answers.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "models/rules.h"

namespace zorvik::handlers {

namespace {

constexpr Answer kTemplateNotFound{404, "template not found", "Not Found"};
constexpr Answer kInternal{500, "internal server error", "Internal Server Error"};
constexpr Answer kBadPriority{400, "priority must be 0 or more", "Bad Request"};
constexpr Answer kTemplateExists{409, "template already exists", "Conflict"};
constexpr std::string_view kServerError = "Internal Server Error";

// Body of both create and update. Only name is marked as required.
struct dnsTemplateReq {
  std::string name;
  std::string description;
  bool is_default = false;
};
// Lists the members for reflection; a new member has to be added here too, or code that walks the
// description does not see it.
BOOST_DESCRIBE_STRUCT(dnsTemplateReq, (), (name, description, is_default))
constexpr json::Field kTemplateFields[] = {{"name", {}, json::kRequired}};
// The pointer only selects the overload for its type; it is unnamed and never read.
constexpr std::span<const json::Field> zorvik_json_fields(const dnsTemplateReq*) {
  return kTemplateFields;
}

// AdminSetTemplateRecords applies the limits: a ttl of 0 or less is stored as 3600, and a negative
// priority refuses the whole request.
struct dnsTemplateRecordReq {
  std::string name;
  std::string type;
  int64_t ttl = 0;
  int64_t priority = 0;
  std::string content;
};
BOOST_DESCRIBE_STRUCT(dnsTemplateRecordReq, (), (name, type, ttl, priority, content))

struct dnsTemplateRecordsReq {
  std::vector<dnsTemplateRecordReq> records;
};
BOOST_DESCRIBE_STRUCT(dnsTemplateRecordsReq, (), (records))
constexpr json::Field kRecordsFields[] = {{"records", {}, json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const dnsTemplateRecordsReq*) {
  return kRecordsFields;
}

// $1 is the template that keeps its flag. Run in the same transaction as the write that sets the
// new default, so a failed write also brings the old default back.
constexpr db::Sql kClearOtherDefaults =
    "UPDATE dns_templates SET is_default = false, updated_at = now() "
    "WHERE is_default = true AND id <> $1";
// unnest turns the five arrays into rows, the first elements forming the first row and so on, so
// one statement with six parameters stores any number of records. The arrays must be equally long,
// since PostgreSQL fills a shorter one up with NULL.
constexpr db::Sql kInsertRecords =
    "INSERT INTO dns_template_records (template_id, name, type, ttl, priority, content) "
    "SELECT $1, x.name, x.type, x.ttl, x.priority, x.content FROM "
    "unnest($2::text[], $3::text[], $4::bigint[], $5::bigint[], $6::text[]) "
    "AS x(name, type, ttl, priority, content)";
// true sorts above false, so DESC puts shared addresses first and other types serve as the
// fallback; within each group the lowest id wins.
constexpr db::Sql kFirstActiveAddress =
    "SELECT address FROM ip_addresses WHERE active = true AND hosting_blocked = false "
    "ORDER BY (type = 'shared') DESC, id LIMIT 1";

// The records of the templates, in id order, by template.
Result<std::map<uint64_t, std::vector<models::DNSTemplateRecord>>> recordsOf(
    db::Executor& db, const std::vector<int64_t>& ids) {
  auto rows = db::list(db, db::Query<models::DNSTemplateRecord>()
                               .where_in(&models::DNSTemplateRecord::template_id, ids)
                               .order_by(&models::DNSTemplateRecord::id));
  if (!rows) return fail(rows.error());
  std::map<uint64_t, std::vector<models::DNSTemplateRecord>> out;
  // A template without records gets no entry. Callers read the map with [], which then yields an
  // empty list.
  for (auto& r : *rows) out[r.template_id].push_back(std::move(r));
  return out;
}

}  // namespace

// --- routes --------------------------------------------------------------------

std::optional<models::DNSTemplate> DNSHandler::resolveTemplate(http::Context& c) const {
  // Callers return at once on an empty result and write nothing themselves, leaving the answer to
  // findByPathID.
  return findByPathID<models::DNSTemplate>(c, *db_, kTemplateNotFound);
}

// Reads the template again by id, so after a write the answer shows what the database now holds
// and not the row loaded before the change.
void DNSHandler::answerTemplate(http::Context& c, uint64_t id, bool with_records) const {
  auto t = found(
      c, db::find<models::DNSTemplate>(*db_, id),
      {.log = "failed to read DNS template", .internal = kInternal, .envelope = Envelope::kPlain},
      {{"template_id", id}});
  if (!t) return;
  if (with_records) {
    auto records = recordsOf(*db_, {static_cast<int64_t>(id)});
    if (!records)
      return answer_error(c, records.error(),
                          {.log = "failed to read DNS template records",
                           .internal = kInternal,
                           .envelope = Envelope::kPlain},
                          {{"template_id", id}});
    // The template exists at this point, so a missing map entry just means it has no records and
    // [] supplies an empty list.
    t->records = std::move((*records)[id]);
  }
  c.ok(*t);
}

void DNSHandler::AdminListTemplates(http::Context& c) {
  auto list = db::list(*db_, db::Query<models::DNSTemplate>().order_by(&models::DNSTemplate::name));
  if (!list)
    return answer_error(c, list.error(),
                        {.log = "failed to list DNS templates",
                         .internal = kInternal,
                         .envelope = Envelope::kPlain});
  // Two queries serve the whole list, one for the templates and one for the records of all their
  // ids, however many templates there are.
  std::vector<int64_t> ids;
  for (const auto& t : *list) ids.push_back(static_cast<int64_t>(t.id));
  auto records = recordsOf(*db_, ids);
  if (!records)
    return answer_error(c, records.error(),
                        {.log = "failed to read DNS template records",
                         .internal = kInternal,
                         .envelope = Envelope::kPlain});
  for (auto& t : *list) t.records = std::move((*records)[t.id]);
  c.ok(*list);
}

void DNSHandler::AdminCreateTemplate(http::Context& c) {
  auto in = bodyAs<dnsTemplateReq>(c, kPlainBody);
  if (!in) return;
  models::DNSTemplate t{
      .name = in->name, .description = in->description, .is_default = in->is_default};
  // One default at most: the others lose the flag in the same transaction.
  auto st = db_->transaction([&](db::Tx& tx) -> Status {
    if (t.is_default) {
      // The new row has no id yet, so 0 is passed as the id to spare and the current default loses
      // its flag before the insert.
      if (auto r = tx.exec(kClearOtherDefaults, {uint64_t{0}}); !r) return fail(r.error());
    }
    return db::insert(tx, t);
  });
  if (!st)
    return answer_error(c, st.error(),
                        {.log = "dns template create failed",
                         .internal = {500, "failed to create template", kServerError},
                         .envelope = Envelope::kPlain,
                         .taken = kTemplateExists});
  c.created(t, "Created");
}

void DNSHandler::AdminGetTemplate(http::Context& c) {
  if (auto t = resolveTemplate(c)) answerTemplate(c, t->id, true);
}

void DNSHandler::AdminUpdateTemplate(http::Context& c) {
  auto t = resolveTemplate(c);
  if (!t) return;
  auto in = bodyAs<dnsTemplateReq>(c, kPlainBody);
  if (!in) return;
  auto st = db_->transaction([&](db::Tx& tx) -> Status {
    // Runs before the update and spares this template's own id. Without is_default in the request
    // no other template is promoted, so unsetting the flag on the current default can leave none,
    // which defaultTemplate reports as an empty result.
    if (in->is_default) {
      if (auto r = tx.exec(kClearOtherDefaults, {t->id}); !r) return fail(r.error());
    }
    // Writes all three columns, so a description or flag left at its default in the request
    // replaces the stored value.
    auto r =
        db::update_id<models::DNSTemplate>(tx, t->id,
                                           {{&models::DNSTemplate::name, in->name},
                                            {&models::DNSTemplate::description, in->description},
                                            {&models::DNSTemplate::is_default, in->is_default}});
    if (!r) return fail(r.error());
    return {};
  });
  if (!st)
    return answer_error(c, st.error(),
                        {.log = "dns template update failed",
                         .internal = {500, "failed to update template", kServerError},
                         .envelope = Envelope::kPlain,
                         .taken = kTemplateExists},
                        {{"template_id", t->id}});
  // The records are not touched by an update and are not read for the answer.
  answerTemplate(c, t->id, false);
}

void DNSHandler::AdminDeleteTemplate(http::Context& c) {
  auto t = resolveTemplate(c);
  if (!t) return;
  // The records go with their template whether or not the schema cascades.
  auto st = db_->transaction([&](db::Tx& tx) -> Status {
    // Records go first, because a foreign key without a cascade would refuse to delete a template
    // that still has some.
    if (auto r = tx.exec("DELETE FROM dns_template_records WHERE template_id = $1", {t->id}); !r)
      return fail(r.error());
    if (auto r = db::remove_id<models::DNSTemplate>(tx, t->id); !r) return fail(r.error());
    return {};
  });
  if (!st)
    return answer_error(c, st.error(),
                        {.log = "dns template delete failed",
                         .internal = {500, "failed to delete template", kServerError},
                         .envelope = Envelope::kPlain},
                        {{"template_id", t->id}});
  c.json(200, json::Raw{R"({"data":null,"error":null,"message":"OK"})"});
}

// Replaces the complete record list: a stored record that the body does not repeat is gone
// afterwards. All rows are checked before the transaction opens, so one bad priority leaves the
// stored list as it was.
void DNSHandler::AdminSetTemplateRecords(http::Context& c) {
  auto t = resolveTemplate(c);
  if (!t) return;
  auto in = bodyAs<dnsTemplateRecordsReq>(c, kPlainBody);
  if (!in) return;
  // Five parallel columns for kInsertRecords: each round of the loop adds one element to every
  // vector, which keeps them equally long.
  std::vector<std::string> names, types, contents;
  std::vector<int64_t> ttls, priorities;
  for (const auto& r : in->records) {
    // The table refuses it: told as the caller's mistake, not a failed save.
    if (r.priority < 0) return answer(c, kBadPriority, Envelope::kPlain);
    names.push_back(r.name);
    types.push_back(r.type);
    // The 3600 is fixed when the record is saved, so for records stored here the cfg.TTL fallback
    // in templateRRsets does not come into play.
    ttls.push_back(r.ttl > 0 ? r.ttl : 3600);
    priorities.push_back(r.priority);
    contents.push_back(r.content);
  }
  // The old records go only together with the new ones arriving.
  std::string_view failed;
  auto st = db_->transaction([&](db::Tx& tx) -> Status {
    if (auto r = tx.exec("DELETE FROM dns_template_records WHERE template_id = $1", {t->id}); !r) {
      // Tells the code after the transaction which step failed. It refers to a string literal, so
      // the view stays valid once the lambda has returned.
      failed = "failed to clear records";
      return fail(r.error());
    }
    // An empty list is a valid request: the delete is committed on its own and the template ends
    // up without records.
    if (names.empty()) return {};
    if (auto r = tx.exec(kInsertRecords, {t->id, names, types, ttls, priorities, contents}); !r) {
      failed = "failed to save records";
      return fail(r.error());
    }
    return {};
  });
  if (!st) {
    if (failed.empty()) failed = "failed to save records";  // the commit itself
    return answer_error(c, st.error(),
                        {.log = "dns template records write failed",
                         .internal = {500, failed, kServerError},
                         .envelope = Envelope::kPlain},
                        {{"template_id", t->id}});
  }
  answerTemplate(c, t->id, true);
}

// --- automatic zones -------------------------------------------------------------

std::string DNSHandler::resolvePrimaryIP() const {
  auto rows = db_->exec(kFirstActiveAddress);
  // A failed query and an empty table both give "". With that, templateRRsets skips records whose
  // content is just "{ip}" and autoconfigRRsets returns nothing.
  if (!rows || rows->empty()) return {};
  return rows->get<std::string>(0, 0);
}

std::string DNSHandler::zoneAddress(std::string_view domain) const {
  // Domains are looked up without the trailing dot, which matters for ReapplyZoneTemplate, as it
  // passes the dotted zone name.
  auto d = db::first(
      *db_, db::Query<models::Domain>().where_eq(&models::Domain::name, withoutDot(domain)));
  std::string ip = d ? models::ResolveServingIPForDomain(*db_, &*d) : std::string();
  // The domain's own serving address wins; an unknown domain, a failed lookup or an empty address
  // falls back to the panel's first active one.
  return ip.empty() ? resolvePrimaryIP() : ip;
}

std::optional<models::DNSTemplate> DNSHandler::defaultTemplate(std::string* error) const {
  // Should several templates carry the flag, the lowest id is taken, so repeated calls agree.
  auto t = db::first(*db_, db::Query<models::DNSTemplate>()
                               .where_eq(&models::DNSTemplate::is_default, true)
                               .order_by(&models::DNSTemplate::id));
  if (!t) {
    // "No default template" and a failed query both end here; the message in error, if the caller
    // asked for it, tells them apart in the log.
    if (error) *error = t.error().message();
    return std::nullopt;
  }
  auto records = recordsOf(*db_, {static_cast<int64_t>(t->id)});
  // If the records cannot be read, the template is still returned with an empty list, and fillZone
  // treats it as a template without records.
  if (records) t->records = std::move((*records)[t->id]);
  return std::move(*t);
}

// Sends up to two patches, the template's first and the autoconfiguration's second. Failures are
// logged and not returned, so one failed patch does not hold back the other and callers go on
// either way. The autoconfiguration sets are built before the template is handled because
// dropCNAMEClashes needs them.
void DNSHandler::fillZone(const agent::Client& dns, const CallContext& ctx, std::string_view zone,
                          std::string_view domain, std::string_view ip, const dnsConfig& cfg,
                          bool warn_without_template) const {
  std::vector<agent::DNSRRset> autoconfig;
  const std::string_view keys[] = {"mail_autoconfig_enabled", "mail_hostname"};
  // A failed read leaves autoconfig empty, the same as the feature being off; so does a missing
  // mail_autoconfig_enabled. A missing mail_hostname only costs the IMAPS and submission records.
  if (auto s = settings_->read(keys)) {
    auto enabled = s->find("mail_autoconfig_enabled");
    if (autoconfigEnabled(enabled == s->end() ? std::nullopt
                                              : std::optional<std::string>(enabled->second))) {
      auto host = s->find("mail_hostname");
      autoconfig = autoconfigRRsets(zone, domain, ip, host == s->end() ? "" : host->second);
    }
  }

  std::string missing;
  auto tmpl = defaultTemplate(&missing);
  if (!tmpl) {
    if (warn_without_template)
      log::warn("dns auto-zone: no default template found — no template records applied",
                {{"zone", zone}, {"error", missing}});
  } else if (tmpl->records.empty()) {
    if (warn_without_template)
      log::warn("dns auto-zone: default template has no records",
                {{"zone", zone}, {"template", tmpl->name}});
  } else {
    auto sets = templateRRsets(zone, domain, ip, cfg, tmpl->records);
    // A template CNAME "autoconfig" in zone "example.com." has the owner
    // "autoconfig.example.com.", the same as an autoconfiguration A set, and is removed here. Sent
    // anyway, it would be created by the first patch just to be deleted by the second. With
    // autoconfig empty nothing is dropped.
    dropCNAMEClashes(sets, autoconfig);
    // Skipped placeholders and dropped CNAMEs can leave nothing to send.
    if (!sets.empty()) {
      if (auto st = agent::DNSPatchRecords(dns, ctx, zone, {.rrsets = std::move(sets)}); !st)
        log::warn("dns template records apply failed", {{"zone", zone}, {"error", st.error()}});
    }
  }
  if (!autoconfig.empty()) {
    if (auto st = agent::DNSPatchRecords(dns, ctx, zone, {.rrsets = std::move(autoconfig)}); !st)
      log::warn("dns autoconfig records apply failed", {{"zone", zone}, {"error", st.error()}});
  }
}

// Drops the flag of autoCreateZone, so a zone that was created and one that needed no creation
// both count as success.
Status DNSHandler::AutoCreateZoneForDomain(const CallContext& ctx, uint64_t customer_id,
                                           uint64_t subscription_id, std::string_view domain) {
  auto made = autoCreateZone(ctx, customer_id, subscription_id, domain);
  if (!made) return fail(made.error());
  return {};
}

// Gives true for a newly created zone, false when creation is switched off or the zone is already
// recorded, and an error when there is no agent or the zone could not be created or stored.
Result<bool> DNSHandler::autoCreateZone(const CallContext& ctx, uint64_t customer_id,
                                        uint64_t subscription_id, std::string_view domain) {
  // Without a resolver the result holds a null client, so the next test covers a missing resolver,
  // a failed lookup and an empty client. It checks dns first, since *dns may not be read on an
  // error.
  auto dns =
      resolver_ ? resolver_->ForRole("dns") : Result<std::shared_ptr<agent::Client>>(nullptr);
  if (!dns || !*dns) return fail("no agent configured");
  // The three steps check that the read worked, that the setting exists and that its text is
  // exactly "false". A failed read or a missing row therefore leaves automatic creation on.
  if (auto off = settings_->read("dns_auto_create_zones"); off && *off && **off == "false")
    return false;
  const std::string zone = canonicalZoneName(domain);
  // Comes before the agent is asked for anything, so a zone the panel already knows is neither
  // created again nor refilled.
  if (zoneRecorded(zone)) return false;
  auto made = provisionZone(**dns, ctx,
                            {.subscription_id = subscription_id,
                             .customer_id = customer_id,
                             .zone_name = zone,
                             .kind = "Native"},
                            {}, "dns auto-zone SOA/NS bootstrap failed");
  // Both failures end the call before fillZone, so template records are written only after the
  // zone has been created and stored.
  if (made.failed == Provisioned::Failed::kAgent)
    return fail(made.error.wrap("powerdns create zone"));
  if (made.failed == Provisioned::Failed::kPersist) return fail(made.error.wrap("db persist zone"));
  // The outcome is not checked: fillZone logs its own failures, and the zone counts as created
  // even if some records are absent.
  fillZone(**dns, ctx, zone, domain, zoneAddress(domain), loadDNSConfig(), true);
  log::info("dns auto-zone created", {{"zone", zone}, {"customer_id", customer_id}});
  return true;
}

Status DNSHandler::ReapplyZoneTemplate(const CallContext& ctx, std::string_view name) {
  auto dns =
      resolver_ ? resolver_->ForRole("dns") : Result<std::shared_ptr<agent::Client>>(nullptr);
  // Unlike in autoCreateZone, a missing agent is a success here: there is nothing to re-apply to.
  if (!dns || !*dns) return {};
  const dnsConfig cfg = loadDNSConfig();
  const std::string zone = withDot(name);
  // The dotted zone name also serves as the domain; the functions that put it into record contents
  // strip the dot. The false keeps a missing or empty default template out of the log, as this
  // zone already exists.
  fillZone(**dns, ctx, zone, zone, zoneAddress(zone), cfg, false);
  // Adopted rows are stored without the dot; their own name servers and SOA
  // fields count as much as those of the rows the panel made.
  auto row = db::first(*db_, db::Query<models::DNSZone>()
                                 .where_in(&models::DNSZone::zone_name,
                                           std::vector<std::string>{zone, withoutDot(zone)})
                                 .order_by(&models::DNSZone::id));
  // Without a row, or when the read fails, nullptr makes the name servers and SOA names come from
  // cfg and the zone name.
  auto sets = buildSOANSRRsets(zone, row ? &*row : nullptr, cfg);
  // With no name servers configured the zone keeps the SOA and NS it has, and the call succeeds.
  if (sets.empty()) return {};
  // This patch is the only one whose failure reaches the caller; those sent by fillZone are just
  // logged.
  return agent::DNSPatchRecords(**dns, ctx, zone, {.rrsets = std::move(sets)});
}

}  // namespace zorvik::handlers
