#pragma once
// OpenID Connect sign-in of administrators (authorisation-code flow ending
// in a one-time login link) and its configuration, the single record id 1.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "handlers/auth/oidc_http.h"
#include "handlers/auth/oidc_verify.h"
#include "models/accounts.h"
#include "services/services.h"

namespace zorvik::db {
class Executor;
class Pool;
}  // namespace zorvik::db
namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

inline constexpr std::string_view kOIDCStateCookie = "zorvik_oidc_state";

// "openid", "email", "profile" for a blank text; else the entries split at
// commas and white space, with "openid" put first when missing.
std::vector<std::string> parseScopes(std::string_view scopes);
// Entries split at commas, blanks, line feeds and tabs, trimmed, empty ones
// dropped.
std::vector<std::string> splitList(std::string_view list);
// Both lists empty allow everyone; else an equal address or the exact
// domain after the last "@" (a leading "@" of an entry ignored), ignoring
// case. Subdomains do not match.
bool emailAllowed(std::string_view email, const models::OIDCConfig& cfg);
// Row 1, or the defaults (then written, failures ignored) when it cannot
// be read.
models::OIDCConfig loadOIDC(db::Executor& db);

// The administrator for a verified address: an existing active admin, or a
// new one when auto_create is on and the provider vouched for the address
// with email_verified true. Errors: kForbidden (not an admin, inactive, no
// account and auto-create off), kInvalid (a new account for an address the
// provider did not verify), others from the database.
Result<models::User> resolveAdminUser(db::Executor& db, std::string_view email, bool auto_create,
                                      bool email_verified_true);

struct OIDCHandlerOptions {
  std::string jwt_secret;
  crypto::Key enc_key;  // opens client_secret_enc
  std::string panel_base_url;
  bool demo_mode = false;
  oidc::HttpOptions http;
};

class OIDCHandler {
 public:
  OIDCHandler(const services::Services& s, OIDCHandlerOptions options)
      : db_(s.db), clock_(s.clock), opt_(std::move(options)) {}

  void OIDCStatus(http::Context& c);
  void OIDCLogin(http::Context& c);
  void OIDCCallback(http::Context& c);
  void GetOIDCConfig(http::Context& c);
  void UpdateOIDCConfig(http::Context& c);
  void TestOIDCConfig(http::Context& c);

  // The provider's discovery at issuer without trailing "/".
  Result<oidc::ProviderMetadata> discover(std::string_view issuer, const CallContext& ctx) const;

  struct Client {
    oidc::ProviderMetadata provider;
    std::string client_id;
    std::string client_secret;
    std::string redirect_uri;
    std::vector<std::string> scopes;
  };
  Result<Client> oauthConfig(const models::OIDCConfig& cfg, const CallContext& ctx) const;

  std::string base() const;  // the panel base URL without trailing "/"
  std::string redirect_uri() const { return base() + "/api/v1/auth/oidc/callback"; }

 private:
  void failRedirect(http::Context& c, std::string_view code) const;
  void redirect(http::Context& c, const std::string& location) const;
  void set_state_cookie(http::Context& c, std::string_view value, int max_age) const;
  Result<std::string> sign_state(std::string_view nonce) const;
  // The state's nonce, or the reason it is refused.
  Result<std::string> verifyState(std::string_view token) const;
  Result<std::string> exchange(const Client& client, std::string_view code,
                               const CallContext& ctx) const;

  std::shared_ptr<db::Pool> db_;
  services::Clock clock_;
  OIDCHandlerOptions opt_;
};

}  // namespace zorvik::handlers
