/*
 * Creates and removes mailboxes on the agents of their domain's mail servers and updates the
 * stored usage figures. A caller looks up the domain id, takes a MailTarget from
 * MailTargetForDomain and hands it to ProvisionMailbox, which uses the agent, layout and storage
 * host found there; removal takes the layout alone and resolves its agent again. The lookups
 * report database errors instead of guessing, because a wrong layout or id would direct the change
 * to another server.
 */
#include "services/mail/mail_provisioning.h"

#include <algorithm>
#include <map>
#include <vector>

#include "agent/gateway_endpoints.h"
#include "agent/mail_endpoints.h"
#include "agent/resolver.h"
#include "base/text.h"
#include "db/conn.h"
#include "log/log.h"
#include "services/provisioning/server_removal.h"

namespace zorvik::services {

namespace {

constexpr int64_t kLMTPPort = 24;
constexpr int64_t kIMAPPort = 993;

constexpr db::Sql kDomainIDByName = "SELECT id FROM domains WHERE name = $1 LIMIT 1";
constexpr db::Sql kMailEnabled = "SELECT mail_enabled FROM domains WHERE name = $1 LIMIT 1";
constexpr db::Sql kStorageHost =
    "SELECT s.hostname FROM domains d JOIN servers s ON s.id = d.mail_server_id WHERE d.id = $1";

// Turns any resolver error into null, for cases where a gateway that cannot be had counts as no
// gateway; the caller has to test the pointer.
std::shared_ptr<agent::Client> clientOrNull(Result<std::shared_ptr<agent::Client>> r) {
  return r ? *r : nullptr;
}

// The domain part of an address; empty when there is none.
std::string_view domainOf(std::string_view email) {
  // The last @ is the separator, so x@y@z gives z. The result points into email and must not
  // outlive it.
  const size_t at = email.rfind('@');
  if (at == std::string_view::npos || at + 1 == email.size()) return {};
  return email.substr(at + 1);
}


}  // namespace

Result<MailTarget> MailTargetForDomain(db::Executor& db, const agent::Resolver& resolver,
                                       uint64_t domain_id) {
  auto layout = readMailLayoutOfDomain(db, resolver, domain_id);
  if (!layout) return fail(layout.error());
  MailTarget t{.layout = *layout};
  // The host is needed just for the gateway's route and proxy entries, so a single layout skips
  // the query and leaves storage_host empty.
  if (t.layout.split()) {
    auto host = resolveMailStorageHostByDomain(db, domain_id);
    if (!host) return fail(host.error());
    t.storage_host = std::move(*host);
  }
  if (domain_id != 0) {
    auto c = resolver.ForDomainMail(domain_id);
    if (!c) return fail(c.error());
    t.agent = *c;
  } else {
    t.agent = clientOrNull(resolver.ForMailGateway());
  }
  if (!t.agent) return fail(Error::of(ErrNoMailAgent));
  return t;
}

Status ProvisionMailbox(const CallContext& ctx, const agent::Resolver& resolver,
                        const MailTarget& target, uint64_t domain_id, const NewMailbox& box) {
  auto gateway = clientOrNull(resolver.ForMailGateway());
  // Both conditions count: when no gateway client can be had, a two-server layout takes the single
  // path too and the target agent gets CreateMailbox.
  const bool split = gateway && target.layout.split();
  log::info("mail provisioning decision", {{"domainID", domain_id},
                                           {"gatewayServerID", target.layout.gateway_id},
                                           {"storageServerID", target.layout.storage_id},
                                           {"isMultiServer", split}});
  const agent::CreateMailboxRequest req{
      .email = box.email, .password = box.password, .quota_mb = box.quota_mb};
  if (!split) {
    if (auto st = agent::CreateMailbox(*target.agent, ctx, req); !st) {
      log::error("agent CreateMailbox failed", {{"error", st.error()}, {"email", box.email}});
      return st;
    }
    return {};
  }
  // The storage server comes first because its failure ends the call: the gateway then gets no
  // entries for a mailbox that was not created.
  if (auto st = agent::StorageCreateMailbox(*target.agent, ctx, req); !st) {
    log::error("storage CreateMailbox failed", {{"error", st.error()}, {"email", box.email}});
    return st;
  }
  const std::string& host = target.storage_host;
  // From here the mailbox exists, so a failing step is logged and the next one still runs. The
  // virtual user and proxy entry belong to the address, the transport to its whole domain; the
  // reload comes last, after all three.
  if (auto st = agent::GatewayAddVirtualUser(*gateway, ctx, box.email); !st)
    log::warn("gateway AddVirtualUser failed (non-fatal)",
              {{"error", st.error()}, {"email", box.email}});
  const std::string_view domain = domainOf(box.email);
  if (auto st = agent::GatewayAddTransport(*gateway, ctx, domain, host, kLMTPPort); !st)
    log::warn("gateway AddTransport failed (non-fatal)",
              {{"error", st.error()}, {"domain", domain}});
  if (auto st = agent::GatewayAddProxyMap(*gateway, ctx, box.email, host, kIMAPPort); !st)
    log::warn("gateway AddProxyMap failed (non-fatal)",
              {{"error", st.error()}, {"email", box.email}});
  (void)agent::GatewayReload(*gateway, ctx);
  return {};
}

Status DeprovisionMailbox(const CallContext& ctx, const agent::Resolver& resolver,
                          uint64_t domain_id, const MailLayout& layout, std::string_view email) {
  std::shared_ptr<agent::Client> domain_agent;
  if (domain_id != 0) {
    auto c = resolver.ForDomainMail(domain_id);
    if (!c) {
      log::error("failed to resolve mail agent for domain",
                 {{"error", c.error()}, {"domain_id", domain_id}});
      log::warn("deprovisionMailbox: no mail agent found, skipping agent call",
                {{"domain_id", domain_id}, {"email", email}});
      return {};
    }
    domain_agent = *c;
  } else {
    domain_agent = clientOrNull(resolver.ForMailGateway());
  }
  if (!domain_agent) return {};
  auto gateway = clientOrNull(resolver.ForRole("mail_gateway"));
  const bool split = gateway && layout.split();
  // The domain's agent takes the mailbox in either layout; the gateway
  // keeps its entries when the storage server still has the mailbox, and
  // the domain's delivery route stays.
  const ServerObject box{.kind = ServerObject::Kind::kMailbox, .name = std::string(email), .split = split};
  // Stays success unless the callback stores a failure. One object is passed, so a single status
  // is enough; the lambdas refer to locals that are valid just until this function returns.
  Status result;
  RemoveFromServers(ctx, resolver, std::span(&box, 1),
                    {.fallback = [&](const ServerObject&, bool) { return domain_agent; },
                     .gateway = split ? gateway : nullptr,
                     .keep_gateway_when_storage_fails = true,
                     .reload_gateway = true},
                    [&](const ServerObject&, const Status& st) {
                      if (!st)
                        log::error(split ? "storage DeleteMailbox failed" : "agent DeleteMailbox failed",
                                   {{"error", st.error()}, {"email", email}});
                      result = st;
                    });
  return result;
}

Result<uint64_t> resolveDomainIDByName(db::Executor& db, std::string_view name) {
  auto rows = db.exec(kDomainIDByName, {name});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return uint64_t{0};
  return rows->get<uint64_t>(0, 0);
}

Result<bool> mailEnabledForDomain(db::Executor& db, std::string_view name) {
  // One final dot goes, then case: Example.COM. is looked up as example.com, so stored names must
  // be lower case to match.
  if (name.ends_with('.')) name.remove_suffix(1);
  auto rows = db.exec(kMailEnabled, {text::to_lower_ascii(name)});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return true;
  return rows->get<bool>(0, 0);
}

Result<std::string> resolveMailStorageHostByDomain(db::Executor& db, uint64_t domain_id) {
  auto rows = db.exec(kStorageHost, {domain_id});
  if (!rows) return fail(rows.error());
  // The inner join gives no row when either the domain or the server its mail_server_id names is
  // missing.
  if (rows->empty()) return std::string("localhost");
  return rows->get<std::string>(0, 0);
}


namespace {
constexpr db::Sql kStoreMailboxUsage =
    "UPDATE mailboxes SET used_mb = u.used_mb, updated_at = now() "
    "FROM unnest($1::text[], $2::bigint[]) AS u(email, used_mb) WHERE mailboxes.email = u.email";
}  // namespace

int64_t RefreshMailboxUsage(db::Executor& db, const agent::Client& agent, const CallContext& ctx,
                            std::span<const std::string> emails, std::string_view failed_log) {
  int64_t answered = 0;
  // The end is capped at the list's size: were the batch 100, 250 addresses would go out as 100,
  // 100 and 50.
  for (size_t from = 0; from < emails.size(); from += agent::kMailboxUsageBatch) {
    const auto to = emails.begin() + std::min(emails.size(), from + agent::kMailboxUsageBatch);
    auto usage = agent::GetMailboxUsage(agent, ctx, std::vector<std::string>(emails.begin() + from, to));
    if (!usage) {
      log::warn(failed_log, {{"error", usage.error()}});
      continue;
    }
    // One figure per address matters for the update: in PostgreSQL, an UPDATE whose FROM has two
    // rows for one target uses either of them, unpredictably.
    std::map<std::string, int64_t> last;
    for (const auto& u : *usage) last[u.email] = u.used_mb;
    // Both arrays are filled in step, since unnest pairs them by position.
    std::vector<std::string> which;
    std::vector<int64_t> used;
    for (auto& [email, mb] : last) {
      which.push_back(email);
      used.push_back(mb);
    }
    if (!which.empty()) (void)db.exec(kStoreMailboxUsage, {which, used});
    // Repeats count, whether or not the store worked: three entries for two addresses add 3,
    // though two pairs go to the database.
    answered += static_cast<int64_t>(usage->size());
  }
  return answered;
}

}  // namespace zorvik::services
