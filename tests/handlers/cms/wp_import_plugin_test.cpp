// The migrator plugin's download: the zip read back by its own headers and
// by libarchive, entry by entry, and the served PHP linted by Debian's php.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "handlers/cms/wp_import_handler.h"
#include "wordpress_fixture.h"

namespace zorvik::testing {
namespace {

// Checks the migrator plugin's zip archive and the PHP inside it. readZip() walks the archive by
// its raw headers, which exposes time stamps, method and checksum, and libarchiveEntries() reads
// the same bytes with an independent library. The tests apply both to a small archive built
// directly and to the download served over HTTP, then have php check the syntax of the plugin
// source. The two byte readers below do no bounds checks, so their callers must pass offsets
// inside the string.
uint32_t le16(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8;
}
// Joins two 16-bit halves, low half first: the bytes 50 4b 05 06 give 0x4b50 and 0x0605, hence
// 0x06054b50. The halves are unsigned 32-bit values, so the shift cannot run into a sign bit.
uint32_t le32(const std::string& s, size_t at) { return le16(s, at) | le16(s, at + 2) << 16; }

// Keeps the time stamps of the central directory and of the local header apart, since a zip stores
// them twice and either copy could be set.
struct ReadEntry {
  std::string name;
  uint32_t method = 0, time = 0, date = 0, local_time = 0, local_date = 0;
  std::string data;  // inflated
  bool crc_ok = false;
};

// The central directory and each entry's local header and data, as a zip
// reader finds them; an empty list when the end record is missing.
std::vector<ReadEntry> readZip(const std::string& zip) {
  std::vector<ReadEntry> out;
  // The end record is 22 bytes long without a comment and is looked for only at the very end, so
  // an archive with a trailing comment also gives an empty list.
  if (zip.size() < 22 || le32(zip, zip.size() - 22) != 0x06054b50) return out;
  const size_t eocd = zip.size() - 22;
  const uint32_t count = le16(zip, eocd + 10);
  size_t at = le32(zip, eocd + 16);
  // Stops early if the fixed 46 bytes of a directory header no longer fit, so a wrong count shows
  // up as too few entries.
  for (uint32_t i = 0; i < count && at + 46 <= zip.size(); ++i) {
    // These checks are EXPECT and not ASSERT because a fatal assertion cannot be used in a
    // function that returns a value.
    EXPECT_EQ(le32(zip, at), 0x02014b50u);
    ReadEntry e;
    e.method = le16(zip, at + 10);
    e.time = le16(zip, at + 12);
    e.date = le16(zip, at + 14);
    const uint32_t crc = le32(zip, at + 16), csize = le32(zip, at + 20), usize = le32(zip, at + 24);
    const uint32_t name_len = le16(zip, at + 28), extra = le16(zip, at + 30),
                   comment = le16(zip, at + 32), local = le32(zip, at + 42);
    e.name = zip.substr(at + 46, name_len);
    // Moves on to the next directory header already here; the rest of the loop body works from the
    // local offset read above.
    at += 46 + name_len + extra + comment;

    EXPECT_EQ(le32(zip, local), 0x04034b50u);
    e.local_time = le16(zip, local + 10);
    e.local_date = le16(zip, local + 12);
    // Uses the name and extra lengths of the local header, because its extra field may differ in
    // length from the one in the directory.
    const size_t data_at = local + 30 + le16(zip, local + 26) + le16(zip, local + 28);
    std::string packed = zip.substr(data_at, csize);
    // The output buffer has exactly the declared size, so data that inflates to more than that
    // does not reach Z_STREAM_END and fails the check below.
    e.data.resize(usize);
    z_stream z{};
    // Negative window bits select raw deflate: zip entries carry no zlib header or trailer.
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(packed.data());
    z.avail_in = uInt(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(e.data.data());
    z.avail_out = uInt(e.data.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << e.name;
    inflateEnd(&z);
    // Computed over the inflated bytes and compared with the directory's value, which is what the
    // zip checksum covers.
    e.crc_ok = crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), uInt(e.data.size())) == crc;
    out.push_back(std::move(e));
  }
  return out;
}

// Names and contents as libarchive reads the archive.
std::vector<std::pair<std::string, std::string>> libarchiveEntries(const std::string& zip) {
  std::vector<std::pair<std::string, std::string>> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_memory(a, zip.data(), zip.size()), ARCHIVE_OK);
  archive_entry* entry = nullptr;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    std::string data;
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, size_t(n));
    // Zero means the entry was read to its end; a negative result is a read error and fails the
    // test with the library's text.
    EXPECT_EQ(n, 0) << archive_error_string(a);
    out.emplace_back(archive_entry_pathname(entry), std::move(data));
  }
  archive_read_free(a);
  return out;
}

// The empty entry is included because it too must be deflated, method 8, and still have a valid
// stream and checksum.
TEST(MigratorZip, TwoDeflatedEntriesWithoutTimeStamps) {
  const handlers::ZipEntry entries[] = {{"a/one.txt", "hello hello hello hello"},
                                        {"a/empty.txt", ""}};
  auto zip = handlers::buildZip(entries);
  ASSERT_TRUE(zip) << zip.error().message();
  auto read = readZip(*zip);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].name, "a/one.txt");
  EXPECT_EQ(read[0].data, "hello hello hello hello");
  EXPECT_EQ(read[1].name, "a/empty.txt");
  EXPECT_EQ(read[1].data, "");
  for (const auto& e : read) {
    EXPECT_EQ(e.method, 8u) << e.name;
    // The four values are combined with OR, so the result is zero only if each of them is zero.
    EXPECT_EQ(e.time | e.date | e.local_time | e.local_date, 0u) << e.name;
    EXPECT_TRUE(e.crc_ok) << e.name;
  }
  EXPECT_EQ(libarchiveEntries(*zip),
            (std::vector<std::pair<std::string, std::string>>{
                {"a/one.txt", "hello hello hello hello"}, {"a/empty.txt", ""}}));
}

// Adds nothing to the fixture; it only gives the download test a suite name of its own.
class PluginDownloadTest : public WordPressTest {};

// Requests the archive once as an owner and once as an administrator and expects the same
// contents, byte for byte those of the handler's own sources.
TEST_F(PluginDownloadTest, BothGroupsServeThePluginAsItIsWritten) {
  auto o = owner(5, 12);
  for (const auto& r : {as(o.auth, "GET", "/wp-import/plugin.zip"), admin("GET", "/wp-import/plugin.zip")}) {
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/zip");
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"zorvik-migrator.zip\"");
    auto read = readZip(r.body);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].name, "zorvik-migrator/zorvik-migrator.php");
    EXPECT_EQ(read[1].name, "zorvik-migrator/readme.txt");
    for (const auto& e : read) {
      EXPECT_EQ(e.method, 8u);
      EXPECT_EQ(e.time | e.date | e.local_time | e.local_date, 0u);
      EXPECT_TRUE(e.crc_ok);
    }
    EXPECT_EQ(read[0].data, handlers::migratorPluginPHP());
    EXPECT_EQ(read[1].data, handlers::migratorReadme());
    EXPECT_EQ(libarchiveEntries(r.body).size(), 2u);
  }
  // The header WordPress reads, and the version the plugin reports.
  const std::string php(handlers::migratorPluginPHP());
  EXPECT_NE(php.find(" * Plugin Name:       zorvik Migrator\n"), std::string::npos);
  EXPECT_NE(php.find(" * Version:           1.1.0\n"), std::string::npos);
  // The version stands in the plugin header and in a PHP constant; both must be changed together.
  EXPECT_NE(php.find("define('ZORVIK_MIGRATOR_VERSION', '1.1.0');"), std::string::npos);
  EXPECT_TRUE(std::string(handlers::migratorReadme()).starts_with("=== zorvik Migrator ===\n"));
  // Without a login the download is refused.
  EXPECT_EQ(call("GET", "/api/v1/wp-import/plugin.zip").status, 401);
}

TEST(MigratorPlugin, TheServedFileIsValidPHP) {
  // A writable array, because mkstemp() replaces the trailing X characters in place with the name
  // it chose.
  char name[] = "/tmp/zorvik-migrator-lint-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // Only the reserved name is needed; the stream below opens the file again by that name.
  close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before php reads it.
  std::ofstream(name, std::ios::binary) << handlers::migratorPluginPHP();
  // Error output is merged into the pipe, so that a syntax error appears in the failure message.
  FILE* p = popen(("php -l " + std::string(name) + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Returns a wait status, not an exit code, hence the macros below. The file is removed before
  // the checks, so it goes away even when they fail.
  const int st = pclose(p);
  std::remove(name);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
  EXPECT_NE(out.find("No syntax errors detected"), std::string::npos) << out;
}

}  // namespace
}  // namespace zorvik::testing
