#include "crypto/stored_token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace zorvik::crypto {
namespace {

constexpr std::string_view kLookupLabel = "zorvik server token lookup v1";

using Digest = std::array<unsigned char, 32>;

Digest hmac(std::span<const std::uint8_t> key, std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

std::string hex(const Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(d.size() * 2);
  for (unsigned char b : d) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

}  // namespace

std::string TokenLookupHash(const Key& key, std::string_view token) {
  if (token.empty()) return {};
  // A subkey of its own: the lookup hash never reveals anything about the
  // key that seals the stored secrets.
  const Digest subkey = hmac(key, kLookupLabel);
  return hex(hmac(subkey, token));
}

Result<SealedToken> SealToken(const Key& key, std::string_view token) {
  if (token.empty()) return SealedToken{};
  auto sealed = Encrypt(key, token);
  if (!sealed) return fail(sealed.error().wrap("seal token"));
  return SealedToken{std::move(*sealed), TokenLookupHash(key, token)};
}

std::string OpenToken(const Key& key, std::string_view stored) {
  if (stored.empty()) return {};
  if (auto clear = Decrypt(key, stored)) return std::move(*clear);
  return std::string(stored);
}

}  // namespace zorvik::crypto
