/*
 * Sorts stored passwords into clear text, a usable hash or a reset mark, and decrypts the AES form
 * on the way. The two classifiers that take a key test for an empty value first and for the
 * encrypted form second, since that form also opens with '$' and would otherwise pass for a hash.
 * DecryptPleskPassword reports why it failed, while the classifiers reduce any failure to the
 * reset mark. Nothing is kept between calls.
 */
#include "handlers/imports/plesk_passwords.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "crypto/base64url.h"

namespace zorvik::handlers::imports {

namespace {

constexpr std::string_view kEncryptedPrefix = "$AES-128-CBC$";

bool starts_with_hash_mark(std::string_view v) {
  return !v.empty() && (v.front() == '$' || v.front() == '{');
}

// Only the 13-character prefix is tested. The bare prefix passes too, but splits into three parts
// in DecryptPleskPassword and so ends as a reset.
bool is_encrypted_form(std::string_view v) {
  return v.size() > 12 && v.starts_with(kEncryptedPrefix);
}

// Decrypts when the key is long enough; any failure is a reset.
ClassifiedPassword decrypt_or_reset(std::string_view stored, KeyBytes key) {
  if (key.size() < 16) return {.needs_reset = true};
  auto plain = DecryptPleskPassword(stored, key);
  if (!plain) return {.needs_reset = true};
  return {.password = std::move(*plain)};
}

}  // namespace

ClassifiedHash ClassifyMailPassword(std::string_view v) {
  if (v.empty()) return {.needs_reset = true};
  if (v.size() >= 3 && v.front() == '{') return {.hash = std::string(v)};
  struct Scheme {
    std::string_view crypt_prefix, dovecot;
  };
  // "$6$salt$digest" becomes "{SHA512-CRYPT}$6$salt$digest". The three bcrypt variants share one
  // scheme, and a '$' value with no row here gets the reset mark.
  static constexpr Scheme kSchemes[] = {{"$1$", "{MD5-CRYPT}"},   {"$5$", "{SHA256-CRYPT}"},
                                        {"$6$", "{SHA512-CRYPT}"}, {"$2a$", "{BLF-CRYPT}"},
                                        {"$2b$", "{BLF-CRYPT}"},   {"$2y$", "{BLF-CRYPT}"}};
  if (v.size() >= 4)
    for (const auto& s : kSchemes)
      if (v.starts_with(s.crypt_prefix)) return {.hash = std::string(s.dovecot) + std::string(v)};
  if (v.front() == '$') return {.needs_reset = true};
  return {.hash = std::string(v)};
}

Result<std::string> DecryptPleskPassword(std::string_view stored, KeyBytes key) {
  std::vector<std::string_view> parts;
  // The leading '$' yields an empty first part, so a well-formed value has four: "",
  // "AES-128-CBC", IV and ciphertext. Standard Base64 has no '$', so neither field can be split by
  // its own content.
  for (size_t start = 0;;) {
    const size_t at = stored.find('$', start);
    parts.push_back(stored.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (parts.size() != 4 || parts[1] != "AES-128-CBC")
    return fail("invalid AES-128-CBC password format", ErrorKind::kInvalid);
  auto iv = crypto::DecodeBase64Std(parts[2]);
  if (!iv) return fail(iv.error().wrap("decode IV"));
  // EVP gets bare pointers to the IV and the key and reads 16 bytes from each, so both lengths
  // must be checked before the setup.
  if (iv->size() != 16)
    return fail("invalid IV length: " + std::to_string(iv->size()), ErrorKind::kInvalid);
  auto ct = crypto::DecodeBase64Std(parts[3]);
  if (!ct) return fail(ct.error().wrap("decode ciphertext"));
  // Whole blocks are needed because the final step fails on a partial one when padding is off; a
  // non-empty text also lets out.back() below have a byte to read.
  if (ct->empty() || ct->size() % 16 != 0)
    return fail("invalid ciphertext length: " + std::to_string(ct->size()), ErrorKind::kInvalid);
  if (key.size() < 16) return fail("create AES cipher: crypto/aes: invalid key size " +
                                   std::to_string(key.size()));

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv->data()) != 1)
    return fail("create AES cipher: cipher setup failed");
  // The padding is checked below, with the texts callers know.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::vector<std::uint8_t> out(ct->size());
  int n = 0, tail = 0;
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &n, ct->data(), int(ct->size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
    return fail("decrypt: cipher failed");
  out.resize(size_t(n + tail));

  // The last byte gives the padding length. For 32 bytes ending in 5, the bytes at 27 to 31 must
  // all be 5 and the first 27 are returned.
  const size_t p = out.back();
  if (p == 0 || p > 16 || p > out.size())
    return fail("invalid PKCS7 padding: " + std::to_string(p), ErrorKind::kInvalid);
  for (size_t i = out.size() - p; i < out.size(); ++i)
    if (out[i] != p)
      return fail("invalid PKCS7 padding byte at position " + std::to_string(i),
                  ErrorKind::kInvalid);
  return std::string(out.begin(), out.end() - std::ptrdiff_t(p));
}

ClassifiedPassword ClassifyMailPasswordWithKey(std::string_view v, KeyBytes key) {
  if (v.empty()) return {.needs_reset = true};
  if (is_encrypted_form(v)) return decrypt_or_reset(v, key);
  auto c = ClassifyMailPassword(v);
  // ClassifyMailPassword returns an unmarked value as its hash, so the first character is checked
  // again here to hand such a value on as clear text.
  if (!c.needs_reset && !starts_with_hash_mark(v)) return {.password = std::string(v)};
  return {.hash = std::move(c.hash), .needs_reset = c.needs_reset};
}

ClassifiedPassword DecryptOrResetPassword(std::string_view v, KeyBytes key) {
  if (v.empty()) return {.needs_reset = true};
  if (is_encrypted_form(v)) return decrypt_or_reset(v, key);
  // The first character alone decides: a value opening with '$' or '{' counts as a hash, which
  // cannot be turned back into the clear password needed here.
  if (!starts_with_hash_mark(v)) return {.password = std::string(v)};
  return {.needs_reset = true};
}

}  // namespace zorvik::handlers::imports
