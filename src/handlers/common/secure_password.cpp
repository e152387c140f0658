/*
 * Makes random passwords by drawing indexes into fixed alphabets, from the caller's source or from
 * crypto::RandomIndex when that is empty. The first error from the source ends either method.
 */
#include "handlers/common/secure_password.h"

#include <string_view>
#include <utility>

namespace zorvik::handlers {

namespace {

constexpr std::string_view kClasses[] = {
    "abcdefghijklmnopqrstuvwxyz",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
    "0123456789",
    "!@#$%&*",
};
constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%&*";

Result<uint64_t> draw(const crypto::IndexSource& source, uint64_t bound) {
  return source ? source(bound) : crypto::RandomIndex(bound);
}

}  // namespace

Result<std::string> generateDBPassword(const crypto::IndexSource& source) {
  // Built in the result: GCC 12 sees a read past a local string in its
  // move into one (-Warray-bounds).
  Result<std::string> out{std::string()};
  out->reserve(20);
  while (out->size() < 20) {
    auto i = draw(source, kAlphabet.size());
    if (!i) return fail(i.error().wrap("generate random index"));
    out->push_back(kAlphabet[*i]);
  }
  return out;
}

Result<std::string> generateSecurePassword(int length, const crypto::IndexSource& source) {
  // The comparison comes before the cast, so a negative length becomes 8 and not a huge unsigned
  // size.
  const size_t n = length < 8 ? 8 : size_t(length);
  std::string out;
  out.reserve(n);
  for (std::string_view cls : kClasses) {
    auto i = draw(source, cls.size());
    if (!i) return fail(i.error().wrap("generate category char"));
    out.push_back(cls[*i]);
  }
  while (out.size() < n) {
    auto i = draw(source, kAlphabet.size());
    if (!i) return fail(i.error().wrap("generate random index"));
    out.push_back(kAlphabet[*i]);
  }
  // A Fisher-Yates shuffle, without which the first four characters would always be a lower case
  // letter, an upper case letter, a digit and a special character. The bound i + 1 lets a
  // character stay in place, which a uniform order needs.
  for (size_t i = n - 1; i > 0; --i) {
    auto j = draw(source, i + 1);
    if (!j) return fail(j.error().wrap("shuffle password"));
    std::swap(out[i], out[*j]);
  }
  return out;
}

}  // namespace zorvik::handlers
