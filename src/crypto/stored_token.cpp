#include "crypto/stored_token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "crypto/digest.h"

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

}  // namespace

std::string TokenLookupHash(const Key& key, std::string_view token) {
  if (token.empty()) return {};
  // A subkey of its own: the lookup hash never reveals anything about the
  // key that seals the stored secrets.
  const Digest subkey = hmac(key, kLookupLabel);
  const Digest d = hmac(subkey, token);
  return HexLower(d);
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
