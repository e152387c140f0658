/*
 * Encrypts text with AES-GCM into one URL-safe base64 string, reverses that, and draws random
 * values from OpenSSL. The bytes behind the string are the nonce, the ciphertext and the tag, in
 * that order; Encrypt writes this layout and Decrypt cuts it apart again. Both check the key size,
 * get a keyed context from new_gcm and then supply the nonce. Failures come back as Error values,
 * except in RandomHex, which gives an empty string.
 */
#include "crypto/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <limits>
#include <memory>
#include <vector>

#include "crypto/base64url.h"
#include "crypto/digest.h"
#include "crypto/random.h"

namespace zorvik::crypto {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherFree>;

// The text of the oldest queued OpenSSL error, and the queue emptied, so a
// failure never leaks into the next caller on this thread.
Error openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(std::string(what) + ": " + buf);
}

// Fetched once: an implicit fetch on every init costs a provider lookup.
// EVP_CIPHER objects are immutable and safe to share between threads.
const EVP_CIPHER* gcm_cipher(std::size_t key_size) {
  // Static locals are initialised once, even with several threads. A fetch that fails leaves null,
  // which new_gcm turns into an error on each use.
  static const CipherPtr k128(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
  static const CipherPtr k192(EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr));
  static const CipherPtr k256(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  switch (key_size) {
    case 16: return k128.get();
    case 24: return k192.get();
    // Relies on check_key having passed: another size would get AES-256, which reads 32 key bytes.
    default: return k256.get();
  }
}

Status check_key(std::span<const std::uint8_t> key) {
  if (key.size() == 16 || key.size() == 24 || key.size() == 32) return {};
  return fail(Error("invalid key size " + std::to_string(key.size())).wrap("create AES cipher"));
}

// A context keyed for encryption or decryption with a 12-byte nonce still to
// be supplied.
Result<CtxPtr> new_gcm(std::span<const std::uint8_t> key, bool encrypt) {
  const EVP_CIPHER* cipher = gcm_cipher(key.size());
  if (cipher == nullptr) return fail(openssl_error("AES-GCM unavailable").wrap("create GCM"));
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(openssl_error("allocate cipher context").wrap("create GCM"));
  const int enc = encrypt ? 1 : 0;
  // The cipher must be set before its nonce length can be. Key and nonce length then stay in the
  // context, and the caller adds the nonce in a later init that passes null for the rest.
  if (EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, enc, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) != 1 ||
      EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), nullptr, enc, nullptr) != 1) {
    return fail(openssl_error("initialise cipher").wrap("create GCM"));
  }
  return ctx;
}

Status system_nonce(std::span<std::uint8_t> nonce) {
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return fail(openssl_error("random source failed"));
  }
  return {};
}

// EVP update calls take int lengths; feed larger texts in pieces.
bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  while (n > 0) {
    const std::size_t take = n < kChunk ? n : kChunk;
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(take)) != 1) return false;
    // GCM gives out as many bytes as it takes in, so out and in move together.
    out += written;
    in += take;
    n -= take;
  }
  return true;
}

}  // namespace

// SHA-256 turns a secret of any length into 32 key bytes. The same secret gives the same key, so
// changing it makes texts stored under the old one unreadable.
Key DeriveKey(std::string_view secret) {
  Key key(kKeySize);
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), key.data());
  return key;
}

Result<std::string> Encrypt(std::span<const std::uint8_t> key, std::string_view plaintext,
                            const EncryptOptions& options) {
  if (auto st = check_key(key); !st) return fail(st.error());
  auto ctx = new_gcm(key, true);
  if (!ctx) return fail(ctx.error());

  std::vector<std::uint8_t> buf(kNonceSize + plaintext.size() + kTagSize);
  const std::span<std::uint8_t> nonce(buf.data(), kNonceSize);
  // A nonce source given by the caller must fill the whole span and report kNonceSize. Under one
  // key a nonce must not repeat, or GCM loses its protection.
  if (options.nonce) {
    auto n = options.nonce(nonce);
    if (!n) return fail(n.error().wrap("generate nonce"));
    if (*n != kNonceSize) {
      return fail(Error("short read: " + std::to_string(*n) + " of " +
                        std::to_string(kNonceSize) + " bytes")
                      .wrap("generate nonce"));
    }
  } else if (auto st = system_nonce(nonce); !st) {
    return fail(st.error().wrap("generate nonce"));
  }

  EVP_CIPHER_CTX* c = ctx->get();
  std::uint8_t* body = buf.data() + kNonceSize;
  int final_len = 0;
  // Null cipher and key keep those set by new_gcm. The tag exists only after the final call, which
  // itself writes no bytes in GCM, so the tag goes right behind the ciphertext.
  if (EVP_CipherInit_ex2(c, nullptr, nullptr, nonce.data(), 1, nullptr) != 1 ||
      !update(c, body, reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()) ||
      EVP_CipherFinal_ex(c, body + plaintext.size(), &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          body + plaintext.size()) != 1) {
    return fail(openssl_error("seal"));
  }
  return EncodeBase64URL(buf);
}

Result<std::string> Decrypt(std::span<const std::uint8_t> key, std::string_view stored) {
  auto data = DecodeBase64URL(stored);
  if (!data) return fail(data.error().wrap("decode base64"));
  if (auto st = check_key(key); !st) return fail(st.error());
  auto ctx = new_gcm(key, false);
  if (!ctx) return fail(ctx.error());
  if (data->size() < kNonceSize) return fail("ciphertext too short");

  const Error auth_failed = Error("message authentication failed").wrap("decrypt");
  // A text too short for a tag gets the same error as a wrong tag. The test also keeps text_len
  // from wrapping below zero.
  if (data->size() < kNonceSize + kTagSize) return fail(auth_failed);

  EVP_CIPHER_CTX* c = ctx->get();
  const std::size_t text_len = data->size() - kNonceSize - kTagSize;
  const std::uint8_t* nonce = data->data();
  const std::uint8_t* body = nonce + kNonceSize;
  std::uint8_t* tag = data->data() + kNonceSize + text_len;
  std::string plain(text_len, '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(plain.data());
  int final_len = 0;
  // Here update writes plaintext before anything is verified. The tag must be set before the final
  // call, which compares it and decides.
  if (EVP_CipherInit_ex2(c, nullptr, nullptr, nonce, 0, nullptr) != 1 ||
      !update(c, out, body, text_len) ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_CipherFinal_ex(c, out + text_len, &final_len) != 1) {
    // Nothing of an unauthenticated text may reach the caller.
    ERR_clear_error();
    // Unlike a plain memset, this is not optimised away when the string is about to be destroyed.
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(auth_failed);
  }
  return plain;
}

Result<uint64_t> RandomIndex(uint64_t bound) {
  if (bound == 0) return fail("random index: empty range", ErrorKind::kInvalid);
  // Values at or above the largest multiple of bound are drawn again, so
  // that no residue is more likely than another.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // For bound 10, kMax % 10 is 5, so the top 6 values, from 18446744073709551610, are drawn again
  // and each digit has the same number of values below.
  const uint64_t limit = kMax - kMax % bound;
  for (;;) {
    uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
      return fail(openssl_error("random source failed"));
    if (v < limit) return v % bound;
  }
}

std::string RandomHex(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  // An empty string means the random source failed, or that n was 0.
  if (n > 0 && RAND_bytes(bytes.data(), int(n)) != 1) return {};
  return HexLower(bytes);
}

std::string newSessionID() { return RandomHex(32); }

}  // namespace zorvik::crypto
