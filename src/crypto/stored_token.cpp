#include "crypto/stored_token.h"

#include "crypto/digest.h"

namespace zorvik::crypto {
namespace {

constexpr std::string_view kLookupLabel = "zorvik server token lookup v1";

std::string_view bytes(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

std::string TokenLookupHash(const Key& key, std::string_view token) {
  if (token.empty()) return {};
  // A subkey of its own: the lookup hash never reveals anything about the
  // key that seals the stored secrets.
  const std::string subkey = Hmac(Sha::k256, bytes(key), kLookupLabel);
  return HexLower(Hmac(Sha::k256, subkey, token));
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
