#pragma once
// A temporary file without a name: unlinked as soon as it is made, so it is
// gone with its last owner even after a crash, and no other process can
// open it by path. Large answers and archive entries are written here
// instead of being held in memory, then read back piece by piece.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvik {

class SpoolFile {
 public:
  // In dir; empty: $TMPDIR, else /tmp. Mode 0600.
  static Result<std::shared_ptr<SpoolFile>> Create(const std::string& dir = {});

  ~SpoolFile();
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  // Appends at the end.
  Status append(std::string_view bytes);
  // Up to cap bytes from offset; 0 at the end.
  Result<size_t> read_at(uint64_t offset, char* buf, size_t cap) const;
  uint64_t size() const { return size_; }
  int fd() const { return fd_; }

 private:
  SpoolFile() = default;
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace zorvik
