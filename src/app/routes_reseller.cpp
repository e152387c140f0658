/*
 * Holds the route table for the reseller area and the shared webhook endpoints, as constant data
 * with no logic of its own. Each entry joins an HTTP method and a path pattern to a chain, then
 * gives the handler and its method as text. Paths under /reseller use Chain::kReseller and paths
 * under /auth/webhooks use Chain::kWebhooks, so a new entry has to carry the chain of its area.
 * Entries differ by method and path together: /reseller/sites/:id/staging stands here three times,
 * for POST, GET and DELETE. The table is private to its namespace and leaves it only as a
 * read-only span.
 */
#include "app/route_table.h"
#include "handlers/customers/logo_upload_handler.h"

namespace zorvik::app {

namespace {

// The reseller's own area, then the webhook endpoints that administrators
// and resellers share. Entries marked "thin" call a shared method with a
// fixed scope or flag.
constexpr Route kResellerAndWebhookRoutes[] = {
    {"POST", "/reseller/impersonate/:customer_id", Chain::kReseller, "ImpersonationHandler", "ResellerImpersonate"},
    DbOnly({"GET", "/reseller/me", Chain::kReseller, "ResellerHandler", "ResellerMe"}),
    {"PUT", "/reseller/profile", Chain::kReseller, "ResellerHandler", "ResellerUpdateProfile"},
    DbOnly({"GET", "/reseller/customers", Chain::kReseller, "ResellerHandler", "ResellerListCustomers"}),
    {"POST", "/reseller/customers", Chain::kReseller, "ResellerHandler", "ResellerCreateCustomer"},
    {"PUT", "/reseller/customers/:id", Chain::kReseller, "ResellerHandler", "ResellerUpdateCustomer"},
    {"DELETE", "/reseller/customers/:id", Chain::kReseller, "ResellerHandler", "ResellerDeleteCustomer"},
    {"POST", "/reseller/customers/:id/suspend", Chain::kReseller, "ResellerHandler", "ResellerSuspendCustomer"},  // thin
    {"POST", "/reseller/customers/:id/unsuspend", Chain::kReseller, "ResellerHandler", "ResellerUnsuspendCustomer"},  // thin
    {"POST", "/reseller/customers/:id/set-password", Chain::kReseller, "ResellerHandler", "ResellerSetPassword"},
    DbOnly({"GET", "/reseller/subscriptions", Chain::kReseller, "SubscriptionHandler", "ResellerList"}),
    {"POST", "/reseller/subscriptions", Chain::kReseller, "SubscriptionHandler", "ResellerCreateSubscription"},
    DbOnly({"GET", "/reseller/subscriptions/:id", Chain::kReseller, "SubscriptionHandler", "ResellerGetSubscription"}),
    {"PUT", "/reseller/subscriptions/:id", Chain::kReseller, "SubscriptionHandler", "ResellerChangePackage"},
    {"DELETE", "/reseller/subscriptions/:id", Chain::kReseller, "SubscriptionHandler", "ResellerDeleteSubscription"},
    {"POST", "/reseller/subscriptions/:id/suspend", Chain::kReseller, "SubscriptionHandler", "ResellerSuspend"},
    {"POST", "/reseller/subscriptions/:id/unsuspend", Chain::kReseller, "SubscriptionHandler", "ResellerUnsuspend"},
    {"POST", "/reseller/subscriptions/:id/renew", Chain::kReseller, "SubscriptionHandler", "ResellerRenew"},
    DbOnly({"GET", "/reseller/subscriptions/:id/traffic", Chain::kReseller, "TrafficHandler", "ResellerGetTraffic"}),
    DbOnly({"GET", "/reseller/subscriptions/:id/resource-limits", Chain::kReseller, "ResourceLimitHandler", "ResellerGet"}),
    {"PUT", "/reseller/subscriptions/:id/resource-limits", Chain::kReseller, "ResourceLimitHandler", "ResellerUpdate"},
    {"GET", "/reseller/subscriptions/:id/report", Chain::kReseller, "ReportHandler", "ResellerGetClientReport"},
    DbOnly({"GET", "/reseller/domains", Chain::kReseller, "DomainHandler", "ResellerList"}),
    DbOnly({"GET", "/reseller/sites", Chain::kReseller, "SiteHandler", "ResellerList"}),
    {"GET", "/reseller/sites/:id/app/status", Chain::kReseller, "SiteHandler", "ResellerAppStatus"},  // thin
    {"GET", "/reseller/sites/:id/app/logs", Chain::kReseller, "SiteHandler", "ResellerAppLogs"},  // thin
    {"POST", "/reseller/sites/:id/app/control", Chain::kReseller, "SiteHandler", "ResellerAppControl"},  // thin
    {"POST", "/reseller/sites/:id/app/install-deps", Chain::kReseller, "SiteHandler", "ResellerAppInstallDeps"},  // thin
    {"POST", "/reseller/sites/:id/app/config", Chain::kReseller, "SiteHandler", "ResellerAppConfig"},  // thin
    {"POST", "/reseller/sites/:id/staging", Chain::kReseller, "SiteHandler", "ResellerCreateStaging"},  // thin
    {"GET", "/reseller/sites/:id/staging", Chain::kReseller, "SiteHandler", "ResellerGetStaging"},  // thin
    {"DELETE", "/reseller/sites/:id/staging", Chain::kReseller, "SiteHandler", "ResellerDeleteStaging"},  // thin
    {"POST", "/reseller/sites/:id/staging/push-to-live", Chain::kReseller, "SiteHandler", "ResellerPushStaging"},  // thin
    {"POST", "/reseller/sites/:id/container/deploy", Chain::kReseller, "SiteHandler", "ResellerContainerDeploy"},  // thin
    {"GET", "/reseller/sites/:id/container/deploy-state", Chain::kReseller, "SiteHandler", "ResellerContainerDeployState"},  // thin
    {"POST", "/reseller/sites/:id/container/control", Chain::kReseller, "SiteHandler", "ResellerContainerControl"},  // thin
    {"GET", "/reseller/sites/:id/container/status", Chain::kReseller, "SiteHandler", "ResellerContainerStatus"},  // thin
    {"GET", "/reseller/sites/:id/container/logs", Chain::kReseller, "SiteHandler", "ResellerContainerLogs"},  // thin
    {"GET", "/reseller/sites/:id/container/images", Chain::kReseller, "SiteHandler", "ResellerContainerImages"},  // thin
    {"POST", "/reseller/sites/:id/container/images/prune", Chain::kReseller, "SiteHandler", "ResellerContainerImagePrune"},  // thin
    {"GET", "/reseller/runtime-versions", Chain::kReseller, "SiteHandler", "ResellerRuntimeVersions"},
    {"GET", "/reseller/dashboard/health", Chain::kReseller, "SiteHandler", "ResellerFleetHealth"},
    {"GET", "/reseller/dashboard/resource-hotspots", Chain::kReseller, "SiteHandler", "ResellerResourceHotspots"},
    DbOnly({"GET", "/reseller/databases", Chain::kReseller, "DatabaseHandler", "ResellerList"}),
    {"GET", "/reseller/email/mailboxes", Chain::kReseller, "EmailHandler", "ResellerListMailboxes"},
    {"GET", "/reseller/email/forwarders", Chain::kReseller, "EmailHandler", "ResellerListForwarders"},
    {"GET", "/reseller/dns/zones", Chain::kReseller, "DNSHandler", "ResellerList"},
    DbOnly({"GET", "/reseller/branding", Chain::kReseller, "ResellerHandler", "ResellerGetBranding"}),
    DbOnly({"PUT", "/reseller/branding", Chain::kReseller, "ResellerHandler", "ResellerUpdateBranding"}),
    TakesBody(handlers::kLogoRouteBody, {"POST", "/reseller/branding/logo", Chain::kReseller, "LogoUploadHandler", "ResellerUploadLogo"}),
    DbOnly({"GET", "/reseller/packages", Chain::kReseller, "PackageHandler", "ResellerList"}),
    {"POST", "/reseller/packages", Chain::kReseller, "PackageHandler", "Create"},
    {"PUT", "/reseller/packages/:id", Chain::kReseller, "PackageHandler", "Update"},
    {"DELETE", "/reseller/packages/:id", Chain::kReseller, "PackageHandler", "Delete"},
    DbOnly({"GET", "/auth/webhooks", Chain::kWebhooks, "WebhookHandler", "List"}),
    {"POST", "/auth/webhooks", Chain::kWebhooks, "WebhookHandler", "Create"},
    {"PUT", "/auth/webhooks/:id", Chain::kWebhooks, "WebhookHandler", "Update"},
    DbOnly({"DELETE", "/auth/webhooks/:id", Chain::kWebhooks, "WebhookHandler", "Delete"}),
    DbOnly({"GET", "/auth/webhooks/events", Chain::kWebhooks, "WebhookHandler", "ListEvents"}),
    DbOnly({"GET", "/auth/webhooks/:id/deliveries", Chain::kWebhooks, "WebhookHandler", "ListDeliveries"}),
    {"POST", "/auth/webhooks/:id/test", Chain::kWebhooks, "WebhookHandler", "SendTest"},
};

}  // namespace

// Hands out a view, not a copy: the array has static storage, so the span and the entries behind
// it stay valid for the whole run of the program. The span takes its length from the array type,
// so adding or removing an entry needs no count kept in step. Callers see the entries in the order
// they are written above. DbOnly and TakesBody are applied per entry and do not follow from the
// HTTP method: PUT /reseller/branding is wrapped in DbOnly, while GET
// /reseller/sites/:id/app/status is a plain entry.
std::span<const Route> ResellerAndWebhookRoutes() { return kResellerAndWebhookRoutes; }

}  // namespace zorvik::app
