/*
 * Inflates a gzip body from memory with zlib, 64 KiB of output per round, until inflate() answers
 * something other than Z_OK; Gunzip turns a missing result into a test failure.
 */
#include "gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace zorvik::testing {

std::optional<std::string> Inflated(std::string_view gz) {
  z_stream zs{};
  // 15 + 16: the gzip wrapping only.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  // Input that ends early stops the loop with Z_BUF_ERROR; bytes after the stream leave avail_in
  // above zero.
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole) return std::nullopt;
  return out;
}

std::string Gunzip(std::string_view gz) {
  auto out = Inflated(gz);
  EXPECT_TRUE(out) << "not one whole gzip stream";
  return out.value_or("");
}

}  // namespace zorvik::testing
