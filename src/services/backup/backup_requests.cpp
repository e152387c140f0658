/*
 * Turns a stored backup schedule into what an agent needs to run, list or restore backups: a
 * server, a repository password, target credentials and the names to save. Scheduled runs go
 * through doBackup, which picks the server in SQL and builds its request from the job and the
 * schedule. The request side picks its agent with agentForSchedule and builds its requests from
 * RepositoryAccessFor or BuildRunIntoScheduleRequest. The two sides share the resolving helpers
 * but differ in some fallbacks, which CredSide and AgentUse select. The builders check the stored
 * target's form before they open credentials.
 */
#include "services/backup/backup_requests.h"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <cctype>
#include <optional>
#include <set>

#include "agent/resolver.h"
#include "base/text.h"
#include "crypto/digest.h"
#include "db/conn.h"
#include "db/record.h"
#include "db/sql.h"
#include "log/log.h"
#include "models/customers.h"
#include "models/domains.h"
#include "models/rules.h"
#include "models/sites.h"
#include "services/dns/domain_names.h"
#include "services/settings/credentials.h"
#include "services/settings/settings.h"

namespace zorvik::services {
namespace {

// Changing it changes every legacy repository password: existing
// repositories could no longer be opened.
constexpr std::string_view kResticPasswordLabel = "zorvik-restic-repository:";

std::string num(uint64_t v) { return std::to_string(v); }

// Id 0 stands for "no customer" in the agent requests and in the agent choice below.
uint64_t customer_or_zero(const std::optional<uint64_t>& id) { return id.value_or(0); }

// An empty list is sent as absent, so a request does not carry a list without entries.
agent::List<std::string> list_or_null(std::vector<std::string> v) {
  if (v.empty()) return std::nullopt;
  return v;
}

bool is_panel(const models::BackupSchedule& s) { return s.backup_type == kBackupTypePanel; }
bool is_node(const models::BackupSchedule& s) { return s.backup_type == kBackupTypeNode; }

// The schedule's own repository key, decrypted; nullopt when it never had
// one. A stored key that cannot be opened is an error, never a reason to
// use the legacy password: that opens no repository the key wrote, and a
// customer who writes the shown password down keeps the wrong one.
Result<std::optional<std::string>> repository_key(const crypto::Key& key,
                                                  const models::BackupSchedule& s) {
  // Success with nullopt means that no key is stored, which lets the caller derive the legacy
  // password. A stored key with no encryption key configured takes the error path below instead.
  if (s.repo_key_enc.empty()) return std::optional<std::string>();
  Result<std::string> clear = key.empty() ? Result<std::string>(fail("encryption key not configured"))
                                          : crypto::Decrypt(key, s.repo_key_enc);
  if (clear) return std::optional<std::string>(*std::move(clear));
  Error why = clear.error().wrap("repository key of schedule " + num(s.id));
  log::error("backup: repository key does not decrypt", {{"schedule_id", s.id}, {"error", why}});
  return fail(std::move(why));
}

// An empty HMAC result becomes an error here, so that an empty text is not used as a repository
// password.
Result<std::string> derived(std::string_view jwt_secret, uint64_t customer_id) {
  std::string pw = deriveResticPassword(jwt_secret, customer_id);
  if (pw.empty()) return fail("derive restic password: HMAC failed");
  return pw;
}

// Returns an empty text in three cases: nothing to seal, no key, or a failed encryption. Only the
// last one is logged, so a caller that must tell them apart has to look at its own input.
std::string encrypt_secret(const crypto::Key& key, std::string_view plain,
                           std::string_view failure_msg) {
  if (plain.empty() || key.empty()) return {};
  auto sealed = crypto::Encrypt(key, plain);
  if (sealed) return *sealed;
  log::warn(failure_msg, {{"error", sealed.error()}});
  return {};
}

// --- the scheduler's server choice -----------------------------------------------

// After a "sc(schedule_id, backup_type, node_server_id, subscription_id,
// customer_id)" relation: "chosen(schedule_id, server_id)", server_id NULL
// when no server fits. The one text of the rule, for one schedule, for a
// batch and for the running jobs.
constexpr db::Sql kChosenServer =
    ", chosen AS (SELECT sc.schedule_id, CASE "
    "WHEN sc.backup_type = 'node' THEN "
    "(SELECT v.id FROM servers v WHERE v.id = sc.node_server_id AND v.active) "
    "WHEN sc.backup_type = 'panel' THEN (SELECT v.id FROM servers v WHERE v.id = 1 AND v.active) "
    "ELSE COALESCE("
    "(SELECT v.id FROM servers v WHERE v.active AND v.id = (SELECT si.server_id FROM sites si "
    "WHERE sc.subscription_id <> 0 AND si.subscription_id = sc.subscription_id "
    "ORDER BY si.id LIMIT 1)), "
    "(SELECT v.id FROM servers v WHERE v.active AND v.id = (SELECT si.server_id FROM sites si "
    "WHERE sc.customer_id <> 0 AND si.customer_id = sc.customer_id ORDER BY si.id LIMIT 1)), "
    "(SELECT v.id FROM servers v WHERE v.active ORDER BY v.id LIMIT 1)) "
    "END AS server_id FROM sc) ";

// Built once, on first use, and then shared; initialising a local static is thread-safe in C++.
// The casts give the bare parameters their types, and their order must match the call in
// chosen_server. The join drops a NULL server_id, so no row means that no server fits. For a
// customer's schedule, if the subscription's first site is on inactive server 4 and the customer's
// first site on active server 2, the rule picks 2; without either it takes the active server with
// the lowest id.
const db::DynamicSql& one_schedule_server_sql() {
  static const db::DynamicSql sql = [] {
    db::DynamicSql q(
        "WITH sc(schedule_id, backup_type, node_server_id, subscription_id, customer_id) AS "
        "(SELECT $1::bigint, $2::text, $3::bigint, $4::bigint, $5::bigint)");
    q.add(kChosenServer)
        .add("SELECT v.id, v.agent_url, v.agent_token, v.agent_tls_fingerprint FROM chosen "
             "JOIN servers v ON v.id = chosen.server_id");
    return q;
  }();
  return sql;
}

// A schedule that does not exist or for which no server fits has no row in the result, so the
// caller must treat a missing id as "none".
const db::DynamicSql& schedule_servers_sql() {
  static const db::DynamicSql sql = [] {
    db::DynamicSql q(
        "WITH sc(schedule_id, backup_type, node_server_id, subscription_id, customer_id) AS "
        "(SELECT id, backup_type, node_server_id, subscription_id, customer_id "
        "FROM backup_schedules WHERE id = ANY($1))");
    q.add(kChosenServer).add("SELECT schedule_id, server_id FROM chosen WHERE server_id IS NOT NULL");
    return q;
  }();
  return sql;
}

// The relation has one row for each running job, so two running jobs of one schedule count twice.
// The server comes from applying the rule to the schedule now, not from a server noted on the job.
// Jobs for which no server fits are gathered under 0.
const db::DynamicSql& running_per_server_sql() {
  static const db::DynamicSql sql = [] {
    db::DynamicSql q(
        "WITH sc(schedule_id, backup_type, node_server_id, subscription_id, customer_id) AS "
        "(SELECT s.id, s.backup_type, s.node_server_id, s.subscription_id, s.customer_id "
        "FROM backup_jobs j JOIN backup_schedules s ON s.id = j.schedule_id "
        "WHERE j.status = 'running')");
    q.add(kChosenServer).add("SELECT COALESCE(server_id, 0), count(*) FROM chosen GROUP BY 1");
    return q;
  }();
  return sql;
}

struct ChosenServer {
  uint64_t id = 0;
  std::string url, token, fingerprint;
};

// Keeps two outcomes apart: an error when the query failed, and nullopt when it ran but no active
// server fits.
Result<std::optional<ChosenServer>> chosen_server(db::Executor& db,
                                                  const models::BackupSchedule& s) {
  auto rows = db.exec(one_schedule_server_sql(),
                      {s.id, s.backup_type, s.node_server_id, s.subscription_id, s.customer_id});
  if (!rows) return fail(rows.error().wrap("choose server for schedule " + num(s.id)));
  if (rows->empty()) return std::optional<ChosenServer>();
  return std::optional<ChosenServer>(ChosenServer{rows->get<uint64_t>(0, 0),
                                                  rows->get<std::string>(0, 1),
                                                  rows->get<std::string>(0, 2),
                                                  rows->get<std::string>(0, 3)});
}

// --- request side agent steps ---------------------------------------------------

constexpr db::Sql kFirstSiteServerOfSubscription =
    "SELECT server_id FROM sites WHERE subscription_id = $1 ORDER BY id LIMIT 1";
constexpr db::Sql kFirstSiteServerOfCustomer =
    "SELECT server_id FROM sites WHERE customer_id = $1 ORDER BY id LIMIT 1";
// Sorting by id makes the customer's oldest site row decide the name, so adding another site with
// a higher id does not change it.
constexpr db::Sql kFirstSiteUserOfCustomer =
    "SELECT linux_username FROM sites WHERE customer_id = $1 ORDER BY id LIMIT 1";

// 0 when there is no site or the read fails.
uint64_t first_site_server(db::Executor& db, db::Sql sql, uint64_t id) {
  auto rows = db.exec(sql, {id});
  if (!rows) {
    log::warn("backup agent choice: site read failed", {{"error", rows.error()}});
    return 0;
  }
  return rows->empty() ? 0 : rows->get<uint64_t>(0, 0);
}

// Carries kUnavailable, so callers can tell a missing agent from a wrong schedule.
Error no_agent(const models::BackupSchedule& s) {
  return Error("agent not available for schedule " + num(s.id), ErrorKind::kUnavailable);
}

// --- data sets -------------------------------------------------------------------

// Which rows a run saves: one subscription, one customer, or the panel.
struct DataSet {
  // The default selects rows without a filter, and id has a meaning only for the other two values.
  // Code that needs a narrower set must therefore set both fields.
  enum class By { kSubscription, kCustomer, kAll } by = By::kAll;
  uint64_t id = 0;
};

// Works for a model with the members id, subscription_id and customer_id. The sort by id matters
// to BuildScheduledRunRequest, which takes the first site of the list as its user.
template <class T>
db::Query<T> dataset_query(const DataSet& d) {
  db::Query<T> q;
  if (d.by == DataSet::By::kSubscription) q.where_eq(&T::subscription_id, d.id);
  if (d.by == DataSet::By::kCustomer) q.where_eq(&T::customer_id, d.id);
  q.order_by(&T::id);
  return q;
}

struct DatabaseLists {
  std::vector<std::string> other, postgres;
};

// Only the exact engine name "postgres" goes to the postgres list; whatever else is stored, an
// empty engine included, goes to other.
Result<DatabaseLists> read_databases(db::Executor& db, const DataSet& d) {
  auto rows = db::list(db, dataset_query<models::Database>(d));
  if (!rows) return fail(rows.error());
  DatabaseLists out;
  for (auto& r : *rows) (r.engine == "postgres" ? out.postgres : out.other).push_back(r.name);
  return out;
}

struct DomainLists {
  std::vector<std::string> all, ssl;
};

// The ssl list is a subset of all: a domain with a certificate enabled appears in both, in the
// same order.
Result<DomainLists> read_domains(db::Executor& db, const DataSet& d) {
  auto rows = db::list(db, dataset_query<models::Domain>(d));
  if (!rows) return fail(rows.error());
  DomainLists out;
  for (auto& r : *rows) {
    out.all.push_back(r.name);
    if (r.ssl_enabled) out.ssl.push_back(r.name);
  }
  return out;
}

// An exact comparison, with case: a scope that none of the callers' sets names selects no lists
// and raises no error.
bool scope_in(std::string_view scope, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (scope == s) return true;
  return false;
}

// Fields 8 to 26 that the request side fills the same way for a run and
// for a snapshot operation.
template <class Req>
void fill_request_repository(Req& r, const models::BackupSchedule& s, const S3Access& s3,
                             const FTPAccess& ftp, std::string password) {
  // ftp_port is left out because the two callers differ: a run takes the port stored in the
  // schedule, a snapshot operation the resolved one. A new caller has to set it itself.
  r.customer_id = customer_or_zero(s.customer_id);
  r.include_panel_state = is_panel(s);
  r.include_node_state = is_node(s);
  r.node_server_id = s.node_server_id.value_or(0);
  r.target = s.target;
  r.restic_password = std::move(password);
  r.s3_bucket = s3.bucket;
  r.s3_path = s3.path;
  r.s3_endpoint = s3.endpoint;
  r.s3_access_key = s3.access_key;
  r.s3_secret_key = s3.secret_key;
  r.ftp_host = ftp.host;
  r.ftp_user = ftp.user;
  r.ftp_password = ftp.password;
  r.ftp_path = ftp.path;
  r.ftp_tls = ftp.tls;
  r.ftp_no_check_cert = ftp.no_check_cert;
}

// The settings that s's target needs; none are read for "local".
BackupGlobals globals_for(Settings& settings, const models::BackupSchedule& s) {
  // An empty target counts as neither of the two, so it gets an empty map as well, and the
  // resolvers then do not ask for panel-wide values.
  if (s.target != kTargetS3 && s.target != kTargetFTP) return {};
  return loadBackupGlobals(settings);
}

// Unlike fill_request_repository this also copies ftp_port, since the source already holds the
// resolved port. A repository field added to the requests must be added here too, or browsing and
// restoring would go without it.
template <class Out>
void copy_repository(Out& out, const agent::BackupSnapshotsRequest& in) {
  out.customer_id = in.customer_id;
  out.include_panel_state = in.include_panel_state;
  out.include_node_state = in.include_node_state;
  out.node_server_id = in.node_server_id;
  out.target = in.target;
  out.restic_password = in.restic_password;
  out.s3_bucket = in.s3_bucket;
  out.s3_path = in.s3_path;
  out.s3_endpoint = in.s3_endpoint;
  out.s3_access_key = in.s3_access_key;
  out.s3_secret_key = in.s3_secret_key;
  out.ftp_host = in.ftp_host;
  out.ftp_port = in.ftp_port;
  out.ftp_user = in.ftp_user;
  out.ftp_password = in.ftp_password;
  out.ftp_path = in.ftp_path;
  out.ftp_tls = in.ftp_tls;
  out.ftp_no_check_cert = in.ftp_no_check_cert;
}

}  // namespace

// --- the two tables ----------------------------------------------------------

ScheduleKind KindOf(const models::BackupSchedule& s) {
  // The backup type is tested before the customer, so a panel or node schedule keeps its kind even
  // if it has a customer id.
  if (is_panel(s)) return ScheduleKind::kPanel;
  if (is_node(s)) return ScheduleKind::kNode;
  return s.customer_id ? ScheduleKind::kCustomer : ScheduleKind::kServerWide;
}

bool IsFinalJobStatus(std::string_view status) {
  // A failed prune counts as final too: the job is over, although old snapshots could not be
  // cleared.
  return status == kJobSuccess || status == kJobPruneFailed || status == kJobFailed;
}

std::string_view StatusAfterRun(const agent::RunBackupResponse& result) {
  // The run itself succeeded in either case; a non-empty prune_error tells only that the clearing
  // after it did not.
  return result.prune_error.empty() ? kJobSuccess : kJobPruneFailed;
}

bool IsLiveBackup(const models::BackupJob& job) {
  // The SQL text ZORVIK_LIVE_BACKUPS_OF_1 further down states the same conditions; the two must
  // change together, or a schedule could be deleted while this function still calls one of its
  // jobs live.
  return job.type == kJobTypeBackup && (job.status == kJobSuccess || job.status == kJobPruneFailed) &&
         !job.snapshot_id.empty() && !job.pruned_at;
}

agent::BackupTokenCallback StoreAgentJobToken(db::Executor& db, uint64_t job_id) {
  // The callback holds db by reference, so the executor must live until the run is over. A failed
  // write is logged and not passed on, so the backup goes on without a stored token.
  return [&db, job_id](const std::string& token) {
    auto n = db::update_id<models::BackupJob>(db, job_id, {{&models::BackupJob::agent_job_token, token}});
    if (!n)
      log::warn("backup job: storing the agent job token failed",
                {{"job_id", job_id}, {"error", n.error()}});
  };
}

// --- credentials ---------------------------------------------------------------

std::string deriveResticPassword(std::string_view jwt_secret, uint64_t customer_id) {
  // The message is the label followed by the decimal id, so customer 42 gives the label and "42".
  // The HMAC-SHA256 of it is 32 bytes, which become 64 lowercase hex characters. The same secret
  // and id give the same password each time, so a changed secret changes the passwords of all
  // schedules without a key of their own.
  const std::string message = std::string(kResticPasswordLabel) + num(customer_id);
  const std::string mac = crypto::Hmac(crypto::Sha::k256, jwt_secret, message);
  if (mac.empty()) return {};
  return crypto::HexLower(mac);
}

// The scheduler's order: the schedule's own key, then the password derived for its customer. A
// stored key that fails to open ends the search, and a schedule with neither key nor customer is
// an error.
Result<std::string> resolveResticPassword(const crypto::Key& key, std::string_view jwt_secret,
                                          const models::BackupSchedule& s) {
  auto own = repository_key(key, s);
  if (!own) return fail(own.error());
  // The test looks at the optional inside the Result, not at the text. In the return, one star
  // opens the Result and the other the optional.
  if (*own) return **std::move(own);
  if (s.customer_id) return derived(jwt_secret, *s.customer_id);
  return fail("server-wide schedule " + num(s.id) +
              " has no RepoKeyEnc; cannot derive restic password");
}

// The request side's variant. It refuses to derive from an empty secret, and a schedule without a
// customer gets the password derived for id 0, where resolveResticPassword returns an error.
Result<std::string> resticPassword(const crypto::Key& key, std::string_view jwt_secret,
                                   const models::BackupSchedule& s) {
  auto own = repository_key(key, s);
  if (!own) return fail(own.error());
  if (*own) return **std::move(own);
  if (jwt_secret.empty())
    return fail("no encryption key and no JWT_SECRET configured — cannot derive restic password "
                "for schedule " +
                num(s.id));
  return derived(jwt_secret, customer_or_zero(s.customer_id));
}

// The sealed password comes first; if there is none, no key is set or it does not open, the legacy
// field is returned, which may be empty. The side changes only the wording of the log line.
std::string resolveFTPPassword(const crypto::Key& key, const models::BackupSchedule& s,
                               CredSide side) {
  if (!s.ftp_password_enc.empty() && !key.empty()) {
    auto clear = crypto::Decrypt(key, s.ftp_password_enc);
    if (clear) return *clear;
    log::warn(side == CredSide::kScheduler
                  ? "failed to decrypt FTPPasswordEnc in worker; falling back to legacy field"
                  : "failed to decrypt FTPPasswordEnc; falling back to legacy field",
              {{"schedule_id", s.id}});
  }
  return s.ftp_password;
}

// There is no legacy field for this secret, so a missing value, a missing key and a failed
// decryption all give an empty text, which resolveS3 then treats as unset.
std::string resolveS3SecretKey(const crypto::Key& key, const models::BackupSchedule& s) {
  if (s.s3_secret_key_enc.empty() || key.empty()) return {};
  auto clear = crypto::Decrypt(key, s.s3_secret_key_enc);
  return clear ? *clear : std::string();
}

// Without a key the setting is returned as it is stored, since nothing could open it.
std::string decryptSetting(const crypto::Key& key, std::string_view stored) {
  if (key.empty()) return std::string(stored);
  return OpenPanelCredential(key, stored);
}

std::string encryptFTPPassword(const crypto::Key& key, std::string_view plain) {
  return encrypt_secret(key, plain, "could not encrypt FTP password");
}

std::string encryptS3SecretKey(const crypto::Key& key, std::string_view plain) {
  return encrypt_secret(key, plain, "could not encrypt S3 secret key");
}

// --- live backups ---------------------------------------------------------------

namespace {

// The one text of IsLiveBackup in SQL, over the schedule $1.
#define ZORVIK_LIVE_BACKUPS_OF_1                                                           \
  "EXISTS (SELECT 1 FROM backup_jobs j WHERE j.schedule_id = $1 AND j.type = 'backup' "    \
  "AND j.status IN ('success', 'prune_failed') AND COALESCE(j.snapshot_id, '') <> '' "     \
  "AND j.pruned_at IS NULL)"
constexpr db::Sql kHasLiveBackups = "SELECT " ZORVIK_LIVE_BACKUPS_OF_1;
constexpr db::Sql kStoreRepoKey =
    "UPDATE backup_schedules SET repo_key_enc = $2, updated_at = $4 WHERE id = $1 "
    "AND ($3 OR NOT " ZORVIK_LIVE_BACKUPS_OF_1 ")";
// Every part of the statement sees the rows as they were before the delete.
constexpr db::Sql kDeleteUnlessLive =
    "WITH live AS (SELECT " ZORVIK_LIVE_BACKUPS_OF_1 " AS live), "
    "del AS (DELETE FROM backup_schedules WHERE id = $1 AND NOT (SELECT live FROM live) "
    "RETURNING 1) SELECT (SELECT count(*) FROM del), (SELECT live FROM live)";
#undef ZORVIK_LIVE_BACKUPS_OF_1

}  // namespace

// SELECT EXISTS returns exactly one row, even for an unknown schedule, so the first cell can be
// read without a test for an empty result; an unknown id gives false.
Result<bool> HasLiveBackups(db::Executor& db, uint64_t schedule_id) {
  auto rows = db.exec(kHasLiveBackups, {schedule_id});
  if (!rows) return fail(rows.error().wrap("read live backups of schedule " + num(schedule_id)));
  return rows->get<bool>(0, 0);
}

// With verified set, the key is stored whatever backups exist; otherwise only while the schedule
// has no live backup, since those were written with the password in use so far. The condition is
// part of the UPDATE, so no separate question is needed first. False means that no row changed:
// the schedule is gone, or live backups held it back.
Result<bool> StoreRepoKey(db::Executor& db, uint64_t schedule_id, std::string_view sealed,
                          bool verified, Time at) {
  auto r = db.exec(kStoreRepoKey, {schedule_id, std::string(sealed), verified, at});
  if (!r) return fail(r.error());
  return r->affected() > 0;
}

// Read the two fields together: deleted without live is a success, live without deleted means that
// backups held it back, and neither means that there was no such schedule. Both values come from
// one statement, so they describe the same state of the rows.
Result<ScheduleDeletion> DeleteScheduleWithoutLiveBackups(db::Executor& db, uint64_t schedule_id) {
  auto rows = db.exec(kDeleteUnlessLive, {schedule_id});
  if (!rows) return fail(rows.error());
  return ScheduleDeletion{.deleted = rows->get<int64_t>(0, 0) > 0, .live = rows->get<bool>(0, 1)};
}

// --- customers' targets --------------------------------------------------------

namespace {

constexpr size_t kMaxHost = 253;
constexpr size_t kMaxName = 255;  // bucket, access key, user, TLS mode
constexpr size_t kMaxPath = 1024;
constexpr size_t kMaxSecret = 1024;
constexpr size_t kMaxEndpoint = 2048;

// The message names the field and leaves out its value, so a refused password or key does not end
// up in an error text.
Status invalid(std::string_view field) {
  return fail("invalid " + std::string(field), ErrorKind::kInvalid);
}

bool is_ip_address(std::string_view s) {
  // inet_pton needs a text that ends in a zero byte, which a string_view does not promise, hence
  // the copy. The 16 bytes hold an IPv6 address, the larger of the two results.
  const std::string text(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool host_form(std::string_view host) { return text::IsHostName(host) || is_ip_address(host); }

bool path_form(std::string_view p) {
  if (p.size() > kMaxPath || text::has_control(p)) return false;
  // Walks the segments between slashes and refuses ".." only as a whole segment: "a/../b" fails,
  // "a..b" passes. The <= also visits the last segment: for "a/.." the steps are "a" at 0 and ".."
  // at 2, which is refused. An empty path has one empty segment and passes.
  for (size_t start = 0; start <= p.size();) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    if (p.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Stricter than path_form: two dots in a row are refused anywhere in the name. An empty bucket
// passes, as it means "not set". The cast is needed because isalnum is undefined for negative char
// values.
bool bucket_form(std::string_view b) {
  if (b.size() > kMaxName || b.find("..") != std::string_view::npos) return false;
  for (const char ch : b)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '_' && ch != '-')
      return false;
  return true;
}

// No control character and no blank: a login or key id.
bool token_form(std::string_view v, size_t max) {
  if (v.size() > max || text::has_control(v)) return false;
  return v.find(' ') == std::string_view::npos;
}

// Checks the characters and the length, not whether the mode is a known one; an empty mode passes
// and gets its default in resolveFTP.
bool tls_form(std::string_view v) {
  if (v.size() > kMaxName) return false;
  for (const char ch : v)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '-') return false;
  return true;
}

// The host of an http or https URL; nullopt for anything else.
std::optional<std::string> endpoint_host(std::string_view url) {
  if (url.size() > kMaxEndpoint || text::has_control(url)) return std::nullopt;
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::nullopt;
  // Lowercased first, so that "HTTPS" is accepted like "https".
  const std::string scheme = text::to_lower_ascii(u->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // host_address gives an IPv6 host without the square brackets it has in the URL.
  std::string host(u->host_address());
  if (host.empty()) return std::nullopt;
  const auto type = u->host_type();
  if (type == boost::urls::host_type::ipv4 || type == boost::urls::host_type::ipv6) return host;
  if (type != boost::urls::host_type::name || !text::IsHostName(host)) return std::nullopt;
  const auto path = u->encoded_path();
  if (!path_form(std::string_view(path.data(), path.size()))) return std::nullopt;
  return host;
}

}  // namespace

// Looks at the form alone and resolves no names; CheckBackupTargetHosts judges where a host leads.
// Empty fields pass, because a schedule may leave them to the panel-wide settings. The first field
// that fails is the one reported.
Status CheckBackupTargetForm(const BackupTargetFields& f) {
  if (!bucket_form(f.s3_bucket)) return invalid("s3_bucket");
  if (!path_form(f.s3_path)) return invalid("s3_path");
  if (!f.s3_endpoint.empty() && !endpoint_host(f.s3_endpoint)) return invalid("s3_endpoint");
  if (!token_form(f.s3_access_key, kMaxName)) return invalid("s3_access_key");
  // Secrets may contain blanks, so they do not go through token_form; control characters and
  // excess length are still refused.
  if (f.s3_secret_key.size() > kMaxSecret || text::has_control(f.s3_secret_key))
    return invalid("s3_secret_key");
  if (!f.ftp_host.empty() && (f.ftp_host.size() > kMaxHost || !host_form(f.ftp_host)))
    return invalid("ftp_host");
  if (!token_form(f.ftp_user, kMaxName)) return invalid("ftp_user");
  if (f.ftp_password.size() > kMaxSecret || text::has_control(f.ftp_password))
    return invalid("ftp_password");
  if (!path_form(f.ftp_path)) return invalid("ftp_path");
  if (!tls_form(f.ftp_tls)) return invalid("ftp_tls");
  return {};
}

Status CheckBackupTargetHosts(const BackupTargetFields& f, const URLGuard& guard) {
  // A name that does not resolve here passes unless the guard refuses it.
  const auto judged = [](Status st) -> Status {
    // Only a refusal by the guard is reworded, into one fixed text without the guard's own
    // details; success and other errors go through unchanged.
    if (st || st.error().kind() != ErrorKind::kForbidden) return st;
    return fail(std::string(kURLInternal), ErrorKind::kForbidden);
  };
  if (!f.s3_endpoint.empty())
    if (auto st = judged(ValidateExternalURL(f.s3_endpoint, guard)); !st) return st;
  if (!f.ftp_host.empty()) {
    const std::string host(f.ftp_host);
    const bool v6 = host.find(':') != std::string::npos;
    if (auto st = judged(ValidateExternalURL("http://" + (v6 ? "[" + host + "]" : host), guard)); !st)
      return st;
  }
  return {};
}

// The secret key and the FTP password are not handed over, so those two fields stay empty and
// pass. The builders call this before opening credentials, so a row stored with a bad form does
// not reach an agent.
Status CheckStoredTarget(const models::BackupSchedule& s) {
  const BackupTargetFields f{.s3_bucket = s.s3_bucket,
                             .s3_path = s.s3_path,
                             .s3_endpoint = s.s3_endpoint,
                             .s3_access_key = s.s3_access_key,
                             .ftp_host = s.ftp_host,
                             .ftp_user = s.ftp_user,
                             .ftp_path = s.ftp_path,
                             .ftp_tls = s.ftp_tls};
  return CheckBackupTargetForm(f);
}

// --- panel-wide settings ---------------------------------------------------------

std::string_view global(const BackupGlobals& g, std::string_view key) {
  // The view points into g, so it must not outlive the map. A missing key and an empty setting
  // look the same to the caller.
  auto it = g.find(key);
  return it == g.end() ? std::string_view() : std::string_view(it->second);
}

// A failed read gives an empty map, so the caller goes on with the schedule's own values as if no
// panel-wide ones were set.
BackupGlobals loadBackupGlobals(Settings& settings) {
  auto rows = settings.read_like("backup_%");
  if (!rows) {
    log::warn("backup settings could not be read; using none", {{"error", rows.error()}});
    return {};
  }
  return BackupGlobals(rows->begin(), rows->end());
}

// A remote default counts only if its main setting is there too: "ftp" with a blank host gives
// local, and so does an unknown or empty target.
std::string defaultBackupTarget(const BackupGlobals& g) {
  const std::string_view target = text::trim_space(global(g, "backup_default_target"));
  if (target == kTargetS3 && !text::trim_space(global(g, "backup_s3_bucket")).empty())
    return std::string(kTargetS3);
  if (target == kTargetFTP && !text::trim_space(global(g, "backup_ftp_host")).empty())
    return std::string(kTargetFTP);
  return std::string(kTargetLocal);
}

// --- target resolution ----------------------------------------------------------

S3Access resolveS3(const crypto::Key& key, const models::BackupSchedule& s,
                   const BackupGlobals& g) {
  S3Access a{s.s3_bucket, s.s3_path, s.s3_endpoint, s.s3_access_key, resolveS3SecretKey(key, s)};
  // For another target the schedule's own values are returned as they are, without panel-wide
  // ones. BuildScheduledRunRequest therefore asks for them only when the target is S3.
  if (s.target != kTargetS3) return a;
  // Fills a field only while it is empty, so the schedule's own value wins. The last argument
  // marks settings that are stored sealed, which holds for the access key as well as the secret
  // key.
  auto fill = [&](std::string& v, std::string_view setting, bool sealed) {
    if (!v.empty()) return;
    v = sealed ? decryptSetting(key, global(g, setting)) : std::string(global(g, setting));
  };
  fill(a.bucket, "backup_s3_bucket", false);
  fill(a.path, "backup_s3_path", false);
  fill(a.endpoint, "backup_s3_endpoint", false);
  fill(a.access_key, "backup_s3_access_key", true);
  fill(a.secret_key, "backup_s3_secret_key", true);
  return a;
}

FTPAccess resolveFTP(const crypto::Key& key, const models::BackupSchedule& s,
                     const BackupGlobals& g, CredSide side) {
  // A schedule with another target is where the sides differ most: the scheduler gets blank
  // fields, the request side the stored values with "explicit" as the default TLS mode. Panel-wide
  // settings are used in neither case.
  if (s.target != kTargetFTP) {
    // The scheduler sends nothing of a target it does not use.
    if (side == CredSide::kScheduler) return {};
    return {s.ftp_host,     s.ftp_port, s.ftp_user, resolveFTPPassword(key, s, side),
            s.ftp_path,     s.ftp_tls.empty() ? "explicit" : s.ftp_tls,
            s.ftp_no_check_cert};
  }
  auto first = [](std::string_view own, std::string_view panel) {
    return std::string(own.empty() ? panel : own);
  };
  FTPAccess a;
  const std::string_view panel_host = global(g, "backup_ftp_host");
  a.host = first(s.ftp_host, panel_host);
  // The scheduler does not look at backup_ftp_port: with no port stored and the setting at "2121"
  // it sends 0, while the request side sends 2121. A setting that is not a number counts as 0.
  if (side == CredSide::kScheduler) {
    a.port = s.ftp_port > 0 ? s.ftp_port : 0;
  } else {
    a.port = s.ftp_port != 0 ? s.ftp_port
                             : text::parse_int(global(g, "backup_ftp_port")).value_or(0);
  }
  a.user = first(s.ftp_user, global(g, "backup_ftp_user"));
  a.password = resolveFTPPassword(key, s, side);
  // The panel-wide password belongs to the panel-wide host only; host
  // names compare folded.
  if (a.password.empty() && (s.ftp_host.empty() || FoldName(s.ftp_host) == FoldName(panel_host)))
    a.password = decryptSetting(key, global(g, "backup_ftp_password"));
  a.path = first(s.ftp_path, global(g, "backup_ftp_path"));
  // Three steps: the schedule's mode, the panel-wide mode, then "explicit", so the result is not
  // empty.
  a.tls = first(s.ftp_tls, global(g, "backup_ftp_tls"));
  if (a.tls.empty()) a.tls = "explicit";
  // Either source can switch the certificate check off; a false in the schedule does not override
  // a panel-wide "true".
  a.no_check_cert = s.ftp_no_check_cert || global(g, "backup_ftp_no_check_cert") == "true";
  return a;
}

// --- agents ------------------------------------------------------------------

Result<std::shared_ptr<agent::Client>> agentForSchedule(db::Executor& db,
                                                        const agent::Resolver* resolver,
                                                        const models::BackupSchedule& s,
                                                        AgentUse use) {
  if (!resolver) return fail(no_agent(s));
  // A local repository lives on the machine itself: another agent would
  // read or write a different one.
  const bool remote = s.target == kTargetS3 || s.target == kTargetFTP;
  // Decides whether a panel or node schedule may fall back to another agent. Listing the snapshots
  // of a node schedule on S3 may go through another server when the node is down, since the
  // repository can be reached from there. A run or restore of the same schedule must fail, because
  // it concerns the files of that very machine.
  const bool own_machine = use == AgentUse::kRunOrRestore || !remote;
  if (is_panel(s)) {
    auto c = resolver->ForServer(1);
    if (c) return c;
    log::warn("agentForSchedule: panel host (server id=1) unreachable for panel backup",
              {{"error", c.error()}});
    if (own_machine) return fail(no_agent(s));
  }
  if (is_node(s)) {
    const uint64_t node = s.node_server_id.value_or(0);
    // Node id 0 means that none is stored, so the resolver is not asked for it and the schedule
    // goes on as if its node were unreachable.
    if (node != 0) {
      auto c = resolver->ForServer(node);
      if (c) return c;
      log::warn("agentForSchedule: node server unreachable",
                {{"server_id", node}, {"error", c.error()}});
    }
    if (own_machine) return fail(no_agent(s));
  }
  // From here the first agent that resolves is taken: the server of the subscription's first site,
  // then that of the customer's first site, and last the one with the role "web". A failed site
  // read gives 0 and so moves on to the next step.
  if (s.subscription_id != 0) {
    if (const uint64_t server = first_site_server(db, kFirstSiteServerOfSubscription, s.subscription_id);
        server != 0) {
      auto c = resolver->ForServer(server);
      if (c) return c;
      log::warn("failed to resolve agent for backup schedule",
                {{"error", c.error()}, {"server_id", server}});
    }
  }
  if (const uint64_t customer = customer_or_zero(s.customer_id); customer != 0) {
    if (const uint64_t server = first_site_server(db, kFirstSiteServerOfCustomer, customer);
        server != 0) {
      if (auto c = resolver->ForServer(server)) return c;
    }
  }
  if (auto c = resolver->ForRole("web")) return c;
  return fail(no_agent(s));
}

// Answers with the same rule as loadAgentForSchedule, so the server reported here is the one a run
// would choose at this moment. 0 means that none fits, while a failed query is an error.
Result<uint64_t> scheduledRunServer(db::Executor& db, const models::BackupSchedule& s) {
  auto chosen = chosen_server(db, s);
  if (!chosen) return fail(chosen.error());
  return *chosen ? (*chosen)->id : 0;
}

// The ids that get no server are absent from the map, so look them up with find; operator[] would
// add a 0 for them. An empty input returns without a query.
Result<std::map<uint64_t, uint64_t>> scheduledRunServers(db::Executor& db,
                                                         const std::vector<int64_t>& schedule_ids) {
  std::map<uint64_t, uint64_t> out;
  if (schedule_ids.empty()) return out;
  auto rows = db.exec(schedule_servers_sql(), {schedule_ids});
  if (!rows) return fail(rows.error().wrap("choose servers for schedules"));
  for (int i = 0; i < rows->size(); ++i) out[rows->get<uint64_t>(i, 0)] = rows->get<uint64_t>(i, 1);
  return out;
}

// Key 0 collects the running jobs whose schedule has no fitting server; leave it out when
// comparing real servers. Servers without running jobs have no entry.
Result<std::map<uint64_t, int64_t>> runningJobsPerServer(db::Executor& db) {
  auto rows = db.exec(running_per_server_sql());
  if (!rows) return fail(rows.error().wrap("count running backup jobs per server"));
  std::map<uint64_t, int64_t> out;
  for (int i = 0; i < rows->size(); ++i) out[rows->get<uint64_t>(i, 0)] = rows->get<int64_t>(i, 1);
  return out;
}

Result<std::shared_ptr<agent::Client>> loadAgentForSchedule(db::Executor& db,
                                                            const agent::Resolver& resolver,
                                                            const models::BackupSchedule& s) {
  auto chosen = chosen_server(db, s);
  if (!chosen) return fail(chosen.error());
  // For a customer's or server-wide schedule the rule falls back to whichever active server has
  // the lowest id, so an empty choice there means that no server is active. Panel and node
  // schedules have no such fallback, hence their own error.
  if (!*chosen) {
    if (is_panel(s) || is_node(s)) return fail(no_agent(s));
    return fail("no active agent server configured for this subscription", ErrorKind::kUnavailable);
  }
  const auto& v = **chosen;
  // The connection data came with the choice, so the client is made from that row without reading
  // the server again.
  return resolver.ClientFor(v.id, v.url, v.token, v.fingerprint);
}

Result<std::string> resolveCustomerUsername(db::Executor& db, uint64_t customer_id) {
  // Checked first so that an unknown customer is reported as not found and does not get a made-up
  // user name at the end; other read errors keep their own kind.
  if (auto c = db::find<models::Customer>(db, customer_id); !c) {
    if (db::is_not_found(c.error())) return fail("customer not found", ErrorKind::kNotFound);
    return fail(c.error().wrap("read the customer"));
  }
  // Unread, the first site is no "none": the repository would be another user's.
  auto rows = db.exec(kFirstSiteUserOfCustomer, {customer_id});
  if (!rows) return fail(rows.error().wrap("read the customer's first site"));
  if (!rows->empty()) return rows->get<std::string>(0, 0);
  // A customer without sites gets a name made from the id, so customer 7 becomes "web7".
  return "web" + num(customer_id);
}

// --- run requests ---------------------------------------------------------------

Result<agent::RunBackupRequest> BuildScheduledRunRequest(db::Executor& db, const crypto::Key& key,
                                                         std::string_view jwt_secret,
                                                         const models::BackupJob& job,
                                                         const models::BackupSchedule& s) {
  if (auto st = CheckStoredTarget(s); !st) return fail(st.error());
  auto settings = models::LoadBackupSettings(db);
  const BackupGlobals g(settings.begin(), settings.end());
  auto password = resolveResticPassword(key, jwt_secret, s);
  if (!password) return fail(password.error());

  agent::RunBackupRequest r;
  r.scope = s.scope;
  // The customer comes from the job here, while the password above was resolved from the schedule.
  r.customer_id = customer_or_zero(job.customer_id);
  r.retention = s.retention;
  r.target = s.target.empty() ? std::string(global(g, "backup_default_target")) : s.target;
  // The rules look at the resolved target.
  models::BackupSchedule resolved = s;
  // Both resolvers test this field. With an empty target in the schedule and "s3" as the
  // panel-wide default, passing s itself would make resolveS3 return before it filled in the
  // panel-wide bucket and keys.
  resolved.target = r.target;
  if (r.target == kTargetS3) {
    const S3Access s3 = resolveS3(key, resolved, g);
    r.s3_bucket = s3.bucket;
    r.s3_path = s3.path;
    r.s3_endpoint = s3.endpoint;
    r.s3_access_key = s3.access_key;
    r.s3_secret_key = s3.secret_key;
  }
  // Called for each target, because the scheduler's side gets blank fields back unless the target
  // is FTP; S3 has no such rule and needs the test above.
  const FTPAccess ftp = resolveFTP(key, resolved, g, CredSide::kScheduler);
  r.ftp_host = ftp.host;
  r.ftp_user = ftp.user;
  r.ftp_password = ftp.password;
  r.ftp_path = ftp.path;
  r.ftp_tls = ftp.tls;
  r.ftp_no_check_cert = ftp.no_check_cert;
  r.ftp_port = ftp.port;
  r.restic_password = *std::move(password);
  r.include_panel_state = is_panel(s);
  r.include_node_state = is_node(s);
  r.node_server_id = s.node_server_id.value_or(0);
  // A panel or node run is described by the flags set above and carries no lists of users,
  // databases or domains.
  if (is_panel(s) || is_node(s)) return r;

  // The subscription goes before the customer. With neither, the default stays and the lists cover
  // the whole panel, as a server-wide schedule needs.
  DataSet d;
  if (s.subscription_id != 0)
    d = {DataSet::By::kSubscription, s.subscription_id};
  else if (job.customer_id)
    d = {DataSet::By::kCustomer, *job.customer_id};
  const std::string_view scope = s.scope;
  // The "config" scope gets the first site's user but no list of users; "web" and "full" get both.
  // No sites leaves the user name empty without an error.
  if (scope_in(scope, {"web", "full", "config"})) {
    auto sites = db::list(db, dataset_query<models::Site>(d));
    if (!sites) return fail(sites.error().wrap("load sites"));
    if (!sites->empty()) r.linux_username = sites->front().linux_username;
    if (scope_in(scope, {"web", "full"})) {
      std::vector<std::string> users;
      for (const auto& site : *sites) users.push_back(site.linux_username);
      r.usernames = list_or_null(std::move(users));
    }
  }
  if (scope_in(scope, {"db", "full"})) {
    auto dbs = read_databases(db, d);
    if (!dbs) return fail(dbs.error().wrap("load databases"));
    r.databases = list_or_null(std::move(dbs->other));
    r.postgres_databases = list_or_null(std::move(dbs->postgres));
  }
  // One read serves three scopes: "mail" takes only the mail domains, "ssl" only those with a
  // certificate, and "full" takes both lists.
  if (scope_in(scope, {"mail", "ssl", "full"})) {
    auto domains = read_domains(db, d);
    if (!domains) return fail(domains.error().wrap("load domains"));
    if (scope != "ssl") r.mail_domains = list_or_null(std::move(domains->all));
    if (scope != "mail") r.ssl_domains = list_or_null(std::move(domains->ssl));
  }
  return r;
}

Result<BackupRunContent> BuildScheduleRunContent(db::Executor& db,
                                                 const models::BackupSchedule& s) {
  BackupRunContent c{.scope = s.scope};
  const ScheduleKind kind = KindOf(s);
  if (kind == ScheduleKind::kPanel || kind == ScheduleKind::kNode) return c;
  DataSet d;
  // A customer's schedule saves under a single user name, and its databases and domains are
  // selected by customer id. The name is copied into usernames before it is moved into
  // linux_username; the other order would copy an emptied text.
  if (kind == ScheduleKind::kCustomer) {
    auto user = resolveCustomerUsername(db, *s.customer_id);
    if (!user) return fail(user.error());
    c.usernames = std::vector<std::string>{*user};
    c.linux_username = *std::move(user);
    d = {DataSet::By::kCustomer, *s.customer_id};
  } else {
    auto sites = db::list(db, dataset_query<models::Site>(d));
    if (!sites) return fail(sites.error().wrap("read the sites"));
    std::vector<std::string> users;
    // The set finds repeated names while the vector keeps the order of the sites: users a, b, a
    // give a, b. Empty names are left out.
    std::set<std::string> seen;
    for (const auto& site : *sites)
      if (!site.linux_username.empty() && seen.insert(site.linux_username).second)
        users.push_back(site.linux_username);
    c.usernames = list_or_null(std::move(users));
  }
  const std::string_view scope = s.scope;
  if (scope_in(scope, {"full", "db"})) {
    auto dbs = read_databases(db, d);
    if (!dbs) return fail(dbs.error().wrap("read the databases"));
    c.databases = list_or_null(std::move(dbs->other));
    c.postgres_databases = list_or_null(std::move(dbs->postgres));
  }
  // Fills both domain lists for each of these scopes and leaves it to the scope in the request to
  // tell them apart, whereas BuildScheduledRunRequest sends only the matching list.
  if (scope_in(scope, {"full", "mail", "ssl"})) {
    auto domains = read_domains(db, d);
    if (!domains) return fail(domains.error().wrap("read the domains"));
    c.mail_domains = list_or_null(std::move(domains->all));
    c.ssl_domains = list_or_null(std::move(domains->ssl));
  }
  return c;
}

Result<BackupRunContent> BuildSiteBackupContent(db::Executor& db, const models::Site& site,
                                                bool files, bool databases) {
  // Files and databases together give "site", files alone "web" and databases alone "db". Set at
  // least one flag: with neither, the scope is "db" but the function returns before it reads a
  // database.
  BackupRunContent c{.scope = files && databases ? "site" : files ? "web" : "db"};
  c.usernames = std::vector<std::string>{site.linux_username};
  c.linux_username = site.linux_username;
  if (!databases) return c;
  // Databases are selected by subscription, or by customer when the site has none (id 0), so the
  // list can include databases used by other sites of the same owner.
  const DataSet d = site.subscription_id != 0
                        ? DataSet{DataSet::By::kSubscription, site.subscription_id}
                        : DataSet{DataSet::By::kCustomer, site.customer_id};
  auto dbs = read_databases(db, d);
  if (!dbs) return fail(dbs.error().wrap("read the databases"));
  c.databases = list_or_null(std::move(dbs->other));
  c.postgres_databases = list_or_null(std::move(dbs->postgres));
  return c;
}

Result<agent::RunBackupRequest> BuildRunIntoScheduleRequest(Settings& settings,
                                                            const crypto::Key& key,
                                                            std::string_view jwt_secret,
                                                            const models::BackupSchedule& s,
                                                            BackupRunContent content) {
  // Takes content from BuildScheduleRunContent or BuildSiteBackupContent and adds the schedule's
  // repository, so a single site can be saved into an existing schedule's repository. The content
  // is moved from, so the caller's scope and lists end up in the request.
  if (auto st = CheckStoredTarget(s); !st) return fail(st.error());
  auto password = resticPassword(key, jwt_secret, s);
  if (!password) return fail(password.error());
  const BackupGlobals g = globals_for(settings, s);
  agent::RunBackupRequest r;
  r.scope = std::move(content.scope);
  r.usernames = std::move(content.usernames);
  r.databases = std::move(content.databases);
  r.postgres_databases = std::move(content.postgres_databases);
  r.mail_domains = std::move(content.mail_domains);
  r.ssl_domains = std::move(content.ssl_domains);
  r.linux_username = std::move(content.linux_username);
  r.retention = s.retention;
  fill_request_repository(r, s, resolveS3(key, s, g), resolveFTP(key, s, g), *std::move(password));
  // Stored as it is, whatever the target: backup_ftp_port does not apply.
  r.ftp_port = s.ftp_port;
  return r;
}

Result<agent::RunBackupResponse> doBackup(db::Executor& db, const agent::Resolver& resolver,
                                          const crypto::Key& key, std::string_view jwt_secret,
                                          const models::BackupJob& job, const CallContext& ctx,
                                          const agent::BackupTokenCallback& on_token,
                                          ScheduledRunOptions options) {
  // Read again when the run starts, so changes made to the schedule since the job was created take
  // effect.
  auto s = db::find<models::BackupSchedule>(db, job.schedule_id);
  if (!s) return fail(s.error().wrap("load schedule"));
  // The agent is chosen before the request is built, so a run without a server ends before
  // passwords are opened.
  auto client = loadAgentForSchedule(db, resolver, *s);
  if (!client) return fail(client.error());
  auto req = BuildScheduledRunRequest(db, key, jwt_secret, job, *s);
  if (!req) return fail(req.error());
  const bool own_state = is_panel(*s) || is_node(*s);
  // The deadline limits the whole wait for the agent's job and options.poll is handed on with it;
  // own_state affects nothing but the wording of the error below.
  auto result = agent::RunBackupAsync(**client, ctx.limited(options.deadline), *req, on_token,
                                      options.poll);
  if (!result)
    return fail(result.error().wrap(own_state ? "agent RunBackup (panel)" : "agent RunBackup"));
  return result;
}

// --- snapshot requests -----------------------------------------------------------

Result<agent::BackupSnapshotsRequest> RepositoryAccessFor(Settings& settings,
                                                          const crypto::Key& key,
                                                          std::string_view jwt_secret,
                                                          const models::BackupSchedule& s) {
  if (auto st = CheckStoredTarget(s); !st) return fail(st.error());
  auto password = resticPassword(key, jwt_secret, s);
  if (!password) return fail(password.error());
  const BackupGlobals g = globals_for(settings, s);
  agent::BackupSnapshotsRequest r;
  const FTPAccess ftp = resolveFTP(key, s, g);
  fill_request_repository(r, s, resolveS3(key, s, g), ftp, *std::move(password));
  // The resolved port, which may come from backup_ftp_port; BuildRunIntoScheduleRequest sends the
  // stored one instead.
  r.ftp_port = ftp.port;
  return r;
}

// Starts from a finished repository request, so the password and the credentials are resolved once
// and can serve several browse calls.
agent::BackupBrowseRequest BrowseRequestFor(const agent::BackupSnapshotsRequest& repo,
                                            std::string snapshot_id, std::string path) {
  agent::BackupBrowseRequest r;
  r.snapshot_id = std::move(snapshot_id);
  r.path = std::move(path);
  copy_repository(r, repo);
  return r;
}

// Sets the repository fields only; the rest keep their defaults and are for the caller to fill
// before sending.
agent::BackupRestoreRequest RestoreRequestFor(const agent::BackupSnapshotsRequest& repo) {
  agent::BackupRestoreRequest r;
  copy_repository(r, repo);
  return r;
}

Result<SnapshotsRequestWithOwner> BuildSnapshotsRequest(db::Executor& db, Settings& settings,
                                                        const crypto::Key& key,
                                                        std::string_view jwt_secret,
                                                        const models::BackupSchedule& s) {
  // "server" stays the owner of a schedule without a customer. With one, the first site's user is
  // the owner, and a customer without sites is an error here, while resolveCustomerUsername would
  // make up a name.
  std::string owner = "server";
  if (s.customer_id) {
    const uint64_t id = *s.customer_id;
    auto customer = db::find<models::Customer>(db, id);
    if (!customer) return fail(customer.error().wrap("load customer " + num(id)));
    auto rows = db.exec(kFirstSiteUserOfCustomer, {id});
    if (!rows) return fail(rows.error().wrap("load site of customer " + num(id)));
    if (rows->empty()) return fail("no site for customer " + num(id), ErrorKind::kNotFound);
    owner = rows->get<std::string>(0, 0);
  }
  // RepositoryAccessFor makes the same check, but its errors come back wrapped as "restic
  // password"; checking here first keeps the message about the wrong field plain.
  if (auto st = CheckStoredTarget(s); !st) return fail(st.error());
  auto repo = RepositoryAccessFor(settings, key, jwt_secret, s);
  if (!repo) return fail(repo.error().wrap("restic password"));
  return SnapshotsRequestWithOwner{*std::move(repo), std::move(owner)};
}

BackupCredFunc MakeBackupCredFunc(std::shared_ptr<db::Executor> db,
                                  std::shared_ptr<Settings> settings, crypto::Key key,
                                  std::string jwt_secret) {
  // The function owns its shared pointers, the key and the secret, so it can be kept and called
  // after the maker has returned. Each call reads the settings and rows anew, so later changes are
  // seen, but the key and the secret stay as they were when it was made.
  return [db = std::move(db), settings = std::move(settings), key = std::move(key),
          jwt = std::move(jwt_secret)](const models::BackupSchedule& s) {
    return BuildSnapshotsRequest(*db, *settings, key, jwt, s);
  };
}

}  // namespace zorvik::services
