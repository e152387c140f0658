#pragma once
// The one IDNA policy of the panel (UTS #46, Unicode 15, non-transitional):
// ASCII names towards servers and certificates, Unicode names for display.
// None of these fail; a name that does not convert comes back as given
// (lower-cased and trimmed for ToASCII).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::dnsname {

// Drops one trailing "." (before trimming), trims Unicode white space and
// converts with STD3 rules, hyphen, joiner and Bidi checks. Lengths are not
// limited and empty labels are kept. Result in lower case.
std::string ToASCII(std::string_view name);

// ToASCII of each name; absent stays absent (null), empty stays empty.
std::optional<std::vector<std::string>> ToASCIISlice(
    const std::optional<std::vector<std::string>>& names);

// Decodes Punycode labels and maps the name as given (no trimming, trailing
// dot kept), without the Bidi rule; the input unchanged when that fails.
std::string ToUnicode(std::string_view name);

}  // namespace zorvik::dnsname
