#include "dnsname/dnsname.h"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "base/text.h"

namespace zorvik::dnsname {

namespace {

// STD3, hyphen and joiner checks; validation of xn-- labels is always on.
constexpr uint32_t kCommonOptions = UIDNA_USE_STD3_RULES | UIDNA_CHECK_CONTEXTJ |
                                    UIDNA_NONTRANSITIONAL_TO_ASCII |
                                    UIDNA_NONTRANSITIONAL_TO_UNICODE;

// ICU always applies the DNS length rules (63/253 bytes, no empty label) and
// reports them among the errors; this policy limits no lengths and keeps empty
// labels, so those bits do not count as failures.
constexpr uint32_t kIgnoredErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

class Profile {
 public:
  explicit Profile(uint32_t options) {
    UErrorCode status = U_ZERO_ERROR;
    idna_ = uidna_openUTS46(options, &status);
    if (U_FAILURE(status)) idna_ = nullptr;
  }
  ~Profile() {
    if (idna_ != nullptr) uidna_close(idna_);
  }
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  // The converted name, or nullopt when any error other than `ignored` is
  // reported (or ICU itself is unusable).
  std::optional<std::string> convert(std::string_view name, bool to_ascii,
                                     uint32_t ignored) const {
    if (idna_ == nullptr || name.size() > INT32_MAX / 4) return std::nullopt;
    std::string out(name.size() * 2 + 32, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      const auto len = static_cast<int32_t>(name.size());
      const auto cap = static_cast<int32_t>(out.size());
      const int32_t n =
          to_ascii
              ? uidna_nameToASCII_UTF8(idna_, name.data(), len, out.data(), cap, &info, &status)
              : uidna_nameToUnicodeUTF8(idna_, name.data(), len, out.data(), cap, &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        out.assign(static_cast<std::size_t>(n), '\0');
        continue;
      }
      if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return std::nullopt;
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    return std::nullopt;
  }

 private:
  UIDNA* idna_ = nullptr;
};

// Built on first use, read-only afterwards; ICU's UTS #46 objects are
// immutable and may be shared between threads.
const Profile& ascii_profile() {
  static const Profile p(kCommonOptions | UIDNA_CHECK_BIDI);
  return p;
}

// Names shown to users skip the Bidi rule; ToUnicode also masks the Bidi bit,
// so that holds whatever a given ICU reports without UIDNA_CHECK_BIDI.
const Profile& unicode_profile() {
  static const Profile p(kCommonOptions);
  return p;
}

// Simple (one code point to one) lower-case mapping; bytes that are not
// UTF-8 are kept as they are rather than replaced.
std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) {
      out.append(s.substr(start, i - start));
      continue;
    }
    c = u_tolower(c);
    char buf[U8_MAX_LENGTH];
    int32_t k = 0;
    U8_APPEND_UNSAFE(buf, k, c);
    out.append(buf, k);
  }
  return out;
}

}  // namespace

std::string ToASCII(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  name = text::trim_space(name);
  if (name.empty()) return {};
  if (auto ascii = ascii_profile().convert(name, true, kIgnoredErrors)) {
    return text::to_lower_ascii(*ascii);
  }
  return to_lower(name);
}

std::optional<std::vector<std::string>> ToASCIISlice(
    const std::optional<std::vector<std::string>>& names) {
  if (!names) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(names->size());
  for (const auto& n : *names) out.push_back(ToASCII(n));
  return out;
}

std::string ToUnicode(std::string_view name) {
  if (auto u = unicode_profile().convert(name, false, kIgnoredErrors | UIDNA_ERROR_BIDI)) {
    return *std::move(u);
  }
  return std::string(name);
}

}  // namespace zorvik::dnsname
