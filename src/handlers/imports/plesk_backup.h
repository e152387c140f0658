#pragma once
// A Plesk backup archive (tar, plain or gzip) read into an import plan, as
// it streams in. Two layouts: the migration dump (a client's XML at the
// top, one XML per domain below "domains/") and the per-client layout
// ("clients/<login>/info.xml", ".../domains/<name>/info.xml"). Only the
// XML descriptions are held in memory, each and all together within a
// bound; the zips below "databases/" go to nameless temporary files and
// their SQL into the plan within a bound of its own; every other entry is
// known by name alone. XML is read without DTDs or entities.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/spool_file.h"
#include "handlers/imports/plan.h"

namespace zorvik::handlers::imports {

// Fills at most cap bytes of buf; 0 at the end.
using BackupSource = std::function<Result<size_t>(char* buf, size_t cap)>;

// The regular files of the archive by name; held ones with their bytes,
// database zips in a temporary file (or, past their bound, with the reason
// why not).
struct BackupEntry {
  bool held = false;
  std::string content;
  std::shared_ptr<const SpoolFile> file;
  std::string not_kept;
};
using BackupTable = std::map<std::string, BackupEntry, std::less<>>;

// Past the first three bounds the analysis fails with "read file %s: entry
// exceeds the bound"; past the last two a zip's SQL is not taken, with the
// warning "could not extract SQL from %s: %v".
struct BackupLimits {
  // What the held descriptions may take together.
  size_t held_bytes = size_t(32) << 20;
  // One description.
  size_t entry_bytes = size_t(8) << 20;
  // The markup of one description ("<" and "="): the XML reader makes a
  // node of some 50 bytes of each, far more than the text's own bytes.
  size_t entry_markup = size_t(512) << 10;
  // What the SQL files of all database zips may unpack to together.
  size_t unpacked_bytes = size_t(16) << 20;
  // The database zips on disk, together.
  uint64_t spooled_bytes = uint64_t(8) << 30;
  std::string temp_dir;  // of the zips; empty: $TMPDIR, else /tmp
};

Result<ImportPlan> AnalyzeBackup(const BackupSource& source, const BackupLimits& limits = {});

// The ".sql" files of a zip in central-directory order, named by their base
// name without ".sql"; fails when they unpack to more than max_unpacked.
Result<std::vector<SQLDump>> extractSQLFromZip(std::string_view bytes,
                                               size_t max_unpacked = size_t(16) << 20);
Result<std::vector<SQLDump>> extractSQLFromZip(const SpoolFile& zip,
                                               size_t max_unpacked = size_t(16) << 20);

// True when xml is a migration dump whose client went into plan.
bool parsePlesk18MigrationDump(std::string_view xml, const BackupTable& table, ImportPlan& plan);

}  // namespace zorvik::handlers::imports
