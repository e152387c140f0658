/*
 * Maps domains, alias domains, subdomains, DNS zones and zone templates to their tables, with the
 * uniqueness rules and indexes the database enforces. Rows hang together by plain ids: aliases and
 * subdomains name their domain, and template records name their template. customer_id is repeated
 * on domains, aliases, subdomains and zones, so a customer's rows can be found without a join, but
 * code that moves a domain to another customer has to update each copy. Only columns marked ref()
 * declare a foreign key here.
 */
#include "models/domains.h"

namespace zorvik::models {

using db::col;

// A name can occur once in this table, whichever customer owns it. An alias domain also has a row
// in domain_aliases; uniqueness is per table, so the mirrored name does not collide. Text defaults
// carry inner quotes, as in 'active', while 301 is a bare number.
constexpr db::Column kDomainColumns[] = {
    col("id").primary_key(),
    col("subscription_id").index(),
    col("customer_id").not_null().index().ref(),
    col("site_id").index().omit_empty().ref(),
    col("ip_address_id").index().omit_empty(),
    col("name").not_null().unique_index(),
    col("status").not_null().default_sql("'active'"),
    col("ssl_enabled").not_null().default_sql("false"),
    col("ssl_wildcard").not_null().default_sql("false"),
    col("ssl_expiry").omit_empty(),
    col("webmail_enabled").not_null().default_sql("false"),
    col("mail_host_enabled").not_null().default_sql("false"),
    col("is_alias").not_null().default_sql("false").index(),
    col("redirect_url").not_null().default_sql("''"),
    col("redirect_type").not_null().default_sql("301"),
    col("mail_enabled").not_null().default_sql("true"),
    col("mail_server_id").index().omit_empty(),
    col("catch_all_email").not_null().default_sql("''"),
};
// created_at: the lists' default order, so that a page reads its rows only;
// the others: the lists' other sort keys (name is unique, a customer's or
// a site's domains few); each with the id that breaks its ties.
constexpr db::Index kDomainIndexes[] = {{"idx_domains_sub_status", "subscription_id, status"},
                                        {"idx_domains_created_id", "created_at, id"},
                                        {"idx_domains_status_id", "status, id"},
                                        {"idx_domains_ssl_enabled_id", "ssl_enabled, id"},
                                        {"idx_domains_ssl_expiry_id", "ssl_expiry, id"},
                                        // the certificate expiry check's walk
                                        {"idx_domains_ssl_expiring_id", "id", false,
                                         db::Sql("ssl_enabled AND ssl_expiry IS NOT NULL")}};
// The last index holds only domains with SSL on and an expiry set: if 3, 8 and 12 exist and 8 has
// no expiry, it contains 3 and 12, already in id order. A query must state both conditions to use
// it. The index on subscription_id and status also serves a search by subscription alone.
ZORVIK_DB_TABLE_INDEXED(Domain, "domains", kDomainColumns, kDomainIndexes)

constexpr db::Column kDomainAliasColumns[] = {
    col("id").primary_key(),
    col("domain_id").not_null().index(),
    col("subscription_id").not_null().index(),
    col("customer_id").not_null().index().ref(),
    col("name").not_null().unique_index(),
};
// The unique name stops two domains from claiming the same alias, but does not look into the
// domains table.
ZORVIK_DB_TABLE(DomainAlias, "domain_aliases", kDomainAliasColumns)

constexpr db::Column kSubdomainColumns[] = {
    col("id").primary_key(),
    col("domain_id").not_null().index(),
    col("site_id").not_null().index().ref(),
    col("subscription_id").not_null().index(),
    col("customer_id").not_null().index().ref(),
    col("name").not_null(),
    col("full_name").not_null().unique_index(),
    col("document_root").not_null(),
    col("php_version").not_null().default_sql("'8.4'"),
    col("active").not_null().default_sql("true"),
};
// Only full_name is unique, so the label blog may exist under both example.com and example.org.
// The quotes keep '8.4' text and not a number.
ZORVIK_DB_TABLE(Subdomain, "subdomains", kSubdomainColumns)

constexpr db::Column kDNSZoneColumns[] = {
    col("id").primary_key(),
    col("subscription_id").index(),
    col("customer_id").not_null().index().ref(),
    col("server_id").index().omit_empty(),
    col("zone_name").not_null().unique_index(),
    col("kind").not_null().default_sql("'Native'"),
    col("masters").default_sql("''").omit_empty(),
    col("cloudflare_zone_id").default_sql("''").omit_empty(),
    col("custom_ns").default_sql("''").omit_empty(),
    col("soa_primary").default_sql("''").omit_empty(),
    col("soa_hostmaster").default_sql("''").omit_empty(),
    col("transfer_enabled").not_null().default_sql("false"),
    col("allow_axfr").default_sql("''").omit_empty(),
    col("also_notify").default_sql("''").omit_empty(),
};
// The unique index compares the stored text, so example.com and example.com. would count as two
// zones. Bring names to lower case with the trailing dot before storing or looking them up.
// Columns with an empty default but no not_null() may also hold NULL, which a SQL test for an
// unset value must cover.
ZORVIK_DB_TABLE(DNSZone, "dns_zones", kDNSZoneColumns)

constexpr db::Column kDNSTemplateRecordColumns[] = {
    col("id").primary_key(),
    col("template_id").not_null().index(),
    col("name").not_null(),
    col("type").not_null(),
    col("ttl").not_null().default_sql("3600"),
    col("priority").default_sql("0"),
    col("content").not_null(),
};
// No uniqueness on name and type, because a template may need several alike, such as two MX
// records with priorities 10 and 20. The default ttl of 3600 seconds is one hour.
ZORVIK_DB_TABLE(DNSTemplateRecord, "dns_template_records", kDNSTemplateRecordColumns)

constexpr db::Column kDNSTemplateColumns[] = {
    col("id").primary_key(),
    col("name").not_null().unique_index(),
    col("is_default").not_null().default_sql("false"),
    col("records").omit_empty(),
};
// The records member is filled from dns_template_records by template_id, so an empty vector may
// just mean that they have not been loaded. is_default has no unique index, so the table itself
// does not limit how many templates are marked.
ZORVIK_DB_TABLE(DNSTemplate, "dns_templates", kDNSTemplateColumns)

}  // namespace zorvik::models
