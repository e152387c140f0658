#pragma once
// A catalogue package (a gzip-compressed tar archive) read as it arrives
// and unpacked below one folder. Entry names are cleaned first; a name
// with ".." anywhere or a leading "/" is skipped, and so is every entry
// that is neither a regular file nor a folder (links, devices, pipes).
// Folders are made with mode 0750; files keep at most the bits 0755 of
// their entry, never set-user-ID, set-group-ID or sticky.
//
//   PackageReader reader([&] { return download.next(); });
//   if (!reader.starts_as_gzip()) …;
//   auto done = reader.unpack(dir, [](std::string_view name) { … });

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorvik::handlers {

// Where a cleaned entry name goes below the folder: a path, nothing (the
// entry is skipped), or an error that refuses the whole package.
using PlaceFn = std::function<Result<std::optional<std::string>>(std::string_view name)>;

// Which step of the unpacking failed.
enum class UnpackStep {
  kRefused,      // PlaceFn refused the package
  kTarRead,      // the next entry could not be read
  kMkdirParent,  // a file's parent folders
  kCreate,       // the file itself
  kCopy,         // the entry's content (reading the archive or writing the file)
  kMkdir,        // a folder entry
};

struct UnpackFailure {
  UnpackStep step = UnpackStep::kTarRead;
  std::string error;
  // "invalid tar: …", "mkdir: …", "create: …", "write: …"; a refusal as it stands.
  std::string text() const;
  // "tar read", "mkdir-parent", "create", "copy", "mkdir" (or "refused").
  std::string_view step_name() const;
};

struct Unpacked {
  // The cleaned names of the regular files whose base name is
  // "manifest.json", in archive order.
  std::vector<std::string> manifests;
};

class PackageReader {
 public:
  // next gives the body piece by piece: an empty piece at its end, an
  // error when the transfer failed.
  explicit PackageReader(std::function<Result<std::string>()> next);
  ~PackageReader();
  PackageReader(const PackageReader&) = delete;
  PackageReader& operator=(const PackageReader&) = delete;

  // Whether the body begins with the gzip magic; what it read stays for unpack.
  bool starts_as_gzip();
  std::expected<Unpacked, UnpackFailure> unpack(const std::string& dir, const PlaceFn& place);

 private:
  struct Archive;
  std::function<Result<std::string>()> next_;
  std::string head_;  // read by starts_as_gzip, handed out first
  std::string piece_;
  std::string source_error_;  // why next failed; the archive's own text hides it
  bool ended_ = false;
  friend struct Archive;
};

// Reads the file and, when it names the old run folder "/run/brantul/",
// writes it back with "/run/zorvik/" instead; true when it was rewritten.
bool RewriteStaleSocketPath(const std::string& manifest_path);

}  // namespace zorvik::handlers
