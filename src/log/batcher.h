#pragma once
// Request lines in batches (see Batcher).

#include <chrono>
#include <memory>

namespace zorvik::log {

// While a Batcher lives, the lines of info_batched written to standard
// output are kept per thread and written together: at most `delay` after
// the first of them, or once they fill a pipe's atomic write (4 KiB, so
// lines of concurrent threads never mix). Every other line goes out at
// once, after what its thread kept, so lines of different threads keep
// the order they were written in; the Batcher's end writes every kept
// line. A server writes a request line per request, and a write(2) per
// line was one of its most expensive steps. One Batcher at a time
// (app::Run starts it once the server listens). Nothing here may run in
// a signal handler: its locks are not async-signal-safe.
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
