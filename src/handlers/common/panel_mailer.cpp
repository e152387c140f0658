/*
 * Builds the shared, read-only mailer from the configuration's SMTP values, leaving the sender
 * setting to be looked up by a callback.
 */
#include "handlers/common/panel_mailer.h"

#include "services/settings/settings.h"

namespace zorvik::handlers {

std::shared_ptr<const services::Mailer> NewPanelMailer(const config::Config& cfg,
                                                       std::shared_ptr<services::Settings> settings) {
  // The callback holds its own shared_ptr, so the settings stay alive as long as the callback
  // does.
  return std::make_shared<const services::Mailer>(services::Mailer{
      .Host = cfg.SMTPHost,
      .Port = cfg.SMTPPort,
      .User = cfg.SMTPUser,
      .Password = cfg.SMTPPassword,
      .From = cfg.SMTPFrom,
      .from_setting = [settings = std::move(settings)] { return settings->loadPanelSetting("smtp_from"); },
      .panel_base_url = cfg.PanelBaseURL,
      .demo_mode = cfg.DemoMode});
}

}  // namespace zorvik::handlers
