#pragma once
// An extension's life on disk and in its rows: install and update take
// over files that already lie in the folder, enable and disable start and
// stop it and record the choice, uninstall removes rows and both folders.
// Getting the files there is the catalogue jobs' work.

#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/crypto.h"
#include "models/notify.h"

namespace zorvik::db {
class Executor;
}

namespace zorvik::services {

class Registry;

// Registers the extension whose "manifest.json" lies in dir: disabled, not
// started, the non-empty setting defaults seeded.
Result<models::Extension> Install(db::Executor& db, const crypto::Key& key, const std::string& dir);

// Takes over the manifest of a new version in dir; stored setting values
// stay, settings new in this version get their defaults.
Result<models::Extension> Update(db::Executor& db, const crypto::Key& key, Registry& registry,
                                 std::string_view id, const std::string& dir);

Status Enable(db::Executor& db, Registry& registry, std::string_view id);
Status Disable(db::Executor& db, Registry& registry, std::string_view id);
// Stops it, deletes its rows, then removes its two folders (only for an id
// of the identifier pattern). An id without a row uninstalls without error.
Status Uninstall(db::Executor& db, Registry& registry, std::string_view id);

}  // namespace zorvik::services
