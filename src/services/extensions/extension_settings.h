#pragma once
// The rows of installed extensions and their settings. Every value is
// stored sealed under the panel key; every reader goes through GetSettings.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/crypto.h"
#include "services/extensions/extension_manifest.h"

namespace zorvik::db {
class Executor;
}

namespace zorvik::services {

using ExtensionSettings = std::map<std::string, std::string, std::less<>>;

// True when the extension is installed and enabled; a failed read is false.
bool IsEnabled(db::Executor& db, std::string_view extension_id);

// Every setting of the extension, decrypted (empty without rows). A failed
// read, or a value that does not decrypt, fails with "query extension
// settings: …".
Result<ExtensionSettings> GetSettings(db::Executor& db, const crypto::Key& key,
                                      std::string_view extension_id);

// Stores each value sealed: a stored key is replaced, a new one inserted.
// Keys are not checked against the definitions. The first failure ends the
// call ("create setting %s: …", "query setting %s: …", "update setting %s:
// …"); the keys written before it stay written.
Status SaveSettings(db::Executor& db, const crypto::Key& key, std::string_view extension_id,
                    const ExtensionSettings& values);

// The settings list of the stored manifest (empty when it has none).
// Errors: "extension not found: …", "parse stored manifest: …".
Result<std::vector<SettingDef>> GetSettingsDef(db::Executor& db, std::string_view extension_id);

}  // namespace zorvik::services
