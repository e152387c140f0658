/*
 * Builds the handlers of the mail area and binds their methods to names through constant tables. A
 * Method row pairs a name with a member function, and some rows add the name of a permission or
 * feature flag. A Thin row adds a scope text instead, so that one member function can serve
 * several names. Register creates one object per handler class and passes it with its tables to
 * the bindings, stopping at the first failure.
 */
#include "handlers/mail/register.h"

#include "handlers/mail/dkim_handler.h"
#include "handlers/mail/email_handler.h"
#include "handlers/mail/mail_config_handler.h"
#include "handlers/mail/mail_deliverability_handler.h"
#include "handlers/mail/spam_settings_handler.h"
#include "services/services.h"

namespace zorvik::handlers::mail {

namespace {

// The Admin, Customer and Reseller variants here are separate member functions. The optional third
// value names a flag of the customer's package or account, and it should match what the member
// function itself checks first; rows without it name no flag.
constexpr Method<EmailHandler> kMailboxMethods[] = {
    {"AdminCreateMailbox", &EmailHandler::AdminCreateMailbox},
    {"CustomerCreateMailbox", &EmailHandler::CustomerCreateMailbox, "perm_create_mailboxes"},
    {"AdminUpdateMailbox", &EmailHandler::AdminUpdateMailbox},
    {"CustomerUpdateMailbox", &EmailHandler::CustomerUpdateMailbox},
    {"AdminDeleteMailbox", &EmailHandler::AdminDeleteMailbox},
    {"CustomerDeleteMailbox", &EmailHandler::CustomerDeleteMailbox},
    {"AdminChangeMailboxPassword", &EmailHandler::AdminChangeMailboxPassword},
    {"CustomerChangeMailboxPassword", &EmailHandler::CustomerChangeMailboxPassword},
    {"AdminListMailboxes", &EmailHandler::AdminListMailboxes},
    {"CustomerListMailboxes", &EmailHandler::CustomerListMailboxes, "mail_enabled"},
    {"ResellerListMailboxes", &EmailHandler::ResellerListMailboxes},
    {"AdminCreateForwarder", &EmailHandler::AdminCreateForwarder},
    {"CustomerCreateForwarder", &EmailHandler::CustomerCreateForwarder,
     "perm_create_forwarders"},
    {"AdminUpdateForwarder", &EmailHandler::AdminUpdateForwarder},
    {"CustomerUpdateForwarder", &EmailHandler::CustomerUpdateForwarder,
     "perm_create_forwarders"},
    {"AdminDeleteForwarder", &EmailHandler::AdminDeleteForwarder},
    {"CustomerDeleteForwarder", &EmailHandler::CustomerDeleteForwarder},
    {"CustomerListForwarders", &EmailHandler::CustomerListForwarders, "mail_enabled"},
    {"ResellerListForwarders", &EmailHandler::ResellerListForwarders},
    {"AdminCreateCatchAll", &EmailHandler::AdminCreateCatchAll},
    // Of its two flags the one it checks first.
    {"CustomerCreateCatchAll", &EmailHandler::CustomerCreateCatchAll, "mail_enabled"},
    {"AdminDeleteCatchAll", &EmailHandler::AdminDeleteCatchAll},
    {"CustomerDeleteCatchAll", &EmailHandler::CustomerDeleteCatchAll},
    {"CustomerListCatchAll", &EmailHandler::CustomerListCatchAll, "mail_enabled"},
    {"WebmailChangePassword", &EmailHandler::WebmailChangePassword},
    {"CustomerMigrateMailbox", &EmailHandler::CustomerMigrateMailbox},
};
// Complements the table above under the same handler name: AdminListForwarders is found here,
// CustomerListForwarders there. Both migrateMailboxStatus rows lead to one function that learns
// its caller's side only from the scope text.
constexpr Thin<EmailHandler, std::string_view> kThinMail[] = {
    {"AdminListForwarders", &EmailHandler::listForwarders, "admin"},                    // thin
    {"AdminListCatchAll", &EmailHandler::listCatchAll, "admin"},                        // thin
    {"AdminMigrateMailbox", &EmailHandler::migrateMailbox, "admin"},                    // thin
    {"AdminMigrateMailboxStatus", &EmailHandler::migrateMailboxStatus, "admin"},        // thin
    {"CustomerMigrateMailboxStatus", &EmailHandler::migrateMailboxStatus, "customer"},  // thin
};
// These have one member function per side, so no scope text is needed.
constexpr Method<DKIMHandler> kDKIMMethods[] = {
    {"AdminGetDKIMRecords", &DKIMHandler::AdminGetDKIMRecords},
    {"AdminGenerateDKIM", &DKIMHandler::AdminGenerateDKIM},
    {"CustomerGetDKIMRecords", &DKIMHandler::CustomerGetDKIMRecords},
    {"CustomerGenerateDKIM", &DKIMHandler::CustomerGenerateDKIM},
};
// Each function appears twice, once per scope, and the text in the row is what reaches its scope
// parameter. A new function of this kind needs both rows if customers are to have it as well as
// admins.
constexpr Thin<DKIMHandler, std::string_view> kDKIMScoped[] = {
    {"AdminGetMTASTS", &DKIMHandler::getMTASTS, "admin"},
    {"AdminEnableMTASTS", &DKIMHandler::enableMTASTS, "admin"},
    {"AdminDisableMTASTS", &DKIMHandler::disableMTASTS, "admin"},
    {"CustomerGetMTASTS", &DKIMHandler::getMTASTS, "customer"},
    {"CustomerEnableMTASTS", &DKIMHandler::enableMTASTS, "customer"},
    {"CustomerDisableMTASTS", &DKIMHandler::disableMTASTS, "customer"},
    {"AdminGetTLSRPT", &DKIMHandler::getTLSRPT, "admin"},
    {"AdminEnableTLSRPT", &DKIMHandler::enableTLSRPT, "admin"},
    {"AdminDisableTLSRPT", &DKIMHandler::disableTLSRPT, "admin"},
    {"CustomerGetTLSRPT", &DKIMHandler::getTLSRPT, "customer"},
    {"CustomerEnableTLSRPT", &DKIMHandler::enableTLSRPT, "customer"},
    {"CustomerDisableTLSRPT", &DKIMHandler::disableTLSRPT, "customer"},
    {"AdminGetDMARC", &DKIMHandler::getDMARC, "admin"},
    {"AdminEnableDMARC", &DKIMHandler::enableDMARC, "admin"},
    {"AdminDisableDMARC", &DKIMHandler::disableDMARC, "admin"},
    {"AdminListDMARCReports", &DKIMHandler::listDMARCReports, "admin"},
    {"CustomerGetDMARC", &DKIMHandler::getDMARC, "customer"},
    {"CustomerEnableDMARC", &DKIMHandler::enableDMARC, "customer"},
    {"CustomerDisableDMARC", &DKIMHandler::disableDMARC, "customer"},
    {"CustomerListDMARCReports", &DKIMHandler::listDMARCReports, "customer"},
};

// SpamSettingsHandler compares the scope with "customer" exactly and treats any other text as the
// admin side, where ownership and package permission are not checked. The Customer rows must
// therefore keep this spelling.
constexpr Thin<SpamSettingsHandler, std::string_view> kSpamSettings[] = {
    {"AdminGet", &SpamSettingsHandler::get, "admin"},
    {"AdminUpdate", &SpamSettingsHandler::update, "admin"},
    {"AdminDelete", &SpamSettingsHandler::remove, "admin"},
    {"CustomerGet", &SpamSettingsHandler::get, "customer"},
    {"CustomerUpdate", &SpamSettingsHandler::update, "customer"},
    {"CustomerDelete", &SpamSettingsHandler::remove, "customer"},
};
// No row carries a scope or a flag, and the names have no Admin or Customer prefix, because each
// function exists in a single variant.
constexpr Method<MailConfigHandler> kMailConfigMethods[] = {
    {"GetConfig", &MailConfigHandler::GetConfig},
    {"UpdateConfig", &MailConfigHandler::UpdateConfig},
    {"GetQueue", &MailConfigHandler::GetQueue},
    {"FlushQueue", &MailConfigHandler::FlushQueue},
    {"DeleteQueueEntry", &MailConfigHandler::DeleteQueueEntry},
    {"DeleteAllQueue", &MailConfigHandler::DeleteAllQueue},
    {"UpdateRspamdActions", &MailConfigHandler::UpdateRspamdActions},
    {"GetMailStats", &MailConfigHandler::GetMailStats},
};
// Admin names only; there is no customer counterpart to bind.
constexpr Method<MailDeliverabilityHandler> kDeliverabilityMethods[] = {
    {"AdminListAbuseEvents", &MailDeliverabilityHandler::AdminListAbuseEvents},
    {"AdminGetAbuseSettings", &MailDeliverabilityHandler::AdminGetAbuseSettings},
    {"AdminUpdateAbuseSettings", &MailDeliverabilityHandler::AdminUpdateAbuseSettings},
};

}  // namespace

// Returns the first failed status at once. Bindings made before that point are not undone here, so
// a caller that gets a failure has a partly filled set.
Status Register(const Area& area, Bindings& bindings) {
  // This handler receives the services pointer itself together with the encryption key, whereas
  // the handlers below take a reference. area.services must therefore not be null.
  auto email = std::make_shared<EmailHandler>(area.services, area.enc_key);
  if (auto st = bindings.bind("EmailHandler", email, kMailboxMethods); !st) return st;
  // The same object is bound a second time, so plain and scoped methods work on one EmailHandler
  // and share whatever state it holds.
  if (auto st = bindings.bind("EmailHandler", email, kThinMail); !st) return st;
  // Besides the services it takes the area's getenv, so its environment lookups go through the
  // function supplied by the area. One object again serves both tables.
  auto dkim = std::make_shared<DKIMHandler>(*area.services, area.getenv);
  if (auto st = bindings.bind("DKIMHandler", dkim, kDKIMMethods); !st) return st;
  if (auto st = bindings.bind("DKIMHandler", dkim, kDKIMScoped); !st) return st;
  auto spam = std::make_shared<SpamSettingsHandler>(*area.services);
  if (auto st = bindings.bind("SpamSettingsHandler", spam, kSpamSettings); !st) return st;
  auto config = std::make_shared<MailConfigHandler>(*area.services);
  if (auto st = bindings.bind("MailConfigHandler", config, kMailConfigMethods); !st) return st;
  auto deliverability = std::make_shared<MailDeliverabilityHandler>(*area.services);
  // The status of the last bind is the result of the whole registration.
  return bindings.bind("MailDeliverabilityHandler", deliverability, kDeliverabilityMethods);
}

}  // namespace zorvik::handlers::mail
