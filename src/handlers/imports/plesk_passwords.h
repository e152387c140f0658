#pragma once
// The stored passwords of a Plesk server (mailboxes, databases, FTP
// accounts): in clear, as a crypt hash, or "$AES-128-CBC$iv$ciphertext"
// under the server's own key. These decide, account by account, whether
// the plan carries the password in clear, a hash the mail server takes,
// or a reset mark. Pure functions; the key lives only for one analysis.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvik::handlers::imports {

using KeyBytes = std::span<const std::uint8_t>;

struct ClassifiedHash {
  std::string hash;  // with its Dovecot scheme prefix
  bool needs_reset = false;
};

struct ClassifiedPassword {
  std::string password;  // in clear
  std::string hash;
  bool needs_reset = false;
};

// A crypt hash as the mail server takes it, or the reset mark.
ClassifiedHash ClassifyMailPassword(std::string_view stored);

// Decrypts Plesk's encrypted form with the first 16 bytes of key (callers
// make sure it has them).
Result<std::string> DecryptPleskPassword(std::string_view stored, KeyBytes key);

// A mailbox password: in clear (decrypted when the key serves), a hash, or
// the reset mark. A key shorter than 16 bytes counts as none.
ClassifiedPassword ClassifyMailPasswordWithKey(std::string_view stored, KeyBytes key);

// A database or FTP password: only a clear one serves; hashes and values
// that do not decrypt get the reset mark.
ClassifiedPassword DecryptOrResetPassword(std::string_view stored, KeyBytes key);

}  // namespace zorvik::handlers::imports
