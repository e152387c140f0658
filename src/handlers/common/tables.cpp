#include "handlers/common/tables.h"

#include <re2/re2.h>

#include <memory>

#include "base/text.h"
#include "handlers/common/autologin.h"
#include "handlers/common/pagination.h"

namespace zorvik::handlers {
namespace {

struct PatternText {
  Pattern id;
  const char* text;
};

// The texts keep their ^ and $ so that they read as their areas wrote them;
// Matches uses FullMatch, which anchors them again at both ends of the text.
constexpr PatternText kPatterns[] = {
    {Pattern::ContainerImage, R"(^[a-z0-9][a-z0-9._-]*(/[a-z0-9][a-z0-9._-]*)?$)"},
    {Pattern::CronField,
     R"(^\*$|^\*/[0-9]+$|^[0-9]+(,[0-9]+)*$|^[0-9]+-[0-9]+$|^[0-9]+-[0-9]+/[0-9]+$|^[0-9]+$)"},
    {Pattern::DatabaseName, R"(^[a-zA-Z0-9_]{1,48}$)"},
    {Pattern::DatabaseUser, R"(^[a-zA-Z0-9_]{1,32}$)"},
    {Pattern::DatabaseHost, R"(^[A-Za-z0-9.%_:/\-]{1,255}$)"},
    // Privileges of one database only: FILE, SUPER, GRANT OPTION and the
    // other server-wide ones reach beyond the customer's database.
    {Pattern::DatabaseGrant,
     R"(^(?i:SELECT|INSERT|UPDATE|DELETE|CREATE|DROP|INDEX|ALTER|CREATE TEMPORARY TABLES)"
     R"(|LOCK TABLES|EXECUTE|CREATE VIEW|SHOW VIEW|CREATE ROUTINE|ALTER ROUTINE|EVENT|TRIGGER)"
     R"(|REFERENCES|ALL|ALL PRIVILEGES)$)"},
    {Pattern::DNSNameServerKey, R"(^dns_ns_\d+_hostname$)"},
    {Pattern::SettingNameServerKey, R"(^dns_ns_\d+_hostname$)"},
    {Pattern::MailAddress, R"(^[a-zA-Z0-9._%+\-]{1,64}@[a-zA-Z0-9.\-]{1,253}$)"},
    {Pattern::FTPUsername, R"(^[a-zA-Z0-9_]{1,64}$)"},
    {Pattern::PHPSize, R"(^\d+(K|M|G)?$)"},
    {Pattern::PHPErrorReporting, R"(^[E_A-Z0-9 &|~()]*$)"},
    {Pattern::PHPFunctionList, R"(^[a-zA-Z0-9_,]*$)"},
    {Pattern::AdminEmail, R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)"},
    {Pattern::SiteDomain,
     R"(^[a-zA-Z0-9]([a-zA-Z0-9\-]*[a-zA-Z0-9])?(\.[a-zA-Z0-9]([a-zA-Z0-9\-]*[a-zA-Z0-9])?)*\.[a-zA-Z]{2,}$)"},
    {Pattern::PHPVersion, R"(^[5-9]\.[0-9]$)"},
    {Pattern::DMARCAddress, R"(^[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}$)"},
    {Pattern::ErrorDocumentPath, R"(^/[A-Za-z0-9._/-]+$)"},
    {Pattern::SubdomainLabel, R"(^[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?$)"},
    {Pattern::DottedVersion, R"(^[0-9]+(\.[0-9]+)*$)"},
    {Pattern::MailDomain, R"(^[a-zA-Z0-9.\-]{1,253}$)"},
    // Segments of letters, digits, ".", "_" and "-", none of them "." or
    // "..": nothing that a web server's configuration or a shell reads as
    // syntax, nothing that climbs.
    {Pattern::WebspacePath,
     R"(^([A-Za-z0-9_-]|\.[A-Za-z0-9_-]|\.\.[A-Za-z0-9._-])[A-Za-z0-9._-]*(/([A-Za-z0-9_-]|\.[A-Za-z0-9_-]|\.\.[A-Za-z0-9._-])[A-Za-z0-9._-]*)*$)"},
    {Pattern::CertWord, R"(^[a-z][a-z0-9_-]{0,31}$)"},
};
constexpr size_t kPatternCount = std::size(kPatterns);
constexpr const char* kLeadingVersion = R"(^(\d+\.\d+\.\d+))";

struct Compiled {
  std::unique_ptr<RE2> patterns[kPatternCount];
  std::unique_ptr<RE2> leading_version;
  std::string error;  // first compile failure, empty when all compiled
};

std::unique_ptr<RE2> compile(const char* text, std::string& error) {
  RE2::Options opt;
  opt.set_log_errors(false);
  auto re = std::make_unique<RE2>(text, opt);
  if (!re->ok() && error.empty()) error = std::string("compile pattern ") + text + ": " + re->error();
  return re;
}

// A function-local static: compiled once, thread-safe, whether InitTables
// ran first or a test calls Matches directly.
const Compiled& compiled() {
  static const Compiled c = [] {
    Compiled out;
    for (size_t i = 0; i < kPatternCount; ++i) {
      // The enum order is the table order; a slip here would silently swap
      // two validations, so it is checked rather than assumed.
      if (static_cast<size_t>(kPatterns[i].id) != i && out.error.empty())
        out.error = "pattern table out of order at " + std::to_string(i);
      out.patterns[i] = compile(kPatterns[i].text, out.error);
    }
    out.leading_version = compile(kLeadingVersion, out.error);
    return out;
  }();
  return c;
}

}  // namespace

Status InitTables() {
  if (const auto& c = compiled(); !c.error.empty()) return fail(Error(c.error).wrap("handler tables"));
  if (auto st = detail::CheckAutologinTemplates(); !st) return fail(st.error().wrap("handler tables"));
  return {};
}

bool Matches(Pattern p, std::string_view text) {
  const auto i = static_cast<size_t>(p);
  if (i >= kPatternCount) return false;
  const RE2& re = *compiled().patterns[i];
  // A pattern that did not compile refuses everything; start-up has stopped
  // the process before any request could get here.
  return re.ok() && RE2::FullMatch(text, re);
}

bool ValidCronSchedule(std::string_view schedule) {
  const auto parts = text::fields(schedule);
  if (parts.size() != 5) return false;
  return std::ranges::all_of(parts, [](std::string_view f) { return Matches(Pattern::CronField, f); });
}

std::optional<std::string> LeadingVersion(std::string_view version) {
  const RE2& re = *compiled().leading_version;
  std::string v;
  if (!re.ok() || !RE2::PartialMatch(version, re, &v)) return std::nullopt;
  return v;
}

std::optional<std::string_view> LogoExtension(std::string_view content_type) {
  static constexpr std::pair<std::string_view, std::string_view> kLogoTypes[] = {
      {"image/png", ".png"},
      {"image/jpeg", ".jpg"},
      {"image/webp", ".webp"},
      {"image/svg+xml", ".svg"},
  };
  for (const auto& [type, ext] : kLogoTypes)
    if (type == content_type) return ext;
  return std::nullopt;
}

std::string OrderClause(const SortWhitelist& wl, const PaginationParams& p) {
  std::string out(wl.Column(p.Sort));
  out += p.Order == "desc" ? " desc" : " asc";
  return out;
}

}  // namespace zorvik::handlers
