/*
 * Wraps a descriptor whose file has already lost its name. append() writes at size_ and moves it
 * on, while read_at() takes its own offset; both use positioned calls, so the descriptor's file
 * position plays no part.
 */
#include "base/spool_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zorvik {

namespace {
Error errnoError(std::string_view what) {
  // Saved first, as building the string may change errno.
  const int e = errno;
  return Error(std::string(what) + ": " + std::strerror(e));
}
}  // namespace

Result<std::shared_ptr<SpoolFile>> SpoolFile::Create(const std::string& dir) {
  std::string at = dir;
  if (at.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    at = tmp && *tmp ? tmp : "/tmp";
  }
  std::string name = at + "/zorvik-spool-XXXXXX";
  std::shared_ptr<SpoolFile> f(new SpoolFile());
  // mkostemp makes the file 0600: private from its first moment.
  f->fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (f->fd_ < 0) return fail(errnoError("make a temporary file"));
  // mkostemp has replaced the X's in name by now, so this is the real path.
  if (::unlink(name.c_str()) != 0) return fail(errnoError("unlink a temporary file"));
  return f;
}

SpoolFile::~SpoolFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status SpoolFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errnoError("write a temporary file"));
    // A write may be short: of 10 bytes 6 may go out, and the next round writes 4 at the new end.
    size_ += static_cast<uint64_t>(n);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> SpoolFile::read_at(uint64_t offset, char* buf, size_t cap) const {
  if (offset >= size_) return size_t{0};
  // With 100 bytes stored, offset 90 and cap 64 ask for 10.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(cap, size_ - offset));
  for (;;) {
    const ssize_t n = ::pread(fd_, buf, want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError("read a temporary file"));
    if (n == 0) return fail("read a temporary file: unexpected end");
    return static_cast<size_t>(n);
  }
}

}  // namespace zorvik
