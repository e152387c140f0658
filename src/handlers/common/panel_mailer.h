#pragma once
// The plain mailer of the panel's own mails outside the notifier (monthly
// reports, the reset mails of imported accounts, a reset mail whose
// template failed): the environment's SMTP values, and a sender resolved
// at each send from the "smtp_from" setting, else SMTP_FROM, else
// "noreply@" and the host of PANEL_BASE_URL.

#include <memory>

#include "config/config.h"
#include "services/smtp/mail.h"

namespace zorvik::services {
class Settings;
}

namespace zorvik::handlers {

std::shared_ptr<const services::Mailer> NewPanelMailer(const config::Config& cfg,
                                                       std::shared_ptr<services::Settings> settings);

}  // namespace zorvik::handlers
