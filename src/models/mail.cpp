/*
 * Sets out how the ten record types of models/mail.h are stored, as column options, extra indexes
 * where lists need them, and a closing table macro. The tables fall into three groups: addresses
 * that belong to a customer, settings with one row per domain, and received reports and abuse
 * events that pile up over time. The settings tables keep to one row through a unique index on
 * domain_id, so saving settings for a domain that has some must update the row, as a second insert
 * fails. Migrate names several of these tables and columns in literal SQL, so renames have to be
 * carried over to it.
 */
#include "models/mail.h"

namespace zorvik::models {

using db::col;

// The autoresponder's subject, text and dates have no entry because they need no options. email is
// unique over the whole table, not per customer or subscription.
constexpr db::Column kMailboxColumns[] = {
    col("id").primary_key(),
    col("subscription_id").index().ref(),
    col("customer_id").not_null().index().ref(),
    col("email").not_null().unique_index(),
    col("domain").not_null().index(),
    col("quota_mb").not_null().default_sql("512"),
    col("used_mb").not_null().default_sql("0"),
    col("active").not_null().default_sql("true"),
    col("sending_suspended").not_null().default_sql("false"),
    col("password_enc").never_sent(),
    col("autoresponder_enabled").not_null().default_sql("false"),
};
// created_at, id: the lists' default order with its tie-breaker, so that a
// page's ids, however deep, come from the index alone; the other sort keys
// likewise (email is unique, domain's and customer_id's groups are small).
constexpr db::Index kMailboxIndexes[] = {{"idx_mailboxes_sub_active", "subscription_id, active"},
                                         {"idx_mailboxes_created_id", "created_at, id"},
                                         {"idx_mailboxes_quota_id", "quota_mb, id"}};
// Many mailboxes share a quota, 512 by default, so the id after quota_mb matters: with 300
// mailboxes at 512 and pages of 50, it keeps a mailbox from showing up on two pages or on none.
ZORVIK_DB_TABLE_INDEXED(Mailbox, "mailboxes", kMailboxColumns, kMailboxIndexes)

constexpr db::Column kForwarderColumns[] = {
    col("id").primary_key(),
    col("subscription_id").index(),
    col("customer_id").not_null().index().ref(),
    col("source").not_null().unique_index(),
    col("destination").not_null(),
    col("allowed_senders").not_null().default_sql("''"),
};
// As the mailboxes' (above); source is unique.
constexpr db::Index kForwarderIndexes[] = {{"idx_forwarders_created_id", "created_at, id"},
                                           {"idx_forwarders_destination_id", "destination, id"}};
// The unique source allows one row per forwarded address. Destinations may repeat, hence the id
// that breaks their ties.
ZORVIK_DB_TABLE_INDEXED(Forwarder, "forwarders", kForwarderColumns, kForwarderIndexes)

constexpr db::Column kCatchAllColumns[] = {
    col("id").primary_key(),
    col("subscription_id").index(),
    col("customer_id").not_null().index().ref(),
    col("domain").not_null().unique_index(),
    col("destination").not_null(),
};
// The unique domain allows one catch-all per domain, so a second insert for the same domain fails
// whichever customer it names.
ZORVIK_DB_TABLE(CatchAll, "catch_alls", kCatchAllColumns)

constexpr db::Column kDomainSpamSettingsColumns[] = {
    col("id").primary_key(),
    col("domain_id").not_null().unique_index(),
    col("domain_name").not_stored(),
    col("reject_threshold").not_null().default_sql("15"),
    col("greylist_threshold").not_null().default_sql("4"),
    col("add_header_threshold").not_null().default_sql("6"),
    col("greylist_enabled").not_null().default_sql("true"),
    col("upstream_antispam").not_null().default_sql("false"),
};
// domain_name is a member without a column, so SQL on this table must not name it. The default
// thresholds rise from 4 for greylisting through 6 for the header to 15 for rejection; a score of
// 7 lies above the first two and below the last.
ZORVIK_DB_TABLE(DomainSpamSettings, "domain_spam_settings", kDomainSpamSettingsColumns)

constexpr db::Column kDMARCPolicyColumns[] = {
    col("id").primary_key(),
    col("domain_id").not_null().unique_index(),
    col("enabled").not_null().default_sql("false"),
    col("rua").varchar(255),
};
// A row that leaves enabled to its SQL default is switched off, so having a row does not mean that
// the domain's policy is in use.
ZORVIK_DB_TABLE(DMARCPolicy, "dmarc_policies", kDMARCPolicyColumns)

constexpr db::Column kDMARCReportColumns[] = {
    col("id").primary_key(),
    col("domain_id").not_null().index("idx_dmarc_report_domain"),
    col("org_name").varchar(255),
    col("org_email").varchar(255),
    col("report_id").varchar(255),
    col("dedup_domain").never_sent(),
    col("dedup_org").varchar(255).never_sent(),
    col("policy").varchar(16),
    col("date_begin").index(),
    col("total_messages").not_null().default_sql("0"),
    col("pass_messages").not_null().default_sql("0"),
    col("fail_messages").not_null().default_sql("0"),
    col("records").omit_empty(),
};
// Reporters choose their report ids themselves, so two of them may both send "1". The id
// identifies a report only together with the domain and the reporting organisation.
constexpr db::Index kDMARCReportIndexes[] = {
    {"idx_dmarc_report_dedup", "report_id, dedup_domain, dedup_org", true},
};
// The lines of a report are rows of dmarc_report_records and are found there by the numeric id of
// this table, not by its report_id.
ZORVIK_DB_TABLE_INDEXED(DMARCReport, "dmarc_reports", kDMARCReportColumns, kDMARCReportIndexes)

constexpr db::Column kDMARCReportRecordColumns[] = {
    col("id").primary_key(),
    col("report_id").not_null().index(),
    col("source_ip").varchar(45),
    col("count").not_null().default_sql("0"),
    col("disposition").varchar(16),
    col("dkim_result").varchar(16),
    col("spf_result").varchar(16),
    col("header_from").varchar(255),
    col("spf_domain").varchar(255),
    col("dkim_domain").varchar(255),
};
// report_id here is the number of the dmarc_reports row, whereas the column of the same name in
// dmarc_reports is the reporter's text; a join has to compare this one with id. The 45 characters
// of source_ip hold the longest text form of an IPv6 address.
ZORVIK_DB_TABLE(DMARCReportRecord, "dmarc_report_records", kDMARCReportRecordColumns)

constexpr db::Column kMTASTSPolicyColumns[] = {
    col("id").primary_key(),
    col("domain_id").not_null().unique_index(),
    col("enabled").not_null().default_sql("false"),
    col("mode").varchar(16).not_null().default_sql("'testing'"),
    col("max_age").not_null().default_sql("604800"),
    col("policy_id").varchar(32),
};
// The default max_age of 604800 seconds is 7 × 86400, one week. New rows that keep the defaults
// are disabled and in testing mode.
ZORVIK_DB_TABLE(MTASTSPolicy, "mtasts_policies", kMTASTSPolicyColumns)

constexpr db::Column kTLSRPTPolicyColumns[] = {
    col("id").primary_key(),
    col("domain_id").not_null().unique_index(),
    col("enabled").not_null().default_sql("false"),
    col("rua").varchar(255),
};
// Has the same columns as the DMARC policies but a table of its own, so a domain can have either
// one without the other.
ZORVIK_DB_TABLE(TLSRPTPolicy, "tls_rpt_policies", kTLSRPTPolicyColumns)

constexpr db::Column kMailAbuseEventColumns[] = {
    col("id").primary_key(),
    col("mailbox_id").index(),
    col("email").varchar(255).index(),
    col("customer_id").index(),
    col("action").varchar(32),
    col("created_at").index(),
};
// No index here is unique, as a mailbox can cause several events. Each row keeps the address
// itself, so an event can be read without its mailbox row.
ZORVIK_DB_TABLE(MailAbuseEvent, "mail_abuse_events", kMailAbuseEventColumns)

}  // namespace zorvik::models
