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
    {"AdminCreateForwarder", &EmailHandler::AdminCreateForwarder},
    {"CustomerCreateForwarder", &EmailHandler::CustomerCreateForwarder},
    {"AdminUpdateForwarder", &EmailHandler::AdminUpdateForwarder},
    {"CustomerUpdateForwarder", &EmailHandler::CustomerUpdateForwarder},
    {"AdminDeleteForwarder", &EmailHandler::AdminDeleteForwarder},
    {"CustomerDeleteForwarder", &EmailHandler::CustomerDeleteForwarder},
    {"CustomerListForwarders", &EmailHandler::CustomerListForwarders},
    {"ResellerListForwarders", &EmailHandler::ResellerListForwarders},
    {"AdminCreateCatchAll", &EmailHandler::AdminCreateCatchAll},
    {"CustomerCreateCatchAll", &EmailHandler::CustomerCreateCatchAll},
    {"AdminDeleteCatchAll", &EmailHandler::AdminDeleteCatchAll},
    {"CustomerDeleteCatchAll", &EmailHandler::CustomerDeleteCatchAll},
    {"CustomerListCatchAll", &EmailHandler::CustomerListCatchAll},
};
constexpr Thin<EmailHandler, std::string_view> kThinMail[] = {
    {"AdminListForwarders", &EmailHandler::listForwarders, "admin"},  // thin
    {"AdminListCatchAll", &EmailHandler::listCatchAll, "admin"},      // thin
};

}  // namespace

Status Register(const Area& area, Bindings& bindings) {
  auto email = std::make_shared<EmailHandler>(area.services, area.enc_key);
  if (auto st = bindings.bind("EmailHandler", email, kMailboxMethods); !st) return st;
  return bindings.bind("EmailHandler", email, kThinMail);
}

}  // namespace zorvik::handlers::mail
