#pragma once
// The writing side of the certificate registry (cert_registry): one row per
// certificate main name, mirrored from the server that holds the files.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/call_context.h"
#include "base/error.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::agent {
class Client;
struct CertInfo;
}  // namespace zorvik::agent

namespace zorvik::services {

class TLSRegistry {
 public:
  explicit TLSRegistry(std::shared_ptr<db::Executor> db) : db_(std::move(db)) {}

  // Writes the row of the record's name (lower-cased): an existing row keeps
  // its id, creation time and back-off fields; the certificate columns are
  // replaced, an absent server or expiry clearing the stored one.
  Status UpsertFromAgentInfo(const CallContext& ctx, std::optional<uint64_t> server_id,
                             const agent::CertInfo& info);
  // Asks the agent for the certificate of domain and writes its row under
  // that name, whatever name the agent's record carries.
  Status RefreshFromAgent(const CallContext& ctx, const agent::Client* client,
                          std::string_view domain, std::optional<uint64_t> server_id);
  // Removes the row of the name (lower-cased, one trailing dot dropped);
  // no row is no failure.
  Status Delete(const CallContext& ctx, std::string_view domain);

 private:
  std::shared_ptr<db::Executor> db_;
};

}  // namespace zorvik::services
