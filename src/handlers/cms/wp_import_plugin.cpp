// The migrator plugin as the panel hands it out: its two files linked into
// the program as they are, packed into a zip in memory on every download.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "handlers/cms/wp_import_handler.h"
#include "handlers/common/answer.h"
#include "handlers/common/embed.h"
#include "http/context.h"
#include "log/log.h"

// Each embed gives a begin and an end symbol, which the two accessors below turn into views, so a
// download opens no file at run time. DownloadPlugin hands both views to buildZip, which deflates
// each entry, writes the local parts into one string and collects the central directory in a
// second one. That one is appended last, because its records hold the offsets of the entries.
ZORVIK_EMBED(zorvik_migrator_php, ZORVIK_MIGRATOR_DIR "/zorvik-migrator.php")
ZORVIK_EMBED(zorvik_migrator_readme, ZORVIK_MIGRATOR_DIR "/readme.txt")

namespace zorvik::handlers {

namespace {

constexpr Answer kZipError{500, "zip error", ""};

// Low byte first, as zip stores its numbers; bits above the 16th are dropped. put32 builds on it,
// low half first: 0x04034b50 goes out as 50 4b 03 04.
void put16(std::string& out, uint32_t v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char((v >> 8) & 0xFF));
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// What the local and the central header of an entry share: version 2.0
// needed, no flags, deflate, time and date zero, CRC, sizes, name length.
void putEntryFields(std::string& out, uint32_t crc, size_t packed, size_t size, size_t name_len) {
  put16(out, 20);
  put16(out, 0);
  put16(out, 8);
  put16(out, 0);
  put16(out, 0);
  put32(out, crc);
  put32(out, uint32_t(packed));
  put32(out, uint32_t(size));
  put16(out, uint32_t(name_len));
}

// Raw deflate (no zlib header), as zip entries hold it.
Result<std::string> deflateRaw(std::string_view data) {
  z_stream z{};
  // The negative window bits make zlib leave out its own header and checksum; the CRC travels in
  // the zip headers instead.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail("deflate: init failed");
  // The bound covers the worst case, so a single call with Z_FINISH has room to reach
  // Z_STREAM_END; any other code counts as a failure.
  std::string out(deflateBound(&z, uLong(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // Read before deflateEnd gives up the stream. Without the cut to this length the unused zero
  // bytes of the buffer would end up in the archive.
  const size_t written = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return fail("deflate: " + std::to_string(rc));
  out.resize(written);
  return out;
}

}  // namespace

std::string_view migratorPluginPHP() {
  return {zorvik_migrator_php_begin, size_t(zorvik_migrator_php_end - zorvik_migrator_php_begin)};
}
std::string_view migratorReadme() {
  return {zorvik_migrator_readme_begin,
          size_t(zorvik_migrator_readme_end - zorvik_migrator_readme_begin)};
}

Result<std::string> buildZip(std::span<const ZipEntry> entries) {
  std::string out;
  std::string central;
  for (const ZipEntry& e : entries) {
    auto packed = deflateRaw(e.data);
    if (!packed) return fail(packed.error());
    if (out.size() > UINT32_MAX || e.data.size() > UINT32_MAX || e.name.size() > UINT16_MAX)
      return fail("zip: entry too large");
    // Taken over the unpacked bytes, since an unzipper checks what it has inflated.
    const uint32_t crc =
        uint32_t(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), uInt(e.data.size())));
    // Taken before the local header goes out, as the central record must point at its first byte.
    // The first entry gets 0; the second, behind a 30-byte header and a 35-byte name, gets 65 plus
    // the packed size of the first.
    const uint32_t offset = uint32_t(out.size());
    put32(out, 0x04034b50);
    putEntryFields(out, crc, packed->size(), e.data.size(), e.name.size());
    put16(out, 0);  // extra
    out.append(e.name);
    out.append(*packed);

    put32(central, 0x02014b50);
    put16(central, 20);  // made by: MS-DOS attributes, 2.0
    putEntryFields(central, crc, packed->size(), e.data.size(), e.name.size());
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, offset);
    central.append(e.name);
  }
  // The end record has 32 bits for size and offset and 16 for the count, and no zip64 record is
  // written, so a larger archive is refused instead of wrapping.
  if (out.size() + central.size() > UINT32_MAX || entries.size() > UINT16_MAX)
    return fail("zip: archive too large");
  const uint32_t central_at = uint32_t(out.size());
  out.append(central);
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // Written twice: the entries on this disk and those of the whole archive, the same for a
  // single-disk zip.
  put16(out, uint32_t(entries.size()));
  put16(out, uint32_t(entries.size()));
  put32(out, uint32_t(central.size()));
  put32(out, central_at);
  put16(out, 0);
  return out;
}

void WPImportHandler::DownloadPlugin(http::Context& c) {
  const ZipEntry entries[] = {{"zorvik-migrator/zorvik-migrator.php", migratorPluginPHP()},
                              {"zorvik-migrator/readme.txt", migratorReadme()}};
  auto zip = buildZip(entries);
  if (!zip) {
    return answer_error(c, zip.error(),
                        {.log = "wp-import: plugin zip failed", .internal = kZipError});
  }
  c.set_header("Content-Disposition", "attachment; filename=\"zorvik-migrator.zip\"");
  c.data(200, "application/zip", *zip);
}

}  // namespace zorvik::handlers
