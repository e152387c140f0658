/*
 * Streams a form upload as three pieces in a row: a part header built beforehand, the content
 * pulled from another source, and the closing boundary. A MultipartFile fixes the boundary first,
 * because the header, the trailer and contentType() must all carry the same one. Its source() then
 * yields a reader that is called again and again until it returns 0.
 */
#include "agent/multipart.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace zorvik::agent {

namespace {

std::string randomBoundary() {
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // The generator of OpenSSL does not fail once seeded; a time-based
    // value still keeps the body well-formed if it ever does.
    auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(raw, &t, std::min(sizeof t, sizeof raw));
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  // Each byte gives two digits, high half first, so 0xa7 becomes "a7" and 30 bytes become 60
  // digits.
  for (unsigned char b : raw) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

// Quoted-string value of Content-Disposition. Line breaks are escaped too:
// a file name with CR or LF would otherwise start a header of its own.
std::string quote(std::string_view v) {
  std::string out;
  for (char ch : v) {
    switch (ch) {
      // The backslash must be escaped along with the quote, or a name ending in one would escape
      // the closing quote of the value.
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

BodySource bytesSource(std::string_view bytes) {
  // The position is shared, so copies of the returned source continue one another. With 10 bytes
  // and a cap of 4 the calls give 4, 4, 2 and then 0, the end.
  auto pos = std::make_shared<size_t>(0);
  return [bytes, pos](char* buf, size_t cap) -> Result<size_t> {
    size_t n = std::min(cap, bytes.size() - *pos);
    std::memcpy(buf, bytes.data() + *pos, n);
    *pos += n;
    return n;
  };
}

MultipartFile::MultipartFile(std::string_view field, std::string_view filename,
                             BodySource content)
    : MultipartFile(field, filename, std::move(content), randomBoundary()) {}

MultipartFile::MultipartFile(std::string_view field, std::string_view filename,
                             BodySource content, std::string boundary)
    : boundary_(std::move(boundary)), content_(std::move(content)) {
  head_ = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + quote(field) +
          "\"; filename=\"" + quote(filename) +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  // The leading line break belongs to the delimiter, not to the file, so the content arrives
  // without added bytes.
  tail_ = "\r\n--" + boundary_ + "--\r\n";
}

std::string MultipartFile::contentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

BodySource MultipartFile::source() {
  struct State {
    std::string head, tail;
    size_t head_pos = 0, tail_pos = 0;
    bool content_done = false;
    BodySource content;
  };
  // The state owns copies of both ends and takes over the content, so the reader does not depend
  // on this object staying alive.
  auto st = std::make_shared<State>();
  st->head = head_;
  st->tail = tail_;
  st->content = std::move(content_);
  return [st](char* buf, size_t cap) -> Result<size_t> {
    if (st->head_pos < st->head.size()) {
      size_t n = std::min(cap, st->head.size() - st->head_pos);
      std::memcpy(buf, st->head.data() + st->head_pos, n);
      st->head_pos += n;
      return n;
    }
    while (!st->content_done) {
      if (!st->content) {
        st->content_done = true;
        break;
      }
      auto n = st->content(buf, cap);
      // An error from the content goes straight to the caller, and the closing boundary is not
      // sent in that call.
      if (!n) return n;
      if (*n > 0) return n;
      // A 0 from the content is held back here, since passing it on would end the body before the
      // closing boundary.
      st->content_done = true;
    }
    size_t n = std::min(cap, st->tail.size() - st->tail_pos);
    std::memcpy(buf, st->tail.data() + st->tail_pos, n);
    st->tail_pos += n;
    return n;
  };
}

}  // namespace zorvik::agent
