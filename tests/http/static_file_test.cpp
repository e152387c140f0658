/*
 * Checks file serving from the parsing helpers up to whole responses. Three table tests call the
 * date, range and content-type functions directly. The fixture tests then send requests through an
 * engine whose one route hands a path in a per-test folder to ServeFile. The fixture gives its
 * files a fixed modification time, and the expected Last-Modified text, the conditional cases and
 * the If-Range cases are built around that second. SetUp therefore has to write the files before a
 * request is made, and TearDown removes the folder with whatever the test added.
 */
#include "http/static_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "dispatch.h"
#include "http/context.h"
#include "http/engine.h"
#include "http/sniff.h"

namespace zorvik::http {
namespace {

using testing::call;
using testing::Call;

// Three spellings of one second parse to the same number. The refused rows show how strict the
// parser is: another zone name, an unknown month, a day that February lacks, hour 25 and text
// after GMT each give no value.
TEST(HTTPDate, FormatAndTheThreeParsedForms) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Zero is a real time, the epoch, and not a mark for "no time".
  EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  const struct {
    std::string in;
    std::optional<int64_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thursday, 01-Jan-37 00:00:00 GMT", 2114380800},  // two digits below 69: 20xx
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHTTPDate(c.in), c.want) << c.in;
}

// Three outcomes are kept apart: a usable range, a well-formed range outside the file, and no
// value for a header that cannot be used, such as one with two ranges or a sign before a number.
TEST(ByteRanges, OneRangeWithinTheSize) {
  const struct {
    std::string header;
    uint64_t size;
    // The second number is a length, not the last byte: for size 100, bytes=5-2000 is cut at the
    // end and gives 5 and 95, and bytes=-400 gives the whole file. bytes=200-100 is both outside
    // and backwards and must yield no value, so the order of its ends counts before the size does.
    std::optional<std::pair<uint64_t, uint64_t>> want;  // first, length; (0, 0): outside
  } cases[] = {
      {"bytes=0-9", 100, std::pair<uint64_t, uint64_t>{0, 10}},
      {"bytes=90-", 100, std::pair<uint64_t, uint64_t>{90, 10}},
      {"bytes=-4", 100, std::pair<uint64_t, uint64_t>{96, 4}},
      {"bytes=-400", 100, std::pair<uint64_t, uint64_t>{0, 100}},
      {"bytes=5-2000", 100, std::pair<uint64_t, uint64_t>{5, 95}},
      {"bytes= 1 - 2 ", 100, std::pair<uint64_t, uint64_t>{1, 2}},
      {"bytes=100-", 100, std::pair<uint64_t, uint64_t>{0, 0}},
      {"bytes=-0", 100, std::pair<uint64_t, uint64_t>{0, 0}},
      {"bytes=0-", 0, std::pair<uint64_t, uint64_t>{0, 0}},
      {"bytes=9-3", 100, std::nullopt},
      {"bytes=200-100", 100, std::nullopt},
      {"bytes=0-1,5-6", 100, std::nullopt},
      {"bytes=+1-2", 100, std::nullopt},
      {"bytes=a-b", 100, std::nullopt},
      {"bytes=-", 100, std::nullopt},
      {"lines=1-2", 100, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = ParseRange(c.header, c.size);
    // Has to be fatal: the comparison below dereferences c.want, which holds a value only if this
    // passed.
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (r) {
      EXPECT_EQ(std::make_pair(r->first, r->length), *c.want);
    }
  }
}

TEST(Sniff, ContentTypesFromBytesAndNames) {
  const struct {
    // Rows that need bytes after a NUL give their length, since a string built from a plain
    // literal ends at the first NUL.
    std::string data, want;
  } cases[] = {
      {std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF", "image/jpeg"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "audio/wave"},
      {"GIF89a\x01\0\x01\0", "image/gif"},
      {"GIF87a", "image/gif"},
      {"BM\x36\0\0\0", "image/bmp"},
      {std::string("\0\0\1\0\1\0", 6), "image/x-icon"},
      {"%PDF-1.7", "application/pdf"},
      {"  \n<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>", "text/xml; charset=utf-8"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", "text/plain; charset=utf-8"},
      {"\t<!doctype html><html>", "text/html; charset=utf-8"},
      {"<p>x</p>", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // "<P" must be followed by a blank or ">"
      {"<html", "text/plain; charset=utf-8"},  // nor by the end
      {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {std::string("\xFE\xFF\0h", 4), "text/plain; charset=utf-16be"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08\0", "application/x-gzip"},
      {"plain words", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {std::string("\x7F" "ELF\x02\x01\x01\0", 8), "application/octet-stream"},
      // Only the first 512 bytes count.
      {std::string(512, 'a') + std::string(1, '\0'), "text/plain; charset=utf-8"},
      {std::string(511, 'a') + std::string(1, '\0'), "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
  // The lookup ignores case and gives an empty string when there is no known extension. A dot in a
  // folder name does not count, as dir.png/file shows.
  EXPECT_EQ(TypeByExtension("panel-logo.SVG"), "image/svg+xml");
  EXPECT_EQ(TypeByExtension("a.JPG"), "image/jpeg");
  EXPECT_EQ(TypeByExtension("x.webp"), "image/webp");
  EXPECT_EQ(TypeByExtension("zorvik-agent"), "");
  EXPECT_EQ(TypeByExtension("dir.png/file"), "");
  EXPECT_EQ(TypeByExtension("a.unknown"), "");
}

// gtest builds a new fixture object for each test, so the engine, the content and the folder are
// not shared between tests.
class ServeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs that go on side by side out of each other's
    // folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("serve-file-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    content_.clear();
    // The letters repeat every 26 bytes, so a body copied from a wrong offset differs unless the
    // error is a multiple of 26.
    for (int i = 0; i < 200000; ++i) content_.push_back(static_cast<char>('a' + i % 26));
    // The bytes are plain letters, so an image/png answer can only come from the name.
    write("logo.png", content_);
    // The literal is split after \x7F because E is a hex digit and would be read as part of the
    // escape. The length 8 keeps the NUL at the end of the header.
    write("program", std::string("\x7F" "ELF\x02\x01\x01\0", 8) + "rest");
    engine_.GET("/f/:name", [this](Context& c) {
      // Set before ServeFile runs, which is what lets a test see that a type already present is
      // kept.
      if (c.query("type") == "svg") c.set_header("Content-Type", "image/svg+xml");
      // A false result leaves the answer to the handler, which then writes the 404 itself.
      if (!ServeFile(c, (dir_ / std::string(c.param("name"))).string())) c.string(404, "missing");
    });
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::string& name, const std::string& data) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. Were it
    // still open, a later flush would overwrite the time set below.
    std::ofstream(dir_ / name, std::ios::binary) << data;
    // A fixed time, so that the conditions below do not depend on the clock.
    const timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    // ASSERT_EQ returns from the function on failure, so write has to return void; the caller goes
    // on after it.
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / name).c_str(), times, 0), 0);
  }
  Response get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return call(engine_, Call{.target = std::move(target), .headers = std::move(headers)});
  }

  // A whole second, because HTTP dates carry no fractions; the conditional cases step one second
  // to either side of it.
  static constexpr int64_t kMtime = 1765800000;  // Mon, 15 Dec 2025 12:00:00 GMT
  std::filesystem::path dir_;
  std::string content_;
  Engine engine_;
};

TEST_F(ServeFileTest, WholeFileWithTypeAndTime) {
  auto r = get("/f/logo.png");
  EXPECT_EQ(r.status, 200);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 200000 characters.
  EXPECT_TRUE(r.body == content_) << r.body.size();
  EXPECT_EQ(r.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(r.headers.get("Last-Modified"), "Mon, 15 Dec 2025 12:00:00 GMT");
  EXPECT_EQ(r.headers.get("Accept-Ranges"), "bytes");
  // No extension: sniffed; a type the caller set stays.
  EXPECT_EQ(get("/f/program").headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(get("/f/logo.png?type=svg").headers.get("Content-Type"), "image/svg+xml");
  // Neither a missing file nor a folder is served.
  EXPECT_EQ(get("/f/none.png").body, "missing");
  std::filesystem::create_directory(dir_ / "sub");
  EXPECT_EQ(get("/f/sub").body, "missing");
}

TEST_F(ServeFileTest, ConditionalRequests) {
  const std::string at = "Mon, 15 Dec 2025 12:00:00 GMT";
  const std::string before = "Mon, 15 Dec 2025 11:59:59 GMT";
  const std::string after = "Mon, 15 Dec 2025 12:00:01 GMT";
  // If-Modified-Since gives 304 when the file is not newer than the date, so the equal second
  // counts as unchanged, and an unreadable date is ignored. Of the entity tags only "*" matches
  // here: a named tag lets If-None-Match through and makes If-Match fail.
  const struct {
    std::string header, value;
    int want;
  } cases[] = {
      {"If-Modified-Since", at, 304},
      {"If-Modified-Since", after, 304},
      {"If-Modified-Since", before, 200},
      {"If-Modified-Since", "not a date", 200},
      {"If-Unmodified-Since", at, 200},
      {"If-Unmodified-Since", before, 412},
      {"If-None-Match", "*", 304},
      {"If-None-Match", "\"some-tag\"", 200},
      {"If-Match", "*", 200},
      {"If-Match", "\"some-tag\"", 412},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + ": " + c.value);
    auto r = get("/f/logo.png", {{c.header, c.value}});
    EXPECT_EQ(r.status, c.want);
    if (c.want == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.headers.has("Content-Type"));
    }
    if (c.want == 200) {
      EXPECT_EQ(r.body.size(), content_.size());
    }
  }
  // If-None-Match wins over If-Modified-Since.
  EXPECT_EQ(get("/f/logo.png", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", at}}).status, 200);
}

TEST_F(ServeFileTest, ByteRangesAndIfRange) {
  const size_t n = content_.size();
  auto part = get("/f/logo.png", {{"Range", "bytes=100-109"}});
  EXPECT_EQ(part.status, 206);
  // Both ends of the range are inclusive, so 100-109 is ten bytes.
  EXPECT_EQ(part.body, content_.substr(100, 10));
  EXPECT_EQ(part.headers.get("Content-Range"), "bytes 100-109/" + std::to_string(n));
  EXPECT_EQ(part.headers.get("Content-Type"), "image/png");
  // A range that spans several pieces of the copy.
  auto tail = get("/f/logo.png", {{"Range", "bytes=-150000"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == content_.substr(n - 150000)) << tail.body.size();

  auto outside = get("/f/logo.png", {{"Range", "bytes=" + std::to_string(n) + "-"}});
  EXPECT_EQ(outside.status, 416);
  EXPECT_EQ(outside.headers.get("Content-Range"), "bytes */" + std::to_string(n));
  // The refusal does not carry the image's own type.
  EXPECT_EQ(outside.headers.get("Content-Type"), "text/plain; charset=utf-8");

  // A backwards range is ignored and the whole file is sent, unlike a range outside the file,
  // which gets 416.
  EXPECT_EQ(get("/f/logo.png", {{"Range", "bytes=9-3"}}).status, 200);
  // If-Range: the range only while the file is the one the client has.
  EXPECT_EQ(get("/f/logo.png", {{"Range", "bytes=0-0"}, {"If-Range", "Mon, 15 Dec 2025 12:00:00 GMT"}})
                .status,
            206);
  EXPECT_EQ(get("/f/logo.png", {{"Range", "bytes=0-0"}, {"If-Range", "Mon, 15 Dec 2025 11:00:00 GMT"}})
                .status,
            200);
  // A quoted tag does not match the file either, so the range is dropped and the whole file sent.
  EXPECT_EQ(get("/f/logo.png", {{"Range", "bytes=0-0"}, {"If-Range", "\"etag\""}}).status, 200);
}

}  // namespace
}  // namespace zorvik::http
