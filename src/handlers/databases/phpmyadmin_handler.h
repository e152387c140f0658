#pragma once
// One-time sign-on into phpMyAdmin, Adminer and the webmail. An
// authenticated request checks the caller's right to the database or
// mailbox and leaves what the sign-on needs under a fresh token; the
// browser then opens a public route with that token, which is used up at
// its first presentation. Tokens live in this process only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "crypto/crypto.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::agent {
class Resolver;
}
namespace zorvik::http {
class Context;
}
namespace zorvik::models {
struct Database;
}
namespace zorvik::services {
struct Services;
}
namespace zorvik::worker {
class Component;
class Lifecycle;
}  // namespace zorvik::worker

namespace zorvik::handlers {

inline constexpr std::chrono::seconds kSSOTokenLifetime{60};

// Tokens of one tool: 40 lower-case hex digits, valid until (and at) their
// expiry, removed at their first presentation whatever its outcome.
template <class Entry>
class SSOTokenStore {
 public:
  using Clock = std::chrono::steady_clock;

  // Puts the entry under a fresh token; fails ("generate token: …") only
  // when the random source does, and then stores nothing.
  Result<std::string> issue(Entry entry, Clock::time_point expires_at);
  // The entry when the token is known and not past its expiry; the token
  // is gone afterwards in every case (one lock: two presentations never
  // both win).
  std::optional<Entry> consume(std::string_view token, Clock::time_point now);
  // Drops the entries whose expiry lies before now; the count dropped.
  size_t sweep(Clock::time_point now);
  size_t size() const;

 private:
  struct Held {
    Entry entry;
    Clock::time_point expires_at;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Held> tokens_;  // under mu_
};

struct ssoEntry {
  uint64_t dbID = 0;
  std::string dbName;
  uint64_t serverID = 0;
  std::string pmaURL;
};
struct adminerSSOEntry {
  uint64_t dbID = 0;
  std::string dbName;
  std::string dbUser;
  std::string dbHost;
  std::string adminerURL;
};
struct webmailSSOEntry {
  uint64_t mailboxID = 0;
  std::string mailboxEmail;
  std::string rcURL;
};

// The host name of an agent URL ("https://" assumed without a scheme),
// without port and IPv6 brackets; empty when there is none.
std::string agentURLHost(std::string_view agent_url);

// Whether text is a temporary phpMyAdmin login: "pma_" and 16 lower-case
// hex digits.
bool isPhpMyAdminSSOUser(std::string_view text);

class PhpMyAdminHandler : public std::enable_shared_from_this<PhpMyAdminHandler> {
 public:
  PhpMyAdminHandler(const services::Services& s, const crypto::Key& enc_key,
                    std::string phpmyadmin_url);

  void GetSSOToken(http::Context& c);
  void PhpMyAdminRedirect(http::Context& c);
  void PhpMyAdminSSOCleanup(http::Context& c);
  void GetAdminerSSOToken(http::Context& c);
  void AdminerRedirect(http::Context& c);
  void GetWebmailSSOToken(http::Context& c);
  void WebmailRedirect(http::Context& c);

  // The three 30 s clean-ups of expired tokens, as components of the
  // lifecycle that hold the handler weakly; in order phpMyAdmin, Adminer,
  // webmail.
  struct Sweepers {
    worker::Component* phpmyadmin = nullptr;
    worker::Component* adminer = nullptr;
    worker::Component* webmail = nullptr;
  };
  Sweepers StartSweepers(worker::Lifecycle& lifecycle);

  // Tokens pending per store, for the tests of the sweepers.
  size_t pendingTokens() const;
  size_t pendingAdminerTokens() const;
  size_t pendingWebmailTokens() const;
  // Issues with a given expiry, for the tests of the sweepers.
  Result<std::string> issueToken(ssoEntry e, std::chrono::steady_clock::time_point expires_at);
  Result<std::string> issueAdminerToken(adminerSSOEntry e,
                                        std::chrono::steady_clock::time_point expires_at);
  Result<std::string> issueWebmailToken(webmailSSOEntry e,
                                        std::chrono::steady_clock::time_point expires_at);

 private:
  std::chrono::steady_clock::time_point now() const;
  // The caller's database by the path id: an administrator's any, a
  // customer's own after the gate for perm_access_phpmyadmin; nullopt
  // after answering.
  std::optional<models::Database> callerDatabase(http::Context& c);
  // The database's own server, its subscription's first site's, else the
  // active server with the lowest id; "no active server found: …" (not
  // found) without one, and the read's error when a read fails.
  Result<uint64_t> resolveServerID(const models::Database& d) const;
  std::string resolvePhpMyAdminURL(uint64_t subscription_id) const;
  std::string resolveRoundcubeURL(uint64_t subscription_id) const;

  std::shared_ptr<db::Pool> db_;
  const crypto::Key enc_key_;
  std::shared_ptr<agent::Resolver> resolver_;
  const std::string phpmyadmin_url_;
  std::function<std::chrono::steady_clock::time_point()> clock_;

  SSOTokenStore<ssoEntry> tokens_;
  SSOTokenStore<adminerSSOEntry> adminer_tokens_;
  SSOTokenStore<webmailSSOEntry> webmail_tokens_;
  // The temporary logins this process made and has not cleaned up, with
  // their server.
  mutable std::mutex sso_users_mu_;
  std::unordered_map<std::string, uint64_t> sso_users_;  // under sso_users_mu_
};

}  // namespace zorvik::handlers
