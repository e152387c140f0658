#pragma once
// The rows of installed extensions and their settings. Every value is
// stored sealed under the panel key; every reader goes through GetSettings.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/crypto.h"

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

}  // namespace zorvik::services
