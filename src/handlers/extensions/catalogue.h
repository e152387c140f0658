#pragma once
// Where the extension catalogue lies: one base URL ("https://…/", its
// index "index.json" and the packages below it), with the CA bundle a
// private catalogue needs. From the environment:
//   EXTENSION_CATALOGUE_URL, EXTENSION_CATALOGUE_CA_FILE

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace boost::json {
class array;
}

namespace zorvik::handlers {

inline constexpr std::string_view kCatalogueURL = "https://extensions.zorvik.io/";

struct CatalogueSource {
  std::string base_url;  // ends in "/"
  std::string ca_file;   // PEM bundle trusted instead of the system store
};

CatalogueSource catalogueSource(const config::Getenv& getenv);

// The URL begins with the base byte for byte and its path below the base
// has no "." or ".." element (written plainly or percent-encoded), so it
// names nothing outside the base.
bool inCatalogue(const CatalogueSource& source, std::string_view url);

// The base URL's host name, for the refusal's message.
std::string catalogueHost(const CatalogueSource& source);

// Whether an archive whose SHA-256 is got (lower-case hex) may be taken as
// the extension id, by the `sha256` keys of the index's entries for that
// id (64 hex digits, any letter case): true when one of them matches,
// false when no entry of the whole index carries a digest (the catalogue
// publishes none); else the job's failure text, "package digest mismatch:
// want …, got …" or "package digest missing".
Result<bool> checkPackageDigest(const boost::json::array& entries, std::string_view id,
                                std::string_view got);

}  // namespace zorvik::handlers
