/*
 * Parses a provider's discovery document and decides whether an ID token may be believed.
 * verify_id_token splits the token, picks a row of kAlgs by the header's "alg", and has
 * verify_signature try the provider's keys, each rebuilt from its JWK as an OpenSSL key. The
 * claims are decoded only after a key has verified the signature. The functions share nothing but
 * the constant table, and failures come back as error results.
 */
#include "handlers/auth/oidc_verify.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <memory>

#include "crypto/base64url.h"

namespace zorvik::handlers::oidc {

namespace {

namespace bj = boost::json;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Uses the error_code overload, so malformed text from the provider or the token ends as a failed
// Result and not as an exception.
Result<bj::value> parse_json(std::string_view text, std::string_view what) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec) return fail(std::string(what) + ": " + ec.message());
  return v;
}

// A missing member and one of another type both read as "", so callers need a single test for
// absence.
std::string str(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Entries that are not strings are skipped: ["RS256", 5] gives just RS256. A missing list is an
// empty one.
std::vector<std::string> strings(const bj::object& o, std::string_view key) {
  std::vector<std::string> out;
  const auto* v = o.if_contains(key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array())
    if (e.is_string()) out.emplace_back(e.as_string());
  return out;
}

// The string is a container for raw bytes and may hold NULs, so use its size and never treat it as
// C text.
Result<std::string> b64(std::string_view seg, std::string_view what) {
  auto bytes = crypto::DecodeBase64URL(seg);
  if (!bytes) return fail("malformed jwt: " + std::string(what) + ": " + bytes.error().message());
  return std::string(bytes->begin(), bytes->end());
}

struct Alg {
  std::string_view name;
  const EVP_MD* (*md)();
  // Chooses key type and padding: kRSA and kPSS both take RSA keys and differ only in the padding
  // set by verify_with.
  enum Family { kRSA, kPSS, kEC } family;
  std::string_view curve;  // EC only: the JWK "crv"
  size_t part = 0;         // EC only: bytes of r and of s
};

// An algorithm without a row here cannot be used, whatever the provider announces. For the EC
// rows, part is the curve size in bytes: 256 / 8 = 32 and 384 / 8 = 48.
constexpr Alg kAlgs[] = {
    {"RS256", EVP_sha256, Alg::kRSA, "", 0},      {"RS384", EVP_sha384, Alg::kRSA, "", 0},
    {"RS512", EVP_sha512, Alg::kRSA, "", 0},      {"PS256", EVP_sha256, Alg::kPSS, "", 0},
    {"ES256", EVP_sha256, Alg::kEC, "P-256", 32}, {"ES384", EVP_sha384, Alg::kEC, "P-384", 48},
};

const Alg* find_alg(std::string_view name) {
  for (const auto& a : kAlgs)
    if (a.name == name) return &a;
  return nullptr;
}

Result<std::string> b64_field(const bj::object& jwk, std::string_view key) {
  const std::string v = str(jwk, key);
  if (v.empty()) return fail("jwk without " + std::string(key));
  return b64(v, key);
}

// Turns the collected parameters into a public key. The caller keeps ownership of bld and of the
// values pushed into it; the free calls here accept null, so no step needs its own cleanup.
Pkey from_params(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  // A failed call leaves key empty, and an empty key verifies nothing.
  if (params && ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return Pkey(key);
}

// Builds an RSA key from the modulus "n" and the exponent "e", both big-endian bytes in base64url.
// Null when a field is missing or cannot be decoded.
Pkey rsa_key(const bj::object& jwk) {
  auto n = b64_field(jwk, "n");
  auto e = b64_field(jwk, "e");
  if (!n || !e) return nullptr;
  BIGNUM* bn =
      BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), int(n->size()), nullptr);
  BIGNUM* be =
      BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), int(e->size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  Pkey key;
  // The builder stores pointers to bn and be, not copies, so both must live until from_params has
  // converted them.
  if (bn && be && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1)
    key = from_params("RSA", bld);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  return key;
}

// Builds a public key from the coordinates "x" and "y". The curve has to be the one the algorithm
// prescribes, so a P-384 key is refused for ES256.
Pkey ec_key(const bj::object& jwk, const Alg& alg) {
  if (str(jwk, "crv") != alg.curve) return nullptr;
  auto x = b64_field(jwk, "x");
  auto y = b64_field(jwk, "y");
  // Coordinates have a fixed width with leading zeros kept; a 31-byte x for P-256 is refused.
  // Otherwise the joined point below would be split at the wrong place.
  if (!x || !y || x->size() != alg.part || y->size() != alg.part) return nullptr;
  // The byte 4 marks an uncompressed point, x and y in full: 1 + 32 + 32 = 65 bytes for P-256.
  const std::string point = "\x04" + *x + *y;
  const char* group = alg.part == 32 ? "prime256v1" : "secp384r1";
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  Pkey key;
  if (bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ==
          1)
    key = from_params("EC", bld);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

// A JWS ECDSA signature is r ‖ s; OpenSSL verifies the DER form.
std::string ecdsa_der(std::string_view raw, size_t part) {
  // The halves can only be told apart by length: exactly 64 bytes for ES256, 96 for ES384. An
  // empty result means failure.
  if (raw.size() != 2 * part) return {};
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), int(part), nullptr);
  BIGNUM* s =
      BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data() + part), int(part), nullptr);
  std::string out;
  if (sig && r && s && ECDSA_SIG_set0(sig, r, s) == 1) {
    r = s = nullptr;  // owned by sig now
    unsigned char* der = nullptr;
    // With der null, i2d_ECDSA_SIG allocates the buffer itself, hence the OPENSSL_free below.
    const int len = i2d_ECDSA_SIG(sig, &der);
    if (len > 0) out.assign(reinterpret_cast<const char*>(der), size_t(len));
    OPENSSL_free(der);
  }
  // After a successful set0 both are null and these calls do nothing; otherwise they free what sig
  // did not take over.
  BN_free(r);
  BN_free(s);
  ECDSA_SIG_free(sig);
  return out;
}

bool verify_with(EVP_PKEY* key, const Alg& alg, std::string_view input, std::string_view sig) {
  std::string der;
  if (alg.family == Alg::kEC) {
    der = ecdsa_der(sig, alg.part);
    if (der.empty()) return false;
    sig = der;
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Belongs to md and is freed with it, so it gets no free call of its own.
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = md && EVP_DigestVerifyInit(md, &pctx, alg.md(), nullptr, key) == 1;
  // RSA defaults to PKCS #1 v1.5 padding, so PSS must be set before verifying. The salt must be as
  // long as the digest, 32 bytes for PS256.
  if (ok && alg.family == Alg::kPSS)
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  // OpenSSL reports a bad signature as 0 and other errors possibly as negative values, so only 1
  // may count as success.
  ok = ok &&
       EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// Succeeds at the first suitable key that verifies the signature. Unsuitable or broken keys are
// passed over, so one odd entry in the set does not block the others.
Status verify_signature(std::string_view jwks_json, const Alg& alg, std::string_view kid,
                        std::string_view input, std::string_view sig) {
  auto set = parse_json(jwks_json, "oidc: parse jwks");
  if (!set) return fail(set.error());
  const auto* keys = set->is_object() ? set->as_object().if_contains("keys") : nullptr;
  if (!keys || !keys->is_array()) return fail("oidc: jwks without keys");
  for (const auto& k : keys->as_array()) {
    if (!k.is_object()) continue;
    const auto& jwk = k.as_object();
    // A token without "kid" is tried against every remaining key; one with "kid" skips keys that
    // carry another or none.
    if (!kid.empty() && str(jwk, "kid") != kid) continue;
    if (str(jwk, "use") == "enc") continue;
    // "use" and "alg" are optional in a JWK, so they exclude a key only when present and
    // contradictory.
    if (const std::string a = str(jwk, "alg"); !a.empty() && a != alg.name) continue;
    const std::string kty = str(jwk, "kty");
    // The key type follows from the algorithm's family, so an RSA key is never tried for an ES256
    // token.
    Pkey key = alg.family == Alg::kEC ? (kty == "EC" ? ec_key(jwk, alg) : nullptr)
                                      : (kty == "RSA" ? rsa_key(jwk) : nullptr);
    if (key && verify_with(key.get(), alg, input, sig)) return {};
  }
  return fail("failed to verify signature: no key of the provider verifies it");
}

bool has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

Result<ProviderMetadata> parse_discovery(std::string_view body, std::string_view issuer) {
  auto doc = parse_json(body, "failed to decode provider discovery object");
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("failed to decode provider discovery object: not an object");
  const auto& o = doc->as_object();
  ProviderMetadata m{
      .issuer = str(o, "issuer"),
      .authorization_endpoint = str(o, "authorization_endpoint"),
      .token_endpoint = str(o, "token_endpoint"),
      .jwks_uri = str(o, "jwks_uri"),
      .id_token_signing_alg_values_supported = strings(o, "id_token_signing_alg_values_supported"),
      .token_endpoint_auth_methods_supported = strings(o, "token_endpoint_auth_methods_supported")};
  // Compared byte for byte: a trailing "/" on one side only is a mismatch.
  if (m.issuer != issuer)
    return fail("oidc: issuer did not match the issuer returned by provider, expected \"" +
                std::string(issuer) + "\" got \"" + m.issuer + "\"");
  // Only the endpoints are required. A missing algorithm list stays empty, which leaves
  // allowed_algorithms with RS256 alone.
  if (m.authorization_endpoint.empty() || m.token_endpoint.empty() || m.jwks_uri.empty())
    return fail("oidc: discovery document lacks an endpoint");
  return m;
}

// The order is that of the loop, not the provider's: announced ES256, HS256, RS384 gives RS256,
// RS384, ES256.
std::vector<std::string> allowed_algorithms(const std::vector<std::string>& announced) {
  std::vector<std::string> out{"RS256"};
  for (std::string_view a : {"RS384", "RS512", "PS256", "ES256", "ES384"})
    if (has(announced, a)) out.emplace_back(a);
  return out;
}

Result<std::string> verify_id_token(std::string_view token, std::string_view jwks_json,
                                    const std::vector<std::string>& algorithms,
                                    std::string_view issuer, std::string_view client_id, Time now) {
  const size_t d1 = token.find('.');
  // Without a first dot d2 becomes npos too, as npos + 1 would wrap to 0. For "aa.bb.cc" d1 is 2
  // and d2 is 5, so the payload is substr(3, 2).
  const size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return fail("oidc: malformed jwt: expected three parts");
  auto head_text = b64(token.substr(0, d1), "header");
  if (!head_text) return fail(head_text.error());
  auto head = parse_json(*head_text, "oidc: malformed jwt header");
  if (!head) return fail(head.error());
  if (!head->is_object()) return fail("oidc: malformed jwt header: not an object");
  const std::string alg_name = str(head->as_object(), "alg");
  const Alg* alg = find_alg(alg_name);
  // The header is still unverified here, so its "alg" must both have a row in kAlgs and be on the
  // caller's list.
  if (!alg || !has(algorithms, alg_name))
    return fail("oidc: id token signed with unsupported algorithm \"" + alg_name + "\"");
  auto sig = b64(token.substr(d2 + 1), "signature");
  if (!sig) return fail(sig.error());
  // The signature covers the encoded header and payload with the dot between them, so the text
  // goes in as received, not decoded.
  if (auto st = verify_signature(jwks_json, *alg, str(head->as_object(), "kid"),
                                 token.substr(0, d2), *sig);
      !st)
    return fail(st.error());

  auto payload = b64(token.substr(d1 + 1, d2 - d1 - 1), "payload");
  if (!payload) return fail(payload.error());
  auto claims = parse_json(*payload, "oidc: failed to unmarshal claims");
  if (!claims) return fail(claims.error());
  if (!claims->is_object()) return fail("oidc: failed to unmarshal claims: not an object");
  const auto& c = claims->as_object();
  if (const std::string iss = str(c, "iss"); iss != issuer)
    return fail("oidc: id token issued by a different provider, expected \"" + std::string(issuer) +
                "\" got \"" + iss + "\"");
  // "aud" may be one string or an array; a single equal entry is enough, and a missing "aud"
  // fails.
  bool audience = false;
  if (const auto* aud = c.if_contains("aud")) {
    if (aud->is_string()) audience = aud->as_string() == client_id;
    if (aud->is_array())
      for (const auto& a : aud->as_array()) audience |= a.is_string() && a.as_string() == client_id;
  }
  if (!audience) return fail("oidc: expected audience \"" + std::string(client_id) + "\"");
  const auto* exp = c.if_contains("exp");
  if (!exp || !exp->is_number()) return fail("oidc: id token without expiry");
  const double exp_s = exp->to_number<double>();
  // No leeway is given, and fractions are cut off: at now = 1000 an "exp" of 1000.9 counts as 1000
  // and is expired, while 1001 passes.
  if (!(double(now.unix_seconds()) < std::floor(exp_s))) return fail("oidc: token is expired");
  // Claims other than iss, aud and exp, a nonce among them, are not looked at here and remain the
  // caller's to check.
  return std::move(*payload);
}

}  // namespace zorvik::handlers::oidc
