#pragma once
// Wrong second-factor codes counted per temporary token (its user and issue
// time), in memory: after kMaxWrong the token is void until it expires.

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace zorvik::handlers {

class WrongCodeLimit {
 public:
  static constexpr int kMaxWrong = 5;

  // Takes a place for one code of the token before it is compared, so that
  // parallel requests cannot pass the limit together; false when the token
  // has no place left. exp drops the entry once the token has expired.
  bool reserve(uint64_t user_id, int64_t iat, int64_t exp, int64_t now);
  // The code was right, or never compared: its place is given back.
  void release(uint64_t user_id, int64_t iat);
  // Tokens that are tracked, for tests.
  size_t size() const;

 private:
  struct Entry {
    int taken = 0;
    int64_t exp = 0;
  };
  mutable std::mutex mu_;
  std::map<std::pair<uint64_t, int64_t>, Entry> tokens_;
};

}  // namespace zorvik::handlers
