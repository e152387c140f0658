#pragma once
// The file manager: one site's web space browsed and changed through the
// agent of the site's server, named by the site's Linux user. The panel
// keeps no file state; it settles who may touch the site, refuses paths
// that climb, and relays. Downloads and uploads are streamed both ways.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "models/sites.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent
namespace zorvik::http {
class Context;
struct SpooledForm;
}
namespace zorvik::services {
struct Services;
}

namespace zorvik::handlers {

// A path the agent may be given: no ".." segment, no control character
// (below 0x20, or 0x7F) and at most 4,096 bytes. Absolute paths and empty
// ones pass; the agent keeps them inside the web space.
bool fmPathAllowed(std::string_view path);
// A chmod mode of permission bits and the sticky bit only (within 01777).
bool fmModeAllowed(uint32_t mode);
// The name an uploaded file is stored under: the last element of what the
// client sent ("/" and "\" both separate); nullopt for "", ".", "..", and a
// name with a control character or over 4,096 bytes.
std::optional<std::string> fmUploadName(std::string_view filename);

class FileManagerHandler {
 public:
  explicit FileManagerHandler(const services::Services& s);

  void List(http::Context& c);
  void ReadFile(http::Context& c);
  void WriteFile(http::Context& c);
  void Mkdir(http::Context& c);
  void Rename(http::Context& c);
  void DeleteFile(http::Context& c);
  void Chmod(http::Context& c);
  void Download(http::Context& c);
  void Upload(http::Context& c);
  void DiskUsage(http::Context& c);
  void BulkDelete(http::Context& c);
  void CopyFile(http::Context& c);
  void MoveFile(http::Context& c);
  void FixPermissions(http::Context& c);

 private:
  // The common sequence: requireAgent, resolveSite, customerQuotaCheckFM.
  std::optional<models::Site> open(http::Context& c) const;
  bool requireAgent(http::Context& c) const;
  std::optional<models::Site> resolveSite(http::Context& c) const;
  std::optional<uint64_t> resolveFMCustomerID(http::Context& c, uint64_t user_id) const;
  bool customerQuotaCheckFM(http::Context& c, const models::Site& site) const;
  std::shared_ptr<agent::Client> agentForServerID(http::Context& c, uint64_t server_id) const;
  void copyOrMove(http::Context& c, bool move);
  // The files of an upload's form to the agent, one request each.
  void sendUploads(http::Context& c, const models::Site& site, const std::string& path,
                   const http::SpooledForm& form);

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
};

}  // namespace zorvik::handlers
