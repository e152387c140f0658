#pragma once
// A Plesk backup archive (tar, plain or gzip) read into an import plan, as
// it streams in. Two layouts: the migration dump (a client's XML at the
// top, one XML per domain below "domains/") and the per-client layout
// ("clients/<login>/info.xml", ".../domains/<name>/info.xml"). Only the
// XML descriptions and the zips below "databases/" are held; every other
// entry is known by name alone. XML is read without DTDs or entities.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "handlers/imports/plan.h"

namespace zorvik::handlers::imports {

// Fills at most cap bytes of buf; 0 at the end.
using BackupSource = std::function<Result<size_t>(char* buf, size_t cap)>;

// The regular files of the archive by name; held ones with their bytes.
struct BackupEntry {
  bool held = false;
  std::string content;
};
using BackupTable = std::map<std::string, BackupEntry, std::less<>>;

struct BackupLimits {
  // What the held entries may take together; beyond it an entry is listed
  // by name only, with a warning.
  size_t held_bytes = size_t(256) << 20;
  // What the SQL files of all database zips may unpack to together.
  size_t unpacked_bytes = size_t(1) << 30;
};

Result<ImportPlan> AnalyzeBackup(const BackupSource& source, const BackupLimits& limits = {});

// The ".sql" files of a zip in central-directory order, named by their base
// name without ".sql"; fails when they unpack to more than max_unpacked.
Result<std::vector<SQLDump>> extractSQLFromZip(std::string_view bytes,
                                               size_t max_unpacked = size_t(1) << 30);

// True when xml is a migration dump whose client went into plan.
bool parsePlesk18MigrationDump(std::string_view xml, const BackupTable& table, ImportPlan& plan);

}  // namespace zorvik::handlers::imports
