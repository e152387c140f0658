#pragma once
// The import executor: carries an import plan onto the panel and its fleet.
// Each step creates the object on the agent first, then its panel row, and
// reports into the run's ExecuteResult; a failed item is a warning there and
// the run goes on. Steps recognise the rows of an earlier run and reuse them,
// but only rows of the importing customer: a name held by another customer
// fails the item before any agent call.
//
// Every agent call takes the run's CallContext and goes to the executor's
// one client; without a client only rows are written. Values from the plan
// pass a strict pattern before they reach the agent.

#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "handlers/imports/import_target.h"
#include "handlers/imports/plan.h"
#include "json/json.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::agent {
class Client;
}
namespace zorvik::services {
struct Mailer;
}
namespace zorvik::models {
struct Site;
struct Domain;
}  // namespace zorvik::models

namespace zorvik::handlers::imports {

// The outcome of one run, in its JSON form.
struct ExecuteResult {
  int64_t customers_created = 0;
  int64_t customers_skipped = 0;
  int64_t sites_created = 0;
  int64_t sites_skipped = 0;
  int64_t subdomains_created = 0;
  int64_t domains_created = 0;
  int64_t databases_created = 0;
  int64_t mailboxes_created = 0;
  int64_t forwarders_created = 0;
  int64_t ftp_accounts_created = 0;
  int64_t dns_zones_created = 0;
  int64_t cron_jobs_created = 0;
  int64_t sieve_scripts_written = 0;
  int64_t spam_settings_created = 0;
  bool roundcube_imported = false;
  int64_t password_resets_sent = 0;
  int64_t data_copy_failures = 0;
  std::optional<std::vector<std::string>> warnings;  // null when none
  std::vector<std::string> notes;
  std::vector<std::string> web_file_commands;

  void warn(std::string line) { append(warnings, std::move(line)); }
  void note(std::string line) { notes.push_back(std::move(line)); }
};
BOOST_DESCRIBE_STRUCT(ExecuteResult, (),
                      (customers_created, customers_skipped, sites_created, sites_skipped,
                       subdomains_created, domains_created, databases_created, mailboxes_created,
                       forwarders_created, ftp_accounts_created, dns_zones_created,
                       cron_jobs_created, sieve_scripts_written, spam_settings_created,
                       roundcube_imported, password_resets_sent, data_copy_failures, warnings,
                       notes, web_file_commands))
constexpr json::Field kExecuteResultFields[] = {{"notes", "", json::kOmitEmpty},
                                                {"web_file_commands", "", json::kOmitEmpty}};
constexpr std::span<const json::Field> zorvik_json_fields(const ExecuteResult*) {
  return kExecuteResultFields;
}

// Item type, item name, status, message.
using ProgressCallback = std::function<void(std::string_view type, std::string_view name,
                                            std::string_view status, std::string_view message)>;

// login@kImportPlaceholderDomain (plan.h), the fall-backs on a taken
// address login.import@ and (resellers) login.reseller@.
std::string PlaceholderAddress(std::string_view login);
std::string CustomerFallbackAddress(std::string_view login);
std::string ResellerFallbackAddress(std::string_view login);

// 2n lower-case hexadecimal digits from the system's random source, or
// "generate random bytes: %w".
Result<std::string> randomPassword(size_t n);
// The bcrypt hash of a random password that nobody sees, for a new login;
// "generate password: %w" or "hash password: %w".
Result<std::string> unknownPasswordHash();
// The user name of a domain that gives none: "import" and a number below
// 10000 (the current time's nanoseconds).
std::string fallbackUsername();
// A Linux user name from a domain: "." becomes "_", "-" is dropped, then
// only a-z, 0-9 and "_" (upper case folded) are kept, at most 32 bytes;
// "import" and a number below 10000 when nothing is left.
std::string sanitizeUsername(std::string_view domain);
// Where a site's files lie on the source: the path of an "ssh://" files
// reference, else doc_root, else the Plesk layout of the domain; with a
// final "/".
std::string siteFilesSource(const SitePlan& plan);
// The same for a subdomain with that parent and label.
std::string subdomainFilesSource(const SitePlan& plan, std::string_view parent,
                                 std::string_view label);
// A mailbox's maildir on the source (cPanel's layout for a cPanel session,
// else Plesk's; the cPanel "*" is the account's home, resolved by the
// copy) and on the target, and the index files a copy leaves out.
std::string maildirSource(std::string_view session_type, std::string_view domain,
                          std::string_view local);
std::string maildirTarget(std::string_view domain, std::string_view local);
const std::vector<std::string>& maildirExcludes();
// A domain as it is stored, compared and sent: its ASCII (IDNA) form in
// lower case, without final dots.
std::string foldedDomain(std::string_view name);
// A domain as the plan gives it, without final dots: what a site's user
// name is made from (münchen-shop.example gives mnchenshop_example, not
// the letters of its ASCII form).
std::string givenDomain(std::string_view name);
// A mail address whose domain is not ASCII with that domain's ASCII form;
// any other address unchanged.
std::string asciiAddress(std::string_view address);
// asciiAddress of each address of a list separated by commas or blanks,
// the separators kept.
std::string asciiAddresses(std::string_view list);
// A DNS owner name with each label that is not ASCII in its ASCII form
// (labels such as "_dmarc" or "*" stay as they are).
std::string asciiOwnerName(std::string_view name);
// The PHP version a site is made with: the plan's, a Plesk handler id read
// as its version (plesk-php82-fpm gives 8.2), "8.2" when the plan has none;
// a value that is still no version gives "8.2" and the warning "site %s:
// PHP version %s not recognised, 8.2 used".
std::string sitePHPVersion(const SitePlan& plan, ExecuteResult& result);
// Whether an agent error says that the object exists already.
bool isAlreadyExists(const Error* e);
// Whether a pull failed because its source path is missing.
bool isRsyncSourceMissing(const Error* e);

// The session types whose sources the maildir copy knows.
inline constexpr std::string_view kSessionPlesk = "plesk_ssh";
inline constexpr std::string_view kSessionCPanel = "cpanel_ssh";
// A source read through its REST API: nothing of its files can be copied.
inline constexpr std::string_view kSessionEnhanceAPI = "enhance_api";

// What differs between the kinds of source one executor serves; the
// defaults are those of the common plan (Plesk, cPanel, and the converted
// plan of an Enhance session). The one-shot Enhance execution sets its own.
struct SourceProfile {
  // The source panel's name in the reset mail.
  std::string panel_name = "Plesk";
  // A new site's user name from its domain as the plan gives it
  // (givenDomain); unset: sanitizeUsername.
  std::function<std::string(std::string_view domain)> user_name;
  // The attempt-th other name when wanted is taken or reserved; unset:
  // wanted_2, wanted_3 … within 32 bytes.
  std::function<std::string(const std::string& wanted, int attempt)> numbered;
  // Names no site may take (system accounts); unset: none.
  std::function<bool(std::string_view name)> reserved;
  // The web files step of a site; unset: pulled from the source, or listed
  // as copy lines where the executor has no source access.
  std::function<void(const SitePlan& plan, std::string_view user, ExecuteResult& result)>
      web_files;
  // A site or domain row of another customer fails the site before any
  // agent call; otherwise the site is skipped with a warning, and such a
  // domain row is left unlinked.
  bool foreign_rows_fail = false;
};

class Executor {
 public:
  Executor(std::shared_ptr<db::Pool> db, std::shared_ptr<const agent::Client> agent,
           std::shared_ptr<const services::Mailer> mailer, std::string panel_base_url,
           crypto::Key enc_key);

  bool SendNotifications = false;
  SourceProfile Profile;
  ProgressCallback OnProgress;
  std::string SourceHost;  // empty: nothing is pulled from the source
  int64_t SourcePort = 0;  // 0 leaves the port to the agent
  std::string SourceUser;
  std::string SourcePassword;
  std::string SourceSSHKeyB64;
  // The import session's type ("plesk_ssh", "cpanel_ssh", "enhance_ssh",
  // "enhance_api"); it decides where mail lies on the source.
  std::string SessionType = std::string(kSessionPlesk);
  // The server whose agent receives the calls; written into the rows that
  // name a server.
  std::optional<uint64_t> ServerID;
  // When set, each customer's target (agent and ServerID) is chosen by it
  // from the customer plan's server, or the server of the customer's
  // earlier subscription, so a re-run stays where the first run went.
  std::function<Result<ImportTarget>(std::optional<uint64_t> wanted)> ChooseTarget;

  // Runs the whole plan: resellers first, then customers with their sites.
  // Never fails; every problem is a warning of the result.
  ExecuteResult Execute(const CallContext& ctx, const ImportPlan& plan);

  // --- customers ---------------------------------------------------------

  Result<uint64_t> createReseller(const CallContext& ctx, const CustomerPlan& plan);
  Status executeCustomer(const CallContext& ctx, const CustomerPlan& plan, uint64_t reseller_id,
                         ExecuteResult& result);
  // The fallback package "Migration-Standard", found or made.
  Result<uint64_t> ensureMigrationPackage();

  // --- sites -------------------------------------------------------------

  Status executeSite(const CallContext& ctx, const SitePlan& plan, uint64_t customer_id,
                     uint64_t subscription_id, ExecuteResult& result);
  void executeRedirect(const CallContext& ctx, const SitePlan& plan, uint64_t customer_id,
                       uint64_t subscription_id, ExecuteResult& result);
  // True when the subdomain was set up (its parent is then reconfigured).
  bool executeSubdomain(const CallContext& ctx, const SitePlan& plan, uint64_t customer_id,
                        const models::Site& parent, const models::Domain& parent_domain,
                        ExecuteResult& result);

  // --- one site's services, in the order the site step runs them ---------

  // Databases, mailboxes (each copied twice, as the site step does),
  // forwarders, FTP accounts, the DNS zone and cron jobs of one site; every
  // failure becomes a warning with the object's name in front.
  void importSiteServices(const CallContext& ctx, const SitePlan& site, uint64_t customer_id,
                          uint64_t subscription_id, uint64_t site_id, std::string_view user_name,
                          uint64_t domain_id, ExecuteResult& result);

  Status executeDatabase(const CallContext& ctx, const DatabasePlan& plan, uint64_t subscription_id,
                         uint64_t customer_id, const SitePlan& site, ExecuteResult& result);
  Status executeMailbox(const CallContext& ctx, const MailboxPlan& plan, uint64_t customer_id,
                        uint64_t subscription_id, uint64_t domain_id, ExecuteResult& result);
  // Copies one mailbox's maildir from the source, converts and re-indexes it.
  Status syncMaildir(const CallContext& ctx, std::string_view address, ExecuteResult& result);
  Status executeForwarder(const CallContext& ctx, const ForwarderPlan& plan, uint64_t customer_id,
                          ExecuteResult& result);
  Status executeFTP(const CallContext& ctx, const FTPPlan& plan, uint64_t customer_id,
                    std::string_view user_name, std::string_view domain, ExecuteResult& result);
  Status executeDNS(const CallContext& ctx, const SitePlan& site, uint64_t customer_id,
                    ExecuteResult& result);
  Status executeCronJob(const CallContext& ctx, const CronJobPlan& plan, uint64_t site_id,
                        uint64_t customer_id, std::string_view user_name, ExecuteResult& result,
                        std::string_view domain);

  // --- WordPress follow-ups after the web files were pulled --------------

  // Sets the database user's password to the one in wp-config.php, when the
  // user and the database belong to this customer.
  void fixWPDatabasePassword(const CallContext& ctx, std::string_view user_name,
                             std::string_view doc_root, std::string_view domain,
                             uint64_t customer_id, ExecuteResult& result);
  void wpSearchReplace(const CallContext& ctx, std::string_view user_name, std::string_view domain,
                       std::string_view old_path, std::string_view new_path);
  void autoRegisterWordPress(const CallContext& ctx, std::string_view user_name,
                             std::string_view domain, std::string_view doc_root, uint64_t site_id,
                             uint64_t subscription_id, uint64_t customer_id, ExecuteResult& result);

  // The German reset mail to an imported login or mailbox; counted in
  // password_resets_sent when the mail server took it.
  void sendPasswordResetMail(const CallContext& ctx, std::string_view address,
                             ExecuteResult& result);

 private:
  void progress(std::string_view type, std::string_view name, std::string_view status,
                std::string_view message) const;
  // A failed item: a warning of the run, reported as "error" with the same
  // text, so a session's item shows it.
  void itemFailed(ExecuteResult& result, std::string_view type, std::string_view name,
                  std::string warning) const;
  // The sealed form of a password for a row; "" when sealing fails (logged).
  std::string seal(std::string_view password, std::string_view what) const;
  // Seals a replaced password into the row (a Database or a Mailbox) of an
  // earlier run.
  template <class Row>
  void keepPassword(uint64_t id, std::string_view password, std::string_view what);
  // Trimmed standard output of a command on the target; "" on failure.
  std::string runOutput(const CallContext& ctx, std::string_view command, Error* failure = nullptr);

  struct CustomerRun;
  // The subscription of a site plan within one customer's run; nullopt
  // (with a warning) when the site is to be skipped.
  std::optional<uint64_t> subscriptionFor(const SitePlan& site, CustomerRun& run,
                                          ExecuteResult& result);
  void pullWebFiles(const CallContext& ctx, const SitePlan& plan, std::string_view user,
                    uint64_t site_id, uint64_t subscription_id, uint64_t customer_id,
                    ExecuteResult& result);

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<const agent::Client> agent_;
  std::shared_ptr<const services::Mailer> mailer_;
  std::string panel_base_url_;
  crypto::Key enc_key_;
};

}  // namespace zorvik::handlers::imports
