/*
 * Finds the agent client for a server, site, domain, database or role. A Resolver reads the server
 * row from the database, opens its stored token and asks the Pool, which reuses a client as long
 * as URL, token and fingerprint are unchanged. ForServer can also skip the database through
 * ServerRows, which keeps rows for a limited time. Whoever changes a server must invalidate its
 * kept row, or lookups may use the old values until it expires.
 */
#include "agent/resolver.h"

#include <mutex>

#include "base/text.h"
#include "crypto/stored_token.h"
#include "db/failure.h"
#include "db/record.h"

namespace zorvik::agent {

Pool::Pool(Factory factory) : factory_(std::move(factory)) {
  if (!factory_)
    factory_ = [](const std::string& url, const std::string& token, const std::string& fp) {
      return NewClient(url, token, fp);
    };
}

std::shared_ptr<Pool> NewPool(ClientOptions options) {
  return std::make_shared<Pool>(
      [options = std::move(options)](const std::string& url, const std::string& token,
                                     const std::string& fp) { return NewClient(url, token, fp, options); });
}

// A hit needs only the shared lock, so lookups of known servers do not block one another. A
// changed URL, token or fingerprint counts as a miss and replaces the entry; callers still holding
// the old client keep it alive through their pointer.
std::shared_ptr<Client> Pool::Get(uint64_t server_id, std::string_view url, std::string_view token,
                                  std::string_view fingerprint) {
  {
    std::shared_lock lock(mu_);
    auto it = clients_.find(server_id);
    if (it != clients_.end() && it->second.matches(url, token, fingerprint)) return it->second.client;
  }
  std::unique_lock lock(mu_);
  auto it = clients_.find(server_id);
  // Another caller may have built it between the two locks.
  if (it != clients_.end() && it->second.matches(url, token, fingerprint)) return it->second.client;
  Entry e{nullptr, std::string(url), std::string(token), std::string(fingerprint)};
  // The factory runs under the exclusive lock, so concurrent callers with the same values get one
  // client, but other lookups wait meanwhile.
  e.client = factory_(e.url, e.token, e.fingerprint);
  auto client = e.client;
  clients_.insert_or_assign(server_id, std::move(e));
  return client;
}

void Pool::Invalidate(uint64_t server_id) {
  std::unique_lock lock(mu_);
  clients_.erase(server_id);
}

// The clock can be replaced, which lets expiry be driven without waiting. It must not run
// backwards, as ages are plain differences.
ServerRows::ServerRows(Steady steady) : steady_(std::move(steady)) {
  if (!steady_) steady_ = [] { return std::chrono::steady_clock::now(); };
}

std::optional<ServerRows::Row> ServerRows::find(uint64_t id) {
  const auto now = steady_();
  std::lock_guard lock(mu_);
  auto it = rows_.find(id);
  if (it == rows_.end()) return std::nullopt;
  // A row whose age equals kKept has already expired. It is removed here, on lookup; nothing
  // clears old rows in the background.
  if (now - it->second.at >= kKept) {
    rows_.erase(it);
    return std::nullopt;
  }
  return it->second.row;
}

uint64_t ServerRows::generation() {
  std::lock_guard lock(mu_);
  return generation_;
}

// The caller passes the generation it saw before reading the database. If it was 4 and an
// invalidate has since made it 5, the row may predate the change and is dropped.
void ServerRows::store(Row row, uint64_t generation_before) {
  const auto now = steady_();
  std::lock_guard lock(mu_);
  if (generation_ != generation_before) return;
  // At the limit a new id empties the whole map, which bounds its size without tracking use.
  // Replacing a row already kept does not grow the map, so it clears nothing.
  if (rows_.size() >= kMost && !rows_.contains(row.id)) rows_.clear();
  const uint64_t id = row.id;
  rows_.insert_or_assign(id, Kept{std::move(row), now});
}

void ServerRows::invalidate(uint64_t id) {
  std::lock_guard lock(mu_);
  // The counter is shared by all servers, so invalidating one also discards reads of others in
  // progress. That costs them only another query. It must rise even when no row is kept, since a
  // read may be under way.
  ++generation_;
  rows_.erase(id);
}

std::shared_ptr<Resolver> NewResolver(std::shared_ptr<db::Executor> db, std::shared_ptr<Pool> pool,
                                      crypto::Key token_key, std::shared_ptr<ServerRows> rows) {
  return std::make_shared<Resolver>(std::move(db), std::move(pool), std::move(token_key),
                                    std::move(rows));
}

std::string Resolver::OpenToken(std::string_view stored) const {
  return crypto::OpenToken(token_key_, stored);
}

std::shared_ptr<Client> Resolver::ClientFor(uint64_t server_id, std::string_view url,
                                            std::string_view stored_token,
                                            std::string_view fingerprint) const {
  // The pool compares opened tokens, so every path has to open the stored form before asking it;
  // otherwise the same server would seem changed.
  return pool_->Get(server_id, url, OpenToken(stored_token), fingerprint);
}

namespace {

constexpr std::string_view kServerByID =
    "SELECT id, name, agent_url, agent_token, agent_tls_fingerprint, active FROM servers "
    "WHERE id = $1 ORDER BY id LIMIT 1";
constexpr std::string_view kServerByRole =
    "SELECT id, name, agent_url, agent_token, agent_tls_fingerprint, active FROM servers "
    "WHERE active = $1 AND (roles LIKE $2 OR roles LIKE $3) ORDER BY id LIMIT 1";
// Agents on the loopback address sort first, then the lowest id: server 7 on localhost wins over
// server 3 elsewhere.
constexpr std::string_view kMailGateway =
    "SELECT id, name, agent_url, agent_token, agent_tls_fingerprint, active FROM servers "
    "WHERE active = $1 AND (roles LIKE $2 OR roles LIKE $3) "
    "ORDER BY (CASE WHEN agent_url LIKE '%127.0.0.1%' OR agent_url LIKE '%localhost%' THEN 0 ELSE 1 END), id "
    "LIMIT 1";
constexpr std::string_view kFirstActive =
    "SELECT id, name, agent_url, agent_token, agent_tls_fingerprint, active FROM servers "
    "WHERE active = $1 ORDER BY id LIMIT 1";
constexpr std::string_view kSiteServer = "SELECT server_id FROM sites WHERE id = $1 ORDER BY id LIMIT 1";
constexpr std::string_view kDomainMailServer =
    "SELECT mail_server_id FROM domains WHERE id = $1 ORDER BY id LIMIT 1";
constexpr std::string_view kDatabaseServer =
    "SELECT server_id, subscription_id FROM databases WHERE id = $1 ORDER BY id LIMIT 1";
constexpr std::string_view kSubscriptionSiteServer =
    "SELECT server_id FROM sites WHERE subscription_id = $1 ORDER BY id LIMIT 1";

struct ServerRow {
  uint64_t id = 0;
  std::string name, url, token, fingerprint;
  bool active = false;
};

// A failed statement of a lookup, without the statement's own words about
// the server.
Error lookup_failed(const Error& e) {
  // Pool exhaustion keeps its own kind so that callers can tell it from a failed statement.
  if (e.is(db::kErrPoolExhausted)) return e;
  return Error::of(kErrServerLookup, e.message());
}

// e with what, unless it is a failed lookup, which names no missing row.
Error missing(const Error& e, std::string_view what) {
  if (e.is(kErrServerLookup) || e.is(db::kErrPoolExhausted)) return e;
  // Wrapping keeps the cause, which ReadMailGatewayServerID relies on to recognise a missing row.
  return e.wrap(what);
}

// The single row of a lookup, or "record not found".
Result<db::Rows> one_row(db::Executor& ex, db::Sql sql, std::initializer_list<db::Param> params) {
  auto rows = ex.exec(sql, params);
  if (!rows) return fail(lookup_failed(rows.error()));
  if (rows->empty()) return fail(db::not_found_error());
  return rows;
}

Result<ServerRow> server_row(db::Executor& ex, db::Sql sql,
                             std::initializer_list<db::Param> params) {
  auto rows = one_row(ex, sql, params);
  if (!rows) return fail(rows.error());
  // Columns are read by position, so the order here must match the SELECT lists of all four server
  // statements.
  return ServerRow{rows->get<uint64_t>(0, 0),    rows->get<std::string>(0, 1), rows->get<std::string>(0, 2),
                   rows->get<std::string>(0, 3), rows->get<std::string>(0, 4), rows->get<bool>(0, 5)};
}

std::string num(uint64_t v) { return std::to_string(v); }

}  // namespace

Result<std::shared_ptr<Client>> Resolver::ForServer(uint64_t server_id) const {
  const bool keep = keeps_rows_;
  if (keep)
    if (auto kept = rows_->find(server_id))
      return pool_->Get(kept->id, kept->url, kept->token, kept->fingerprint);
  // Taken before the query, so that an invalidation during the read stops store() from keeping the
  // older row.
  const uint64_t generation = keep ? rows_->generation() : 0;
  auto s = server_row(*db_, kServerByID, {server_id});
  if (!s) return fail(missing(s.error(), "server " + num(server_id) + " not found"));
  // An inactive or missing server is read again on every lookup, so its
  // activation counts at once.
  if (!s->active) return fail("server " + num(server_id) + " (" + s->name + ") is inactive");
  // The row is kept with its token already opened, which is why the hit above goes to the pool
  // without OpenToken.
  ServerRows::Row row{s->id, s->url, OpenToken(s->token), s->fingerprint};
  auto client = pool_->Get(row.id, row.url, row.token, row.fingerprint);
  if (keep) rows_->store(std::move(row), generation);
  return client;
}

Result<std::shared_ptr<Client>> Resolver::ForSite(uint64_t site_id) const {
  auto rows = one_row(*db_, kSiteServer, {site_id});
  if (!rows) return fail(missing(rows.error(), "site " + num(site_id) + " not found"));
  const uint64_t server_id = rows->get<uint64_t>(0, 0);
  if (server_id == 0) return fail("site " + num(site_id) + " has no server assigned");
  return ForServer(server_id);
}

// A domain's own mail server comes first; id 0 means none is set. The fallback goes by role and
// lowest id, without the loopback preference of ForMailGateway.
Result<std::shared_ptr<Client>> Resolver::ForDomainMail(uint64_t domain_id) const {
  auto rows = one_row(*db_, kDomainMailServer, {domain_id});
  if (!rows) return fail(missing(rows.error(), "domain " + num(domain_id) + " not found"));
  if (const uint64_t mail = rows->get<uint64_t>(0, 0); mail != 0) return ForServer(mail);
  return ForRole("mail_gateway");
}

Result<std::shared_ptr<Client>> Resolver::ForDatabase(uint64_t database_id) const {
  auto rows = one_row(*db_, kDatabaseServer, {database_id});
  if (!rows) return fail(missing(rows.error(), "database " + num(database_id) + " not found"));
  if (const uint64_t server = rows->get<uint64_t>(0, 0); server != 0) return ForServer(server);
  // With no server of its own, the database follows the subscription's site with the lowest id. A
  // failed query is reported as such, not as a missing assignment.
  if (const uint64_t sub = rows->get<uint64_t>(0, 1); sub != 0) {
    auto site = db_->exec(kSubscriptionSiteServer, {sub});
    if (!site) return fail(lookup_failed(site.error()));
    if (!site->empty())
      if (const uint64_t server = site->get<uint64_t>(0, 0); server != 0) return ForServer(server);
  }
  return fail("database " + num(database_id) + " has no server assigned and no fallback available");
}

Result<std::shared_ptr<Client>> Resolver::ForRole(std::string_view role) const {
  auto r = ForRoleServer(role);
  if (!r) return fail(r.error());
  return r->client;
}

Result<Resolver::RoleClient> Resolver::ForRoleServer(std::string_view role) const {
  // The role is matched anywhere in the roles column, and a standalone server qualifies for every
  // role. The lowest id among the active matches wins.
  auto s = server_row(*db_, kServerByRole, {true, "%" + std::string(role) + "%", "%standalone%"});
  if (!s) return fail(missing(s.error(), "no active server with role " + text::quote(role)));
  return RoleClient{s->id, ClientFor(s->id, s->url, s->token, s->fingerprint)};
}

namespace {
Result<ServerRow> mail_gateway_server(db::Executor& ex) {
  auto s = server_row(ex, kMailGateway, {true, "%mail_gateway%", "%standalone%"});
  if (!s) return fail(missing(s.error(), "no active mail gateway server"));
  return s;
}
}  // namespace

Result<std::shared_ptr<Client>> Resolver::ForMailGateway() const {
  auto s = mail_gateway_server(*db_);
  if (!s) return fail(s.error());
  return ClientFor(s->id, s->url, s->token, s->fingerprint);
}

// Gives 0 both for no gateway and for a failed lookup; callers that must tell these apart use
// ReadMailGatewayServerID.
uint64_t Resolver::MailGatewayServerID() const { return ReadMailGatewayServerID().value_or(0); }

Result<uint64_t> Resolver::ReadMailGatewayServerID() const {
  auto s = mail_gateway_server(*db_);
  if (s) return s->id;
  // Having no gateway is a valid answer here, so it becomes 0, and only real lookup failures
  // remain errors.
  if (db::is_not_found(s.error())) return uint64_t{0};
  return fail(s.error());
}

std::shared_ptr<Client> Resolver::DefaultClient() const {
  auto s = server_row(*db_, kFirstActive, {true});
  // Null covers both no active server and a failed query, so callers must test the pointer.
  if (!s) return nullptr;
  return ClientFor(s->id, s->url, s->token, s->fingerprint);
}

}  // namespace zorvik::agent
