// Mailbox creation, quota, password and deletion. The agents first, then
// the row: a creation whose row cannot be stored is undone on the agents.

#include <boost/describe.hpp>
#include <span>
#include <string>

#include "agent/gateway_endpoints.h"
#include "agent/mail_endpoints.h"
#include "agent/outcome.h"
#include "agent/resolver.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/common/quota_gate.h"
#include "handlers/common/tables.h"
#include "handlers/mail/email_handler.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "models/customers.h"
#include "models/hosting.h"
#include "models/mail.h"
#include "models/packages.h"
#include "services/events.h"

namespace zorvik::handlers {

// Creates and deletes mailboxes and changes their quota and password, for admins and for
// customers. The public methods settle who is asking and pass a scope to a shared private method:
// 0 reaches every customer's mailboxes, another value only that customer's. The shared methods
// load and check first, then call the agent that serves the domain's mail, and write the row last,
// so a refused request changes nothing. Helpers that return an empty optional or false have
// already answered the request, so the caller must simply return.
struct mailboxCreateRequest {
  // Read only by AdminCreateMailbox. CustomerCreateMailbox passes the id found for the caller
  // instead, so a customer cannot create a mailbox for someone else by sending another id.
  uint64_t customer_id = 0;
  std::string email;
  std::string password;
  // Optional: with 0 or less createMailbox uses kDefaultQuotaMB.
  int64_t quota_mb = 0;
};
BOOST_DESCRIBE_STRUCT(mailboxCreateRequest, (), (customer_id, email, password, quota_mb))
constexpr json::Field kMailboxCreateRequestFields[] = {{"email", "", json::kRequired},
                                                       {"password", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const mailboxCreateRequest*) {
  return kMailboxCreateRequestFields;
}

struct mailboxUpdateRequest {
  int64_t quota_mb = 0;
};
BOOST_DESCRIBE_STRUCT(mailboxUpdateRequest, (), (quota_mb))
constexpr json::Field kMailboxUpdateRequestFields[] = {{"quota_mb", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const mailboxUpdateRequest*) {
  return kMailboxUpdateRequestFields;
}

struct mailboxChangePasswordRequest {
  std::string password;
};
BOOST_DESCRIBE_STRUCT(mailboxChangePasswordRequest, (), (password))
constexpr json::Field kMailboxChangePasswordRequestFields[] = {{"password", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const mailboxChangePasswordRequest*) {
  return kMailboxChangePasswordRequestFields;
}

namespace {

using models::Mailbox;

constexpr std::string_view kBadRequest = "Ungültige Anfrage";
constexpr int64_t kDefaultQuotaMB = 512;
constexpr Answer kNeedCustomer{400, "customer_id required", "Bitte einen Kunden auswählen"};
constexpr Answer kBadAddress{400, "invalid email address", "Ungültige E-Mail-Adresse"};
constexpr Answer kBadQuota{400, "quota_mb must be > 0", "Quota muss größer als 0 sein"};
constexpr Answer kDomainNotOwned{403, "domain not owned",
                                 "Diese Domain gehört nicht zu diesem Kunden"};
constexpr Answer kCustomerNotFound{404, "customer not found", "Kunde nicht gefunden"};
constexpr Answer kMailboxNotFound{404, "mailbox not found", "Postfach nicht gefunden"};
constexpr Answer kAddressInUse{409, "email already in use",
                               "Diese E-Mail-Adresse ist bereits vergeben"};
// Not sent as it stands: agentForDomainMail takes its status and message and puts the resolver's
// error text between them.
constexpr Answer kServerUnreachable{500, "", "Server nicht erreichbar"};
constexpr Answer kNoMailAgent{503, "no agent", "Kein Mailserver für diese Domain verfügbar"};

// withinPackageCaps reads the columns by position, so their order matters. The inner join yields
// no row when either the subscription or its package is missing.
constexpr db::Sql kPackageCaps =
    "SELECT p.max_mailbox_quota_mb, p.max_mail_quota_total_mb FROM subscriptions s "
    "JOIN packages p ON p.id = s.package_id WHERE s.id = $1";
// The subscription's mailboxes but one (0 leaves none out).
constexpr db::Sql kQuotaInUse =
    "SELECT COALESCE(sum(quota_mb), 0) FROM mailboxes WHERE subscription_id = $1 AND id <> $2";
// Imported rows may keep the letter case they came with.
constexpr db::Sql kAddressTaken = "SELECT 1 FROM mailboxes WHERE lower(email) = lower($1) LIMIT 1";

// What extensions receive as JSON for on_mailbox_created; the described member names are the keys
// they see.
struct mailboxCreatedHook {
  uint64_t mailbox_id = 0;
  std::string email;
  uint64_t customer_id = 0;
};
BOOST_DESCRIBE_STRUCT(mailboxCreatedHook, (), (mailbox_id, email, customer_id))

// The package's two caps on a quota of the subscription, `except` left
// out of the total; false after answering 409. A subscription or package
// that cannot be read caps nothing.
bool withinPackageCaps(http::Context& c, db::Executor& db, uint64_t subscription_id,
                       uint64_t except, int64_t quota) {
  // A failed read lets no quota past the package's caps.
  auto caps = found(c, db.exec(kPackageCaps, {subscription_id}),
                    {.log = "failed to read the package's mail caps"},
                    {{"subscription_id", subscription_id}});
  if (!caps) return false;
  // Subscription 0, as of a customer without one, also ends here if no such row exists.
  if (caps->empty()) return true;
  const auto per_mailbox = caps->get<int64_t>(0, 0);
  const auto total = caps->get<int64_t>(0, 1);
  // A cap of 0 or less means no cap. The limit itself is allowed: with a cap of 1024, a quota of
  // 1024 passes and 1025 is refused.
  if (per_mailbox > 0 && per_mailbox < quota) {
    answer(c, {409, "quota_exceeded",
               "Mailbox-Quota (" + std::to_string(quota) + " MB) überschreitet das Paket-Limit (" +
                   std::to_string(per_mailbox) + " MB)"});
    return false;
  }
  if (total > 0) {
    // Leaving out the mailbox being changed keeps its old quota from counting beside the new one.
    // With a total of 2000, others at 1200 and this one going from 500 to 800, the sum is exactly
    // 2000 and passes; counted twice it would be 2500.
    auto used = found(c, db.exec(kQuotaInUse, {subscription_id, except}),
                      {.log = "failed to sum the mailbox quotas"},
                      {{"subscription_id", subscription_id}});
    if (!used) return false;
    const int64_t in_use = !used->empty() ? used->get<int64_t>(0, 0) : 0;
    // With a total of 5000 and 4600 in use, a new quota of 400 still fits, while 512 makes 5112
    // and is refused.
    if (total < in_use + quota) {
      answer(c, {409, "quota_exceeded",
                 "Gesamt-Mail-Quota (" + std::to_string(in_use) + " MB belegt + " +
                     std::to_string(quota) + " MB neu) überschreitet das Paket-Limit (" +
                     std::to_string(total) + " MB)"});
      return false;
    }
  }
  return true;
}

// Turns a row into the form sent to clients, without the encrypted password. The customer's name
// is not in the row, so it stays empty unless the caller passes it.
mailboxListItem itemOf(const Mailbox& m, std::string customer_name = {}) {
  return {.id = m.id,
          .customer_id = m.customer_id,
          .customer_name = std::move(customer_name),
          .email = m.email,
          .domain = m.domain,
          .quota_mb = m.quota_mb,
          .used_mb = m.used_mb,
          .active = m.active,
          .created_at = m.created_at,
          .updated_at = m.updated_at};
}

}  // namespace

// Copies the shared services the handler works with. The failure window is created once here, so
// the webmail password changes served by this handler count against the same one.
EmailHandler::EmailHandler(std::shared_ptr<const services::Services> s, const crypto::Key& enc_key)
    : hold_(s),
      lifecycle_(s->lifecycle),
      db_(s->db),
      resolver_(s->resolver),
      events_(s->events),
      enc_key_(enc_key),
      webmail_failures_(std::make_shared<FailureWindow>(5, std::chrono::minutes(15))) {}

// Finds the agent for a domain's mail. Returns a target, an empty target when none_ok is set and
// no agent exists, or nullopt once the error is answered. A caller that sets none_ok must
// therefore check the target before using its agent.
std::optional<services::MailTarget> EmailHandler::agentForDomainMail(
    http::Context& c, uint64_t domain_id, MailAgentOptions options) const {
  // A missing resolver is turned into ErrNoMailAgent, so it takes the same path as a domain
  // without an agent. Callers that got a target without none_ok can rely on resolver_ being set.
  auto target = resolver_ ? services::MailTargetForDomain(*db_, *resolver_, domain_id)
                          : Result<services::MailTarget>(fail(Error::of(services::ErrNoMailAgent)));
  if (target) return std::move(*target);
  if (target.error().is(services::ErrNoMailAgent)) {
    if (options.none_ok) return services::MailTarget{};
    answer_failure(c, "no agent for the mail server", kNoMailAgent, Envelope::kData,
                   {{"domain_id", domain_id}});
    return std::nullopt;
  }
  answer_error(c, target.error(),
               {.log = "failed to resolve mail agent for domain",
                .internal = {kServerUnreachable.status, shown(target.error()),
                             kServerUnreachable.message}},
               {{"domain_id", domain_id}});
  return std::nullopt;
}

// Tells apart an optional holding 0, which means no customer limit, from an empty one, which means
// the request is already answered. Callers must test the optional and not the number.
std::optional<uint64_t> EmailHandler::scopeOf(http::Context& c, bool customer) const {
  if (!customer) return 0;
  return callerCustomer(c, *db_);
}

void EmailHandler::AdminCreateMailbox(http::Context& c) {
  auto req = bodyAs<mailboxCreateRequest>(c, {.message = kBadRequest});
  if (!req) return;
  // A new mailbox needs an owner, so the 0 that elsewhere stands for every customer is not
  // accepted here.
  if (req->customer_id == 0) return answer(c, kNeedCustomer);
  createMailbox(c, req->customer_id, *req);
}

void EmailHandler::CustomerCreateMailbox(http::Context& c) {
  auto customer_id = callerCustomer(c, *db_);
  if (!customer_id) return;
  auto req = bodyAs<mailboxCreateRequest>(c, {.message = kBadRequest});
  if (!req) return;
  createMailbox(c, *customer_id, *req);
}

// Runs the checks that need no agent, takes a lock on the address, provisions the mailbox and then
// stores the row. Audit entry, extension hook and webhook follow the insert, so nobody is told of
// a mailbox that was not stored.
void EmailHandler::createMailbox(http::Context& c, uint64_t customer_id,
                                 const mailboxCreateRequest& req) {
  const auto& ctx = c.call_context();
  // Lower-cased before anything else, so the lock, the agents and the new row all use one
  // spelling.
  const std::string email = text::to_lower_ascii(req.email);
  if (!Matches(Pattern::MailAddress, email)) return answer(c, kBadAddress);
  const std::string domain = email.substr(email.rfind('@') + 1);
  auto owner = found(c, getSubscriptionIDForDomain(*db_, customer_id, domain),
                     {.log = "failed to look up the domain's subscription"}, {{"domain", domain}});
  if (!owner) return;
  const uint64_t subscription_id = *owner;
  // A successful lookup that yields 0 means the customer has no subscription with this domain; a
  // failed lookup has already been answered above.
  if (subscription_id == 0) return answer(c, kDomainNotOwned);
  if (!mailOnForDomain(c, domain)) return;
  if (!subscriptionGate(c, *db_, customer_id, subscription_id, "perm_create_mailboxes", "mailbox"))
    return;
  // Loaded before the agents are called: the reply needs the name, and a missing customer should
  // stop the request while there is nothing to undo.
  auto customer = found(c, db::find<models::Customer>(*db_, customer_id),
                        {.log = "failed to load customer", .not_found = kCustomerNotFound},
                        {{"customer_id", customer_id}});
  if (!customer) return;

  // Held through the insert: a second creation of the address waits here
  // and then finds this one's row.
  auto lock = services_.locks->lock(LockSpace::kMailAddress, email, ctx);
  // Going on without the lock would let two requests both find the address free and both provision
  // it.
  if (!lock.held())
    return answer_failure(c, "mailbox create: address lock not taken (stopped or past deadline)",
                          kInternalError, Envelope::kData, {{"email", email}});
  auto taken = db_->exec(kAddressTaken, {email});
  if (!taken)
    return answer_error(c, taken.error(), {.log = "failed to check existing mailbox"},
                        {{"email", email}});
  if (!taken->empty()) return answer(c, kAddressInUse);

  const auto domain_id_of = mailDomainID(c, domain);
  if (!domain_id_of) return;
  const uint64_t domain_id = *domain_id_of;
  const int64_t quota = req.quota_mb > 0 ? req.quota_mb : kDefaultQuotaMB;
  // No row exists yet, so 0 is passed and every mailbox of the subscription counts.
  if (!withinPackageCaps(c, *db_, subscription_id, 0, quota)) return;

  auto target = agentForDomainMail(c, domain_id);
  if (!target) return;
  const services::NewMailbox box{.email = email, .password = req.password, .quota_mb = quota};
  // The agents come before the row, so a failure here leaves no row for a mailbox that was not set
  // up.
  if (auto st = services::ProvisionMailbox(ctx, *resolver_, *target, domain_id, box); !st) {
    agent::noteUnknownOutcome(st, *target->agent,
                              {.kind = "mailbox",
                               .name = email,
                               .server_id = target->layout.storage_id,
                               .call = target->layout.split() ? "POST /api/v1/mail-storage/mailbox"
                                                              : "POST /api/v1/email/mailboxes"});
    return answer_error(
        c, st.error(),
        {.log = "failed to provision mailbox",
         .internal = {502, shown(st.error()),
                      target->layout.split() ? "Mail-Storage konnte das Postfach nicht anlegen"
                                             : "Agent konnte das Postfach nicht anlegen"}},
        {{"email", email}});
  }

  // A failed encryption does not stop the creation. The copy is then empty, and
  // WebmailChangePassword answers that a change is not available there.
  Mailbox row{.subscription_id = subscription_id,
              .customer_id = customer_id,
              .email = email,
              .domain = domain,
              .quota_mb = quota,
              .active = true,
              .password_enc = crypto::Encrypt(enc_key_, req.password).value_or("")};
  if (auto st = db::insert(*db_, row, {.as_given = {&Mailbox::active}}); !st) {
    // Without the undo the agents would keep a mailbox that no row knows of. If the undo fails
    // too, that is only logged and the client still gets the database error.
    if (auto undo = services::DeprovisionMailbox(ctx, *resolver_, domain_id, target->layout, email);
        !undo)
      log::error("agent rollback failed after DB error",
                 {{"error", undo.error()}, {"email", email}});
    return answer_error(c, st.error(), {.log = "failed to create mailbox record"},
                        {{"email", email}});
  }
  log::info("mailbox created",
            {{"mailbox_id", row.id}, {"email", email}, {"customer_id", customer_id}});
  LogAction(*db_, c, "create", "mailbox", row.id, email, "");
  if (services_.extensions)
    services_.extensions->Fire(
        "on_mailbox_created",
        json::encode(
            mailboxCreatedHook{.mailbox_id = row.id, .email = email, .customer_id = customer_id}));
  if (events_) {
    // The id is absent when the request carries no audit user; the webhook is then sent with user
    // 0.
    const uint64_t* user = c.get_as<uint64_t>(kAuditUserIDKey);
    events_->EmitWebhook("email.created", user ? *user : 0,
                         {{"mailbox_id", static_cast<int64_t>(row.id)}, {"email", email}});
  }
  // The first and last name loaded at the start are joined here, so the client can show the new
  // entry without another request.
  c.created(itemOf(row, customer->first_name + " " + customer->last_name),
            "Postfach erfolgreich angelegt");
}

// Passes scope 0, so the mailbox is found whichever customer owns it.
void EmailHandler::AdminUpdateMailbox(http::Context& c) {
  auto id = parseIDParam(c);
  if (!id) return;
  updateMailboxQuota(c, *id, 0);
}

// The caller's customer id becomes the scope, which limits the lookup in updateMailboxQuota to
// their own mailboxes.
void EmailHandler::CustomerUpdateMailbox(http::Context& c) {
  auto scope = scopeOf(c, true);
  if (!scope) return;
  auto id = parseIDParam(c);
  if (!id) return;
  updateMailboxQuota(c, *id, *scope);
}

void EmailHandler::AdminDeleteMailbox(http::Context& c) {
  auto id = parseIDParam(c);
  if (!id) return;
  deleteMailbox(c, *id, 0);
}

// Ownership is not checked here: the scope passed on makes the lookup in deleteMailbox miss a
// mailbox of another customer.
void EmailHandler::CustomerDeleteMailbox(http::Context& c) {
  auto scope = scopeOf(c, true);
  if (!scope) return;
  auto id = parseIDParam(c);
  if (!id) return;
  deleteMailbox(c, *id, *scope);
}

// Asks for no current password, unlike the webmail's change; the admin scope of 0 takes its place.
void EmailHandler::AdminChangeMailboxPassword(http::Context& c) {
  auto id = parseIDParam(c);
  if (!id) return;
  changeMailboxPassword(c, *id, 0);
}

void EmailHandler::CustomerChangeMailboxPassword(http::Context& c) {
  auto scope = scopeOf(c, true);
  if (!scope) return;
  auto id = parseIDParam(c);
  if (!id) return;
  changeMailboxPassword(c, *id, *scope);
}

namespace {

// The mailbox within the scope (0: any customer's); nullopt after 404 or
// 500.
std::optional<Mailbox> scopedMailbox(http::Context& c, db::Executor& db, uint64_t id,
                                     uint64_t scope, std::string_view log_line) {
  auto q = db::Query<Mailbox>().where_key(id);
  // With the owner in the query, another customer's mailbox is simply not found and gets the same
  // 404 as an unknown id.
  if (scope != 0) q.where_eq(&Mailbox::customer_id, scope);
  return found(c, db::first(db, q), {.log = log_line, .not_found = kMailboxNotFound},
               {{"mailbox_id", id}});
}

}  // namespace

// Checks the new quota against the package, sets it on the agent and then in the row. The row is
// written only after the agent has accepted, so a refused change leaves the stored quota as it
// was.
void EmailHandler::updateMailboxQuota(http::Context& c, uint64_t id, uint64_t scope) {
  const auto& ctx = c.call_context();
  auto req = bodyAs<mailboxUpdateRequest>(c, {.message = kBadRequest});
  if (!req) return;
  if (req->quota_mb < 0) return answer(c, kBadQuota);
  auto box = scopedMailbox(c, *db_, id, scope, "failed to fetch mailbox for quota update");
  if (!box) return;
  uint64_t subscription_id = box->subscription_id;
  // A row without a subscription is measured against the one found for its customer, so the
  // package's caps can still apply.
  if (subscription_id == 0) {
    auto first = found(c, getSubscriptionIDForCustomer(*db_, box->customer_id),
                       {.log = "failed to look up the customer's subscription"},
                       {{"customer_id", box->customer_id}});
    if (!first) return;
    subscription_id = *first;
  }
  // Passes the mailbox's own id, so its present quota is left out of the total.
  if (!withinPackageCaps(c, *db_, subscription_id, box->id, req->quota_mb)) return;
  const auto domain_id = mailDomainID(c, box->domain);
  if (!domain_id) return;
  auto target = agentForDomainMail(c, *domain_id);
  if (!target) return;
  const bool split = target->layout.split();
  // With a split layout the quota is set through the storage call, otherwise through the ordinary
  // mailbox call; both take the same address and size.
  auto st = split ? agent::StorageUpdateQuota(*target->agent, ctx, box->email, req->quota_mb)
                  : agent::UpdateMailboxQuota(*target->agent, ctx, box->email, req->quota_mb);
  if (!st)
    return answer_error(
        c, st.error(),
        {.log = "agent UpdateMailboxQuota failed",
         .internal = {502, shown(st.error()), "Agent konnte die Quota nicht aktualisieren"}},
        {{"email", box->email}, {"multi_server", split}});
  if (auto up = db::update_id<Mailbox>(*db_, id, {{&Mailbox::quota_mb, req->quota_mb}}); !up)
    return answer_error(c, up.error(), {.log = "failed to update mailbox quota in DB"},
                        {{"mailbox_id", id}});
  // Brings the loaded copy in line with the row just written, so the reply shows the new quota
  // without a second read.
  box->quota_mb = req->quota_mb;
  log::info("mailbox quota updated",
            {{"mailbox_id", id}, {"email", box->email}, {"quota_mb", req->quota_mb}});
  c.respond(200, itemOf(*box), "Quota erfolgreich aktualisiert");
}

// Sets a new password without asking for the old one, as the scope already settles who may do it.
// The agent must accept it before the row is touched.
void EmailHandler::changeMailboxPassword(http::Context& c, uint64_t id, uint64_t scope) {
  const auto& ctx = c.call_context();
  auto req = bodyAs<mailboxChangePasswordRequest>(c, {.message = kBadRequest});
  if (!req) return;
  auto box = scopedMailbox(c, *db_, id, scope, "failed to fetch mailbox for password change");
  if (!box) return;
  const auto domain_id = mailDomainID(c, box->domain);
  if (!domain_id) return;
  auto target = agentForDomainMail(c, *domain_id);
  if (!target) return;
  if (auto st = services::ChangeMailboxPasswordOn(*target->agent, ctx, target->layout, box->email,
                                                  req->password);
      !st)
    return answer_error(
        c, st.error(),
        {.log = "agent ChangeMailboxPassword failed",
         .internal = {502, shown(st.error()), "Agent konnte das Passwort nicht ändern"}},
        {{"email", box->email}, {"multi_server", target->layout.split()}});
  // WebmailChangePassword checks the current password against this copy, so it is renewed with
  // each change. The write is best effort because the agent already uses the new password.
  if (auto sealed = crypto::Encrypt(enc_key_, req->password))
    best_effort(c, db::update_id<Mailbox>(*db_, id, {{&Mailbox::password_enc, *sealed}}),
                "changeMailboxPassword: update_id Mailbox failed");
  // A new password also lifts the row's sending suspension. It is written only when set and apart
  // from the password copy, so a failure of one write does not hold back the other.
  if (box->sending_suspended)
    best_effort(c, db::update_id<Mailbox>(*db_, id, {{&Mailbox::sending_suspended, false}}),
                "changeMailboxPassword: update_id Mailbox failed");
  log::info("mailbox password changed", {{"mailbox_id", id}, {"email", box->email}});
  c.respond(200, nullptr, "Passwort erfolgreich geändert");
}

// Removes the mailbox from the agents and then its row. The row comes last because the address and
// domain needed for the agents are read from it.
void EmailHandler::deleteMailbox(http::Context& c, uint64_t id, uint64_t scope) {
  const auto& ctx = c.call_context();
  auto box = scopedMailbox(c, *db_, id, scope, "failed to fetch mailbox for deletion");
  if (!box) return;
  // Without a resolver no agent can be reached, so the agent steps are skipped and only the row is
  // removed.
  if (resolver_) {
    const auto domain_id = mailDomainID(c, box->domain);
    if (!domain_id) return;
    auto layout = found(c, services::readMailLayoutOfDomain(*db_, *resolver_, *domain_id),
                        {.log = "failed to read the domain's mail layout"},
                        {{"domain_id", *domain_id}});
    // An unknown layout ends the request with the row still in place, so the deletion can be tried
    // again.
    if (!layout) return;
    // A failure on the agents is logged and the row is deleted all the same, so an agent that is
    // down does not keep a mailbox from being removed in the panel.
    if (auto st = services::DeprovisionMailbox(ctx, *resolver_, *domain_id, *layout, box->email);
        !st)
      log::warn("mailbox deprovision failed (continuing with DB delete)",
                {{"email", box->email}, {"error", st.error()}});
  }
  if (auto st = db::remove_id<Mailbox>(*db_, id); !st)
    return answer_error(c, st.error(), {.log = "failed to delete mailbox record"},
                        {{"mailbox_id", id}});
  log::info("mailbox deleted", {{"mailbox_id", id}, {"email", box->email}});
  // The address comes from the copy loaded at the start, as the row is gone by now.
  LogAction(*db_, c, "delete", "mailbox", id, box->email, "");
  c.respond(200, nullptr, "Postfach erfolgreich gelöscht");
}

}  // namespace zorvik::handlers
