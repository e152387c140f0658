#include "handlers/mail/register.h"

#include "handlers/mail/email_handler.h"
#include "services/services.h"

namespace zorvik::handlers::mail {

namespace {

constexpr Method<EmailHandler> kMailboxMethods[] = {
    {"AdminCreateMailbox", &EmailHandler::AdminCreateMailbox},
    {"CustomerCreateMailbox", &EmailHandler::CustomerCreateMailbox},
    {"AdminUpdateMailbox", &EmailHandler::AdminUpdateMailbox},
    {"CustomerUpdateMailbox", &EmailHandler::CustomerUpdateMailbox},
    {"AdminDeleteMailbox", &EmailHandler::AdminDeleteMailbox},
    {"CustomerDeleteMailbox", &EmailHandler::CustomerDeleteMailbox},
    {"AdminChangeMailboxPassword", &EmailHandler::AdminChangeMailboxPassword},
    {"CustomerChangeMailboxPassword", &EmailHandler::CustomerChangeMailboxPassword},
    {"AdminListMailboxes", &EmailHandler::AdminListMailboxes},
    {"CustomerListMailboxes", &EmailHandler::CustomerListMailboxes},
    {"ResellerListMailboxes", &EmailHandler::ResellerListMailboxes},
};

}  // namespace

Status Register(const Area& area, Bindings& bindings) {
  auto email = std::make_shared<EmailHandler>(area.services, area.enc_key);
  return bindings.bind("EmailHandler", email, kMailboxMethods);
}

}  // namespace zorvik::handlers::mail
