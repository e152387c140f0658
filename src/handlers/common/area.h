#pragma once
// What every area's Register receives: the configuration, the shared
// services, the key for stored secrets and the plain mailer. An area builds its handler
// objects from these, once, and binds their methods to its table entries.

#include <memory>

#include "config/config.h"
#include "crypto/crypto.h"
#include "handlers/common/bindings.h"
#include "services/smtp/mail.h"

namespace zorvik::services {
struct Services;
}

namespace zorvik::handlers {

struct Area {
  const config::Config& cfg;
  // Held by handlers that keep the services; the rest read members here.
  std::shared_ptr<const services::Services> services;
  const config::Getenv& getenv;  // the variables only handlers read
  const crypto::Key& enc_key;
  // On the environment's SMTP values (SMTPHost … SMTPFrom); the fall-back
  // for system mails outside the notifier.
  std::shared_ptr<const services::Mailer> mailer;
};

}  // namespace zorvik::handlers
