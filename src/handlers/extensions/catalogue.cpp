/*
 * Decides whether a URL lies inside the configured catalogue and whether a package's digest
 * matches the catalogue's index. inCatalogue relies on the closing slash that catalogueSource puts
 * on the base URL. The functions keep no state and fetch nothing; the caller supplies the index
 * entries and the computed digest.
 */
#include "handlers/extensions/catalogue.h"

#include <boost/json.hpp>
#include <cctype>
#include <boost/url/parse.hpp>

#include "base/text.h"

namespace zorvik::handlers {

CatalogueSource catalogueSource(const config::Getenv& getenv) {
  std::string url = config::env_or(getenv, "EXTENSION_CATALOGUE_URL", kCatalogueURL);
  if (!url.ends_with('/')) url.push_back('/');
  return {.base_url = std::move(url), .ca_file = config::env_or(getenv, "EXTENSION_CATALOGUE_CA_FILE", "")};
}

bool inCatalogue(const CatalogueSource& source, std::string_view url) {
  if (source.base_url.empty() || !url.starts_with(source.base_url)) return false;
  std::string_view rest = url.substr(source.base_url.size());
  // Dots in a query or fragment name no folder, so only the path is examined.
  rest = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
  const std::string lower = text::to_lower_ascii(rest);
  std::string plain;
  for (size_t i = 0; i < lower.size(); ++i) {
    // "a/%2E%2e/b" is read as "a/../b" and refused; a backslash counts as a slash.
    if (lower.compare(i, 3, "%2e") == 0) {
      plain.push_back('.');
      i += 2;
    } else {
      plain.push_back(lower[i] == '\\' ? '/' : lower[i]);
    }
  }
  size_t at = 0;
  while (at <= plain.size()) {
    const size_t end = std::min(plain.find('/', at), plain.size());
    const std::string_view seg = std::string_view(plain).substr(at, end - at);
    if (seg == "." || seg == "..") return false;
    at = end + 1;
  }
  return true;
}

std::string catalogueHost(const CatalogueSource& source) {
  auto u = boost::urls::parse_uri(source.base_url);
  if (!u) return source.base_url;
  return std::string(u->host());
}

namespace {

bool hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The published digest as the failure text shows it, kept short.
std::string shown(const boost::json::value& v) {
  std::string s = v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v);
  if (s.size() > 128) s = text::CutUTF8(s, 128) + "…";
  return s;
}

}  // namespace

Result<bool> checkPackageDigest(const boost::json::array& entries, std::string_view id,
                                std::string_view got) {
  bool any = false;
  const boost::json::value* want = nullptr;
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    const auto* digest = e.as_object().if_contains("sha256");
    if (!digest) continue;
    // Set before the id is compared: one digest anywhere in the index makes a missing digest for
    // this id a failure.
    any = true;
    const auto* eid = e.as_object().if_contains("id");
    if (!eid || !eid->is_string() || std::string_view(eid->as_string()) != id) continue;
    if (digest->is_string() && hex64(digest->as_string()) &&
        text::to_lower_ascii(digest->as_string()) == got)
      return true;
    // The first digest is kept for the failure text while later entries for the same id may still
    // match.
    if (!want) want = digest;
  }
  if (want) return fail("package digest mismatch: want " + shown(*want) + ", got " + std::string(got));
  if (any) return fail("package digest missing");
  return false;
}

}  // namespace zorvik::handlers
