#pragma once
// Domains of a subscription, alias domains, subdomains served from a site's
// web space, the DNS zones kept on the DNS servers and the zone templates.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "db/record.h"

namespace zorvik::models {

struct Domain {
  uint64_t id = 0;
  uint64_t subscription_id = 0;
  uint64_t customer_id = 0;
  std::optional<uint64_t> site_id;  // none: no web space
  std::optional<uint64_t> ip_address_id;
  std::string name;
  std::string status;  // active, disabled, redirect
  bool ssl_enabled = false;
  bool ssl_wildcard = false;
  std::optional<Time> ssl_expiry;
  bool webmail_enabled = false;
  bool mail_host_enabled = false;
  bool is_alias = false;  // mirrors a domain_aliases row
  std::string redirect_url;
  int64_t redirect_type = 0;  // 301 or 302
  bool mail_enabled = false;
  std::optional<uint64_t> mail_server_id;  // none: the mail gateway
  std::string catch_all_email;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(Domain, (), (id, subscription_id, customer_id, site_id, ip_address_id, name,
                                   status, ssl_enabled, ssl_wildcard, ssl_expiry, webmail_enabled,
                                   mail_host_enabled, is_alias, redirect_url, redirect_type,
                                   mail_enabled, mail_server_id, catch_all_email, created_at,
                                   updated_at))
ZORVIK_DB_RECORD(Domain)

struct DomainAlias {
  uint64_t id = 0;
  uint64_t domain_id = 0;
  uint64_t subscription_id = 0;
  uint64_t customer_id = 0;
  std::string name;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(DomainAlias, (), (id, domain_id, subscription_id, customer_id, name,
                                        created_at, updated_at))
ZORVIK_DB_RECORD(DomainAlias)

struct Subdomain {
  uint64_t id = 0;
  uint64_t domain_id = 0;
  uint64_t site_id = 0;
  uint64_t subscription_id = 0;
  uint64_t customer_id = 0;
  std::string name;       // label in front of the parent domain
  std::string full_name;  // the whole host name
  std::string document_root;
  std::string php_version;
  bool active = false;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(Subdomain, (), (id, domain_id, site_id, subscription_id, customer_id, name,
                                      full_name, document_root, php_version, active, created_at,
                                      updated_at))
ZORVIK_DB_RECORD(Subdomain)

struct DNSZone {
  uint64_t id = 0;
  uint64_t subscription_id = 0;
  uint64_t customer_id = 0;
  std::optional<uint64_t> server_id;
  std::string zone_name;  // lower case with a trailing dot
  std::string kind;       // Native, Master, Slave
  std::string masters;
  std::string cloudflare_zone_id;
  std::string custom_ns;
  std::string soa_primary;
  std::string soa_hostmaster;
  bool transfer_enabled = false;
  std::string allow_axfr;
  std::string also_notify;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(DNSZone, (), (id, subscription_id, customer_id, server_id, zone_name, kind,
                                    masters, cloudflare_zone_id, custom_ns, soa_primary,
                                    soa_hostmaster, transfer_enabled, allow_axfr, also_notify,
                                    created_at, updated_at))
ZORVIK_DB_RECORD(DNSZone)

struct DNSTemplateRecord {
  uint64_t id = 0;
  uint64_t template_id = 0;
  std::string name;
  std::string type;  // A, MX, …
  int64_t ttl = 0;
  int64_t priority = 0;  // MX and SRV
  std::string content;
};
BOOST_DESCRIBE_STRUCT(DNSTemplateRecord, (), (id, template_id, name, type, ttl, priority, content))
ZORVIK_DB_RECORD(DNSTemplateRecord)

struct DNSTemplate {
  uint64_t id = 0;
  std::string name;
  std::string description;
  bool is_default = false;  // applied to new zones
  std::vector<DNSTemplateRecord> records;  // loaded on demand
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(DNSTemplate, (), (id, name, description, is_default, records, created_at,
                                        updated_at))
ZORVIK_DB_RECORD(DNSTemplate)

}  // namespace zorvik::models
