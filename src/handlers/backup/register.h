#pragma once
// Backups: BackupHandler, the schedules and their repository keys.

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/common/bindings.h"

namespace zorvik::handlers::backup {

Status Register(const Area& area, Bindings& bindings);

}  // namespace zorvik::handlers::backup
