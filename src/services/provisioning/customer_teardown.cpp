/*
 * Removes a customer's objects from the managed servers kind by kind, then deletes its rows. Each
 * server step reads rows, turns them into ServerObjects naming the server they live on, and passes
 * them with a fallback rule to RemoveFromServers; a Step counts the successes and notes what stays
 * behind. The steps' leftovers meet in one list, and while it has entries the rows are kept,
 * because a rerun finds its objects through them. The sites step has to run first: it learns the
 * first site's server, which later steps use for objects without a server of their own.
 */
#include "services/provisioning/customer_teardown.h"

#include <map>

#include "agent/resolver.h"
#include "base/text.h"
#include "db/pool.h"
#include "log/log.h"
#include "services/files/ftp_homes.h"
#include "services/provisioning/server_removal.h"

namespace zorvik::services {
namespace {

// The order by id decides which site counts as the first one, so the fallback server is the same
// on a rerun.
constexpr db::Sql kSites =
    "SELECT id, server_id, linux_username FROM sites WHERE customer_id = $1 ORDER BY id";
// A database lives on its own server, else on the server of a site of its
// subscription, else on the customer's first site's.
constexpr db::Sql kDatabases =
    "SELECT d.id, coalesce(d.server_id, 0), d.name, d.db_user, d.engine, "
    "coalesce((SELECT s.server_id FROM sites s WHERE s.subscription_id = d.subscription_id AND "
    "s.server_id <> 0 ORDER BY s.id LIMIT 1), 0) FROM databases d WHERE d.customer_id = $1 "
    "ORDER BY d.id";
// Each on the server of the site whose home holds it (FTPHomes).
constexpr db::Sql kFTPAccounts =
    "SELECT id, username, home_dir FROM ftp_accounts WHERE customer_id = $1 ORDER BY id";
// Subscriptions without a server are filtered out here, so a master account in the list comes with
// a server of its own.
constexpr db::Sql kMasterFTP =
    "SELECT id, server_id FROM subscriptions WHERE customer_id = $1 AND server_id IS NOT NULL AND "
    "server_id <> 0 ORDER BY id";
// The left join keeps jobs whose site is missing; their server reads as 0 and the fallback rule
// decides.
constexpr db::Sql kCronJobs =
    "SELECT c.id, coalesce(s.server_id, 0) FROM cron_jobs c LEFT JOIN sites s ON s.id = c.site_id "
    "WHERE c.customer_id = $1 ORDER BY c.id";
constexpr db::Sql kZones =
    "SELECT id, coalesce(server_id, 0), zone_name FROM dns_zones WHERE customer_id = $1 ORDER BY id";
constexpr db::Sql kMailboxes = "SELECT email, domain FROM mailboxes WHERE customer_id = $1 ORDER BY id";
constexpr db::Sql kForwarders = "SELECT source FROM forwarders WHERE customer_id = $1 ORDER BY id";
constexpr db::Sql kCatchAlls = "SELECT domain FROM catch_alls WHERE customer_id = $1 ORDER BY id";
// Looked up by domain name alone; a domain with no mail server of its own reads as 0.
constexpr db::Sql kDomainMailServer =
    "SELECT coalesce(mail_server_id, 0) FROM domains WHERE name = $1 LIMIT 1";

// One step's run: what could not be removed, by name.
class Step {
 public:
  // Keeps references to both arguments, so they must outlive the step. Reports "running" at once,
  // before the rows are even read.
  Step(TeardownStep& s, const StepReport& report) : s_(s), report_(report) {
    s_.status = "running";
    s_.count = 0;
    report_(s_);
  }
  void handled() { ++s_.count; }
  void left(std::string what) { left_.push_back(std::move(what)); }
  // Ends the step; the leftovers joined, empty when none.
  std::string end(std::string_view hint = {}) {
    // One leftover fails the step however many objects went; count still tells how many did. For
    // "databases" with "shop (kein Agent)" and "blog: timeout" left, the result is "databases:
    // shop (kein Agent); blog: timeout".
    if (left_.empty()) {
      s_.status = "done";
    } else {
      s_.status = "failed";
      // The hint goes into the step's own error only; the returned text, which ends up in the
      // overall error, leaves it out.
      s_.error = "Nicht vollständig entfernt: " + text::join(left_, "; ") + std::string(hint);
    }
    report_(s_);
    return left_.empty() ? std::string() : s_.key + ": " + text::join(left_, "; ");
  }

 private:
  TeardownStep& s_;
  const StepReport& report_;
  std::vector<std::string> left_;
};

// Turns a failed lookup into a null client, so that callers can chain fallbacks with plain null
// tests. The lookup's error is dropped on the way.
class Agents {
 public:
  explicit Agents(const agent::Resolver& r) : r_(r) {}
  std::shared_ptr<agent::Client> server(uint64_t id) {
    // 0 stands for "no server known" in the queries above and is answered without asking the
    // resolver.
    if (id == 0) return nullptr;
    auto c = r_.ForServer(id);
    return c ? *c : nullptr;
  }
  std::shared_ptr<agent::Client> role(std::string_view role) {
    auto c = r_.ForRole(role);
    return c ? *c : nullptr;
  }

 private:
  const agent::Resolver& r_;
};

std::string reason(const Error& e) { return e.message(); }

}  // namespace

// TeardownCustomer picks its steps by position, 0 to 6, so this order and the indexes there must
// change together.
std::vector<TeardownStep> TeardownSteps() {
  return {{"sites", "Webseiten entfernen"},         {"databases", "Datenbanken entfernen"},
          {"ftp_accounts", "FTP-Accounts entfernen"}, {"cron_jobs", "Cron-Jobs entfernen"},
          {"dns_zones", "DNS-Zonen entfernen"},       {"mailboxes", "Postfächer entfernen"},
          {"records", "Datenbank-Einträge bereinigen"}};
}

// A server step with leftovers does not stop the next one: the run removes as much as it can, and
// only after the mailboxes does the list of leftovers decide whether the rows may go.
Status TeardownCustomer(const CallContext& ctx, db::Pool& db, const agent::Resolver* resolver,
                        const models::Customer& customer, const StepReport& report) {
  std::vector<TeardownStep> steps = TeardownSteps();
  std::vector<std::string> leftovers;
  const uint64_t cid = customer.id;
  // A failed read counts as no objects, as in a rerun of one step.
  const auto read = [&](const db::Sql& sql) {
    // The loops below test the result before asking its size, so a failed read gives an empty
    // object list instead of an access to missing rows.
    auto rows = db.exec(sql, {cid});
    if (!rows) log::warn("customer delete: read failed", {{"customer_id", cid}, {"error", rows.error()}});
    return rows;
  };
  using Kind = ServerObject::Kind;
  // Runs one step's removals: a removed object counts, one left behind
  // is noted by its label and keeps the records.
  const auto remove = [&](Step& step, const std::vector<ServerObject>& objects,
                          const RemovalRules& rules, const RemovalReport& logged) {
    // Dereferences the resolver, so this may be called only inside the branch that has checked it.
    RemoveFromServers(ctx, *resolver, objects, rules, [&](const ServerObject& o, const Status& st) {
      if (logged) logged(o, st);
      // Master FTP objects are built without a name and are labelled by id, 42 as "sub42", the
      // form MasterFTPUsername gives. A catch-all holds the bare domain and is shown as
      // "@example.org".
      const std::string label = o.kind == Kind::kMasterFTP  ? "sub" + std::to_string(o.id)
                                : o.kind == Kind::kCatchAll ? "@" + o.name
                                                            : o.name;
      if (st) {
        // The subscription's master FTP account is not one of the step's objects.
        if (o.kind != Kind::kMasterFTP) step.handled();
      } else if (st.error().is(ErrNoRemovalAgent)) {
        step.left(label + " (kein Agent)");
      } else {
        step.left(label + ": " + reason(st.error()));
      }
    });
  };
  // A missing agent is not logged here; it still shows up among the leftovers as "(kein Agent)".
  const RemovalReport warn_failed = [](const ServerObject& o, const Status& st) {
    if (!st && !st.error().is(ErrNoRemovalAgent))
      log::warn("agent delete failed during customer delete", {{"object", o.name}, {"error", st.error()}});
  };
  // Without a resolver there can be no leftovers, so control goes straight on to deleting the
  // records.
  if (resolver) {
    Agents agents(*resolver);
    // Filled by the sites step and captured by reference in the later fallback rules. It stays 0
    // when no site names a server, and then agents.server yields no client.
    uint64_t first_site_server = 0;
    {
      Step step(steps[0], report);
      auto sites = read(kSites);
      std::vector<ServerObject> objects;
      for (int i = 0; sites && i < sites->size(); ++i) {
        const uint64_t server = sites->get<uint64_t>(i, 1);
        const std::string user = sites->get<std::string>(i, 2);
        // Runs before the check for an empty user, so a site without a Linux user can still supply
        // the server. Sites on servers 0, 3 and 5 give 3.
        if (first_site_server == 0 && server != 0) first_site_server = server;
        // Removal goes by the Linux user; without one there is nothing to ask an agent for, and
        // the site counts as handled.
        if (user.empty()) {
          step.handled();
          continue;
        }
        objects.push_back({.kind = Kind::kSite, .name = user, .id = sites->get<uint64_t>(i, 0), .server_id = server});
      }
      // A site whose server is unknown goes to the panel host, else to a web server.
      const RemovalRules rules{.fallback = [&](const ServerObject&, bool) {
        // The second argument is ignored, so the answer is the same for an unknown and an
        // unreachable server, unlike in the rules of the later steps.
        auto client = agents.server(1);
        return client ? client : agents.role("web");
      }};
      remove(step, objects, rules, [](const ServerObject& o, const Status& st) {
        if (st) {
          log::info("site deprovisioniert", {{"username", o.name}});
        } else if (st.error().is(ErrNoRemovalAgent)) {
          log::warn("no agent available for site deletion", {{"site_id", o.id}, {"username", o.name}});
        } else {
          log::error("agent DeleteSite failed during customer delete",
                     {{"site_id", o.id}, {"username", o.name}, {"error", st.error()}});
        }
      });
      // The hint is passed every time but shows only when a site was left behind.
      if (auto l = step.end(". Dateien/Linux-User bleiben auf dem Server — manuell aufräumen via "
                            "/admin/system/orphans oder `userdel -rf <user>` + `rm -rf "
                            "/var/www/customers/<user>`.");
          !l.empty())
        leftovers.push_back(l);
    }
    // An object without a server of its own goes to the first site's; one
    // whose server has no agent is left.
    const RemovalRules on_first_site{.fallback = [&](const ServerObject& o, bool unreachable) {
      // An object on an unreachable server gets no substitute, since another server's agent could
      // not remove it there. Master FTP accounts bring their own server and never use the first
      // site's.
      return unreachable || o.kind == Kind::kMasterFTP ? nullptr : agents.server(first_site_server);
    }};
    {
      Step step(steps[1], report);
      auto rows = read(kDatabases);
      std::vector<ServerObject> objects;
      for (int i = 0; rows && i < rows->size(); ++i) {
        uint64_t server = rows->get<uint64_t>(i, 1);
        // Column 5 is the server of a site in the same subscription. With no own server and a site
        // on 4, the database goes to 4; when both are 0, on_first_site decides.
        if (server == 0) server = rows->get<uint64_t>(i, 5);
        objects.push_back({.kind = Kind::kDatabase,
                           .name = rows->get<std::string>(i, 2),
                           .id = rows->get<uint64_t>(i, 0),
                           .server_id = server,
                           .db_user = rows->get<std::string>(i, 3),
                           .postgres = rows->get<std::string>(i, 4) == "postgres"});
      }
      remove(step, objects, on_first_site, warn_failed);
      if (auto l = step.end(); !l.empty()) leftovers.push_back(l);
    }
    {
      Step step(steps[2], report);
      std::vector<ServerObject> objects;
      auto rows = read(kFTPAccounts);
      // Without the sites every account goes to the first site's server.
      Result<FTPHomes> homes = rows && rows->size() > 0 ? FTPHomes::Load(db, cid) : FTPHomes();
      if (!homes)
        log::warn("customer delete: read failed", {{"customer_id", cid}, {"error", homes.error()}});
      for (int i = 0; rows && i < rows->size(); ++i)
        objects.push_back({.kind = Kind::kFTPAccount,
                           .name = rows->get<std::string>(i, 1),
                           .id = rows->get<uint64_t>(i, 0),
                           .server_id = homes ? homes->ServerOf(cid, rows->get<std::string>(i, 2)) : 0});
      // Master accounts share the list with the ordinary ones: they do not add to the count, but
      // one left behind fails the step and so keeps the records.
      auto subs = read(kMasterFTP);
      for (int i = 0; subs && i < subs->size(); ++i)
        objects.push_back({.kind = Kind::kMasterFTP,
                           .id = subs->get<uint64_t>(i, 0),
                           .server_id = subs->get<uint64_t>(i, 1)});
      // Warns about ordinary accounts only; a master account that could not be removed appears
      // just as a leftover such as "sub42".
      remove(step, objects, on_first_site, [](const ServerObject& o, const Status& st) {
        if (!st && o.kind == Kind::kFTPAccount && !st.error().is(ErrNoRemovalAgent))
          log::warn("agent delete failed during customer delete", {{"object", o.name}, {"error", st.error()}});
      });
      if (auto l = step.end(); !l.empty()) leftovers.push_back(l);
    }
    {
      Step step(steps[3], report);
      auto rows = read(kCronJobs);
      std::vector<ServerObject> objects;
      for (int i = 0; rows && i < rows->size(); ++i) {
        const uint64_t id = rows->get<uint64_t>(i, 0);
        // The name is made up from the id, "cron 17" for job 17, because the query brings none and
        // the leftovers need a label.
        objects.push_back({.kind = Kind::kCronJob,
                           .name = "cron " + std::to_string(id),
                           .id = id,
                           .server_id = rows->get<uint64_t>(i, 1)});
      }
      remove(step, objects, on_first_site, warn_failed);
      if (auto l = step.end(); !l.empty()) leftovers.push_back(l);
    }
    {
      Step step(steps[4], report);
      auto rows = read(kZones);
      // The DNS agent is looked up once for all zones, and not at all when there are none. If it
      // is null, a zone without a server has no fallback.
      auto dns = rows && rows->size() > 0 ? agents.role("dns") : nullptr;
      std::vector<ServerObject> objects;
      for (int i = 0; rows && i < rows->size(); ++i)
        objects.push_back({.kind = Kind::kZone,
                           .name = rows->get<std::string>(i, 2),
                           .id = rows->get<uint64_t>(i, 0),
                           .server_id = rows->get<uint64_t>(i, 1)});
      // A zone without a server of its own goes to the DNS server.
      const RemovalRules rules{.fallback = [&](const ServerObject&, bool unreachable) {
        return unreachable ? nullptr : dns;
      }};
      remove(step, objects, rules, [](const ServerObject& o, const Status& st) {
        if (!st && !st.error().is(ErrNoRemovalAgent))
          log::warn("agent DNSDeleteZone failed during customer delete", {{"name", o.name}, {"error", st.error()}});
      });
      if (auto l = step.end(); !l.empty()) leftovers.push_back(l);
    }
    {
      Step step(steps[5], report);
      auto boxes = read(kMailboxes);
      auto forwarders = read(kForwarders);
      auto catch_alls = read(kCatchAlls);
      const bool any = (boxes && boxes->size() > 0) || (forwarders && forwarders->size() > 0) ||
                       (catch_alls && catch_alls->size() > 0);
      // With no mail objects the gateway is never looked up and the step ends "done" with a count
      // of 0.
      if (any) {
        auto gateway = agents.role("mail_gateway");
        // The first site's server stands in for a missing gateway; the result can still be null if
        // that server is unknown or has no agent.
        if (!gateway) gateway = agents.server(first_site_server);
        const uint64_t gateway_id = resolver->MailGatewayServerID();
        // The storage server of a domain in the split layout, else 0.
        const auto storage_of = [&](std::string_view domain) -> uint64_t {
          auto r = db.exec(kDomainMailServer, {std::string(domain)});
          const uint64_t mail = r && r->size() > 0 ? r->get<uint64_t>(0, 0) : 0;
          // With gateway 5, a domain on mail server 8 gives 8, and one on 5 gives 0. An unknown
          // gateway, a failed query or a missing domain row also gives 0, the unsplit layout.
          return gateway_id != 0 && mail != 0 && mail != gateway_id ? mail : 0;
        };
        std::vector<ServerObject> objects;
        // In the split layout a mailbox is sent to its storage server; otherwise server_id stays 0
        // and the fallback names the gateway.
        for (int i = 0; boxes && i < boxes->size(); ++i) {
          const uint64_t storage = storage_of(boxes->get<std::string>(i, 1));
          objects.push_back({.kind = Kind::kMailbox,
                             .name = boxes->get<std::string>(i, 0),
                             .server_id = storage,
                             .split = storage != 0});
        }
        for (int i = 0; forwarders && i < forwarders->size(); ++i) {
          const std::string source = forwarders->get<std::string>(i, 0);
          const size_t at = source.rfind('@');
          // Only the split flag is set, not a server, so the forwarder goes to the gateway in both
          // layouts.
          objects.push_back({.kind = Kind::kForwarder,
                             .name = source,
                             .split = storage_of(at == std::string::npos ? source : source.substr(at + 1)) != 0});
        }
        for (int i = 0; catch_alls && i < catch_alls->size(); ++i) {
          const std::string domain = catch_alls->get<std::string>(i, 0);
          objects.push_back({.kind = Kind::kCatchAll, .name = domain, .split = storage_of(domain) != 0});
        }
        // A mailbox on a storage server stays there when that server has
        // no agent; everything else is the gateway's.
        const RemovalRules rules{.fallback = [&](const ServerObject&, bool unreachable) {
                                   return unreachable ? nullptr : gateway;
                                 },
                                 .gateway = gateway};
        remove(step, objects, rules, warn_failed);
      }
      if (auto l = step.end(); !l.empty()) leftovers.push_back(l);
    }
  }
  if (!leftovers.empty()) {
    // The rows are what a rerun retries from.
    return fail(ErrTeardownIncomplete, text::join(leftovers, " | "));
  }
  // Created only once the leftovers are ruled out, since creating it already reports "running".
  Step step(steps[6], report);
  if (auto st = DeleteCustomerRecords(db, customer); !st) {
    // Set by hand because end() would report "done": this step notes no leftovers. "error" marks a
    // failed transaction, "failed" objects left on servers.
    steps[6].status = "error";
    steps[6].count = 0;
    steps[6].error = st.error().message();
    report(steps[6]);
    return st;
  }
  (void)step.end();
  return {};
}

Status DeleteCustomerRecords(db::Pool& db, const models::Customer& customer) {
  struct Delete {
    db::Sql sql;
    std::string_view what;
  };
  // Order matters where rows find their customer through another table: spam settings go before
  // domains, traffic records and resource limits before subscriptions. The other way round the
  // subselect would find nothing and those rows would stay.
  static constexpr Delete kDeletes[] = {
      {"DELETE FROM backup_jobs WHERE customer_id = $1", "delete backup jobs"},
      {"DELETE FROM backup_schedules WHERE customer_id = $1", "delete backup schedules"},
      {"DELETE FROM cron_jobs WHERE customer_id = $1", "delete cron jobs"},
      {"DELETE FROM wordpress_installations WHERE customer_id = $1", "delete wordpress installations"},
      {"DELETE FROM protected_dirs WHERE customer_id = $1", "delete protected dirs"},
      {"DELETE FROM error_documents WHERE customer_id = $1", "delete error documents"},
      {"DELETE FROM ftp_accounts WHERE customer_id = $1", "delete ftp accounts"},
      {"DELETE FROM forwarders WHERE customer_id = $1", "delete forwarders"},
      {"DELETE FROM catch_alls WHERE customer_id = $1", "delete catch-all rules"},
      {"DELETE FROM domain_spam_settings WHERE domain_id IN (SELECT id FROM domains WHERE "
       "customer_id = $1)", "delete domain spam settings"},
      {"DELETE FROM mailboxes WHERE customer_id = $1", "delete mailboxes"},
      {"DELETE FROM databases WHERE customer_id = $1", "delete databases"},
      {"DELETE FROM domain_aliases WHERE customer_id = $1", "delete domain aliases"},
      {"DELETE FROM subdomains WHERE customer_id = $1", "delete subdomains"},
      {"DELETE FROM dns_zones WHERE customer_id = $1", "delete dns zones"},
      {"DELETE FROM domains WHERE customer_id = $1", "delete domains"},
      {"DELETE FROM sites WHERE customer_id = $1", "delete sites"},
      {"DELETE FROM traffic_records WHERE subscription_id IN (SELECT id FROM subscriptions WHERE "
       "customer_id = $1)", "delete traffic records"},
      {"DELETE FROM resource_limits WHERE subscription_id IN (SELECT id FROM subscriptions WHERE "
       "customer_id = $1)", "delete resource limits"},
      {"DELETE FROM subscriptions WHERE customer_id = $1", "delete subscriptions"},
  };
  return db.transaction([&](db::Tx& tx) -> Status {
    // The first failing statement ends the transaction, and its description is wrapped around the
    // error to tell which table it was.
    for (const auto& d : kDeletes)
      if (auto r = tx.exec(d.sql, {customer.id}); !r) return fail(r.error().wrap(d.what));
    // Tokens and the login belong to the user, so these two deletes go by user_id rather than the
    // customer's id.
    if (auto r = tx.exec("DELETE FROM password_reset_tokens WHERE user_id = $1", {customer.user_id}); !r)
      return fail(r.error().wrap("delete password reset tokens"));
    if (auto r = tx.exec("DELETE FROM customers WHERE id = $1", {customer.id}); !r)
      return fail(r.error().wrap("delete customer"));
    if (auto r = tx.exec("DELETE FROM users WHERE id = $1", {customer.user_id}); !r)
      return fail(r.error().wrap("delete customer user"));
    return {};
  });
}

}  // namespace zorvik::services
