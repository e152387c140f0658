#include "models/accounts.h"

namespace zorvik::models {

using db::col;

constexpr db::Column kUserColumns[] = {
    col("id").primary_key(),
    col("email").not_null().unique_index(),
    col("password").not_null().never_sent(),
    col("role").not_null().default_sql("'customer'"),
    col("reseller_id").index().omit_empty(),
    col("active").not_null().default_sql("true"),
    col("totp_secret").never_sent(),
    col("totp_enabled").not_null().default_sql("false"),
    col("totp_pending_secret").never_sent(),
    col("language").varchar(5).not_null().default_sql("'de'"),
    col("password_version").not_null().default_sql("0").never_sent(),
};
ZORVIK_DB_TABLE(User, "users", kUserColumns)

constexpr db::Column kUserSessionColumns[] = {
    col("id").varchar(64).natural_key(),
    col("user_id").not_null().index().ref(),
    col("ip_address").varchar(64),
    col("user_agent").varchar(400),
    col("expires_at").index(),
    col("revoked_at").omit_empty(),
};
ZORVIK_DB_TABLE(UserSession, "user_sessions", kUserSessionColumns)

constexpr db::Column kApiKeyColumns[] = {
    col("id").primary_key(),
    col("user_id").not_null().index().ref(),
    col("name").not_null(),
    // Every API-key request finds its key by this hash.
    col("key_hash").not_null().index().never_sent(),
    col("key_prefix").not_null(),
};
ZORVIK_DB_TABLE(ApiKey, "api_keys", kApiKeyColumns)

constexpr db::Column kLoginAttemptColumns[] = {
    col("id").primary_key(),
    col("ip").not_null(),
    col("email").not_null(),
    col("success").not_null(),
    // In flight: recorded before the secret is compared, not yet settled.
    col("pending").not_null().default_sql("false"),
    col("created_at").index(),
};
// The failure count of an address reads only its settled failures,
// whatever else the address recorded: the partial index holds nothing
// else, so it is the cheapest path for the planner even on statistics of a
// nearly empty table (a fresh installation), where the (ip) index or a scan
// of the whole table was chosen and kept. The pending rows, a handful in
// flight, have theirs.
constexpr db::Index kLoginAttemptIndexes[] = {
    {"idx_login_attempts_settled_failures", "ip, created_at", false,
     db::Sql("NOT success AND NOT pending")},
    {"idx_login_attempts_pending", "ip, created_at", false, db::Sql("pending")}};
ZORVIK_DB_TABLE_INDEXED(LoginAttempt, "login_attempts", kLoginAttemptColumns, kLoginAttemptIndexes)

constexpr db::Column kLoginTokenColumns[] = {
    col("id").primary_key(),
    col("token_hash").not_null().unique_index().never_sent(),
    col("user_id").not_null().index(),
    col("created_by").not_null(),
    col("expires_at").not_null(),
    col("used_at").omit_empty(),
};
ZORVIK_DB_TABLE(LoginToken, "login_tokens", kLoginTokenColumns)

constexpr db::Column kPasswordResetTokenColumns[] = {
    col("id").primary_key().never_sent(),
    col("user_id").not_null().index().ref().never_sent(),
    col("token").not_null().unique_index().never_sent(),
    col("expires_at").not_null().never_sent(),
    col("used").not_null().default_sql("false").never_sent(),
    col("created_at").never_sent(),
};
ZORVIK_DB_TABLE(PasswordResetToken, "password_reset_tokens", kPasswordResetTokenColumns)

constexpr db::Column kImpersonationLogColumns[] = {
    col("id").primary_key(),
    col("actor_user_id").index().ref(),
    col("target_user_id").index().ref(),
    col("action").not_null(),
    col("ip_address").not_null(),
};
ZORVIK_DB_TABLE(ImpersonationLog, "impersonation_logs", kImpersonationLogColumns)

constexpr db::Column kAuditLogColumns[] = {
    col("id").primary_key(),
    col("user_id").index().ref(),
    col("user_email").varchar(255),
    col("user_role").varchar(20),
    col("action").varchar(50).not_null(),
    col("resource_type").varchar(50),
    col("resource_name").varchar(255),
    col("ip_address").varchar(45),
};
// The log's sort keys, each with the id that breaks its ties; they serve
// the filters on action and resource type and the expiry by age too.
constexpr db::Index kAuditLogIndexes[] = {
    {"idx_audit_logs_created_id", "created_at, id"},
    {"idx_audit_logs_action_id", "action, id"},
    {"idx_audit_logs_resource_type_id", "resource_type, id"},
    {"idx_audit_logs_user_email_id", "user_email, id"}};
ZORVIK_DB_TABLE_INDEXED(AuditLog, "audit_logs", kAuditLogColumns, kAuditLogIndexes)

constexpr db::Column kOIDCConfigColumns[] = {
    col("id").primary_key(),
    col("enabled").not_null().default_sql("false"),
    col("issuer_url").varchar(512),
    col("client_id").varchar(255),
    col("client_secret_enc").never_sent(),
    col("scopes").varchar(255).not_null().default_sql("'openid email profile'"),
    col("button_label").varchar(64),
    col("groups_claim").varchar(64).not_null().default_sql("'groups'"),
    col("required_group").varchar(255),
    col("auto_create").not_null().default_sql("false"),
};
ZORVIK_DB_TABLE(OIDCConfig, "o_id_c_configs", kOIDCConfigColumns)

constexpr db::Column kPanelSettingColumns[] = {
    col("id").primary_key(),
    col("key").varchar(100).not_null().unique_index(),
};
ZORVIK_DB_TABLE(PanelSetting, "panel_settings", kPanelSettingColumns)

}  // namespace zorvik::models
