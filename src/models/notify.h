#pragma once
// Who is told of which event and how: notification settings, e-mail
// templates, the log of sent mails, each user's in-app inbox, webhook
// endpoints with their deliveries, installed extensions with their settings,
// and feedback sent from the panel.

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"
#include "db/record.h"

namespace zorvik::models {

struct NotificationSetting {
  uint64_t id = 0;
  std::string event_key;
  bool notify_admin = false;
  bool notify_reseller = false;
  bool notify_customer = false;
  bool channel_in_app = false;
  bool channel_email = false;
  bool channel_webhook = false;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(NotificationSetting, (),
                      (id, event_key, notify_admin, notify_reseller, notify_customer,
                       channel_in_app, channel_email, channel_webhook, created_at, updated_at))
ZORVIK_DB_RECORD(NotificationSetting)

struct NotificationLog {
  uint64_t id = 0;
  std::string recipient;
  std::string event_key;
  std::string subject;
  std::string status;  // "sent" or "failed"
  std::string error;
  // The object an alert is about (a subscription id, a domain), for the
  // periodic checks' repeat guard; none for other mails.
  std::optional<std::string> guard_key;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(NotificationLog, (), (id, recipient, event_key, subject, status, error,
                                            guard_key, created_at))
ZORVIK_DB_RECORD(NotificationLog)

// No foreign key on user_id: a deleted user's messages stay.
struct UserNotification {
  uint64_t id = 0;
  uint64_t user_id = 0;
  std::string event_key;
  std::string severity;
  std::string title;
  std::string body;
  std::string link;
  bool read = false;
  std::optional<Time> read_at;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(UserNotification, (), (id, user_id, event_key, severity, title, body, link,
                                             read, read_at, created_at))
ZORVIK_DB_RECORD(UserNotification)

struct EmailTemplate {
  uint64_t id = 0;
  std::string event_key;
  std::string language;
  std::string subject;    // with {{placeholders}}
  std::string body_html;  // with {{placeholders}}
  bool active = false;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(EmailTemplate, (), (id, event_key, language, subject, body_html, active,
                                          created_at, updated_at))
ZORVIK_DB_RECORD(EmailTemplate)

struct WebhookEndpoint {
  uint64_t id = 0;
  uint64_t user_id = 0;
  std::string url;
  std::string secret;  // HMAC-SHA-256 signing key of the deliveries
  std::string events;
  bool active = false;
  std::string last_error;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(WebhookEndpoint, (), (id, user_id, url, secret, events, active, last_error,
                                            created_at, updated_at))
ZORVIK_DB_RECORD(WebhookEndpoint)

struct WebhookDelivery {
  uint64_t id = 0;
  uint64_t endpoint_id = 0;
  std::string event;  // dotted, e.g. "site.created"
  std::string payload;
  int64_t status_code = 0;
  std::string response;
  bool success = false;
  int64_t duration = 0;  // milliseconds
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(WebhookDelivery, (), (id, endpoint_id, event, payload, status_code, response,
                                            success, duration, created_at))
ZORVIK_DB_RECORD(WebhookDelivery)

// Keyed by the extension's own identifier, not by a generated number.
struct Extension {
  std::string id;
  std::string name;
  std::string description;
  std::string version;
  std::string type;  // "native" or "http"
  std::string author;
  bool enabled = false;
  std::string manifest;  // JSON text
  Time installed_at;
  Time created_at;
  Time updated_at;
  // The installation's own secret, sealed; only its process gets it.
  std::string service_token;
};
BOOST_DESCRIBE_STRUCT(Extension, (), (id, name, description, version, type, author, enabled,
                                      manifest, installed_at, created_at, updated_at,
                                      service_token))
ZORVIK_DB_RECORD(Extension)

struct ExtensionSetting {
  uint64_t id = 0;
  std::string extension_id;
  std::string key;
  std::string value;
};
BOOST_DESCRIBE_STRUCT(ExtensionSetting, (), (id, extension_id, key, value))
ZORVIK_DB_RECORD(ExtensionSetting)

struct FeedbackSubmission {
  uint64_t id = 0;
  std::string type;  // "bug", "feature" or "improvement"
  std::string title;
  std::string description;
  std::string submitted_by;
  std::string page_url;
  std::string ticket_number;
  bool forwarded = false;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(FeedbackSubmission, (), (id, type, title, description, submitted_by,
                                               page_url, ticket_number, forwarded, created_at))
ZORVIK_DB_RECORD(FeedbackSubmission)

}  // namespace zorvik::models
