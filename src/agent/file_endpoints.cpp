/*
 * Carries file manager calls, archive work and site transfers to an agent in three shapes. Plain
 * JSON requests go through call or fetch; listings and file contents go through doJSONPieces,
 * which fills a local result under a limit given by the caller; raw bytes go through
 * transfer::open and transfer::sendFile. The raw transfers check the URL, start the exchange, and
 * turn an answer outside 2xx into an Error with its status and text. RsyncFiles handles its own
 * stream, because its error text is put together from two members of the answer. In demo mode
 * rsync, export and import report success before any request is built.
 */
#include "agent/file_endpoints.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "agent/answer_pieces.h"
#include "agent/multipart.h"
#include "base/text.h"

namespace zorvik::agent {

namespace {

// The query of a file manager target: keys in alphabetical order.
std::string fileQuery(std::string_view username, std::string_view path) {
  // For path "/docs/a b" and username "u1" the result is "path=%2Fdocs%2Fa+b&username=u1".
  return Query().add("path", path).add("username", username).encode();
}

// Redirects fall outside this range and are therefore reported as errors by the callers.
bool ok(int status) { return status >= 200 && status <= 299; }

// The status goes into the text and also into the Error itself, so callers can test it without
// parsing the message. A 404 on a download begins "agent: download returned HTTP 404: ".
Error returnedError(std::string_view what, int status, std::string_view body) {
  std::string s(what);
  s.append(" returned HTTP ").append(std::to_string(status)).append(": ").append(answerText(body));
  return Error::http(std::move(s), status);
}

// The URL that the transport will use must parse; the same check the
// generic call makes, so that a bad base URL is a build failure here too.
Status checkURL(const Client& c, std::string_view path) {
  std::string url = c.BaseURL() + std::string(path);
  CURLU* h = curl_url();
  if (!h) return fail("curl: cannot create a URL handle");
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), 0);
  // The handle is released before the result is examined, so neither return below can leak it.
  curl_url_cleanup(h);
  if (rc != CURLUE_OK) return fail("parse \"" + url + "\": " + curl_url_strerror(rc));
  return {};
}

// The rest of an error answer, then closed; what was read before a failure
// still names the cause best.
// At most the answer bound of it: the rest is never read.
std::string readRest(BodyStream& stream) {
  std::string body;
  char buf[16384];
  for (;;) {
    auto n = stream.read(buf, sizeof buf);
    // A failed read is treated like the end of the body. A chunk that would push the text over the
    // bound is dropped whole, so the result can be shorter than the bound but never longer.
    if (!n || *n == 0 || body.size() + *n > kAnswerBound) break;
    body.append(buf, *n);
  }
  stream.close();
  return body;
}

// Stands in for an export in demo mode: status 200 and a body that ends at the first read, so the
// caller's copy loop works unchanged and yields zero bytes.
class EmptyStream final : public BodyStream {
 public:
  EmptyStream() { answer_.status = 200; }
  const Answer& answer() const override { return answer_; }
  Result<size_t> read(char*, size_t) override { return size_t{0}; }
  void close() override {}

 private:
  Answer answer_;
};

// Together with RsyncErrorAnswer this mirrors a failed rsync answer, {"error": "...", "data":
// {"output": "..."}}. The member names are the JSON keys, so renaming one stops it from being
// filled.
struct RsyncOutput {
  std::string output;
};
BOOST_DESCRIBE_STRUCT(RsyncOutput, (), (output))
struct RsyncErrorAnswer {
  std::string error;
  RsyncOutput data;
};
BOOST_DESCRIBE_STRUCT(RsyncErrorAnswer, (), (error, data))

constexpr transfer::Texts kDownloadTexts{"agent: build download request", "agent: download request",
                                         "agent: download"};
// The three texts prefix, in turn, a URL that does not parse, an exchange that fails, and an
// answer outside 2xx.
constexpr transfer::Texts kUploadTexts{"agent: build upload request", "agent: upload request",
                                       "agent: upload"};
constexpr transfer::Texts kExportTexts{"agent: build export request", "agent: site export request",
                                       "agent: site export"};
constexpr transfer::Texts kImportTexts{"agent: build import request", "agent: site import request",
                                       "agent: site import"};

}  // namespace

namespace transfer {

// On success the stream is handed over with its body unread, so a transfer can still fail later,
// while the caller reads. On any other status the body is consumed here for the error text.
Result<std::unique_ptr<BodyStream>> open(const Client& c, const CallContext& ctx,
                                         Client::Which which, std::string_view method,
                                         std::string_view path, const Texts& texts) {
  if (auto st = checkURL(c, path); !st) return fail(st.error().wrap(texts.build));
  auto s = c.openStream(ctx, which, method, path);
  if (!s) return fail(s.error().wrap(texts.request));
  auto& stream = *s;
  int status = stream->answer().status;
  // The explicit move is required: stream is a reference into s, so it is not moved implicitly,
  // and a unique_ptr cannot be copied.
  if (ok(status)) return std::move(stream);
  std::string body = readRest(*stream);
  return fail(returnedError(texts.returned, status, body));
}

Status sendFile(const Client& c, const CallContext& ctx, Client::Which which, std::string_view path,
                std::string_view field, std::string_view filename, BodySource content,
                const Texts& texts) {
  if (auto st = checkURL(c, path); !st) return fail(st.error().wrap(texts.build));
  MultipartFile mp(field, filename, std::move(content));
  // Content type and source must come from the same mp, since a multipart content type names the
  // boundary that separates the parts in the body. mp is a local and lives until sendStream has
  // returned.
  auto reply = c.sendStream(ctx, which, "POST", path, mp.contentType(), mp.source());
  if (!reply) return fail(reply.error().wrap(texts.request));
  if (ok(reply->answer.status)) return {};
  return fail(returnedError(texts.returned, reply->answer.status, reply->body));
}

}  // namespace transfer

// --- file manager ------------------------------------------------------------

Result<std::vector<FileEntry>> ListFiles(const Client& c, const CallContext& ctx,
                                         std::string_view username, std::string_view path,
                                         size_t max_entries) {
  // Values are matched to placeholders by position, not by name. Both are string views, so
  // swapping path and username would still compile and would query the wrong thing.
  auto at = target("/api/v1/filemanager/list?path={path}&username={username}", {path, username});
  if (!at) return fail(at.error().wrap("agent: build request"));
  std::vector<FileEntry> out;
  // Entries are bound one at a time as they are handed over, and an entry that does not bind
  // returns its error from here. If the exchange then fails, the entries collected so far are
  // dropped with out.
  auto take = [&out](std::string_view item) -> Status {
    auto e = json::bind<FileEntry>(item);
    if (!e) return fail(e.error());
    out.push_back(std::move(*e));
    return {};
  };
  if (auto st = c.doJSONPieces(ctx, kStandard, "GET", *at, std::nullopt,
                               listInData(max_entries, take));
      !st)
    return fail(st.error());
  return out;
}

Result<std::string> ReadFile(const Client& c, const CallContext& ctx, std::string_view username,
                             std::string_view path, size_t max_bytes) {
  auto at = target("/api/v1/filemanager/read?path={path}&username={username}", {path, username});
  if (!at) return fail(at.error().wrap("agent: build request"));
  // The text is gathered in this local and returned only when the whole exchange succeeded, so a
  // caller never gets part of a file as if it were all of it.
  std::string out;
  if (auto st = c.doJSONPieces(ctx, kStandard, "GET", *at, std::nullopt,
                               textInData("content", max_bytes, out));
      !st)
    return fail(st.error());
  return out;
}

Status WriteFile(const Client& c, const CallContext& ctx, const FMWriteRequest& req) {
  // The empty braces are the list of path and query values. The template has no placeholders, so
  // target would reject a non-empty list.
  return call(c, ctx, {"POST", "/api/v1/filemanager/write"}, {}, jsonBody(req));
}

Status FMkdir(const Client& c, const CallContext& ctx, const FMMkdirRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/filemanager/mkdir"}, {}, jsonBody(req));
}

Status RenameFile(const Client& c, const CallContext& ctx, const FMRenameRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/filemanager/rename"}, {}, jsonBody(req));
}

Status CopyFile(const Client& c, const CallContext& ctx, std::string_view username,
                std::string_view from, std::string_view to) {
  return call(c, ctx, {"POST", "/api/v1/filemanager/copy"}, {},
              object("username", username, "from", from, "to", to));
}

Status MoveFile(const Client& c, const CallContext& ctx, std::string_view username,
                std::string_view from, std::string_view to) {
  return call(c, ctx, {"POST", "/api/v1/filemanager/move"}, {},
              object("username", username, "from", from, "to", to));
}

Status DeleteFile(const Client& c, const CallContext& ctx, std::string_view username,
                  std::string_view path) {
  // Both values travel in the query and no body is sent. An empty path is not refused by target
  // here, because that check covers path segments only.
  return call(c, ctx, {"DELETE", "/api/v1/filemanager?path={path}&username={username}"},
              {path, username});
}

Result<JSONMap> BulkDelete(const Client& c, const CallContext& ctx, std::string_view username,
                           const List<std::string>& paths) {
  return fetch<JSONMap>(c, ctx, {"POST", "/api/v1/filemanager/bulk-delete"}, {},
                        object("username", username, "paths", paths));
}

Status ChmodFile(const Client& c, const CallContext& ctx, const FMChmodRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/filemanager/chmod"}, {}, jsonBody(req));
}

Result<JSONMap> FixPermissions(const Client& c, const CallContext& ctx, std::string_view username,
                               std::string_view path) {
  return fetch<JSONMap>(c, ctx, {"POST", "/api/v1/filemanager/fix-permissions"}, {},
                        object("username", username, "path", path));
}

Result<int64_t> DiskUsage(const Client& c, const CallContext& ctx, std::string_view username) {
  // The number is taken from inside data: {"data": {"bytes": 1024}} gives 1024.
  return fetch<int64_t>(
      c, ctx, {"GET", "/api/v1/filemanager/disk?username={username}", kStandard, inData("bytes")},
      {username});
}

Status PublishSecurityTxt(const Client& c, const CallContext& ctx,
                          const SecurityTxtPublishRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/filemanager/security-txt"}, {}, jsonBody(req));
}

Result<std::unique_ptr<BodyStream>> DownloadFile(const Client& c, const CallContext& ctx,
                                                 std::string_view username, std::string_view path) {
  return transfer::open(c, ctx, kStandard, "GET",
                        "/api/v1/filemanager/download?" + fileQuery(username, path),
                        kDownloadTexts);
}

Status UploadFile(const Client& c, const CallContext& ctx, std::string_view username,
                  std::string_view path, std::string_view filename, BodySource content) {
  // The query names the destination and the owner, while filename is passed separately for the
  // multipart part. The form field is "files" here but "file" in ImportSite.
  return transfer::sendFile(c, ctx, kStandard,
                            "/api/v1/filemanager/upload?" + fileQuery(username, path), "files",
                            filename, std::move(content), kUploadTexts);
}

// --- archives and transfers ------------------------------------------------

Status ExtractArchive(const Client& c, const CallContext& ctx, const ExtractArchiveRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/system/extract-archive", kLong}, {}, jsonBody(req));
}

// Joins the last n non-blank lines, trimmed, into one line for an error message. "a\n\n b \nc\n"
// with n = 2 gives "b | c". The collected views point into text, and the copying happens only in
// the final loop.
std::string lastLines(std::string_view text, size_t n) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // The comparison includes size() itself: a text ending in a newline takes one more round with an
  // empty line, which is discarded. Setting start to nl + 1 then moves it past the end and stops
  // the loop.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    auto line = text::trim_space(text.substr(start, nl - start));
    if (!line.empty()) lines.push_back(line);
    start = nl + 1;
  }
  // Comparing first avoids unsigned wrap-around: 3 lines with n = 5 start at 0 instead of at a
  // huge index.
  size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += " | ";
    out.append(lines[i]);
  }
  return out;
}

Status RsyncFiles(const Client& c, const CallContext& ctx, const RsyncRequest& req) {
  if (c.DemoMode()) return {};
  constexpr std::string_view kPath = "/api/v1/system/rsync";
  if (auto st = checkURL(c, kPath); !st) return fail(st.error().wrap("agent: build rsync request"));
  auto s = c.openStream(ctx, kLong, "POST", kPath, jsonBody(req));
  if (!s) return fail(s.error().wrap("agent: rsync request"));
  auto& stream = *s;
  int status = stream->answer().status;
  if (ok(status)) {
    // The status alone decides success, so the body is closed without being read.
    stream->close();
    return {};
  }
  std::string body = readRest(*stream);
  RsyncErrorAnswer answer;
  // A failed bind may have filled some members already. Resetting the record keeps such leftovers
  // out of the message, which then falls back to the status text.
  if (!json::bind_into(body, answer)) answer = {};
  std::string message(text::trim_space(answer.error));
  message = answerText(message);
  // The fallback also covers an answer that bound but had a blank error. With status 500 and the
  // output "x\ny\n" the final message is "rsync failed (HTTP 500): x | y".
  if (message.empty()) message = "rsync failed (HTTP " + std::to_string(status) + ")";
  if (!text::trim_space(answer.data.output).empty()) {
    message += ": " + lastLines(answer.data.output, 5);
  }
  return fail(Error::http(std::move(message), status));
}

Result<std::unique_ptr<BodyStream>> ExportSite(const Client& c, const CallContext& ctx,
                                               std::string_view username) {
  // The pointer is converted to the base type first, so that it is exactly the type the Result
  // holds. Demo mode is tested before the target is built, so the username is not checked in that
  // case.
  if (c.DemoMode()) return std::unique_ptr<BodyStream>(std::make_unique<EmptyStream>());
  // An empty username, "." or ".." is refused at this point, before a stream is opened.
  auto path = target("/api/v1/sites/{username}/export", {username});
  if (!path) return fail(path.error());
  return transfer::open(c, ctx, kLong, "GET", *path, kExportTexts);
}

Status ImportSite(const Client& c, const CallContext& ctx, std::string_view username,
                  BodySource archive) {
  if (c.DemoMode()) return {};
  auto path = target("/api/v1/sites/{username}/import", {username});
  if (!path) return fail(path.error());
  // The part's file name is derived from the username: "u1" is sent as "u1.tar.gz". The name is
  // built from the raw value, while the path holds the escaped one.
  return transfer::sendFile(c, ctx, kLong, *path, "file", std::string(username) + ".tar.gz",
                            std::move(archive), kImportTexts);
}

// Adapts a stream being read to the source that UploadFile and ImportSite take, so one agent's
// download can feed another's upload chunk by chunk. The stream is captured by reference and not
// owned: it must outlive the returned source, and closing it remains the caller's job.
BodySource streamSource(BodyStream& stream) {
  return [&stream](char* buf, size_t cap) { return stream.read(buf, cap); };
}

}  // namespace zorvik::agent
