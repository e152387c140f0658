#pragma once
// The built-in notification events and their mail templates: German and
// English (what a template reset goes back to) and six further languages;
// what seeding inserts when missing and what the inbox takes its severity
// from.

#include <span>
#include <string_view>
#include <vector>

#include "models/notify.h"

namespace zorvik::services {

struct BuiltInEvent {
  std::string_view key;
  bool notify_admin = false;
  bool notify_customer = false;
  std::string_view severity;  // "critical", "warning" or "info"
};

// The 28 events in catalogue order (the order their setting rows are made).
std::span<const BuiltInEvent> BuiltInEvents();

// The inbox severity of an event key; "info" for keys outside the catalogue.
std::string_view EventSeverity(std::string_view event_key);

// German and English templates, each active: ordered by event as in the
// template table, German before English (58 rows; "password_reset" has
// templates but no setting row). Fresh values on every call.
std::vector<models::EmailTemplate> DefaultEmailTemplates();

// The templates of "fr", "es", "nl", "tr", "pl" and "it" (102 rows, each
// active): fifteen events per language in that language order, then
// "wp_update_available" and "wp_vulnerability_found" in the six languages.
// No body carries the logo; the WordPress bodies have no button. The other
// events fall back to German. Fresh values on every call.
std::vector<models::EmailTemplate> InternationalEmailTemplates();

}  // namespace zorvik::services
