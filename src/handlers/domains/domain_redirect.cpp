// Redirect vhosts: the vhost of a redirect domain, its "www." twin rule,
// re-applying whichever vhost serves a name; and the address a domain
// should point to.

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "agent/resolver.h"
#include "agent/cert_endpoints.h"
#include "agent/site_endpoints.h"
#include "dnsname/dnsname.h"
#include "handlers/common/jobs.h"
#include "models/customers.h"
#include "services/tls/tls_registry.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/acme_guard.h"
#include "handlers/domains/domain_handler.h"
#include "log/log.h"
#include "models/rules.h"
#include "models/servers.h"
#include "models/sites.h"
#include "sitebuild/sitebuild.h"
#include "base/no_block.h"

namespace zorvik::handlers {

namespace {

using models::Domain;

constexpr db::Sql kDomainNamed = "SELECT 1 FROM domains WHERE name = $1 LIMIT 1";

// An IP literal in its normal text form; empty for anything else.
std::string ipLiteral(const std::string& host) {
  // Large enough for an IPv6 address, so the same buffer serves both families. Parsing and
  // printing again is what normalises the text: 2001:DB8:0:0::1 comes back as 2001:db8::1.
  unsigned char buf[sizeof(in6_addr)];
  char out[INET6_ADDRSTRLEN];
  for (int family : {AF_INET, AF_INET6})
    if (inet_pton(family, host.c_str(), buf) == 1 && inet_ntop(family, buf, out, sizeof out))
      return out;
  return {};
}

// Asks the system's resolver and returns the first address as text, or an empty string when the
// lookup fails. The lookup can wait on the network, hence the assertion that the caller may block.
std::string firstSystemAddress(const std::string& host) {
  noblock::AssertMayBlock("name lookup");
  addrinfo hints{};
  // Without a socket type getaddrinfo would list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return {};
  // Zeroed, so that a failing inet_ntop leaves an empty string instead of stray bytes.
  char out[INET6_ADDRSTRLEN] = {};
  const void* addr =
      res->ai_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr);
  inet_ntop(res->ai_family, addr, out, sizeof out);
  // Has to come after inet_ntop, because addr points into the list that is released here.
  freeaddrinfo(res);
  return out;
}

}  // namespace

std::vector<std::string> redirectAliasNames(const CallContext& ctx, db::Executor& db,
                                            const acme::Resolvers& resolvers, const Domain& d) {
  std::string base = d.name;
  if (base.ends_with('.')) base.pop_back();
  base = text::to_lower_ascii(base);
  const bool www = base.starts_with("www.");
  const std::string bare = www ? base.substr(4) : base;
  std::vector<std::string> candidates{"www." + bare};
  if (www) candidates.push_back(bare);

  std::optional<std::vector<std::string>> acceptable;  // loaded once, when first needed
  std::vector<std::string> out;
  for (const auto& name : candidates) {
    if (name == base) continue;
    // A twin with a row of its own in domains is taken without a DNS check. A failed query counts
    // as "no row" and goes on to that check.
    if (auto row = db.exec(kDomainNamed, {name}); row && !row->empty()) {
      out.push_back(name);
      continue;
    }
    if (!acceptable) acceptable = models::ResolveAcceptableIPsForDomain(db, &d);
    // With no known server address there is nothing to compare the twin's DNS with, so it is left
    // out.
    if (acceptable->empty()) continue;
    if (checkDNSPointsToServerAny(ctx, resolvers, name, *acceptable)) out.push_back(name);
  }
  return out;
}

void DomainHandler::applyRedirectVhost(const CallContext& ctx, const Domain& d) const {
  auto agent = agentForDomain(d);
  if (!agent) {
    log::warn("redirect vhost: no agent available", {{"domain", d.name}});
    return;
  }
  std::vector<std::string> aliases;
  if (d.site_id.value_or(0) != 0) {
    // A failed read counts as "no aliases", so the redirect still gets its vhost under its main
    // name.
    aliases =
        sitebuild::LoadAliasNamesForSite(*db_, *d.site_id).value_or(std::vector<std::string>{});
  } else {
    aliases = redirectAliasNames(ctx, *db_, services_.outbound->public_resolvers(), d);
  }
  // The flags and the target come from the d passed in, not from a fresh read. A caller that has
  // just changed the row must update its copy first, as setDomainSSL does.
  const agent::CreateRedirectVhostRequest req{.domain = d.name,
                                              .aliases = std::move(aliases),
                                              .redirect_url = d.redirect_url,
                                              .redirect_type = d.redirect_type,
                                              .ssl_enabled = d.ssl_enabled};
  if (auto st = agent::CreateRedirectVhost(*agent, ctx, req); !st) {
    log::error("redirect vhost creation failed", {{"domain", d.name}, {"error", st.error()}});
    return;
  }
  log::info("redirect vhost applied", {{"domain", d.name}, {"target", d.redirect_url}});
}

void DomainHandler::ReapplyServingVhost(const CallContext& ctx, std::string_view name) const {
  auto d = db::first(*db_, db::Query<Domain>().where_eq(&Domain::name, std::string(name)));
  if (!d) return;
  // The redirect case is tested before the site, so a redirect domain that also has a site gets
  // its redirect vhost and not a site reconfigure. A name with neither is left alone.
  if (d->status == "redirect" && !d->redirect_url.empty()) return applyRedirectVhost(ctx, *d);
  if (d->site_id.value_or(0) == 0) return;
  auto agent = agentForDomain(*d);
  if (!agent) return;
  auto built = sitebuild::BuildReconfigureRequestForSite(*db_, *d->site_id);
  if (!built) return;
  if (auto st = agent::ReconfigureSite(*agent, ctx, built->site.linux_username, built->request);
      !st)
    log::warn("reapply serving vhost: reconfigure failed",
              {{"domain", d->name}, {"error", st.error()}});
}

std::string DomainHandler::resolveServerIP(const Domain& d) const {
  // Tried in order: the serving address from the models, the hostname of the site's server if it
  // is an IP literal, then a lookup of that hostname. The last step may block, and an empty result
  // means none of them worked.
  if (auto ip = models::ResolveServingIPForDomain(*db_, &d); !ip.empty()) return ip;
  if (d.site_id.value_or(0) == 0) return {};
  auto site = db::find<models::Site>(*db_, *d.site_id);
  if (!site) return {};
  auto server = db::find<models::Server>(*db_, site->server_id);
  if (!server) return {};
  if (auto ip = ipLiteral(server->hostname); !ip.empty()) return ip;
  return firstSystemAddress(server->hostname);
}

// Reissues the certificate under the domain's name so that it also holds the www or bare twin.
// Each early return leaves the present certificate as it is.
void DomainHandler::ensureRedirectCertCoversAliases(const CallContext& ctx,
                                                    const Domain& d) const {
  if (!d.ssl_enabled || d.status != "redirect") return;
  const auto resolvers = services_.outbound->public_resolvers();
  const auto twins = redirectAliasNames(ctx, *db_, resolvers, d);
  if (twins.empty()) return;
  auto agent = agentForDomain(d);
  if (!agent) return;
  auto customer = db::find<models::Customer>(*db_, d.customer_id);
  if (!customer || customer->email.empty()) return;
  const std::string cert_name = dnsname::ToASCII(d.name);
  const auto acceptable = models::ResolveAcceptableIPsForDomain(*db_, &d);
  std::vector<std::string> kept;
  for (auto& ascii : certAliasNames(twins, {cert_name})) {
    // redirectAliasNames accepts a twin on its domains row alone, so its DNS is checked here
    // before issuance: a single name that fails validation would fail the whole certificate. With
    // no acceptable addresses known, the check is skipped.
    if (!acceptable.empty())
      if (auto st = checkDNSPointsToServerAny(ctx, resolvers, ascii, acceptable); !st) {
        log::warn("redirect www reissue: alias DNS not on this server — skipping",
                  {{"alias", ascii}, {"error", st.error()}});
        continue;
      }
    kept.push_back(std::move(ascii));
  }
  if (kept.empty()) return;
  using namespace std::chrono_literals;
  agent::ObtainSSLRequest req{.domain = cert_name, .email = customer->email, .aliases = kept};
  // Runs on its own 180 second deadline, not on what is left of ctx.
  if (auto st = agent::ObtainSSLEx(*agent, CallContext::with_timeout(180s), req); !st) {
    log::warn("redirect www cert reissue failed (bare-domain cert unaffected)",
              {{"domain", cert_name}, {"error", st.error()}});
    return;
  }
  services::TLSRegistry registry(db_);
  // A failed refresh is only logged, and the reconcile is queued all the same.
  if (auto st = registry.RefreshFromAgent(ctx, agent.get(), cert_name, std::nullopt); !st)
    log::warn("tls registry refresh after redirect www reissue failed",
              {{"domain", cert_name}, {"error", st.error()}});
  reconcileTLSLater();
  log::info("redirect cert reissued to cover aliases",
            {{"domain", cert_name}, {"sans", text::join(kept, ",")}});
}

}  // namespace zorvik::handlers
