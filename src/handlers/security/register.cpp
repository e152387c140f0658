/*
 * Builds the handlers of the security area and binds their methods to string names through
 * constexpr tables. Register creates one shared instance per handler class, hands it with its
 * table to bindings.bind and returns the first failure, so handlers further down are then never
 * built. Where a class has two tables, both are bound to the same instance, and their entries
 * share its state. An entry becomes reachable by its name only when it has a row in a table that
 * Register binds.
 */
#include "handlers/security/register.h"

#include "handlers/security/fail2ban_handler.h"
#include "handlers/security/firewall_handler.h"
#include "handlers/security/malware_scanner.h"
#include "handlers/security/security_handler.h"
#include "services/services.h"

namespace zorvik::handlers::security {

namespace {

// Each row pairs a name with a member function whose definition may live in another source file of
// the class. The name is a plain string, so the compiler checks the method but not the spelling of
// the name.
constexpr Method<SecurityHandler> kSecurityMethods[] = {
    {"UpdateCVESettings", &SecurityHandler::UpdateCVESettings},
    {"UpdateSBOMCVESettings", &SecurityHandler::UpdateSBOMCVESettings},
    {"AdminCRASBOM", &SecurityHandler::AdminCRASBOM},
    {"AdminSecurityAudit", &SecurityHandler::AdminSecurityAudit},
    {"AdminSecurityFix", &SecurityHandler::AdminSecurityFix},
    {"ListIncidents", &SecurityHandler::ListIncidents},
    {"CreateIncident", &SecurityHandler::CreateIncident},
    {"UpdateIncident", &SecurityHandler::UpdateIncident},
    {"DeleteIncident", &SecurityHandler::DeleteIncident},
    {"GetSecurityTxt", &SecurityHandler::GetSecurityTxt},
    {"UpdateSecurityTxt", &SecurityHandler::UpdateSecurityTxt},
    {"PublishSecurityTxt", &SecurityHandler::PublishSecurityTxt},
    {"AdminCRAReport", &SecurityHandler::AdminCRAReport},
    {"ListCRASnapshots", &SecurityHandler::ListCRASnapshots},
    {"CreateCRASnapshot", &SecurityHandler::CreateCRASnapshot},
    {"DownloadCRASnapshot", &SecurityHandler::DownloadCRASnapshot},
    {"DeleteCRASnapshot", &SecurityHandler::DeleteCRASnapshot},
    {"AdminCVEReport", &SecurityHandler::AdminCVEReport},
    {"AdminSBOMCVEReport", &SecurityHandler::AdminSBOMCVEReport},
    {"AdminContainerCVEReport", &SecurityHandler::AdminContainerCVEReport},
    {"AdminPHPSupport", &SecurityHandler::AdminPHPSupport},
};

// Kept apart from kSecurityMethods but bound under the same "SecurityHandler" name, so a name must
// not appear in both tables.
constexpr Method<SecurityHandler> kAdminToolMethods[] = {
    {"AdminAppArmorStatus", &SecurityHandler::AdminAppArmorStatus},
    {"AdminSetAppArmorMode", &SecurityHandler::AdminSetAppArmorMode},
    {"AdminAppArmorDenials", &SecurityHandler::AdminAppArmorDenials},
    {"AdminPostgresStatus", &SecurityHandler::AdminPostgresStatus},
    {"AdminPostgresUpgrade", &SecurityHandler::AdminPostgresUpgrade},
};

constexpr Method<FirewallHandler> kFirewallMethods[] = {
    {"GetStatus", &FirewallHandler::GetStatus},
    {"GetRules", &FirewallHandler::GetRules},
    {"AddRule", &FirewallHandler::AddRule},
    {"UpdateRule", &FirewallHandler::UpdateRule},
    {"DeleteRule", &FirewallHandler::DeleteRule},
    {"Toggle", &FirewallHandler::Toggle},
    {"GetGeoBlock", &FirewallHandler::GetGeoBlock},
    {"SetGeoBlock", &FirewallHandler::SetGeoBlock},
};

constexpr Method<Fail2banHandler> kFail2banMethods[] = {
    {"ListJails", &Fail2banHandler::ListJails},
    {"UpdateJail", &Fail2banHandler::UpdateJail},
    {"UnbanIP", &Fail2banHandler::UnbanIP},
    {"GetWhitelist", &Fail2banHandler::GetWhitelist},
    {"SetWhitelist", &Fail2banHandler::SetWhitelist},
};

// The four Customer rows carry a third value, "perm_malware_scan", while the others leave it at
// its default. A new Customer row needs it too if it is to match its siblings.
constexpr Method<MalwareScannerHandler> kMalwareMethods[] = {
    {"AdminStartScan", &MalwareScannerHandler::AdminStartScan},
    {"CustomerStartScan", &MalwareScannerHandler::CustomerStartScan, "perm_malware_scan"},
    {"AdminListScans", &MalwareScannerHandler::AdminListScans},
    {"CustomerListScans", &MalwareScannerHandler::CustomerListScans, "perm_malware_scan"},
    {"AdminGetScan", &MalwareScannerHandler::AdminGetScan},
    {"CustomerGetScan", &MalwareScannerHandler::CustomerGetScan, "perm_malware_scan"},
    {"AdminCancelScan", &MalwareScannerHandler::AdminCancelScan},
    {"CustomerCancelScan", &MalwareScannerHandler::CustomerCancelScan, "perm_malware_scan"},
    {"AdminListAllScans", &MalwareScannerHandler::AdminListAllScans},
    {"EnsureDependencies", &MalwareScannerHandler::EnsureDependencies},
    {"Callback", &MalwareScannerHandler::Callback},
};
// Two methods serve four entries. The bool in the row is false for the Admin names and true for
// the Customer names, so swapping it would give an entry the other side's behaviour.
constexpr Thin<MalwareScannerHandler, bool> kMalwareFindings[] = {
    {"AdminQuarantine", &MalwareScannerHandler::quarantineFinding, false},
    {"CustomerQuarantine", &MalwareScannerHandler::quarantineFinding, true, "perm_malware_scan"},
    {"AdminIgnore", &MalwareScannerHandler::ignoreFinding, false},
    {"CustomerIgnore", &MalwareScannerHandler::ignoreFinding, true, "perm_malware_scan"},
};

}  // namespace

// Requires area.services to be set, since it is dereferenced below. On failure the entries bound
// so far are not taken back here.
Status Register(const Area& area, Bindings& bindings,
                std::shared_ptr<SecurityHandler>* security_out) {
  // The feed sources are derived from area.getenv once, at construction, and the handler keeps
  // them for its lifetime.
  auto security = std::make_shared<SecurityHandler>(area.services, feedSources(area.getenv));
  if (auto st = bindings.bind("SecurityHandler", security, kSecurityMethods); !st) return st;
  if (auto st = bindings.bind("SecurityHandler", security, kAdminToolMethods); !st) return st;
  const services::Services& svc = *area.services;
  // The firewall and fail2ban handlers get just the services they use, whereas the security and
  // malware handlers share ownership of the whole services object.
  auto firewall = std::make_shared<FirewallHandler>(svc.resolver);
  if (auto st = bindings.bind("FirewallHandler", firewall, kFirewallMethods); !st) return st;
  auto fail2ban = std::make_shared<Fail2banHandler>(svc.db, svc.resolver, svc.settings);
  if (auto st = bindings.bind("Fail2banHandler", fail2ban, kFail2banMethods); !st) return st;
  auto malware = std::make_shared<MalwareScannerHandler>(area.services, area.cfg);
  if (auto st = bindings.bind("MalwareScannerHandler", malware, kMalwareMethods); !st) return st;
  if (auto st = bindings.bind("MalwareScannerHandler", malware, kMalwareFindings); !st) return st;
  // Written only after the last bind has succeeded, so a caller that gets an error finds its
  // pointer unchanged. Passing null, the default, skips this step.
  if (security_out) *security_out = security;
  return {};
}

}  // namespace zorvik::handlers::security
