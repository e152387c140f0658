// A run of an import job: the source plugin's info, the target site and
// its database, the package pulled through the guarded client into a
// temporary file, the agent's import from that file, and the registry row.
// Every step reports into the job row; nothing reaches an HTTP answer.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "agent/wordpress_endpoints.h"
#include "base/call_context.h"
#include "base/text.h"
#include "crypto/random.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/cms/auto_db.h"
#include "handlers/cms/toolkit.h"
#include "handlers/cms/wordpress_handler.h"
#include "handlers/cms/wp_import_handler.h"
#include "handlers/common/answer.h"
#include "handlers/common/object_scope.h"
#include "json/json.h"
#include "log/log.h"
#include "models/domains.h"
#include "models/servers.h"
#include "models/sites.h"
#include "services/dns/domain_names.h"
#include "services/services.h"
#include "services/settings/settings.h"

namespace zorvik::handlers {

namespace {

using models::Site;
using models::WordPressInstallation;
using models::WPImportJob;

// Bytes kept of an info answer; sourceInfo breaks the transfer off at the first byte beyond them.
constexpr size_t kInfoLimit = 1 << 20;
// Bytes kept of a refused package request, which end up in the job's error text.
constexpr size_t kErrorBodyLimit = 4096;
constexpr int64_t kMiB = int64_t(1) << 20;
// The free space is looked at again after this much was written.
constexpr uint64_t kSpaceCheckEvery = 8 * uint64_t(kMiB);

constexpr db::Sql kJobByID = "SELECT * FROM wp_import_jobs WHERE id = $1";
constexpr db::Sql kSetSizes =
    "UPDATE wp_import_jobs SET db_bytes = $2, files_bytes = $3, updated_at = now() WHERE id = $1";
constexpr db::Sql kSetJobSite =
    "UPDATE wp_import_jobs SET site_id = $2, updated_at = now() WHERE id = $1";
// Status, progress and installation change in one statement, so a reader of the row never finds
// this run done without its installation.
constexpr db::Sql kJobDone =
    "UPDATE wp_import_jobs SET status = 'done', progress = 100, message = 'Import abgeschlossen', "
    "wp_installation_id = $2, updated_at = now() WHERE id = $1";
// The job's own customer: a site that changed hands since the start is no
// target any more.
constexpr db::Sql kTargetSite = "SELECT * FROM sites WHERE id = $1 AND customer_id = $2";
// The parameter must come in folded already: a stored "Example.COM." is compared as "example.com",
// so a capital or a final dot in $1 would never match.
constexpr db::Sql kDomainTaken =
    "SELECT count(*) FROM domains WHERE lower(rtrim(name, '.')) = $1";
constexpr db::Sql kSubscriptionServer = "SELECT server_id FROM subscriptions WHERE id = $1";
constexpr db::Sql kFirstActiveServer =
    "SELECT id FROM servers WHERE active = true ORDER BY id LIMIT 1";
constexpr db::Sql kUsernameTaken = "SELECT count(*) FROM sites WHERE linux_username = $1";
// Staging copies are left out, so an import never takes over the row of one. Among several rows
// the lowest id wins, which keeps the choice the same from run to run.
constexpr db::Sql kInstallAtPath =
    "SELECT * FROM wordpress_installations WHERE site_id = $1 AND wp_path = $2 "
    "AND staging_of_id IS NULL ORDER BY id LIMIT 1";

constexpr std::string_view kUploadName = "zorvik-package.zip";
constexpr std::string_view kEmptyVersion =
    "Import unvollständig — WordPress ließ sich auf dem Ziel nicht lesen. Die Ziel-Website ist "
    "vermutlich nicht sauber provisioniert (Linux-Benutzer/Webroot fehlt). Bitte eine frisch über "
    "'Neue Website' angelegte Website als Ziel verwenden.";

constexpr AutoDBLogs kImportDBLogs{
    .lookup_failed = "wp-import: database name check failed",
    .password_failed = "wp-import: database password generation failed",
    .agent_failed = "wp-import: agent database create failed",
    .encrypt_failed = "wp-import: database password encryption failed",
    .provisioned = "wp-import: database provisioned",
    .insert_failed = "wp-import: database record failed",
    .rollback_failed = "wp-import: database rollback failed",
};

// Belongs directly after the failing system call, as any later call may change errno.
std::string errnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Every occurrence of secret in text, masked.
std::string masked(std::string text, std::string_view secret) {
  // An empty secret would match at every position and the loop below would not end. The case does
  // occur: the database password is empty until the database has been made.
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "***");
  return text;
}

}  // namespace

// The package file of one run: closed and removed when the run ends,
// whatever way it ends.
class PackageFile {
 public:
  // The descriptor and the path have separate lives: create sets both, close gives up the
  // descriptor and keeps the path, open gets a new descriptor for reading, and discard clears
  // both. Copies are ruled out because two owners would close the same descriptor and unlink the
  // same file.
  PackageFile() = default;
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  ~PackageFile() { discard(); }

  // A new file "zorvik-wp-import-<random>.zip" of the temporary
  // directory, for the owner only.
  Status create() {
    std::error_code ec;
    const auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) return fail("temporäres Verzeichnis: " + ec.message());
    std::string tmpl = (dir / "zorvik-wp-import-XXXXXX.zip").string();
    // The 4 is the length of ".zip", which mkstemps must skip to find the six X before it. It
    // fills them in place, so tmpl holds the real name afterwards.
    fd_ = ::mkstemps(tmpl.data(), 4);
    if (fd_ < 0) return fail(errnoText("temporäre Datei anlegen"));
    // Set only after success, so created() stays false when no file was made and discard has
    // nothing to unlink.
    path_ = std::move(tmpl);
    return {};
  }
  Status write(std::string_view bytes) {
    // One write may take less than it was offered, so the rest is offered again: if 10000 of 16384
    // bytes are taken, the next round starts with the remaining 6384. A call interrupted by a
    // signal is repeated with the same bytes.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(errnoText("Paket schreiben"));
      bytes.remove_prefix(size_t(n));
    }
    return {};
  }
  Status close() {
    // The member is reset before the system call, so a failed close is not tried again by discard,
    // when the number might already belong to another file. The result matters here, since a file
    // system may report a late write error only at this point.
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return fail(errnoText("Paket schließen"));
    return {};
  }
  Status open() {
    // The new descriptor starts at byte 0, which is where the upload has to begin. Call close
    // first: fd_ is overwritten here, and the writing descriptor would be lost.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return fail(errnoText(path_));
    return {};
  }
  // Reads from the open file, for the agent's upload.
  agent::BodySource source() {
    // Captures this, so the PackageFile must stay alive and open for as long as the source is
    // read. A result of 0 means the end of the file.
    return [this](char* buf, size_t cap) -> Result<size_t> {
      for (;;) {
        const ssize_t n = ::read(fd_, buf, cap);
        if (n >= 0) return size_t(n);
        if (errno != EINTR) return fail(errnoText("Paket lesen"));
      }
    };
  }
  void discard() {
    // Can be called in every state and more than once: both members are reset, so after an
    // explicit discard the destructor finds nothing left to do.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (path_.empty()) return;
    // A file that is already gone is what was wanted, so only other errors are logged.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
      log::warn("wp-import: package file not removed", {{"path", path_}, {"error", std::strerror(errno)}});
    path_.clear();
  }
  bool created() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

namespace {

// What the panel host may spend on one package: the largest one and the
// free space that must stay in the temporary directory.
struct PackageLimits {
  int64_t max_mb = 0;
  int64_t reserve_mb = 0;
  // Both factors are 64 bits wide before they are multiplied: the default of 20480 MB makes
  // 21474836480 bytes, which 32 bits could not hold.
  uint64_t max_bytes() const { return uint64_t(max_mb) * uint64_t(kMiB); }
  uint64_t reserve_bytes() const { return uint64_t(reserve_mb) * uint64_t(kMiB); }
};

// Free bytes of the temporary directory; nullopt when it cannot be read.
std::optional<uint64_t> freeTempBytes() {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::nullopt;
  const auto info = std::filesystem::space(dir, ec);
  if (ec) return std::nullopt;
  // The space an unprivileged process may use, which can be less than the free space where the
  // file system keeps a reserve.
  return uint64_t(info.available);
}

std::string tooLarge(const PackageLimits& l) {
  return "das Paket ist größer als das Maximum von " + std::to_string(l.max_mb) + " MB";
}
std::string tooLittleSpace(const PackageLimits& l) {
  return "zu wenig freier Speicher im temporären Verzeichnis (mindestens " +
         std::to_string(l.reserve_mb) + " MB müssen frei bleiben)";
}

// The address the source site reports as its own, where it may stand in
// the agent's search-and-replace: an http(s) URL with no control
// character.
bool usableOldURL(std::string_view url) {
  return !text::has_control(url) && isSourceURLForm(url);
}

}  // namespace

// --- requests to the plugin ------------------------------------------------

Result<std::string> WPImportHandler::sourceRequestURL(std::string_view action,
                                                      const WPImportJob& job,
                                                      bool with_token) const {
  // Takes absolute URIs only; an address without a scheme fails here, before any request is made.
  auto parsed = boost::urls::parse_uri(job.source_url);
  if (!parsed) return fail("ungültige Quell-URL: " + parsed.error().message(), ErrorKind::kInvalid);
  boost::urls::url u(*parsed);
  // set encodes the value, replaces a parameter of the same name and leaves the others alone: a
  // source URL ending in "?lang=de" becomes "?lang=de&zorvik_migrate=info" for the info request.
  u.params().set("zorvik_migrate", action);
  if (with_token) u.params().set("token", jobSecret(job));
  return std::string(u.buffer());
}

Result<sourceInfoResponse> WPImportHandler::sourceInfo(const CallContext& ctx,
                                                       const WPImportJob& job) {
  // Both live outside the lambda because the sink fills them while decoding happens after the last
  // attempt. Each attempt resets them, so the body of a 401 is never put in front of the real
  // answer.
  std::string body;
  bool cut = false;
  const services::SafeExternalClient::Headers headers = {
      {"Authorization", "Bearer " + jobSecret(job)}};
  const auto fetch = [&](bool with_token) -> Result<long> {
    auto url = sourceRequestURL("info", job, with_token);
    if (!url) return fail(url.error());
    body.clear();
    cut = false;
    auto status = pull_->Download(ctx, *url, headers, [&](long, std::string_view piece) -> Status {
      // Never negative, as no more than the room is appended. With 1048000 bytes held, a piece of
      // 1000 adds its first 576 and ends the transfer.
      const size_t room = kInfoLimit - body.size();
      body.append(piece.substr(0, room));
      if (piece.size() > room) {
        // Enough read: what is cut fails to decode.
        cut = true;
        return fail("info answer too long");
      }
      return {};
    });
    if (status) return *status;
    // The sink's own stop comes back as a failed download. Reporting it as 200 sends the shortened
    // body on to the decoder, so the job shows an unreadable answer and not a transfer error.
    if (cut) return 200L;
    return fail(status.error());
  };
  // The secret stays out of the source's access logs unless its host
  // dropped the header: only then does it go once in the query.
  auto code = fetch(false);
  // At most one repeat, and only for a 401; other codes and transfer errors are reported as they
  // are.
  if (code && *code == 401) code = fetch(true);
  if (!code) return fail(code.error());
  if (*code != 200) return fail("HTTP " + std::to_string(*code));
  auto info = json::bind<sourceInfoResponse>(body);
  if (!info) return fail("antwort nicht lesbar: " + info.error().message());
  return info;
}

Result<std::string> WPImportHandler::pullPackage(const CallContext& ctx, const WPImportJob& job,
                                                 PackageFile& file) {
  PackageLimits limits;
  // Without the settings service the same defaults apply as for a setting that is not there: at
  // most 20480 MB for a package, 2048 MB to stay free.
  limits.max_mb = svc_->settings ? svc_->settings->panelSettingInt("wp_import_max_package_mb", 20480)
                                 : 20480;
  limits.reserve_mb =
      svc_->settings ? svc_->settings->panelSettingInt("wp_import_min_free_mb", 2048) : 2048;
  // Megabytes beyond what fits in bytes mean "no practical bound".
  limits.max_mb = std::min<int64_t>(limits.max_mb, INT64_MAX / kMiB);
  // With both values capped at 8796093022207 MB, the products in max_bytes and reserve_bytes stay
  // below 2^63. The sum of a length and the reserve then still fits in 64 unsigned bits.
  limits.reserve_mb = std::min<int64_t>(limits.reserve_mb, INT64_MAX / kMiB);

  std::string error_body;
  bool error_cut = false;
  long error_status = 0;
  uint64_t written = 0;
  uint64_t since_check = 0;
  // Free space that cannot be read does not stop the pull; a disk that is really full still shows
  // up as a write error.
  const auto enough_space = [&](uint64_t more) {
    auto free = freeTempBytes();
    return !free || *free >= more + limits.reserve_bytes();
  };
  // Runs ahead of the body, so a package announced as too large is turned down before a file
  // exists. A negative length means the size is unknown: only the reserve is checked then, and the
  // sink has to enforce the maximum.
  const auto head = [&](long status, int64_t length) -> Status {
    if (status != 200) return {};
    if (length >= 0 && uint64_t(length) > limits.max_bytes()) return fail(tooLarge(limits));
    if (!enough_space(length > 0 ? uint64_t(length) : 0)) return fail(tooLittleSpace(limits));
    return file.create();
  };
  // Takes two kinds of body: that of a refusal is kept as text up to its limit, that of a 200 goes
  // to the file that head has created.
  const auto sink = [&](long status, std::string_view piece) -> Status {
    if (status != 200) {
      // Kept here because a stop by the sink turns the whole download into an error, and the
      // status would be lost with it.
      error_status = status;
      const size_t room = kErrorBodyLimit - error_body.size();
      error_body.append(piece.substr(0, room));
      if (piece.size() > room) {
        error_cut = true;
        return fail("error body cut");
      }
      return {};
    }
    // Counted before the write, so a piece that would cross the maximum never reaches the disk.
    // This also holds for a source that announced no length or a wrong one.
    written += piece.size();
    since_check += piece.size();
    if (written > limits.max_bytes()) return fail(tooLarge(limits));
    if (since_check >= kSpaceCheckEvery) {
      // Other writers may use up the same directory meanwhile, so the announced length alone is
      // not enough. The bytes already written are gone from the free space, hence the 0: only the
      // reserve must still be there.
      since_check = 0;
      if (!enough_space(0)) return fail(tooLittleSpace(limits));
    }
    return file.write(piece);
  };
  const services::SafeExternalClient::Headers headers = {
      {"Authorization", "Bearer " + jobSecret(job)}};
  const auto fetch = [&](bool with_token) -> Result<long> {
    auto url = sourceRequestURL("package", job, with_token);
    if (!url) return fail(url.error());
    error_body.clear();
    error_cut = false;
    error_status = 0;
    return pull_->Download(ctx, *url, headers, sink, head);
  };
  // As for the info: the query's secret only for a host that dropped the
  // header. A refusal never reaches the head, so no file is made for it.
  auto status = fetch(false);
  // A 401 shows up in two ways: as a plain status when its body was short, or as a failed download
  // with error_cut set when the body ran past the limit. Both lead to the one repeat with the
  // token in the query.
  if ((status && *status == 401) || (!status && error_cut && error_status == 401))
    status = fetch(true);
  // A failure without a cut is a real one: transfer, limit, space or file. Part of the package may
  // be on disk by then, so the file is removed at once.
  if (!status && !error_cut) {
    file.discard();
    return fail(status.error());
  }
  // The 0 stands for a download that was cut; its message takes error_status instead.
  const long code = status ? *status : 0;
  if (error_cut || code != 200) {
    file.discard();
    return fail("HTTP " + std::to_string(error_cut ? error_status : code) + ": " +
                std::string(text::trim_space(error_body)));
  }
  // An empty answer never reached the head.
  if (!file.created())
    if (auto st = file.create(); !st) return fail(st.error());
  // The descriptor so far was for writing, and runImport opens the file anew for the upload.
  // Closing here also brings up late write errors before an incomplete package could be sent.
  if (auto st = file.close(); !st) {
    file.discard();
    return fail(st.error());
  }
  log::info("wp-import: package stored", {{"job", job.id}, {"path", file.path()}, {"bytes", written}});
  return file.path();
}

// --- the target --------------------------------------------------------------

Result<std::string> WPImportHandler::newSiteUsername(uint64_t customer_id) {
  // Four characters out of 36 give 1679616 names per customer, so ten attempts are plenty as long
  // as few of them are used. For customer 17 a name looks like "web_17_k3x9".
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string name = "web_" + std::to_string(customer_id) + "_";
    for (int i = 0; i < 4; ++i) {
      auto at = crypto::RandomIndex(kAlphabet.size());
      if (!at) return fail(at.error());
      name += kAlphabet[*at];
    }
    auto n = db_->exec(kUsernameTaken, {name});
    if (!n || n->empty() || n->get<int64_t>(0, 0) == 0) return name;
  }
  return fail("konnte keinen eindeutigen Linux-Benutzernamen erzeugen");
}

Result<Site> WPImportHandler::provisionNewSite(const CallContext& ctx, const WPImportJob& job) {
  // Checked before the agent is asked for anything, so a domain in use leaves nothing to undo.
  if (auto n = db_->exec(kDomainTaken, {services::FoldName(job.new_domain)});
      n && !n->empty() && n->get<int64_t>(0, 0) > 0)
    return fail("die Domain " + job.new_domain + " ist bereits vergeben");

  // 0 means no server yet: a subscription without one, or whose row is not found, falls back to
  // the active server with the lowest id.
  uint64_t server_id = 0;
  if (auto sub = db_->exec(kSubscriptionServer, {job.subscription_id});
      sub && !sub->empty() && !sub->is_null(0, 0))
    server_id = sub->get<uint64_t>(0, 0);
  if (server_id == 0) {
    auto first = db_->exec(kFirstActiveServer);
    if (!first || first->empty()) return fail("kein aktiver Server verfügbar");
    server_id = first->get<uint64_t>(0, 0);
  }

  auto username = newSiteUsername(job.customer_id);
  if (!username) return fail(username.error());
  auto agent = svc_->resolver ? serverAgent(*svc_->resolver, server_id)
                              : Result<std::shared_ptr<agent::Client>>(fail("no resolver"));
  if (!agent) return fail("agent nicht erreichbar: " + agent.error().message());

  // The agent goes first and the record second, so a refusal by the agent leaves no row for a site
  // that does not exist on the server.
  if (auto st = agent::CreateSite(**agent, ctx,
                                  {.username = *username,
                                   .domain = job.new_domain,
                                   .document_root = "public_html",
                                   .php_version = "8.2",
                                   .php_handler = "fpm"});
      !st)
    return fail("die Website konnte nicht angelegt werden: " + st.error().message());

  Site site{.subscription_id = job.subscription_id,
            .customer_id = job.customer_id,
            .server_id = server_id,
            .linux_username = *username,
            .domain = job.new_domain,
            .document_root = "public_html",
            .php_version = "8.2",
            .php_handler = "fpm",
            .active = true};
  // The undo for that order: without a row the panel would not know the new site, so it is deleted
  // on the server again. If that fails too, the user name in the log is what is left to find it
  // by.
  if (auto st = db::insert(*db_, site); !st) {
    if (auto undo = agent::DeleteSite(**agent, ctx, *username); !undo)
      log::warn("wp-import: site rollback failed", {{"user", *username}, {"error", undo.error()}});
    return fail("der Site-Datensatz konnte nicht angelegt werden: " + st.error().message());
  }

  models::Domain domain{.subscription_id = job.subscription_id,
                        .customer_id = job.customer_id,
                        .site_id = site.id,
                        .name = job.new_domain,
                        .status = "active"};
  // Only logged: the site exists on the server and in its table by now, and the import needs no
  // domain record to go on.
  if (auto st = db::insert(*db_, domain); !st)
    log::warn("wp-import: primary domain record failed",
              {{"domain", job.new_domain}, {"error", st.error()}});
  // Ties the job to its new site even if a later step fails. The job object in memory keeps its
  // old site_id, so the run works with the returned site.
  best_effort("wp-import", db_->exec(kSetJobSite, {job.id, site.id}), "site write",
              {{"job", job.id}});
  return site;
}

Result<Site> WPImportHandler::resolveTarget(const CallContext& ctx, const WPImportJob& job) {
  // Only "existing" gets past these checks; an unknown mode is an error and does not fall back to
  // creating a site.
  if (job.target_mode == "new") return provisionNewSite(ctx, job);
  if (job.target_mode != "existing") return fail("unbekannter Ziel-Modus");
  if (!job.site_id || *job.site_id == 0) return fail("die Ziel-Website fehlt");
  // The customer is part of the query, so a site of somebody else gives the same "not found" as a
  // missing one.
  auto rows = db::query<Site>(*db_, kTargetSite, {*job.site_id, job.customer_id});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail("die Ziel-Website wurde nicht gefunden");
  return std::move(rows->front());
}

Result<AutoDB> WPImportHandler::provisionImportDB(const CallContext& ctx,
                                                  const agent::Client& agent, const Site& site) {
  auto made = provisionAutoDB(*db_, *svc_->locks, agent, ctx, site, kWordPressKind.db_infix,
                              enc_key_, kImportDBLogs);
  if (made) return std::move(*made);
  // The details go to the log for every kind of failure; the job gets a fixed text when the names
  // ran out and the underlying error otherwise.
  logAutoDBFailure(made.error());
  if (made.error().kind == AutoDBFailure::kNoFreeName)
    return fail("keine freien Datenbank-Namen verfügbar");
  return fail(made.error().error);
}

Result<uint64_t> WPImportHandler::registerInstallation(const WPImportJob& job, const Site& site,
                                                       const agent::WPMigrateResult& imported,
                                                       const std::string& new_url,
                                                       std::string_view db_name) {
  // Site and path identify an installation, so importing to the same place again updates its row
  // and does not add a second one.
  auto rows = db::query<WordPressInstallation>(*db_, kInstallAtPath, {site.id, job.wp_path});
  if (!rows) return fail(rows.error());
  if (rows->empty()) {
    WordPressInstallation row{.site_id = site.id,
                              .subscription_id = site.subscription_id,
                              .customer_id = site.customer_id,
                              .wp_path = job.wp_path,
                              .wp_version = imported.wp_version,
                              .site_title = imported.site_title,
                              .site_url = new_url,
                              .admin_user = "imported",
                              .admin_email = "",
                              .status = "active",
                              .migrated_from = job.source_url,
                              .db_name = std::string(db_name)};
    if (auto st = db::insert(*db_, row); !st) return fail(st.error());
    log::info("wp-import: installation registered",
              {{"install", row.id}, {"site", site.id}, {"db_name", db_name}});
    return row.id;
  }
  const uint64_t id = rows->front().id;
  // admin_user and admin_email are not in the list and keep their values; a new row starts with
  // "imported" and an empty address instead.
  auto n = db::update_id<WordPressInstallation>(
      *db_, id,
      {{&WordPressInstallation::subscription_id, site.subscription_id},
       {&WordPressInstallation::customer_id, site.customer_id},
       {&WordPressInstallation::wp_version, imported.wp_version},
       {&WordPressInstallation::site_title, imported.site_title},
       {&WordPressInstallation::site_url, new_url},
       {&WordPressInstallation::status, std::string("active")},
       {&WordPressInstallation::migrated_from, job.source_url},
       {&WordPressInstallation::db_name, std::string(db_name)}});
  if (!n) return fail(n.error());
  log::info("wp-import: installation registered",
            {{"install", id}, {"site", site.id}, {"db_name", db_name}});
  return id;
}

// --- the run -------------------------------------------------------------------

void WPImportHandler::runImport(const CallContext& ctx, uint64_t id) {
  // The job passes through info, target, database, package, agent import and registration in this
  // order. The first step that fails ends the run through failed, which writes the reason into the
  // job row. What earlier steps have set up, such as a new site or its database, is not taken back
  // here; the package file goes with its object.
  auto rows = db::query<WPImportJob>(*db_, kJobByID, {id});
  if (!rows) {
    log::error("wp-import: job lookup failed", {{"job", id}, {"error", rows.error()}});
    return;
  }
  if (rows->empty()) return;  // deleted meanwhile
  // A reference into rows, which therefore has to live until the end of the run.
  const WPImportJob& job = rows->front();
  // No text of a run carries the secret, whatever a peer echoed.
  const std::string secret = jobSecret(job);
  std::string db_password;
  // db_password is captured by reference: empty at first, filled once the database exists, so
  // later messages are masked for it as well.
  const auto failed = [&](std::string text) {
    failJob(id, masked(masked(std::move(text), secret), db_password));
  };
  if (text::trim_space(job.source_url).empty())
    return failed("Keine Quell-URL — Kopplung unvollständig");

  auto info = sourceInfo(ctx, job);
  if (!info)
    return failed("Quelle nicht erreichbar / Plugin nicht bereit: " + info.error().message());
  best_effort("wp-import", db_->exec(kSetSizes, {id, info->db_bytes, info->files_bytes}),
              "size write", {{"job", id}});
  // The address the source gives for itself is preferred, since that is what the import has to
  // search for; the one entered for the job stands in when it reports none.
  const std::string old_url = info->home_url.empty() ? job.source_url : info->home_url;
  // Both reach the agent's import, which writes them into the site.
  if (!usableOldURL(old_url)) return failed("Quelle meldet eine ungültige Adresse");
  // Checked before the first change to the target, so a bad path or address costs neither a site
  // nor a database.
  if (!validAppPath(job.wp_path)) return failed("ungültiger WordPress-Pfad");

  setStatus(id, "provisioning", 15, "Ziel-Website wird vorbereitet");
  auto site = resolveTarget(ctx, job);
  if (!site) return failed(site.error().message());

  setStatus(id, "provisioning", 20, "Datenbank wird angelegt");
  auto agent = svc_->resolver ? serverAgent(*svc_->resolver, site->server_id)
                              : Result<std::shared_ptr<agent::Client>>(fail("no resolver"));
  if (!agent) return failed("Agent nicht erreichbar: " + agent.error().message());
  auto database = provisionImportDB(ctx, **agent, *site);
  if (!database)
    return failed("Datenbank konnte nicht angelegt werden: " + database.error().message());
  // Must be set before the next step that can fail, otherwise an agent error quoting the password
  // would reach the job row unmasked.
  db_password = database->password;

  setStatus(id, "downloading", 40, "Daten werden von der Quelle geladen");
  // Declared in this scope so that every return below removes the file through its destructor.
  PackageFile package;
  if (auto pulled = pullPackage(ctx, job, package); !pulled)
    return failed("Paket-Download fehlgeschlagen: " + pulled.error().message());

  setStatus(id, "importing", 70, "Import auf dem Server läuft");
  // The target is always addressed by https, whatever scheme the source used; the same value is
  // stored as the installation's site_url.
  const std::string new_url = "https://" + site->domain;
  if (auto st = package.open(); !st)
    return failed("Paket konnte nicht geöffnet werden: " + st.error().message());
  auto imported = agent::WPMigrateFromBackup(
      **agent, ctx,
      {.linux_username = site->linux_username,
       .document_root = absDocRoot(site->linux_username, site->document_root),
       .wp_path = job.wp_path,
       .old_url = old_url,
       .new_url = new_url,
       .db_name = database->name,
       .db_user = database->name,
       .db_password = database->password,
       .archive = package.source(),
       .filename = std::string(kUploadName)});
  package.discard();
  if (!imported) return failed("Agent-Import fehlgeschlagen: " + imported.error().message());
  // The agent may report success and still have read no version from the target. That counts as a
  // failed import, so no installation is registered for it.
  if (text::trim_space(imported->wp_version).empty()) return failed(std::string(kEmptyVersion));

  auto install = registerInstallation(job, *site, *imported, new_url, database->name);
  if (!install)
    return failed("Import ok, aber Registrierung fehlgeschlagen: " + install.error().message());
  // The last write of the run, after registration, because it stores the installation's id. If it
  // fails, the import itself stays in place and only the job row lacks its final state.
  best_effort("wp-import", db_->exec(kJobDone, {id, *install}), "done write", {{"job", id}});
  log::info("wp-import: completed",
            {{"job", id}, {"site", site->id}, {"install", *install}, {"version", imported->wp_version}});
}

}  // namespace zorvik::handlers
