// ID token checks on keys made here: every supported algorithm verifies
// under its key and fails under another, the allowed list and the claims
// are enforced, and the discovery issuer must match.
#include "handlers/auth/oidc_verify.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <boost/json.hpp>
#include <memory>

#include "support/identity.h"

namespace zorvik::testing {
namespace {

namespace bj = boost::json;
using handlers::oidc::verify_id_token;

// Lets unique_ptr release OpenSSL keys. Key can be moved but not copied, and so can a Signer that
// holds one.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Reads one public number of the key as base64url. Without pad it has its shortest form, as RSA's
// n and e need. With pad it is filled with leading zeros: a P-256 coordinate that happens to start
// with a zero byte still gives 32 bytes. OpenSSL allocates the number, so it is freed here.
std::string bn_param(EVP_PKEY* key, const char* name, size_t pad = 0) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string out(pad ? pad : size_t(BN_num_bytes(bn)), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), int(out.size()));
  BN_free(bn);
  return base64url(out);
}

struct Signer {
  std::string alg;
  Key key;
  const EVP_MD* md;
  // Zero marks an RSA key. Otherwise it is 32 for P-256 or 48 for P-384, and it decides both the
  // form of the JWK and the conversion of the signature.
  size_t ec_part = 0;  // EC: bytes of r and s

  bj::object jwk(std::string kid) const {
    if (ec_part)
      return {{"kty", "EC"},
              {"kid", kid},
              {"crv", ec_part == 32 ? "P-256" : "P-384"},
              {"x", bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, ec_part)},
              {"y", bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, ec_part)}};
    return {{"kty", "RSA"},
            {"kid", kid},
            {"n", bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N)},
            {"e", bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E)}};
  }

  // The signature covers the two encoded parts with the dot between them, so the same string is
  // signed and then sent.
  std::string sign(const bj::object& claims, std::string kid = "k1") const {
    const std::string input = base64url(bj::serialize(bj::object{{"alg", alg}, {"kid", kid}})) +
                              "." + base64url(bj::serialize(claims));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // This context belongs to ctx and goes with it, so it is not freed separately.
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(ctx, &pctx, md, nullptr, key.get());
    // RS* tokens use the default RSA padding; PS256 needs PSS with a salt as long as the digest,
    // 32 bytes for SHA-256. It has to be set after the init call that supplies pctx and before
    // signing.
    if (alg == "PS256") {
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    size_t len = 0;
    // The first call gives the largest possible size, the second writes the signature and sets its
    // true length. A DER-coded ECDSA signature is often shorter, hence the resize afterwards.
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    if (ec_part) {  // DER → r ‖ s
      // d2i moves the pointer it is given, so it works on a copy. r and s are then written at
      // fixed width, 64 bytes together for ES256 and 96 for ES384. Both still belong to es, which
      // is freed after the copy.
      const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
      ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, long(sig.size()));
      std::string raw(2 * ec_part, '\0');
      BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()),
                   int(ec_part));
      BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data() + ec_part),
                   int(ec_part));
      ECDSA_SIG_free(es);
      sig = raw;
    }
    return input + "." + base64url(sig);
  }
};

Signer rsa(std::string alg, const EVP_MD* md) {
  return {std::move(alg), Key(EVP_RSA_gen(2048)), md};
}
// part has to fit the curve: 32 for P-256, 48 for P-384.
Signer ec(std::string alg, const char* curve, const EVP_MD* md, size_t part) {
  return {std::move(alg), Key(EVP_EC_gen(curve)), md, part};
}

std::string jwks(std::initializer_list<bj::object> keys) {
  bj::array a;
  for (const auto& k : keys) a.emplace_back(k);
  return bj::serialize(bj::object{{"keys", a}});
}

constexpr std::string_view kIssuer = "https://idp.test";
constexpr std::string_view kClient = "panel";
const std::vector<std::string> kAll = {"RS256", "RS384", "RS512", "PS256", "ES256", "ES384"};

// The clock is read on each call, and a negative offset gives a token that has already expired.
// verify_id_token is not handed a nonce to compare, so that check is left to the sign-in tests.
bj::object claims(int64_t exp_in = 300) {
  const int64_t now = Time::now().unix_seconds();
  return {{"iss", kIssuer}, {"aud", kClient}, {"exp", now + exp_in}, {"nonce", "n"}};
}

TEST(OIDCVerify, EachAlgorithmUnderItsOwnKeyOnly) {
  std::vector<Signer> signers;
  signers.push_back(rsa("RS256", EVP_sha256()));
  signers.push_back(rsa("RS384", EVP_sha384()));
  signers.push_back(rsa("RS512", EVP_sha512()));
  signers.push_back(rsa("PS256", EVP_sha256()));
  signers.push_back(ec("ES256", "P-256", EVP_sha256(), 32));
  signers.push_back(ec("ES384", "P-384", EVP_sha384(), 48));
  // A second RSA key, published below under the kid that the tokens name.
  const Signer stranger = rsa("RS256", EVP_sha256());
  for (const auto& s : signers) {
    const std::string token = s.sign(claims());
    auto ok = verify_id_token(token, jwks({s.jwk("k1")}), kAll, kIssuer, kClient, Time::now());
    EXPECT_TRUE(ok) << s.alg << ": " << (ok ? "" : ok.error().message());
    // Only the announced algorithms, RS256 always among them.
    EXPECT_EQ(
        bool(verify_id_token(token, jwks({s.jwk("k1")}), {"RS256"}, kIssuer, kClient, Time::now())),
        s.alg == "RS256")
        << s.alg;
    // The key named by kid decides; another key of the set does not help.
    EXPECT_FALSE(verify_id_token(token, jwks({stranger.jwk("k1"), s.jwk("k2")}), kAll, kIssuer,
                                 kClient, Time::now()))
        << s.alg;
  }
  // HS256 and none are dropped even when announced, and RS256 comes first whatever its place in
  // the list.
  EXPECT_EQ(handlers::oidc::allowed_algorithms({"HS256", "none", "ES256", "RS256"}),
            (std::vector<std::string>{"RS256", "ES256"}));
}

TEST(OIDCVerify, ClaimsAndForms) {
  const Signer s = rsa("RS256", EVP_sha256());
  const std::string keys = jwks({s.jwk("k1")});
  // Changes one claim and signs again, so the signature is valid and the result depends on that
  // claim alone.
  auto with = [&](std::string_view key, bj::value v) {
    bj::object c = claims();
    c[key] = std::move(v);
    return s.sign(c);
  };
  const std::string good = s.sign(claims());
  // Header and signature come from the good token, with a newly encoded payload between them. Its
  // claims are all acceptable and just expire later, so the signature is what must fail.
  const std::string tampered = good.substr(0, good.find('.') + 1) +
                               base64url(bj::serialize(claims(9999))) +
                               good.substr(good.rfind('.'));
  // The issuer has to match to the character: a slash at the end is enough to refuse it. An expiry
  // one second in the past fails too. The "none" token ends in a dot and so has its three parts,
  // the last one empty; it falls on its algorithm and not on its shape.
  const struct {
    std::string name, token;
    bool ok;
  } cases[] = {
      {"good", good, true},
      {"audience in a list", with("aud", bj::array{"other", kClient}), true},
      {"other audience", with("aud", "other"), false},
      {"other issuer", with("iss", "https://idp.test/"), false},
      {"expired", s.sign(claims(-1)), false},
      {"payload changed", tampered, false},
      {"two parts", good.substr(0, good.rfind('.')), false},
      {"none", base64url(R"({"alg":"none"})") + "." + base64url(bj::serialize(claims())) + ".",
       false},
      {"HS256", sign_jwt(R"({"alg":"HS256","kid":"k1"})", bj::serialize(claims()), "panel-secret"),
       false},
  };
  for (const auto& c : cases) {
    auto r = verify_id_token(c.token, keys, kAll, kIssuer, kClient, Time::now());
    EXPECT_EQ(bool(r), c.ok) << c.name << ": " << (r ? "" : r.error().message());
  }
}

TEST(OIDCVerify, DiscoveryIssuerMustMatchExactly) {
  const std::string doc =
      R"({"issuer":"https://idp.test","authorization_endpoint":"https://idp.test/a",
    "token_endpoint":"https://idp.test/t","jwks_uri":"https://idp.test/k"})";
  EXPECT_TRUE(handlers::oidc::parse_discovery(doc, "https://idp.test"));
  auto wrong = handlers::oidc::parse_discovery(doc, "https://idp.test/realm");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("issuer did not match"), std::string::npos);
  // The issuer matches here, but the endpoints are missing, so the document is still refused.
  EXPECT_FALSE(
      handlers::oidc::parse_discovery(R"({"issuer":"https://idp.test"})", "https://idp.test"));
  EXPECT_FALSE(handlers::oidc::parse_discovery("not json", "https://idp.test"));
}

}  // namespace
}  // namespace zorvik::testing
