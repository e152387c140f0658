#pragma once
// Debian package facts the vulnerability reports share: the tracked
// binary → source table, the release codename of a package URL, and the
// version ordering of Debian Policy (epoch, upstream version, revision).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::handlers {

// The tracked source package of a binary package: the 13 server packages
// of the table, or a versioned PHP name as it stands.
std::optional<std::string> debSourceForBinary(std::string_view binary);
// The source package of the table only (no PHP rule).
std::optional<std::string> debTableSource(std::string_view binary);
// "php" and a rest of ASCII digits and dots whose first dot is neither its
// first nor its last character: php8.2, php8.2.1; not php82, php8., php8.2-fpm.
bool isPHPSourceName(std::string_view name);
// What follows "distro=debian-" in the first query piece that begins so;
// empty when there is none.
std::string purlCodename(std::string_view purl);

struct DebVersion {
  int64_t epoch = 0;
  std::string upstream;
  std::string revision;
};
DebVersion splitDebVersion(std::string_view version);
// Two upstream versions or two revisions: -1, 0 or 1.
int verrevcmp(std::string_view a, std::string_view b);
// -1, 0 or 1 as a sorts before, equal to or after b.
int dpkgCompare(std::string_view a, std::string_view b);

// "High", "Medium", "Low" or "" (also for "unimportant" and "end-of-life",
// which the reports drop before asking).
std::string urgencyToSeverity(std::string_view urgency);

}  // namespace zorvik::handlers
