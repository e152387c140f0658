// The catalogue half of ExtensionHandler: the listing, and the install and
// update jobs that fetch a package, unpack it while it arrives and hand the
// folder to the extension runtime.

#include <sys/stat.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <stop_token>
#include <system_error>
#include <thread>

#include "crypto/digest_stream.h"
#include "crypto/random.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/jobs.h"
#include "handlers/extensions/catalogue.h"
#include "handlers/extensions/extension_handler.h"
#include "handlers/extensions/package.h"
#include "http/context.h"
#include "log/log.h"
#include "services/extensions/extension_install.h"
#include "services/extensions/extension_manifest.h"
#include "services/extensions/extension_registry.h"
#include "services/net/http_fetch.h"
#include "services/services.h"

namespace zorvik::handlers {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct urlBody {
  std::string url;
};
BOOST_DESCRIBE_STRUCT(urlBody, (), (url))
std::span<const json::Field> zorvik_json_fields(const urlBody*) {
  static constexpr json::Field f[] = {{"url", {}, json::kRequired}};
  return f;
}

struct jobStarted {
  std::string job_id;
};
BOOST_DESCRIBE_STRUCT(jobStarted, (), (job_id))

constexpr Answer kNotInstalled{404, "not_found", "Extension ist nicht installiert"};
constexpr Answer kJobRunning{409, "job_running", "Für diese Erweiterung läuft bereits ein Auftrag"};
// The install job learns the extension's id long after its 202 went out, so it reports a clash as
// the job's failure with this text instead of an HTTP answer.
constexpr std::string_view kJobRunningText = "Für diese Erweiterung läuft bereits ein Auftrag";

constexpr auto kIndexTimeout = 10s;
// Runs from the start of the transfer and includes the time in which the transfer waits for the
// unpacking.
constexpr auto kDownloadTimeout = 120s;
// What the transfer may run ahead of the unpacking.
constexpr size_t kAheadBytes = 1u << 20;

int64_t unix_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

// The package's body, fetched on a thread of its own and handed to the
// unpacking in order; the transfer waits while the unpacking is behind.
class PackageDownload {
 public:
  // Gives the transfer a stop of its own: ctx_ keeps the job's deadline but carries the token of
  // stop_, and forward_ passes the job's stop on to it. Either the job or abort() can so end the
  // transfer without stopping the other.
  PackageDownload(std::string url, const CallContext& ctx, services::FetchOptions opt,
                  services::RedirectCheck check)
      : ctx_{ctx.deadline, stop_.get_token()},
        forward_(ctx.stop, [this] { stop_.request_stop(); }) {
    opt.max_body = 0;  // bounded by the download's time, not its size
    // Started in the constructor's body, when every member the thread uses has been initialised.
    thread_ = std::thread([this, url = std::move(url), opt = std::move(opt),
                           check = std::move(check)] {
      // Both callbacks run on the transfer's thread. The status is stored before the code is
      // judged, so status() can report a 404 even though returning false ends the transfer without
      // its body.
      services::StreamSink sink{
          .on_status = [this](int code) {
            std::lock_guard lk(mu_);
            status_ = code;
            cv_.notify_all();
            return code == 200 && !aborted_;
          },
          .on_piece = [this](std::string_view piece) { return push(piece); }};
      Status st = services::FetchStream(url, ctx_, opt, sink, check);
      // The end and its error are published under one lock, so a reader that sees finished_ also
      // sees why. A stop asked for by the callbacks is not recorded as an error.
      std::lock_guard lk(mu_);
      finished_ = true;
      if (!st && !st.error().is(services::kStoppedByReader)) error_ = st.error();
      cv_.notify_all();
    });
  }
  // abort() must come first: the thread may be waiting in push for room in the queue, and join
  // would then wait for it. This is what lets a job simply return in the middle of a download.
  ~PackageDownload() {
    abort();
    thread_.join();
  }
  PackageDownload(const PackageDownload&) = delete;
  PackageDownload& operator=(const PackageDownload&) = delete;

  // The answer's status, or why none came.
  Result<int> status() {
    std::unique_lock lk(mu_);
    // The wait may also end with neither condition met, when the deadline passes or a stop is
    // requested; the last return covers that case.
    wait(lk, [&] { return status_ || finished_; });
    if (status_) return *status_;
    if (error_) return fail(*error_);
    return fail(std::string(ctx_.done() ? ctx_.reason() : "no answer"), ErrorKind::kUnavailable);
  }

  // The next piece of the body; empty at its end.
  Result<std::string> next() {
    std::unique_lock lk(mu_);
    wait(lk, [&] { return !pieces_.empty() || finished_; });
    // Queued pieces go out before any error is looked at, so a broken transfer shows only after
    // what arrived has been consumed.
    if (!pieces_.empty()) {
      std::string piece = std::move(pieces_.front());
      pieces_.pop_front();
      // Makes room again and wakes a push that waits for it.
      queued_ -= piece.size();
      cv_.notify_all();
      return piece;
    }
    if (error_) return fail(*error_);
    // An empty piece means the regular end. Without this check, a wait cut short by the deadline
    // would pass for a complete body.
    if (ctx_.done()) return fail(std::string(ctx_.reason()), ErrorKind::kTimeout);
    return std::string();
  }

  // Ends the transfer, also while it waits on the network.
  void abort() {
    {
      std::lock_guard lk(mu_);
      aborted_ = true;
      cv_.notify_all();
    }
    // Done after mu_ is released, because request_stop runs the registered stop callbacks in the
    // calling thread.
    stop_.request_stop();
  }

 private:
  bool push(std::string_view piece) {
    std::unique_lock lk(mu_);
    // The limit is tested before the piece is added, so the queue may exceed it by one piece: with
    // 1,048,575 bytes waiting, a piece of 16,384 is still taken and makes 1,064,959.
    wait(lk, [&] { return aborted_ || queued_ < kAheadBytes; });
    // The wait also returns when the context ends with the queue still full; false then stops the
    // transfer.
    if (aborted_ || ctx_.done()) return false;
    pieces_.emplace_back(piece);
    queued_ += piece.size();
    cv_.notify_all();
    return true;
  }
  // Until pred holds or the context ends.
  template <class Pred>
  void wait(std::unique_lock<std::mutex>& lk, Pred pred) {
    // The result of the predicate is not passed on, so callers must look at the state again after
    // waiting.
    std::stop_token stop = ctx_.stop;
    if (ctx_.deadline)
      cv_.wait_until(lk, stop, *ctx_.deadline, pred);
    else
      cv_.wait(lk, stop, pred);
  }

  // The order of these members matters, as they are initialised in it: ctx_ takes its token from
  // stop_, and forward_ calls into stop_.
  std::stop_source stop_;  // the job's stop, or ours once the unpacking is done
  const CallContext ctx_;
  std::stop_callback<std::function<void()>> forward_;
  std::mutex mu_;
  // The _any variant is needed for waits that take a stop token; std::condition_variable has none.
  std::condition_variable_any cv_;
  std::deque<std::string> pieces_;
  size_t queued_ = 0;
  std::optional<int> status_;
  bool finished_ = false;
  bool aborted_ = false;
  std::optional<Error> error_;
  std::thread thread_;
};

// Removes a folder and what it holds; a failure is only logged.
void remove_tree(const std::string& path, std::string_view id) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) log::warn("extensions: failed to remove folder", {{"id", id}, {"path", path}, {"error", ec.message()}});
}

}  // namespace

// Failures to fetch or read the index are answered with 200, an empty list and a message, so the
// page still loads. Otherwise each entry is passed on with the local installation state added.
void ExtensionHandler::AdminMarketplace(http::Context& c) {
  const boost::json::array none;
  auto doc = services::FetchDocument(catalogue_.base_url + "index.json",
                                     c.call_context().limited(kIndexTimeout),
                                     {.https_only = true, .ca_file = catalogue_.ca_file});
  if (!doc) {
    log::warn("extensions: failed to fetch marketplace", {{"error", doc.error()}});
    return c.respond(200, none, "Marketplace nicht erreichbar");
  }
  // The status is not looked at: a body that is no index is answered as such.
  boost::system::error_code ec;
  auto index = boost::json::parse(doc->body, ec);
  const boost::json::value* list = nullptr;
  if (!ec && index.is_object()) list = index.as_object().if_contains("extensions");
  // A missing or null "extensions" is a valid, empty catalogue; any other type that is not an
  // array makes the index invalid.
  if (ec || !index.is_object() || (list && !list->is_null() && !list->is_array()))
    return c.respond(200, none, "Marketplace-Daten ungültig");

  // If the rows cannot be read, the listing goes on and shows every entry as not installed.
  auto rows = db::list<models::Extension>(*db_);
  best_effort(c, rows, "read installed extensions");
  // Holds pointers into rows, which must stay alive and unchanged while the map is used.
  // std::less<> permits the lookup by string_view below without building a string.
  std::map<std::string, const models::Extension*, std::less<>> installed;
  if (rows)
    for (const auto& e : *rows) installed.emplace(e.id, &e);

  boost::json::array out;
  if (list && list->is_array()) {
    for (const auto& item : list->as_array()) {
      if (!item.is_object()) continue;
      boost::json::object entry = item.as_object();
      const boost::json::value* id = entry.if_contains("id");
      const boost::json::value* version = entry.if_contains("version");
      const auto row = id && id->is_string() ? installed.find(std::string_view(id->as_string()))
                                             : installed.end();
      const models::Extension* e = row == installed.end() ? nullptr : row->second;
      // These keys are set whatever the index says, so an entry cannot claim a local state of its
      // own; for the same reason a foreign "installed_version" is erased below.
      entry["installed"] = e != nullptr;
      entry["enabled"] = e != nullptr && e->enabled;
      entry["healthy"] = e != nullptr && registry_ && registry_->GetRunning(e->id) != nullptr;
      if (e)
        entry["installed_version"] = e->version;
      else
        entry.erase("installed_version");
      // Any difference counts, without regard to which version is newer: 1.2.0 installed and 1.1.0
      // in the catalogue also gives true.
      entry["update_available"] = e != nullptr && version && version->is_string() &&
                                  !version->as_string().empty() &&
                                  std::string_view(version->as_string()) != e->version;
      out.push_back(std::move(entry));
    }
  }
  c.respond(200, out, "OK");
}

namespace {

// The body's URL when it lies in the catalogue; nothing after the answer.
std::optional<std::string> catalogueURL(http::Context& c, const CatalogueSource& catalogue) {
  auto body = bodyAs<urlBody>(c, {.message = "URL fehlt"});
  if (!body) return std::nullopt;
  if (!inCatalogue(catalogue, body->url)) {
    const std::string message = "Nur Extensions von " + catalogueHost(catalogue) + " erlaubt";
    answer(c, Answer{400, "invalid_source", message});
    return std::nullopt;
  }
  return std::move(body->url);
}

}  // namespace

void ExtensionHandler::AdminInstallFromURL(http::Context& c) {
  auto url = catalogueURL(c, catalogue_);
  if (!url) return;
  // The random part keeps apart two jobs created at the same clock reading.
  const std::string job_id = "inst-" + std::to_string(unix_nanos()) + "-" + crypto::RandomHex(4);
  const Time now = jobs_.now();
  // Stored before the job starts, so that its progress reports find an entry and the client can
  // ask for the id at once.
  jobs_.put({.id = job_id,
             .url = *url,
             .phase = "downloading",
             .percent = 5,
             .message = "Download wird gestartet…",
             .started_at = now,
             .updated_at = now});
  // The job may outlast this request; the shared pointer keeps the handler alive until it ends.
  auto self = shared_from_this();
  // If the job cannot be started, the client still gets 202 and its id, and learns of the failure
  // by asking for the job.
  if (!StartJob(services_->lifecycle, "extension install " + job_id,
                [self, job_id, url = *url](const CallContext& ctx) {
                  self->runInstallJob(ctx, job_id, url);
                }))
    jobs_.fail(job_id, "shutting down");
  c.respond(202, jobStarted{job_id}, "Installation gestartet");
}

void ExtensionHandler::AdminUpdateFromURL(http::Context& c) {
  const std::string id(c.param("id"));
  auto url = catalogueURL(c, catalogue_);
  if (!url) return;
  auto row = db::find<models::Extension>(*db_, id);
  if (!row) {
    // A missing row is the ordinary case and goes unreported; another database error is reported
    // first. The client gets the same 404 for both.
    if (!db::is_not_found(row.error())) best_effort(c, row, "read extension", {{"id", id}});
    return answer(c, kNotInstalled);
  }
  // Taken within the request, so a second update of the same extension is refused with 409 at
  // once. From here on the claim must be given back on every path: by the job when it ends, or
  // below when the job does not start.
  if (!claim(id)) return answer(c, kJobRunning);
  const std::string job_id = "upd-" + std::to_string(unix_nanos()) + "-" + crypto::RandomHex(4);
  const Time now = jobs_.now();
  jobs_.put({.id = job_id,
             .url = *url,
             .extension_id = id,
             .phase = "downloading",
             .percent = 5,
             .message = "Update wird gestartet…",
             .started_at = now,
             .updated_at = now});
  auto self = shared_from_this();
  // The job carries a copy of the row as it was before the update; runUpdateJob restores the old
  // fields from it when it rolls back.
  if (!StartJob(services_->lifecycle, "extension update " + job_id,
                [self, job_id, ext = *row, url = *url](const CallContext& ctx) {
                  self->runUpdateJob(ctx, job_id, ext, url);
                  self->release(ext.id);
                })) {
    release(id);
    jobs_.fail(job_id, "shutting down");
  }
  c.respond(202, jobStarted{job_id}, "Update gestartet");
}

// Returns no result: without a resolver, or when the servers cannot be read, nothing is installed
// and the job still completes.
void ExtensionHandler::ensureAgents(const CallContext& ctx, const std::string& job_id,
                                    const std::string& extension_id) {
  if (!resolver_) return;
  auto servers = activeServers();
  best_effort("extension job", servers, "read active servers", {{"id", extension_id}});
  if (servers) installAgentRequirementsWithProgress(ctx, job_id, extension_id, *servers);
}

bool ExtensionHandler::claim(const std::string& extension_id) {
  std::lock_guard lk(busy_mu_);
  // insert reports true only when the id was not in the set, so test and claim are one step under
  // the lock. Installs and updates share this set.
  return busy_.insert(extension_id).second;
}

void ExtensionHandler::release(const std::string& extension_id) {
  std::lock_guard lk(busy_mu_);
  busy_.erase(extension_id);
}

std::string ExtensionHandler::extensions_root() const {
  return registry_ ? registry_->options().extensions_root : services::RegistryOptions{}.extensions_root;
}

namespace {

// A package is fetched from the catalogue only: every redirect must stay
// below its base as well.
services::RedirectCheck stay_in(const CatalogueSource& source) {
  // Holds a copy of the source, because the check is called from the download's thread.
  return [source](const std::string& next) -> Status {
    if (inCatalogue(source, next)) return {};
    return fail("download left the catalogue: " + next);
  };
}

// The archive's bytes as the unpacking reads them, with their digest.
std::function<Result<std::string>()> hashed(PackageDownload& d, crypto::SHA256Stream& digest) {
  // Both arguments are held by reference and must outlive the reader that calls this. Hashing
  // happens as the pieces pass, so the archive is not read a second time.
  return [&d, &digest]() -> Result<std::string> {
    auto piece = d.next();
    if (piece) digest.update(*piece);
    return piece;
  };
}

// The digest covers the whole archive, also what follows the end of the tar.
Status drain(PackageDownload& d, crypto::SHA256Stream& digest) {
  // The unpacking may stop at the end of the tar while bytes are still to come. Without reading
  // them, the digest would cover a part of the file and not match the published one.
  for (;;) {
    auto piece = d.next();
    if (!piece) return fail(piece.error().wrap("invalid tar"));
    if (piece->empty()) return {};
    digest.update(*piece);
  }
}

// The archive checked against the digest the catalogue's index publishes
// for the extension, the index read afresh; the job's failure text when it
// does not pass.
Status verify_digest(const CallContext& ctx, const CatalogueSource& source, const std::string& id,
                     crypto::SHA256Stream& digest) {
  const std::string got = digest.hex();
  // An empty digest ends the job here, before it could be compared with anything.
  if (got.empty()) return fail("package digest: SHA-256 not available");
  auto doc = services::FetchDocument(source.base_url + "index.json", ctx.limited(kIndexTimeout),
                                     {.https_only = true, .ca_file = source.ca_file});
  if (!doc) return fail(doc.error().wrap("catalogue index"));
  // Stricter than the listing in AdminMarketplace, which does not look at the status: here the
  // index decides whether a package is accepted.
  if (doc->status != 200) return fail("catalogue index: HTTP " + std::to_string(doc->status));
  boost::system::error_code ec;
  auto index = boost::json::parse(doc->body, ec);
  const boost::json::value* list =
      !ec && index.is_object() ? index.as_object().if_contains("extensions") : nullptr;
  if (!list || !list->is_array()) return fail("catalogue index: no list of extensions");
  auto checked = checkPackageDigest(list->as_array(), id, got);
  if (!checked) return fail(checked.error());
  // False means that the whole index publishes no digest; the package is then accepted and a
  // warning records its own.
  if (!*checked) log::warn("extensions: catalogue entry without digest", {{"id", id}, {"sha256", got}});
  return {};
}

// The download started, or the job's failure text.
Result<std::unique_ptr<PackageDownload>> start_download(const CallContext& ctx,
                                                        const CatalogueSource& source,
                                                        const std::string& url) {
  auto dl = std::make_unique<PackageDownload>(
      url, ctx.limited(kDownloadTimeout),
      services::FetchOptions{.https_only = true, .ca_file = source.ca_file}, stay_in(source));
  // Waits for the answer's status so that a refusal is known before the job changes anything on
  // disk. On the failing returns the destructor of dl ends the transfer.
  auto status = dl->status();
  if (!status) return fail(status.error());
  if (*status != 200) return fail("HTTP " + std::to_string(*status) + " beim Download");
  return dl;
}

}  // namespace

// Each failing step records its text in the job and returns; the guards declared on the way then
// remove the scratch folder and give the claim back. dl and digest are declared before the reader
// because it reads through references to them.
void ExtensionHandler::runInstallJob(const CallContext& ctx, const std::string& job_id,
                                     const std::string& url) {
  if (!registry_) return jobs_.fail(job_id, "extension registry not available");
  auto dl = start_download(ctx, catalogue_, url);
  if (!dl) return jobs_.fail(job_id, dl.error().message());
  updateInstallJob(job_id, "downloading", "Paket wird heruntergeladen…", 20);
  const std::string root = extensions_root();
  std::error_code ec;
  // create_directories returns true only when it made the folder, so the mode of an existing root
  // is left alone.
  if (fs::create_directories(root, ec) && !ec) fs::permissions(root, fs::perms(0750), ec);
  if (ec) return jobs_.fail(job_id, "mkdir: " + root + ": " + error_text(ec));
  crypto::SHA256Stream digest;
  PackageReader reader(hashed(**dl, digest));
  // Tested before the scratch folder exists, so a file of another kind leaves nothing to remove.
  if (!reader.starts_as_gzip()) return jobs_.fail(job_id, "ungültiges gzip");
  updateInstallJob(job_id, "extracting", "Paket wird entpackt…", 30);

  // Unpacked into a folder of the job's own first: only the extension's
  // own folder is moved into place, and nothing of another extension is
  // ever written or removed.
  const std::string scratch = root + "/.incoming-" + job_id;
  if (::mkdir(scratch.c_str(), 0700) != 0)
    return jobs_.fail(job_id, "mkdir: " + scratch + ": " + std::error_code(errno, std::system_category()).message());
  // Removes the scratch folder on every return from here on. After a success the extension's own
  // folder has already been moved out, and only leftovers go.
  struct Scratch {
    std::string path;
    ~Scratch() { remove_tree(path, ""); }
  } scratch_guard{scratch};
  // The returned path is where the entry lands below scratch. A manifest at the top level is
  // refused because the folder's name provides the id: "foo/manifest.json" is fine,
  // "manifest.json" is not.
  auto unpacked = reader.unpack(scratch, [](std::string_view name) -> Result<std::optional<std::string>> {
    if (name.find('/') == std::string_view::npos && name == "manifest.json")
      return fail("Paket muss ein Unterverzeichnis enthalten (ext-id/manifest.json)");
    return std::optional<std::string>(std::string(name));
  });
  if (!unpacked) return jobs_.fail(job_id, unpacked.error().text());
  if (auto st = drain(**dl, digest); !st) return jobs_.fail(job_id, st.error().message());
  // The id is the first path element, so "foo/manifest.json" gives "foo". If several manifests
  // have a folder, the last one decides.
  std::string id;
  for (const auto& m : unpacked->manifests)
    if (m.find('/') != std::string::npos) id = m.substr(0, m.find('/'));
  if (id.empty()) return jobs_.fail(job_id, "Kein manifest.json im Paket");
  // Nothing of a package the catalogue does not vouch for is looked at.
  if (auto st = verify_digest(ctx, catalogue_, id, digest); !st)
    return jobs_.fail(job_id, st.error().message());

  jobs_.set_extension(job_id, id);
  updateInstallJob(job_id, "registering", "Extension wird registriert…", 50);
  const std::string staged = scratch + "/" + id;
  auto manifest = services::ParseManifest(staged + "/manifest.json");
  if (!manifest) return jobs_.fail(job_id, manifest.error().wrap("parse manifest").message());
  // The digest was looked up under the folder's name. A manifest with another id would register
  // the package as an extension for which it was not checked.
  if (manifest->id != id)
    return jobs_.fail(job_id, "manifest id " + manifest->id + " does not match folder " + id);
  if (auto st = services::ValidateManifest(*manifest); !st)
    return jobs_.fail(job_id, st.error().wrap("validate manifest").message());
  // A failed count ends the job too; it is not taken for "not installed".
  if (auto n = db::count(*db_, db::Query<models::Extension>().where_eq(&models::Extension::id, id));
      !n || *n > 0)
    return jobs_.fail(job_id, n ? "extension " + id + " is already installed" : n.error().message());
  if (!claim(id)) return jobs_.fail(job_id, kJobRunningText);
  // Created only after the claim succeeded, so a job that was refused cannot release the claim of
  // the one that holds it.
  struct Claim {
    ExtensionHandler* h;
    std::string id;
    ~Claim() { h->release(id); }
  } claim_guard{this, id};
  if (RewriteStaleSocketPath(staged + "/manifest.json"))
    log::info("extensions: rewrote stale socket path in manifest", {{"id", id}});

  // A folder without a row is what an earlier, broken run left behind.
  const std::string dir = registry_->extension_dir(id);
  // The result of this call is overwritten by the rename's. That suffices, since a folder that
  // could not be emptied makes the rename fail.
  fs::remove_all(dir, ec);
  fs::rename(staged, dir, ec);
  if (ec) return jobs_.fail(job_id, "install: " + dir + ": " + error_text(ec));
  auto ext = services::Install(*db_, key_, dir);
  if (!ext) {
    // Without a row the folder would belong to no installed extension, so it goes as well.
    remove_tree(dir, id);
    return jobs_.fail(job_id, ext.error().message());
  }
  updateInstallJob(job_id, "starting", "Extension wird gestartet…", 65);
  // The extension is installed by now; a failed start is logged and the job goes on to complete.
  if (auto st = services::Enable(*db_, *registry_, id); !st)
    log::warn("extensions: enable after install failed", {{"id", id}, {"error", st.error()}});
  updateInstallJob(job_id, "ensuring_agents", "Abhängigkeiten werden auf Servern installiert…", 75);
  ensureAgents(ctx, job_id, id);
  jobs_.complete(job_id, "Installation abgeschlossen");
  log::info("extensions: installed from marketplace", {{"id", id}, {"url", url}});
}

// Replaces the folder of an installed extension, with the old one kept aside until the new version
// is accepted. row is the state before the update, and the caller holds the claim during the whole
// run. Failures before the backup leave the old folder in place; later ones go through fail_back.
void ExtensionHandler::runUpdateJob(const CallContext& ctx, const std::string& job_id,
                                    const models::Extension& row, const std::string& url) {
  if (!registry_) return jobs_.fail(job_id, "extension registry not available");
  const std::string& id = row.id;
  const std::string dir = registry_->extension_dir(id);
  // Lies beside the extension's folder, so moving there and back is a rename and not a copy.
  const std::string backup =
      dir + ".bak-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  // Comes before StopExtension, so a package that is not served leaves the running extension
  // untouched.
  auto dl = start_download(ctx, catalogue_, url);
  if (!dl) return jobs_.fail(job_id, dl.error().message());
  updateInstallJob(job_id, "downloading", "Paket wird heruntergeladen…", 20);
  registry_->StopExtension(id);

  updateInstallJob(job_id, "backing_up", "Alte Version wird gesichert…", 30);
  std::error_code ec;
  fs::rename(dir, backup, ec);
  // The old folder is still in its place, so restarting is enough; there is nothing to roll back.
  if (ec) {
    jobs_.fail(job_id, "backup: " + error_text(ec));
    if (row.enabled)
      if (auto st = registry_->StartExtension(id); !st)
        log::error("extensions: restart after failed backup failed", {{"id", id}, {"error", st.error()}});
    return;
  }
  // Puts the previous folder, row fields and process back.
  auto roll_back = [&](std::string_view reason) {
    log::warn("extensions: update rolling back", {{"id", id}, {"reason", reason}});
    std::error_code e;
    // Without a backup there is nothing to put back, and removing dir would lose what is there.
    if (!fs::exists(backup, e)) return;
    // The partly unpacked new version must go first, because a rename onto a folder that is not
    // empty fails.
    fs::remove_all(dir, e);
    fs::rename(backup, dir, e);
    if (e) log::error("extensions: rollback restore failed", {{"id", id}, {"error", e.message()}});
    using E = models::Extension;
    // Writes back only these six fields; whether the extension is enabled is not touched here.
    auto n = db::update_id<E>(*db_, id,
                              {{&E::name, row.name},
                               {&E::description, row.description},
                               {&E::version, row.version},
                               {&E::type, row.type},
                               {&E::author, row.author},
                               {&E::manifest, row.manifest}});
    best_effort("extension update rollback", n, "restore extension row", {{"id", id}});
    if (row.enabled)
      if (auto st = registry_->StartExtension(id); !st)
        log::error("extensions: rollback restart failed", {{"id", id}, {"error", st.error()}});
  };
  // Rolls back first and marks the job failed afterwards, so a client that sees the failure finds
  // the restoration already attempted.
  auto fail_back = [&](std::string_view reason, std::string text) {
    roll_back(reason);
    jobs_.fail(job_id, text);
  };

  // The rename has freed the name, so the new version is unpacked directly into the final folder.
  if (::mkdir(dir.c_str(), 0750) != 0)
    return fail_back("mkdir after backup",
                     "mkdir: " + dir + ": " + std::error_code(errno, std::system_category()).message());
  crypto::SHA256Stream digest;
  PackageReader reader(hashed(**dl, digest));
  if (!reader.starts_as_gzip()) return fail_back("invalid gzip", "ungültiges gzip");
  updateInstallJob(job_id, "extracting", "Paket wird entpackt…", 40);
  // Only what lies below the extension's own folder in the package is
  // taken; everything else is skipped.
  auto unpacked = reader.unpack(dir, [&id](std::string_view name) -> Result<std::optional<std::string>> {
    // With the id "foo", "foo/bin/run" is written as "bin/run", while "other/x" and "README" yield
    // no path and are skipped.
    const size_t slash = name.find('/');
    if (slash == std::string_view::npos || name.substr(0, slash) != id) return std::nullopt;
    return std::optional<std::string>(std::string(name.substr(slash + 1)));
  });
  if (!unpacked) return fail_back(unpacked.error().step_name(), unpacked.error().text());
  if (auto st = drain(**dl, digest); !st) return fail_back("tar read", st.error().message());
  if (unpacked->manifests.empty()) return fail_back("no manifest in tar", "Kein manifest.json im Paket");
  // The new files are not taken over, let alone run, unless the catalogue
  // vouches for the package.
  if (auto st = verify_digest(ctx, catalogue_, id, digest); !st)
    return fail_back("package digest", st.error().message());
  RewriteStaleSocketPath(dir + "/manifest.json");

  updateInstallJob(job_id, "registering", "Neue Version wird registriert…", 60);
  // Runs on the new folder once its digest has passed; if it fails, the old folder and the old
  // fields return together.
  if (auto ext = services::Update(*db_, key_, *registry_, id, dir); !ext)
    return fail_back("lifecycle.Update: " + ext.error().message(), ext.error().message());
  // An extension that was disabled stays stopped after the update.
  if (row.enabled) {
    updateInstallJob(job_id, "starting", "Neue Version wird gestartet…", 75);
    if (auto st = registry_->StartExtension(id); !st)
      return fail_back("StartExtension: " + st.error().message(), st.error().message());
  }
  updateInstallJob(job_id, "ensuring_agents", "Abhängigkeiten werden auf Servern aktualisiert…", 85);
  ensureAgents(ctx, job_id, id);
  // The backup is given up only here, after the last step that could still call fail_back.
  remove_tree(backup, id);
  jobs_.complete(job_id, "Update abgeschlossen");
  log::info("extensions: updated from marketplace", {{"id", id}, {"url", url}});
}

}  // namespace zorvik::handlers
