#pragma once
// Which agent to talk to. The Pool keeps one Client per server for as long
// as the server's agent URL, token and pinned fingerprint stay the same; the
// Resolver reads the server (or the site, domain, database that names it)
// from the database on every call and takes the client from the pool. A
// worker's pass over many rows takes a copy that `keeping()` the rows of
// active servers it read by id for a few seconds (ServerRows): every writer
// of a server's agent URL, token, pin or `active` calls InvalidateServer
// after its write, which drops the row at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "agent/client.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "db/conn.h"

namespace zorvik::agent {

// A lookup of the resolver failed in the database: nothing is known about
// the server, which is neither missing nor inactive. The database's pool
// running out keeps its own error (db::kErrPoolExhausted).
inline constexpr ErrorValue kErrServerLookup{"server lookup failed"};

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

// The active servers' rows read by id, each kept for kKept, at most kMost
// of them. A lookup that began before an invalidation does not store what
// it read: it may be the row from before the change.
class ServerRows {
 public:
  using Steady = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr auto kKept = std::chrono::seconds(5);
  static constexpr size_t kMost = 1024;
  struct Row {
    uint64_t id = 0;
    std::string url, token, fingerprint;  // the token opened
  };
  explicit ServerRows(Steady steady = nullptr);
  std::optional<Row> find(uint64_t id);
  uint64_t generation();
  void store(Row row, uint64_t generation_before);
  void invalidate(uint64_t id);

 private:
  struct Kept {
    Row row;
    std::chrono::steady_clock::time_point at;
  };
  Steady steady_;
  std::mutex mu_;
  uint64_t generation_ = 0;
  std::unordered_map<uint64_t, Kept> rows_;
};

// Agent tokens are stored sealed (crypto/stored_token.h) and opened with
// token_key on every lookup; a row still holding a clear token works as well.
class Resolver {
 public:
  // rows: what copies made by keeping() keep and InvalidateServer drops.
  Resolver(std::shared_ptr<db::Executor> db, std::shared_ptr<Pool> pool, crypto::Key token_key = {},
           std::shared_ptr<ServerRows> rows = nullptr)
      : db_(std::move(db)),
        pool_(std::move(pool)),
        token_key_(std::move(token_key)),
        rows_(std::move(rows)) {}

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
  // 0 when there is none, or when it cannot be read (for views).
  uint64_t MailGatewayServerID() const;
  // 0 when there is none; a failed read is the error, never "no gateway".
  Result<uint64_t> ReadMailGatewayServerID() const;
  // The first active server's client; nullptr when there is none.
  std::shared_ptr<Client> DefaultClient() const;
  void InvalidateServer(uint64_t server_id) const {
    if (rows_) rows_->invalidate(server_id);
    pool_->Invalidate(server_id);
  }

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
  // A copy whose ForServer keeps the rows it reads (none without rows), for
  // one pass of a worker: a request's lookups read the server every time.
  Resolver keeping() const {
    Resolver r = *this;
    r.keeps_rows_ = rows_ != nullptr;
    return r;
  }
  // It keeps no rows: the transaction may see a change not yet committed.
  Resolver through(db::Executor& db) const {
    Resolver r(std::shared_ptr<db::Executor>(std::shared_ptr<void>(), &db), pool_, token_key_);
    r.rows_ = rows_;
    r.keeps_rows_ = false;
    return r;
  }

 private:
  std::shared_ptr<db::Executor> db_;
  std::shared_ptr<Pool> pool_;
  crypto::Key token_key_;
  std::shared_ptr<ServerRows> rows_;
  bool keeps_rows_ = false;
};

std::shared_ptr<Resolver> NewResolver(std::shared_ptr<db::Executor> db, std::shared_ptr<Pool> pool,
                                      crypto::Key token_key = {},
                                      std::shared_ptr<ServerRows> rows = nullptr);

}  // namespace zorvik::agent
