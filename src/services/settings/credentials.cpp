/*
 * Seals credential settings for storage and opens them for use, with the crypto key passed in by
 * the caller, and lists the setting keys this concerns.
 */
#include "services/settings/credentials.h"

#include <algorithm>

#include "services/settings/settings.h"

namespace zorvik::services {

namespace {

constexpr std::string_view kSealed[] = {"hetzner_dns_token", "cloudflare_api_token",
                                        "rfc2136_secret", "acme_pdns_api_key"};

}  // namespace

std::span<const std::string_view> SealedCredentialKeys() { return kSealed; }

// Compares the whole key, case included.
bool IsSealedCredential(std::string_view key) {
  return std::ranges::find(kSealed, key) != std::end(kSealed);
}

Result<std::string> SealPanelCredential(const crypto::Key& key, std::string_view clear) {
  // An empty value stays empty: it means "not set" to every reader.
  if (clear.empty()) return std::string();
  return crypto::Encrypt(key, clear);
}

std::string OpenPanelCredential(const crypto::Key& key, std::string_view stored) {
  if (stored.empty()) return {};
  auto clear = crypto::Decrypt(key, stored);
  return clear ? *clear : std::string(stored);
}

std::string loadPanelCredential(Settings& settings, const crypto::Key& key,
                                std::string_view setting) {
  // A missing row or a failed read arrives here as an empty string, which OpenPanelCredential
  // returns before it tries to decrypt.
  return OpenPanelCredential(key, settings.loadPanelSetting(setting));
}

}  // namespace zorvik::services
