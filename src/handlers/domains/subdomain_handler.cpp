/*
 * Lists, creates and deletes subdomain rows for administrators and for customers, and starts the
 * follow-up work that each change needs. The entry points for both kinds of caller meet in one
 * shared create and one shared delete routine, where a customer id of 0 drops the ownership
 * conditions. Within the request, the code checks the input, writes the row and answers. Directory
 * and DNS work then runs in a job that holds its own copies, while vhost and certificate work is
 * queued. The row must be written before any of this starts, and the caller never learns from the
 * answer whether the follow-ups worked.
 */
#include "handlers/domains/subdomain_handler.h"

#include <span>
#include <vector>

#include "agent/dns_endpoints.h"
#include "agent/file_endpoints.h"
#include "agent/resolver.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/common/jobs.h"
#include "handlers/common/list_counts.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/pagination.h"
#include "handlers/common/quota_gate.h"
#include "handlers/common/site_jobs.h"
#include "handlers/common/tables.h"
#include "handlers/domains/dns_records.h"
#include "handlers/domains/domain_handler.h"
#include "handlers/sites/site_tools.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/customers.h"
#include "models/hosting.h"
#include "models/servers.h"
#include "models/rules.h"
#include "services/dns/domain_names.h"

namespace zorvik::handlers {

// PHP version and document root are left out here because both may stay empty: creation then falls
// back to the default version and to a directory derived from the name.
constexpr json::Field kSubdomainRequestFields[] = {{"domain_id", "", json::kRequired},
                                                   {"site_id", "", json::kRequired},
                                                   {"name", "", json::kRequired}};
// The pointer only selects the overload for this request type; it is never read.
constexpr std::span<const json::Field> zorvik_json_fields(const subdomainRequest*) {
  return kSubdomainRequestFields;
}

namespace {

using models::Subdomain;

// Used both to build the stored document root and to cut it back to a relative path in
// applySubdomain. The two must agree, or the prefix would no longer match and the agent would get
// the absolute path.
constexpr std::string_view kWebspaceRoot = "/var/www/customers";
constexpr std::string_view kDefaultPHP = "8.4";

constexpr Answer kBadName{400, "invalid_subdomain", "Ungültiger Subdomain-Name"};
constexpr Answer kDBError{500, "db error", ""};
constexpr Answer kNameInUse{409, "domain already in use", "Diese Domain ist bereits vergeben"};
// The unique full name, in any letter case or with a final dot.
constexpr db::Sql kFullNameTaken =
    "SELECT 1 FROM subdomains WHERE lower(rtrim(full_name, '.')) = $1 LIMIT 1";
constexpr Answer kNotFound{404, "not found", ""};
constexpr db::Sql kAllSubdomains = ZORVIK_COUNTED_TOTAL("subdomains", "SELECT count(*) FROM subdomains");

// A wrong domain or site id comes from the request body and answers 400; the 404 of kNotFound is
// for the subdomain that a delete names.
constexpr OnError kDomainLookup{
    .log = "failed to load domain for subdomain",
    .not_found = Answer{400, "domain not found", "Domain nicht gefunden"}};
constexpr OnError kSiteLookup{.log = "failed to load site for subdomain",
                              .not_found = Answer{400, "site not found", "Site nicht gefunden"}};
constexpr OnError kSubdomainLookup{
    .log = "failed to load subdomain", .internal = kDBError, .not_found = kNotFound};
constexpr OnError kSubdomainDelete{.log = "failed to delete subdomain", .internal = kDBError};

// Cleaning happens after joining, so ".." in the second part can leave the first. Callers that
// pass requested text have to check the result themselves.
std::string join(std::string_view a, std::string_view b) {
  return text::CleanPath(std::string(a) + "/" + std::string(b));
}

}  // namespace

// With user "web1" and name "shop", an empty request gives
// "/var/www/customers/web1/subdomains/shop". A request of "../../etc" is rooted to "/etc" and
// becomes "/var/www/customers/web1/etc". A request of "/" leaves nothing after the slash and falls
// back to the default directory. The function touches no disk; the caller must look at ok before
// using the paths.
SubdomainDocRoot resolveSubdomainDocRoot(std::string_view linux_username, std::string_view name,
                                         std::string_view requested) {
  const std::string home = join(kWebspaceRoot, linux_username);
  std::string wanted(text::trim_space(requested));
  if (wanted.empty()) wanted = join("subdomains", name);
  // Rooted first, so that an absolute or climbing request lands inside.
  std::string rel = text::CleanPath("/" + wanted).substr(1);
  // Unrooted, so that a name that climbs keeps climbing and is refused.
  if (rel.empty() || rel == ".") rel = join("subdomains", name);
  // The prefix test below includes the slash after home, since otherwise
  // "/var/www/customers/web10" would count as inside "/var/www/customers/web1".
  std::string abs = join(home, rel);
  // The cleaned path goes into the vhost: only plain segments.
  const bool ok = (abs == home || abs.starts_with(home + "/")) &&
                  (abs == home || Matches(Pattern::WebspacePath, rel));
  // Both strings are moved out here, so ok has to be computed beforehand.
  return {.absolute = std::move(abs), .relative = std::move(rel), .ok = ok};
}

// The pointer is copied into hold_ rather than moved, because the following initialisers still
// read through it. services_ binds to *hold_, which therefore has to stay declared before it.
SubdomainHandler::SubdomainHandler(std::shared_ptr<const services::Services> s)
    : hold_(s), db_(s->db), resolver_(s->resolver), lifecycle_(s->lifecycle) {}

// --- lists --------------------------------------------------------------------------

void SubdomainHandler::AdminList(http::Context& c) {
  const auto p = ParsePagination(c);
  db::Query<Subdomain> q;
  bool none = false;
  if (!p.Search.empty()) q.where("full_name ILIKE $1", {"%" + p.Search + "%"});
  if (auto cust = c.query("customer_id"); !cust.empty()) {
    // The column holds numbers: a text that is none matches no row.
    if (auto id = text::parse_int(cust)) {
      // The filters add up: a search text and a customer id must both match.
      q.where("customer_id = $1", {*id});
    } else {
      none = true;
    }
  }
  int64_t total = 0;
  std::vector<Subdomain> rows;
  if (!none) {
    // The count runs before order, limit and offset are added to the query, so the total covers
    // all matching rows and not just the page.
    auto n = found(c, countedTotal(*db_, q, kAllSubdomains), {.log = "failed to count subdomains", .internal = kDBError});
    if (!n) return;
    total = *n;
    q.order_by(&Subdomain::id, true).limit(p.PerPage).offset(p.Offset());
    auto r = found(c, db::list(*db_, q), {.log = "failed to list subdomains", .internal = kDBError});
    if (!r) return;
    rows = std::move(*r);
  }
  // A customer id that is no number also ends here, with a total of 0 and no rows, and without a
  // query having been run.
  c.ok(NewPaginatedResponse(rows, total, p));
}

void SubdomainHandler::CustomerList(http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  std::vector<Subdomain> rows;
  // Without a customer row the list is empty, not refused.
  if (!me) return c.ok(rows);
  // A failed read is no missing customer, nor an empty list.
  auto cust = customerRowOfUser(*db_, me->user_id);
  // Only "not found" goes on to the empty list; any other read error answers 500.
  if (!cust && !db::is_not_found(cust.error()))
    return answer_error(c, cust.error(),
                        {.log = "failed to read the caller's customer", .internal = kDBError},
                        {{"user_id", me->user_id}});
  if (cust) {
    db::Query<Subdomain> q;
    // The owner condition is set before the optional filter and stays in force, so another
    // customer's subscription id simply yields an empty list.
    q.where_eq(&Subdomain::customer_id, cust->id);
    if (auto sub = c.query("subscription_id"); !sub.empty()) {
      if (auto id = text::parse_int(sub)) {
        q.where("subscription_id = $1", {*id});
      } else {
        return c.ok(rows);
      }
    }
    q.order_by(&Subdomain::id, true);
    auto r = found(c, db::list(*db_, q), {.log = "failed to list subdomains", .internal = kDBError});
    if (!r) return;
    rows = std::move(*r);
  }
  c.ok(rows);
}

// --- create ---------------------------------------------------------------------------

void SubdomainHandler::AdminCreate(http::Context& c) {
  // On a failed bind the answer has already been given, so the handler just returns.
  subdomainRequest req;
  if (!bindInto(c, req, {.message = ""})) return;
  createSubdomain(c, 0, req);
}

void SubdomainHandler::CustomerCreate(http::Context& c) {
  // The customer is settled before the body is read. The id must not be 0 here, as createSubdomain
  // would then apply no ownership condition.
  auto customer_id = routeCustomer(c, *db_);
  if (!customer_id) return;
  subdomainRequest req;
  if (!bindInto(c, req, {.message = ""})) return;
  createSubdomain(c, *customer_id, req);
}

// Checks run from plain text patterns through ownership, subscription and quota to the name's
// uniqueness, and each refusal returns before anything is written. Only the insert changes state,
// and the jobs start after it.
void SubdomainHandler::createSubdomain(http::Context& c, uint64_t customer_id,
                                       const subdomainRequest& req) {
  // Both end up in the site's vhost and the name in the zone as well.
  if (!Matches(Pattern::SubdomainLabel, req.name)) return answer(c, kBadName);
  // An empty version passes and becomes kDefaultPHP when the row is built.
  if (!req.php_version.empty() && !Matches(Pattern::DottedVersion, req.php_version))
    return answer(c, kBadPHPVersion);

  auto domain = found(c, domainInScope(*db_, req.domain_id, customer_id), kDomainLookup,
                      {{"domain_id", req.domain_id}});
  if (!domain) return;
  // Ownership is part of the query, so another customer's site gets the same "site not found" as
  // one that does not exist.
  auto sq = db::Query<models::Site>().where_key(req.site_id);
  if (customer_id != 0) sq.where_eq(&models::Site::customer_id, customer_id);
  auto site = found(c, db::first(*db_, sq), kSiteLookup, {{"site_id", req.site_id}});
  if (!site) return;

  // A site with subscription id 0 has no subscription whose status could refuse the request.
  if (site->subscription_id != 0) {
    auto sub = db::find<models::Subscription>(*db_, site->subscription_id);
    if (sub && sub->status != "active") return answer(c, kNoSubscription);
  }
  // The quota is checked for the domain's customer rather than the caller, so it also applies when
  // an administrator creates the subdomain.
  if (!quotaCheckSub(c, *db_, domain->customer_id, site->subscription_id,
                     "perm_create_subdomains", "subdomain"))
    return;

  // "shop" below "example.com" gives "shop.example.com", without a final dot; the DNS jobs append
  // the dot themselves.
  const std::string full_name = req.name + "." + domain->name;
  constexpr OnError kCheckFailed{.log = "failed to check subdomain name", .internal = kDBError};
  // The SQL lowers the stored name and strips its final dots, so the parameter has to be folded
  // the same way: a stored "Shop.Example.com." then blocks "shop.example.com".
  auto taken = db_->exec(kFullNameTaken, {services::FoldName(full_name)});
  if (!taken) return answer_error(c, taken.error(), kCheckFailed);
  if (!taken->empty()) {
    // The route's own answer for a duplicate, as the unique index gives it.
    return answer_error(c, Error("full name taken"),
                        {.log = "failed to create subdomain", .internal = kDBError},
                        {{"full_name", full_name}});
  }
  // A name can be free among the subdomains and still belong to another customer's domain, which
  // the query above cannot see because it reads only the subdomains table.
  auto foreign = services::NameAtOrBelowForeignDomain(*db_, full_name, domain->customer_id);
  if (!foreign) return answer_error(c, foreign.error(), kCheckFailed);
  if (*foreign) return answer(c, kNameInUse);

  // The web space is that of the site's Linux user, as the site serves the files.
  const auto root = resolveSubdomainDocRoot(site->linux_username, req.name, req.document_root);
  if (!root.ok) return answer(c, kBadDocumentRoot);

  // Customer and subscription are taken from the domain, so a row created by an administrator
  // still belongs to the domain's customer and shows up in that customer's list.
  Subdomain row{.domain_id = domain->id,
                .site_id = site->id,
                .subscription_id = domain->subscription_id,
                .customer_id = domain->customer_id,
                .name = req.name,
                .full_name = full_name,
                .document_root = root.absolute,
                .php_version = req.php_version.empty() ? std::string(kDefaultPHP) : req.php_version,
                .active = true};
  // Two simultaneous requests can both pass the name check above; the unique index then lets one
  // insert through and the other fails here, before any job was started.
  if (auto st = db::insert(*db_, row); !st)
    return answer_error(c, st.error(), {.log = "failed to create subdomain", .internal = kDBError},
                        {{"full_name", full_name}});

  // The job can outlive the request, so it captures shared pointers and copies of the row and the
  // site instead of references to locals or to the handler.
  StartJob(lifecycle_, "subdomain apply " + row.full_name,
           [db = db_, resolver = resolver_, row, s = *site](const CallContext& ctx) {
             applySubdomain(ctx, *db, resolver.get(), row, s);
           });
  QueueReconfigure(services_, site->id, row.full_name, "subdomain-create");
  QueueReissueSSL(services_, site->id);
  log::info("subdomain created", {{"id", row.id}, {"full_name", row.full_name}});
  c.created(row, "Subdomain erstellt");
}

// Directory and DNS are independent steps: a failed mkdir is logged and the A record is still
// attempted. Without a resolver neither can be done.
void applySubdomain(const CallContext& ctx, db::Pool& db, const agent::Resolver* resolver,
                    models::Subdomain sub, models::Site site) {
  if (!resolver) return;
  const std::string home = join(kWebspaceRoot, site.linux_username);
  if (site.server_id != 0) {
    // Two tests, because the lookup can fail or can succeed with an empty pointer.
    if (auto agent = serverAgent(*resolver, site.server_id); agent && *agent) {
      std::string path = sub.document_root;
      // The agent gets the path relative to the user's home:
      // "/var/www/customers/web1/subdomains/shop" becomes "subdomains/shop". The extra 1 removes
      // the slash.
      if (path.starts_with(home + "/")) path.erase(0, home.size() + 1);
      if (auto st = agent::FMkdir(**agent, ctx, {.username = site.linux_username, .path = path});
          !st) {
        log::warn("subdomain: docroot mkdir failed (non-fatal)",
                  {{"site_id", site.id}, {"path", path}, {"error", st.error()}});
      }
    }
  }
  auto dns = resolver->ForRole("dns");
  if (!dns || !*dns) return;
  // The parent is read afresh because the patch is addressed to the zone by the domain's name; if
  // the domain has gone meanwhile, no zone is left to change.
  auto parent = db::find<models::Domain>(db, sub.domain_id);
  if (!parent) return;
  const std::string ip = models::ResolveServingIPForDomain(db, &*parent);
  if (ip.empty()) return;
  // The final dot makes the name absolute. removeSubdomain has to use the same name and type,
  // since these identify the record set it deletes.
  agent::PatchRecordsRequest patch{
      .rrsets = std::vector<agent::DNSRRset>{replaceSet(sub.full_name + ".", "A", 3600, ip)}};
  if (auto st = agent::DNSPatchRecords(**dns, ctx, parent->name, patch); !st) {
    log::warn("subdomain: A-record patch failed — ACME preflight will likely skip until DNS "
              "converges",
              {{"name", sub.full_name}, {"error", st.error()}});
    return;
  }
  log::info("subdomain DNS applied", {{"name", sub.full_name}, {"ip", ip}});
}

// --- delete ---------------------------------------------------------------------------

void SubdomainHandler::AdminDelete(http::Context& c) { deleteSubdomain(c, 0); }

void SubdomainHandler::CustomerDelete(http::Context& c) {
  auto customer_id = routeCustomer(c, *db_);
  if (!customer_id) return;
  deleteSubdomain(c, *customer_id);
}

// The row is removed first and the follow-ups start only once that has succeeded, so a failed
// delete leaves DNS and vhost as they were.
void SubdomainHandler::deleteSubdomain(http::Context& c, uint64_t customer_id) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto q = db::Query<Subdomain>().where_key(*id);
  // Another customer's subdomain answers 404, just like an unknown id.
  if (customer_id != 0) q.where_eq(&Subdomain::customer_id, customer_id);
  auto row = found(c, db::first(*db_, q), kSubdomainLookup, {{"id", *id}});
  if (!row) return;
  if (auto n = db::remove_id<Subdomain>(*db_, row->id); !n)
    return answer_error(c, n.error(), kSubdomainDelete, {{"id", row->id}});

  // The row no longer exists in the database, so the job works from the copy loaded before the
  // delete.
  StartJob(lifecycle_, "subdomain remove " + row->full_name,
           [db = db_, resolver = resolver_, r = *row](const CallContext& ctx) {
             removeSubdomain(ctx, *db, resolver.get(), r);
           });
  // A row with site id 0 has no vhost to rebuild and no certificate to reissue.
  if (row->site_id != 0) {
    QueueReconfigure(services_, row->site_id, row->full_name, "subdomain-delete");
    QueueReissueSSL(services_, row->site_id);
  }
  c.respond(200, nullptr, "Subdomain gelöscht");
}

void removeSubdomain(const CallContext& ctx, db::Pool& db, const agent::Resolver* resolver,
                     models::Subdomain sub) {
  if (!resolver) return;
  auto dns = resolver->ForRole("dns");
  if (!dns || !*dns) return;
  auto parent = db::find<models::Domain>(db, sub.domain_id);
  if (!parent) return;
  // Deletion addresses the whole set by name and type, so no address is listed and the serving IP
  // need not be worked out again.
  agent::PatchRecordsRequest patch{.rrsets = std::vector<agent::DNSRRset>{
                                       {.name = sub.full_name + ".",
                                        .type = "A",
                                        .ttl = 0,
                                        .changetype = "DELETE"}}};
  // The row is already gone at this point, so a failure shows only in the log.
  if (auto st = agent::DNSPatchRecords(**dns, ctx, parent->name, patch); !st) {
    log::warn("subdomain DNS removal failed", {{"name", sub.full_name}, {"error", st.error()}});
    return;
  }
  log::info("subdomain DNS removed", {{"name", sub.full_name}});
}

}  // namespace zorvik::handlers
