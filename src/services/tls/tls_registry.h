#pragma once
// The writing side of the certificate registry (cert_registry): one row per
// certificate main name, mirrored from the server that holds the files.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/call_context.h"
#include "base/error.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::agent {
class Client;
class Resolver;
struct CertInfo;
}  // namespace zorvik::agent
namespace zorvik::models {
struct CertRegistry;
}

namespace zorvik::worker {
class Component;
}

namespace zorvik::services {

// The panel host's Let's Encrypt certificates, one directory per name.
inline constexpr std::string_view kLetsEncryptLive = "/etc/letsencrypt/live";

class TLSRegistry {
 public:
  explicit TLSRegistry(std::shared_ptr<db::Executor> db,
                       std::string live_dir = std::string(kLetsEncryptLive))
      : db_(std::move(db)), live_dir_(std::move(live_dir)) {}

  // Reads <live>/<name>/fullchain.pem and writes the row of the name; the
  // key file beside it is only named.
  Status UpsertFromLEPath(const CallContext& ctx, std::string_view host,
                          std::optional<uint64_t> server_id);

  // Writes the row of the record's name (lower-cased): an existing row keeps
  // its id, creation time and back-off fields; the certificate columns are
  // replaced, an absent server or expiry clearing the stored one.
  Status UpsertFromAgentInfo(const CallContext& ctx, std::optional<uint64_t> server_id,
                             const agent::CertInfo& info);
  // Asks the agent for the certificate of domain and writes its row under
  // that name, whatever name the agent's record carries.
  Status RefreshFromAgent(const CallContext& ctx, const agent::Client* client,
                          std::string_view domain, std::optional<uint64_t> server_id);
  // Imports what the live directory holds (no server) and what one agent
  // lists; one bad certificate never stops the others, failures only log.
  void BackfillLocal(const CallContext& ctx);
  void BackfillFromAgent(const CallContext& ctx, const agent::Client* client, uint64_t server_id);
  // A missing row is no error.
  Status Delete(const CallContext& ctx, std::string_view host);

 private:
  Status upsert(models::CertRegistry row);

  std::shared_ptr<db::Executor> db_;
  std::string live_dir_;
};

// The start-up task: the local directory first, then every active server's
// agent, so that a name both know ends with the agent's values.
std::unique_ptr<worker::Component> TLSRegistryBackfillTask(std::shared_ptr<db::Executor> db,
                                                           std::shared_ptr<agent::Resolver> resolver,
                                                           std::string live_dir);

}  // namespace zorvik::services
