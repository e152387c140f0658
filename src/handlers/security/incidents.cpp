// The incident register and its CRA check.

#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/id_param.h"
#include "handlers/common/tables.h"
#include "handlers/security/security_handler.h"
#include "log/log.h"
#include "services/services.h"

namespace zorvik::handlers {

using models::SecurityIncident;

namespace {

constexpr Answer kIncidentNotFound{404, "not_found", "Vorfall nicht gefunden"};

std::string trimmed(std::string_view s) { return std::string(text::trim_space(s)); }

}  // namespace

// Checks everything before the first write: on false, inc is untouched and the answer is already
// sent. On true the input replaces the record's fields as a whole, so an update must send every
// value it wants to keep. Leaving out reported_at clears it, and a reportable incident then counts
// as unreported again in incidentRegisterCraCheck.
bool applyIncidentInput(http::Context& c, const incidentInput& in, SecurityIncident& inc,
                        Time now) {
  const std::string title = trimmed(in.title);
  if (title.empty()) {
    answer(c, Answer{400, "title_required", "Titel ist erforderlich"});
    return false;
  }
  // Empty means the default on updates too: without a status, a resolved incident goes back to
  // "open".
  const std::string severity = in.severity.empty() ? "medium" : in.severity;
  const std::string status = in.status.empty() ? "open" : in.status;
  if (!IncidentSeverities.contains(severity)) {
    answer(c, Answer{400, "invalid_severity", "Ungültiger Schweregrad"});
    return false;
  }
  if (!IncidentStates.contains(status)) {
    answer(c, Answer{400, "invalid_status", "Ungültiger Status"});
    return false;
  }
  inc.title = title;
  inc.severity = severity;
  inc.status = status;
  inc.description = in.description;
  inc.affected_component = trimmed(in.affected_component);
  inc.reportable = in.reportable;
  inc.reference = trimmed(in.reference);
  inc.resolved_at = in.resolved_at;
  inc.reported_at = in.reported_at;
  // The one field that survives being left out: a new incident keeps the time CreateIncident set,
  // an existing one its stored time.
  if (in.detected_at) inc.detected_at = *in.detected_at;
  // Has to follow the copy of resolved_at above, so that a time given by the caller wins over now.
  if (inc.status == "resolved" && !inc.resolved_at) inc.resolved_at = now;
  return true;
}

// Warns while any reportable incident has no reported_at. Its status plays no part: one that is
// resolved but was never reported still counts.
craMappedCheck incidentRegisterCraCheck(db::Executor& db) {
  craMappedCheck out{.check = "incident_register"};
  auto open = db::count(db, db::Query<SecurityIncident>()
                                .where_eq(&SecurityIncident::reportable, true)
                                .where("reported_at IS NULL"));
  // A register that cannot be read is no pass.
  const auto unread = [&](const Error& e) {
    log::warn("incident register check: count failed", {{"error", e}});
    out.status = "warn";
    out.message = "Incident-Register nicht lesbar — Meldepflichten nicht geprüft";
    return out;
  };
  if (!open) return unread(open.error());
  const int64_t n = *open;
  if (n > 0) {
    out.status = "warn";
    out.message = n == 1 ? "1 meldepflichtiger Vorfall noch nicht an die Behörde gemeldet"
                         : std::to_string(n) +
                               " meldepflichtige Vorfälle noch nicht an die Behörde gemeldet";
    return out;
  }
  // Only picks the wording, since an empty register passes too. If this second count fails, the
  // result is still a warning.
  auto all = db::count<SecurityIncident>(db);
  if (!all) return unread(all.error());
  out.status = "pass";
  out.message = *all > 0 ? "Incident-Register geführt — keine offenen Meldepflichten"
                                    : "Incident-Register vorhanden — keine Vorfälle erfasst";
  return out;
}

// The id decides between incidents detected at the same time, which keeps their order the same
// from call to call.
void SecurityHandler::ListIncidents(http::Context& c) {
  auto rows = db::list(*services_->db, db::Query<SecurityIncident>()
                                           .order_by(&SecurityIncident::detected_at, true)
                                           .order_by(&SecurityIncident::id, true));
  // A failed read still ends with an empty list for the caller.
  if (!rows) {
    best_effort(c, rows, "list security incidents");
    return c.ok(std::vector<SecurityIncident>{});
  }
  c.ok(*rows);
}

void SecurityHandler::CreateIncident(http::Context& c) {
  incidentInput in;
  if (!bindInto(c, in)) return;
  // detected_at is set before the input is applied, which overwrites it only if it brings a time
  // of its own.
  SecurityIncident inc{.detected_at = now()};
  if (!applyIncidentInput(c, in, inc, now())) return;
  if (!done(c, db::insert(*services_->db, inc),
            {.log = "failed to create security incident",
             .internal = {500, "create_failed", "Vorfall konnte nicht angelegt werden"}}))
    return;
  c.created(inc, "OK");
}

// The record is loaded before the body is bound, so an unknown id gets its 404 whatever the body
// holds, and an id that is no number gets the same. The input is then laid over the loaded record,
// so fields that applyIncidentInput does not set go back as they were.
void SecurityHandler::UpdateIncident(http::Context& c) {
  const auto id = unsignedID(c.param("id"));
  if (!id) return answer(c, kIncidentNotFound);
  auto inc = found(c, db::find<SecurityIncident>(*services_->db, *id),
                   {.log = "failed to load security incident", .not_found = kIncidentNotFound});
  if (!inc) return;
  incidentInput in;
  if (!bindInto(c, in)) return;
  if (!applyIncidentInput(c, in, *inc, now())) return;
  if (!done(c, db::save(*services_->db, *inc),
            {.log = "failed to save security incident",
             .internal = {500, "update_failed", "Vorfall konnte nicht gespeichert werden"}}))
    return;
  c.ok(*inc);
}

void SecurityHandler::DeleteIncident(http::Context& c) {
  const auto id = unsignedID(c.param("id"));
  // An id that is no number matches no row: nothing to delete.
  if (!id) return c.ok(nullptr);
  auto removed = db::remove_id<SecurityIncident>(*services_->db, *id);
  // Only an error counts as failure. What the call reports on success is not read, so deleting an
  // incident that is already gone also answers OK.
  if (!removed) {
    answer_error(c, removed.error(),
                 {.log = "failed to delete security incident",
                  .internal = {500, "delete_failed", "Vorfall konnte nicht gelöscht werden"}});
    return;
  }
  c.ok(nullptr);
}

}  // namespace zorvik::handlers
