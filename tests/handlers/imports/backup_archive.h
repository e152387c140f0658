#pragma once
// Tar (plain or gzip) and zip archives made in memory for the backup
// upload tests, and two hostile ones that are small while they unpack to
// far more than they are: made from one compressed piece repeated, so that
// neither making nor reading them costs the size they unpack to.

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

namespace detail {

// Raw deflate of bytes from a fresh stream, ending on a byte boundary
// (full flush) or with the final block: such pieces may follow each other.
inline std::string deflate_piece(std::string_view bytes, bool last) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = uInt(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// head, times copies of fill, tail: deflated, its CRC-32 and its length.
struct Repeated {
  std::string deflated;
  uint32_t crc = 0;
  uint64_t size = 0;
};
inline Repeated deflate_repeated(std::string_view head, std::string_view fill, uint64_t times,
                                 std::string_view tail) {
  Repeated r;
  r.deflated = deflate_piece(head, false);
  const std::string piece = deflate_piece(fill, false);
  for (uint64_t i = 0; i < times; ++i) r.deflated += piece;
  r.deflated += deflate_piece(tail, true);
  auto crc_of = [](std::string_view b) {
    return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(b.data()), uInt(b.size())));
  };
  r.crc = crc_of(head);
  const uint32_t fill_crc = crc_of(fill);
  for (uint64_t i = 0; i < times; ++i) r.crc = uint32_t(crc32_combine(r.crc, fill_crc, z_off_t(fill.size())));
  r.crc = uint32_t(crc32_combine(r.crc, crc_of(tail), z_off_t(tail.size())));
  r.size = head.size() + times * fill.size() + tail.size();
  return r;
}

inline void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

// A ustar header of a regular file.
inline std::string tar_header(const std::string& name, uint64_t size) {
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  std::snprintf(h.data() + 100, 8, "%07o", 0644);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h.data() + 136, 12, "%011o", 0);
  h[156] = '0';
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char ch : h) sum += ch;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

}  // namespace detail

// A zip of one "name" that unpacks to mib MiB of one byte repeated, about
// a thousandth of that in size.
inline std::string zip_bomb(const std::string& name, uint64_t mib) {
  const detail::Repeated d =
      detail::deflate_repeated("", std::string(1 << 20, '\0'), mib, "");
  using detail::put_le;
  std::string out;
  auto common = [&](std::string& o) {
    put_le(o, 20, 2);  // version needed
    put_le(o, 0, 2);   // flags
    put_le(o, 8, 2);   // deflate
    put_le(o, 0, 2);   // time
    put_le(o, 0x21, 2);  // 1980-01-01
    put_le(o, d.crc, 4);
    put_le(o, d.deflated.size(), 4);
    put_le(o, d.size, 4);
    put_le(o, name.size(), 2);
    put_le(o, 0, 2);  // extra
  };
  put_le(out, 0x04034b50, 4);
  common(out);
  out += name;
  out += d.deflated;
  const size_t cd_at = out.size();
  put_le(out, 0x02014b50, 4);
  put_le(out, 20, 2);  // made by
  common(out);
  put_le(out, 0, 2);  // comment
  put_le(out, 0, 2);  // disk
  put_le(out, 0, 2);  // internal attributes
  put_le(out, 0, 4);  // external attributes
  put_le(out, 0, 4);  // offset of the local header
  out += name;
  const size_t cd_size = out.size() - cd_at;
  put_le(out, 0x06054b50, 4);
  put_le(out, 0, 2);
  put_le(out, 0, 2);
  put_le(out, 1, 2);
  put_le(out, 1, 2);
  put_le(out, cd_size, 4);
  put_le(out, cd_at, 4);
  put_le(out, 0, 2);
  return out;
}

// A gzip tar of the small files, then name holding head, mib MiB of fill
// (fill is repeated to 1 MiB pieces) and tail.
inline std::string tar_gz_with_large_entry(const ArchiveFiles& small, const std::string& name,
                                           const std::string& head, const std::string& fill,
                                           uint64_t mib, const std::string& tail) {
  std::string before;
  for (const auto& [n, body] : small) {
    before += detail::tar_header(n, body.size()) + body;
    before.append((512 - body.size() % 512) % 512, '\0');
  }
  std::string piece;
  while (piece.size() < (1u << 20)) piece += fill;
  piece.resize(1 << 20);
  const uint64_t size = head.size() + mib * piece.size() + tail.size();
  before += detail::tar_header(name, size) + head;
  std::string after = tail;
  after.append((512 - size % 512) % 512, '\0');
  after.append(1024, '\0');  // the end of the archive
  const detail::Repeated d = detail::deflate_repeated(before, piece, mib, after);
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
  out += d.deflated;
  detail::put_le(out, d.crc, 4);
  detail::put_le(out, d.size & 0xffffffff, 4);
  return out;
}

}  // namespace zorvik::testing
