/*
 * Turns one organisation's answers from the panel's REST API into an import plan with a single
 * customer. AnalyzeAPI has the panel's address checked first, builds a client that ties a host
 * name to that checked address, then reads the organisation, its website list and the details of
 * each website in turn. The client's getters all end in fetch, which makes the HTTP request and
 * turns a status other than 200 into an error. A failure on the organisation or the website list
 * ends the analysis, while a failure on the logins or on one website's details becomes a warning
 * in the plan.
 */
#include "handlers/imports/enhance_api.h"

#include <boost/url/parse.hpp>
#include <chrono>

#include "base/text.h"
#include "handlers/imports/unicode_text.h"
#include "json/json.h"
#include "log/log.h"
#include "services/net/http_fetch.h"
#include "services/net/url_guard.h"

namespace zorvik::handlers::imports::enhance {

namespace {

template <class T>
struct apiListResponse {
  std::vector<T> items;
  // Described from inside the struct because the macro used for the plain structs cannot name a
  // template.
  BOOST_DESCRIBE_CLASS(apiListResponse, (), (items), (), ())
};

std::string short_id(std::string_view id) { return std::string(FirstChars(id, 8)); }

// The panel's address checked by the guard, as a "host:port:address" pin
// for a name ("" for an address literal, which is dialled as it stands).
Result<std::string> checkedPanel(std::string_view panel_url, const services::URLGuard& guard) {
  // A URL without a scheme fails to parse here, or has the text before its first colon taken for
  // the scheme and fails the comparison below.
  auto u = boost::urls::parse_uri(panel_url);
  if (!u) return fail(std::string(services::kURLInvalid), ErrorKind::kInvalid);
  const std::string scheme = text::to_lower_ascii(u->scheme());
  const std::string host(u->host_address());
  if ((scheme != "http" && scheme != "https") || host.empty() ||
      u->host_type() == boost::urls::host_type::ipvfuture)
    return fail(std::string(services::kURLInvalid), ErrorKind::kInvalid);
  // The pin has to name a port even when the URL leaves it out, so the scheme's default fills in.
  const std::string port =
      u->has_port() ? std::string(u->port()) : (scheme == "https" ? "443" : "80");
  auto address = services::CheckedAddress(host, port, guard);
  if (!address) return fail(address.error());
  // A literal has no name to look up, so it needs no pin, but it has passed the guard above like
  // any other host.
  if (u->host_type() != boost::urls::host_type::name) return std::string();
  // Colons also separate the parts of the pin, so an IPv6 address goes in brackets: host "panel",
  // https and "::1" give "panel:443:[::1]".
  const std::string to = address->find(':') != std::string::npos ? "[" + *address + "]" : *address;
  return host + ":" + port + ":" + to;
}

}  // namespace

// The context is held by reference and must outlive the client; the strings are the client's own.
EnhanceAPIClient::EnhanceAPIClient(const CallContext& ctx, std::string_view base_url,
                                   std::string token, std::string org_id, std::string ca_file,
                                   std::string pinned)
    : ctx_(ctx),
      token_(std::move(token)),
      org_id_(std::move(org_id)),
      ca_file_(std::move(ca_file)),
      pinned_(std::move(pinned)) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  base_url_ = std::string(base_url);
}

Result<std::string> EnhanceAPIClient::fetch(std::string_view path) const {
  auto doc = services::FetchDocument(
      base_url_ + std::string(path), ctx_.limited(std::chrono::seconds(30)),
      {.ca_file = ca_file_,
       .headers = {"Authorization: Bearer " + token_, "Accept: application/json"},
       .follow_redirects = false,
       .resolve = pinned_.empty() ? std::vector<std::string>{}
                                  : std::vector<std::string>{pinned_}});
  // This is the case of no usable answer at all; an answer with an error status reaches the switch
  // below.
  if (!doc) return fail("GET " + std::string(path) + " from Enhance API: " + doc.error().message());
  switch (doc->status) {
    case 200:
      return std::move(doc->body);
    case 401:
      return fail("unauthorized — check Enhance API token");
    case 403:
      return fail("forbidden — Enhance API token may lack required permissions");
    // Each getter's path starts with the organisation's ID, so a 404 is reported as a wrong ID
    // whichever path was asked for.
    case 404:
      return fail("not found — check Enhance organization ID");
    default: {
      // Keeps a long error page out of the message: a body of 1000 bytes is cut to its first 300
      // plus "...", one of exactly 300 is quoted whole.
      std::string body = doc->body.size() > 300 ? doc->body.substr(0, 300) + "..." : doc->body;
      return fail("HTTP " + std::to_string(doc->status) + " from Enhance API: " + body);
    }
  }
}

// The bodies of get and list are in this source file, so only code here can instantiate them for a
// new type.
template <class T>
Status EnhanceAPIClient::get(std::string_view path, T* target) const {
  auto body = fetch(path);
  if (!body) return std::unexpected(body.error());
  // Without a target the call only establishes that the path answers with 200; the body is not
  // parsed.
  if (!target) return {};
  // Decoding goes into a separate value first, so a body that does not fit leaves *target as it
  // was.
  auto v = json::bind<T>(*body);
  if (!v) return fail("decode JSON from " + std::string(path) + ": " + v.error().message());
  *target = std::move(*v);
  return {};
}

template <class T>
Result<std::vector<T>> EnhanceAPIClient::list(const std::string& path) const {
  apiListResponse<T> answer;
  if (auto st = get(path, &answer); !st) return std::unexpected(st.error());
  // The move is needed because a member of a local is not moved implicitly on return; without it
  // the rows would be copied.
  return std::move(answer.items);
}

Result<apiOrg> EnhanceAPIClient::GetOrg() const {
  apiOrg org;
  if (auto st = get("/orgs/" + org_id_, &org); !st) return std::unexpected(st.error());
  return org;
}
Result<std::vector<apiLogin>> EnhanceAPIClient::GetOrgLogins() const {
  return list<apiLogin>("/orgs/" + org_id_ + "/members");
}
Result<std::vector<apiWebsite>> EnhanceAPIClient::GetWebsites() const {
  // The answer to this single request is the whole set of websites AnalyzeAPI works through.
  return list<apiWebsite>("/orgs/" + org_id_ + "/websites?limit=500");
}
Result<std::vector<apiDomain>> EnhanceAPIClient::GetWebsiteDomains(std::string_view w) const {
  return list<apiDomain>("/orgs/" + org_id_ + "/websites/" + std::string(w) + "/domains");
}
Result<std::vector<apiEmail>> EnhanceAPIClient::GetWebsiteEmails(std::string_view w) const {
  return list<apiEmail>("/orgs/" + org_id_ + "/websites/" + std::string(w) + "/emails");
}
Result<std::vector<apiFTPUser>> EnhanceAPIClient::GetWebsiteFTPUsers(std::string_view w) const {
  return list<apiFTPUser>("/orgs/" + org_id_ + "/websites/" + std::string(w) + "/ftp/users");
}
Result<std::vector<apiMySQLDB>> EnhanceAPIClient::GetWebsiteMySQLDBs(std::string_view w) const {
  return list<apiMySQLDB>("/orgs/" + org_id_ + "/websites/" + std::string(w) + "/mysql-dbs");
}

Result<ImportPlan> AnalyzeAPI(const CallContext& ctx, std::string_view panel_url,
                              std::string_view token, std::string_view org_id,
                              std::string_view ca_file, const services::URLGuard& guard) {
  auto pinned = checkedPanel(panel_url, guard);
  if (!pinned) {
    // A refused or malformed address keeps its own text; other failures of the check get the same
    // "get organization" prefix as a failed first request.
    if (pinned.error().is(ErrorKind::kForbidden) || pinned.error().is(ErrorKind::kInvalid))
      return fail(pinned.error());
    return fail(pinned.error().wrap("get organization"));
  }
  const EnhanceAPIClient api(ctx, panel_url, std::string(token), std::string(org_id),
                             std::string(ca_file), std::move(*pinned));
  ImportPlan plan{.source = "enhance-api", .created_at = Time::now()};
  auto warn = [&plan](std::string w) { append(plan.warnings, std::move(w)); };

  auto org = api.GetOrg();
  if (!org) return fail("get organization: " + org.error().message());
  std::string email = org->email;
  // Falls back to the first login's address. If that is missing too the field stays empty, and the
  // executor puts a placeholder address in its place.
  if (email.empty()) {
    auto logins = api.GetOrgLogins();
    if (!logins)
      warn("could not fetch org logins: " + logins.error().message());
    else if (!logins->empty())
      email = logins->front().email;
  }
  CustomerPlan customer = CustomerOfOrg(org_id, org->name, std::move(email));

  auto websites = api.GetWebsites();
  if (!websites) return fail("get websites: " + websites.error().message());
  if (websites->empty()) warn("no websites found in this organization");
  for (const auto& w : *websites) {
    log::info("analyzing Enhance website via API",
              {{"website_id", w.id}, {"php_version", w.php_version}});
    // The executor's copy command appends "*" and the path inside the container to doc_root, so
    // its trailing "/" matters.
    SitePlan s{.enhance_website_id = w.id,
               .php_version = MapPHPVersion(w.php_version),
               .doc_root = "/var/local/enhance/containers/" + w.id + "/"};
    auto domains = api.GetWebsiteDomains(w.id);
    if (!domains)
      warn("website " + w.id + ": could not fetch domains: " + domains.error().message());
    // The first domain listed names the site. This step precedes the other requests because their
    // warnings name the site by s.domain; with no domain, ID "0123456789ab" gives
    // "website-01234567.unknown".
    if (domains && !domains->empty()) {
      s.domain = domains->front().domain;
    } else {
      s.domain = "website-" + short_id(w.id) + ".unknown";
      warn("website " + w.id + " has no domains");
    }
    if (auto emails = api.GetWebsiteEmails(w.id); !emails) {
      warn("website " + s.domain + ": could not fetch emails: " + emails.error().message());
    } else {
      // An address can give both kinds of entry: one with a mailbox and the forwarders "a" and " "
      // yields one mailbox and one forwarder, the blank being dropped.
      for (const auto& e : *emails) {
        if (e.has_mailbox)
          append(s.mailboxes, MailboxPlan{.address = e.address,
                                          .needs_reset = true,
                                          .quota_mb = QuotaMB(e.quota),
                                          .has_mailbox = true});
        for (const auto& f : e.forwarders)
          if (auto d = text::trim_space(f); !d.empty())
            append(s.forwarders, ForwarderPlan{.source = e.address, .destination = std::string(d)});
      }
    }
    if (auto ftp = api.GetWebsiteFTPUsers(w.id); !ftp) {
      warn("website " + s.domain + ": could not fetch FTP users: " + ftp.error().message());
    } else {
      for (const auto& f : *ftp)
        append(s.ftp_accounts,
               FTPPlan{.login = f.username, .needs_reset = true, .home_dir = f.home_dir});
    }
    if (auto dbs = api.GetWebsiteMySQLDBs(w.id); !dbs) {
      warn("website " + s.domain + ": could not fetch databases: " + dbs.error().message());
    } else {
      // The API's database entry carries an ID and a name but no user, so the name serves as both.
      for (const auto& d : *dbs)
        append(s.databases, DatabasePlan{.name = d.name, .user = d.name, .needs_reset = true});
    }
    // A non-empty reference is what makes the executor write a manual copy line for the site.
    s.web_files_ref = "enhance-api://" + std::string(panel_url) + "/websites/" + w.id + "/backup";
    append(customer.sites, std::move(s));
  }
  // Only the loop adds sites, one per website even when all its detail requests failed, so this is
  // the case of an empty website list.
  if (!customer.sites)
    return fail("no importable data found for organization " + std::string(org_id));
  append(plan.customers, std::move(customer));
  return plan;
}

}  // namespace zorvik::handlers::imports::enhance
