#pragma once
// An Enhance panel read through its REST API with one organisation's
// token: the organisation, its websites and each website's domains, mail
// addresses, FTP users and MySQL databases, into an Enhance plan with one
// customer. No cron jobs, no DNS, no files.

#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"
#include "handlers/imports/enhance_plan.h"

namespace zorvik::services {
struct URLGuard;
}

namespace zorvik::handlers::imports::enhance {

struct apiOrg {
  std::string id, name, email;
};
BOOST_DESCRIBE_STRUCT(apiOrg, (), (id, name, email))
struct apiLogin {
  std::string email, name;
};
BOOST_DESCRIBE_STRUCT(apiLogin, (), (email, name))
struct apiWebsite {
  std::string id, unix_user, php_version, kind;
};
BOOST_DESCRIBE_STRUCT(apiWebsite, (), (id, unix_user, php_version, kind))
struct apiDomain {
  std::string id, domain;
};
BOOST_DESCRIBE_STRUCT(apiDomain, (), (id, domain))
struct apiEmail {
  std::string id, address;
  bool has_mailbox = false;
  int64_t quota = 0;  // bytes
  std::vector<std::string> forwarders;
};
BOOST_DESCRIBE_STRUCT(apiEmail, (), (id, address, has_mailbox, quota, forwarders))
struct apiFTPUser {
  std::string username, home_dir;
};
BOOST_DESCRIBE_STRUCT(apiFTPUser, (), (username, home_dir))
struct apiMySQLDB {
  std::string id, name;
};
BOOST_DESCRIBE_STRUCT(apiMySQLDB, (), (id, name))

// One analysis's client: every request 30 s at most and never longer than
// the caller's context; redirects are not followed, so the token goes to
// the panel entered and nowhere else.
class EnhanceAPIClient {
 public:
  // base_url without its trailing "/"; ca_file: a PEM bundle trusted
  // instead of the system's (tests).
  // pinned: "host:port:address", the checked address dialled for the
  // panel's name (empty: looked up).
  EnhanceAPIClient(const CallContext& ctx, std::string_view base_url, std::string token,
                   std::string org_id, std::string ca_file = {}, std::string pinned = {});

  // The answer of GET base_url + path, decoded into *target when given.
  template <class T>
  Status get(std::string_view path, T* target) const;

  Result<apiOrg> GetOrg() const;
  Result<std::vector<apiLogin>> GetOrgLogins() const;
  Result<std::vector<apiWebsite>> GetWebsites() const;
  Result<std::vector<apiDomain>> GetWebsiteDomains(std::string_view website_id) const;
  Result<std::vector<apiEmail>> GetWebsiteEmails(std::string_view website_id) const;
  Result<std::vector<apiFTPUser>> GetWebsiteFTPUsers(std::string_view website_id) const;
  Result<std::vector<apiMySQLDB>> GetWebsiteMySQLDBs(std::string_view website_id) const;

 private:
  // The body of a 200 answer; the status texts of the API otherwise.
  Result<std::string> fetch(std::string_view path) const;
  template <class T>
  Result<std::vector<T>> list(const std::string& path) const;

  const CallContext& ctx_;
  std::string base_url_;
  std::string token_;
  std::string org_id_;
  std::string ca_file_;
  std::string pinned_;
};

// The plan of one organisation; panel_url as entered. The panel's address
// passes the guard before any request (a refused one fails with the
// guard's text alone) and is the one every request dials.
Result<ImportPlan> AnalyzeAPI(const CallContext& ctx, std::string_view panel_url,
                              std::string_view token, std::string_view org_id,
                              std::string_view ca_file, const services::URLGuard& guard);

}  // namespace zorvik::handlers::imports::enhance
