/*
 * Makes and checks bcrypt hashes through libxcrypt. Hashing and checking both end in run_crypt and
 * differ in the setting they pass: a newly generated one with a new salt, or the stored hash
 * itself, whose leading part carries scheme, cost and salt. Hashing refuses a password that bcrypt
 * would cut short, while checking one against a bcrypt hash shortens it, does the full work and
 * then answers false. No state is kept between calls.
 */
#include "crypto/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/no_block.h"

namespace zorvik::crypto {
namespace {

// A hash of random text that nobody knows; only its cost matters.
constexpr const char* kDummyHash = "$2b$10$nQKXFGt0ZYpSd1Z/tUrkA.vYEwQ0cI6PudZdQOHxOXezpVoLF7.2K";

bool is_bcrypt(std::string_view hash) {
  return hash.size() == 60 && (hash.starts_with("$2a$") || hash.starts_with("$2b$") ||
                               hash.starts_with("$2y$"));
}

// crypt_data is 32 KiB: keep it off the worker thread's stack.
Result<std::string> run_crypt(const std::string& phrase, const char* setting) {
  noblock::AssertMayBlock("bcrypt");
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  errno = 0;
  const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  // Failure can show as null or as a string starting with '*', which is no hash, so both become an
  // error.
  if (!out || out[0] == '*') {
    const int err = errno;
    return fail(std::string("bcrypt: ") + (err ? std::strerror(err) : "hashing failed"));
  }
  return std::string(out);
}

}  // namespace

Result<std::string> HashPassword(std::string_view password, int cost) {
  if (password.size() > kBcryptMaxPasswordBytes)
    return fail("bcrypt: password length exceeds 72 bytes");
  if (password.find('\0') != std::string_view::npos)
    return fail("bcrypt: password contains a NUL byte");
  if (cost < 4 || cost > 31) return fail("bcrypt: cost " + std::to_string(cost) + " out of range");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  errno = 0;
  // A null random buffer of length 0 makes libxcrypt take the salt from the system's random
  // source; cost 10 gives a setting starting "$2b$10$".
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                        sizeof(setting))) {
    const int err = errno;
    return fail(std::string("bcrypt: salt: ") + (err ? std::strerror(err) : "failed"));
  }
  return run_crypt(std::string(password), setting);
}

bool VerifyPassword(std::string_view hash, std::string_view password) {
  if (!is_bcrypt(hash)) return false;
  const bool acceptable =
      password.size() <= kBcryptMaxPasswordBytes && password.find('\0') == std::string_view::npos;
  // An unacceptable password is still compared (on what bcrypt would read),
  // so that refusing it takes as long as refusing a wrong one.
  std::string phrase(password.substr(0, kBcryptMaxPasswordBytes));
  if (auto nul = phrase.find('\0'); nul != std::string::npos) phrase.resize(nul);
  // The view may lack a closing NUL, which crypt_rn needs, hence the copy.
  const std::string setting(hash);
  auto out = run_crypt(phrase, setting.c_str());
  // CRYPTO_memcmp reads hash.size() bytes from both sides, so the lengths must agree first.
  if (!out || out->size() != hash.size()) return false;
  const bool same = CRYPTO_memcmp(out->data(), hash.data(), hash.size()) == 0;
  return same && acceptable;
}

void SpendPasswordComparison(std::string_view password) {
  (void)VerifyPassword(kDummyHash, password);
}

}  // namespace zorvik::crypto
