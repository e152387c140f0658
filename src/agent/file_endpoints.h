#pragma once
// File manager, archive, rsync and whole-site transfer calls of the agent.
//
// Files and archives are moved as streams: an upload pulls the caller's
// BodySource while it is sent, a download or export hands over the open
// answer body. Neither side holds a whole file in memory.
//
// RsyncFiles, ExportSite and ImportSite do not reach the agent in demo mode
// (the client's DemoMode()): rsync and import succeed at once, export yields a stream
// that is at its end.

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/answer_pieces.h"
#include "agent/client.h"
#include "agent/endpoint.h"
#include "base/error.h"
#include "json/json.h"

namespace zorvik::agent {

struct FileEntry {
  std::string name;
  std::string path;
  std::string type;
  int64_t size = 0;
  std::string permissions;
  uint32_t mode = 0;
  std::string modified_at;
  bool is_text = false;
};
BOOST_DESCRIBE_STRUCT(FileEntry, (),
                      (name, path, type, size, permissions, mode, modified_at, is_text))

struct FMWriteRequest {
  std::string username;
  std::string path;
  std::string content;
};
BOOST_DESCRIBE_STRUCT(FMWriteRequest, (), (username, path, content))

struct FMMkdirRequest {
  std::string username;
  std::string path;
};
BOOST_DESCRIBE_STRUCT(FMMkdirRequest, (), (username, path))

struct FMRenameRequest {
  std::string username;
  std::string from;
  std::string to;
};
BOOST_DESCRIBE_STRUCT(FMRenameRequest, (), (username, from, to))

// mode carries the permission bits as a number: 0644 goes out as 420.
struct FMChmodRequest {
  std::string username;
  std::string path;
  uint32_t mode = 0;
};
BOOST_DESCRIBE_STRUCT(FMChmodRequest, (), (username, path, mode))

struct SecurityTxtPublishRequest {
  std::string username;
  std::string doc_root;
  std::string content;
};
BOOST_DESCRIBE_STRUCT(SecurityTxtPublishRequest, (), (username, doc_root, content))

struct ExtractArchiveRequest {
  std::string archive_path;
  std::string dest_path;
  std::string owner_user;        // omitted when empty
  int64_t strip_components = 0;  // omitted when 0
};
BOOST_DESCRIBE_STRUCT(ExtractArchiveRequest, (),
                      (archive_path, dest_path, owner_user, strip_components))
inline constexpr json::Field kExtractArchiveRequestFields[] = {
    {"owner_user", "", json::kOmitEmpty},
    {"strip_components", "", json::kOmitEmpty},
};
constexpr std::span<const json::Field> zorvik_json_fields(const ExtractArchiveRequest*) {
  return kExtractArchiveRequestFields;
}

// The agent pulls source_path from a foreign host with rsync over SSH.
struct RsyncRequest {
  std::string source_host;
  int64_t source_port = 0;  // omitted when 0
  std::string source_user;
  std::string source_path;
  std::string dest_path;
  std::string ssh_password;           // omitted when empty
  std::string ssh_key_b64;            // omitted when empty: a private key in base64
  std::string owner_user;             // omitted when empty
  std::vector<std::string> excludes;  // omitted when empty
};
BOOST_DESCRIBE_STRUCT(RsyncRequest, (),
                      (source_host, source_port, source_user, source_path, dest_path, ssh_password,
                       ssh_key_b64, owner_user, excludes))
inline constexpr json::Field kRsyncRequestFields[] = {
    {"source_port", "", json::kOmitEmpty}, {"ssh_password", "", json::kOmitEmpty},
    {"ssh_key_b64", "", json::kOmitEmpty}, {"owner_user", "", json::kOmitEmpty},
    {"excludes", "", json::kOmitEmpty},
};
constexpr std::span<const json::Field> zorvik_json_fields(const RsyncRequest*) {
  return kRsyncRequestFields;
}

// --- file manager ------------------------------------------------------------

// A listing and a file's text are decoded as they arrive; past max_entries
// or max_bytes the exchange ends and the error is kErrAnswerTooLarge
// (agent/answer_pieces.h), wrapped as "agent: decode response: …".
inline constexpr size_t kMaxListEntries = 50000;
inline constexpr size_t kMaxReadBytes = size_t(16) << 20;
Result<std::vector<FileEntry>> ListFiles(const Client& c, const CallContext& ctx,
                                         std::string_view username, std::string_view path,
                                         size_t max_entries = kMaxListEntries);
Result<std::string> ReadFile(const Client& c, const CallContext& ctx, std::string_view username,
                             std::string_view path, size_t max_bytes = kMaxReadBytes);
Status WriteFile(const Client& c, const CallContext& ctx, const FMWriteRequest& req);
Status FMkdir(const Client& c, const CallContext& ctx, const FMMkdirRequest& req);
Status RenameFile(const Client& c, const CallContext& ctx, const FMRenameRequest& req);
Status CopyFile(const Client& c, const CallContext& ctx, std::string_view username,
                std::string_view from, std::string_view to);
Status MoveFile(const Client& c, const CallContext& ctx, std::string_view username,
                std::string_view from, std::string_view to);
Status DeleteFile(const Client& c, const CallContext& ctx, std::string_view username,
                  std::string_view path);
// The agent's answer is passed on without reading its members.
Result<JSONMap> BulkDelete(const Client& c, const CallContext& ctx, std::string_view username,
                           const List<std::string>& paths);
Status ChmodFile(const Client& c, const CallContext& ctx, const FMChmodRequest& req);
Result<JSONMap> FixPermissions(const Client& c, const CallContext& ctx, std::string_view username,
                               std::string_view path);
// Bytes in use by the user's space.
Result<int64_t> DiskUsage(const Client& c, const CallContext& ctx, std::string_view username);
Status PublishSecurityTxt(const Client& c, const CallContext& ctx,
                          const SecurityTxtPublishRequest& req);

// The open answer of a 2xx download: status, headers (Content-Type,
// Content-Disposition, Content-Length as the agent sent them) and the body,
// read by the caller. The standard client's 30 s limit covers the reading.
// Errors: "agent: build download request: %w", "agent: download request: %w",
// "agent: download returned HTTP %d: %s".
Result<std::unique_ptr<BodyStream>> DownloadFile(const Client& c, const CallContext& ctx,
                                                 std::string_view username, std::string_view path);
// One file as the part "files" of a multipart body, pulled from content
// while it is sent (path is the target directory). Errors: "agent: build
// upload request: %w", "agent: upload request: %w" (a failure of content
// included), "agent: upload returned HTTP %d: %s".
Status UploadFile(const Client& c, const CallContext& ctx, std::string_view username,
                  std::string_view path, std::string_view filename, BodySource content);

// --- archives and transfers ------------------------------------------------

Status ExtractArchive(const Client& c, const CallContext& ctx, const ExtractArchiveRequest& req);

// A failure is the agent's own words, with no prefix: its "error" member or
// "rsync failed (HTTP %d)", then ": " and the last five non-empty lines of
// its output joined with " | " when there is output.
Status RsyncFiles(const Client& c, const CallContext& ctx, const RsyncRequest& req);

// The site archive as an open stream; the caller reads and closes it.
// Errors: "agent: build export request: %w", "agent: site export request: %w",
// "agent: site export returned HTTP %d: %s".
Result<std::unique_ptr<BodyStream>> ExportSite(const Client& c, const CallContext& ctx,
                                               std::string_view username);
// The archive as the part "file" named username + ".tar.gz", pulled from
// archive while it is sent (an export of another server can be passed on
// as it arrives). Errors: "agent: build import request: %w", "agent: site
// import request: %w", "agent: site import returned HTTP %d: %s".
Status ImportSite(const Client& c, const CallContext& ctx, std::string_view username,
                  BodySource archive);

// A BodySource over an open answer body (an export passed on to an import).
BodySource streamSource(BodyStream& stream);

// The last n non-empty lines of text, each trimmed, joined with " | ".
std::string lastLines(std::string_view text, size_t n);

// Hand-written transfers of this file and of the database dumps share
// their shape: a request of their own, sent once, with three error texts.
namespace transfer {
struct Texts {
  std::string_view build;     // "agent: build export request"
  std::string_view request;   // "agent: site export request"
  std::string_view returned;  // "agent: site export" (+ " returned HTTP %d: %s")
};
// Opens the exchange; a 2xx answer is handed over unread, any other is read
// whole and becomes the "returned" error.
Result<std::unique_ptr<BodyStream>> open(const Client& c, const CallContext& ctx,
                                         Client::Which which, std::string_view method,
                                         std::string_view path, const Texts& texts);
// Sends one file part, pulled while it is sent; 2xx is success.
Status sendFile(const Client& c, const CallContext& ctx, Client::Which which, std::string_view path,
                std::string_view field, std::string_view filename, BodySource content,
                const Texts& texts);
}  // namespace transfer

}  // namespace zorvik::agent
