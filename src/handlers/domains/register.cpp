/*
 * Builds the handlers for DNS, domains, aliases, subdomains and TLS health, and binds their
 * methods by name. Constant tables pair each name with a member function and, for some customer
 * methods, a further key; Register creates one shared object per handler class and passes it to
 * the bindings with its table. The DNS handler comes first because the domain handler is
 * constructed with it, and the domain handler in turn goes into the forced certificate renewal.
 * The first binding that fails ends the registration and its status is returned.
 */
#include "handlers/domains/register.h"

#include "handlers/common/mail_dns.h"
#include "handlers/common/outbound.h"
#include "handlers/domains/dns_handler.h"
#include "handlers/domains/domain_alias_handler.h"
#include "handlers/domains/domain_handler.h"
#include "handlers/domains/subdomain_handler.h"
#include "handlers/domains/tls_health.h"

namespace zorvik::handlers::domains {

namespace {

// Every Customer entry here carries "perm_manage_dns", while the Admin and Reseller entries carry
// no key; a new customer method added without it would break that pattern. The compiler checks
// that the member function exists, but not that the text beside it matches, so a renamed method
// needs both sides changed.
constexpr Method<DNSHandler> kDNSMethods[] = {
    {"AdminList", &DNSHandler::AdminList},
    {"AdminCreate", &DNSHandler::AdminCreate},
    {"AdminDelete", &DNSHandler::AdminDelete},
    {"ResellerList", &DNSHandler::ResellerList},
    {"CustomerList", &DNSHandler::CustomerList, "perm_manage_dns"},
    {"CustomerCreate", &DNSHandler::CustomerCreate, "perm_manage_dns"},
    {"CustomerDelete", &DNSHandler::CustomerDelete, "perm_manage_dns"},
    {"AdminGetZone", &DNSHandler::AdminGetZone},
    {"AdminPatchRecords", &DNSHandler::AdminPatchRecords},
    {"CustomerGetZone", &DNSHandler::CustomerGetZone, "perm_manage_dns"},
    {"CustomerPatchRecords", &DNSHandler::CustomerPatchRecords, "perm_manage_dns"},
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
    {"CustomerGetDNSSEC", &DNSHandler::CustomerGetDNSSEC, "perm_manage_dns"},
    {"CustomerSetDNSSEC", &DNSHandler::CustomerSetDNSSEC, "perm_manage_dns"},
    {"AdminGetZoneHiddenPrimary", &DNSHandler::AdminGetZoneHiddenPrimary},
    {"AdminSetZoneHiddenPrimary", &DNSHandler::AdminSetZoneHiddenPrimary},
    {"CustomerGetZoneHiddenPrimary", &DNSHandler::CustomerGetZoneHiddenPrimary, "perm_manage_dns"},
    {"CustomerSetZoneHiddenPrimary", &DNSHandler::CustomerSetZoneHiddenPrimary, "perm_manage_dns"},
    {"AdminSetCloudflare", &DNSHandler::AdminSetCloudflare},
    {"AdminSyncCloudflare", &DNSHandler::AdminSyncCloudflare},
};

// Keys differ by entry here: creating a domain as a customer carries "perm_create_domains", and
// enabling the mail host or webmail carries "mail_enabled". The matching Disable entries have no
// key, so enabling and disabling are deliberately not symmetrical in this table and should not be
// aligned by copying a line.
constexpr Method<DomainHandler> kDomainMethods[] = {
    {"AdminList", &DomainHandler::AdminList},
    {"ResellerList", &DomainHandler::ResellerList},
    {"CustomerList", &DomainHandler::CustomerList},
    {"AdminGet", &DomainHandler::AdminGet},
    {"CustomerGet", &DomainHandler::CustomerGet},
    {"AdminCreate", &DomainHandler::AdminCreate},
    {"CustomerCreate", &DomainHandler::CustomerCreate, "perm_create_domains"},
    {"AdminUpdate", &DomainHandler::AdminUpdate},
    {"CustomerUpdate", &DomainHandler::CustomerUpdate},
    {"AdminDelete", &DomainHandler::AdminDelete},
    {"CustomerDelete", &DomainHandler::CustomerDelete},
    {"AdminEnableMailService", &DomainHandler::AdminEnableMailService},
    {"AdminDisableMailService", &DomainHandler::AdminDisableMailService},
    {"CustomerEnableMailService", &DomainHandler::CustomerEnableMailService},
    {"CustomerDisableMailService", &DomainHandler::CustomerDisableMailService},
    {"AdminCheckDomainDNS", &DomainHandler::AdminCheckDomainDNS},
    {"CustomerCheckDomainDNS", &DomainHandler::CustomerCheckDomainDNS},
    {"AdminDeliverabilityScore", &DomainHandler::AdminDeliverabilityScore},
    {"CustomerDeliverabilityScore", &DomainHandler::CustomerDeliverabilityScore},
    {"AdminDeliverabilityDashboard", &DomainHandler::AdminDeliverabilityDashboard},
    {"AdminEnableMailHost", &DomainHandler::AdminEnableMailHost},
    {"AdminDisableMailHost", &DomainHandler::AdminDisableMailHost},
    {"CustomerEnableMailHost", &DomainHandler::CustomerEnableMailHost, "mail_enabled"},
    {"CustomerDisableMailHost", &DomainHandler::CustomerDisableMailHost},
    {"AdminEnableWebmail", &DomainHandler::AdminEnableWebmail},
    {"AdminDisableWebmail", &DomainHandler::AdminDisableWebmail},
    {"CustomerEnableWebmail", &DomainHandler::CustomerEnableWebmail, "mail_enabled"},
    {"CustomerDisableWebmail", &DomainHandler::CustomerDisableWebmail},
    {"AdminEnableSSL", &DomainHandler::AdminEnableSSL},
    {"CustomerEnableSSL", &DomainHandler::CustomerEnableSSL},
    {"AdminDisableSSL", &DomainHandler::AdminDisableSSL},
    {"CustomerDisableSSL", &DomainHandler::CustomerDisableSSL},
    {"AdminBulkEnableSSL", &DomainHandler::AdminBulkEnableSSL},
    {"AdminBulkEnableSSLStatus", &DomainHandler::AdminBulkEnableSSLStatus},
};

// A second table for the same class, bound under the same "DomainHandler" name as the one above.
// The two therefore share one set of names, and a new entry must not repeat a name from either; at
// present they do not overlap.
constexpr Method<DomainHandler> kDomainCertMethods[] = {
    {"AdminEnableWildcardSSL", &DomainHandler::AdminEnableWildcardSSL},
    {"CustomerEnableWildcardSSL", &DomainHandler::CustomerEnableWildcardSSL},
    {"AdminInstallCustomSSL", &DomainHandler::AdminInstallCustomSSL},
    {"CustomerInstallCustomSSL", &DomainHandler::CustomerInstallCustomSSL},
    {"AdminDeleteCert", &DomainHandler::AdminDeleteCert},
};

// Names such as AdminList and CustomerCreate also occur in the DNS, domain and subdomain tables.
// They are told apart by the handler name given to bind, so the text is unique only within one
// handler.
constexpr Method<DomainAliasHandler> kAliasMethods[] = {
    {"AdminList", &DomainAliasHandler::AdminList},
    {"AdminCreate", &DomainAliasHandler::AdminCreate},
    {"AdminDelete", &DomainAliasHandler::AdminDelete},
    {"CustomerList", &DomainAliasHandler::CustomerList},
    {"CustomerCreate", &DomainAliasHandler::CustomerCreate},
    {"CustomerDelete", &DomainAliasHandler::CustomerDelete},
};

constexpr Method<SubdomainHandler> kSubdomainMethods[] = {
    {"AdminList", &SubdomainHandler::AdminList},
    {"AdminCreate", &SubdomainHandler::AdminCreate},
    {"AdminDelete", &SubdomainHandler::AdminDelete},
    {"CustomerList", &SubdomainHandler::CustomerList},
    {"CustomerCreate", &SubdomainHandler::CustomerCreate},
    {"CustomerDelete", &SubdomainHandler::CustomerDelete},
};

// A table even for a single method, so that this handler goes through the same form of bind as the
// others.
constexpr Method<TLSHealthHandler> kTLSHealthMethods[] = {
    {"Health", &TLSHealthHandler::Health},
};

}  // namespace

// Both out pointers may be null when the caller has no use for the handlers. A failure returns at
// once without undoing earlier bindings or clearing an out pointer already set, so the caller must
// go by the returned status and not by whether a pointer was filled.
Status Register(const Area& area, Bindings& bindings, std::shared_ptr<DNSHandler>* dns_out,
                std::shared_ptr<DomainHandler>* domains_out) {
  // One object serves three holders: the bindings, the caller through dns_out, and the domain
  // handler below. Settings made on it therefore apply to all of them.
  auto dns = std::make_shared<DNSHandler>(*area.services);
  // Configured before it is bound or handed out, so no other holder gets the handler without its
  // endpoint and key.
  dns->set_cloudflare(cloudflareEndpoint(area.getenv), area.enc_key);
  if (auto st = bindings.bind("DNSHandler", dns, kDNSMethods); !st) return st;
  // Handed out after its binding succeeded; if that binding fails, dns_out keeps its former value.
  if (dns_out) *dns_out = dns;
  const services::Services& svc = *area.services;
  // Needs dns to exist already. An unset PANEL_BASE_URL is passed on as an empty string instead of
  // failing the registration.
  auto domains = std::make_shared<DomainHandler>(
      area.services, dns, area.getenv("PANEL_BASE_URL").value_or(""), area.enc_key);
  domains->set_public_dns(publicDoHEndpoint(area.getenv), spfRecord(area.getenv));
  // Unlike dns_out, this is set before the handler is bound, so it can be filled even though
  // Register then returns an error.
  if (domains_out) *domains_out = domains;
  if (auto st = bindings.bind("DomainHandler", domains, kDomainMethods); !st) return st;
  if (auto st = bindings.bind("DomainHandler", domains, kDomainCertMethods); !st) return st;
  // Bound with an empty handler name, because the callable comes from a free function and not from
  // a handler's method table. It receives the same domains object as the tables above, so it works
  // with the settings made there.
  if (auto st = bindings.bind("", "AdminForceRenewSSL",
                              AdminForceRenewSSL(svc.db, svc.resolver, domains, svc.clock));
      !st)
    return st;
  // Takes just the database and the clock and needs none of the handlers built here.
  if (auto st = bindings.bind("", "AdminClearSSLBackoff", AdminClearSSLBackoff(svc.db, svc.clock));
      !st)
    return st;
  auto aliases = std::make_shared<DomainAliasHandler>(area.services);
  if (auto st = bindings.bind("DomainAliasHandler", aliases, kAliasMethods); !st) return st;
  auto subdomains = std::make_shared<SubdomainHandler>(area.services);
  if (auto st = bindings.bind("SubdomainHandler", subdomains, kSubdomainMethods); !st) return st;
  // The last binding's status is the result of the whole function, so a binding added after it
  // must turn this return into a check like those above.
  return bindings.bind("TLSHealthHandler", std::make_shared<TLSHealthHandler>(*area.services),
                       kTLSHealthMethods);
}

}  // namespace zorvik::handlers::domains
