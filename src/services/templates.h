#pragma once
// The built-in notification events and their German and English mail
// templates: what seeding inserts when missing, what the inbox takes its
// severity from and what a template reset goes back to.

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

}  // namespace zorvik::services
