#pragma once
// The full backup schedule every new subscription gets from the panel-wide
// backup settings.

#include <cstdint>
#include <string_view>

#include "crypto/crypto.h"

namespace zorvik::db {
class Tx;
}

namespace zorvik::services {

// Inserts the schedule inside a savepoint of tx (the provisioning
// transaction) when backup_auto_schedule is "true". Returns nothing: a
// failure is logged, rolled back to the savepoint, and provisioning goes
// on. key is the panel key (DeriveKey of JWT_SECRET) that seals the copied
// FTP password.
void CreateAutoBackupSchedule(db::Tx& tx, const crypto::Key& key, uint64_t customer_id,
                              uint64_t subscription_id, std::string_view domain);

}  // namespace zorvik::services
