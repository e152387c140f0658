/*
 * Unpacks a gzip-compressed tar archive below a folder while its body is still arriving.
 * libarchive pulls the bytes through Archive::read, which first hands out what starts_as_gzip took
 * from the source and then asks for further pieces. For each entry, unpack cleans the name, lets
 * the caller's place function choose the path, and writes folders and regular files only. A
 * failure ends the run at once and leaves what was already written in the folder. The last
 * function rewrites an old run folder in a manifest.
 */
#include "handlers/extensions/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/text.h"

namespace zorvik::handlers {

namespace {

// Reads errno, so call it straight after the failed system call, before another one changes it.
std::string errno_text(const std::string& path) {
  return path + ": " + std::error_code(errno, std::system_category()).message();
}

// mkdir -p below dir: each missing element of rel made with mode 0750.
// Nothing below dir is a link (links are never unpacked), so no element
// leads elsewhere.
Status make_dirs(const std::string& dir, std::string_view rel) {
  // For "a/b" this makes dir/a, then dir/a/b; dir itself must already exist.
  std::string path = dir;
  size_t at = 0;
  while (at < rel.size()) {
    const size_t end = std::min(rel.find('/', at), rel.size());
    path.append("/").append(rel.substr(at, end - at));
    if (::mkdir(path.c_str(), 0750) != 0 && errno != EEXIST) return fail(errno_text(path));
    // EEXIST also comes for a file of that name, so the type is checked; lstat looks at the
    // element itself and does not follow a link.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return fail(path + ": not a directory");
    at = end + 1;
  }
  return {};
}

// Closes the descriptor on every way out of unpack's loop, including the early failure returns.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Both folder steps read "mkdir: " here; step_name keeps them apart.
std::string UnpackFailure::text() const {
  switch (step) {
    case UnpackStep::kRefused: return error;
    case UnpackStep::kTarRead: return "invalid tar: " + error;
    case UnpackStep::kMkdirParent:
    case UnpackStep::kMkdir: return "mkdir: " + error;
    case UnpackStep::kCreate: return "create: " + error;
    case UnpackStep::kCopy: return "write: " + error;
  }
  return error;
}

std::string_view UnpackFailure::step_name() const {
  switch (step) {
    case UnpackStep::kRefused: return "refused";
    case UnpackStep::kTarRead: return "tar read";
    case UnpackStep::kMkdirParent: return "mkdir-parent";
    case UnpackStep::kCreate: return "create";
    case UnpackStep::kCopy: return "copy";
    case UnpackStep::kMkdir: return "mkdir";
  }
  return "";
}

// libarchive pulls; the body's pieces are handed to it one at a time.
struct PackageReader::Archive {
  archive* a = archive_read_new();
  ~Archive() { archive_read_free(a); }

  static la_ssize_t read(archive* a, void* user, const void** buf) {
    auto* r = static_cast<PackageReader*>(user);
    if (!r->head_.empty()) {
      // The bytes live in piece_, a member, because libarchive goes on reading the buffer after
      // this function returns; it is replaced only on the next call.
      r->piece_ = std::move(r->head_);
      r->head_.clear();
    } else if (r->ended_) {
      return 0;
    } else {
      auto next = r->next_();
      if (!next) {
        r->source_error_ = next.error().message();
        // Passed through "%s" so that a percent sign in the message is not taken as a format.
        archive_set_error(a, EIO, "%s", r->source_error_.c_str());
        return -1;
      }
      r->piece_ = std::move(*next);
      // An empty piece makes the return value 0, which libarchive takes as the end; ended_ keeps
      // next_ from being called again after it.
      if (r->piece_.empty()) r->ended_ = true;
    }
    *buf = r->piece_.data();
    return la_ssize_t(r->piece_.size());
  }

  std::string error(const PackageReader& r) const {
    if (!r.source_error_.empty()) return r.source_error_;
    const char* e = archive_error_string(a);
    return e ? e : "unknown archive error";
  }
};

PackageReader::PackageReader(std::function<Result<std::string>()> next) : next_(std::move(next)) {}
PackageReader::~PackageReader() = default;

bool PackageReader::starts_as_gzip() {
  // A piece may hold a single byte, so pieces are gathered until two are there or the body ends.
  while (head_.size() < 2 && !ended_) {
    auto next = next_();
    if (!next || next->empty()) {
      ended_ = true;
      break;
    }
    head_.append(*next);
  }
  // The casts matter where char is signed: 0x8b would be negative there and never match.
  return head_.size() >= 2 && uint8_t(head_[0]) == 0x1f && uint8_t(head_[1]) == 0x8b;
}

std::expected<Unpacked, UnpackFailure> PackageReader::unpack(const std::string& dir,
                                                             const PlaceFn& place) {
  using Fail = std::unexpected<UnpackFailure>;
  Archive ar;
  archive_read_support_filter_gzip(ar.a);
  archive_read_support_format_tar(ar.a);
  if (archive_read_open(ar.a, this, nullptr, &Archive::read, nullptr) != ARCHIVE_OK)
    return Fail({UnpackStep::kTarRead, ar.error(*this)});
  Unpacked out;
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    archive_entry* entry = nullptr;
    const int h = archive_read_next_header(ar.a, &entry);
    if (h == ARCHIVE_EOF) break;
    // Warnings are let through, as the entry is still usable; only codes below ARCHIVE_WARN end
    // the run.
    if (h < ARCHIVE_WARN) return Fail({UnpackStep::kTarRead, ar.error(*this)});
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr || *raw == '\0') continue;
    const std::string name = text::CleanPath(raw);
    // The search is for ".." anywhere, so a harmless name such as "a..b" is skipped too.
    if (name == "." || name.find("..") != std::string::npos || name.starts_with('/')) continue;
    // Asked before the entry's type is looked at, so even a link can make place refuse the
    // package. The checks above cover name, not the answer: place must return a relative path that
    // stays below dir.
    auto where = place(name);
    if (!where) return Fail({UnpackStep::kRefused, where.error().message()});
    if (!*where || (*where)->empty()) continue;
    const std::string& rel = **where;
    const std::string target = dir + "/" + rel;
    const auto type = archive_entry_filetype(entry);
    // A hard link comes as a regular entry that names another one.
    if (archive_entry_hardlink(entry) != nullptr) continue;
    if (type == AE_IFDIR) {
      if (auto st = make_dirs(dir, rel); !st) return Fail({UnpackStep::kMkdir, st.error().message()});
      continue;
    }
    if (type != AE_IFREG) continue;
    if (const size_t slash = rel.rfind('/'); slash != std::string::npos)
      if (auto st = make_dirs(dir, std::string_view(rel).substr(0, slash)); !st)
        return Fail({UnpackStep::kMkdirParent, st.error().message()});
    // A later entry with the same path replaces the earlier content; O_NOFOLLOW makes the open
    // fail if the last element is a link.
    Fd f{::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (f.fd < 0) return Fail({UnpackStep::kCreate, errno_text(target)});
    for (;;) {
      const la_ssize_t n = archive_read_data(ar.a, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) return Fail({UnpackStep::kCopy, ar.error(*this)});
      // write may take less than asked: of 65536 bytes it may take 40000, and the next round
      // starts there with 25536 left.
      for (la_ssize_t put = 0; put < n;) {
        const ssize_t w = ::write(f.fd, buf.data() + put, size_t(n - put));
        if (w < 0) {
          if (errno == EINTR) continue;
          return Fail({UnpackStep::kCopy, errno_text(target)});
        }
        put += w;
      }
    }
    // Set explicitly because the mode given to open is cut by the umask and ignored for an
    // existing file. An entry with 0666 ends as 0644, one with 04777 as 0755.
    if (::fchmod(f.fd, mode_t(archive_entry_perm(entry)) & 0755) != 0)
      return Fail({UnpackStep::kCopy, errno_text(target)});
    // The entry's cleaned name is recorded, not the path place chose for it.
    if (text::PathBase(name) == "manifest.json") out.manifests.push_back(name);
  }
  return out;
}

// False covers an unreadable file, one without the old folder and a failed write alike.
bool RewriteStaleSocketPath(const std::string& manifest_path) {
  std::string body;
  {
    std::ifstream in(manifest_path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    body = ss.str();
  }
  constexpr std::string_view kOld = "/run/brantul/", kNew = "/run/zorvik/";
  if (body.find(kOld) == std::string::npos) return false;
  // The search goes on behind the inserted text: a match at 1 is replaced and the next search
  // starts at 13.
  for (size_t at = 0; (at = body.find(kOld, at)) != std::string::npos; at += kNew.size())
    body.replace(at, kOld.size(), kNew);
  std::ofstream out(manifest_path, std::ios::binary | std::ios::trunc);
  out << body;
  // Closing flushes the buffer, so a write error that shows only then still turns the result
  // false.
  out.close();
  return bool(out);
}

}  // namespace zorvik::handlers
