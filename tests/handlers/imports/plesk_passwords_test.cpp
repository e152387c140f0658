// Plesk's stored password forms: which become a clear password, a hash for
// the mail server, or a reset mark; and the decryption's exact failures.

#include "handlers/imports/plesk_passwords.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace zorvik::handlers::imports {
namespace {

// Checks how stored Plesk passwords are decrypted and sorted, using values the tests encrypt
// themselves. The helpers form a chain: pkcs7 pads a password, raw_cbc encrypts the blocks and
// stored puts IV and ciphertext into the $AES-128-CBC$ form, with encrypted running all three.
// Keeping the steps apart lets a test spoil exactly one of them and expect the matching error. The
// later tests feed such values, crypt hashes and clear text to the classifying functions, which
// answer with a reset mark where decryption itself gives an error.
const std::vector<std::uint8_t> kKey = {'0', '1', '2', '3', '4', '5', '6', '7',
                                        '8', '9', 'a', 'b', 'c', 'd', 'e', 'f', 'x', 'y'};
// Sixteen bytes, the AES block size; the tests for a wrong IV length pass their own.
const std::vector<std::uint8_t> kIV(16, 0x42);

std::string b64(const std::vector<std::uint8_t>& bytes) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminating NUL, hence the extra byte. For 16 bytes that makes 4 * 6 + 1 = 25; the returned
  // length leaves out the NUL, so the string shrinks to 24.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  out.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                    int(bytes.size()))));
  return out;
}

// Encrypts data as it stands (a whole number of blocks, padding included).
std::vector<std::uint8_t> raw_cbc(const std::vector<std::uint8_t>& data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // AES-128 reads 16 bytes from the key pointer, so the last two of kKey's 18 take no part.
  // Decryption with the whole key has to ignore them too.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey.data(), kIV.data());
  // With OpenSSL's own padding off, the caller decides what the last block holds. That is what
  // makes invalid padding possible, and it is also why the data must be a multiple of 16 bytes.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<std::uint8_t> out(data.size() + 16);
  int n = 0, tail = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), int(data.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(n + tail));
  return out;
}

// Appends p bytes of value p, with p from 1 to 16. The 11 characters of "Sommer2024!" get five
// bytes of 5; a length that is already a multiple of 16 gets a whole block of 16s, so there is
// always padding to remove.
std::vector<std::uint8_t> pkcs7(std::string_view password) {
  std::vector<std::uint8_t> d(password.begin(), password.end());
  const size_t p = 16 - d.size() % 16;
  d.insert(d.end(), p, std::uint8_t(p));
  return d;
}

// Split at the dollar signs, the result has four parts: an empty one, the cipher name, the IV and
// the ciphertext. The iv argument exists for the cases that need a wrong length.
std::string stored(const std::vector<std::uint8_t>& ct,
                   const std::vector<std::uint8_t>& iv = kIV) {
  return "$AES-128-CBC$" + b64(iv) + "$" + b64(ct);
}

std::string encrypted(std::string_view password) { return stored(raw_cbc(pkcs7(password))); }

TEST(PleskPasswords, DecryptsAndNamesEachFailure) {
  auto ok = DecryptPleskPassword(encrypted("Sommer2024!"), kKey);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "Sommer2024!");

  // Exactly 16 bytes: a last block of padding only.
  const auto full = raw_cbc(pkcs7("0123456789abcdef"));
  // Sixteen characters plus a full block of padding. Decryption must drop that second block
  // completely and leave none of it in the password.
  EXPECT_EQ(full.size(), 32u);
  auto sixteen = DecryptPleskPassword(stored(full), kKey);
  ASSERT_TRUE(sixteen);
  EXPECT_EQ(*sixteen, "0123456789abcdef");

  // Blocks that encrypt without trouble but end in bad padding. 0x11 is 17, more than a block can
  // hold, and 0 is below the minimum of 1. In the third, the last byte claims three padding bytes,
  // at positions 13 to 15, but position 14 holds 2.
  std::vector<std::uint8_t> pad17(16, 'a');
  pad17.back() = 0x11;
  std::vector<std::uint8_t> pad0(16, 'a');
  pad0.back() = 0x00;
  std::vector<std::uint8_t> bad_byte(16, 'a');
  bad_byte[13] = 0x03, bad_byte[14] = 0x02, bad_byte[15] = 0x03;

  struct Case {
    std::string_view name;
    std::string value;
    std::string error;
  };
  // Each value breaks one rule and keeps the others, so the expected text shows which check
  // answered. An empty ciphertext needs its own row: its length 0 is a multiple of 16 and would
  // pass a test for whole blocks alone.
  const Case cases[] = {
      {"three parts", "$AES-128-CBC$abc", "invalid AES-128-CBC password format"},
      {"five parts", encrypted("x") + "$more", "invalid AES-128-CBC password format"},
      {"other cipher", "$AES-256-CBC$" + b64(kIV) + "$" + b64(raw_cbc(pkcs7("x"))),
       "invalid AES-128-CBC password format"},
      {"IV not base64", "$AES-128-CBC$@@@@$" + b64(raw_cbc(pkcs7("x"))),
       "decode IV: illegal base64 data at input byte 0"},
      {"12-byte IV", stored(raw_cbc(pkcs7("x")), std::vector<std::uint8_t>(12, 1)),
       "invalid IV length: 12"},
      {"ciphertext not base64", "$AES-128-CBC$" + b64(kIV) + "$abc",
       "decode ciphertext: illegal base64 data at input byte 0"},
      {"20-byte ciphertext", stored(std::vector<std::uint8_t>(20, 7)),
       "invalid ciphertext length: 20"},
      {"empty ciphertext", "$AES-128-CBC$" + b64(kIV) + "$", "invalid ciphertext length: 0"},
      {"padding 17", stored(raw_cbc(pad17)), "invalid PKCS7 padding: 17"},
      {"padding 0", stored(raw_cbc(pad0)), "invalid PKCS7 padding: 0"},
      {"padding byte", stored(raw_cbc(bad_byte)), "invalid PKCS7 padding byte at position 14"},
  };
  // The name of the row goes into each failure message, as several rows share the same error text.
  for (const auto& c : cases) {
    auto r = DecryptPleskPassword(c.value, kKey);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

// A key shorter than 16 bytes is an error, never a read past its end.
TEST(PleskPasswords, ShortKeyIsAnErrorNotACrash) {
  const std::vector<std::uint8_t> short_key(kKey.begin(), kKey.begin() + 15);
  // The value itself decrypts with the full key, so the key's length is the only possible reason
  // for the error.
  auto r = DecryptPleskPassword(encrypted("x"), short_key);
  ASSERT_FALSE(r);
  // rfind with position 0 matches only at the start; the wording after the prefix is left open.
  EXPECT_EQ(r.error().message().rfind("create AES cipher: ", 0), 0u) << r.error().message();
}

TEST(PleskPasswords, ClassifyMailPassword) {
  struct Case {
    std::string_view value, hash;
    bool reset;
  };
  // Classification without a key. A value with a scheme in braces stays as it is, a known crypt
  // prefix gets its scheme put in front, and text with no marker passes unchanged into hash. A
  // bare "$1$" with nothing behind it, an unknown $ prefix and an encrypted value all need a
  // reset.
  const Case cases[] = {
      {"", "", true},
      {"{PLAIN}x", "{PLAIN}x", false},
      {"{x}", "{x}", false},
      {"{x", "{x", false},  // too short for a scheme, so taken as it is
      {"$1$salt$hash", "{MD5-CRYPT}$1$salt$hash", false},
      {"$5$s$h", "{SHA256-CRYPT}$5$s$h", false},
      {"$6$s$h", "{SHA512-CRYPT}$6$s$h", false},
      {"$2a$10$x", "{BLF-CRYPT}$2a$10$x", false},
      {"$2b$10$x", "{BLF-CRYPT}$2b$10$x", false},
      {"$2y$10$x", "{BLF-CRYPT}$2y$10$x", false},
      {"$1$", "", true},
      {"$7$abc", "", true},
      {"$AES-128-CBC$a$b", "", true},
      {"plainpass", "plainpass", false},
  };
  for (const auto& c : cases) {
    const auto got = ClassifyMailPassword(c.value);
    EXPECT_EQ(got.hash, c.hash) << c.value;
    EXPECT_EQ(got.needs_reset, c.reset) << c.value;
  }
}

TEST(PleskPasswords, WithKeyAndDecryptOrReset) {
  const std::vector<std::uint8_t> none;
  // One byte short of what AES-128 needs, so the encrypted value cannot be read with it.
  const std::vector<std::uint8_t> short_key(kKey.begin(), kKey.begin() + 15);
  const std::string enc = encrypted("Mailpass1");
  const std::string bad_iv = stored(raw_cbc(pkcs7("x")), std::vector<std::uint8_t>(12, 1));
  struct Case {
    std::string_view name;
    std::string value;
    // Points at the vectors above, which outlive the table; none stands for a server whose key is
    // not available.
    const std::vector<std::uint8_t>* key;
    // ClassifyMailPasswordWithKey
    std::string mail_password, mail_hash;
    bool mail_reset;
    // DecryptOrResetPassword
    std::string db_password;
    bool db_reset;
  };
  // Every row goes through both functions. For mail, a hash is usable and kept, whereas the
  // database variant needs the clear text and asks for a reset, as the md5 crypt row shows. Failed
  // decryption of any kind ends in a reset and not in an error. Clear text needs no key and lands
  // in password, not in hash as it does without the key variant.
  const Case cases[] = {
      {"empty", "", &kKey, "", "", true, "", true},
      {"encrypted, key", enc, &kKey, "Mailpass1", "", false, "Mailpass1", false},
      {"encrypted, no key", enc, &none, "", "", true, "", true},
      {"encrypted, 15-byte key", enc, &short_key, "", "", true, "", true},
      {"encrypted, 12-byte IV", bad_iv, &kKey, "", "", true, "", true},
      {"md5 crypt", "$1$salt$hash", &kKey, "", "{MD5-CRYPT}$1$salt$hash", false, "", true},
      {"scheme", "{SHA512-CRYPT}$6$x", &kKey, "", "{SHA512-CRYPT}$6$x", false, "", true},
      {"unknown scheme", "$9$x", &kKey, "", "", true, "", true},
      {"clear", "hunter2", &kKey, "hunter2", "", false, "hunter2", false},
      {"clear, no key", "hunter2", &none, "hunter2", "", false, "hunter2", false},
  };
  for (const auto& c : cases) {
    const auto m = ClassifyMailPasswordWithKey(c.value, *c.key);
    EXPECT_EQ(m.password, c.mail_password) << c.name;
    EXPECT_EQ(m.hash, c.mail_hash) << c.name;
    EXPECT_EQ(m.needs_reset, c.mail_reset) << c.name;
    const auto d = DecryptOrResetPassword(c.value, *c.key);
    EXPECT_EQ(d.password, c.db_password) << c.name;
    EXPECT_EQ(d.needs_reset, c.db_reset) << c.name;
    // The result has a hash field here too, but the database variant must leave it empty even when
    // the input was a hash.
    EXPECT_TRUE(d.hash.empty()) << c.name;
  }
}

}  // namespace
}  // namespace zorvik::handlers::imports
