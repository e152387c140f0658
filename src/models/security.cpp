/*
 * Gives the security structs their database tables. Each constexpr list adds rules to the members
 * of one struct (keys, indexes, SQL defaults, what is kept out of replies), and the macro line
 * after it ties struct, table name and list together. A member without a rule of its own, such as
 * an incident's description, is not listed here. The names in col() repeat the members' names, so
 * a rename has to change both.
 */
#include "models/security.h"

namespace zorvik::models {

using db::col;

// default_sql() takes SQL text, so a string default carries its own single quotes ('medium') while
// false and 0 stand bare.
constexpr db::Column kSecurityIncidentColumns[] = {
    col("id").primary_key(),
    col("title").not_null(),
    col("severity").not_null().default_sql("'medium'"),
    col("status").not_null().default_sql("'open'"),
    col("reportable").not_null().default_sql("false"),
};
ZORVIK_DB_TABLE(SecurityIncident, "security_incidents", kSecurityIncidentColumns)

constexpr db::Column kSecurityPostureSnapshotColumns[] = {
    col("id").primary_key(),
    col("customer_id").not_null().index(),
    col("created_at").index(),
    col("score").not_null().default_sql("0"),
    col("all_green").not_null().default_sql("false"),
    col("sites_evaluated").not_null().default_sql("0"),
    col("sites_total").not_null().default_sql("0"),
};
// customer_id has an index but no ref(), so no foreign key ties the row to its customer.
ZORVIK_DB_TABLE(SecurityPostureSnapshot, "security_posture_snapshots",
                kSecurityPostureSnapshotColumns)

constexpr db::Column kCraSnapshotColumns[] = {
    col("id").primary_key(),
    col("readiness_pct").not_null().default_sql("0"),
    col("assessed").not_null().default_sql("0"),
    col("passed").not_null().default_sql("0"),
    col("total").not_null().default_sql("0"),
    col("triggered_by").not_null().default_sql("'manual'"),
    col("payload").never_sent(),
};
ZORVIK_DB_TABLE(CraSnapshot, "cra_snapshots", kCraSnapshotColumns)

constexpr db::Column kMalwareFindingColumns[] = {
    col("id").primary_key(),
    col("scan_id").not_null().index().ref(),
    col("file_path").not_null(),
    col("threat_name").not_null(),
    col("threat_type").not_null().default_sql("'suspicious'"),
    col("severity").not_null().default_sql("'medium'"),
    col("status").not_null().default_sql("'active'").index(),
};
ZORVIK_DB_TABLE(MalwareFinding, "malware_findings", kMalwareFindingColumns)

constexpr db::Column kMalwareScanColumns[] = {
    col("id").primary_key(),
    col("site_id").not_null().index().ref(),
    col("subscription_id").not_null().index(),
    col("server_id").not_null().index(),
    col("triggered_by").not_null().default_sql("'manual'"),
    col("scan_type").not_null().default_sql("'full'"),
    col("status").not_null().default_sql("'pending'"),
    col("files_scanned").not_null().default_sql("0"),
    col("threats_found").not_null().default_sql("0"),
    col("callback_token_hash").never_sent().index(),
    col("result_stored_at").never_sent(),
    col("site").omit_empty(),
    col("findings").omit_empty(),
};
// site and findings carry related records; omit_empty() leaves them out of the reply when none
// were loaded.
ZORVIK_DB_TABLE(MalwareScan, "malware_scans", kMalwareScanColumns)

}  // namespace zorvik::models
