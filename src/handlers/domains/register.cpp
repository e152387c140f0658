#include "handlers/domains/register.h"

#include "handlers/domains/dns_handler.h"
#include "handlers/domains/domain_handler.h"
#include "handlers/domains/subdomain_handler.h"

namespace zorvik::handlers::domains {

namespace {

constexpr Method<DNSHandler> kDNSMethods[] = {
    {"AdminList", &DNSHandler::AdminList},
    {"AdminCreate", &DNSHandler::AdminCreate},
    {"AdminDelete", &DNSHandler::AdminDelete},
    {"ResellerList", &DNSHandler::ResellerList},
    {"CustomerList", &DNSHandler::CustomerList},
    {"CustomerCreate", &DNSHandler::CustomerCreate},
    {"CustomerDelete", &DNSHandler::CustomerDelete},
    {"AdminGetZone", &DNSHandler::AdminGetZone},
    {"AdminPatchRecords", &DNSHandler::AdminPatchRecords},
    {"CustomerGetZone", &DNSHandler::CustomerGetZone},
    {"CustomerPatchRecords", &DNSHandler::CustomerPatchRecords},
    {"AdminListTemplates", &DNSHandler::AdminListTemplates},
    {"AdminCreateTemplate", &DNSHandler::AdminCreateTemplate},
    {"AdminGetTemplate", &DNSHandler::AdminGetTemplate},
    {"AdminUpdateTemplate", &DNSHandler::AdminUpdateTemplate},
    {"AdminDeleteTemplate", &DNSHandler::AdminDeleteTemplate},
    {"AdminSetTemplateRecords", &DNSHandler::AdminSetTemplateRecords},
    {"AdminBootstrap", &DNSHandler::AdminBootstrap},
    {"AdminBootstrapAll", &DNSHandler::AdminBootstrapAll},
    {"AdminCreateMissingZones", &DNSHandler::AdminCreateMissingZones},
    {"AdminGetDNSSEC", &DNSHandler::AdminGetDNSSEC},
    {"AdminSetDNSSEC", &DNSHandler::AdminSetDNSSEC},
    {"CustomerGetDNSSEC", &DNSHandler::CustomerGetDNSSEC},
    {"CustomerSetDNSSEC", &DNSHandler::CustomerSetDNSSEC},
    {"AdminGetZoneHiddenPrimary", &DNSHandler::AdminGetZoneHiddenPrimary},
    {"AdminSetZoneHiddenPrimary", &DNSHandler::AdminSetZoneHiddenPrimary},
    {"CustomerGetZoneHiddenPrimary", &DNSHandler::CustomerGetZoneHiddenPrimary},
    {"CustomerSetZoneHiddenPrimary", &DNSHandler::CustomerSetZoneHiddenPrimary},
};

constexpr Method<DomainHandler> kDomainMethods[] = {
    {"AdminList", &DomainHandler::AdminList},
    {"ResellerList", &DomainHandler::ResellerList},
    {"CustomerList", &DomainHandler::CustomerList},
    {"AdminGet", &DomainHandler::AdminGet},
    {"CustomerGet", &DomainHandler::CustomerGet},
    {"AdminCreate", &DomainHandler::AdminCreate},
    {"CustomerCreate", &DomainHandler::CustomerCreate},
    {"AdminUpdate", &DomainHandler::AdminUpdate},
    {"CustomerUpdate", &DomainHandler::CustomerUpdate},
    {"AdminDelete", &DomainHandler::AdminDelete},
    {"CustomerDelete", &DomainHandler::CustomerDelete},
    {"AdminEnableMailService", &DomainHandler::AdminEnableMailService},
    {"AdminDisableMailService", &DomainHandler::AdminDisableMailService},
    {"CustomerEnableMailService", &DomainHandler::CustomerEnableMailService},
    {"CustomerDisableMailService", &DomainHandler::CustomerDisableMailService},
};

constexpr Method<SubdomainHandler> kSubdomainMethods[] = {
    {"AdminList", &SubdomainHandler::AdminList},
    {"AdminCreate", &SubdomainHandler::AdminCreate},
    {"AdminDelete", &SubdomainHandler::AdminDelete},
    {"CustomerList", &SubdomainHandler::CustomerList},
    {"CustomerCreate", &SubdomainHandler::CustomerCreate},
    {"CustomerDelete", &SubdomainHandler::CustomerDelete},
};

}  // namespace

Status Register(const Area& area, Bindings& bindings, std::shared_ptr<DNSHandler>* dns_out) {
  auto dns = std::make_shared<DNSHandler>(area.services);
  if (auto st = bindings.bind("DNSHandler", dns, kDNSMethods); !st) return st;
  if (dns_out) *dns_out = dns;
  auto domains = std::make_shared<DomainHandler>(
      area.services, dns, area.getenv("PANEL_BASE_URL").value_or(""));
  if (auto st = bindings.bind("DomainHandler", domains, kDomainMethods); !st) return st;
  auto subdomains = std::make_shared<SubdomainHandler>(area.services);
  return bindings.bind("SubdomainHandler", subdomains, kSubdomainMethods);
}

}  // namespace zorvik::handlers::domains
