#pragma once
// A stand-in OpenID Connect provider: discovery, a key set with one test
// RSA key and a token endpoint that signs an ID token echoing the nonce of
// the code it exchanges. HTTPS on loopback through the stand-in agent's
// server; the client trusts it through ca_file().
//
//   StandInOIDCProvider idp("panel", "s3cret");
//   std::string code = idp.authorize(nonce, {.claims = {{"email", "a@x.test"}}});

#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/stand_in_agent.h"

namespace zorvik::testing {

struct IdTokenRequest {
  // Merged over the standard claims (iss, aud, exp, iat, nonce, sub).
  boost::json::object claims;
  // "RS256", "PS256" (signed with the provider's key), "HS256" (signed
  // with the client secret as HMAC key) or "none" (no signature).
  std::string alg = "RS256";
  bool foreign_key = false;                 // signed by a key the key set does not hold
  std::optional<int64_t> expires_in = 300;  // seconds; nullopt leaves exp out
};

struct StandInOIDCOptions {
  std::string client_id = "zorvik-panel";
  std::string client_secret = "provider-secret";
  // Empty: both; ["client_secret_post"]: a Basic header is refused.
  std::vector<std::string> auth_methods;
  std::vector<std::string> algorithms = {"RS256"};  // announced
};

class StandInOIDCProvider {
 public:
  explicit StandInOIDCProvider(StandInOIDCOptions options = {});
  ~StandInOIDCProvider();

  // "https://127.0.0.1:<port>", the issuer it announces unless changed.
  std::string issuer() const;
  // A PEM file with the server's certificate, removed with the object.
  const std::string& ca_file() const;
  void announce_issuer(std::string issuer);

  // A fresh code that the token endpoint exchanges once for an ID token
  // carrying nonce and the claims asked for.
  std::string authorize(std::string nonce, IdTokenRequest wanted = {});

  std::vector<AgentCall> calls() const;
  // Calls to the token endpoint and how the client authenticated there
  // ("basic", "post" or "none").
  std::vector<std::string> token_auth_seen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvik::testing
