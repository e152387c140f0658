// Backup schedules: lists, the four creates, update and delete, for
// administrators (every kind) and customers (their own customer schedules),
// and the three look-ups every schedule-bound route starts with.

#include <functional>
#include <span>
#include <utility>

#include "base/text.h"
#include "db/context.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/backup/backup_handler.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/quota_gate.h"
#include "handlers/common/tables.h"
#include "handlers/common/whole_list.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/customers.h"
#include "models/servers.h"
#include "services/backup/backup_requests.h"
#include "services/net/outbound.h"
#include "services/events.h"
#include "services/services.h"

namespace zorvik::handlers {

// Only these two are demanded at binding. The remaining fields are judged or given defaults by the
// create methods, since the rules differ between the kinds of schedule.
constexpr json::Field kCreateScheduleFields[] = {{"name", "", json::kRequired},
                                                 {"frequency", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const createScheduleReq*) {
  return kCreateScheduleFields;
}
// The update has a table of its own because it binds to a different request type; name and
// frequency have to be sent again even if they stay the same.
constexpr json::Field kUpdateScheduleFields[] = {{"name", "", json::kRequired},
                                                 {"frequency", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const updateScheduleReq*) {
  return kUpdateScheduleFields;
}

namespace {

using models::BackupSchedule;
using services::ScheduleKind;

constexpr std::string_view kBadRequest = "Bad Request";
constexpr Answer kInternal{500, "internal server error", "Internal Server Error"};
// Shared by the two places that look up the subscription named in a create body, so both log and
// answer a failed read alike.
constexpr OnError kNamedSubRead{.log = "failed to look up the named subscription",
                                .internal = kInternal,
                                .envelope = Envelope::kPlain};
constexpr Answer kNeedCustomer{400, "customer_id required for per-customer schedule", kBadRequest};
constexpr Answer kServerNeedsAdmin{403, "server-wide backups require admin", "Forbidden"};
constexpr Answer kPanelNeedsAdmin{403, "panel/node backups require admin", "Forbidden"};
constexpr Answer kTargetRequired{
    403, "custom_backup_target_required",
    "Ihr Paket verlangt einen eigenen Backup-Speicher (S3/FTP) — der Anbieter-Speicher steht "
    "nicht zur Verfügung."};
constexpr Answer kTargetNotAllowed{
    403, "custom_backup_target_not_allowed",
    "Eigener Backup-Speicher ist in Ihrem Paket nicht enthalten — es wird der Speicher des "
    "Anbieters verwendet."};
// The long text, which lists the accepted values, is used when a customer or server-wide schedule
// is created; the short one below belongs to updates.
constexpr Answer kInvalidScopeLong{400, "invalid scope (full|web|db|mail|ssl|config)", kBadRequest};
constexpr Answer kInvalidScope{400, "invalid scope", kBadRequest};
constexpr Answer kInvalidFrequencyLong{400, "invalid frequency (hourly|daily|weekly|monthly)",
                                       kBadRequest};
constexpr Answer kInvalidFrequency{400, "invalid frequency", kBadRequest};
constexpr Answer kInvalidTargetCustomer{400, "invalid target (local|s3)", kBadRequest};
constexpr Answer kInvalidTargetAdmin{400, "invalid target (local|s3|ftp)", kBadRequest};
constexpr Answer kInvalidTarget{400, "invalid target", kBadRequest};
constexpr Answer kSecondLocal{
    409, "customer already has a local backup schedule",
    "Pro Kunde ist nur ein lokales Backup-Schedule möglich (das lokale Repository wird geteilt). "
    "Für ein weiteres Schedule bitte ein anderes Ziel (S3/FTP) wählen oder das bestehende "
    "bearbeiten."};
constexpr Answer kBadWeekday{400, "weekday must be 0-6", kBadRequest};
// Used by updates only: a create replaces an hour out of range by 2 instead of refusing it.
constexpr Answer kBadHour{400, "hour must be 0-23", kBadRequest};
constexpr Answer kBadMonthDay{400, "month_day must be 1-31", kBadRequest};
constexpr Answer kNoSuchSubscription{400, "subscription not found", kBadRequest};
constexpr Answer kForeignSub{403, "subscription does not belong to customer", "Forbidden"};
constexpr Answer kNeedNode{400, "node_server_id required for node backup", kBadRequest};
constexpr Answer kNoSuchServer{400, "server not found", kBadRequest};
constexpr Answer kInvalidID{400, "invalid id", kBadRequest};
constexpr Answer kScheduleNotFound{404, "schedule not found", "Not Found"};
constexpr Answer kNotAuthenticated{401, "not authenticated", "Unauthorized"};
constexpr Answer kNoProfile{404, "customer profile not found", "Not Found"};
constexpr Answer kAccessDenied{403, "access denied", "Forbidden"};
// A bare text and not an Answer, because the other text of that answer comes from the error at run
// time in storeAdminKind.
constexpr std::string_view kKeyNotMade = "Encryption Key konnte nicht erzeugt werden";
constexpr Answer kHasSnapshots{409, "repo_has_snapshots",
                               "Zeitplan hat noch Sicherungen — erst vergessen oder deaktivieren"};

// A template because create and update bodies are separate types with the same field names.
// targetSound can then check both in one form.
template <class Req>
services::BackupTargetFields targetFields(const Req& in) {
  return {.s3_bucket = in.s3_bucket,
          .s3_path = in.s3_path,
          .s3_endpoint = in.s3_endpoint,
          .s3_access_key = in.s3_access_key,
          .s3_secret_key = in.s3_secret_key,
          .ftp_host = in.ftp_host,
          .ftp_user = in.ftp_user,
          .ftp_password = in.ftp_password,
          .ftp_path = in.ftp_path,
          .ftp_tls = in.ftp_tls};
}

// Host names compared without letter case and final dot.
bool sameHost(std::string_view a, std::string_view b) {
  // "Backup.Example." and "backup.example" count as equal: one final dot is dropped from each
  // side, then case is ignored. Two empty names do not match, so a panel host that is not set is
  // never taken for the host of a schedule.
  if (a.ends_with('.')) a.remove_suffix(1);
  if (b.ends_with('.')) b.remove_suffix(1);
  return !a.empty() && text::iequals_ascii(a, b);
}

// These routes' failures carry no data key unless the answer says so.
void plain(http::Context& c, const Answer& a) { answer(c, a, Envelope::kPlain); }

// A body that does not bind: 400 with the binder's text.
constexpr BadBody kBadBody{.message = kBadRequest, .envelope = Envelope::kPlain};

// 0 and 23 stay as they are, while 24 and -1 become 2. Midnight is therefore a real choice, which
// insertRow has to protect as well.
int64_t hourOrDefault(int64_t h) { return h >= 0 && h <= 23 ? h : 2; }
// 31 stays, 0 and 32 become 1. The default also fills the column for schedules that are not
// monthly, where the client need not send a day.
int64_t monthDayOrDefault(int64_t d) { return d >= 1 && d <= 31 ? d : 1; }
// The day matters only for a monthly schedule: "monthly" with 0 is refused, "daily" with 0 passes
// and is stored as 1 by monthDayOrDefault.
bool monthDayRefused(std::string_view frequency, int64_t d) {
  return frequency == "monthly" && (d < 1 || d > 31);
}

// A named subscription must exist and, with an owner given, be the
// owner's; 0 names none. False after answering.
bool subscriptionFits(http::Context& c, db::Executor& db, uint64_t subscription_id,
                      std::optional<uint64_t> owner) {
  // No read is needed when nothing is named, and the caller goes on as if the check had passed.
  if (subscription_id == 0) return true;
  // A failed read is no "subscription not found".
  auto sub = found(c, db::find<models::Subscription>(db, subscription_id),
                   {.log = "backup schedule: subscription lookup failed",
                    .internal = kInternal,
                    .not_found = kNoSuchSubscription,
                    .envelope = Envelope::kPlain},
                   {{"subscription_id", subscription_id}});
  if (!sub) return false;
  // Without an owner, as for a server-wide schedule being updated, it is enough that the
  // subscription exists. With owner 7, a subscription of customer 9 is refused with 403.
  if (owner && sub->customer_id != *owner) {
    plain(c, kForeignSub);
    return false;
  }
  return true;
}

}  // namespace

// "panel" and "node" are missing from the list on purpose of the code below: those scopes are set
// by the create methods themselves and are never accepted from a client.
bool validScheduleScope(std::string_view scope) {
  static constexpr std::string_view kScopes[] = {"full", "web", "db", "mail", "ssl", "config"};
  return ValueSet<std::string_view>{kScopes}.contains(scope);
}

// Turns a row into what clients see. The two encrypted secrets and the repository key are not
// copied, so lists, creates and updates cannot hand them out. scope_level is derived from the
// customer id: with an id it is "customer", without one "server", which covers panel and node rows
// created here too. An empty backup_type is shown as the customer type.
backupScheduleItem toScheduleItem(const BackupSchedule& s) {
  return {.id = s.id,
          .customer_id = s.customer_id,
          .scope_level = s.customer_id ? "customer" : "server",
          .backup_type = s.backup_type.empty() ? std::string(services::kBackupTypeCustomer)
                                               : s.backup_type,
          .node_server_id = s.node_server_id,
          .name = s.name,
          .scope = s.scope,
          .frequency = s.frequency,
          .hour = s.hour,
          .weekday = s.weekday,
          .month_day = s.month_day,
          .retention = s.retention,
          .target = s.target,
          .s3_bucket = s.s3_bucket,
          .s3_path = s.s3_path,
          .ftp_host = s.ftp_host,
          .ftp_port = s.ftp_port,
          .ftp_user = s.ftp_user,
          .ftp_path = s.ftp_path,
          .ftp_tls = s.ftp_tls,
          .ftp_no_check_cert = s.ftp_no_check_cert,
          .active = s.active,
          .created_at = s.created_at};
}

std::vector<backupScheduleItem> toScheduleItems(const std::vector<BackupSchedule>& list) {
  std::vector<backupScheduleItem> out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back(toScheduleItem(s));
  return out;
}

// Takes over the shared services once; the handler keeps no state of a single request. Some of
// them may be absent, and the methods that use events_, outbound_ and wall_ test for that.
BackupHandler::BackupHandler(const services::Services& s, const crypto::Key& enc_key,
                             std::string jwt_secret)
    : db_(s.db),
      resolver_(s.resolver),
      settings_(s.settings),
      events_(s.events),
      outbound_(s.outbound),
      enc_key_(enc_key),
      jwt_secret_(std::move(jwt_secret)),
      lifecycle_(s.lifecycle),
      wall_(s.clock.wall) {}

// The injected clock wins when there is one, otherwise the system's time is used. Code that may
// outlive the handler has to copy wall_ instead of calling this.
Time BackupHandler::now() const { return wall_ ? wall_() : Time::now(); }

// --- look-ups ---------------------------------------------------------------------

std::optional<BackupSchedule> BackupHandler::resolveSchedule(http::Context& c) {
  // Reads the path id and loads the row. An empty result means the answer has already been sent,
  // whether for a malformed id, an unknown one or a failed read, so callers simply return.
  const auto id = unsignedID(c.param("id"));
  if (!id) {
    plain(c, kInvalidID);
    return std::nullopt;
  }
  // A failed read is no "schedule not found".
  return found(c, db::find<BackupSchedule>(*db_, *id),
               {.log = "backup schedule lookup failed",
                .internal = kInternal,
                .not_found = kScheduleNotFound,
                .envelope = Envelope::kPlain},
               {{"id", *id}});
}

// Finds the customer through the user id in the login claims. Since the id never comes from the
// request, a caller cannot act for another customer by naming one.
std::optional<uint64_t> BackupHandler::resolveBackupCustomerID(http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) {
    plain(c, kNotAuthenticated);
    return std::nullopt;
  }
  auto cust = found(c,
                    customerRowOfUser(*db_, me->user_id),
                    {.log = "backup: failed to read the caller's customer",
                     .internal = kInternal,
                     .not_found = kNoProfile,
                     .envelope = Envelope::kPlain},
                    {{"user_id", me->user_id}});
  if (!cust) return std::nullopt;
  return cust->id;
}

// The schedule is read before the caller's customer, so an unknown id gives 404 first. An empty
// customer id compares as unequal to any number, which keeps server-wide schedules out without a
// test of their own; panel schedules are refused even if they carry the caller's id.
std::optional<BackupSchedule> BackupHandler::resolveOwnedSchedule(http::Context& c) {
  auto s = resolveSchedule(c);
  if (!s) return std::nullopt;
  auto customer_id = resolveBackupCustomerID(c);
  if (!customer_id) return std::nullopt;
  if (s->customer_id != *customer_id || s->backup_type == services::kBackupTypePanel) {
    plain(c, kAccessDenied);
    return std::nullopt;
  }
  return s;
}

// --- lists ---------------------------------------------------------------------------

void BackupHandler::AdminListSchedules(http::Context& c) {
  // Every schedule, written as read from (customer_id, name). NULL customer
  // ids sort last: server-wide, panel and node schedules.
  const auto q = db::Query<BackupSchedule>().order("customer_id, name");
  // Ties the read to the request's call context. The variable shares its name with the namespace,
  // but a name in front of :: is looked up among namespaces and types only, so db::stream still
  // means the function.
  db::WithContext db(*db_, c.call_context());
  constexpr OnError kFailed{.log = "failed to list backup schedules",
                            .internal = kInternal,
                            .envelope = Envelope::kPlain};
  // Rows are converted and passed on one at a time, without building a vector here as the
  // customer's list does. The status returned by each goes back to db::stream, so a failed write
  // is reported to the reading side.
  answerWholeList<backupScheduleItem>(
      c, {.log = kFailed.log},
      [&](const std::function<Status(const backupScheduleItem&)>& each) {
        return db::stream(db, q, [&](const BackupSchedule& s) { return each(toScheduleItem(s)); });
      },
      [&](const Error& e) { answer_error(c, e, kFailed); });
}

void BackupHandler::CustomerListSchedules(http::Context& c) {
  auto customer_id = resolveBackupCustomerID(c);
  if (!customer_id) return;
  db::Query<BackupSchedule> q;
  // Both conditions are needed: the customer id alone would also bring in rows of another backup
  // type.
  q.where_eq(&BackupSchedule::customer_id, *customer_id)
      .where_eq(&BackupSchedule::backup_type, std::string(services::kBackupTypeCustomer));
  // The column is compared as text, so the query value needs no parsing. "12" finds subscription
  // 12, while "abc" and "012" match nothing and give an empty list, not an error.
  if (const auto sub = c.query("subscription_id"); !sub.empty())
    q.where("subscription_id::text = $1", {std::string(sub)});
  q.order_by(&BackupSchedule::name);
  auto rows = found(c, db::list(*db_, q),
                    {.log = "failed to list the customer's backup schedules",
                     .internal = kInternal,
                     .envelope = Envelope::kPlain},
                    {{"customer_id", *customer_id}});
  if (!rows) return;
  c.ok(toScheduleItems(*rows));
}

// --- create --------------------------------------------------------------------------

void BackupHandler::AdminCreateSchedule(http::Context& c) {
  // The first match decides: backup_type comes before scope_level, and that before customer_id. A
  // body with scope_level "server" and customer_id 7 therefore creates a server-wide schedule and
  // the id is ignored. A missing id and 0 are treated alike and refused.
  auto in = bodyAs<createScheduleReq>(c, kBadBody);
  if (!in) return;
  if (in->backup_type == services::kBackupTypePanel) return createPanelSchedule(c, *in);
  if (in->backup_type == services::kBackupTypeNode) return createNodeSchedule(c, *in);
  if (in->scope_level == "server") return createServerSchedule(c, *in);
  if (in->customer_id.value_or(0) != 0) return createSchedule(c, *in->customer_id, *in);
  plain(c, kNeedCustomer);
}

// The customer's route has two gates of its own in front of the shared create: which kinds may be
// asked for, and whether the package allows the chosen storage.
void BackupHandler::CustomerCreateSchedule(http::Context& c) {
  auto customer_id = resolveBackupCustomerID(c);
  if (!customer_id) return;
  auto in = bodyAs<createScheduleReq>(c, kBadBody);
  if (!in) return;
  // createSchedule reads neither scope_level nor backup_type. Without these two refusals, a
  // request for a server or panel backup would quietly become a schedule of the customer.
  if (in->scope_level == "server") return plain(c, kServerNeedsAdmin);
  if (in->backup_type == services::kBackupTypePanel || in->backup_type == services::kBackupTypeNode)
    return plain(c, kPanelNeedsAdmin);
  auto own = found(c, ownSubscription(*db_, *customer_id, in->subscription_id), kNamedSubRead,
                   {{"subscription_id", in->subscription_id}});
  // A failed read and a refusal both come back as an answer already sent, so the method just ends.
  if (!own ||
      !enforceCustomTargetPermission(c, *customer_id, *own, in->target, in->ftp_host, in->s3_bucket))
    return;
  createSchedule(c, *customer_id, *in);
}

// Decides between the customer's own storage and the provider's by two package permissions, and
// returns false only after answering. Own storage passes if the package requires or allows it; the
// provider's storage passes unless the package requires an own target.
bool BackupHandler::enforceCustomTargetPermission(http::Context& c, uint64_t customer_id,
                                                  uint64_t subscription_id,
                                                  std::string_view target,
                                                  std::string_view ftp_host,
                                                  std::string_view s3_bucket) {
  // The schedule's own subscription; the first active one only for a new
  // schedule that names none.
  uint64_t sub = subscription_id;
  // The subscription found here is used for the permission checks only and is not written to the
  // schedule.
  if (sub == 0) {
    auto first = found(c, getSubscriptionIDForCustomer(*db_, customer_id),
                       {.log = "failed to look up the customer's subscription",
                        .internal = kInternal,
                        .envelope = Envelope::kPlain},
                       {{"customer_id", customer_id}});
    if (!first) return false;
    sub = *first;
  }
  const OnError on_read{.log = "failed to read the backup target permissions",
                        .internal = kInternal,
                        .envelope = Envelope::kPlain};
  auto required_read =
      found(c, checkPackagePermission(*db_, sub, "perm_require_custom_backup_target"), on_read,
            {{"subscription_id", sub}});
  if (!required_read) return false;
  const bool required = *required_read;
  // The target type alone is not enough. "ftp" with a host or "s3" with a bucket counts as own
  // storage; "s3" without a bucket counts as the provider's, and so does "local".
  const bool own = (target == services::kTargetFTP && !ftp_host.empty()) ||
                   (target == services::kTargetS3 && !s3_bucket.empty());
  if (!own) {
    if (!required) return true;
    answer(c, kTargetRequired);
    return false;
  }
  // A package that demands an own target implies that one may be used, so the second permission is
  // not read at all.
  if (required) return true;
  auto allowed = found(c, checkPackagePermission(*db_, sub, "perm_custom_backup_target"), on_read,
                       {{"subscription_id", sub}});
  if (!allowed) return false;
  if (*allowed) return true;
  answer(c, kTargetNotAllowed);
  return false;
}

// Falls back to the panel's default when the client names no target. The result is not checked
// here, which is why each create tests it against BackupTargetTypes after this call and not the
// field from the body.
std::string BackupHandler::targetOf(std::string_view requested) {
  if (!requested.empty()) return std::string(requested);
  return services::defaultBackupTarget(services::loadBackupGlobals(*settings_));
}

// Fills what all four kinds share and replaces unset values: a retention of 0 or less becomes 7, a
// bad hour 2, a bad month day 1. The secrets are encrypted on the way in. Customer, kind, node and
// repository key are left for the caller to set before the insert.
BackupSchedule BackupHandler::newRow(const createScheduleReq& in, std::string target) const {
  return {.name = in.name,
          .scope = in.scope,
          .frequency = in.frequency,
          .hour = hourOrDefault(in.hour),
          .weekday = in.weekday,
          .month_day = monthDayOrDefault(in.month_day),
          .retention = in.retention > 0 ? in.retention : 7,
          .target = std::move(target),
          .s3_bucket = in.s3_bucket,
          .s3_path = in.s3_path,
          .s3_endpoint = in.s3_endpoint,
          .s3_access_key = in.s3_access_key,
          .s3_secret_key_enc = services::encryptS3SecretKey(enc_key_, in.s3_secret_key),
          .ftp_host = in.ftp_host,
          .ftp_port = in.ftp_port,  // 0 takes the column default 21
          .ftp_user = in.ftp_user,
          .ftp_password_enc = services::encryptFTPPassword(enc_key_, in.ftp_password),
          .ftp_path = in.ftp_path,
          .ftp_tls = in.ftp_tls,
          .ftp_no_check_cert = in.ftp_no_check_cert,
          .active = true};
}

// Takes the row by reference because callers go on using it after the insert, for the event and
// for the answer. False means that the answer has been sent.
bool BackupHandler::insertRow(http::Context& c, BackupSchedule& row, std::string_view failed_log) {
  // Hour 0 is a value of its own, not the column default 2.
  return done(c, db::insert(*db_, row, {.as_given = {&BackupSchedule::hour}}),
              {.log = failed_log, .internal = kInternal, .envelope = Envelope::kPlain});
}

// Does nothing without an event service, so creating a schedule does not depend on one. The
// optional pair names the kind of schedule; an empty key leaves it out, as createSchedule does. A
// request without claims is reported with user id 0.
void BackupHandler::emitCreated(http::Context& c, const BackupSchedule& s, std::string_view key,
                                std::string_view value) {
  if (!events_) return;
  const middleware::Claims* me = middleware::GetClaims(c);
  std::map<std::string, std::variant<std::string, int64_t>> data{
      {"schedule_id", static_cast<int64_t>(s.id)}, {"name", s.name}};
  if (!key.empty()) data.emplace(std::string(key), std::string(value));
  events_->EmitWebhook("backup.completed", me ? me->user_id : 0, std::move(data));
}

// Used by administrators and customers alike, so every rule about the customer's package and
// target is applied here again. All refusals come before the row is built, and the row is written
// last.
void BackupHandler::createSchedule(http::Context& c, uint64_t customer_id,
                                   const createScheduleReq& in) {
  // The subscription the body names decides when it is the customer's; a
  // foreign one is refused below with the schedule's own texts.
  auto gate_sub = found(c, ownSubscription(*db_, customer_id, in.subscription_id), kNamedSubRead,
                        {{"subscription_id", in.subscription_id}});
  // The package must allow managing backups before the rest of the body is judged; both calls
  // answer by themselves when they fail.
  if (!gate_sub || !objectGate(c, *db_, customer_id, *gate_sub, "perm_manage_backup", "")) return;
  if (!validScheduleScope(in.scope)) return plain(c, kInvalidScopeLong);
  if (!BackupFrequencies.contains(in.frequency)) return plain(c, kInvalidFrequencyLong);
  std::string target = targetOf(in.target);
  if (!BackupTargetTypes.contains(target)) return plain(c, kInvalidTargetCustomer);
  // All local schedules of a customer would share one repository, so a second one is refused. The
  // count looks at customer and target only: a deactivated local schedule still takes the place.
  if (target == services::kTargetLocal) {
    auto locals = found(c,
                        db::count(*db_, db::Query<BackupSchedule>()
                                            .where_eq(&BackupSchedule::customer_id, customer_id)
                                            .where_eq(&BackupSchedule::target, target)),
                        {.log = "failed to count local backup schedules",
                         .internal = kInternal,
                         .envelope = Envelope::kPlain});
    if (!locals) return;
    if (*locals > 0) return plain(c, kSecondLocal);
  }
  if (in.weekday < 0 || in.weekday > 6) return plain(c, kBadWeekday);
  if (monthDayRefused(in.frequency, in.month_day)) return plain(c, kBadMonthDay);
  // Unlike the gate above, this refuses a named subscription that does not exist or belongs to
  // someone else. It has to run before the id is stored in the row.
  if (!subscriptionFits(c, *db_, in.subscription_id, customer_id)) return;
  if (!targetSound(c, targetFields(in), true)) return;
  // One filled field out of these six is enough to count as bringing own storage, whatever target
  // is named. The package must then allow a custom target.
  const bool credentials = !in.s3_endpoint.empty() || !in.s3_access_key.empty() ||
                           !in.s3_secret_key.empty() || !in.ftp_host.empty() ||
                           !in.ftp_user.empty() || !in.ftp_password.empty();
  if (credentials &&
      !objectGate(c, *db_, customer_id, *gate_sub, "perm_custom_backup_target", ""))
    return;

  BackupSchedule row = newRow(in, std::move(target));
  // Set after newRow, which leaves it empty; an empty customer id would make this a server-wide
  // schedule.
  row.customer_id = customer_id;
  row.subscription_id = in.subscription_id;
  // A missing key does not stop a customer schedule, since runs can fall back to the older
  // derivation. Schedules without a customer have no such way out here, see storeAdminKind.
  if (auto key = generateRepoKey(enc_key_)) {
    row.repo_key_enc = std::move(*key);
  } else {
    log::warn("could not generate per-schedule repo key; falling back to legacy derivation",
              {{"error", key.error().message()}});
  }
  // True means a conflict was found or the check failed, and the answer is out. It needs the
  // finished row, so it comes after target, customer and key are set.
  if (checkRepoConflict(c, row)) return;
  if (!insertRow(c, row, "backup schedule create failed")) return;
  emitCreated(c, row, "", "");
  c.created(toScheduleItem(row), "Created");
}

// Checks in two stages: the form of the fields for everyone, then the hosts for customer schedules
// that name one. Returns false after a 400 with the check's own text.
bool BackupHandler::targetSound(http::Context& c, const services::BackupTargetFields& f,
                                bool customer) {
  Status st = services::CheckBackupTargetForm(f);
  // The agent on the managed server dials these hosts, not the panel: the
  // check filters literal and resolvable names and is no defence against
  // a name that resolves otherwise on the node (DNS rebinding there).
  // Administrators' own targets may be internal, and so may the panel-wide
  // host or endpoint a customer schedule names (automatic schedules copy
  // it): that one is the administrator's.
  if (st && customer && (!f.s3_endpoint.empty() || !f.ftp_host.empty())) {
    const services::BackupGlobals g = services::loadBackupGlobals(*settings_);
    // Works on a copy in which the panel's own hosts are blanked, so only hosts that differ from
    // the panel's settings go through the host check. The caller's fields stay as they were.
    services::BackupTargetFields hosts = f;
    // The endpoint has to equal the setting character for character, while the FTP host is
    // compared by sameHost. An endpoint that differs only in case is checked like any other.
    if (hosts.s3_endpoint == services::global(g, "backup_s3_endpoint")) hosts.s3_endpoint = {};
    if (sameHost(hosts.ftp_host, services::global(g, "backup_ftp_host"))) hosts.ftp_host = {};
    // With no outbound service configured a default guard is used, so the host check is never
    // skipped for lack of one.
    st = services::CheckBackupTargetHosts(
        hosts, outbound_ ? outbound_->backup_target_guard() : services::URLGuard{});
  }
  if (st) return true;
  const std::string why = st.error().message();
  plain(c, Answer{400, why, kBadRequest});
  return false;
}

// Shared last step of the server-wide, panel and node creates: make the key, check for a conflict,
// insert. The caller must have set kind, scope and node before, because the row is stored as it
// stands.
bool BackupHandler::storeAdminKind(http::Context& c, BackupSchedule& row,
                                   std::string_view key_failed_log,
                                   std::string_view insert_failed_log) {
  auto key = generateRepoKey(enc_key_);
  // Here a missing key ends the create. The trigger for all schedules leaves out rows that have
  // neither customer nor key, so such a schedule would be stored but never queued by it.
  if (!key) {
    answer_error(c, key.error(),
                 {.log = key_failed_log,
                  .internal = {500, shown(key.error()), kKeyNotMade},
                  .envelope = Envelope::kPlain});
    return false;
  }
  row.repo_key_enc = std::move(*key);
  if (checkRepoConflict(c, row)) return false;
  return insertRow(c, row, insert_failed_log);
}

// What makes the schedule server-wide is the customer id that newRow leaves empty; nothing else in
// the row marks it. A customer_id in the body is not used.
void BackupHandler::createServerSchedule(http::Context& c, const createScheduleReq& in) {
  if (!validScheduleScope(in.scope)) return plain(c, kInvalidScopeLong);
  if (!BackupFrequencies.contains(in.frequency)) return plain(c, kInvalidFrequencyLong);
  std::string target = targetOf(in.target);
  if (!BackupTargetTypes.contains(target)) return plain(c, kInvalidTargetAdmin);
  if (in.weekday < 0 || in.weekday > 6) return plain(c, kBadWeekday);
  if (monthDayRefused(in.frequency, in.month_day)) return plain(c, kBadMonthDay);
  // The false says that the target is the administrator's own, so only the form of the fields is
  // checked and internal hosts are accepted.
  if (!targetSound(c, targetFields(in), false)) return;
  BackupSchedule row = newRow(in, std::move(target));
  if (!storeAdminKind(c, row, "server-wide schedule: cannot generate repo key",
                      "server-wide backup schedule create failed"))
    return;
  emitCreated(c, row, "scope_level", "server");
  c.created(toScheduleItem(row), "Created");
}

// The scope in the body is neither checked nor used, since a panel backup has one fixed scope. A
// month day out of range is not refused here either: newRow turns 32 into 1.
void BackupHandler::createPanelSchedule(http::Context& c, const createScheduleReq& in) {
  if (!BackupFrequencies.contains(in.frequency)) return plain(c, kInvalidFrequencyLong);
  std::string target = targetOf(in.target);
  if (!BackupTargetTypes.contains(target)) return plain(c, kInvalidTargetAdmin);
  // The weekday is not checked here: the column's rule refuses 7 on insert.
  if (!targetSound(c, targetFields(in), false)) return;
  BackupSchedule row = newRow(in, std::move(target));
  row.backup_type = services::kBackupTypePanel;
  row.scope = "panel";
  if (!storeAdminKind(c, row, "panel schedule: cannot generate repo key",
                      "panel backup schedule create failed"))
    return;
  emitCreated(c, row, "backup_type", "panel");
  c.created(toScheduleItem(row), "Created");
}

// The node is checked first, before frequency and target. A missing id and 0 are the same case.
void BackupHandler::createNodeSchedule(http::Context& c, const createScheduleReq& in) {
  const uint64_t node = in.node_server_id.value_or(0);
  if (node == 0) return plain(c, kNeedNode);
  // Only the existence of the server matters here, its data is not used. An unknown id is the
  // client's mistake and gives 400; any other error is a failed read and gives 500.
  if (auto server = db::find<models::Server>(*db_, node); !server) {
    if (!db::is_not_found(server.error()))
      return answer_error(c, server.error(),
                          {.log = "node backup: server lookup failed",
                           .internal = kInternal,
                           .envelope = Envelope::kPlain});
    return plain(c, kNoSuchServer);
  }
  if (!BackupFrequencies.contains(in.frequency)) return plain(c, kInvalidFrequency);
  std::string target = targetOf(in.target);
  if (!BackupTargetTypes.contains(target)) return plain(c, kInvalidTarget);
  if (!targetSound(c, targetFields(in), false)) return;
  BackupSchedule row = newRow(in, std::move(target));
  // Kind, node and scope are set together. applyUpdate later recognises the kind and leaves the
  // scope alone.
  row.backup_type = services::kBackupTypeNode;
  row.node_server_id = node;
  row.scope = "node";
  if (!storeAdminKind(c, row, "node schedule: cannot generate repo key",
                      "node backup schedule create failed"))
    return;
  c.created(toScheduleItem(row), "Created");
}

// --- update and delete --------------------------------------------------------------

void BackupHandler::AdminUpdateSchedule(http::Context& c) {
  // The schedule is looked up before the body is read, so an unknown id gives 404 even if the body
  // is malformed too.
  auto s = resolveSchedule(c);
  if (!s) return;
  auto in = bodyAs<updateScheduleReq>(c, kBadBody);
  if (!in) return;
  applyUpdate(c, std::move(*s), *in);
}

void BackupHandler::CustomerUpdateSchedule(http::Context& c) {
  // Ownership is settled before the body counts for anything, so another customer's schedule
  // cannot be probed with different bodies.
  auto s = resolveOwnedSchedule(c);
  if (!s) return;
  auto in = bodyAs<updateScheduleReq>(c, kBadBody);
  if (!in) return;
  // An update that leaves the schedule running needs the package's backup
  // permission, as a create does; switching it off never does.
  if (in->active && !objectGate(c, *db_, s->customer_id.value_or(0), s->subscription_id,
                                "perm_manage_backup", ""))
    return;
  if (!enforceCustomTargetPermission(c, s->customer_id.value_or(0), s->subscription_id,
                                     in->target, in->ftp_host, in->s3_bucket))
    return;
  applyUpdate(c, std::move(*s), *in);
}

// Works on its own copy of the row: until the save near the end a refusal simply drops the copy,
// and the stored schedule stays as it was. Three fields follow the rule that an unset value keeps
// the old one (target, retention, subscription), and so do the two secrets; the rest is replaced
// by what the body holds.
void BackupHandler::applyUpdate(http::Context& c, BackupSchedule s, const updateScheduleReq& in) {
  const ScheduleKind kind = services::KindOf(s);
  // Panel and node schedules got their scope at creation, and those values would fail
  // validScheduleScope. They are therefore neither checked nor overwritten.
  const bool fixed_scope = kind == ScheduleKind::kPanel || kind == ScheduleKind::kNode;
  if (!fixed_scope && !validScheduleScope(in.scope)) return plain(c, kInvalidScope);
  if (!BackupFrequencies.contains(in.frequency)) return plain(c, kInvalidFrequency);
  if (in.weekday < 0 || in.weekday > 6) return plain(c, kBadWeekday);
  if (monthDayRefused(in.frequency, in.month_day)) return plain(c, kBadMonthDay);
  // Stricter than a create: hour 24 is refused here, where newRow would have stored 2.
  if (in.hour < 0 || in.hour > 23) return plain(c, kBadHour);
  if (!in.target.empty() && !BackupTargetTypes.contains(in.target))
    return plain(c, kInvalidTarget);
  // 0 keeps the present subscription, so an update cannot detach a schedule from one. A new one
  // must fit the schedule's customer; a schedule without a customer accepts any that exists.
  if (in.subscription_id != 0) {
    if (!subscriptionFits(c, *db_, in.subscription_id, s.customer_id)) return;
    s.subscription_id = in.subscription_id;
  }
  // The kind of the stored row decides how strict the check is, not who sends the update: a
  // customer schedule gets the host check from an administrator as well.
  if (!targetSound(c, targetFields(in), kind == ScheduleKind::kCustomer)) return;
  s.name = in.name;
  if (!fixed_scope) s.scope = in.scope;
  s.frequency = in.frequency;
  s.hour = in.hour;
  s.weekday = in.weekday;
  s.month_day = monthDayOrDefault(in.month_day);
  // Sending 0 leaves a stored retention of 14 at 14; it does not reset it to the default of 7 that
  // a create uses.
  if (in.retention > 0) s.retention = in.retention;
  if (!in.target.empty()) s.target = in.target;
  // The plain target fields are copied even when empty. A client that leaves out the bucket clears
  // it, so it has to send these fields back in full.
  s.s3_bucket = in.s3_bucket;
  s.s3_path = in.s3_path;
  s.s3_endpoint = in.s3_endpoint;
  s.s3_access_key = in.s3_access_key;
  // An empty secret keeps the stored one: the lists never hand it out.
  if (!in.s3_secret_key.empty())
    s.s3_secret_key_enc = services::encryptS3SecretKey(enc_key_, in.s3_secret_key);
  s.ftp_host = in.ftp_host;
  s.ftp_port = in.ftp_port;
  s.ftp_user = in.ftp_user;
  if (!in.ftp_password.empty()) {
    // The row has a second password field next to the encrypted one. It is emptied once a new
    // password is stored encrypted, so no old value remains beside it.
    s.ftp_password_enc = services::encryptFTPPassword(enc_key_, in.ftp_password);
    s.ftp_password.clear();
  }
  s.ftp_path = in.ftp_path;
  s.ftp_tls = in.ftp_tls;
  s.ftp_no_check_cert = in.ftp_no_check_cert;
  s.active = in.active;
  // Has to see the row with all new values, because changing the target can bring the schedule
  // into conflict with another one. It runs before the save, so a conflict changes nothing.
  if (checkRepoConflict(c, s)) return;
  if (!done(c, db::save(*db_, s),
            {.log = "backup schedule update failed",
             .internal = kInternal,
             .envelope = Envelope::kPlain},
            {{"id", s.id}}))
    return;
  c.ok(toScheduleItem(s));
}

void BackupHandler::deleteSchedule(http::Context& c, const BackupSchedule& s) {
  // The jobs go with the row (cascade) and so does the key, while the
  // snapshots stay on the target: a row whose snapshots are live stays
  // until they are forgotten. Deactivating it is always possible.
  auto gone = found(c, services::DeleteScheduleWithoutLiveBackups(*db_, s.id),
                    {.log = "failed to delete backup schedule",
                     .internal = kInternal,
                     .envelope = Envelope::kPlain},
                    {{"id", s.id}});
  if (!gone) return;
  // Tested before deleted: a row that stays because of its snapshots is not deleted either, and
  // the other order would report it as not found.
  if (gone->live) return plain(c, kHasSnapshots);
  // The caller has just read the row, so this covers one that disappeared between that read and
  // the delete.
  if (!gone->deleted) return plain(c, kScheduleNotFound);
  c.ok(nullptr);
}

void BackupHandler::AdminDeleteSchedule(http::Context& c) {
  if (auto s = resolveSchedule(c)) deleteSchedule(c, *s);
}

// The ownership check in the look-up is what limits the delete to the customer's own schedules;
// deleteSchedule itself does not ask who is calling.
void BackupHandler::CustomerDeleteSchedule(http::Context& c) {
  if (auto s = resolveOwnedSchedule(c)) deleteSchedule(c, *s);
}

}  // namespace zorvik::handlers
