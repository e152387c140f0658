// The CRA readiness report: checks from the agents and the panel mapped to
// nine requirements, and the snapshots that freeze it.

#include <map>

#include "agent/resolver.h"
#include "base/process.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/id_param.h"
#include "handlers/common/object_scope.h"
#include "handlers/security/fan_out.h"
#include "handlers/security/security_handler.h"
#include "log/log.h"
#include "services/services.h"
#include "worker/lifecycle.h"

namespace zorvik::handlers {

using namespace std::chrono_literals;
using models::CraSnapshot;

namespace {

// The order here is the order in the report. The first member is the id that kCheckMap refers to;
// a requirement no check maps to is reported as "unknown".
const craRequirement kRequirements[] = {
    {"access_control", "Schutz vor unbefugtem Zugriff", "Protection from unauthorized access",
     "Zugänge sind durch geeignete Kontrollmechanismen geschützt (SSH-Härtung, starke "
     "Passwort-Policy, Brute-Force-Schutz).",
     "Access is protected by appropriate control mechanisms (SSH hardening, strong password "
     "policy, brute-force protection).",
     "Anhang I, Teil I, 2(d)"},
    {"attack_surface", "Minimierung der Angriffsfläche", "Minimized attack surface",
     "Die Angriffsfläche wird begrenzt — Default-Deny-Firewall, nur benötigte Dienste erreichbar.",
     "The attack surface is limited — default-deny firewall, only required services exposed.",
     "Anhang I, Teil I, 2(j)"},
    {"dos_resilience", "Widerstandsfähigkeit gegen Missbrauch (DoS)",
     "Resilience against abuse (DoS)",
     "Schutz gegen automatisierten Missbrauch und Denial-of-Service (fail2ban für SSH, Mail, "
     "Panel, FTP).",
     "Protection against automated abuse and denial-of-service (fail2ban for SSH, mail, panel, "
     "FTP).",
     "Anhang I, Teil I, 2(k)"},
    {"vuln_handling", "Sicherheitsupdates & Schwachstellenbehandlung",
     "Security updates & vulnerability handling",
     "Sicherheitsrelevante Updates werden ohne Verzögerung bereitgestellt und automatisch "
     "eingespielt (unattended-upgrades).",
     "Security-relevant updates are provided without delay and applied automatically "
     "(unattended-upgrades).",
     "Anhang I, Teil II, 2 + Teil I, 2(c)"},
    {"support_period", "Support-Zeitraum / keine EOL-Komponenten",
     "Support period / no end-of-life components",
     "Eingesetzte Komponenten werden noch mit Sicherheitsupdates versorgt: Web-, FTP-, Mail-, DB- "
     "und DNS-Server erhalten Sicherheits-Backports über den OS-Lebenszyklus (siehe OS-EOL + "
     "automatische Updates); PHP-Versionen — auch zusätzlich installierte — werden gegen ihr "
     "End-of-Life geprüft.",
     "Deployed components still receive security updates: web, FTP, mail, DB and DNS servers get "
     "security backports over the OS lifecycle (see OS EOL + automatic updates); PHP versions — "
     "including any additionally installed — are checked against their end-of-life.",
     "Anhang I, Teil II, 8"},
    {"exploitation_mitigation", "Ausnutzungs-Minderung (Mandatory Access Control)",
     "Exploitation mitigation (mandatory access control)",
     "Die Auswirkung von Sicherheitsvorfällen wird begrenzt — pro-Kunde AppArmor-Confinement über "
     "den Standard-Unix-Rechten.",
     "The impact of incidents is limited — per-customer AppArmor confinement on top of standard "
     "Unix permissions.",
     "Anhang I, Teil I, 2(h)"},
    {"incident_handling", "Vorfallbehandlung & Meldung", "Incident handling & reporting",
     "Sicherheitsvorfälle werden in einem nachvollziehbaren Register erfasst; meldepflichtige "
     "Vorfälle werden an die zuständige Behörde gemeldet.",
     "Security incidents are recorded in an auditable register; reportable incidents are "
     "reported to the competent authority.",
     "Anhang I, Teil II, 3 + Art. 14"},
    {"vuln_disclosure", "Coordinated Vulnerability Disclosure",
     "Coordinated vulnerability disclosure",
     "Es existiert eine veröffentlichte Kontakt-/Meldeadresse für Schwachstellen (security.txt "
     "nach RFC 9116) mit gültigem Ablaufdatum.",
     "A published contact/reporting address for vulnerabilities exists (security.txt per RFC "
     "9116) with a valid expiry date.",
     "Anhang I, Teil II, 5 + 1"},
    {"data_protection", "Vertraulichkeit & Integrität der Daten",
     "Confidentiality & integrity of data",
     "Daten werden vertraulich behandelt: Mail-Transport per TLS, Datenbank nicht öffentlich "
     "erreichbar, FTP-Nutzer auf ihr Home eingesperrt.",
     "Data is kept confidential: mail transport over TLS, the database not publicly reachable, "
     "FTP users confined to their home.",
     "Anhang I, Teil I, 2(e) + 2(f)"},
};

// From a check's name to the requirements it counts for. A check under two ids weighs on both: a
// failing mariadb_local_bind fails data_protection and attack_surface alike. The ids must match
// kRequirements letter for letter, or the check lands in a group that is not read.
const std::map<std::string_view, std::vector<std::string_view>, std::less<>> kCheckMap = {
    {"ssh_root_login", {"access_control"}},
    {"ssh_password_auth", {"access_control"}},
    {"ssh_port", {"access_control"}},
    {"password_policy_min_length", {"access_control"}},
    {"brute_force_protection", {"access_control"}},
    {"firewall_active", {"attack_surface"}},
    {"fail2ban_active", {"dos_resilience"}},
    {"fail2ban_ssh_jail", {"dos_resilience"}},
    {"fail2ban_service_jails", {"dos_resilience"}},
    {"unattended_upgrades", {"vuln_handling"}},
    {"php_eol_version", {"support_period"}},
    {"os_eol", {"support_period"}},
    {"component_inventory", {"support_period"}},
    {"apparmor_confinement", {"exploitation_mitigation"}},
    {"security_txt", {"vuln_disclosure"}},
    {"incident_register", {"incident_handling"}},
    {"mail_tls", {"data_protection"}},
    {"mariadb_local_bind", {"data_protection", "attack_surface"}},
    {"proftpd_chroot", {"data_protection", "access_control"}},
    {"nginx_tls", {"data_protection"}},
    {"powerdns_dnssec", {"data_protection"}},
};

// These texts are copied into each report and so into the payload of a snapshot; a change here
// leaves stored snapshots with the old wording.
constexpr std::string_view kDisclaimerDE =
    "Dieses Cockpit unterstützt die technischen Anforderungen des Cyber Resilience Act "
    "(Verordnung (EU) 2024/2847) durch laufende Überwachung und Nachweis-Dokumentation. Es stellt "
    "keine rechtliche Konformität oder Zertifizierung dar — Konformitätsbewertung, "
    "CE-Kennzeichnung und Meldepflichten bleiben Herstellerpflicht.";
constexpr std::string_view kDisclaimerEN =
    "This cockpit supports the technical requirements of the Cyber Resilience Act (Regulation "
    "(EU) 2024/2847) through continuous monitoring and evidence documentation. It does not "
    "constitute legal conformity or certification — conformity assessment, CE marking and "
    "reporting obligations remain the manufacturer's responsibility.";
constexpr std::string_view kScopeDE =
    "Geltungsbereich (ehrlich): Der CRA verpflichtet Hersteller von Produkten mit digitalen "
    "Elementen. Ein Hosting-/Managed-Dienst ist selbst kein CRA-Produkt. CRA-relevant ist daher "
    "(a) zorvik als Produkt (Pflicht seines Herstellers) und (b) dieses Dashboard als "
    "Umgebungs-Nachweis für Kunden, die selbst Produkte herstellen. Für den Betrieb eines "
    "Hosting-/DNS-Dienstes greifen primär die NIS2-Pflichten (Art. 21 "
    "Risikomanagement-Maßnahmen) — die hier geprüften technischen Maßnahmen (Patch-Management, "
    "Kryptografie, Zugriffskontrolle, Härtung) decken beide Rahmen weitgehend mit ab.";
constexpr std::string_view kScopeEN =
    "Scope (honest): the CRA obliges manufacturers of products with digital elements. A "
    "hosting/managed service is not itself a CRA product. CRA relevance is therefore (a) zorvik "
    "as a product (its manufacturer's duty) and (b) this dashboard as environment evidence for "
    "customers who make products themselves. For operating a hosting/DNS service, NIS2 (Art. 21 "
    "risk-management measures) is the directly applicable regime — the technical measures "
    "checked here (patch management, cryptography, access control, hardening) largely cover "
    "both frameworks.";

constexpr Answer kSnapshotNotFound{404, "not_found", "Snapshot nicht gefunden"};
// At one snapshot a week, sixty rows reach back 59 x 7 = 413 days.
constexpr int64_t kScheduledKept = 60;
// Seven days, measured from the newest scheduled snapshot in the table.
constexpr auto kScheduledGap = std::chrono::seconds(604800);

std::string utcSeconds(Time t) {
  // Goes through whole seconds to drop the fraction: a time ending in 05.75 is written as 05.
  return Time::from_unix_micros(t.unix_seconds() * 1000000).rfc3339();
}

}  // namespace

// Yields "pass" or "warn" but never "fail", so AppArmor alone cannot fail a requirement. A server
// that gave no status is treated like one where AppArmor is unavailable.
craMappedCheck appArmorCraCheck(const std::optional<agent::AppArmorStatus>& st,
                                std::string server_name) {
  craMappedCheck out{.check = "apparmor_confinement", .status = "warn",
                     .server_name = std::move(server_name)};
  if (!st || !st->available) {
    out.message = "AppArmor nicht verfügbar / keine Kunden-Profile geladen";
  } else if (st->brantul_enforced > 0) {
    out.status = "pass";
    out.message = "AppArmor-Confinement im Enforce-Mode aktiv";
  } else if (st->brantul_complain > 0) {
    out.message = "AppArmor-Profile geladen (Complain-Mode) — Enforce empfohlen";
  } else {
    out.message = "Keine Kunden-AppArmor-Profile geladen";
  }
  return out;
}

// Works from its arguments and the constant tables without asking an agent or the database. It
// groups the checks by requirement, gives each requirement its worst status, and derives the
// percentage from those.
craReport rateCRAChecks(const std::vector<craMappedCheck>& checks, Time now) {
  craReport r{.generated_at = utcSeconds(now),
              .panel_version = std::string(process::kVersion),
              .regulation = "Cyber Resilience Act — Regulation (EU) 2024/2847",
              .disclaimer_de = std::string(kDisclaimerDE),
              .disclaimer_en = std::string(kDisclaimerEN),
              .scope_note_de = std::string(kScopeDE),
              .scope_note_en = std::string(kScopeEN)};
  // The keys are views of literals in kCheckMap, which outlive this map. Checks are copied into
  // the groups because one may belong to two.
  std::map<std::string_view, std::vector<craMappedCheck>> by_req;
  for (const auto& c : checks) {
    auto it = kCheckMap.find(c.check);
    // A check that is not in the map has no influence on the rating and does not appear in the
    // report.
    if (it == kCheckMap.end()) continue;
    for (auto req : it->second) by_req[req].push_back(c);
  }
  for (const auto& req : kRequirements) {
    craRequirementResult res{req};
    // Looking up an id without checks creates an empty group, which becomes "unknown" below.
    // Moving the group out is fine because each id occurs once in kRequirements.
    res.checks = std::move(by_req[req.id]);
    if (res.checks.empty()) {
      res.status = "unknown";
    } else {
      const auto any = [&](std::string_view s) {
        return std::ranges::any_of(res.checks, [s](const auto& c) { return c.status == s; });
      };
      // The worst status wins: one "fail" among ten passes fails the requirement. A status that is
      // neither "fail" nor "warn" rates as "pass".
      res.status = any("fail") ? "fail" : any("warn") ? "warn" : "pass";
    }
    // An unknown requirement stays out of the percentage instead of lowering it.
    if (res.status != "unknown") ++r.assessed;
    if (res.status == "pass") ++r.passed;
    r.requirements.push_back(std::move(res));
  }
  r.total = int64_t(r.requirements.size());
  // Measured against the assessed requirements, not the total: with 8 of 9 assessed and 5 passed
  // it is 500 / 8 = 62, rounded down. Multiplying first keeps the whole-number division from
  // giving 0, and the test avoids dividing by zero.
  r.readiness_pct = r.assessed == 0 ? 0 : 100 * r.passed / r.assessed;
  return r;
}

// Fails only when the list of servers cannot be read, since without it a rating would have no
// basis. The result holds each server's audit checks followed by its AppArmor check, then the
// checks of the panel itself.
Result<std::vector<craMappedCheck>> SecurityHandler::collectCRAChecks(
    const CallContext& ctx) const {
  struct srvOut {
    std::string name;
    std::vector<agent::SecurityAuditCheck> checks;
    std::optional<agent::AppArmorStatus> apparmor;
  };
  auto read = activeServers();
  if (!read) return fail(read.error());
  const auto& servers = *read;
  // One slot per server, written by its own callback alone, so no lock is needed and the checks
  // keep the order of the servers.
  std::vector<srvOut> slots(servers.size());
  // The agents' failures are silent here: a server without answers shows
  // as its AppArmor warning alone.
  eachAtOnce(servers.size(), [&](size_t i) {
    srvOut& s = slots[i];
    // Set before the agent is looked up, so that the warning for an unreachable server still
    // carries its name.
    s.name = servers[i].name;
    auto client = serverAgent(*services_->resolver, servers[i].id);
    if (!client) return;
    // The two reads do not depend on each other: a failed audit still leaves the AppArmor status,
    // and the other way round.
    if (auto audit = agent::SecurityAudit(**client, ctx)) s.checks = std::move(*audit);
    if (auto aa = agent::GetAppArmorStatus(**client, ctx)) s.apparmor = std::move(*aa);
  });
  std::vector<craMappedCheck> out;
  for (auto& s : slots) {
    for (auto& c : s.checks)
      out.push_back({std::move(c.check), std::move(c.status), std::move(c.message), s.name});
    // Added for every server, answered or not. With three servers and one unreachable there are
    // still three AppArmor checks, and the warning among them keeps exploitation_mitigation from
    // passing.
    out.push_back(appArmorCraCheck(s.apparmor, s.name));
  }
  // An empty server name marks a check that belongs to the panel and not to one server.
  for (auto& c : panelLevelChecks())
    out.push_back({std::move(c.check), std::move(c.status), std::move(c.message), ""});
  out.push_back(securityTxtCraCheck(now(), LoadSecurityTxtPolicy(*services_->settings)));
  out.push_back(incidentRegisterCraCheck(*services_->db));
  return out;
}

Result<craReport> SecurityHandler::assembleCRAReport(const CallContext& ctx) const {
  auto checks = collectCRAChecks(ctx);
  if (!checks) return fail(checks.error());
  return rateCRAChecks(*checks, now());
}

void SecurityHandler::AdminCRAReport(http::Context& c) {
  // The limit spans the whole assembly, so a slow agent uses up time that the others share.
  auto report = assembleCRAReport(c.call_context().limited(20s));
  if (!report) return answer_error(c, report.error(), {.log = "cra report: servers could not be read"});
  c.ok(*report);
}

// --- snapshots ----------------------------------------------------------------------

Result<CraSnapshot> SecurityHandler::takeCRASnapshot(const CallContext& ctx,
                                                     std::string_view trigger) const {
  // Assembles a fresh report rather than reusing an earlier one; if that fails, no row is written.
  auto assembled = assembleCRAReport(ctx);
  if (!assembled) return fail(assembled.error());
  const craReport& r = *assembled;
  // The figures are stored twice: as columns, so that a list can show them without the payload,
  // and inside the encoded report, which is what a download returns.
  CraSnapshot s{.readiness_pct = r.readiness_pct,
                .assessed = r.assessed,
                .passed = r.passed,
                .total = r.total,
                .panel_version = std::string(process::kVersion),
                .triggered_by = std::string(trigger),
                .payload = json::encode(r)};
  if (auto st = db::insert(*services_->db, s); !st) return std::unexpected(st.error());
  return s;
}

// Runs more often than it stores: the worker calls it daily, and it returns early until the newest
// scheduled snapshot is a week old. The age comes from the table, so restarting the panel does not
// bring an extra snapshot.
void SecurityHandler::maybeScheduledSnapshot(const CallContext& ctx) const {
  // Only scheduled rows are looked at; a snapshot made by hand does not put off the next scheduled
  // one.
  auto newest = db::first(*services_->db, db::Query<CraSnapshot>()
                                              .where_eq(&CraSnapshot::triggered_by, std::string("scheduled"))
                                              .order_by(&CraSnapshot::created_at, true));
  // At 6 days and 23 hours the run still returns; the one a day later takes the snapshot.
  if (newest && now() - newest->created_at < kScheduledGap) return;
  // No row at all is the normal first run and is not logged. With any other read error the
  // snapshot is still taken, at the price of one that may come too early.
  if (!newest && !db::is_not_found(newest.error()))
    log::warn("CRA snapshot worker: newest scheduled snapshot unreadable",
              {{"error", newest.error()}});
  // Its own deadline; the lifecycle's stop still ends it at shutdown.
  auto taken = takeCRASnapshot(ctx.limited(30s), "scheduled");
  // Returns before the pruning, so a run that stored nothing deletes nothing either.
  if (!taken) {
    log::warn("scheduled CRA snapshot failed", {{"error", taken.error()}});
    return;
  }
  // Both conditions name 'scheduled', so manual snapshots are neither deleted nor counted towards
  // the limit. The id settles the order of rows with equal times. It removes whatever lies beyond
  // the limit, so rows left by a failed pruning go with the next one.
  auto pruned = services_->db->exec(
      "DELETE FROM cra_snapshots WHERE triggered_by = 'scheduled' AND id NOT IN ("
      "SELECT id FROM cra_snapshots WHERE triggered_by = 'scheduled' "
      "ORDER BY created_at DESC, id DESC LIMIT $1)",
      {kScheduledKept});
  if (!pruned) log::warn("CRA snapshot worker: pruning failed", {{"error", pruned.error()}});
}

worker::Component& SecurityHandler::StartCRASnapshotWorker(worker::Lifecycle& lifecycle) {
  auto& started = lifecycle.start(std::make_unique<worker::Routine>(
      "CRA snapshots", worker::Schedule::every(24h, 2min),
      // Weakly: the handler holds the services, and so the lifecycle.
      [weak = weak_from_this()](const CallContext& ctx) {
        // The lock keeps the handler alive for the length of the run; once the handler is gone, a
        // run does nothing. The handler must already be owned by a shared_ptr when the worker is
        // started, otherwise the weak pointer is empty from the beginning.
        if (auto self = weak.lock()) self->maybeScheduledSnapshot(ctx);
      }));
  log::info("CRA snapshot worker started", {{"interval", "24h"}, {"min_gap", "7d"}});
  return started;
}

// Selects an empty text under the payload's name, so the rows still have the columns of a
// CraSnapshot while the large reports are not read.
void SecurityHandler::ListCRASnapshots(http::Context& c) {
  // The payload stays in the table: a list never needs it.
  auto rows = db::query<CraSnapshot>(
      *services_->db,
      "SELECT id, created_at, readiness_pct, assessed, passed, total, panel_version, "
      "triggered_by, '' AS payload FROM cra_snapshots ORDER BY created_at DESC, id DESC");
  // A failed read is answered as an empty list with status OK, so an empty list does not prove
  // that there are no snapshots.
  if (!rows) {
    best_effort(c, rows, "list CRA snapshots");
    return c.ok(std::vector<CraSnapshot>{});
  }
  c.ok(*rows);
}

void SecurityHandler::CreateCRASnapshot(http::Context& c) {
  // The "manual" mark keeps this row out of the weekly schedule and its pruning. On failure found
  // has already answered, so a null result only needs a return.
  auto s = found(c, takeCRASnapshot(c.call_context().limited(25s), "manual"),
                 {.log = "CRA snapshot failed",
                  .internal = {500, "snapshot_failed", "Snapshot konnte nicht erstellt werden"}});
  if (!s) return;
  c.created(*s, "OK");
}

void SecurityHandler::DownloadCRASnapshot(http::Context& c) {
  const auto id = unsignedID(c.param("id"));
  // An id that is no number gets the same 404 as one without a row.
  if (!id) return answer(c, kSnapshotNotFound);
  auto s = found(c, db::find<CraSnapshot>(*services_->db, *id),
                 {.log = "failed to load CRA snapshot", .not_found = kSnapshotNotFound});
  if (!s) return;
  // Sends the stored text as it was encoded when the snapshot was taken; nothing is rated again,
  // so later changes to checks or wording do not show.
  c.data(200, "application/json", s->payload);
}

void SecurityHandler::DeleteCRASnapshot(http::Context& c) {
  const auto id = unsignedID(c.param("id"));
  // Text that is no number cannot name a row, so there is nothing to remove and the answer is that
  // of a finished delete.
  if (!id) return c.ok(nullptr);
  auto removed = db::remove_id<CraSnapshot>(*services_->db, *id);
  if (!removed) {
    answer_error(c, removed.error(),
                 {.log = "failed to delete CRA snapshot",
                  .internal = {500, "delete_failed", "Snapshot konnte nicht gelöscht werden"}});
    return;
  }
  c.ok(nullptr);
}

}  // namespace zorvik::handlers
