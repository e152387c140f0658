#include "support/oidc_provider.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

#include "http/url.h"
#include "support/identity.h"
#include "support/loopback.h"

namespace zorvik::testing {

namespace {

namespace bj = boost::json;

// A JWK wants the number as big-endian bytes without leading zeros, which BN_bn2bin writes into a
// string of exactly BN_num_bytes. The exponent 65537 is 01 00 01 and becomes "AQAB".
std::string bn_b64(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string bytes(size_t(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(bn);
  return base64url(bytes);
}

std::string sign_rsa(EVP_PKEY* key, std::string_view input, bool pss) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_DigestSignInit(md, &pctx, EVP_sha256(), nullptr, key);
  if (pss) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    // PS256 fixes the salt at the digest's length, 32 bytes; without pss the RSA default, PKCS#1
    // v1.5, stays in force, as RS256 needs.
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  size_t len = 0;
  EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  sig.resize(len);
  EVP_MD_CTX_free(md);
  return sig;
}

// Decodes application/x-www-form-urlencoded; a repeated name keeps its last
// value.
std::map<std::string, std::string> parse_form(std::string_view body) {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : http::parse_query(body)) out[std::move(name)] = std::move(value);
  return out;
}

std::string decode_basic(std::string_view header) {
  if (!header.starts_with("Basic ")) return {};
  header.remove_prefix(6);
  std::string out(header.size(), '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(header.data()), int(header.size()));
  if (n < 0) return {};
  out.resize(size_t(n));
  // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is dropped for each "=":
  // "YTo=" decodes to three bytes, of which "a:" stays.
  while (header.ends_with('=')) {
    header.remove_suffix(1);
    out.pop_back();
  }
  return out;
}

}  // namespace

// Members are built in the order declared, and ca needs the certificate of server, so server must
// stay above it. The options and both keys are read without the mutex: they do not change once the
// handler is set.
struct StandInOIDCProvider::Impl {
  StandInOIDCOptions options;
  std::unique_ptr<StandInAgent> server = std::make_unique<StandInAgent>();
  EVP_PKEY* key = EVP_RSA_gen(2048);
  EVP_PKEY* foreign = EVP_RSA_gen(2048);
  TrustFile ca{server->certificate_pem()};
  mutable std::mutex mu;
  std::string announced;
  std::map<std::string, std::pair<std::string, IdTokenRequest>> codes;
  std::vector<std::string> auth_seen;

  ~Impl() {
    server.reset();  // no request runs once the keys go
    EVP_PKEY_free(key);
    EVP_PKEY_free(foreign);
  }

  // Takes no lock itself, as answer calls it with mu held and the mutex is not recursive.
  std::string id_token(const std::string& nonce, const IdTokenRequest& wanted) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    bj::object claims{{"iss", server->url()},
                      {"aud", options.client_id},
                      {"sub", "subject-1"},
                      {"iat", now},
                      {"nonce", nonce}};
    if (wanted.expires_in) claims["exp"] = now + *wanted.expires_in;
    // Merged after the standard claims so that a test can replace one of them, say with a wrong
    // aud or its own exp.
    for (const auto& kv : wanted.claims) claims[kv.key()] = kv.value();
    bj::object header{{"alg", wanted.alg}, {"typ", "JWT"}};
    // A token signed with the foreign key still names test-key, so a client that looks the key up
    // finds the published one and the signature does not match.
    if (wanted.alg != "none") header["kid"] = "test-key";
    const std::string input =
        base64url(bj::serialize(header)) + "." + base64url(bj::serialize(claims));
    std::string sig;
    if (wanted.alg == "RS256" || wanted.alg == "PS256") {
      sig = sign_rsa(wanted.foreign_key ? foreign : key, input, wanted.alg == "PS256");
    } else if (wanted.alg == "HS256") {
      unsigned char mac[EVP_MAX_MD_SIZE];
      unsigned len = 0;
      HMAC(EVP_sha256(), options.client_secret.data(), int(options.client_secret.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
      sig.assign(reinterpret_cast<const char*>(mac), len);
    }
    return input + "." + base64url(sig);
  }

  AgentReply answer(const AgentCall& call) {
    if (call.method == "GET" && call.path == "/.well-known/openid-configuration") {
      std::lock_guard lock(mu);
      // Only the issuer follows announce_issuer; the endpoints, and the default iss claim, keep
      // the server's real URL.
      bj::object doc{{"issuer", announced},
                     {"authorization_endpoint", server->url() + "/authorize"},
                     {"token_endpoint", server->url() + "/token"},
                     {"jwks_uri", server->url() + "/keys"}};
      bj::array algs;
      for (const auto& a : options.algorithms) algs.emplace_back(a);
      doc["id_token_signing_alg_values_supported"] = algs;
      if (!options.auth_methods.empty()) {
        bj::array methods;
        for (const auto& m : options.auth_methods) methods.emplace_back(m);
        doc["token_endpoint_auth_methods_supported"] = methods;
      }
      return {.body = bj::serialize(doc)};
    }
    if (call.method == "GET" && call.path == "/keys") {
      bj::object jwk{{"kty", "RSA"},
                     {"kid", "test-key"},
                     {"use", "sig"},
                     {"n", bn_b64(key, OSSL_PKEY_PARAM_RSA_N)},
                     {"e", bn_b64(key, OSSL_PKEY_PARAM_RSA_E)}};
      return {.body = bj::serialize(bj::object{{"keys", bj::array{jwk}}})};
    }
    if (call.method == "POST" && call.path == "/token") {
      auto form = parse_form(call.body);
      std::string how = "none";
      bool client_ok = false;
      const std::string basic = decode_basic(call.header("Authorization"));
      const bool post_only =
          options.auth_methods.size() == 1 && options.auth_methods[0] == "client_secret_post";
      // With client_secret_post as the sole method, a Basic header is passed over: a request that
      // has no client_secret in its form counts as "none" and gets 401.
      if (!basic.empty() && !post_only) {
        how = "basic";
        client_ok = basic == options.client_id + ":" + options.client_secret;
      } else if (form.contains("client_secret")) {
        how = "post";
        client_ok = form["client_id"] == options.client_id &&
                    form["client_secret"] == options.client_secret;
      }
      std::lock_guard lock(mu);
      // Recorded before the check, so refused attempts show up as well.
      auth_seen.push_back(how);
      if (!client_ok) return {.status = 401, .body = R"({"error":"invalid_client"})"};
      auto it = codes.find(form["code"]);
      if (form["grant_type"] != "authorization_code" || it == codes.end())
        return {.status = 400, .body = R"({"error":"invalid_grant"})"};
      // A copy, as erase destroys the entry. Erasing makes the code good for one exchange: a
      // second gets invalid_grant, while a wrong grant_type returns earlier and leaves the code
      // usable.
      const auto [nonce, wanted] = it->second;
      codes.erase(it);
      bj::object out{
          {"access_token", "at"}, {"token_type", "Bearer"}, {"id_token", id_token(nonce, wanted)}};
      return {.body = bj::serialize(out)};
    }
    return {.status = 404, .body = R"({"error":"not found"})"};
  }
};

StandInOIDCProvider::StandInOIDCProvider(StandInOIDCOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->announced = impl_->server->url();
  // Set last, once options and issuer are in place, since requests reach answer from here on. The
  // raw pointer stays valid because ~Impl stops the server first.
  impl_->server->handle([impl = impl_.get()](const AgentCall& call) { return impl->answer(call); });
}

StandInOIDCProvider::~StandInOIDCProvider() = default;

std::string StandInOIDCProvider::issuer() const { return impl_->server->url(); }
const std::string& StandInOIDCProvider::ca_file() const { return impl_->ca.path; }

void StandInOIDCProvider::announce_issuer(std::string issuer) {
  std::lock_guard lock(impl_->mu);
  impl_->announced = std::move(issuer);
}

// Stands in for the browser's login step and makes no request; the code is 32 random hex digits.
std::string StandInOIDCProvider::authorize(std::string nonce, IdTokenRequest wanted) {
  const std::string code = random_hex(16);
  std::lock_guard lock(impl_->mu);
  impl_->codes[code] = {std::move(nonce), std::move(wanted)};
  return code;
}

std::vector<AgentCall> StandInOIDCProvider::calls() const { return impl_->server->calls(); }

std::vector<std::string> StandInOIDCProvider::token_auth_seen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->auth_seen;
}

}  // namespace zorvik::testing
