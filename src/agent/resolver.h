#pragma once
// Which agent to talk to. The Pool keeps one Client per server for as long
// as the server's agent URL, token and pinned fingerprint stay the same; the
// Resolver reads the server (or the site, domain, database that names it)
// from the database on every call and takes the client from the pool.

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "agent/client.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "db/conn.h"

namespace zorvik::agent {

class Pool {
 public:
  // How entries are built; tests count or shorten them.
  using Factory = std::function<std::shared_ptr<Client>(const std::string& url, const std::string& token,
                                                        const std::string& fingerprint)>;
  explicit Pool(Factory factory = nullptr);

  // Never fails. A replaced client is not closed: holders finish with it.
  std::shared_ptr<Client> Get(uint64_t server_id, std::string_view url, std::string_view token,
                              std::string_view fingerprint);
  void Invalidate(uint64_t server_id);

 private:
  struct Entry {
    std::shared_ptr<Client> client;
    std::string url, token, fingerprint;
    bool matches(std::string_view u, std::string_view t, std::string_view f) const {
      return url == u && token == t && fingerprint == f;
    }
  };
  Factory factory_;
  std::shared_mutex mu_;
  std::map<uint64_t, Entry> clients_;
};

// A pool whose clients are built with options (demo mode, limits).
std::shared_ptr<Pool> NewPool(ClientOptions options = {});

// Agent tokens are stored sealed (crypto/stored_token.h) and opened with
// token_key on every lookup; a row still holding a clear token works as well.
class Resolver {
 public:
  Resolver(std::shared_ptr<db::Executor> db, std::shared_ptr<Pool> pool, crypto::Key token_key = {})
      : db_(std::move(db)), pool_(std::move(pool)), token_key_(std::move(token_key)) {}

  Result<std::shared_ptr<Client>> ForServer(uint64_t server_id) const;
  Result<std::shared_ptr<Client>> ForSite(uint64_t site_id) const;
  Result<std::shared_ptr<Client>> ForDomainMail(uint64_t domain_id) const;
  Result<std::shared_ptr<Client>> ForDatabase(uint64_t database_id) const;
  // First active server whose roles contain role, or "standalone".
  Result<std::shared_ptr<Client>> ForRole(std::string_view role) const;
  // ForRole with the id of the server it chose.
  struct RoleClient {
    uint64_t server_id = 0;
    std::shared_ptr<Client> client;
  };
  Result<RoleClient> ForRoleServer(std::string_view role) const;
  // The mail gateway, preferring the panel host's own agent on loopback.
  Result<std::shared_ptr<Client>> ForMailGateway() const;
  // 0 when there is none.
  uint64_t MailGatewayServerID() const;
  // The first active server's client; nullptr when there is none.
  std::shared_ptr<Client> DefaultClient() const;
  void InvalidateServer(uint64_t server_id) const { pool_->Invalidate(server_id); }

  // The pooled client of a server row read elsewhere; stored_token as the
  // agent_token column holds it.
  std::shared_ptr<Client> ClientFor(uint64_t server_id, std::string_view url,
                                    std::string_view stored_token,
                                    std::string_view fingerprint) const;
  // The clear token of an agent_token or install_token column.
  std::string OpenToken(std::string_view stored) const;

  Pool& pool() const { return *pool_; }
  // The same pool and key reading the servers through db (a caller's open
  // transaction, which must outlive the copy): a thread holding a
  // transaction may not take a second connection of the pool.
  Resolver through(db::Executor& db) const {
    return Resolver(std::shared_ptr<db::Executor>(std::shared_ptr<void>(), &db), pool_, token_key_);
  }

 private:
  std::shared_ptr<db::Executor> db_;
  std::shared_ptr<Pool> pool_;
  crypto::Key token_key_;
};

std::shared_ptr<Resolver> NewResolver(std::shared_ptr<db::Executor> db, std::shared_ptr<Pool> pool,
                                      crypto::Key token_key = {});

}  // namespace zorvik::agent
