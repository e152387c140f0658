/*
 * Ties each record type of the header to its table. A constexpr array attaches rules such as keys,
 * NOT NULL and SQL defaults to columns by name, and the table macro after it joins type, table
 * name, columns and indexes. The arrays are not full field lists: NotificationLog's error and
 * created_at have no entry, though an index sorts by created_at. Names are plain strings, so a
 * renamed field must be renamed here and in the index lists too.
 */
#include "models/notify.h"

namespace zorvik::models {

using db::col;

// The SQL defaults apply to inserts that leave a column out. They differ from the struct's for
// channel_in_app and channel_email: true here, false in a fresh NotificationSetting.
constexpr db::Column kNotificationSettingColumns[] = {
    col("id").primary_key(),
    col("event_key").varchar(100).not_null().unique_index(),
    col("notify_admin").not_null().default_sql("false"),
    col("notify_reseller").not_null().default_sql("false"),
    col("notify_customer").not_null().default_sql("false"),
    col("channel_in_app").not_null().default_sql("true"),
    col("channel_email").not_null().default_sql("true"),
    col("channel_webhook").not_null().default_sql("false"),
};
ZORVIK_DB_TABLE(NotificationSetting, "notification_settings", kNotificationSettingColumns)

constexpr db::Column kNotificationLogColumns[] = {
    col("id").primary_key(),
    col("recipient").varchar(255).not_null(),
    col("event_key").varchar(100).not_null(),
    col("subject").not_null(),
    col("status").varchar(20).not_null(),
    col("guard_key").varchar(255).never_sent(),
};
// The log's sort keys, each with the id that breaks its ties.
constexpr db::Index kNotificationLogIndexes[] = {
    {"idx_notification_logs_created_id", "created_at, id"},
    {"idx_notification_logs_recipient_id", "recipient, id"},
    {"idx_notification_logs_event_key_id", "event_key, id"},
    {"idx_notification_logs_status_id", "status, id"},
    // the periodic checks' repeat guard
    {"idx_notification_logs_guard", "event_key, recipient, guard_key, created_at"}};
// The guard index puts the three columns compared for equality before created_at, so "mailed about
// this object since then?" reads one contiguous range.
ZORVIK_DB_TABLE_INDEXED(NotificationLog, "notification_logs", kNotificationLogColumns,
                        kNotificationLogIndexes)

constexpr db::Column kUserNotificationColumns[] = {
    col("id").primary_key(),
    col("user_id").not_null(),
    col("event_key").varchar(100).not_null().index(),
    col("severity").varchar(16).not_null().default_sql("'info'"),
    col("title").not_null(),
    col("read").not_null().default_sql("false"),
    col("read_at").omit_empty(),
    col("created_at").index(),
};
// With user_id first, the index serves both a user's unread messages and all of that user's
// messages, but not a search on read alone.
constexpr db::Index kUserNotificationIndexes[] = {{"idx_usernotif_user_read", "user_id, read"}};
ZORVIK_DB_TABLE_INDEXED(UserNotification, "user_notifications", kUserNotificationColumns,
                        kUserNotificationIndexes)

constexpr db::Column kEmailTemplateColumns[] = {
    col("id").primary_key(),
    col("event_key").varchar(100).not_null(),
    col("language").varchar(5).not_null(),
    col("subject").not_null(),
    col("body_html").not_null(),
    col("active").not_null().default_sql("true"),
};
// Unique as a pair: an event may have an "en" and a "de" template, but not two "en" ones.
constexpr db::Index kEmailTemplateIndexes[] = {{"idx_event_lang", "event_key, language", true}};
// Five characters of language fit "en" or "pt-BR"; "zh-Hant", with seven, does not fit.
ZORVIK_DB_TABLE_INDEXED(EmailTemplate, "email_templates", kEmailTemplateColumns,
                        kEmailTemplateIndexes)

constexpr db::Column kWebhookEndpointColumns[] = {
    col("id").primary_key(),
    col("user_id").not_null().index().ref(),
    col("url").not_null(),
    col("secret").not_null().never_sent(),
    col("events").not_null(),
    col("active").not_null().default_sql("true"),
    col("last_error").omit_empty(),
};
ZORVIK_DB_TABLE(WebhookEndpoint, "webhook_endpoints", kWebhookEndpointColumns)

constexpr db::Column kWebhookDeliveryColumns[] = {
    col("id").primary_key(),
    col("endpoint_id").not_null().index().ref(),
    col("event").not_null(),
    col("duration").json("duration_ms"),
};
// An endpoint's deliveries newest first, its page read from the index.
constexpr db::Index kWebhookDeliveryIndexes[] = {
    {"idx_webhook_deliveries_endpoint_created", "endpoint_id, created_at, id"}};
// Read backwards for one endpoint, the index gives newest first; of two deliveries with equal
// created_at, id 8 comes before id 7.
ZORVIK_DB_TABLE_INDEXED(WebhookDelivery, "webhook_deliveries", kWebhookDeliveryColumns,
                        kWebhookDeliveryIndexes)

constexpr db::Column kExtensionColumns[] = {
    col("id").text().natural_key(),
    col("name").not_null(),
    col("version").not_null(),
    col("type").not_null(),
    col("enabled").default_sql("false"),
    col("installed_at").created_time(),
    col("service_token").not_null().default_sql("''").never_sent(),
};
// The id is text that the caller must set before inserting, as no number is generated.
ZORVIK_DB_TABLE(Extension, "extensions", kExtensionColumns)

constexpr db::Column kExtensionSettingColumns[] = {
    col("id").primary_key(),
    col("extension_id").not_null().index().ref(),
    col("key").not_null(),
};
constexpr db::Index kExtensionSettingIndexes[] = {{"idx_ext_key", "extension_id, key", true}};
// extension_id refers to the extension's text id, so the extension must be stored before its
// settings.
ZORVIK_DB_TABLE_INDEXED(ExtensionSetting, "extension_settings", kExtensionSettingColumns,
                        kExtensionSettingIndexes)

constexpr db::Column kFeedbackSubmissionColumns[] = {
    col("id").primary_key(),
    col("type").not_null(),
    col("title").not_null(),
    col("description").not_null(),
    col("submitted_by").not_null(),
    col("forwarded").not_null().default_sql("false"),
};
// submitted_by has no ref(), so feedback does not depend on a user row.
ZORVIK_DB_TABLE(FeedbackSubmission, "feedback_submissions", kFeedbackSubmissionColumns)

}  // namespace zorvik::models
