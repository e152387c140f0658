/*
 * Sets up hosting for a new or an existing customer, writing the rows in one transaction and
 * calling the agents for web space, DNS, certificate, FTP and limits while it is open. Both order
 * methods wait for a slot, run hosting_setup inside the transaction and set up the master FTP
 * account after the commit. A Setup carries the inputs in and the rows, password and clean-up
 * facts out. Agent work does not roll back with the rows, so after a failed transaction the
 * created web space is deleted and unanswered creates are logged. Orders without a domain only
 * write rows.
 */
#include "services/provisioning/provisioner.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/cert_endpoints.h"
#include "agent/dns_endpoints.h"
#include "agent/ftp_endpoints.h"
#include "agent/mail_endpoints.h"
#include "agent/outcome.h"
#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "agent/system_endpoints.h"
#include "agent/tool_endpoints.h"
#include "base/text.h"
#include "base/time_checked.h"
#include "crypto/password.h"
#include "db/pool.h"
#include "db/record.h"
#include "log/log.h"
#include "models/packages.h"
#include "models/validity.h"
#include "services/provisioning/auto_backup.h"
#include "services/dns/dns_defaults.h"
#include "services/dns/domain_names.h"
#include "services/provisioning/master_ftp.h"
#include "services/provisioning/placement.h"
#include "services/tls/tls_reconciler.h"
#include "services/tls/tls_registry.h"
#include "sitebuild/sitebuild.h"
#include "worker/fair_slots.h"
#include "worker/lifecycle.h"

namespace zorvik::services {

using namespace std::chrono_literals;

namespace {

// Has to stay the union of kClasses: the first fill draws from this string, the four guaranteed
// characters from the classes.
constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%&*";
constexpr std::string_view kClasses[] = {"abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                                         "0123456789", "!@#$%&*"};

// Tries of a fresh random part before a taken Linux user name fails.
constexpr int kUsernameTries = 8;

// $1 is the folded name (lower case, no final dot).
constexpr db::Sql kDomainHeld =
    "SELECT 1 FROM sites WHERE lower(rtrim(domain, '.')) = $1 UNION ALL "
    "SELECT 1 FROM domains WHERE lower(rtrim(name, '.')) = $1 LIMIT 1";
// Looks at site rows only, so a user that exists on a server without such a row is not noticed
// here.
constexpr db::Sql kUsernameTaken = "SELECT 1 FROM sites WHERE linux_username = $1 LIMIT 1";
// The zone of the name or of a name above it, with its owner.
constexpr db::Sql kCoveringZones =
    "SELECT zone_name, customer_id FROM dns_zones WHERE zone_name = ANY($1) "
    "ORDER BY length(zone_name) DESC";

// Treats an id of 0 in an order like an absent one, so that it is neither looked up nor stored as
// a reference.
std::optional<uint64_t> nonzero(std::optional<uint64_t> v) {
  if (v && *v == 0) return std::nullopt;
  return v;
}

// The zone names at and above domain: "a.b.c" gives "a.b.c.", "b.c.", "c.".
std::vector<std::string> zone_and_parents(std::string_view domain) {
  auto out = FoldedNameAndParents(domain);
  for (auto& z : out) z += '.';
  return out;
}

// The end of a new subscription's period, none for a package without one;
// a period longer than the package routes accept is refused.
Result<std::optional<Time>> periodEnd(const models::Package& p) {
  // Zero and negative periods both mean a subscription that does not expire.
  if (p.validity_period_days <= 0) return std::optional<Time>();
  if (p.validity_period_days > models::kMaxValidityDays)
    return fail("package validity of " + std::to_string(p.validity_period_days) +
                    " days exceeds " + std::to_string(models::kMaxValidityDays),
                ErrorKind::kInvalid);
  // The date arithmetic is checked and can fail; that fails the order instead of storing a wrong
  // end.
  auto end = PlusDays(Time::now(), p.validity_period_days);
  if (!end) return fail(end.error());
  return std::optional<Time>(*end);
}

}  // namespace

// Fills the whole length from the full alphabet, overwrites the first four places with one
// character of each class and then shuffles, so each class occurs at least once and at no fixed
// place. A length of 16 takes 16 + 4 + 15 = 35 draws. A given source replaces the system's random
// numbers; the first failed draw ends it with an error.
Result<std::string> generateSecurePassword(int length, const crypto::IndexSource& source) {
  const auto draw = [&](uint64_t bound) { return source ? source(bound) : crypto::RandomIndex(bound); };
  // Lengths below 8, negative ones included, become 8. That also keeps the four class places and
  // the n - 1 of the shuffle in range.
  const size_t n = length < 8 ? 8 : size_t(length);
  std::string out(n, ' ');
  for (size_t i = 0; i < n; ++i) {
    auto k = draw(kAlphabet.size());
    if (!k) return fail(k.error().wrap("generate random index"));
    out[i] = kAlphabet[*k];
  }
  for (size_t c = 0; c < 4; ++c) {
    auto k = draw(kClasses[c].size());
    if (!k) return fail(k.error().wrap("generate category char"));
    out[c] = kClasses[c][*k];
  }
  // A Fisher-Yates shuffle: j is drawn from 0 to i inclusive, hence the bound i + 1. Without it
  // the first four characters would always be a lower-case letter, an upper-case letter, a digit
  // and a symbol.
  for (size_t i = n - 1; i > 0; --i) {
    auto j = draw(i + 1);
    if (!j) return fail(j.error().wrap("shuffle"));
    std::swap(out[i], out[*j]);
  }
  return out;
}

// Takes the first label of the domain, keeps its letters and digits and appends four random
// hexadecimal digits: "my-shop.example" can give "myshop3fa9". The name is not checked for being
// free; hosting_setup does that and draws again.
Result<std::string> generateLinuxUsername(std::string_view domain) {
  const std::string label = text::to_lower_ascii(domain.substr(0, domain.find('.')));
  std::string base;
  for (char ch : label) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) base.push_back(ch);
    // 12 characters and the 4 random ones make 16, the longest name this function returns.
    if (base.size() == 12) break;
  }
  const std::string random = crypto::RandomHex(2);
  // A short result is how a failed random source shows; going on would give names without their
  // random part.
  if (random.size() != 4) return fail("generate linux username: random source failed");
  // A Linux user name starts with a letter; digits alone get one in front.
  std::string name = base + random;
  // "123" with "9c0e" becomes "u1239c0e". The cut to 15 keeps the prefixed name within 16. A label
  // without usable characters leaves only the random part, which gets the letter only when it
  // starts with a digit.
  if (name.front() < 'a' || name.front() > 'z') name = "u" + name.substr(0, 15);
  return name;
}

// The mark and the conflict kind let callers recognise this case without comparing the message,
// which is meant for the user. hosting_setup returns it for a held domain, for a name under
// another customer's domain and for a unique violation on the site insert.
Error domainTakenError(std::string_view domain) {
  return Error("die Domain " + text::quote(domain) +
                   " wird bereits als Website gehostet — eine Domain kann nur in EINEM Webspace "
                   "als Website existieren. Bitte die Website zuerst im anderen Webspace entfernen "
                   "oder eine andere Domain wählen",
               ErrorKind::kConflict)
      .marked(kErrDomainTaken);
}

// Members are initialised in the order of their declaration, and slots_ reads options_.slots, so
// options_ must stay declared before slots_.
Provisioner::Provisioner(std::shared_ptr<db::Pool> db, std::shared_ptr<agent::Resolver> resolver,
                         std::shared_ptr<Settings> settings,
                         std::shared_ptr<worker::Lifecycle> lifecycle, crypto::Key key,
                         ProvisionerOptions options)
    : db_(std::move(db)),
      resolver_(std::move(resolver)),
      settings_(std::move(settings)),
      lifecycle_(std::move(lifecycle)),
      key_(std::move(key)),
      options_(std::move(options)),
      slots_(options_.slots) {
  // Slots given in the options are used as they are, which lets several provisioners share one
  // ceiling. Otherwise this object makes its own, sized from the connection pool.
  if (!slots_) {
    const int max_open = db_->options().max_open;
    slots_ = std::make_shared<worker::FairSlots>(ProvisionCeiling(max_open), kProvisionSlotWait);
    log::info("provisioner: concurrent set-ups", {{"ceiling", slots_->capacity()}, {"max_open", max_open}});
  }
}

// A set-up holds a transaction, and so a connection, while it waits for agents; taking at most
// about half of the pool leaves the rest to other work. 20 gives 10, 3 gives 2, and 2 or less
// gives 1.
int ProvisionCeiling(int max_open) {
  if (max_open <= 2) return 1;
  return std::max(2, max_open / 2);
}

Provisioner::~Provisioner() = default;

// Runs f while holding one of the set-up slots and passes its result through. F must return a
// Result or Status, because a slot that was not obtained is reported as an error of that same
// type, and f is then not run.
template <class F>
auto Provisioner::with_slot(const CallContext& ctx, F&& f) const -> decltype(f()) {
  using R = decltype(f());
  auto lease = slots_->acquire(ctx);
  if (!lease) {
    // An expired wait becomes the busy error, which callers can tell from other failures; a
    // cancelled context, for one, keeps its own error with a note on where it happened.
    if (lease.error().is(worker::kErrSlotWaitExpired)) {
      log::warn("provisioner: no set-up slot came free",
                {{"ceiling", slots_->capacity()}, {"waited_ms", int64_t(slots_->wait().count())}});
      return R(std::unexpect, Error::of(kErrProvisioningBusy));
    }
    return R(std::unexpect, lease.error().wrap("wait for provisioning slot"));
  }
  // The lease is a local and is released only after f has returned, so the slot covers the whole
  // transaction.
  return f();
}

// Polls the agent's version until it answers, the tries run out or ctx ends. It returns nothing on
// purpose of control flow: after a vain wait the caller goes on, and the create that follows
// reports the real error.
void Provisioner::waitAgentReady(const CallContext& ctx, const agent::Client& agent) const {
  for (int attempt = 1; attempt <= options_.ready_tries; ++attempt) {
    if (agent::GetAgentVersion(agent, ctx.limited(options_.ready_try_limit))) {
      if (attempt > 1) log::info("provisioner: agent became ready", {{"after_attempts", attempt}});
      return;
    }
    // Also pauses after the last failed try; a stop during the pause ends the waiting at once.
    if (!ctx.wait_for(options_.ready_pause)) break;
  }
  log::warn("provisioner: agent not ready after wait — proceeding (create may fail gracefully)");
}

namespace {
// A create of the set-up that went out without an answer; its rows say
// so unless they roll back, and then only the log does.
struct UnansweredCreate {
  // Shares ownership of the client, since the entry is used only after the transaction that
  // resolved it has ended.
  std::shared_ptr<agent::Client> on;
  std::string kind, name, call;
  uint64_t server_id = 0;
  Status st;
};

// Called only after a rollback, when no row is left that could show the doubtful state.
void name_unanswered(const std::vector<UnansweredCreate>& creates) {
  for (const auto& u : creates)
    agent::noteUnknownOutcome(
        u.st, *u.on, {.kind = u.kind, .name = u.name, .server_id = u.server_id, .call = u.call});
}
}  // namespace

// What one hosting set-up needs and makes.
struct Provisioner::Setup {
  // Chooses between the two address lookups and the wording of a log line; otherwise new and added
  // subscriptions take the same path.
  bool new_customer = false;
  uint64_t customer_id = 0;
  std::string email;  // for the certificate
  models::Package package;
  std::string domain;
  std::string php_version;
  std::optional<uint64_t> server_id, ip_address_id, mail_server_id;
  // Out:
  models::Subscription sub;
  models::Site site;
  models::Domain dom;
  models::FTPAccount ftp;
  std::string ftp_password;
  std::vector<std::string> warnings;
  // The web space the agent made, removed again when the rows fail.
  std::shared_ptr<agent::Client> created_site_on;
  // Set before the first agent call, so that the clean-up knows which web space to delete.
  std::string linux_username;
  std::vector<UnansweredCreate> unanswered;
};

// A template because the two result types share these member names but no base. It moves the
// warnings out, so it is meant to be called once, after the commit.
template <class Out>
void Provisioner::take_hosting(Setup& s, Out& out) {
  out.subscription = s.sub;
  out.site = s.site;
  out.domain = s.dom;
  out.ftp_account = s.ftp;
  out.ftp_password = s.ftp_password;
  out.warnings = std::move(s.warnings);
}

// Runs inside the caller's transaction. A returned error rolls back all rows, while most agent
// failures are only logged and leave the order standing. The order of steps matters: checks that
// can refuse the domain come before the first agent call, and the subscription row comes before
// the site, domain and FTP rows that carry its id.
Status Provisioner::hosting_setup(const CallContext& ctx, db::Tx& tx, Setup& s) const {
  const bool fresh = s.new_customer;
  // Server and role lookups below go through the open transaction and not through the pool.
  const agent::Resolver via_tx = resolver_->through(tx);
  // An absent id and a failed lookup both give null, so the steps below test one pointer and skip
  // their agent work.
  const auto agent_for_server = [&](std::optional<uint64_t> id) -> std::shared_ptr<agent::Client> {
    if (!id) return nullptr;
    auto c = via_tx.ForServer(*id);
    if (!c) {
      log::warn("provisioner: failed to resolve agent for server", {{"error", c.error()}, {"server_id", *id}});
      return nullptr;
    }
    return *c;
  };
  const auto agent_for_role = [&](std::string_view role) -> std::shared_ptr<agent::Client> {
    auto c = via_tx.ForRole(role);
    if (!c) {
      log::warn("provisioner: failed to resolve agent for role", {{"error", c.error()}, {"role", role}});
      return nullptr;
    }
    return *c;
  };

  // No agent is called for a domain that is hosted already: its web space
  // would stay behind on the server.
  auto held = tx.exec(kDomainHeld, {FoldName(s.domain)});
  if (!held) return fail(held.error().wrap("check domain"));
  if (held->size() > 0) return fail(domainTakenError(s.domain));
  // Below another customer's domain the new zone would shadow that
  // customer's records.
  auto foreign = NameAtOrBelowForeignDomain(tx, s.domain, s.customer_id);
  if (!foreign) return fail(foreign.error().wrap("check domain"));
  if (*foreign) return fail(domainTakenError(s.domain));

  std::string username;
  // Ends with the first free name. Each try draws new random digits behind the same base, and the
  // limit keeps a base whose names are largely taken from looping on.
  for (int i = 0; i < kUsernameTries && username.empty(); ++i) {
    auto name = generateLinuxUsername(s.domain);
    if (!name) return fail(name.error());
    auto taken = tx.exec(kUsernameTaken, {*name});
    if (!taken) return fail(taken.error().wrap("check linux username"));
    if (taken->size() == 0) username = *name;
  }
  if (username.empty()) return fail("generate linux username: every name drawn is taken");
  s.linux_username = username;
  const std::string home = "/var/www/customers/" + username;
  const std::string docroot = home + "/public_html";
  const std::string php = s.php_version.empty() ? "8.4" : s.php_version;

  // Server: a given id is used if it exists (no placement instead); else
  // the best web server. Either failing means no server.
  models::Server server;
  if (s.server_id) {
    // An id that is not found leaves server empty; placement is not tried as a substitute for an
    // explicit choice.
    if (auto found = db::find<models::Server>(tx, *s.server_id)) server = *found;
  } else if (auto picked = PlacementService(tx).selectByRole("web")) {
    server = *picked;
  }
  // An id of 0 marks the empty Server, so no server is stored as an absent value and not as a
  // reference to 0.
  const std::optional<uint64_t> server_id = server.id ? std::optional(server.id) : std::nullopt;

  std::optional<uint64_t> ip = s.ip_address_id;
  // An address given in the order is taken as it is; without a server there is nothing to choose
  // from and it stays unset.
  if (!ip && server_id) {
    ip = fresh ? findPublicIPv4(tx, server.id, server.name)
               : findSharedAddressForAddedSubscription(tx, server.id);
  }

  s.sub = models::Subscription{.customer_id = s.customer_id,
                               .package_id = s.package.id,
                               .server_id = server_id,
                               .mail_server_id = s.mail_server_id,
                               .ip_address_id = ip,
                               .status = "active",
                               .home_dir = home,
                               .main_domain = s.domain};
  // Comes before the first agent call, so a package with a refused period fails the order while
  // there is nothing to remove from a server.
  auto end = periodEnd(s.package);
  if (!end) return fail(end.error());
  s.sub.expires_at = *end;
  // The insert fills in sub.id, which the status update and the later rows use.
  if (auto st = db::insert(tx, s.sub); !st) return fail(st.error().wrap("create subscription"));

  const std::shared_ptr<agent::Client> web = agent_for_server(server_id);
  // Without an agent the rows are still written and the order succeeds, but nothing is created on
  // a server.
  if (web) {
    waitAgentReady(ctx, *web);
    agent::CreateSiteRequest req{.username = username,
                                 .domain = s.domain,
                                 .document_root = docroot,
                                 .php_version = php,
                                 .php_workers = s.package.php_workers,
                                 .ssh_enabled = s.package.ssh_access,
                                 .redirect_http_to_https = s.package.redirect_http_to_https};
    // A failure here does not fail the order: the rows are kept and the subscription is marked as
    // error, so the order stays visible.
    if (auto st = agent::CreateSite(*web, ctx, req); !st) {
      // New or added: a subscription without its web space is not active.
      log::error("agent create site failed",
                 {{"domain", s.domain}, {"server", server.name}, {"error", st.error()}});
      // No answer means that the web space may exist all the same. Such a create is remembered
      // apart from created_site_on, so after a rollback it is logged and not deleted.
      if (agent::outcomeUnknown(st.error()))
        s.unanswered.push_back({web, "site", username, "POST /api/v1/sites", server.id, st});
      using S = models::Subscription;
      // Must succeed, unlike the agent call: a failed update would leave a subscription that
      // claims to be active, so it rolls everything back.
      if (auto u = db::update_id<S>(tx, s.sub.id, {{&S::status, "error"}}); !u)
        return fail(u.error().wrap("mark subscription as error"));
      s.sub.status = "error";
      log::warn("subscription marked as error due to agent failure", {{"sub_id", s.sub.id}});
    } else {
      // Set only on a confirmed create; this is what makes the order methods delete the web space
      // after a rollback.
      s.created_site_on = web;
    }
  }

  s.site = models::Site{.subscription_id = s.sub.id,
                        .customer_id = s.customer_id,
                        .server_id = server_id.value_or(1),
                        .linux_username = username,
                        .domain = s.domain,
                        .document_root = docroot,
                        .php_version = php};
  s.site.active = true;
  if (auto st = db::insert(tx, s.site); !st) {
    const std::string& m = st.error().message();
    // Two orders for one domain can both pass the check at the top, as neither sees the other's
    // uncommitted row. The unique index then refuses the later insert, and the user gets the same
    // message as from the check. 23505 is PostgreSQL's code for a unique violation.
    if (m.find("idx_sites_domain") != std::string::npos || m.find("23505") != std::string::npos)
      return fail(domainTakenError(s.domain));
    return fail(st.error().wrap("create site"));
  }

  s.dom = models::Domain{.subscription_id = s.sub.id,
                         .customer_id = s.customer_id,
                         .site_id = s.site.id,
                         .name = s.domain,
                         .mail_server_id = s.mail_server_id};
  if (auto st = db::insert(tx, s.dom); !st) return fail(st.error().wrap("create domain"));

  // Without a DNS agent the whole block is skipped and the order still succeeds.
  if (auto dns = agent_for_role("dns")) {
    const std::string zone = s.domain + ".";
    // A zone of another customer, at the name or above it, is never touched:
    // the record REPLACE would overwrite that customer's records.
    std::optional<std::string> foreign;
    if (auto covering = tx.exec(kCoveringZones, {zone_and_parents(s.domain)}); !covering) {
      return fail(covering.error().wrap("check DNS zones"));
    } else {
      // The rows come longest name first and the loop does not stop at a hit, so the warning names
      // the shortest foreign zone: with "a.b.c." and "b.c." both foreign it is "b.c.".
      for (int i = 0; i < covering->size(); ++i)
        if (covering->get<uint64_t>(i, 1) != s.customer_id) foreign = covering->get<std::string>(i, 0);
    }
    if (foreign) {
      log::warn("DNS zone belongs to another customer, default records skipped",
                {{"domain", s.domain}, {"zone", *foreign}});
      s.warnings.push_back("DNS-Zone " + text::quote(*foreign) +
                           " gehört einem anderen Kunden; DNS-Einträge wurden nicht gesetzt");
    } else {
      auto created = agent::DNSCreateZone(*dns, ctx, {.name = zone, .kind = "Native"});
      // A zone that the DNS server already has is reused and gets its records; any other error
      // skips both the panel's row and the records.
      const bool exists = !created && isZoneConflict(&created.error());
      if (!created && !exists) {
        log::warn("agent create DNS zone failed", {{"domain", s.domain}, {"error", created.error()}});
      } else {
        // The nested transaction is a savepoint: a failed statement would otherwise put the outer
        // transaction into its aborted state, and the later inserts would fail with it.
        auto row = tx.transaction([&](db::Tx& sp) -> Status {
          using Z = models::DNSZone;
          auto have = db::count(sp, db::Query<Z>().where_eq(&Z::zone_name, zone));
          if (!have) return fail(have.error());
          // The row may be there from earlier hosting of the same customer; zones of others were
          // ruled out above, so it is kept and not inserted twice.
          if (*have > 0) return {};
          models::DNSZone z{.subscription_id = s.sub.id, .customer_id = s.customer_id, .zone_name = zone};
          return db::insert(sp, z);
        });
        if (!row) log::warn("panel DNS zone record create failed", {{"domain", s.domain}, {"error", row.error()}});
        if (exists) log::info("DNS zone already exists in PowerDNS, reusing", {{"domain", s.domain}});
        const std::string address = getSubscriptionIP(tx, s.sub, server);
        const std::string mail_host = getMailGatewayHostname(tx, server);
        const std::string mail_ip = getMailGatewayIP(tx, server);
        const std::vector<std::string> v6 = {getServerPublicIPv6(tx, server.id),
                                             getMailGatewayIPv6(tx, server)};
        agent::PatchRecordsRequest patch{.rrsets = defaultDNSRecords(s.domain, address, mail_host, mail_ip, v6)};
        // The order survives a failed patch: the zone then exists without its default records, and
        // the log is the only trace.
        if (auto st = agent::DNSPatchRecords(*dns, ctx, zone, patch); !st)
          log::warn(fresh ? "default DNS records patch failed, can be retried manually" : "DNS patch records failed",
                    {{"domain", s.domain}, {"error", st.error()}});
      }
    }
  }

  if (web && s.package.ssl_enabled) {
    if (auto st = agent::ObtainSSL(*web, ctx, s.domain, s.email); !st) {
      log::warn("auto-SSL failed, can be retried manually", {{"domain", s.domain}, {"error", st.error()}});
    } else {
      log::info("auto-SSL certificate obtained", {{"domain", s.domain}});
      // The registry row and the flags each in a savepoint of their own: a
      // failed write must not spoil the rows of the whole order.
      auto reg = tx.transaction([&](db::Tx& sp) -> Status {
        // The empty owner makes a shared pointer that does not own sp. The savepoint keeps
        // ownership, so the registry must not outlive this lambda.
        TLSRegistry registry(std::shared_ptr<db::Executor>(std::shared_ptr<void>(), &sp));
        return registry.RefreshFromAgent(ctx, web.get(), s.domain, server_id);
      });
      if (!reg) log::warn("tls registry refresh failed", {{"domain", s.domain}, {"error", reg.error()}});
      if (lifecycle_) {
        // Gets the pool and not tx, because the job may still run when this transaction is over;
        // the job's copy of the pointer keeps the reconciler alive until then.
        auto reconciler = std::make_shared<TLSReconciler>(db_, resolver_, settings_, options_.panel_base_url);
        if (auto st = lifecycle_->run_job("tls reconcile",
                                          [reconciler](const CallContext& c) { reconciler->ReconcileAll(c); });
            !st)
          log::warn("tls reconcile not started", {{"error", st.error()}});
      }
      // Both flags change together or not at all: an error from either update rolls back this
      // savepoint and leaves the order's other rows untouched.
      auto flags = tx.transaction([&](db::Tx& sp) -> Status {
        using D = models::Domain;
        using Si = models::Site;
        if (auto st = db::update_id<D>(sp, s.dom.id, {{&D::ssl_enabled, true}}); !st)
          return fail(st.error());
        if (auto st = db::update_id<Si>(sp, s.site.id, {{&Si::redirect_http_to_https, true}}); !st)
          return fail(st.error());
        return {};
      });
      if (!flags) {
        log::warn("SSL flags update failed — rolling back savepoint", {{"error", flags.error()}});
      } else {
        // The copies in s are changed only after the savepoint succeeded, so the result returned
        // to the caller matches the stored rows.
        s.dom.ssl_enabled = true;
        s.site.redirect_http_to_https = true;
        // Reads through tx, since the site's row is not committed yet and another connection would
        // not find it.
        auto built = sitebuild::BuildReconfigureRequestForSite(tx, s.site.id);
        if (!built) {
          log::warn("reconfigure after auto-SSL: build request", {{"domain", s.domain}, {"error", built.error()}});
        } else {
          built->request.redirect_http_to_https = true;
          if (auto st = agent::ReconfigureSite(*web, ctx, username, built->request); !st)
            log::warn("reconfigure after auto-SSL failed", {{"domain", s.domain}, {"error", st.error()}});
        }
      }
    }
  }

  s.ftp_password = crypto::RandomHex(12);
  // 12 random bytes make 24 hexadecimal digits; any other length means that the random source
  // failed, and no account is created with a short password.
  if (s.ftp_password.size() != 24) return fail("generate ftp password: random source failed");
  if (web) {
    if (auto st = agent::CreateFTPAccount(*web, ctx, {.username = username, .password = s.ftp_password, .home_dir = home}); !st) {
      log::warn("agent create FTP failed", {{"username", username}, {"error", st.error()}});
      // As with the web space, an unanswered create is noted for the log in case the rows roll
      // back; other failures leave the row without an account on the agent.
      if (agent::outcomeUnknown(st.error()))
        s.unanswered.push_back({web, "ftp account", username, "POST /api/v1/ftp/accounts", server.id, st});
    }
  }
  // The password is not put on the row; it leaves this function only through s and the agent
  // request.
  s.ftp = models::FTPAccount{.subscription_id = s.sub.id,
                             .customer_id = s.customer_id,
                             .username = username,
                             .home_dir = home,
                             .active = true};
  if (auto st = db::insert(tx, s.ftp); !st) return fail(st.error().wrap("create ftp account"));

  const models::Package& p = s.package;
  // A quota is sent when at least one of the two limits is set, and the other then goes along as
  // stored. Soft and hard are equal, so there is no range in which the limit is exceeded but
  // tolerated.
  if (web && (p.disk_quota_mb > 0 || p.max_inodes > 0)) {
    if (auto st = agent::SetDiskQuota(*web, ctx, {.username = username, .soft_mb = p.disk_quota_mb, .hard_mb = p.disk_quota_mb, .soft_inodes = p.max_inodes, .hard_inodes = p.max_inodes}); !st)
      log::warn("agent set disk quota failed", {{"username", username}, {"error", st.error()}});
  }
  // Goes to the agent of the mail gateway role and not to the web server, so it applies even when
  // no web server was found.
  if (auto mail = agent_for_role("mail_gateway"); mail && p.max_outgoing_per_hour > 0) {
    if (auto st = agent::SetMailRateLimit(*mail, ctx, {.username = username, .max_per_hour = p.max_outgoing_per_hour}); !st)
      log::warn("agent set mail rate limit failed", {{"username", username}, {"error", st.error()}});
  }
  // One positive value is enough to create the slice; the remaining values are sent as stored,
  // zeros included.
  if (web && (p.default_cpu_quota_percent > 0 || p.default_memory_max_mb > 0 || p.default_tasks_max > 0)) {
    if (auto st = agent::CreateSlice(*web, ctx, {.username = username, .cpu_quota_percent = p.default_cpu_quota_percent, .memory_max_mb = p.default_memory_max_mb, .io_read_bps = 0, .io_write_bps = 0, .tasks_max = p.default_tasks_max}); !st)
      log::warn("agent create slice failed", {{"username", username}, {"error", st.error()}});
  }

  CreateAutoBackupSchedule(tx, key_, s.customer_id, s.sub.id, s.domain);
  return {};
}

// Runs after the commit and works through the pool, where the subscription's row is now visible.
// Failures are only logged, because the hosting itself already stands.
void Provisioner::master_ftp(const CallContext& ctx, models::Subscription& sub,
                             std::string& ftp_password) const {
  // Billing-only subscriptions have no server and end here, which is why the caller need not tell
  // them apart.
  if (sub.id == 0 || !sub.server_id || *sub.server_id == 0) return;
  auto agent = resolver_->ForServer(*sub.server_id);
  if (!agent) {
    log::warn("provisioner: failed to resolve agent for server",
              {{"error", agent.error()}, {"server_id", *sub.server_id}});
    return;
  }
  auto password = ProvisionMasterFTP(ctx, *db_, agent->get(), &sub);
  if (!password) {
    log::warn("master-ftp: setup failed", {{"sub_id", sub.id}, {"error", password.error()}});
    return;
  }
  // Replaces the password taken over from the set-up, and only on success; after a failure above
  // the caller keeps that of the web space's own account.
  ftp_password = *password;
  // Follows the set-up because the site list belongs to an existing account. If it fails, the
  // account and the new password remain valid.
  if (auto st = SyncMasterFTP(ctx, *db_, agent->get(), sub.id); !st)
    log::warn("master-ftp: initial sync failed", {{"sub_id", sub.id}, {"error", st.error()}});
}

namespace {

// The agent's web space goes again when the rows that describe it do.
void remove_orphan_site(const CallContext& ctx, const std::shared_ptr<agent::Client>& agent,
                        const std::string& username) {
  // No client means that no create was confirmed, so there is nothing to delete.
  if (!agent) return;
  if (auto st = agent::DeleteSite(*agent, ctx, username); !st)
    log::warn("provisioner: removing the agent's site failed", {{"username", username}, {"error", st.error()}});
}

// Only builds the row, without server, domain or home; the callers insert it, one inside its
// transaction and the other directly.
Result<models::Subscription> billing_only(uint64_t customer_id, const models::Package& p) {
  models::Subscription sub{.customer_id = customer_id, .package_id = p.id, .status = "active"};
  auto end = periodEnd(p);
  if (!end) return fail(end.error());
  sub.expires_at = *end;
  return sub;
}

}  // namespace

// Creates the login, the customer and, depending on the order, a subscription with or without
// hosting, all in one transaction: if the hosting fails, the user and customer go too. Without a
// package it stops after the customer row.
Result<ProvisionResult> Provisioner::CreateCustomerWithSubscription(const CallContext& ctx,
                                                                    const NewCustomerOrder& o) const {
  ProvisionResult out;
  auto password = generateSecurePassword(16);
  if (!password) return fail(password.error().wrap("generate password"));
  // Hashed before a slot or a connection is taken, so this slow step does not hold up other
  // set-ups. The row gets the hash; the plain password exists only in the result.
  auto hash = crypto::HashPassword(*password, 10);
  if (!hash) return fail(hash.error().wrap("hash password"));
  out.password = *password;

  Setup s{.new_customer = true, .email = o.email, .domain = o.domain, .php_version = o.php_version,
          .server_id = nonzero(o.server_id), .ip_address_id = nonzero(o.ip_address_id),
          .mail_server_id = nonzero(o.mail_server_id)};
  // The slot is taken before the transaction starts, so orders waiting in line hold no connection
  // for it.
  auto st = with_slot(ctx, [&]() -> Status {
    return db_->transaction([&](db::Tx& tx) -> Status {
      out.user = models::User{.email = o.email, .password = *hash, .role = "customer", .active = true};
      if (auto st = db::insert(tx, out.user); !st) return fail(st.error().wrap("create user"));
      out.customer = models::Customer{.user_id = out.user.id, .reseller_id = nonzero(o.reseller_id),
                                      .first_name = o.first_name, .last_name = o.last_name,
                                      .company = o.company, .email = o.email, .active = true,
                                      .package_id = nonzero(o.package_id)};
      if (auto st = db::insert(tx, out.customer); !st) return fail(st.error().wrap("create customer"));
      if (!o.package_id) return {};
      auto pkg = db::find<models::Package>(tx, *o.package_id);
      if (!pkg) return fail(pkg.error().wrap("package not found"));
      if (o.domain.empty()) {
        auto sub = billing_only(out.customer.id, *pkg);
        if (!sub) return fail(sub.error());
        out.subscription = std::move(*sub);
        if (auto st = db::insert(tx, *out.subscription); !st)
          return fail(st.error().wrap("create subscription"));
        return {};
      }
      s.customer_id = out.customer.id;
      s.package = *pkg;
      return hosting_setup(ctx, tx, s);
    });
  });
  if (!st) {
    // Comes after the rollback: the rows are gone, and the web space they described must not stay
    // behind. The original error is returned whatever the clean-up does.
    remove_orphan_site(ctx, s.created_site_on, s.linux_username);
    name_unanswered(s.unanswered);
    return fail(st.error());
  }
  // The same condition under which hosting_setup ran; otherwise s holds only empty rows, which
  // would overwrite a billing-only subscription in out.
  if (!o.domain.empty() && o.package_id) take_hosting(s, out);
  if (out.subscription) master_ftp(ctx, *out.subscription, out.ftp_password);
  log::info("customer provisioned", {{"customer_id", out.customer.id}, {"email", o.email},
                                     {"subscription", out.subscription.has_value()}});
  return out;
}

// The customer and package are read before a slot is taken, so an unknown id fails at once and
// without waiting.
Result<AddSubscriptionResult> Provisioner::AddSubscriptionToCustomer(const CallContext& ctx,
                                                                     const SubscriptionOrder& o) const {
  AddSubscriptionResult out;
  auto customer = db::find<models::Customer>(*db_, o.customer_id);
  if (!customer) return fail(customer.error().wrap("customer not found"));
  auto pkg = db::find<models::Package>(*db_, o.package_id);
  if (!pkg) return fail(pkg.error().wrap("package not found"));
  if (o.domain.empty()) {
    auto sub = billing_only(customer->id, *pkg);
    if (!sub) return fail(sub.error());
    out.subscription = std::move(*sub);
    // A single insert needs no transaction, and without agent calls it needs no slot either.
    if (auto st = db::insert(*db_, out.subscription); !st) return fail(st.error().wrap("create subscription"));
    log::info("billing-only subscription added to existing customer",
              {{"customer_id", customer->id}, {"subscription_id", out.subscription.id}});
    return out;
  }
  Setup s{.customer_id = customer->id, .email = customer->email, .package = *pkg, .domain = o.domain,
          .php_version = o.php_version, .server_id = nonzero(o.server_id),
          .ip_address_id = nonzero(o.ip_address_id), .mail_server_id = nonzero(o.mail_server_id)};
  auto st = with_slot(ctx, [&]() -> Status {
    return db_->transaction([&](db::Tx& tx) -> Status { return hosting_setup(ctx, tx, s); });
  });
  if (!st) {
    remove_orphan_site(ctx, s.created_site_on, s.linux_username);
    name_unanswered(s.unanswered);
    return fail(st.error());
  }
  take_hosting(s, out);
  // Runs outside with_slot, so the slot is already free for the next order while the master
  // account is set up.
  master_ftp(ctx, out.subscription, out.ftp_password);
  log::info("subscription added to existing customer",
            {{"customer_id", customer->id}, {"subscription_id", out.subscription.id}, {"domain", o.domain}});
  return out;
}

}  // namespace zorvik::services
