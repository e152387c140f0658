#pragma once
// Files, FTP, cron and PHP: FTPHandler.
// The file manager (FileManagerHandler) and Composer runs (ComposerHandler).

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/common/bindings.h"

namespace zorvik::handlers::files {

Status Register(const Area& area, Bindings& bindings);

}  // namespace zorvik::handlers::files
