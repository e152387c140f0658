#include "services/provisioning/auto_backup.h"

#include <cctype>
#include <string>

#include "db/pool.h"
#include "db/record.h"
#include "log/log.h"
#include "models/hosting.h"
#include "models/rules.h"
#include "services/settings/credentials.h"

namespace zorvik::services {
namespace {

// The digits at the start of text as a number; 0 when none.
int64_t leading_digits(std::string_view text) {
  int64_t v = 0;
  for (size_t i = 0; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    if (v > (INT64_MAX - 9) / 10) break;  // absurdly long: keep what fits
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// The decimal integer (optional sign) at the start of text; 0 when none.
int64_t leading_int(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    const int64_t v = leading_digits(text.substr(1));
    return text[0] == '-' ? -v : v;
  }
  return leading_digits(text);
}

std::string or_default(const std::string& v, std::string_view fallback) {
  return v.empty() ? std::string(fallback) : v;
}

}  // namespace

void CreateAutoBackupSchedule(db::Tx& tx, const crypto::Key& key, uint64_t customer_id,
                              uint64_t subscription_id, std::string_view domain) {
  auto s = models::LoadBackupSettings(tx);
  if (s["backup_auto_schedule"] != "true") return;
  models::BackupSchedule row{
      .subscription_id = subscription_id,
      .customer_id = customer_id,
      .backup_type = "customer",
      .name = "Auto-Backup " + std::string(domain),
      .scope = "full",
      .frequency = or_default(s["backup_default_frequency"], "daily"),
      .hour = static_cast<int64_t>(subscription_id % 6) + 1,
      .weekday = 0,
      .retention = leading_int(s["backup_default_retention"]),
      .target = or_default(s["backup_default_target"], "local"),
      .s3_bucket = s["backup_s3_bucket"],
      .s3_path = s["backup_s3_path"],
      .ftp_host = s["backup_ftp_host"],
      // Unlike the retention, the port takes no sign.
      .ftp_port = leading_digits(s["backup_ftp_port"]),
      .ftp_user = s["backup_ftp_user"],
      .ftp_path = s["backup_ftp_path"],
      .active = true,
  };
  // A retention or port of 0 (or nothing readable) is left out of the
  // insert and takes the column default, 7 and 21.
  const std::string password = OpenPanelCredential(key, s["backup_ftp_password"]);
  if (!password.empty()) {
    auto sealed = crypto::Encrypt(key, password);
    if (sealed) {
      row.ftp_password_enc = *sealed;
    } else {
      log::warn("auto-backup: could not encrypt FTP password; schedule will have no FTP password",
                {{"error", sealed.error()}});
    }
  }
  if (auto st = tx.transaction([&](db::Tx& sp) -> Status { return db::insert(sp, row); }); !st) {
    log::warn("auto-backup schedule creation failed",
              {{"customer_id", customer_id}, {"domain", domain}, {"error", st.error()}});
    return;
  }
  log::info("auto-backup schedule created",
            {{"customer_id", customer_id}, {"domain", domain}, {"schedule_id", row.id}});
}

}  // namespace zorvik::services
