/*
 * Plain row structs, each paired with a BOOST_DESCRIBE_STRUCT list of its fields and a
 * ZORVIK_DB_RECORD line. Constraints, SQL defaults, indexes and never_sent marks are kept apart,
 * in the column lists of accounts.cpp, which refer to the fields by name. Renaming a field
 * therefore means changing the struct, its describe list and any column entry together. A field
 * without special rules, such as a session's last_seen_at, has no entry there.
 */
#pragma once
// Login accounts and access: users, sessions, API keys, one-time tokens,
// login attempts, impersonations, the audit log, the OpenID Connect
// configuration and the panel-wide settings.

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"
#include "db/record.h"

namespace zorvik::models {

struct User {
  uint64_t id = 0;
  std::string email;
  std::string password;  // bcrypt hash
  std::string role;
  std::optional<uint64_t> reseller_id;
  // Starts false here while the column's SQL default is true, so a User built in code is inactive
  // until this is set.
  bool active = false;
  std::string totp_secret;  // stored-secret format
  bool totp_enabled = false;
  // A new secret set up while 2FA is on; it replaces totp_secret only when
  // a code of it is confirmed. Stored-secret format.
  std::string totp_pending_secret;
  std::string language;
  uint64_t password_version = 0;
  Time created_at;
  Time updated_at;
};
// Boost.Describe sees only the members listed here; a field added to the struct alone stays
// invisible to code that walks the description.
BOOST_DESCRIBE_STRUCT(User, (), (id, email, password, role, reseller_id, active, totp_secret,
                                 totp_enabled, totp_pending_secret, language, password_version,
                                 created_at, updated_at))
ZORVIK_DB_RECORD(User)

struct UserSession {
  std::string id;  // the access token's id
  uint64_t user_id = 0;
  std::string ip_address;
  std::string user_agent;
  Time created_at;
  Time last_seen_at;
  Time expires_at;
  // Empty until the session is revoked; the row itself can stay.
  std::optional<Time> revoked_at;
};
BOOST_DESCRIBE_STRUCT(UserSession, (), (id, user_id, ip_address, user_agent, created_at,
                                        last_seen_at, expires_at, revoked_at))
ZORVIK_DB_RECORD(UserSession)

struct ApiKey {
  uint64_t id = 0;
  uint64_t user_id = 0;
  std::string name;
  // Requests are matched by this hash, so the column is indexed, and it is marked never_sent,
  // unlike key_prefix.
  std::string key_hash;
  std::string key_prefix;
  std::optional<Time> last_used_at;
  std::optional<Time> expires_at;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(ApiKey, (), (id, user_id, name, key_hash, key_prefix, last_used_at,
                                   expires_at, created_at))
ZORVIK_DB_RECORD(ApiKey)

struct LoginAttempt {
  uint64_t id = 0;
  std::string ip;
  std::string email;
  // False alone does not mean a failure: a row counts as failed only when pending is false too,
  // the condition of the settled-failures index.
  bool success = false;
  bool pending = false;  // in flight; neither a failure nor a success yet
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(LoginAttempt, (), (id, ip, email, success, pending, created_at))
ZORVIK_DB_RECORD(LoginAttempt)

struct LoginToken {
  uint64_t id = 0;
  std::string token_hash;
  uint64_t user_id = 0;
  uint64_t created_by = 0;
  Time expires_at;
  // Empty while the token is unused.
  std::optional<Time> used_at;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(LoginToken, (), (id, token_hash, user_id, created_by, expires_at, used_at,
                                       created_at))
ZORVIK_DB_RECORD(LoginToken)

struct PasswordResetToken {
  // Every column of this table is marked never_sent, even the id.
  uint64_t id = 0;
  uint64_t user_id = 0;
  std::string token;
  Time expires_at;
  bool used = false;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(PasswordResetToken, (), (id, user_id, token, expires_at, used, created_at))
ZORVIK_DB_RECORD(PasswordResetToken)

struct ImpersonationLog {
  uint64_t id = 0;
  uint64_t actor_user_id = 0;
  uint64_t target_user_id = 0;
  std::string action;
  std::string ip_address;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(ImpersonationLog, (), (id, actor_user_id, target_user_id, action,
                                             ip_address, created_at))
ZORVIK_DB_RECORD(ImpersonationLog)

struct AuditLog {
  uint64_t id = 0;
  // Optional, with the email and role kept as text beside it, so an entry stays readable without a
  // user row.
  std::optional<uint64_t> user_id;
  std::string user_email;
  std::string user_role;
  std::string action;
  std::string resource_type;
  uint64_t resource_id = 0;
  std::string resource_name;
  std::string details;
  std::string ip_address;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(AuditLog, (), (id, user_id, user_email, user_role, action, resource_type,
                                     resource_id, resource_name, details, ip_address, created_at))
ZORVIK_DB_RECORD(AuditLog)

struct OIDCConfig {
  uint64_t id = 0;
  bool enabled = false;
  std::string issuer_url;
  std::string client_id;
  std::string client_secret_enc;
  // Space-separated; the column default includes openid, which OpenID Connect requires in the
  // request.
  std::string scopes;
  std::string button_label;
  std::string allowed_domains;
  std::string allowed_emails;
  std::string groups_claim;
  std::string required_group;
  bool auto_create = false;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(OIDCConfig, (), (id, enabled, issuer_url, client_id, client_secret_enc,
                                       scopes, button_label, allowed_domains, allowed_emails,
                                       groups_claim, required_group, auto_create, updated_at))
ZORVIK_DB_RECORD(OIDCConfig)

struct PanelSetting {
  uint64_t id = 0;
  // Unique in the table, so a setting has at most one row; the column holds 100 characters.
  std::string key;
  std::string value;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(PanelSetting, (), (id, key, value, created_at, updated_at))
ZORVIK_DB_RECORD(PanelSetting)

}  // namespace zorvik::models
