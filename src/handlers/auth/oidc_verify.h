#pragma once
// What an OpenID Connect relying party checks: the provider's discovery
// document and the ID token's signature (against the provider's published
// keys), issuer, audience and expiry.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace zorvik::handlers::oidc {

struct ProviderMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;
  std::vector<std::string> id_token_signing_alg_values_supported;
  std::vector<std::string> token_endpoint_auth_methods_supported;
};

// The discovery document; its issuer must equal issuer exactly.
Result<ProviderMetadata> parse_discovery(std::string_view body, std::string_view issuer);

// RS256 always, plus what the provider announces among RS384, RS512, PS256,
// ES256 and ES384. Never "none" and never HS*: an HMAC "key" would be the
// client secret, or a public key taken for one.
std::vector<std::string> allowed_algorithms(const std::vector<std::string>& announced);

// The ID token's payload (JSON text) once its signature verifies under a
// key of the set (by "kid" when the token names one) with an allowed
// algorithm, its "iss" equals issuer, its "aud" holds client_id and its
// "exp" lies after now.
Result<std::string> verify_id_token(std::string_view token, std::string_view jwks_json,
                                    const std::vector<std::string>& algorithms,
                                    std::string_view issuer, std::string_view client_id, Time now);

}  // namespace zorvik::handlers::oidc
