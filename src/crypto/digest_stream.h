#pragma once
// SHA-256 of bytes that arrive in pieces (a download checked against its
// published digest), without holding them.

#include <string>
#include <string_view>

namespace zorvik::crypto {

class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;
  void update(std::string_view piece);
  // 64 lower-case hexadecimal digits of everything given so far; empty
  // when the library failed.
  std::string hex();

 private:
  struct State;
  State* state_;
};

}  // namespace zorvik::crypto
