#pragma once
// Turns an order into a hosted subscription: the rows (login, customer,
// subscription, site, domain, zone, FTP account, backup schedule) in one
// transaction, and the objects on the managed servers through their agents
// while it is open; the master FTP account after the commit. Agent failures
// are logged and provisioning goes on; a failed row fails the order and
// leaves no row behind.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "crypto/random.h"
#include "models/accounts.h"
#include "models/customers.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "models/servers.h"
#include "models/sites.h"

namespace zorvik::db {
class Pool;
class Tx;
}  // namespace zorvik::db
namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent
namespace zorvik::worker {
class FairSlots;
class Lifecycle;
}

namespace zorvik::services {

class Settings;

struct ProvisionResult {
  models::User user;
  models::Customer customer;
  std::optional<models::Subscription> subscription;  // none without a package
  std::optional<models::Site> site;
  std::optional<models::Domain> domain;
  std::optional<models::FTPAccount> ftp_account;
  std::string password;      // the login password in clear, shown once
  std::string ftp_password;  // master FTP password, else the site FTP password
  // Steps left out on purpose (another customer's zone), for the answer.
  std::vector<std::string> warnings;
};

struct AddSubscriptionResult {
  models::Subscription subscription;
  models::Site site;
  models::Domain domain;
  models::FTPAccount ftp_account;
  std::string ftp_password;
  std::vector<std::string> warnings;
};

struct NewCustomerOrder {
  std::string first_name;
  std::string last_name;
  std::string company;
  std::string email;
  std::optional<uint64_t> reseller_id;
  std::optional<uint64_t> package_id;
  std::string domain;
  std::string php_version;
  std::optional<uint64_t> server_id;
  std::optional<uint64_t> ip_address_id;
  std::optional<uint64_t> mail_server_id;
};

struct SubscriptionOrder {
  uint64_t customer_id = 0;
  uint64_t package_id = 0;
  std::string domain;
  std::string php_version;
  std::optional<uint64_t> server_id;
  std::optional<uint64_t> ip_address_id;
  std::optional<uint64_t> mail_server_id;
};

struct ProvisionerOptions {
  // waitAgentReady: tries of GetAgentVersion, each with its own limit, and
  // the pause after each failed one.
  int ready_tries = 8;
  std::chrono::milliseconds ready_try_limit{3000};
  std::chrono::milliseconds ready_pause{2000};
  // The slots of the set-ups (a provisioning transaction holds a
  // connection across its agent calls), shared by every order; unset, the
  // provisioner's own: ProvisionCeiling of the pool's max_open, served in
  // arrival order, a wait bounded by kProvisionSlotWait.
  std::shared_ptr<worker::FairSlots> slots;
  // PANEL_BASE_URL as set in the environment, for the TLS reconcile.
  std::string panel_base_url;
};

// How long an order waits for a set-up slot before it is refused with
// kErrProvisioningBusy: beyond one set-up's agent wait (up to 40 s).
inline constexpr std::chrono::milliseconds kProvisionSlotWait{45'000};

// Set-ups at once for a pool of max_open connections: half of them, at
// least 2, so that the other requests keep the other half and their 5 s
// wait for a connection; never all of them (a pool of 1 or 2 gets 1).
int ProvisionCeiling(int max_open);

// Every slot stayed taken for the whole wait: nothing was written and no
// agent called; the caller may try again.
inline constexpr ErrorValue kErrProvisioningBusy{"provisioning busy", ErrorKind::kUnavailable};

class Provisioner {
 public:
  // key: the panel key (DeriveKey of JWT_SECRET). lifecycle runs the
  // detached TLS reconcile; without one it is skipped.
  Provisioner(std::shared_ptr<db::Pool> db, std::shared_ptr<agent::Resolver> resolver,
              std::shared_ptr<Settings> settings, std::shared_ptr<worker::Lifecycle> lifecycle,
              crypto::Key key, ProvisionerOptions options = {});
  ~Provisioner();

  Result<ProvisionResult> CreateCustomerWithSubscription(const CallContext& ctx,
                                                         const NewCustomerOrder& order) const;
  Result<AddSubscriptionResult> AddSubscriptionToCustomer(const CallContext& ctx,
                                                          const SubscriptionOrder& order) const;

  // Asks the agent for its version until it answers (tries and pauses of
  // the options); proceeds either way.
  void waitAgentReady(const CallContext& ctx, const agent::Client& agent) const;

 private:
  struct Setup;
  Status hosting_setup(const CallContext& ctx, db::Tx& tx, Setup& s) const;
  // The set-up's rows into either result, after the commit.
  template <class Out>
  static void take_hosting(Setup& s, Out& out);
  void master_ftp(const CallContext& ctx, models::Subscription& sub, std::string& ftp_password) const;
  // Runs f with a provisioning slot held; refuses once ctx is done or the
  // wait for a slot ran out (kErrProvisioningBusy).
  template <class F>
  auto with_slot(const CallContext& ctx, F&& f) const -> decltype(f());

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
  std::shared_ptr<Settings> settings_;
  std::shared_ptr<worker::Lifecycle> lifecycle_;
  crypto::Key key_;
  ProvisionerOptions options_;
  std::shared_ptr<worker::FairSlots> slots_;
};

// The provisioner's login password: length (at least 8) characters of the
// 69-character alphabet with one of each class, shuffled. Its own copy of
// the rule, with its own error texts.
Result<std::string> generateSecurePassword(int length, const crypto::IndexSource& source = {});
// At most 12 of the first label's a-z0-9 and 4 random hexadecimal digits;
// the random part fails the name rather than leave it out.
Result<std::string> generateLinuxUsername(std::string_view domain);

// The answer for a domain that already has a site or domain row; it
// answers is(kErrDomainTaken).
inline constexpr ErrorValue kErrDomainTaken{"domain taken", ErrorKind::kConflict};
Error domainTakenError(std::string_view domain);

}  // namespace zorvik::services
