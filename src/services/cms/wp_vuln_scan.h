#pragma once
// The WordPress vulnerability scan worker: twice a day, while the panel
// extension "wordpress-toolkit" is enabled, it reads every installation's
// live state through its agent (staging copies and failed installations
// aside), refreshes the vulnerability feed for the core, plugins and themes
// found, stores the counts on the installation and mails the owner when
// the vulnerabilities or the pending updates rose since the scan before
// (each mail only when the installation's notify flag is on). A mail that
// was due and could not be sent keeps its stored count, so the next scan
// sends it again.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/wordpress_endpoints.h"
#include "base/call_context.h"

namespace zorvik::worker {
class Component;
}

namespace zorvik::services {

struct Services;
class Notifier;
class WPVulnFeed;

// An installation as the scan reads it, with its site, customer and the
// customer's user when their rows exist.
struct wpScanTarget {
  uint64_t id = 0;
  uint64_t customer_id = 0;
  std::string wp_path;
  bool notify_vulnerabilities = false;
  bool notify_updates = false;
  int64_t notified_vuln_count = 0;  // the counts of the scan before
  int64_t notified_update_count = 0;
  struct Site {
    uint64_t server_id = 0;
    std::string linux_username, document_root, domain;
  };
  std::optional<Site> site;
  struct Customer {
    std::string email, first_name, last_name;
  };
  std::optional<Customer> customer;
  std::optional<std::string> language;  // the user's, when the user row exists
};

// The counts of one scan.
struct wpScanCounts {
  int64_t vulnerabilities = 0;
  int64_t updates = 0;  // plugin updates + theme updates + 1 for a core update
  int64_t plugin_updates = 0;
  int64_t theme_updates = 0;
};

// "Core", "Plugins: n", "Themes: n", those that apply, joined by " · ".
std::string wpUpdateSummary(bool core_update, int64_t plugin_updates, int64_t theme_updates);

// Known vulnerabilities of the reported core, plugins and themes from the
// feed's cache: within one component each cve (else feed id, else title)
// counts once; components add up.
int64_t countVulnerabilities(const WPVulnFeed& feed, const agent::WPDetails& details);

// The update figures of the details; vulnerabilities left 0.
wpScanCounts countUpdates(const agent::WPDetails& details);

// Which due mails were not sent (Send failed, or no notifier to send
// with): their stored counts stay for the next scan to try again.
struct wpUnsentMails {
  bool vulnerabilities = false;
  bool updates = false;
};

// Sends the mails that are due: the vulnerability mail before the update
// mail, in the user's language (else "de"), branded for the customer.
wpUnsentMails maybeNotifyWP(const Notifier* notifier, const wpScanTarget& install,
                            const wpScanCounts& counts, const agent::WPDetails& details);

// The installations a pass reads at a time.
inline constexpr int64_t kWordPressScanBatch = 500;

// One pass, a batch of installations after another; every agent call and
// feed fetch runs under ctx (2 minutes per installation).
void runWordPressVulnScan(const CallContext& ctx, const Services& s, const WPVulnFeed& feed);

// Started on the lifecycle (first pass after 5 minutes, then every 12 hours
// after the end of the pass before); the notifier is the services' at the
// time of each pass. Tests call run_once on what it returns.
worker::Component& StartWordPressVulnScanWorker(std::shared_ptr<const Services> s,
                                                std::shared_ptr<const WPVulnFeed> feed);

}  // namespace zorvik::services
