/*
 * Tests Encrypt and Decrypt, which turn a secret into printable text and back, along with
 * DeriveKey and RandomIndex. The stored text is the base64url form of a 12-byte nonce, the
 * ciphertext and a 16-byte tag, in that order. Encrypt draws the nonce from a NonceSource that a
 * test can replace, which makes published vectors and nonce failures reproducible. Failures come
 * back as Result errors, and their exact wording is part of what is tested. A Python script serves
 * as a second implementation, so that an error shared by both functions would still show.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/base64url.h"
#include "crypto/random.h"

namespace zorvik::crypto {
namespace {

// Reads two digits per byte. An empty string gives no bytes, and an odd last digit would be
// dropped.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The high half of the byte comes first: 0xab gives 'a' from c >> 4 and 'b' from c & 15.
std::string to_hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s;
}

// Viewing the characters as unsigned bytes matters, because a negative char would give a negative
// index into the digit table.
std::string to_hex(std::string_view s) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Copies the nonce without comparing lengths, so it must not be longer than the buffer Encrypt
// offers. The vectors below pass 12 bytes.
NonceSource fixed_nonce(std::vector<std::uint8_t> nonce) {
  return [nonce](std::span<std::uint8_t> out) -> Result<std::size_t> {
    std::copy(nonce.begin(), nonce.end(), out.begin());
    return nonce.size();
  };
}

bool starts_with(const Error& e, std::string_view prefix) {
  return e.message().starts_with(prefix);
}

// Shared by the tests below, also from several threads at once, which works because nothing
// changes it after it is built.
const Key kKey = DeriveKey("test-jwt-secret");

TEST(DeriveKey, IsSha256OfTheSecret) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [secret, digest] : cases) {
    const Key k = DeriveKey(secret);
    // The size is that of the digest, not of the secret, so even an empty secret gives a full key.
    EXPECT_EQ(k.size(), kKeySize);
    EXPECT_EQ(to_hex(k), digest) << secret;
  }
}

// AES-256 cases of the GCM submission (McGrew and Viega), as used in NIST's
// validation suite: no additional data, 96-bit IV.
TEST(Encrypt, MatchesPublishedGcmVectors) {
  struct Case {
    const char* name;
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipher;
    const char* tag;
  };
  const Case cases[] = {
      {"13", "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"14", "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& c : cases) {
    const auto key = from_hex(c.key);
    const auto plain_bytes = from_hex(c.plain);
    const std::string plain(plain_bytes.begin(), plain_bytes.end());
    auto stored = Encrypt(key, plain, {.nonce = fixed_nonce(from_hex(c.iv))});
    ASSERT_TRUE(stored) << c.name << ": " << stored.error().message();
    auto raw = DecodeBase64URL(*stored);
    ASSERT_TRUE(raw);
    // The raw bytes are nonce, ciphertext and tag in a row. Case 13 has no plaintext and gives 12
    // + 0 + 16 = 28 bytes; case 14 gives 12 + 16 + 16 = 44.
    EXPECT_EQ(to_hex(*raw), std::string(c.iv) + c.cipher + c.tag) << "case " << c.name;
    auto back = Decrypt(key, *stored);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    EXPECT_EQ(*back, plain) << "case " << c.name;
  }
}

TEST(Encrypt, FreshNonceEveryTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto stored = Encrypt(kKey, "hunter2");
    ASSERT_TRUE(stored);
    // Key and text stay the same, so a repeated result would mean a repeated nonce, which GCM must
    // never use twice under one key.
    EXPECT_TRUE(seen.insert(*stored).second) << "repeated stored form " << *stored;
    auto back = Decrypt(kKey, *stored);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, "hunter2");
  }
}

TEST(Encrypt, StoredLengthFollowsPlainLength) {
  for (std::size_t n = 0; n <= 70; ++n) {
    const std::string plain(n, 'x');
    auto stored = Encrypt(kKey, plain);
    ASSERT_TRUE(stored);
    // Nonce and tag add 28 bytes, and base64 without padding takes four thirds of the total,
    // rounded up: n = 0 gives 114/3 = 38 characters, and n = 2 gives 122/3 = 40.
    EXPECT_EQ(stored->size(), ((28 + n) * 4 + 2) / 3) << n;
    EXPECT_EQ(stored->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  auto empty = Encrypt(kKey, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 38u);
  auto back = Decrypt(kKey, *empty);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "");
}

TEST(Encrypt, RoundTripsArbitraryBytes) {
  std::string big(1 << 20, '\0');
  // The product repeats after 256 bytes, and i >> 9 shifts the pattern by one every 512 bytes, so
  // blocks in the wrong order would not go unnoticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 9));
  // The third text gives its length, 12, so that the NUL inside does not end it.
  const std::string cases[] = {
      "p", "pässwörd ✓ 🔑", std::string("nul\0inside\xff\xfe", 12), "  spaces kept  ", big,
  };
  for (const auto& plain : cases) {
    auto stored = Encrypt(kKey, plain);
    ASSERT_TRUE(stored);
    auto back = Decrypt(kKey, *stored);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
}

TEST(Encrypt, SmallerAesKeysWork) {
  for (std::size_t size : {16u, 24u}) {
    const Key key(size, 0x42);
    auto stored = Encrypt(key, "secret");
    ASSERT_TRUE(stored) << size;
    auto back = Decrypt(key, *stored);
    ASSERT_TRUE(back) << size;
    EXPECT_EQ(*back, "secret");
    // a stored form of one key length does not open under another
    EXPECT_FALSE(Decrypt(kKey, *stored));
  }
}

TEST(Crypto, BadKeySizeFailsBothWays) {
  // Decrypt decodes the text before it looks at the key, so a valid stored form is needed to reach
  // the key error.
  auto good = Encrypt(kKey, "secret");
  ASSERT_TRUE(good);
  for (std::size_t size : {0u, 1u, 15u, 20u, 31u, 33u, 64u}) {
    const Key key(size, 7);
    auto e = Encrypt(key, "secret");
    ASSERT_FALSE(e) << size;
    EXPECT_EQ(e.error().message(), "create AES cipher: invalid key size " + std::to_string(size));
    auto d = Decrypt(key, *good);
    ASSERT_FALSE(d) << size;
    EXPECT_EQ(d.error().message(), "create AES cipher: invalid key size " + std::to_string(size));
  }
}

TEST(Encrypt, NonceSourceFailures) {
  NonceSource broken = [](std::span<std::uint8_t>) -> Result<std::size_t> {
    return fail("entropy pool closed");
  };
  // This source reports success but fills only part of the buffer. Encrypt has to compare the
  // returned count with 12, or it would go on with a nonce that is mostly not random.
  NonceSource short_read = [](std::span<std::uint8_t> out) -> Result<std::size_t> {
    out[0] = 1;
    return 5;
  };
  auto a = Encrypt(kKey, "x", {.nonce = broken});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "generate nonce: entropy pool closed");
  auto b = Encrypt(kKey, "x", {.nonce = short_read});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "generate nonce: short read: 5 of 12 bytes");
  // a bad key is reported before the nonce is drawn
  auto c = Encrypt(Key(20), "x", {.nonce = broken});
  ASSERT_FALSE(c);
  EXPECT_TRUE(starts_with(c.error(), "create AES cipher: "));
}

TEST(Decrypt, WrongKeyFails) {
  auto stored = Encrypt(kKey, "secret");
  ASSERT_TRUE(stored);
  // The second secret differs from the real one by a trailing blank. Since the key is a digest,
  // even that gives an unrelated key, and the error is the same as for damaged data.
  for (const char* other : {"", "test-jwt-secret ", "another"}) {
    auto r = Decrypt(DeriveKey(other), *stored);
    ASSERT_FALSE(r) << other;
    EXPECT_EQ(r.error().message(), "decrypt: message authentication failed");
  }
}

TEST(Decrypt, MalformedStoredForms) {
  auto stored = Encrypt(kKey, "");  // 38 characters: two short of a multiple of four
  ASSERT_TRUE(stored);
  const std::string s = *stored;
  // Gives well-formed base64 of n equal bytes, so these cases get past decoding and fail on length
  // or authentication.
  auto encoded = [](std::size_t n) { return EncodeBase64URL(std::vector<std::uint8_t>(n, 9)); };
  struct Case {
    std::string stored;
    std::string want;  // exact text, or a prefix when it ends in ": "
  };
  // A text of 37 characters is nine groups of four and one left over, which is reported at
  // position 36. Decoded forms under 12 bytes cannot hold a nonce and are too short. From 12 to 27
  // bytes the nonce fits but a whole tag does not, and that counts as failed authentication.
  const std::vector<Case> cases = {
      {s + "==", "decode base64: illegal base64 data at input byte 38"},
      {"+" + s.substr(1), "decode base64: illegal base64 data at input byte 0"},
      {s.substr(0, 10) + "/" + s.substr(11), "decode base64: illegal base64 data at input byte 10"},
      {s + "\n", "decode base64: illegal base64 data at input byte 38"},
      {s.substr(0, 37) + " ", "decode base64: illegal base64 data at input byte 37"},
      {s.substr(0, 37), "decode base64: illegal base64 data at input byte 36"},
      {"", "ciphertext too short"},
      {encoded(1), "ciphertext too short"},
      {encoded(11), "ciphertext too short"},
      {encoded(12), "decrypt: message authentication failed"},
      {encoded(27), "decrypt: message authentication failed"},
      {encoded(28), "decrypt: message authentication failed"},
      {s.substr(0, 36), "decrypt: message authentication failed"},  // 27 bytes: tag cut
  };
  for (const auto& c : cases) {
    auto r = Decrypt(kKey, c.stored);
    ASSERT_FALSE(r) << c.stored;
    EXPECT_EQ(r.error().message(), c.want) << c.stored;
  }
  // Decoding comes first, then the key, then the length.
  auto r = Decrypt(Key(20), s + "=");
  ASSERT_FALSE(r);
  EXPECT_TRUE(starts_with(r.error(), "decode base64: ")) << r.error().message();
  // An empty text decodes to no bytes, so both key and length are wrong here, and the key is
  // reported.
  r = Decrypt(Key(20), "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(starts_with(r.error(), "create AES cipher: ")) << r.error().message();
}

TEST(Decrypt, EveryChangedByteIsDetected) {
  auto stored = Encrypt(kKey, "correct horse battery staple");
  ASSERT_TRUE(stored);
  // The changes are made to the decoded bytes and encoded again, so the text stays valid base64
  // and the failure must come from the authentication. The 56 bytes are the nonce (0 to 11), the
  // ciphertext (12 to 39) and the tag (40 to 55), so all three parts are covered.
  const auto raw = *DecodeBase64URL(*stored);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // These flip the lowest bit, the highest bit and all eight. XOR with a non-zero value always
    // changes the byte.
    for (std::uint8_t flip : {0x01, 0x80, 0xff}) {
      auto changed = raw;
      changed[i] ^= flip;
      auto r = Decrypt(kKey, EncodeBase64URL(changed));
      ASSERT_FALSE(r) << "byte " << i << " flip " << int(flip);
      EXPECT_TRUE(starts_with(r.error(), "decrypt: ")) << r.error().message();
    }
  }
  // Dropping or adding a byte is caught as well.
  auto cut = raw;
  // A different total length moves the boundary between ciphertext and tag, so other bytes are
  // taken for the tag.
  cut.pop_back();
  EXPECT_FALSE(Decrypt(kKey, EncodeBase64URL(cut)));
  auto longer = raw;
  longer.push_back(0);
  EXPECT_FALSE(Decrypt(kKey, EncodeBase64URL(longer)));
}

TEST(Crypto, SafeFromManyThreads) {
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the vector keeps its size while they run, so no lock
  // is needed. The slots are read after the joins.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        const std::string plain = "thread " + std::to_string(t) + " secret " + std::to_string(i);
        auto stored = Encrypt(kKey, plain);
        // A failed Encrypt becomes a failed Result here, so the next line counts it like a failed
        // Decrypt.
        auto back = stored ? Decrypt(kKey, *stored) : Result<std::string>(fail("encrypt"));
        if (!back || *back != plain) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

// Runs the independent implementation; exit code 77 means it is not present.
struct ScriptRun {
  // Stays -1 if the script cannot be started, and is -1 again if it ends by a signal, so neither
  // looks like exit code 0 or 77.
  int status = -1;
  std::vector<std::string> lines;
};

ScriptRun run_script(const std::string& args) {
  ScriptRun run;
  // The shell splits args at blanks and nothing is quoted, so callers may pass only plain words,
  // hex and base64url text. Error output joins the normal output, which lets a failing test show
  // the script's last line.
  const std::string cmd = "python3 " ZORVIK_GCM_CROSSCHECK_SCRIPT " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return run;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output is read to its end first, because closing the pipe early could cut off a script
  // that is still writing.
  const int st = pclose(p);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::istringstream in(out);
  // Empty lines are kept, which matters because the empty plaintext comes back as an empty line of
  // hex.
  for (std::string line; std::getline(in, line);) run.lines.push_back(line);
  return run;
}

TEST(CrossCheck, AgreesWithPythonCryptography) {
  const std::vector<std::string> plains = {"", "a", "hunter2", "pässwörd ✓", std::string(1000, 'z'),
                                           std::string("\0\x01\xff", 3)};
  std::string opens;
  std::string seals;
  for (const auto& p : plains) {
    auto stored = Encrypt(kKey, p);
    ASSERT_TRUE(stored);
    opens += " " + *stored;
    seals += " x" + to_hex(p);  // the prefix keeps an empty text a real argument
  }
  // First the script opens what Encrypt made; further down, Decrypt opens what the script sealed.
  auto opened = run_script(to_hex(kKey) + " open" + opens);
  if (opened.status == 77) GTEST_SKIP() << "python3-cryptography is not installed";
  ASSERT_EQ(opened.status, 0) << (opened.lines.empty() ? "" : opened.lines.back());
  // The script prints one line per text in the order given. A wrong count must stop the test here,
  // before the loop indexes past the end.
  ASSERT_EQ(opened.lines.size(), plains.size());
  for (std::size_t i = 0; i < plains.size(); ++i) EXPECT_EQ(opened.lines[i], to_hex(plains[i]));

  auto sealed = run_script(to_hex(kKey) + " seal" + seals);
  ASSERT_EQ(sealed.status, 0) << (sealed.lines.empty() ? "" : sealed.lines.back());
  ASSERT_EQ(sealed.lines.size(), plains.size());
  for (std::size_t i = 0; i < plains.size(); ++i) {
    auto back = Decrypt(kKey, sealed.lines[i]);
    ASSERT_TRUE(back) << sealed.lines[i] << ": " << back.error().message();
    EXPECT_EQ(*back, plains[i]);
  }
}

}  // namespace
}  // namespace zorvik::crypto

namespace zorvik::crypto {
namespace {

TEST(RandomIndex, StaysBelowTheBoundAndReachesEveryValue) {
  EXPECT_FALSE(RandomIndex(0));
  // A bound of 1 leaves 0 as the only answer. If the call fails, value_or gives 99 and the check
  // fails too.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(RandomIndex(1).value_or(99), 0u);
  std::vector<int> hits(7);
  for (int i = 0; i < 7000; ++i) {
    auto v = RandomIndex(7);
    ASSERT_TRUE(v);
    // This has to stop the test, since the next line uses the value as an index.
    ASSERT_LT(*v, 7u);
    ++hits[*v];
  }
  // About 1000 each; a value that never or nearly never comes is a fault.
  for (int h : hits) EXPECT_GT(h, 700);
  // The shift comes before the |, so the bound is 2^63 + 1, a little over half the 64-bit range.
  auto big = RandomIndex(uint64_t(1) << 63 | 1);
  ASSERT_TRUE(big);
}

}  // namespace
}  // namespace zorvik::crypto
