/*
 * Signs administrators in through an OpenID Connect provider and lets the settings of that sign-in
 * be read, changed and tested. OIDCLogin puts a fresh nonce into a signed state, sets the state as
 * a cookie and redirects to the provider. OIDCCallback compares the returned state with the
 * cookie, exchanges the code, verifies the ID token and its nonce, applies the allowlist and group
 * rules and resolves the account. It ends in a one-time login token and a redirect to the
 * auto-login page. Both steps load the settings anew, so a change made between them counts for the
 * callback.
 */
#include "handlers/auth/oidc_handler.h"

#include <algorithm>
#include <boost/describe.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <optional>

#include "base/text.h"
#include "crypto/base64url.h"
#include "crypto/password.h"
#include "crypto/random.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/auth/login_tokens.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/auth.h"

namespace zorvik::handlers {

struct oidcStatusAnswer {
  bool enabled = false;
  std::string button_label;
};
BOOST_DESCRIBE_STRUCT(oidcStatusAnswer, (), (enabled, button_label))

struct oidcConfigAnswer {
  bool enabled = false;
  std::string issuer_url;
  std::string client_id;
  // Tells whether a secret is stored; neither its text nor its encrypted form is put into the
  // answer.
  bool client_secret_set = false;
  std::string scopes;
  std::string button_label;
  std::string allowed_domains;
  std::string allowed_emails;
  std::string groups_claim;
  std::string required_group;
  bool auto_create = false;
  // Taken from redirect_uri() and not from the settings row. The same value goes into the
  // authorization URL and the code exchange, where the provider expects the two to agree.
  std::string redirect_uri;
};
BOOST_DESCRIBE_STRUCT(oidcConfigAnswer, (),
                      (enabled, issuer_url, client_id, client_secret_set, scopes, button_label,
                       allowed_domains, allowed_emails, groups_claim, required_group, auto_create,
                       redirect_uri))

struct oidcUpdateRequest {
  bool enabled = false;
  std::string issuer_url;
  std::string client_id;
  // Absent keeps the stored secret, so the form can be saved without typing it again; an empty
  // string clears it, and other text is encrypted and replaces it.
  std::optional<std::string> client_secret;
  std::string scopes;
  std::string button_label;
  std::string allowed_domains;
  std::string allowed_emails;
  std::string groups_claim;
  std::string required_group;
  bool auto_create = false;
};
BOOST_DESCRIBE_STRUCT(oidcUpdateRequest, (),
                      (enabled, issuer_url, client_id, client_secret, scopes, button_label,
                       allowed_domains, allowed_emails, groups_claim, required_group, auto_create))

struct oidcEnabledAnswer {
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(oidcEnabledAnswer, (), (enabled))

struct oidcTestAnswer {
  bool ok = false;
  std::string auth_endpoint;
  std::string token_endpoint;
};
BOOST_DESCRIBE_STRUCT(oidcTestAnswer, (), (ok, auth_endpoint, token_endpoint))

struct oidcTestFailed {
  bool ok = false;
};
BOOST_DESCRIBE_STRUCT(oidcTestFailed, (), (ok))

struct oidcStateClaims {
  // Seconds since the Unix epoch, as in other JWTs; sign_state sets exp to iat + 600.
  int64_t exp = 0;
  int64_t iat = 0;
  std::string nonce;
  // Holds kStatePurpose, which verifyState demands; without it another token signed with
  // jwt_secret could pass as a state.
  std::string purpose;
};
BOOST_DESCRIBE_STRUCT(oidcStateClaims, (), (exp, iat, nonce, purpose))

namespace {

namespace bj = boost::json;

constexpr std::string_view kDefaultScopes = "openid email profile";
constexpr std::string_view kDefaultGroupsClaim = "groups";
constexpr std::string_view kStatePurpose = "oidc_state";
// Browsers match a cookie by name and path when it is replaced or removed, so setting and clearing
// must both use this path. It has to cover the callback route, or the state would not come back.
constexpr std::string_view kCookiePath = "/api/v1/auth/oidc";
// Used for the exp claim and for the cookie's Max-Age, so the signed state and the cookie that
// carries it run out together.
constexpr int kStateSeconds = 600;
// In the callback one context with this limit is shared by discovery, the code exchange and the
// key fetch; it is not granted to each of them anew.
constexpr auto kFlowDeadline = std::chrono::seconds(15);
constexpr auto kTestDeadline = std::chrono::seconds(12);

constexpr Answer kDemoNotFound{404, "not_found", "Not found"};
constexpr Answer kIncomplete{400, "incomplete",
                             "Issuer-URL und Client-ID sind erforderlich, um SSO zu aktivieren"};
constexpr Answer kInsecureIssuer{400, "insecure_issuer", "Issuer-URL muss HTTPS verwenden"};
constexpr Answer kNoSecret{400, "no_secret",
                           "Client-Secret ist erforderlich, um SSO zu aktivieren"};
constexpr Answer kUnrestricted{
    400, "oidc_autocreate_unrestricted",
    "Automatisches Anlegen braucht eine Freigabeliste oder eine Pflichtgruppe"};
constexpr Answer kEncryptFailed{500, "encrypt_failed",
                                "Client-Secret konnte nicht verschlüsselt werden"};
constexpr Answer kSaveFailed{500, "save_failed", "Einstellungen konnten nicht gespeichert werden"};
constexpr Answer kNoIssuer{400, "no_issuer", "Keine Issuer-URL konfiguriert"};

std::string_view trim_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

std::string trimmed(std::string_view s) { return std::string(text::trim_space(s)); }

// The first value of a cookie of the request; empty when absent.
std::string cookie(const http::Context& c, std::string_view name) {
  // Takes one pair per round, up to the next semicolon; the last pair has none and empties rest,
  // which ends the loop. Pairs without "=" are skipped, and names are compared with case.
  for (std::string_view rest = c.header("Cookie"); !rest.empty();) {
    const size_t semi = rest.find(';');
    std::string_view pair = text::trim_space(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      std::string_view v = pair.substr(eq + 1);
      // The size check keeps a value that is a single quote character from being taken for a
      // quoted one, where size minus 2 would wrap around.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return {};
}

const bj::value* member(const bj::object& o, std::string_view key) { return o.if_contains(key); }

}  // namespace

// --- plain functions ---------------------------------------------------------

std::vector<std::string> parseScopes(std::string_view scopes) {
  // Blank settings ask for the three usual scopes. A text of commas alone is not blank here: it
  // yields no fields below and ends as just "openid".
  if (text::trim_space(scopes).empty()) return {"openid", "email", "profile"};
  std::string spaced(scopes);
  for (char& ch : spaced)
    if (ch == ',') ch = ' ';
  std::vector<std::string> out;
  bool openid = false;
  for (std::string_view f : text::fields(spaced)) {
    openid |= f == "openid";
    out.emplace_back(f);
  }
  // A provider treats the request as OpenID Connect only with this scope, so it is put in front
  // when missing: "email,profile" becomes openid, email, profile. If it is already listed, the
  // given order stays.
  if (!openid) out.insert(out.begin(), "openid");
  return out;
}

std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  // i runs one past the last character so that the final entry is closed like the others. For "a,
  // b" the cuts are at 1, 2 and 4: they give "a", an empty piece that is dropped, and "b".
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size() && list[i] != ',' && list[i] != ' ' && list[i] != '\n' && list[i] != '\t')
      continue;
    if (const auto e = text::trim_space(list.substr(start, i - start)); !e.empty())
      out.emplace_back(e);
    start = i + 1;
  }
  return out;
}

// Tells whether the address may sign in. The two lists add up: a match in either is enough. With
// no entries in both everyone passes, but as soon as one list has an entry, an address that
// matches nothing is refused.
bool emailAllowed(std::string_view email, const models::OIDCConfig& cfg) {
  const auto emails = splitList(cfg.allowed_emails);
  const auto domains = splitList(cfg.allowed_domains);
  if (emails.empty() && domains.empty()) return true;
  for (const auto& e : emails)
    if (text::iequals_ascii(e, email)) return true;
  // The last "@" is the separator, since a quoted local part may contain one itself. An address
  // without any can still match the address list above, but no domain.
  const size_t at = email.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view domain = email.substr(at + 1);
  for (std::string_view d : domains) {
    // Entries may be written with or without the leading "@". The rest must equal the whole
    // domain, so "corp.test" does not admit "eu.corp.test".
    if (d.starts_with('@')) d.remove_prefix(1);
    if (text::iequals_ascii(d, domain)) return true;
  }
  return false;
}

// Reads the one settings row, whose id is fixed at 1. When the lookup yields none, the defaults
// are inserted and returned; a failed insert does not stop the caller, which goes on with the same
// defaults.
models::OIDCConfig loadOIDC(db::Executor& db) {
  if (auto row = db::find<models::OIDCConfig>(db, uint64_t(1))) return *row;
  models::OIDCConfig def{.id = 1,
                         .scopes = std::string(kDefaultScopes),
                         .groups_claim = std::string(kDefaultGroupsClaim)};
  best_effort("loadOIDC", db::insert(db, def), "loadOIDC: db::insert failed");
  return def;
}

// Finds the administrator for an address, or creates one if auto_create allows it. An existing
// account must have the admin role and be active; it is neither promoted nor reactivated. The
// error kind matters to OIDCCallback: kInvalid becomes "sso_unverified", while the other failures
// become "sso_forbidden".
Result<models::User> resolveAdminUser(db::Executor& db, std::string_view email, bool auto_create,
                                      bool email_verified_true) {
  auto user = db::first(db, db::Query<models::User>().where_eq(&models::User::email, email));
  if (user) {
    if (user->role != "admin")
      return fail("account " + text::quote(email) + " is not an admin", ErrorKind::kForbidden);
    if (!user->active)
      return fail("account " + text::quote(email) + " is inactive", ErrorKind::kForbidden);
    return user;
  }
  // Only a lookup that found nothing may go on to creation. After a database failure the account
  // might well exist, so the error is returned.
  if (!db::is_not_found(user.error())) return fail(user.error());
  if (!auto_create)
    return fail("no admin account for " + text::quote(email) + " and auto-create is off",
                ErrorKind::kForbidden);
  // Creating an administrator on the provider's word needs the provider to
  // vouch for the address; "true" as text or an absent claim is not that.
  if (!email_verified_true)
    return fail("email " + text::quote(email) + " is not verified", ErrorKind::kInvalid);
  // The account needs a password hash, but the text behind it is neither returned nor logged, so
  // nobody can sign in with that password. An empty text means the random source failed and must
  // not be hashed.
  const std::string secret = crypto::RandomHex(32);
  if (secret.empty()) return fail("random source failed");
  auto hash = crypto::HashPassword(secret, 10);
  if (!hash) return fail(hash.error());
  models::User u{.email = std::string(email),
                 .password = *hash,
                 .role = "admin",
                 .active = true,
                 .language = "de"};
  if (auto st = db::insert(db, u, {.as_given = {&models::User::active}}); !st)
    return fail(st.error());
  log::info("oidc: JIT-provisioned admin", {{"email", std::string(email)}, {"user_id", u.id}});
  return u;
}

// --- provider ------------------------------------------------------------------

std::string OIDCHandler::base() const { return std::string(trim_slashes(opt_.panel_base_url)); }

// Fetches and parses the provider's metadata. The issuer without trailing slashes serves both to
// build the address and as the value given to parse_discovery, so the setting may be entered with
// or without a slash at the end.
Result<oidc::ProviderMetadata> OIDCHandler::discover(std::string_view issuer,
                                                     const CallContext& ctx) const {
  const std::string iss(trim_slashes(issuer));
  auto r = oidc::get(iss + "/.well-known/openid-configuration", ctx, opt_.http);
  if (!r) return fail(r.error());
  if (r->status != 200) return fail(std::to_string(r->status) + ": " + text::CutUTF8(r->body, 512));
  return oidc::parse_discovery(r->body, iss);
}

// Gathers what a sign-in needs from the settings and the provider. The secret is decrypted before
// discovery, so an unusable key fails without a network request. Nothing is cached here: both the
// login and the callback run discovery.
Result<OIDCHandler::Client> OIDCHandler::oauthConfig(const models::OIDCConfig& cfg,
                                                     const CallContext& ctx) const {
  if (cfg.issuer_url.empty() || cfg.client_id.empty()) return fail("oidc not configured");
  Client client{.client_id = cfg.client_id,
                .redirect_uri = redirect_uri(),
                .scopes = parseScopes(cfg.scopes)};
  if (!cfg.client_secret_enc.empty()) {
    auto secret = crypto::Decrypt(opt_.enc_key, cfg.client_secret_enc);
    if (!secret) return fail(secret.error().wrap("decrypt client secret"));
    client.client_secret = std::move(*secret);
  }
  auto provider = discover(cfg.issuer_url, ctx);
  if (!provider) return fail(provider.error().wrap("oidc discovery"));
  client.provider = std::move(*provider);
  return client;
}

// Trades the authorization code for the token endpoint's answer and returns its body unparsed. The
// client authenticates by HTTP Basic, by form fields, or by the second after the first has failed,
// depending on what the provider lists.
Result<std::string> OIDCHandler::exchange(const Client& client, std::string_view code,
                                          const CallContext& ctx) const {
  const oidc::Form grant{{"grant_type", "authorization_code"},
                         {"code", std::string(code)},
                         {"redirect_uri", client.redirect_uri}};
  const auto& methods = client.provider.token_endpoint_auth_methods_supported;
  auto listed = [&](std::string_view m) {
    return std::find(methods.begin(), methods.end(), m) != methods.end();
  };
  // An empty list allows both methods, Basic first. A list of just client_secret_post skips Basic,
  // and a list of just client_secret_basic rules out the form. A list with neither still gets the
  // form attempt, through !basic.
  const bool basic = methods.empty() || listed("client_secret_basic");
  const bool post = methods.empty() || listed("client_secret_post") || !basic;
  auto answer_of = [&](Result<oidc::HttpAnswer> r) -> Result<std::string> {
    if (!r) return fail(r.error());
    if (r->status < 200 || r->status > 299)
      return fail("oauth2: cannot fetch token: " + std::to_string(r->status) + ": " +
                  text::CutUTF8(r->body, 512));
    return std::move(r->body);
  };
  // Starts as a failure so that the form attempt below also runs when Basic was skipped. This text
  // is returned only if Basic was skipped and ctx was already done.
  Result<std::string> got = fail("oauth2: no client authentication method");
  if (basic) {
    got = answer_of(oidc::post_form(client.provider.token_endpoint, grant, client.client_id,
                                    client.client_secret, ctx, opt_.http));
  }
  // Any failure of Basic leads here, a transport error as well as a refusal. The second result
  // replaces the first, so the error of the Basic attempt is lost when both fail.
  if (!got && post && !ctx.done()) {
    // The credentials go into a copy of the grant, and the empty user and password arguments take
    // the place of the Basic credentials.
    oidc::Form with_secret = grant;
    with_secret.emplace_back("client_id", client.client_id);
    with_secret.emplace_back("client_secret", client.client_secret);
    got = answer_of(
        oidc::post_form(client.provider.token_endpoint, with_secret, "", "", ctx, opt_.http));
  }
  return got;
}

// --- state -----------------------------------------------------------------------

Result<std::string> OIDCHandler::sign_state(std::string_view nonce) const {
  // Read once, so that exp and iat differ by exactly kStateSeconds.
  const int64_t now = clock_.now().unix_seconds();
  return middleware::SignPayload(
      json::encode(oidcStateClaims{.exp = now + kStateSeconds,
                                   .iat = now,
                                   .nonce = std::string(nonce),
                                   .purpose = std::string(kStatePurpose)}),
      opt_.jwt_secret);
}

// Returns the nonce of a state made by sign_state. ParseToken checks the token against the secret
// and the clock first; the purpose and the nonce are looked at only after that, so nothing is
// taken from an unverified payload.
Result<std::string> OIDCHandler::verifyState(std::string_view token) const {
  auto claims = middleware::ParseToken(token, opt_.jwt_secret, clock_.now());
  if (!claims) return fail("invalid state: " + claims.error().text);
  if (claims->purpose != kStatePurpose) return fail("wrong purpose");
  // The nonce is no member of Claims: read it from the verified payload.
  const size_t d1 = token.find('.'), d2 = token.rfind('.');
  // The payload lies between the first and the last dot: in "aa.bbb.cc" the dots are at 2 and 6,
  // so 3 characters are taken from position 3.
  auto payload = crypto::DecodeBase64URL(token.substr(d1 + 1, d2 - d1 - 1));
  boost::system::error_code ec;
  const bj::value v =
      payload ? bj::parse(std::string_view(reinterpret_cast<const char*>(payload->data()),
                                           payload->size()),
                          ec)
              : bj::value();
  // A payload that could not be decoded left v null, which is no object, so it ends in the same
  // "empty nonce" error as malformed JSON or a missing member.
  const bj::value* nonce = !ec && v.is_object() ? member(v.as_object(), "nonce") : nullptr;
  if (!nonce || !nonce->is_string() || nonce->as_string().empty()) return fail("empty nonce");
  return std::string(nonce->as_string());
}

// Sets the state cookie, or removes it when called with an empty value and a max_age of 0.
// HttpOnly keeps it from page scripts. The value is written unescaped, which suits a token of
// base64url parts and dots.
void OIDCHandler::set_state_cookie(http::Context& c, std::string_view value, int max_age) const {
  std::string v(kOIDCStateCookie);
  v += '=';
  v += value;
  v += "; Path=";
  v += kCookiePath;
  v += "; Max-Age=" + std::to_string(max_age) + "; HttpOnly";
  // Browsers refuse a Secure cookie from a plain HTTP origin, so the attribute depends on the
  // scheme of the panel's own base URL.
  if (text::starts_with_ci(opt_.panel_base_url, "https")) v += "; Secure";
  // The provider sends the browser back by a top-level navigation from another site. Lax lets the
  // cookie travel with that GET; Strict would hold it back and the callback would find no state.
  v += "; SameSite=Lax";
  c.add_header("Set-Cookie", v);
}

void OIDCHandler::redirect(http::Context& c, const std::string& location) const {
  c.set_header("Location", location);
  c.data(302, "text/html; charset=utf-8", "");
}

// Sends the browser to the login page with a short reason. The code is appended without encoding,
// so it must consist of characters that are valid in a query, as the fixed names used here do.
// Details belong in the log, not in the address.
void OIDCHandler::failRedirect(http::Context& c, std::string_view code) const {
  redirect(c, base() + "/login?sso_error=" + std::string(code));
}

// --- sign-in routes ------------------------------------------------------------

void OIDCHandler::OIDCStatus(http::Context& c) {
  // The stored flag alone is not enough: the sign-in is reported as enabled only outside demo mode
  // and with both issuer and client ID present. This does not contact the provider, so an
  // unreachable one still shows as enabled.
  const models::OIDCConfig cfg = loadOIDC(*db_);
  c.ok(oidcStatusAnswer{
      .enabled =
          cfg.enabled && !opt_.demo_mode && !cfg.issuer_url.empty() && !cfg.client_id.empty(),
      .button_label = cfg.button_label.empty() ? "Single Sign-On" : cfg.button_label});
}

// Begins a sign-in. Failures after the demo check go back to the login page as a redirect, because
// the browser itself navigates here and would otherwise show a bare JSON error.
void OIDCHandler::OIDCLogin(http::Context& c) {
  if (opt_.demo_mode) return answer(c, kDemoNotFound);
  const models::OIDCConfig cfg = loadOIDC(*db_);
  if (!cfg.enabled) return failRedirect(c, "sso_disabled");
  auto client = oauthConfig(cfg, c.call_context().limited(kFlowDeadline));
  if (!client) {
    log::error("oidc: login config failed", {{"error", client.error()}});
    return failRedirect(c, "sso_unavailable");
  }
  // The nonce travels two ways: inside the signed state, which comes back through the browser, and
  // as a parameter that the provider copies into the ID token. OIDCCallback requires both to be
  // equal.
  const std::string nonce = crypto::RandomHex(24);
  if (nonce.empty()) return failRedirect(c, "sso_unavailable");
  auto state = sign_state(nonce);
  if (!state) return failRedirect(c, "sso_unavailable");

  std::string scope;
  for (const auto& s : client->scopes) scope += (scope.empty() ? "" : " ") + s;
  // The provider's endpoint may already carry a query; then the parameters are joined with "&",
  // since a second "?" would become part of the existing query.
  const std::string& endpoint = client->provider.authorization_endpoint;
  // Keys in sorted order, as authorisation URLs are usually written.
  const std::string url = endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") +
                          oidc::encode_form({{"client_id", client->client_id},
                                             {"nonce", nonce},
                                             {"redirect_uri", client->redirect_uri},
                                             {"response_type", "code"},
                                             {"scope", scope},
                                             {"state", *state}});
  // The cookie gets the very text that is sent as the state parameter, because the callback
  // compares the two character by character.
  set_state_cookie(c, *state, kStateSeconds);
  redirect(c, url);
}

// Completes a sign-in. The checks build on each other: the state ties the request to this browser,
// the verified ID token and its nonce tie the claims to this login, and only then are the claims
// used to choose an account. Each failure redirects to the login page and returns, so no login
// token exists before all checks have passed.
void OIDCHandler::OIDCCallback(http::Context& c) {
  if (opt_.demo_mode) return answer(c, kDemoNotFound);
  const std::string brought = cookie(c, kOIDCStateCookie);
  // A callback can be completed once: the cookie goes whatever follows.
  set_state_cookie(c, "", 0);

  // Handled before the state check, as this branch can do no more than refuse: it writes a log
  // entry and goes back to the login page.
  if (const std::string_view err = c.query("error"); !err.empty()) {
    log::warn("oidc: provider returned error",
              {{"error", err}, {"desc", c.query("error_description")}});
    return failRedirect(c, "sso_denied");
  }
  const std::string_view state = c.query("state");
  // Empty values are refused explicitly; otherwise a request with neither a state nor a cookie
  // would compare equal and pass.
  if (state.empty() || brought.empty() || state != brought) {
    log::warn("oidc: state mismatch");
    return failRedirect(c, "sso_state");
  }
  // Equality with the cookie shows that the same browser is returning; the signature and expiry
  // checked here show that this panel issued the state within the last 600 seconds.
  auto nonce = verifyState(state);
  if (!nonce) {
    log::warn("oidc: invalid state token", {{"error", nonce.error()}});
    return failRedirect(c, "sso_state");
  }
  const models::OIDCConfig cfg = loadOIDC(*db_);
  if (!cfg.enabled) return failRedirect(c, "sso_disabled");
  // Made once and handed on to each provider request below, so that time spent on discovery is
  // missing for the exchange and the keys.
  const CallContext ctx = c.call_context().limited(kFlowDeadline);
  auto client = oauthConfig(cfg, ctx);
  if (!client) {
    log::error("oidc: callback config failed", {{"error", client.error()}});
    return failRedirect(c, "sso_unavailable");
  }
  auto token_body = exchange(*client, c.query("code"), ctx);
  if (!token_body) {
    log::warn("oidc: code exchange failed", {{"error", token_body.error()}});
    return failRedirect(c, "sso_exchange");
  }
  boost::system::error_code ec;
  const bj::value token_answer = bj::parse(*token_body, ec);
  // Points into token_answer, which therefore has to stay alive and unchanged until the
  // verification below has read the token.
  const bj::value* id_token =
      !ec && token_answer.is_object() ? member(token_answer.as_object(), "id_token") : nullptr;
  if (!id_token || !id_token->is_string() || id_token->as_string().empty()) {
    log::warn("oidc: no id_token in response");
    return failRedirect(c, "sso_exchange");
  }

  auto keys = oidc::get(client->provider.jwks_uri, ctx, opt_.http);
  // A placeholder that each of the three branches replaces, so that a failed fetch, a bad status
  // and a rejected token share one log line and one redirect.
  Result<std::string> payload = fail("");
  if (!keys) {
    payload = fail(keys.error().wrap("fetch keys"));
  } else if (keys->status != 200) {
    payload = fail("fetch keys: " + std::to_string(keys->status));
  } else {
    // The accepted algorithms and the issuer come from the discovered metadata and the audience is
    // our client ID, so a token that the same provider issued to another client is refused.
    payload = oidc::verify_id_token(
        std::string_view(id_token->as_string()), keys->body,
        oidc::allowed_algorithms(client->provider.id_token_signing_alg_values_supported),
        client->provider.issuer, client->client_id, clock_.now());
  }
  if (!payload) {
    log::warn("oidc: id_token verification failed", {{"error", payload.error()}});
    return failRedirect(c, "sso_verify");
  }
  const bj::value claims_value = bj::parse(*payload, ec);
  if (ec || !claims_value.is_object()) {
    log::warn("oidc: claims parse failed");
    return failRedirect(c, "sso_verify");
  }
  const bj::object& claims = claims_value.as_object();
  const bj::value* token_nonce = member(claims, "nonce");
  // A validly signed token from another login has a different nonce; without this comparison it
  // could be used to complete this one.
  if (!token_nonce || !token_nonce->is_string() || token_nonce->as_string() != *nonce) {
    log::warn("oidc: nonce mismatch");
    return failRedirect(c, "sso_verify");
  }

  const bj::value* email_claim = member(claims, "email");
  // Lower case gives the account lookup and a newly created row one spelling, whatever the
  // provider sends. A claim that is not a string counts as missing.
  const std::string email = email_claim && email_claim->is_string()
                                ? text::to_lower_ascii(text::trim_space(email_claim->as_string()))
                                : std::string();
  if (email.empty()) {
    log::warn("oidc: no email claim");
    return failRedirect(c, "sso_no_email");
  }
  const bj::value* verified = member(claims, "email_verified");
  const bool verified_true = verified && verified->is_bool() && verified->get_bool();
  // An absent claim, true, and the texts "true" and "1" let the sign-in go on; false, a number or
  // other text stops it. verified_true is narrower and holds for the boolean alone, so the text
  // forms can reach an existing account but cannot create one.
  if (verified && !verified_true &&
      !(verified->is_string() &&
        (verified->as_string() == "true" || verified->as_string() == "1"))) {
    log::warn("oidc: email not verified", {{"email", email}});
    return failRedirect(c, "sso_unverified");
  }
  if (!emailAllowed(email, cfg)) {
    log::warn("oidc: email not on allowlist", {{"email", email}});
    return failRedirect(c, "sso_forbidden");
  }
  // An empty setting demands no group. Otherwise the claim must be an array with a string equal to
  // the required group, compared with case; a claim that is a single string does not count, even
  // with the right name.
  if (!cfg.required_group.empty()) {
    const bj::value* groups =
        member(claims, cfg.groups_claim.empty() ? kDefaultGroupsClaim : cfg.groups_claim);
    bool in_group = false;
    if (groups && groups->is_array())
      for (const auto& g : groups->as_array())
        in_group |= g.is_string() && g.as_string() == cfg.required_group;
    if (!in_group) {
      log::warn("oidc: required group missing", {{"email", email}, {"group", cfg.required_group}});
      return failRedirect(c, "sso_forbidden");
    }
  }
  auto admin = resolveAdminUser(*db_, email, cfg.auto_create, verified_true);
  if (!admin) {
    // The one refusal here that concerns the address and not the account, so the user is told to
    // have it verified and not that access is forbidden.
    if (admin.error().is(ErrorKind::kInvalid)) {
      log::warn("oidc: email not verified", {{"email", email}});
      return failRedirect(c, "sso_unverified");
    }
    log::warn("oidc: user resolution failed", {{"email", email}, {"error", admin.error()}});
    return failRedirect(c, "sso_forbidden");
  }

  const std::string login = new_login_token_text();
  // An empty text means the random source failed. It must not be stored, or the row would hold the
  // digest of the empty string. The account is both the user and the creator of the token, as the
  // administrator signs in on their own behalf.
  auto row = login.empty() ? Result<models::LoginToken>(fail("random source failed"))
                           : store_login_token(*db_, login, admin->id, admin->id, clock_.now());
  if (!row) {
    log::error("oidc: mint login token failed", {{"error", row.error()}, {"user_id", admin->id}});
    return failRedirect(c, "sso_unavailable");
  }
  // Set before LogAction, which is handed only the context and the target of the action; the
  // acting user has to be found in the context.
  c.set(kAuditUserIDKey, admin->id);
  c.set(kAuditUserEmailKey, admin->email);
  c.set(kAuditUserRoleKey, admin->role);
  LogAction(*db_, c, "oidc_login", "user", admin->id, admin->email, "");
  log::info("oidc: login authorized", {{"user_id", admin->id}, {"email", admin->email}});
  redirect(c, auto_login_url(opt_.panel_base_url, login));
}

// --- configuration routes --------------------------------------------------------

void OIDCHandler::GetOIDCConfig(http::Context& c) {
  const models::OIDCConfig cfg = loadOIDC(*db_);
  c.ok(oidcConfigAnswer{.enabled = cfg.enabled,
                        .issuer_url = cfg.issuer_url,
                        .client_id = cfg.client_id,
                        .client_secret_set = !cfg.client_secret_enc.empty(),
                        .scopes = cfg.scopes,
                        .button_label = cfg.button_label,
                        .allowed_domains = cfg.allowed_domains,
                        .allowed_emails = cfg.allowed_emails,
                        .groups_claim = cfg.groups_claim,
                        .required_group = cfg.required_group,
                        .auto_create = cfg.auto_create,
                        .redirect_uri = redirect_uri()});
}

// Validates and replaces the settings. The checks apply only when the sign-in is to be enabled, so
// an incomplete draft can be saved while it is off. Fields missing from the request take their
// defaults and overwrite the stored values; the client secret is the exception.
void OIDCHandler::UpdateOIDCConfig(http::Context& c) {
  oidcUpdateRequest in;
  if (!bindInto(c, in, {.message = "Ungültige Anfrage"})) return;
  in.issuer_url = trimmed(in.issuer_url);
  in.client_id = trimmed(in.client_id);
  // Loaded although nearly all fields are overwritten: the stored secret decides the check below
  // and must survive a request that does not mention it.
  models::OIDCConfig cfg = loadOIDC(*db_);
  if (in.enabled) {
    if (in.issuer_url.empty() || in.client_id.empty()) return answer(c, kIncomplete);
    if (!text::starts_with_ci(in.issuer_url, "https://")) return answer(c, kInsecureIssuer);
    if (cfg.client_secret_enc.empty() && (!in.client_secret || in.client_secret->empty()))
      return answer(c, kNoSecret);
    // Auto-create with nothing to restrict it would make every account at
    // the provider an administrator of the panel.
    if (in.auto_create && text::trim_space(in.allowed_emails).empty() &&
        text::trim_space(in.allowed_domains).empty() && text::trim_space(in.required_group).empty())
      return answer(c, kUnrestricted);
  }
  cfg.id = 1;
  cfg.enabled = in.enabled;
  cfg.issuer_url = in.issuer_url;
  cfg.client_id = in.client_id;
  cfg.scopes = trimmed(in.scopes);
  // Blank scopes and a blank groups claim are stored as their defaults. A blank button label is
  // kept as it is, because OIDCStatus supplies the text when answering.
  if (cfg.scopes.empty()) cfg.scopes = kDefaultScopes;
  cfg.button_label = trimmed(in.button_label);
  cfg.allowed_domains = trimmed(in.allowed_domains);
  cfg.allowed_emails = trimmed(in.allowed_emails);
  cfg.groups_claim = trimmed(in.groups_claim);
  if (cfg.groups_claim.empty()) cfg.groups_claim = kDefaultGroupsClaim;
  cfg.required_group = trimmed(in.required_group);
  cfg.auto_create = in.auto_create;
  if (in.client_secret) {
    if (in.client_secret->empty()) {
      cfg.client_secret_enc.clear();
    } else {
      // Encrypted before anything is saved: if this fails the handler returns, and the stored row
      // keeps all its old values, not just the old secret.
      auto enc = crypto::Encrypt(opt_.enc_key, *in.client_secret);
      if (!enc)
        return answer_error(c, enc.error(),
                            {.log = "oidc: encrypt client secret failed", .internal = kEncryptFailed});
      cfg.client_secret_enc = std::move(*enc);
    }
  }
  // Every column as given: an upsert would keep a stored true where false
  // (the column default) is sent.
  if (auto st = db::save(*db_, cfg); !st)
    return answer_error(c, st.error(), {.log = "oidc: save config failed", .internal = kSaveFailed});
  // Written after the save succeeded, so a rejected change leaves no entry. It records the on or
  // off state and none of the other values.
  LogAction(*db_, c, "oidc_config_update", "oidc", cfg.id, "",
            cfg.enabled ? "enabled=true" : "enabled=false");
  c.ok(oidcEnabledAnswer{.enabled = cfg.enabled});
}

// Tests the stored settings, not unsaved form input, and works while the sign-in is disabled. It
// covers discovery alone: the client ID and secret are not tried, so a success does not show that
// the provider accepts them.
void OIDCHandler::TestOIDCConfig(http::Context& c) {
  const models::OIDCConfig cfg = loadOIDC(*db_);
  if (cfg.issuer_url.empty()) return answer(c, kNoIssuer);
  auto provider = discover(cfg.issuer_url, c.call_context().limited(kTestDeadline));
  if (!provider) {
    // The one failure whose answer carries data besides the error.
    std::string body = "{\"data\":" + json::encode(oidcTestFailed{}) + ",\"error\":";
    // The message can contain part of the provider's reply, up to the cut made in discover, so it
    // has to be escaped as a JSON string before it joins the hand-built body.
    json::append_quoted(body, provider.error().message());
    body += ",\"message\":\"OIDC-Discovery fehlgeschlagen\"}";
    c.data(502, http::kContentTypeJson, body);
    return;
  }
  c.respond(200,
            oidcTestAnswer{.ok = true,
                           .auth_endpoint = provider->authorization_endpoint,
                           .token_endpoint = provider->token_endpoint},
            "Verbindung erfolgreich");
}

}  // namespace zorvik::handlers
