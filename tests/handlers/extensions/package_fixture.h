/*
 * Turns a list of entries into archive bytes held in a string, writing through libarchive. Names,
 * modes and link targets go into the headers as given, so a test can describe archives that an
 * ordinary packing tool would not produce.
 */
#pragma once
// Catalogue packages made in memory: gzip-compressed tar archives of the
// entries given, hostile ones included (names with "..", absolute names,
// links, any mode).

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

namespace zorvik::testing {

struct TarEntry {
  enum Kind { kFile, kDir, kSymlink, kHardlink };
  std::string name;
  std::string body;
  unsigned mode = 0644;
  Kind kind = kFile;
  std::string link;  // what a link points to
};

inline std::string TarGz(const std::vector<TarEntry>& entries, bool gzip = true) {
  std::string out;
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // A value of 1 leaves the last block unpadded, so the output ends where the data ends.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        // libarchive takes the returned count as bytes written; fewer would mean a partial write.
        return la_ssize_t(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case TarEntry::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size must be set before the header is written, since it fixes how much content the
        // entry may carry.
        archive_entry_set_size(entry, la_int64_t(e.body.size()));
        break;
      case TarEntry::kDir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case TarEntry::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case TarEntry::kHardlink:
        // A hard link has no file type of its own: it is a regular entry with a link target, and
        // no content is written for it.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == TarEntry::kFile && !e.body.empty()) archive_write_data(a, e.body.data(), e.body.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and the gzip trailer through the callback, so it must
  // come before out is returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace zorvik::testing
