// The run of a plan: resellers, then customers, each with its package,
// subscriptions, sites, aliases and subdomains.

#include <map>
#include <set>

#include "agent/client.h"
#include "agent/site_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/imports/executor.h"
#include "log/log.h"
#include "models/accounts.h"
#include "models/customers.h"
#include "models/domains.h"
#include "models/packages.h"
#include "models/servers.h"
#include "models/sites.h"
#include "sitebuild/sitebuild.h"
#include "handlers/common/customer_scope.h"

namespace zorvik::handlers::imports {

namespace {

// Together with the owner type "admin" this name is the lookup key of ensureMigrationPackage; with
// another name the next run would make a second package.
constexpr std::string_view kMigrationPackage = "Migration-Standard";

// An address without a user is a success holding nullopt. An error means the store failed, so
// callers do not mistake a failed read for a free address.
Result<std::optional<models::User>> userByEmail(db::Pool& pool, std::string_view email) {
  auto u = db::first(pool, db::Query<models::User>().where("lower(email) = lower($1)", {email}));
  if (u) return std::optional<models::User>(std::move(*u));
  if (db::is_not_found(u.error())) return std::optional<models::User>();
  return fail(u.error());
}

// A redirect is one whatever else the plan says of it (an alias that is
// also a redirect keeps its target), as its session item says.
bool isSite(const SitePlan& s) { return s.is_redirect || (!s.is_alias && s.parent_domain.empty()); }
// The three tests exclude each other and together cover every SitePlan, so each entry is handled
// in one pass of executeCustomer. An alias that also names a parent_domain counts as an alias, not
// as a subdomain.
bool isAlias(const SitePlan& s) { return s.is_alias && !s.is_redirect; }
bool isSubdomain(const SitePlan& s) {
  return !s.is_alias && !s.is_redirect && !s.parent_domain.empty();
}

}  // namespace

// State of one executeCustomer call. The plan is held by reference and must outlive it; the map
// spares a second lookup when several sites share a package.
struct Executor::CustomerRun {
  const CustomerPlan& plan;
  uint64_t customer_id = 0;
  std::optional<uint64_t> package_id;
  std::map<uint64_t, uint64_t> subscriptions;  // package -> subscription
};

ExecuteResult Executor::Execute(const CallContext& ctx, const ImportPlan& plan) {
  ExecuteResult result;
  if (!plan.customers) return result;
  // Keyed by plesk_login and filled completely before the first customer is handled, so a customer
  // may stand before its reseller in the plan.
  std::map<std::string, uint64_t> resellers;
  for (const auto& c : *plan.customers) {
    if (!c.is_reseller) continue;
    auto id = createReseller(ctx, c);
    if (!id) {
      itemFailed(result, "customer", c.plesk_login,
                 "reseller " + c.plesk_login + ": " + id.error().message());
      // The customers of a failed reseller are still imported; they find no entry in the map and
      // go on with reseller 0.
      continue;
    }
    resellers[c.plesk_login] = *id;
    log::info("reseller created", {{"login", c.plesk_login}, {"reseller_id", *id}});
  }
  for (const auto& c : *plan.customers) {
    if (c.is_reseller) continue;
    // 0 stands for no reseller, and executeCustomer then leaves the column unset.
    uint64_t reseller = 0;
    if (auto it = resellers.find(c.parent_login); !c.parent_login.empty() && it != resellers.end())
      reseller = it->second;
    if (auto st = executeCustomer(ctx, c, reseller, result); !st)
      itemFailed(result, "customer", c.plesk_login,
                 "customer " + c.plesk_login + ": " + st.error().message());
  }
  return result;
}

// Makes the login first and the reseller row second, because the row needs the id of the inserted
// user. The password hash is made before both, so a failure there leaves no row behind.
Result<uint64_t> Executor::createReseller(const CallContext& ctx, const CustomerPlan& plan) {
  std::string email = plan.email.empty() ? PlaceholderAddress(plan.plesk_login) : plan.email;
  auto taken = userByEmail(*db_, email);
  if (!taken) return fail(taken.error().wrap("create reseller user"));
  // With the address in use, reseller "anna" gets anna.reseller@ at the placeholder domain, and
  // both rows carry that address.
  if (*taken) email = ResellerFallbackAddress(plan.plesk_login);
  auto hash = unknownPasswordHash();
  if (!hash) return fail(hash.error());
  models::User user{.email = email, .password = *hash, .role = "reseller", .active = true};
  if (auto st = db::insert(*db_, user); !st) return fail(st.error().wrap("create reseller user"));
  models::Reseller reseller{.user_id = user.id,
                            .first_name = plan.first_name.empty() ? plan.plesk_login : plan.first_name,
                            .last_name = plan.last_name,
                            .company = plan.company,
                            .email = email,
                            .active = true};
  if (auto st = db::insert(*db_, reseller); !st) return fail(st.error().wrap("create reseller"));
  if (SendNotifications) {
    ExecuteResult uncounted;  // reseller mails are not counted
    sendPasswordResetMail(ctx, email, uncounted);
  }
  return reseller.id;
}

Result<uint64_t> Executor::ensureMigrationPackage() {
  // The owner type is part of the match, so a package of the same name with another owner is not
  // picked up.
  auto found = db::first(*db_, db::Query<models::Package>()
                                   .where_eq(&models::Package::name, std::string(kMigrationPackage))
                                   .where_eq(&models::Package::owner_type, std::string("admin")));
  if (found) return found->id;
  // Only a confirmed absence leads to an insert; a failed read returns its error instead of adding
  // a second package.
  if (!db::is_not_found(found.error())) return fail(found.error());
  // Fields not named here keep the defaults of the model.
  models::Package p{.name = std::string(kMigrationPackage),
                    .owner_type = "admin",
                    .max_mailbox_quota_mb = 1024,
                    .php_workers = 4,
                    .slice_memory_max_mb = 2048,
                    .slice_cpu_quota_pct = 100,
                    .slice_tasks_max = 1024,
                    .perm_create_domains = true,
                    .perm_create_subdomains = true,
                    .perm_create_databases = true,
                    .perm_create_mailboxes = true,
                    .perm_create_forwarders = true,
                    .perm_create_ftp = true,
                    .perm_create_cronjobs = true,
                    .perm_manage_dns = true,
                    .perm_manage_backup = true,
                    .perm_manage_ssl = true,
                    .perm_manage_php_settings = true,
                    .perm_manage_php_version = true,
                    .perm_access_filemanager = true};
  if (auto st = db::insert(*db_, p); !st) return fail(st.error());
  log::info("migration: auto-created fallback package", {{"name", p.name}, {"id", p.id}});
  return p.id;
}

std::optional<uint64_t> Executor::subscriptionFor(const SitePlan& site, CustomerRun& run,
                                                  ExecuteResult& result) {
  // The site's own package wins over the customer's: with 7 on the site and 3 on the run, 7 is
  // used. The fallback package is asked for only when both are unset.
  std::optional<uint64_t> package = site.package_id ? site.package_id : run.package_id;
  if (!package) {
    if (auto made = ensureMigrationPackage()) package = *made;
  }
  if (!package) {
    itemFailed(result, "site", site.domain,
               "site " + site.domain + ": no package could be resolved — skipped");
    return std::nullopt;
  }
  // Sites with the same package end up in one subscription; only the first of them reaches the
  // database.
  if (auto it = run.subscriptions.find(*package); it != run.subscriptions.end()) return it->second;
  auto found = db::first(*db_, db::Query<models::Subscription>()
                                   .where_eq(&models::Subscription::customer_id, run.customer_id)
                                   .where_eq(&models::Subscription::package_id, *package));
  if (found) return run.subscriptions[*package] = found->id;
  // Home directory and main domain come from the first site that needs this package, and later
  // sites share them. When a target is chosen or ServerID is set, the row names that server,
  // otherwise the one in the customer plan.
  models::Subscription sub{.customer_id = run.customer_id,
                           .package_id = *package,
                           .server_id = ChooseTarget || ServerID ? ServerID : run.plan.server_id,
                           .status = "active",
                           .home_dir =
                               "/var/www/customers/" + sanitizeUsername(givenDomain(site.domain)),
                           .main_domain = foldedDomain(site.domain)};
  if (auto st = db::insert(*db_, sub); !st) {
    itemFailed(result, "site", site.domain,
               "create subscription (package " + std::to_string(*package) + ") for " +
                   run.plan.plesk_login + ": " + st.error().message());
    return std::nullopt;
  }
  return run.subscriptions[*package] = sub.id;
}

// Finds or makes the customer, picks the target, then works through the sites in three passes:
// sites and redirects, aliases, subdomains. The later passes look up parents that the first one
// may have set up, so the order matters. An error is returned only while there is no customer id;
// after that, problems go into the result and the Status is a success.
Status Executor::executeCustomer(const CallContext& ctx, const CustomerPlan& plan,
                                 uint64_t reseller_id, ExecuteResult& result) {
  // Made before any row is written, so a failure here leaves nothing half done, even though a
  // reused customer does not need the hash.
  auto hash = unknownPasswordHash();
  if (!hash) return fail(hash.error());
  std::string email = plan.email.empty() ? PlaceholderAddress(plan.plesk_login) : plan.email;
  const std::string first = plan.first_name.empty() ? plan.plesk_login : plan.first_name;

  std::optional<uint64_t> customer_id;
  // An id of 0 counts as no mapping, just like an unset one.
  if (plan.map_to_customer_id && *plan.map_to_customer_id != 0) {
    auto c = db::find<models::Customer>(*db_, *plan.map_to_customer_id);
    // Only a customer that is not there is replaced by a new one; a failed
    // read would make a second account of the same person.
    if (!c && !db::is_not_found(c.error()))
      return fail(c.error().wrap("read the mapped customer #" +
                                 std::to_string(*plan.map_to_customer_id)));
    // A mapped customer keeps its login and address as they are, and no reset mail goes out.
    if (c) {
      customer_id = c->id;
      ++result.customers_skipped;
      log::info("migration: customer mapped to existing panel customer",
                {{"map_to", c->id}, {"login", plan.plesk_login}});
    } else {
      result.warn("customer " + plan.plesk_login + ": mapping to customer #" +
                  std::to_string(*plan.map_to_customer_id) +
                  " failed (not found) — creating a new customer instead");
    }
  }

  if (!customer_id) {
    std::optional<models::User> login;
    // The first pass tries the plan's address, or the placeholder when it has none; the second
    // tries the fallback address. A free address ends the loop, as does a user with a customer
    // row, which is reused. An address held by an administrator, say, leads to the second pass.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto user = userByEmail(*db_, email);
      if (!user) return fail(user.error().wrap("create user"));
      if (!*user) break;
      auto existing = customerRowOfUser(*db_, (*user)->id);
      if (existing) {
        customer_id = existing->id;
        ++result.customers_skipped;
        log::info("migration: customer already exists — reusing",
                  {{"email", email}, {"login", plan.plesk_login}, {"customer_id", existing->id}});
        break;
      }
      // A customer or reseller login without a customer row is taken over: the new row is attached
      // to it and no second user is made.
      if ((*user)->role == "customer" || (*user)->role == "reseller") {
        login = std::move(**user);
        break;
      }
      // Only the first pass changes the address, so the second one checks exactly the address that
      // the new rows will carry.
      if (attempt == 0) email = CustomerFallbackAddress(plan.plesk_login);
    }
    if (!customer_id) {
      // Tells a login made here from one taken over; only the new one, whose password is unknown
      // to its owner, gets the reset mail.
      bool made_login = false;
      if (!login) {
        models::User user{.email = email, .password = *hash, .role = "customer", .active = true};
        if (auto st = db::insert(*db_, user); !st) return fail(st.error().wrap("create user"));
        // Moved after the insert, because the customer row below needs the id the insert filled
        // in.
        login = std::move(user);
        made_login = true;
      }
      models::Customer row{.user_id = login->id,
                           .first_name = first,
                           .last_name = plan.last_name,
                           .company = plan.company,
                           .email = email,
                           .active = true};
      if (reseller_id != 0) row.reseller_id = reseller_id;
      if (auto st = db::insert(*db_, row); !st) return fail(st.error().wrap("create customer"));
      customer_id = row.id;
      ++result.customers_created;
      if (SendNotifications && made_login) sendPasswordResetMail(ctx, email, result);
    }
  }

  // The target has to be settled before the first subscription, since subscriptionFor writes
  // ServerID into the new row.
  if (ChooseTarget) {
    std::optional<uint64_t> wanted = plan.server_id;
    // Without a server in the plan, the customer's subscription with the lowest id that names a
    // server decides. If there is none, ChooseTarget gets nullopt and makes the choice itself.
    if (!wanted) {
      auto earlier = db::first(*db_, db::Query<models::Subscription>()
                                         .where_eq(&models::Subscription::customer_id, *customer_id)
                                         .where("server_id IS NOT NULL")
                                         .order_by(&models::Subscription::id));
      if (earlier) wanted = earlier->server_id;
    }
    auto target = ChooseTarget(wanted);
    if (!target) {
      itemFailed(result, "customer", plan.plesk_login,
                 "customer " + plan.plesk_login + ": " + target.error().message() +
                     " — sites NOT migrated");
      // A success, because the failure has just been reported; an error would make Execute report
      // the same customer twice.
      return {};
    }
    // Both are members of the executor, so all later steps for this customer use them, until the
    // next customer's choice replaces them.
    agent_ = target->agent;
    ServerID = target->server_id;
  }

  CustomerRun run{.plan = plan, .customer_id = *customer_id, .package_id = plan.package_id};
  const size_t site_count = plan.sites ? plan.sites->size() : 0;
  // A customer without sites does not cause the fallback package to be made.
  if (!run.package_id && site_count > 0) {
    auto pkg = ensureMigrationPackage();
    if (pkg) {
      run.package_id = *pkg;
    } else {
      result.warn("customer " + plan.plesk_login +
                  ": no package selected and fallback package could not be created: " +
                  pkg.error().message() + " — " + std::to_string(site_count) +
                  " sites NOT migrated");
    }
  }
  if (!plan.sites) return {};
  const auto& sites = *plan.sites;

  // Sites and redirects.
  std::vector<std::optional<uint64_t>> subs(sites.size());
  // The entries line up with the sites by index. Those of aliases and subdomains stay empty, as
  // these normally use the parent's subscription.
  for (size_t i = 0; i < sites.size(); ++i)
    if (isSite(sites[i])) subs[i] = subscriptionFor(sites[i], run, result);
  // Also serves aliases and subdomains whose parent was not found. An empty subscription returns
  // without a word because subscriptionFor has already given the warning.
  auto asSite = [&](const SitePlan& s, std::optional<uint64_t> sub) {
    if (!sub) return;
    if (auto st = executeSite(ctx, s, run.customer_id, *sub, result); !st)
      itemFailed(result, "site", s.domain, "site " + s.domain + ": " + st.error().message());
  };
  for (size_t i = 0; i < sites.size(); ++i) {
    if (!isSite(sites[i]) || !subs[i]) continue;
    if (sites[i].is_redirect)
      executeRedirect(ctx, sites[i], run.customer_id, *subs[i], result);
    else
      asSite(sites[i], subs[i]);
  }

  // The customer's domains, earlier runs included.
  std::map<std::string, models::Domain> domains;
  // Read after the first pass, so that domain rows added there can serve as parents. The folded
  // key lets "Example.de." in the plan match a stored "example.de".
  if (auto rows = db::list(*db_, db::Query<models::Domain>().where_eq(
                                     &models::Domain::customer_id, run.customer_id)))
    for (auto& d : *rows) domains.emplace(foldedDomain(d.name), std::move(d));

  for (const auto& s : sites) {
    if (!isAlias(s)) continue;
    auto parent = domains.find(foldedDomain(s.alias_of));
    if (parent == domains.end()) {
      result.warn("alias " + s.domain + ": parent domain " + s.alias_of +
                  " not found, creating as standalone site");
      // An alias without a parent needs a subscription of its own, which the first pass did not
      // look up for it.
      asSite(s, subscriptionFor(s, run, result));
      continue;
    }
    const models::Domain& p = parent->second;
    const std::string name = foldedDomain(s.domain);
    // Tested on the folded name, before any row is looked up or written under it.
    if (!text::IsHostName(name)) {
      result.warn("create alias " + s.domain + " → " + s.alias_of + ": invalid domain");
      continue;
    }
    // The stored name is folded in the query too, so a row saved as "Shop.example." still matches.
    // The search is not limited to this customer: an alias row of that name, whoever holds it,
    // prevents the insert.
    auto alias = db::first(*db_, db::Query<models::DomainAlias>().where(
                                     "lower(rtrim(name, '.')) = $1", {name}));
    if (!alias && db::is_not_found(alias.error())) {
      models::DomainAlias row{.domain_id = p.id,
                              .subscription_id = p.subscription_id,
                              .customer_id = run.customer_id,
                              .name = name};
      if (auto st = db::insert(*db_, row); !st)
        result.warn("create alias " + s.domain + " → " + s.alias_of + ": " + st.error().message());
      else
        log::info("domain alias created", {{"alias", s.domain}, {"parent", s.alias_of}});
    }
    // Besides the alias row there is a domain row of the same name, marked is_alias, so the alias
    // also appears among the customer's domains.
    auto shadow = db::first(*db_, db::Query<models::Domain>().where(
                                      "lower(rtrim(name, '.')) = $1", {name}));
    if (!shadow && db::is_not_found(shadow.error())) {
      // Subscription, site and mail server are the parent's, so the alias leads to the same site
      // as its parent.
      models::Domain row{.subscription_id = p.subscription_id,
                         .customer_id = run.customer_id,
                         .site_id = p.site_id,
                         .name = name,
                         .status = "active",
                         .is_alias = true,
                         .mail_server_id = p.mail_server_id};
      // Only logged: a failure here adds no warning to the result, unlike one on the alias row
      // above.
      if (auto st = db::insert(*db_, row); !st)
        log::warn("import alias: shadow domain create failed",
                  {{"alias", s.domain}, {"error", st.error()}});
    } else if (shadow && shadow->customer_id == run.customer_id && !shadow->site_id &&
               p.site_id) {
      // Reached only for a row of this customer that has no site while the parent has one. A
      // domain already tied to a site keeps it.
      if (auto st = db::update_id<models::Domain>(
              *db_, shadow->id, {{&models::Domain::site_id, *p.site_id}, {&models::Domain::is_alias, true}});
          !st)
        log::warn("import alias: shadow domain not attached",
                  {{"alias", s.domain}, {"error", st.error()}});
    }
  }

  // A set, so a parent with three new subdomains is reconfigured once and not three times.
  std::set<uint64_t> reconfigure;
  for (const auto& s : sites) {
    if (!isSubdomain(s)) continue;
    auto parent = domains.find(foldedDomain(s.parent_domain));
    std::optional<models::Site> parent_site;
    // A parent domain without a site cannot carry a subdomain; it is treated like an unknown
    // parent, and the entry becomes a website of its own.
    if (parent != domains.end() && parent->second.site_id) {
      if (auto ps = db::find<models::Site>(*db_, *parent->second.site_id)) parent_site = *ps;
    }
    if (!parent_site) {
      result.warn("subdomain " + s.domain + ": parent " + s.parent_domain +
                  " not found — created as a standalone website");
      asSite(s, subscriptionFor(s, run, result));
      continue;
    }
    // Parents whose subdomain was not set up are left out, unless another of their subdomains
    // succeeded.
    if (executeSubdomain(ctx, s, run.customer_id, *parent_site, parent->second, result))
      reconfigure.insert(parent_site->id);
  }
  // Done after the whole pass because the request is built from the database, which by then holds
  // the rows of all new subdomains.
  for (uint64_t id : reconfigure) {
    auto built = sitebuild::BuildReconfigureRequestForSite(*db_, id);
    // Without an agent client the run only writes rows, so there is nothing to reconfigure.
    if (!built || !agent_) continue;
    if (auto st = agent::ReconfigureSite(*agent_, ctx, built->site.linux_username, built->request);
        !st)
      result.warn("reconfigure parent " + built->site.domain + " for subdomains: " +
                  st.error().message());
  }
  return {};
}

}  // namespace zorvik::handlers::imports
