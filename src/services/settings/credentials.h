#pragma once
// The credential settings of the DNS providers and the external PowerDNS
// API. The general settings write stores them sealed with crypto::Encrypt;
// their readers (the panel host certificate, the DNS and certificate code)
// take the clear text from here and nowhere else.

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/crypto.h"

namespace zorvik::services {

class Settings;

// hetzner_dns_token, cloudflare_api_token, rfc2136_secret, acme_pdns_api_key.
std::span<const std::string_view> SealedCredentialKeys();
bool IsSealedCredential(std::string_view key);

// The stored form of a clear value.
Result<std::string> SealPanelCredential(const crypto::Key& key, std::string_view clear);
// The clear value of a stored one. A value that does not decrypt was stored
// before the settings were sealed, or by hand, and is used as it stands.
std::string OpenPanelCredential(const crypto::Key& key, std::string_view stored);
// The setting's clear value; empty when the row is missing or unreadable.
std::string loadPanelCredential(Settings& settings, const crypto::Key& key,
                                std::string_view setting);

}  // namespace zorvik::services
