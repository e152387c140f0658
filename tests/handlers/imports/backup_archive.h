#pragma once
// Tar (plain or gzip) and zip archives made in memory for the backup
// upload tests.

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <utility>
#include <vector>

namespace zorvik::testing {

using ArchiveFiles = std::vector<std::pair<std::string, std::string>>;

enum class ArchiveKind { kTar, kTarGz, kZip };

inline std::string make_archive(const ArchiveFiles& files, ArchiveKind kind) {
  std::string out(1 << 16, '\0');
  archive* a = archive_write_new();
  if (kind == ArchiveKind::kZip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    if (kind == ArchiveKind::kTarGz) archive_write_add_filter_gzip(a);
  }
  archive_write_set_bytes_in_last_block(a, 1);
  size_t used = 0;
  // Room for every file, its headers and the compressor's worst case.
  size_t cap = 1 << 16;
  for (const auto& [name, body] : files) cap += body.size() + 2048;
  out.resize(cap);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& [name, body] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    const bool dir = name.ends_with('/');
    archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, dir ? 0755 : 0644);
    archive_entry_set_size(e, dir ? 0 : la_int64_t(body.size()));
    archive_write_header(a, e);
    if (!dir) archive_write_data(a, body.data(), body.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

}  // namespace zorvik::testing
