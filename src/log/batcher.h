#pragma once
// Request lines in batches (see Batcher).

#include <chrono>
#include <memory>

namespace zorvik::log {

// While a Batcher lives, info lines written to standard output are kept
// per thread and written together: at most `delay` after the first of them,
// or once they fill a pipe's atomic write (4 KiB, so lines of concurrent
// threads never mix). A warning or an error goes out at once, after what
// its thread kept; the Batcher's end writes every kept line. A server
// writes a request line per request, and a write(2) per line was one of
// its most expensive steps. One Batcher at a time (app::Run owns it).
class Batcher {
 public:
  explicit Batcher(std::chrono::milliseconds delay);
  ~Batcher();
  Batcher(const Batcher&) = delete;
  Batcher& operator=(const Batcher&) = delete;

  // Writes every kept line now.
  void flush();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace zorvik::log
