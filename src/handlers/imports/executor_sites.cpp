// The site road of an import: web space and rows, the site's services,
// its web files and WordPress follow-ups, webmail data; redirects and
// subdomains take their own shorter roads.

#include <boost/describe.hpp>

#include "agent/client.h"
#include "agent/dns_endpoints.h"
#include "agent/file_endpoints.h"
#include "agent/gateway_endpoints.h"
#include "agent/site_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/tables.h"
#include "handlers/imports/executor.h"
#include "handlers/imports/executor_rows.h"
#include "log/log.h"
#include "models/domains.h"
#include "models/rules.h"
#include "models/sites.h"

namespace zorvik::handlers::imports {

namespace {

// The keys of a web space create that an import sends; the agent's
// defaults hold for the rest.
struct ImportSiteRequest {
  // These member names are what the description below exposes for the request body, so renaming
  // one changes the key that is sent.
  std::string username;
  std::string domain;
  std::string document_root;
  std::string php_version;
  // executeSite leaves both flags at their defaults, so an imported site asks for no SSH access
  // and no forced HTTPS.
  bool ssh_enabled = false;
  bool redirect_http_to_https = false;
};
// Reflection sees just the members listed here; a field added to the struct alone would be
// invisible to code that walks the description.
BOOST_DESCRIBE_STRUCT(ImportSiteRequest, (),
                      (username, domain, document_root, php_version, ssh_enabled,
                       redirect_http_to_https))

struct RelocateSubdomainRequest {
  // The Linux user name of the parent site, under whose home the subdomain directory lies.
  std::string parent_user;
  std::string label;
};
BOOST_DESCRIBE_STRUCT(RelocateSubdomainRequest, (), (parent_user, label))

// A redirect target the vhost may carry: an absolute http(s) URL without
// blanks or control characters.
bool validRedirectURL(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
  for (char c : url) {
    // Plain char may be signed; without the cast a UTF-8 byte such as 0xC3 would be negative, fall
    // under the 0x20 test and be refused.
    const auto u = static_cast<unsigned char>(c);
    // Quotes and backslashes are refused too, while bytes from 0x80 up pass. An empty string never
    // gets this far, since it has no scheme.
    if (u <= 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '\\') return false;
  }
  return true;
}

// A word of a shell line for a person to paste: quoted unless it holds only
// letters, digits and . _ - /.
std::string shellWord(std::string_view s) {
  for (char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-' || c == '/';
    // One character outside the plain set is enough to quote the whole word.
    if (!plain) return text::shell_quote(s);
  }
  // An empty word must be quoted, or it would vanish from the command line and shift the words
  // after it.
  return s.empty() ? text::shell_quote(s) : std::string(s);
}

}  // namespace

// Takes one site from lookup to copied data. A failed lookup or insert up to the site row ends the
// call with an error; once the row stands, later trouble goes into result and the call still
// succeeds. Running it again for the same domain reuses the rows it finds and relinks them.
Status Executor::executeSite(const CallContext& ctx, const SitePlan& plan, uint64_t customer_id,
                             uint64_t subscription_id, ExecuteResult& result) {
  // The lookups below compare this form with lower(rtrim(...)) of the stored name, so every name
  // matched here has to be folded the same way first.
  const std::string domain = foldedDomain(plan.domain);
  if (!text::IsHostName(domain)) return fail("invalid domain " + text::quote(plan.domain));
  const std::string php = sitePHPVersion(plan, result);
  const std::string given = givenDomain(plan.domain);
  std::string user;
  progress("site", plan.domain, "running", "Creating website...");

  // The result has two layers: the outer one is empty when the query failed, the inner one when no
  // row matched. Both must be tested, or a database error would pass for a new site.
  auto earlier =
      earlierRow(*db_, db::Query<models::Site>().where("lower(rtrim(domain, '.')) = $1", {domain}));
  if (!earlier) return fail(earlier.error().wrap("look up site"));
  // Ownership is settled before a user name is picked or the agent is called, so another
  // customer's site is left untouched. The profile decides whether this fails the call or records
  // a failed item and returns success.
  if (*earlier && (*earlier)->customer_id != customer_id) {
    if (Profile.foreign_rows_fail) return fail("site " + domain + " belongs to another customer");
    itemFailed(result, "site", plan.domain,
               "site " + plan.domain + " belongs to another customer; skipped");
    return {};
  }
  // With a strict profile a foreign domain row has to stop the import before anything is created.
  // Otherwise the same conflict shows up further down, after the site exists, and gives a warning
  // there.
  if (Profile.foreign_rows_fail) {
    auto dom = earlierRow(
        *db_, db::Query<models::Domain>().where("lower(rtrim(name, '.')) = $1", {domain}));
    if (!dom) return fail(dom.error().wrap("look up domain"));
    if (*dom && (*dom)->customer_id != customer_id)
      return fail("domain " + domain + " belongs to another customer");
  }
  // A site that already exists keeps its user name, because the home directory and document root
  // below are built from it.
  if (*earlier) {
    user = (*earlier)->linux_username;
  } else {
    // Another domain can give the same user name (hyphens are dropped), or
    // the source's rule a system account's: the new site gets its own.
    const std::string wanted =
        Profile.user_name ? Profile.user_name(given) : sanitizeUsername(given);
    user = wanted;
    // Tries names until one is neither reserved nor held by a site row. The reserved test runs
    // first and saves the query when it already rules the name out.
    for (int n = 1;; ++n) {
      if (!Profile.reserved || !Profile.reserved(user)) {
        auto clash = db::count(
            *db_, db::Query<models::Site>().where_eq(&models::Site::linux_username, user));
        if (!clash) return fail(clash.error().wrap("look up site"));
        if (*clash == 0) break;
      }
      if (Profile.numbered) {
        // Each attempt starts from the wanted name and not from the last attempt, so suffixes do
        // not pile up.
        user = Profile.numbered(wanted, n);
      } else {
        // The first clash has n = 1 and gives "_2": "shop" becomes "shop_2", then "shop_3".
        const std::string suffix = "_" + std::to_string(n + 1);
        // The base is cut so that base and suffix fit in 32 characters: a 32-character name keeps
        // 30 before "_2" and 29 before "_10".
        user = wanted.substr(0, 32 - suffix.size()) + suffix;
      }
    }
    if (user != wanted) result.warn("user name " + wanted + " taken; using " + user);
  }
  const std::string home = "/var/www/customers/" + user;
  const std::string doc_root = home + "/public_html";

  // True only when the agent made the web space during this call. The rollback below relies on it
  // to spare a space that was there before.
  bool created_here = false;
  if (agent_) {
    // The call is sent for a reused site as well, and an "already exists" answer is expected then
    // and stays silent. Other errors become a warning and the database row is still written.
    auto st = agent_->DoJSON(
        ctx, "POST", "/api/v1/sites",
        agent::jsonBody(ImportSiteRequest{
            .username = user, .domain = domain, .document_root = doc_root, .php_version = php}));
    created_here = st.has_value();
    if (!st && !isAlreadyExists(&st.error()))
      result.warn("agent create site " + plan.domain + ": " + st.error().message() +
                  " (site DB record still created)");
  }

  uint64_t site_id = 0;
  if (*earlier) {
    const models::Site& s = **earlier;
    site_id = s.id;
    ++result.sites_skipped;
    // A different subscription or document root triggers the update, which then also writes the
    // domain in its folded form and the PHP version. A PHP version that differs by itself does not
    // trigger it.
    if (s.subscription_id != subscription_id || s.document_root != doc_root) {
      auto st = db::update_id<models::Site>(*db_, s.id,
                                            {{&models::Site::subscription_id, subscription_id},
                                             {&models::Site::domain, domain},
                                             {&models::Site::document_root, doc_root},
                                             {&models::Site::php_version, php}});
      if (!st)
        result.warn("heal site " + plan.domain + " linkage: " + st.error().message());
      else
        log::info("migration: healed site linkage",
                  {{"domain", domain}, {"site_id", s.id}, {"subscription_id", subscription_id}});
    }
    log::info("migration: site already exists — reusing", {{"domain", domain}, {"site_id", s.id}});
  } else {
    models::Site row{.subscription_id = subscription_id,
                     .customer_id = customer_id,
                     .server_id = ServerID.value_or(0),
                     .linux_username = user,
                     .domain = domain,
                     .document_root = doc_root,
                     .php_version = php,
                     .active = true};
    if (auto st = db::insert(*db_, row); !st) {
      // Only a web space this call made is taken back.
      if (agent_ && created_here) {
        // A failed removal is only logged, so that the caller still receives the insert error that
        // caused the rollback.
        if (auto del = agent::DeleteSite(*agent_, ctx, user); !del)
          log::warn("import: web space not removed", {{"username", user}, {"error", del.error()}});
        log::warn("rolled back agent site after DB error",
                  {{"domain", domain}, {"username", user}});
      }
      return fail(st.error().wrap("create site record"));
    }
    // The insert has filled in the id of the new row, which the domain row and the later steps
    // link to.
    site_id = row.id;
    ++result.sites_created;
  }
  progress("site", plan.domain, "done", "");

  // Stays 0 when the lookup or insert fails or the domain belongs to another customer;
  // importSiteServices is then called with 0.
  uint64_t domain_id = 0;
  // Looked up here for every profile, as the row read by the strict check above is not kept.
  auto dom =
      earlierRow(*db_, db::Query<models::Domain>().where("lower(rtrim(name, '.')) = $1", {domain}));
  if (!dom) {
    result.warn("create domain record for " + plan.domain + ": " + dom.error().message());
  } else if (!*dom) {
    models::Domain row{.subscription_id = subscription_id,
                       .customer_id = customer_id,
                       .site_id = site_id,
                       .ip_address_id = plan.ip_address_id,
                       .name = domain};
    if (auto st = db::insert(*db_, row); !st) {
      result.warn("create domain record for " + plan.domain + ": " + st.error().message());
    } else {
      domain_id = row.id;
      ++result.domains_created;
    }
  } else if ((*dom)->customer_id != customer_id) {
    result.warn("domain " + plan.domain + " belongs to another customer; not linked");
  } else {
    const models::Domain& d = **dom;
    domain_id = d.id;
    if (d.subscription_id != subscription_id || d.site_id != site_id) {
      // The address column is written only if the plan names an address; without one the domain
      // keeps the address it has.
      auto st = plan.ip_address_id ? db::update_id<models::Domain>(
                                         *db_, d.id,
                                         {{&models::Domain::subscription_id, subscription_id},
                                          {&models::Domain::site_id, site_id},
                                          {&models::Domain::ip_address_id, *plan.ip_address_id}})
                                   : db::update_id<models::Domain>(
                                         *db_, d.id,
                                         {{&models::Domain::subscription_id, subscription_id},
                                          {&models::Domain::site_id, site_id}});
      if (!st)
        result.warn("heal domain " + plan.domain + " linkage: " + st.error().message());
      else
        log::info("migration: healed domain linkage", {{"domain", domain}, {"domain_id", d.id}});
    }
  }

  // Needs the ids of both rows, so it can run only after the site and domain records are settled.
  importSiteServices(ctx, plan, customer_id, subscription_id, site_id, user, domain_id, result);
  // A profile's own copy step replaces pullWebFiles entirely, including the WordPress steps at
  // that method's end.
  if (Profile.web_files)
    Profile.web_files(plan, user, result);
  else
    pullWebFiles(ctx, plan, user, site_id, subscription_id, customer_id, result);

  // The dump is handed to the agent, so without one it is passed over. The flag in result is set
  // only after a successful import.
  if (!plan.roundcube_dump.empty() && agent_) {
    if (auto st = agent::ImportRoundcubeData(*agent_, ctx, plan.roundcube_dump); !st)
      result.warn("import Roundcube data for " + plan.domain + ": " + st.error().message());
    else
      result.roundcube_imported = true;
  }
  return {};
}

std::string siteFilesSource(const SitePlan& plan) {
  const std::string domain = foldedDomain(plan.domain);
  const std::string& ref = plan.web_files_ref;
  std::string source;
  const std::string vhosts = "/var/www/vhosts/";
  if (ref.starts_with("ssh://")) {
    const size_t slash = ref.find('/', 6);
    source = slash == std::string::npos ? vhosts + domain + "/httpdocs/" : ref.substr(slash);
  } else if (!plan.doc_root.empty()) {
    source = plan.doc_root;
  } else if (!plan.parent_domain.empty()) {
    const std::string parent = foldedDomain(plan.parent_domain);
    std::string label = domain;
    // For "blog.example.com" below "example.com" the label has 16 - 11 - 1 = 4 characters, "blog",
    // and the source is /var/www/vhosts/example.com/blog/. If the name does not end in the parent,
    // the whole domain serves as the directory name.
    if (domain.ends_with("." + parent)) label = domain.substr(0, domain.size() - parent.size() - 1);
    source = vhosts + parent + "/" + label + "/";
  } else if (std::count(domain.begin(), domain.end(), '.') > 1) {
    // Splits at the first dot: "shop.example.com" gives /var/www/vhosts/example.com/shop/.
    const size_t dot = domain.find('.');
    source = vhosts + domain.substr(dot + 1) + "/" + domain.substr(0, dot) + "/";
  } else {
    source = vhosts + domain + "/httpdocs/";
  }
  // With a trailing slash rsync copies the contents of the directory; without it the directory
  // itself would land inside the target.
  if (!source.ends_with('/')) source += '/';
  return source;
}

// Unlike siteFilesSource this ignores web_files_ref. Label "blog" below "example.com" gives
// /var/www/vhosts/example.com/subdomains/blog/httpdocs/ unless the plan has a document root.
std::string subdomainFilesSource(const SitePlan& plan, std::string_view parent,
                                 std::string_view label) {
  std::string source = plan.doc_root.empty() ? "/var/www/vhosts/" + std::string(parent) +
                                                   "/subdomains/" + std::string(label) + "/httpdocs"
                                             : plan.doc_root;
  if (!source.ends_with('/')) source += '/';
  return source;
}

// Brings the site's files over in one of three ways: a warning for an API session, a command for
// the operator when there is no agent or source host, or an rsync run by the agent. Only the last
// goes on to the WordPress steps. Nothing is returned; the outcome is in result.
void Executor::pullWebFiles(const CallContext& ctx, const SitePlan& plan, std::string_view user,
                            uint64_t site_id, uint64_t subscription_id, uint64_t customer_id,
                            ExecuteResult& result) {
  const std::string domain = foldedDomain(plan.domain);
  const std::string home = "/var/www/customers/" + std::string(user);
  const std::string& ref = plan.web_files_ref;
  if (SessionType == kSessionEnhanceAPI) {
    // Said per site, so the operator knows what to copy by hand.
    ++result.data_copy_failures;
    result.warn("NO website data transferred for " + plan.domain +
                " (API source gives no file access)");
    return;
  }
  if (!agent_ || SourceHost.empty()) {
    if (!ref.starts_with("ssh://")) return;
    const std::string rest = ref.substr(6);
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return;  // no path to copy from
    // Trailing slashes are trimmed because the command adds its own: "/srv/site//" becomes
    // "/srv/site". The size test keeps a bare "/" from becoming empty.
    std::string path = rest.substr(slash);
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    const std::string target = "/var/www/customers/" + std::string(user) + "/public_html/";
    const std::string owner = shellWord(user);
    result.web_file_commands.push_back(
        "rsync -avz --delete " + shellWord(SourceUser.empty() ? "root" : SourceUser) + "@" +
        shellWord(rest.substr(0, slash)) + ":" + shellWord(path) + "/ " + shellWord(target) +
        " && chown -R " + owner + ":" + owner + " " + shellWord(target));
    return;
  }

  const std::string vhosts = "/var/www/vhosts/";
  const std::string source = siteFilesSource(plan);
  result.note(plan.domain + ": web files source=" + source + " → public_html");

  // Kept as a variable because the loop below reuses it with only the two paths changed.
  agent::RsyncRequest pull{.source_host = SourceHost,
                           .source_port = SourcePort,
                           .source_user = SourceUser,
                           .source_path = source,
                           .dest_path = home + "/public_html/",
                           .ssh_password = SourcePassword,
                           .ssh_key_b64 = SourceSSHKeyB64,
                           .owner_user = std::string(user)};
  if (auto st = agent::RsyncFiles(*agent_, ctx, pull); !st) {
    // A missing source directory means there was nothing to copy, so it is a note and not a
    // counted failure. In both cases the method carries on with the steps below.
    if (isRsyncSourceMissing(&st.error())) {
      result.note(plan.domain +
                  ": no web hosting active in Plesk (no httpdocs) — web data skipped");
    } else {
      ++result.data_copy_failures;
      itemFailed(result, "site", plan.domain,
                 "NO website data transferred for " + plan.domain +
                     " (rsync failed): " + st.error().message());
    }
  }
  // These directories sit beside httpdocs on the source and beside public_html here, so their
  // paths come from the domain and not from the source chosen above.
  for (std::string_view dir : {"private", "cgi-bin"}) {
    pull.source_path = vhosts + domain + "/" + std::string(dir) + "/";
    pull.dest_path = home + "/" + std::string(dir) + "/";
    // A missing directory is the usual case; the log keeps the rest.
    if (auto st = agent::RsyncFiles(*agent_, ctx, pull); !st && !isRsyncSourceMissing(&st.error()))
      log::info("import: extra directory not copied",
                {{"domain", domain}, {"dir", dir}, {"error", st.error()}});
  }
  const std::string doc_root = home + "/public_html";
  // This and the two WordPress calls after it work on the document root, so they have to follow
  // the copy that fills it.
  fixWPDatabasePassword(ctx, user, doc_root, plan.domain, customer_id, result);
  std::string old_path = source;
  // Old and new path must both lack the final slash. Replacing ".../httpdocs/" by
  // ".../public_html" would turn ".../httpdocs/index.php" into ".../public_htmlindex.php".
  if (old_path.ends_with('/')) old_path.pop_back();
  wpSearchReplace(ctx, user, plan.domain, old_path, doc_root);
  autoRegisterWordPress(ctx, user, plan.domain, doc_root, site_id, subscription_id, customer_id,
                        result);
}

// A redirect needs no site row and no web space, just a domain row with status "redirect" and a
// vhost from the agent. The method returns nothing; failures are recorded in result.
void Executor::executeRedirect(const CallContext& ctx, const SitePlan& plan, uint64_t customer_id,
                               uint64_t subscription_id, ExecuteResult& result) {
  progress("site", plan.domain, "running", "Setting up redirect...");
  const std::string domain = foldedDomain(plan.domain);
  if (!text::IsHostName(domain)) {
    itemFailed(result, "site", plan.domain,
               "create redirect domain " + plan.domain + ": invalid domain");
    return;
  }
  // Only 302 is kept; any other value, 0 or 307 for instance, becomes 301.
  const int64_t code = plan.redirect_type == 302 ? 302 : 301;
  // An unusable URL is treated like a missing one: the domain row is stored with an empty target
  // and the operator is asked to set it.
  const bool has_target = !plan.redirect_url.empty() && validRedirectURL(plan.redirect_url);
  const std::string target = has_target ? plan.redirect_url : "";

  auto dom =
      earlierRow(*db_, db::Query<models::Domain>().where("lower(rtrim(name, '.')) = $1", {domain}));
  if (!dom) {
    itemFailed(result, "site", plan.domain,
               "create redirect domain " + plan.domain + ": " + dom.error().message());
    return;
  }
  if (!*dom) {
    models::Domain row{.subscription_id = subscription_id,
                       .customer_id = customer_id,
                       .ip_address_id = plan.ip_address_id,
                       .name = domain,
                       .status = "redirect",
                       .redirect_url = target,
                       .redirect_type = code};
    if (auto st = db::insert(*db_, row); !st) {
      itemFailed(result, "site", plan.domain,
                 "create redirect domain " + plan.domain + ": " + st.error().message());
      return;
    }
    ++result.domains_created;
  } else if ((*dom)->customer_id != customer_id) {
    itemFailed(result, "site", plan.domain,
               "site " + plan.domain + " belongs to another customer; skipped");
    return;
  } else {
    // The empty optional clears site_id, so a domain that used to serve a site is detached from it
    // when it turns into a redirect.
    auto st = db::update_id<models::Domain>(*db_, (*dom)->id,
                                            {{&models::Domain::site_id, std::optional<uint64_t>()},
                                             {&models::Domain::subscription_id, subscription_id},
                                             {&models::Domain::status, std::string("redirect")},
                                             {&models::Domain::redirect_url, target},
                                             {&models::Domain::redirect_type, code}});
    // A failed update does not stop the method; the vhost is still requested below.
    if (!st) result.warn("heal redirect domain " + plan.domain + ": " + st.error().message());
  }

  // The vhost is requested only when there is a target to send visitors to.
  if (has_target) {
    if (agent_) {
      if (auto st = agent::CreateRedirectVhost(
              *agent_, ctx, {.domain = domain, .redirect_url = target, .redirect_type = code});
          !st)
        result.warn("redirect vhost " + plan.domain + ": " + st.error().message());
    }
    progress("site", plan.domain, "done", "Redirect set up");
    return;
  }
  result.warn("redirect " + plan.domain +
              ": target URL could not be determined from the source — please set the redirect "
              "target manually in the panel");
  progress("site", plan.domain, "done", "Redirect (set target manually)");
}

// Sets up a subdomain inside the parent site's web space, under the parent's Linux user. False
// means it was skipped or its row could not be read or inserted; once the row stands the answer is
// true, even if directory, files or DNS failed, and those problems are warnings in result.
bool Executor::executeSubdomain(const CallContext& ctx, const SitePlan& plan, uint64_t customer_id,
                                const models::Site& parent, const models::Domain& parent_domain,
                                ExecuteResult& result) {
  const std::string full = foldedDomain(plan.domain);
  progress("subdomain", full, "running", "Creating subdomain...");
  const std::string parent_name = foldedDomain(plan.parent_domain);
  std::string label;
  // "blog.example.com" below "example.com" gives "blog". A name that is not below the parent
  // leaves the label empty and is refused next.
  if (full.ends_with("." + parent_name))
    label = full.substr(0, full.size() - parent_name.size() - 1);
  // The label becomes a path component and part of an agent request, so it has to match the
  // pattern before either is built.
  if (label.empty() || !Matches(Pattern::SubdomainLabel, label)) {
    result.warn("subdomain " + plan.domain + ": label could not be derived from parent " +
                plan.parent_domain + " — skipped");
    return false;
  }
  if (parent.customer_id != customer_id) {
    result.warn("site " + plan.domain + " belongs to another customer; skipped");
    return false;
  }
  // Relative to the parent's home, the form the directory call takes; doc_root is the same place
  // as an absolute path.
  const std::string dir = "subdomains/" + label;
  const std::string doc_root = "/var/www/customers/" + parent.linux_username + "/" + dir;
  const std::string php = sitePHPVersion(plan, result);

  // A standalone site an earlier run made of this subdomain goes.
  auto leftover = earlierRow(*db_, db::Query<models::Site>()
                                    .where("lower(rtrim(domain, '.')) = $1", {full})
                                    .where_eq(&models::Site::linux_username,
                                              sanitizeUsername(givenDomain(plan.domain)))
                                    .where_eq(&models::Site::customer_id, customer_id));
  // The row has to match on domain, derived user name and customer before anything is deleted. A
  // failed lookup is treated as nothing to remove.
  if (leftover && *leftover) {
    const models::Site& old = **leftover;
    if (agent_) {
      if (auto st = agent::DeleteSite(*agent_, ctx, old.linux_username); !st)
        log::info("import: leftover web space not removed",
                  {{"fqdn", full}, {"old_user", old.linux_username}, {"error", st.error()}});
    }
    // Domain rows that point to the old site go first, and the site row is removed only if that
    // worked, so no domain is left pointing to a deleted site.
    auto gone =
        db::remove(*db_, db::Query<models::Domain>().where_eq(&models::Domain::site_id, old.id));
    if (gone) gone = db::remove_id<models::Site>(*db_, old.id);
    if (!gone)
      log::warn("import: leftover site rows not removed",
                {{"fqdn", full}, {"error", gone.error()}});
    log::info("import: healed leftover standalone site into subdomain",
              {{"fqdn", full}, {"old_user", old.linux_username}});
  }

  auto earlier = earlierRow(
      *db_, db::Query<models::Subdomain>().where("lower(rtrim(full_name, '.')) = $1", {full}));
  if (!earlier) {
    result.warn("create subdomain " + plan.domain + ": " + earlier.error().message());
    return false;
  }
  // The subscription is taken from the parent domain, so the subdomain follows its parent and not
  // a value of its own.
  if (!*earlier) {
    models::Subdomain row{.domain_id = parent_domain.id,
                          .site_id = parent.id,
                          .subscription_id = parent_domain.subscription_id,
                          .customer_id = customer_id,
                          .name = label,
                          .full_name = full,
                          .document_root = doc_root,
                          .php_version = php,
                          .active = true};
    if (auto st = db::insert(*db_, row); !st) {
      result.warn("create subdomain " + plan.domain + ": " + st.error().message());
      return false;
    }
  } else if ((*earlier)->customer_id != customer_id) {
    result.warn("site " + plan.domain + " belongs to another customer; skipped");
    // Relinks a row that hangs on another site or subscription. Its document root and PHP version
    // stay as stored, and a failed update is only logged.
    return false;
  } else if ((*earlier)->site_id != parent.id ||
             (*earlier)->subscription_id != parent_domain.subscription_id) {
    if (auto st = db::update_id<models::Subdomain>(
            *db_, (*earlier)->id,
            {{&models::Subdomain::site_id, parent.id},
             {&models::Subdomain::domain_id, parent_domain.id},
             {&models::Subdomain::subscription_id, parent_domain.subscription_id}});
        !st)
      log::warn("import: subdomain linkage not healed", {{"fqdn", full}, {"error", st.error()}});
  }
  // Rises for a reused row as well as for a new one.
  ++result.subdomains_created;

  if (agent_) {
    if (auto st = agent_->DoJSON(ctx, "POST", "/api/v1/filemanager/relocate-subdomain",
                                 agent::jsonBody(RelocateSubdomainRequest{
                                     .parent_user = parent.linux_username, .label = label}));
        !st)
      log::info("import: subdomain relocate-heal call failed (non-fatal)",
                {{"fqdn", full}, {"error", st.error()}});
    // The directory is requested before the copy, so it is there even when no source host is set
    // and nothing is copied.
    if (auto st = agent::FMkdir(*agent_, ctx, {.username = parent.linux_username, .path = dir});
        !st)
      result.warn("subdomain " + plan.domain +
                  ": creating docroot failed: " + st.error().message());
    if (!SourceHost.empty()) {
      const std::string source = subdomainFilesSource(plan, parent_name, label);
      // Any rsync error counts as a copy failure here, a missing source directory included, unlike
      // in pullWebFiles.
      if (auto st = agent::RsyncFiles(*agent_, ctx,
                                      {.source_host = SourceHost,
                                       .source_port = SourcePort,
                                       .source_user = SourceUser,
                                       .source_path = source,
                                       .dest_path = doc_root + "/",
                                       .ssh_password = SourcePassword,
                                       .ssh_key_b64 = SourceSSHKeyB64,
                                       .owner_user = parent.linux_username});
          !st) {
        ++result.data_copy_failures;
        result.warn("NO subdomain data transferred for " + plan.domain +
                    " (rsync failed): " + st.error().message());
      }
    }
    const std::string ip = models::ResolveServingIPForDomain(*db_, &parent_domain);
    // With no serving address there is nothing to point the name at, and the DNS step is left out.
    if (!ip.empty()) {
      // The trailing dot makes the name absolute. REPLACE swaps the whole A set of that name, so a
      // repeated import leaves one record and not two.
      agent::DNSRRset set{.name = full + ".",
                          .type = "A",
                          .ttl = 3600,
                          .changetype = "REPLACE",
                          .records = std::vector<agent::DNSRecord>{{.content = ip}}};
      if (auto st = agent::DNSPatchRecords(*agent_, ctx, parent_name + ".",
                                           {.rrsets = std::vector<agent::DNSRRset>{set}});
          !st)
        result.warn("subdomain " + plan.domain + ": DNS A record failed: " + st.error().message());
    }
  }
  progress("subdomain", full, "done", "Subdomain created");
  return true;
}

}  // namespace zorvik::handlers::imports
