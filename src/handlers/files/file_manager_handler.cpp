/*
 * Works on the files of a site through the agent of the site's server, under the site's Linux user
 * name. A route first calls open(), which looks for the resolver, loads the site, checks the
 * caller's role and, for customers, the subscription's permission. It then fetches the agent,
 * checks the paths it was given, and turns the agent's result or error into the answer. The steps
 * answer the request themselves when they refuse, so a route simply returns on an empty result.
 * The handler keeps only the pool and the resolver between requests.
 */
#include "handlers/files/file_manager_handler.h"

#include <algorithm>
#include <limits>
#include <span>
#include <vector>

#include "agent/file_endpoints.h"
#include "agent/resolver.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/common/quota_gate.h"
#include "handlers/common/server_choice.h"
#include "handlers/common/site_gate.h"
#include "http/context.h"
#include "http/multipart.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/customers.h"
#include "models/servers.h"
#include "services/services.h"

namespace zorvik::handlers {

namespace {

// Only path is required; a body without content leaves it empty.
struct fmWriteReq {
  std::string path;
  std::string content;
};
BOOST_DESCRIBE_STRUCT(fmWriteReq, (), (path, content))
constexpr json::Field kWriteFields[] = {{"path", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const fmWriteReq*) { return kWriteFields; }

// Shares kWriteFields with the write request, which works because path is the only entry there.
// Making content required for writing would need a table of its own for this type.
struct fmMkdirReq {
  std::string path;
};
BOOST_DESCRIBE_STRUCT(fmMkdirReq, (), (path))
constexpr std::span<const json::Field> zorvik_json_fields(const fmMkdirReq*) { return kWriteFields; }

// Rename, copy and move.
struct fmRenameReq {
  std::string from;
  std::string to;
};
BOOST_DESCRIBE_STRUCT(fmRenameReq, (), (from, to))
constexpr json::Field kRenameFields[] = {{"from", "", json::kRequired},
                                         {"to", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const fmRenameReq*) {
  return kRenameFields;
}

// JSON numbers are decimal, so the permissions 0755 arrive as 493 (7*64 + 5*8 + 5).
struct fmChmodReq {
  std::string path;
  uint32_t mode = 0;
};
BOOST_DESCRIBE_STRUCT(fmChmodReq, (), (path, mode))
constexpr json::Field kChmodFields[] = {{"path", "", json::kRequired},
                                        {"mode", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const fmChmodReq*) {
  return kChmodFields;
}

struct fmBulkDeleteReq {
  std::vector<std::string> paths;
};
BOOST_DESCRIBE_STRUCT(fmBulkDeleteReq, (), (paths))
constexpr json::Field kBulkFields[] = {{"paths", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const fmBulkDeleteReq*) {
  return kBulkFields;
}

// Has no table of required fields, unlike the other bodies: a missing path is a valid request and
// stays empty.
struct fmFixReq {
  std::string path;
};
BOOST_DESCRIBE_STRUCT(fmFixReq, (), (path))

struct fmContent {
  std::string content;
};
BOOST_DESCRIBE_STRUCT(fmContent, (), (content))

struct fmDiskUsage {
  int64_t bytes = 0;
};
BOOST_DESCRIBE_STRUCT(fmDiskUsage, (), (bytes))

constexpr Answer kNoServer{503, "no server configured", "Service Unavailable"};
constexpr Answer kInvalidSiteID{400, "invalid site_id", "Bad Request"};
constexpr Answer kSiteNotFound{404, "site not found", "Not Found"};
constexpr Answer kNotAuthenticated{401, "not authenticated", "Unauthorized"};
constexpr Answer kAccessDenied{403, "access denied", "Forbidden"};
constexpr Answer kUnknownRole{403, "unknown role", "Forbidden"};
constexpr Answer kInternal{500, "internal server error", "Internal Server Error"};
constexpr OnError kCustomerLookup{
    .log = "failed to resolve customer from user id",
    .internal = kInternal,
    .not_found = Answer{404, "customer profile not found", "Not Found"}};
constexpr Answer kPathTooDeep{400, "path too deep", "Pfad überschreitet die maximale Tiefe"};
constexpr Answer kPathRequired{400, "path is required", "Bad Request"};
constexpr Answer kInvalidPath{400, "invalid path", "Bad Request"};
constexpr Answer kInvalidMode{400, "invalid mode", "Bad Request"};
constexpr Answer kNoFiles{400, "no files provided", "Bad Request"};
constexpr Answer kFileTooLarge{413, "file too large", "Datei zu groß"};
constexpr Answer kListingTooLarge{413, "listing too large", "Verzeichnis zu groß"};

constexpr size_t kMaxListDepth = 15;
// PATH_MAX of the agent's hosts: a longer path names nothing there.
constexpr size_t kMaxPath = 4096;
// Permission bits and the sticky bit; set-user-id and set-group-id stay
// the agent's to give.
constexpr uint32_t kModeBits = 01777;
// A download is copied in pieces of this size: memory stays flat whatever
// the file's length.
constexpr size_t kPiece = 64 * 1024;

// $2 is the login's user id, which the inner query turns into the reseller's id. For a login
// without a resellers row it yields NULL, the comparison is never true and the count is 0, which
// resolveSite() answers as access denied.
constexpr db::Sql kResellerOwns =
    "SELECT count(*) FROM customers WHERE id = $1 AND reseller_id = "
    "(SELECT id FROM resellers WHERE user_id = $2)";

// 500 "agent error: …", logged with the route's line.
void agentFailed(http::Context& c, std::string_view line, uint64_t site_id, const Error& e,
                 Envelope envelope = Envelope::kPlain) {
  // A named local, so that the text is still there while answer_error uses it.
  const std::string text = "agent error: " + e.message();
  answer_error(c, e,
               {.log = line, .internal = {500, text, "Internal Server Error"}, .envelope = envelope},
               {{"site_id", site_id}});
}

// A read or listing that the panel would not hold: the agent stopped at
// the bound (ListFiles and ReadFile tell their bounds).
void tooLarge(http::Context& c, std::string_view line, uint64_t site_id, const Error& e,
              const Answer& a) {
  // The agent's error goes to the log only; the client gets the fixed 413 text of the answer
  // passed in.
  log::error(line, {{"site_id", site_id}, {"error", e}});
  answer(c, a, Envelope::kPlain);
}

// Bulk delete, copy, move and fix permissions: the client's text alone,
// logged with the route's line.
void agentFailedBare(http::Context& c, std::string_view line, uint64_t site_id, const Error& e) {
  answer_error(c, e,
               {.log = line, .internal = {500, shown(e), ""}, .envelope = Envelope::kErrorOnly},
               {{"site_id", site_id}});
}

// A body that does not bind: 400 with the binder's text and "Bad Request"
// in the route's envelope.
constexpr BadBody kBadBodyPlain{.message = "Bad Request", .envelope = Envelope::kPlain};
constexpr BadBody kBadBodyBare{.message = "Bad Request", .envelope = Envelope::kErrorOnly};

// False after answering "invalid path" for the first path that may not go.
bool pathsAllowed(http::Context& c, std::initializer_list<std::string_view> paths) {
  // Judges the text of the paths only. An empty path passes, so a route that needs one has to test
  // for it itself, as DeleteFile and Download do.
  for (std::string_view p : paths) {
    if (!fmPathAllowed(p)) {
      answer(c, kInvalidPath);
      return false;
    }
  }
  return true;
}

}  // namespace

// --- rules ------------------------------------------------------------------------

bool fmPathAllowed(std::string_view path) {
  // Length and control characters are settled before the path is taken apart.
  if (path.size() > kMaxPath || text::has_control(path)) return false;
  size_t start = 0;
  // Walks the path segment by segment and compares whole segments: "a/../b" is refused at its
  // second one, while "a/..b" passes because "..b" is an ordinary name. A trailing slash or an
  // empty path gives an empty segment, which is allowed. With start at the very end, find returns
  // npos and substr an empty view, so the loop ends there.
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// True when no bit lies outside the mask: 0755 leaves nothing over, 04755 leaves 04000 and is
// refused.
bool fmModeAllowed(uint32_t mode) { return (mode & ~kModeBits) == 0; }

// Reduces the name sent by the client to its last component, with either kind of slash as
// separator: "C:\docs\a.txt" becomes "a.txt" and "photos/" becomes "photos". Nothing comes back
// when no usable name is left, as for "///".
std::optional<std::string> fmUploadName(std::string_view filename) {
  if (filename.size() > kMaxPath || text::has_control(filename)) return std::nullopt;
  const auto separator = [](char ch) { return ch == '/' || ch == '\\'; };
  while (!filename.empty() && separator(filename.back())) filename.remove_suffix(1);
  // Searches from the end. The distance from the hit to rend is the number of characters up to and
  // including the last separator: 5 for "docs/a.txt", so the name starts at index 5. Without a
  // separator the hit is rend itself, the distance 0 and the whole name stays.
  const auto last = std::find_if(filename.rbegin(), filename.rend(), separator);
  const std::string_view base = filename.substr(filename.rend() - last);
  // "." and ".." contain no separator and would otherwise get through as names, though they stand
  // for directories.
  if (base.empty() || base == "." || base == "..") return std::nullopt;
  return std::string(base);
}

// --- the common sequence ----------------------------------------------------------

FileManagerHandler::FileManagerHandler(const services::Services& s)
    : db_(s.db), resolver_(s.resolver) {}

// Comes first in open(), so a panel without a resolver answers 503 before any database read.
bool FileManagerHandler::requireAgent(http::Context& c) const {
  if (resolver_) return true;
  answer_failure(c, "filemanager: no agent resolver", kNoServer);
  return false;
}

std::optional<uint64_t> FileManagerHandler::resolveFMCustomerID(http::Context& c,
                                                                uint64_t user_id) const {
  auto cust = found(
      c, customerRowOfUser(*db_, user_id),
      kCustomerLookup, {{"user_id", user_id}});
  if (!cust) return std::nullopt;
  return cust->id;
}

std::optional<models::Site> FileManagerHandler::resolveSite(http::Context& c) const {
  // Something that is no number gets 400 here and never reaches the query.
  auto id = unsignedID(c.param("site_id"));
  if (!id) {
    answer(c, kInvalidSiteID);
    return std::nullopt;
  }
  // A failed read is no "site not found", nor a failed count "not yours".
  auto site = found(c, db::find<models::Site>(*db_, *id),
                    {.log = "filemanager: failed to load the site",
                     .internal = kInternal,
                     .not_found = kSiteNotFound},
                    {{"site_id", *id}});
  if (!site) return std::nullopt;
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) {
    answer(c, kNotAuthenticated);
    return std::nullopt;
  }
  // Each branch returns or answers on its own. The administrator gets any site, a customer only
  // their own, a reseller those of their customers.
  if (me->role == "admin") return std::move(*site);
  if (me->role == "customer") {
    auto customer_id = resolveFMCustomerID(c, me->user_id);
    if (!customer_id) return std::nullopt;
    // Compares customer ids: the claims hold the id of the login, which resolveFMCustomerID has
    // first turned into the customer's.
    if (site->customer_id == *customer_id) return std::move(*site);
    answer(c, kAccessDenied);
    return std::nullopt;
  }
  if (me->role == "reseller") {
    auto rows = found(c, db_->exec(kResellerOwns, {site->customer_id, me->user_id}),
                      {.log = "filemanager: failed to count the reseller's customers",
                       .internal = kInternal},
                      {{"site_id", site->id}});
    if (!rows) return std::nullopt;
    // count(*) yields exactly one row, so reading row 0 needs no check for an empty result.
    if (rows->get<int64_t>(0, 0) > 0) return std::move(*site);
    answer(c, kAccessDenied);
    return std::nullopt;
  }
  // A role not named above is refused, so a new one gets no access to files until it has its own
  // branch here.
  answer(c, kUnknownRole);
  return std::nullopt;
}

bool FileManagerHandler::customerQuotaCheckFM(http::Context& c, const models::Site& site) const {
  const middleware::Claims* me = middleware::GetClaims(c);
  // Administrators and resellers are not bound to the subscription's permission. Missing claims
  // also pass, which is harmless only because resolveSite() has answered them with 401 before;
  // keep this call after it.
  if (!me || me->role != "customer") return true;
  // The site's own subscription decides, not the customer's first one.
  return subscriptionGate(c, *db_, site.customer_id, site.subscription_id,
                          "perm_access_filemanager", "")
      .has_value();
}

// Call it after open(), which has made sure that there is a resolver. The routes treat an empty
// result as already answered and return without a further check.
std::shared_ptr<agent::Client> FileManagerHandler::agentForServerID(http::Context& c,
                                                                    uint64_t server_id) const {
  return agentForServer(c, resolver_.get(), server_id);
}

// The order matters: the permission check needs the subscription of the site that resolveSite()
// loads, and it relies on the claims having been checked there.
std::optional<models::Site> FileManagerHandler::open(http::Context& c) const {
  if (!requireAgent(c)) return std::nullopt;
  auto site = resolveSite(c);
  if (!site || !customerQuotaCheckFM(c, *site)) return std::nullopt;
  return site;
}

// --- routes -----------------------------------------------------------------------

void FileManagerHandler::List(http::Context& c) {
  auto site = open(c);
  if (!site) return;
  const std::string_view path = c.query("path");
  // The depth is the number of slashes, with leading and doubled ones counted: "/a/b" has 2. A
  // path with 15 passes, one with 16 is refused.
  if (static_cast<size_t>(std::count(path.begin(), path.end(), '/')) > kMaxListDepth)
    return answer(c, kPathTooDeep);
  if (!pathsAllowed(c, {path})) return;
  auto agent = agentForServerID(c, site->server_id);
  if (!agent) return;
  auto files = agent::ListFiles(*agent, c.call_context(), site->linux_username, path);
  // Must come before the general failure below, which would turn the 413 into a 500.
  if (!files && files.error().is(agent::kErrAnswerTooLarge))
    return tooLarge(c, "filemanager list failed", site->id, files.error(), kListingTooLarge);
  if (!files)
    return agentFailed(c, "filemanager list failed", site->id, files.error(), Envelope::kData);
  c.ok(*files);
}

void FileManagerHandler::ReadFile(http::Context& c) {
  auto site = open(c);
  if (!site) return;
  const std::string_view path = c.query("path");
  if (!pathsAllowed(c, {path})) return;
  auto agent = agentForServerID(c, site->server_id);
  if (!agent) return;
  auto content = agent::ReadFile(*agent, c.call_context(), site->linux_username, path);
  // As in List, the case of an exceeded bound is taken out before the general one.
  if (!content && content.error().is(agent::kErrAnswerTooLarge))
    return tooLarge(c, "filemanager read failed", site->id, content.error(), kFileTooLarge);
  if (!content) return agentFailed(c, "filemanager read failed", site->id, content.error());
  c.ok(fmContent{std::move(*content)});
}

void FileManagerHandler::WriteFile(http::Context& c) {
  auto site = open(c);
  if (!site) return;
  auto req = bodyAs<fmWriteReq>(c, kBadBodyPlain);
  // The body is read and checked before the agent is looked up, so a bad request costs no resolver
  // call.
  if (!req || !pathsAllowed(c, {req->path})) return;
  auto agent = agentForServerID(c, site->server_id);
  if (!agent) return;
  // The content is moved, which spares a second copy of the file in memory; req->content must not
  // be used after this call.
  if (auto st = agent::WriteFile(*agent, c.call_context(),
                                 {.username = site->linux_username,
                                  .path = req->path,
                                  .content = std::move(req->content)});
      !st)
    return agentFailed(c, "filemanager write failed", site->id, st.error());
  c.respond(200, nullptr, "OK");
}

void FileManagerHandler::Mkdir(http::Context& c) {
  auto site = open(c);
  if (!site) return;
  auto req = bodyAs<fmMkdirReq>(c, kBadBodyPlain);
  if (!req || !pathsAllowed(c, {req->path})) return;
  auto agent = agentForServerID(c, site->server_id);
  if (!agent) return;
  if (auto st = agent::FMkdir(*agent, c.call_context(),
                              {.username = site->linux_username, .path = req->path});
      !st)
    return agentFailed(c, "filemanager mkdir failed", site->id, st.error());
  c.respond(201, nullptr, "Created");
}

void FileManagerHandler::Rename(http::Context& c) {
  auto site = open(c);
  if (!site) return;
  auto req = bodyAs<fmRenameReq>(c, kBadBodyPlain);
  // Both ends are checked, since source and target are sent to the agent alike.
  if (!req || !pathsAllowed(c, {req->from, req->to})) return;
  auto agent = agentForServerID(c, site->server_id);
  if (!agent) return;
  if (auto st = agent::RenameFile(
          *agent, c.call_context(),
          {.username = site->linux_username, .from = req->from, .to = req->to});
      !st)
    return agentFailed(c, "filemanager rename failed", site->id, st.error());
  c.respond(200, nullptr, "OK");
}

void FileManagerHandler::DeleteFile(http::Context& c) {
  auto site = open(c);
  if (!site) return;
  const std::string_view path = c.query("path");
  // An empty path would pass pathsAllowed, so it is stopped here before the agent is asked to
  // delete anything.
  if (path.empty()) return answer(c, kPathRequired, Envelope::kPlain);
  if (!pathsAllowed(c, {path})) return;
  auto agent = agentForServerID(c, site->server_id);
  if (!agent) return;
  if (auto st = agent::DeleteFile(*agent, c.call_context(), site->linux_username, path); !st)
    return agentFailed(c, "filemanager delete failed", site->id, st.error());
  c.respond(200, nullptr, "OK");
}

void FileManagerHandler::Chmod(http::Context& c) {
  auto site = open(c);
  if (!site) return;
  auto req = bodyAs<fmChmodReq>(c, kBadBodyPlain);
  if (!req || !pathsAllowed(c, {req->path})) return;
  // Refused rather than masked: the caller learns that the mode was not applied instead of getting
  // a different one.
  if (!fmModeAllowed(req->mode)) return answer(c, kInvalidMode, Envelope::kPlain);
  auto agent = agentForServerID(c, site->server_id);
  if (!agent) return;
  if (auto st = agent::ChmodFile(
          *agent, c.call_context(),
          {.username = site->linux_username, .path = req->path, .mode = req->mode});
      !st)
    return agentFailed(c, "filemanager chmod failed", site->id, st.error());
  c.respond(200, nullptr, "OK");
}

void FileManagerHandler::Download(http::Context& c) {
  auto site = open(c);
  if (!site) return;
  const std::string_view path = c.query("path");
  if (path.empty()) return answer(c, kPathRequired, Envelope::kPlain);
  if (!pathsAllowed(c, {path})) return;
  auto agent = agentForServerID(c, site->server_id);
  if (!agent) return;
  auto stream = agent::DownloadFile(*agent, c.call_context(), site->linux_username, path);
  if (!stream) return agentFailed(c, "filemanager download failed", site->id, stream.error());
  // Only a reference: stream owns the body and has to live until the loop and the close are done.
  agent::BodyStream& body = **stream;
  const agent::Answer& head = body.answer();
  // These have to be set before start_stream, which sends the head. A header the agent did not
  // send is left out instead of being set empty.
  for (std::string_view name : {"Content-Type", "Content-Disposition"})
    if (auto v = head.header(name); !v.empty()) c.set_header(name, v);
  // The server writes the length itself: a body that ends short then
  // closes the connection instead of passing for the whole file.
  std::optional<uint64_t> length;
  // A length that is missing or no number leaves the optional empty, and the loop then reads until
  // the agent's body ends.
  if (auto v = head.header("Content-Length"); !v.empty()) length = unsignedID(v);
  // If the answer cannot be started there is nobody to copy for, but the agent's transfer is open
  // already and must be closed.
  if (!c.start_stream(200, {}, length)) return body.close();
  std::string buf(kPiece, '\0');
  uint64_t sent = 0;
  // Once the announced length is out the client may leave at once, which
  // cancels the transfer: waiting for the agent's end of body would then
  // report a complete download as failed.
  while (!length || sent < *length) {
    auto n = body.read(buf.data(), buf.size());
    if (!n) {
      // The head is out: the caller sees a cut-off body.
      log::error("filemanager download failed", {{"site_id", site->id}, {"error", n.error()}});
      break;
    }
    // Zero bytes mean the end of the agent's body, a failed write that the client no longer takes
    // any. Either way nothing is left to copy.
    if (*n == 0 || !c.write_stream({buf.data(), *n})) break;
    // Counts what was handed on, for the loop's condition. With a length of 150,000 and full
    // pieces, 65,536 + 65,536 + 18,928 bytes reach it, and no fourth read is made.
    sent += *n;
  }
  // The end of the body, a failed read and a departed client all pass through here, so the agent's
  // side is closed in each case.
  body.close();
}

void FileManagerHandler::Upload(http::Context& c) {
  auto site = open(c);
  if (!site) return;
  const std::string path(c.query("path"));
  // Checked before the body is read, so a bad path is refused without taking in the files.
  if (!pathsAllowed(c, {path})) return;
  // No upload limit: what does not fit in memory goes to temporary files.
  // The form is read as it arrives, where waiting for it holds no thread;
  // the agent calls run once it is all here.
  c.set_body_limit(std::numeric_limits<uint64_t>::max());
  auto form = http::ReadMultipartForm(c.header("Content-Type"),
                                      [&c](std::string& out) { return c.read_body_piece(out); });
  if (!form) {
    if (c.written()) return;  // the body could not be read: answered
    return answer(c, {400, form.error().message(), "Bad Request"}, Envelope::kPlain);
  }
  // The lambda holds references to site, path and form, which are locals of this method: it has to
  // be finished before Upload returns.
  c.run_blocking([&] { sendUploads(c, *site, path, *form); });
}

void FileManagerHandler::sendUploads(http::Context& c, const models::Site& site,
                                     const std::string& path, const http::SpooledForm& form) {
  // Only parts sent under the form field "files" are uploaded; a form with other fields alone is
  // answered as having no files.
  const auto files = form.files("files");
  if (files.empty()) return answer(c, kNoFiles, Envelope::kPlain);
  // All names are checked before the first upload, so one bad name among many means that nothing
  // is sent. names[i] belongs to files[i].
  std::vector<std::string> names;
  for (const http::SpooledPart* f : files) {
    auto name = fmUploadName(f->filename);
    if (!name) return answer(c, kInvalidPath);
    names.push_back(std::move(*name));
  }
  // The files go one after another, and the first failure ends the request. If the second of three
  // fails, the first stays on the server and the third is not sent; the log line names the file
  // that failed.
  for (size_t i = 0; i < files.size(); ++i) {
    auto agent = agentForServerID(c, site.server_id);
    if (!agent) return;
    if (auto st = agent::UploadFile(*agent, c.call_context(), site.linux_username, path,
                                    names[i], files[i]->source());
        !st) {
      const std::string text = "agent error: " + shown(st.error());
      return answer_error(c, st.error(),
                          {.log = "filemanager upload failed",
                           .internal = {500, text, "Internal Server Error"},
                           .envelope = Envelope::kPlain},
                          {{"site_id", site.id}, {"filename", names[i]}});
    }
  }
  c.respond(200, nullptr, "OK");
}

void FileManagerHandler::DiskUsage(http::Context& c) {
  auto site = open(c);
  if (!site) return;
  auto agent = agentForServerID(c, site->server_id);
  if (!agent) return;
  // Takes no path: the agent is asked for the usage of the site's Linux user as a whole.
  auto bytes = agent::DiskUsage(*agent, c.call_context(), site->linux_username);
  if (!bytes) return agentFailed(c, "filemanager disk usage failed", site->id, bytes.error());
  c.ok(fmDiskUsage{*bytes});
}

void FileManagerHandler::BulkDelete(http::Context& c) {
  auto site = open(c);
  if (!site) return;
  auto agent = agentForServerID(c, site->server_id);
  if (!agent) return;
  // The body is bound after the agent has been found, the reverse of WriteFile: with both a server
  // without an agent and a bad body, the caller hears about the server.
  auto req = bodyAs<fmBulkDeleteReq>(c, kBadBodyBare);
  if (!req) return;
  // The whole list is checked before the agent is called, so one refused path keeps the others
  // from being deleted as well.
  for (const auto& p : req->paths)
    if (!pathsAllowed(c, {p})) return;
  auto data = agent::BulkDelete(*agent, c.call_context(), site->linux_username,
                                agent::List<std::string>(std::move(req->paths)));
  if (!data) return agentFailedBare(c, "filemanager bulk delete failed", site->id, data.error());
  // The agent's own result is handed on, while DeleteFile answers a bare OK.
  c.ok(*data);
}

void FileManagerHandler::CopyFile(http::Context& c) { copyOrMove(c, false); }
void FileManagerHandler::MoveFile(http::Context& c) { copyOrMove(c, true); }

void FileManagerHandler::copyOrMove(http::Context& c, bool move) {
  auto site = open(c);
  if (!site) return;
  auto agent = agentForServerID(c, site->server_id);
  if (!agent) return;
  auto req = bodyAs<fmRenameReq>(c, kBadBodyBare);
  if (!req || !pathsAllowed(c, {req->from, req->to})) return;
  // Works because both agent functions have the same signature; the flag then matters only for the
  // texts of the log and the answer.
  const auto op = move ? agent::MoveFile : agent::CopyFile;
  if (auto st = op(*agent, c.call_context(), site->linux_username, req->from, req->to); !st)
    return agentFailedBare(c, move ? "filemanager move failed" : "filemanager copy failed", site->id,
                           st.error());
  c.respond(200, nullptr, move ? "Verschoben" : "Kopiert");
}

void FileManagerHandler::FixPermissions(http::Context& c) {
  auto site = open(c);
  if (!site) return;
  auto agent = agentForServerID(c, site->server_id);
  if (!agent) return;
  // An unreadable body is an empty path: the whole web space.
  fmFixReq req;
  // Two cases part here. A body that cannot be loaded skips the binding and leaves req.path empty;
  // one that loads but does not bind has been answered by bindInto, and the route ends.
  if (c.try_load_body() && !bindInto(c, req, {.defaults = true})) return;
  // The empty path passes this check, which the call for the whole web space depends on.
  if (!pathsAllowed(c, {req.path})) return;
  auto data = agent::FixPermissions(*agent, c.call_context(), site->linux_username, req.path);
  if (!data)
    return agentFailedBare(c, "filemanager fix permissions failed", site->id, data.error());
  c.respond(200, *data, "Berechtigungen korrigiert");
}

}  // namespace zorvik::handlers
