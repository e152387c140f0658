#include "crypto/digest.h"
#include "crypto/digest_stream.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <array>

namespace zorvik::crypto {

std::string HexLower(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string HexLower(std::string_view bytes) {
  return HexLower(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// OpenSSL's one-shot calls look the algorithm up on every call, through
// lookups and reference counts that all threads share: with four threads
// at it an HMAC took 6 us and a SHA-256 2.7 us, against 0.5 and 0.3 us
// with the algorithm fetched once and a context kept per thread. Every
// authenticated request makes one of them.
namespace {

const EVP_MD* sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

EVP_MAC* hmac_alg() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

struct DigestCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestCtx() { EVP_MD_CTX_free(ctx); }
};

// The context of the last key used with one digest on this thread: a key
// used again (the token secret) only re-initialises it.
struct MacCtx {
  EVP_MAC_CTX* ctx = nullptr;
  std::string key;  // empty: the next call sets its key afresh
  ~MacCtx() {
    EVP_MAC_CTX_free(ctx);
    forget_key();
  }
  void forget_key() {
    OPENSSL_cleanse(key.data(), key.size());
    key.clear();
  }
};

}  // namespace

std::string SHA256Hex(std::string_view data) {
  thread_local DigestCtx d;
  std::uint8_t md[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  if (!sha256() || !d.ctx || EVP_DigestInit_ex2(d.ctx, sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(d.ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(d.ctx, md, &len) != 1) {
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  }
  return HexLower(md);
}

struct SHA256Stream::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && sha256() && EVP_DigestInit_ex2(ctx, sha256(), nullptr) == 1;
  ~State() { EVP_MD_CTX_free(ctx); }
};

SHA256Stream::SHA256Stream() : state_(new State) {}
SHA256Stream::~SHA256Stream() { delete state_; }

void SHA256Stream::update(std::string_view piece) {
  if (state_->ok && EVP_DigestUpdate(state_->ctx, piece.data(), piece.size()) != 1)
    state_->ok = false;
}

std::string SHA256Stream::hex() {
  std::uint8_t md[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  if (!state_->ok) return {};
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  const bool done = copy && EVP_MD_CTX_copy_ex(copy, state_->ctx) == 1 &&
                    EVP_DigestFinal_ex(copy, md, &len) == 1 && len == sizeof md;
  EVP_MD_CTX_free(copy);
  return done ? HexLower(md) : std::string();
}

std::string Hmac(Sha sha, std::string_view key, std::string_view data) {
  static constexpr const char* kNames[] = {"SHA256", "SHA384", "SHA512"};
  thread_local std::array<MacCtx, 3> t_ctx;
  MacCtx& m = t_ctx[size_t(sha)];
  if (!m.ctx) {
    if (!hmac_alg()) return {};
    m.ctx = EVP_MAC_CTX_new(hmac_alg());
    if (!m.ctx) return {};
  }
  // A null key means "the key set before" to OpenSSL, so an empty one
  // still needs an address.
  static const unsigned char kNoKey = 0;
  const bool same_key = !m.key.empty() && m.key == key;
  int ok = 0;
  if (same_key) {
    ok = EVP_MAC_init(m.ctx, nullptr, 0, nullptr);
  } else {
    m.forget_key();
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(
                               OSSL_MAC_PARAM_DIGEST, const_cast<char*>(kNames[size_t(sha)]), 0),
                           OSSL_PARAM_construct_end()};
    const auto* k = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
    ok = EVP_MAC_init(m.ctx, k, key.size(), params);
    if (ok == 1) m.key.assign(key);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (ok != 1 ||
      EVP_MAC_update(m.ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(m.ctx, out, &len, sizeof out) != 1) {
    m.forget_key();
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace zorvik::crypto
