#pragma once
// Mailboxes (creation, quota, password and deletion for administrators
// and customers, the three lists with the host name mail clients use, the
// usage refresh a list starts), forwarders and catch-all addresses. Every change goes to the
// domain's mail agents first (services/mail_provisioning.h), then to the database.

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/call_context.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "handlers/mail/failure_window.h"
#include "handlers/mail/refresh_gate.h"
#include "json/json.h"
#include "services/mail/mail_provisioning.h"
#include "services/services.h"

namespace zorvik::agent {
class Client;
}
namespace zorvik::http {
class Context;
}
namespace zorvik::worker {
class Lifecycle;
}

namespace zorvik::handlers {

// A mailbox as the create and quota answers and every list show it.
struct mailboxListItem {
  uint64_t id = 0;
  uint64_t customer_id = 0;
  std::string customer_name;
  std::string email;
  std::string domain;
  std::string mail_host;
  int64_t quota_mb = 0;
  int64_t used_mb = 0;
  bool active = false;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(mailboxListItem, (),
                      (id, customer_id, customer_name, email, domain, mail_host, quota_mb, used_mb,
                       active, created_at, updated_at))

struct forwarderListItem {
  uint64_t id = 0;
  uint64_t customer_id = 0;
  std::string customer_name;
  std::string source;
  std::string destination;
  std::string allowed_senders;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(forwarderListItem, (),
                      (id, customer_id, customer_name, source, destination, allowed_senders,
                       created_at, updated_at))

struct catchAllItem {
  uint64_t id = 0;
  uint64_t customer_id = 0;
  std::string customer_name;
  std::string domain;
  std::string destination;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(catchAllItem, (),
                      (id, customer_id, customer_name, domain, destination, created_at))

// An address list as stored: lower case, each a mail address, first
// occurrence kept, joined by ", ". Cut at white space, commas and
// semicolons. Nothing for an invalid address or no address at all.
std::optional<std::string> parseForwarderDestinations(std::string_view text);
// The same, but blank text is the empty list (any sender may write).
std::optional<std::string> parseAllowedSenders(std::string_view text);

struct mailboxCreateRequest;

struct MailAgentOptions {
  bool none_ok = false;
};

class EmailHandler : public std::enable_shared_from_this<EmailHandler> {
 public:
  EmailHandler(std::shared_ptr<const services::Services> s, const crypto::Key& enc_key);

  void AdminCreateMailbox(http::Context& c);
  void CustomerCreateMailbox(http::Context& c);
  void AdminUpdateMailbox(http::Context& c);
  void CustomerUpdateMailbox(http::Context& c);
  void AdminDeleteMailbox(http::Context& c);
  void CustomerDeleteMailbox(http::Context& c);
  void AdminChangeMailboxPassword(http::Context& c);
  void CustomerChangeMailboxPassword(http::Context& c);

  void AdminListMailboxes(http::Context& c);
  void CustomerListMailboxes(http::Context& c);
  void ResellerListMailboxes(http::Context& c);

  void AdminCreateForwarder(http::Context& c);
  void CustomerCreateForwarder(http::Context& c);
  void AdminUpdateForwarder(http::Context& c);
  void CustomerUpdateForwarder(http::Context& c);
  void AdminDeleteForwarder(http::Context& c);
  void CustomerDeleteForwarder(http::Context& c);
  void CustomerListForwarders(http::Context& c);
  void ResellerListForwarders(http::Context& c);
  // "admin": every customer's forwarders.
  void listForwarders(http::Context& c, std::string_view scope);

  void AdminCreateCatchAll(http::Context& c);
  void CustomerCreateCatchAll(http::Context& c);
  void AdminDeleteCatchAll(http::Context& c);
  void CustomerDeleteCatchAll(http::Context& c);
  void CustomerListCatchAll(http::Context& c);
  // "admin": every customer's catch-alls.
  void listCatchAll(http::Context& c, std::string_view scope);

  // Public: the webmail's own host calls it for its users.
  void WebmailChangePassword(http::Context& c);
  void CustomerMigrateMailbox(http::Context& c);
  // "admin": any mailbox, any job; "customer": the caller's own only.
  void migrateMailbox(http::Context& c, std::string_view scope);
  void migrateMailboxStatus(http::Context& c, std::string_view scope);

  // The domain's row id (0: none) and the gateway that holds its aliases
  // in the split layout; split only together with a client. nullopt after
  // answering a failed read of the row or the layout: a guess would send
  // the alias elsewhere.
  struct AliasGateway {
    uint64_t domain_id = 0;
    std::shared_ptr<agent::Client> client;
    bool split = false;
  };
  std::optional<AliasGateway> mailAliasGateway(http::Context& c, std::string_view domain) const;
  // The id of the address's domain row (0: none, the gateway's);
  // nullopt after answering a failed read.
  std::optional<uint64_t> mailDomainID(http::Context& c, std::string_view domain) const;
  // Whether a new address of the domain may be made; false after
  // answering 403 "mail_disabled_for_domain" or a failed read.
  bool mailOnForDomain(http::Context& c, std::string_view domain) const;

  // The agent that takes a change of an address of the domain (0: no
  // row). nullopt after answering: 500 "Server nicht erreichbar" with the
  // resolver's text when a known domain's server cannot be had, 503 "no
  // agent" when there is no server for it at all (unless none_ok: then a
  // target without agent, for removals that the row alone settles).
  std::optional<services::MailTarget> agentForDomainMail(http::Context& c, uint64_t domain_id,
                                                         MailAgentOptions options = {}) const;

  // Fills mail_host: "mail." + domain where the domain has its own mail
  // host name, else the domain. One read for the whole list.
  void enrichMailHost(std::vector<mailboxListItem>& items) const;
  // Asks each address's mail server for the space in use and stores it:
  // one call per server for up to 100 addresses, one write per call.
  void refreshMailboxUsage(const CallContext& ctx, std::vector<std::string> emails) const;
  // After a list: refreshes the usage of the page's mailboxes in a job,
  // those of subscriptions that the gate lets refresh now.
  void startUsageRefresh(const std::vector<mailboxListItem>& items,
                         const std::vector<uint64_t>& subscriptions);

 private:
  void createMailbox(http::Context& c, uint64_t customer_id, const mailboxCreateRequest& req);
  void updateMailboxQuota(http::Context& c, uint64_t id, uint64_t scope);
  void changeMailboxPassword(http::Context& c, uint64_t id, uint64_t scope);
  void deleteMailbox(http::Context& c, uint64_t id, uint64_t scope);
  // The scope of a route: 0 for an administrator's, else the caller's
  // customer; nullopt after answering.
  std::optional<uint64_t> scopeOf(http::Context& c, bool customer) const;
  struct ListScope;
  void listMailboxes(http::Context& c, const ListScope& scope);
  void listForwarderPage(http::Context& c, const ListScope& scope);
  void createForwarder(http::Context& c, uint64_t customer_id, std::string_view source,
                       std::string_view destination, std::string_view allowed_senders);
  void updateForwarder(http::Context& c, uint64_t id, uint64_t scope);
  void deleteForwarder(http::Context& c, uint64_t id, uint64_t scope);
  void createCatchAll(http::Context& c, uint64_t customer_id, std::string_view domain,
                      std::string_view destination, bool gated);
  void deleteCatchAll(http::Context& c, uint64_t id, uint64_t scope);
  // subscriptions: those a customer's list shows; nullptr: the
  // administrator's query-string filter.
  void listCatchAllOf(http::Context& c, uint64_t customer_id,
                      const std::vector<uint64_t>* subscriptions);
  // What the webmail's failed password checks are counted under: the
  // mailbox, and the caller's address when it is a public one that is
  // none of the managed servers'.
  std::string webmailThrottleKey(http::Context& c, std::string_view email) const;

  std::shared_ptr<const services::Services> hold_;  // keeps services_ alive as long as the handler
  const services::Services& services_ = *hold_;
  std::weak_ptr<worker::Lifecycle> lifecycle_;
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
  std::shared_ptr<services::EventEmitter> events_;
  crypto::Key enc_key_;
  // Five failed checks of a mailbox's password within 15 minutes close it
  // to the webmail route until the oldest runs out.
  std::shared_ptr<FailureWindow> webmail_failures_;
  // One usage refresh a subscription at a time, and a minute's rest after
  // it, however often its mailboxes are listed.
  std::shared_ptr<RefreshGate> usage_refresh_ =
      std::make_shared<RefreshGate>(std::chrono::minutes(1));
};

}  // namespace zorvik::handlers
