/*
 * Lists the db::Model descriptions of the record types in the order in which the schema migration
 * works through them. AllModels fills a static vector on its first call, and later calls hand out
 * a view of that same vector. The headers included here supply the record types named in the list;
 * their own order has no effect, while that of the list does.
 */
#include "models/registry.h"

#include <vector>

#include "models/accounts.h"
#include "models/apps.h"
#include "models/customers.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "models/mail.h"
#include "models/notify.h"
#include "models/packages.h"
#include "models/security.h"
#include "models/servers.h"
#include "models/sites.h"

namespace zorvik::models {

// A new type goes after those its rows refer to: Site, for instance, follows Server because a site
// row carries a server_id. A type left out is not seen by code that walks the list. Only addresses
// are stored, so the objects db::model returns have to live as long as the list does.
std::span<const db::Model* const> AllModels() {
  // Parents before children, as the migration has always run them.
  static const std::vector<const db::Model*> all = {
      &db::model<Package>(),
      &db::model<ResellerPlan>(),
      &db::model<User>(),
      &db::model<Reseller>(),
      &db::model<Customer>(),
      &db::model<Server>(),
      &db::model<Subscription>(),
      &db::model<Site>(),
      &db::model<Domain>(),
      &db::model<Database>(),
      &db::model<Mailbox>(),
      &db::model<Forwarder>(),
      &db::model<FTPAccount>(),
      &db::model<DNSZone>(),
      &db::model<DNSTemplate>(),
      &db::model<DNSTemplateRecord>(),
      &db::model<BackupSchedule>(),
      &db::model<BackupJob>(),
      &db::model<CronJob>(),
      &db::model<IPAddress>(),
      &db::model<ResourceLimit>(),
      &db::model<DomainAlias>(),
      &db::model<Subdomain>(),
      &db::model<PasswordResetToken>(),
      &db::model<LoginToken>(),
      &db::model<UserSession>(),
      &db::model<ImpersonationLog>(),
      &db::model<ProtectedDir>(),
      &db::model<ErrorDocument>(),
      &db::model<TrafficRecord>(),
      &db::model<WebStatsConfig>(),
      &db::model<PanelSetting>(),
      &db::model<LogForwardingConfig>(),
      &db::model<OIDCConfig>(),
      &db::model<AuditLog>(),
      &db::model<NotificationSetting>(),
      &db::model<EmailTemplate>(),
      &db::model<NotificationLog>(),
      &db::model<UserNotification>(),
      &db::model<MailAbuseEvent>(),
      &db::model<MTASTSPolicy>(),
      &db::model<TLSRPTPolicy>(),
      &db::model<DMARCPolicy>(),
      &db::model<DMARCReport>(),
      &db::model<DMARCReportRecord>(),
      &db::model<ServerMetrics>(),
      &db::model<WordPressInstallation>(),
      &db::model<JoomlaInstallation>(),
      &db::model<FeedbackSubmission>(),
      &db::model<DomainSpamSettings>(),
      &db::model<ApiKey>(),
      &db::model<WebhookEndpoint>(),
      &db::model<WebhookDelivery>(),
      &db::model<LoginAttempt>(),
      &db::model<ImportSession>(),
      &db::model<ImportSessionItem>(),
      &db::model<ImportLog>(),
      &db::model<WPImportJob>(),
      &db::model<CatchAll>(),
      &db::model<Extension>(),
      &db::model<ExtensionSetting>(),
      &db::model<CertRegistry>(),
      &db::model<MalwareScan>(),
      &db::model<MalwareFinding>(),
      &db::model<ServerMetricsHistory>(),
      &db::model<UptimeCheck>(),
      &db::model<UptimeMonitor>(),
      &db::model<SecurityIncident>(),
      &db::model<CraSnapshot>(),
      &db::model<SecurityPostureSnapshot>(),
      &db::model<WPVulnerability>(),
      &db::model<WPVulnCache>(),
      &db::model<SiteDiagnosis>(),
  };
  // The span owns nothing and stays valid after the return only because the vector is static; a
  // local vector would leave callers with dangling pointers.
  return all;
}

}  // namespace zorvik::models
