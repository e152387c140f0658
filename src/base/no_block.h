#pragma once
// Threads that must not block: an event loop's thread and the fibers that
// run on it. The loop marks its thread (and each route it runs there) and
// every call that can block the thread (an agent transfer, bcrypt, a wait
// on a CallContext, a lock held across waits) starts with AssertMayBlock,
// so a route placed on the loop by mistake shows on its first request
// instead of as a stall of every connection of that thread.
//
//   noblock::Mark loop("http I/O loop", &log_hit);
//   noblock::Scope scope(loop);      // for the thread's run
//   ...
//   noblock::AssertMayBlock("bcrypt");  // in the blocking call

#include <atomic>
#include <string>
#include <string_view>

namespace zorvik::noblock {

class Mark {
 public:
  // How a hit is reported where builds keep running (NDEBUG): once per mark.
  using Report = void (*)(const Mark& mark, std::string_view what);

  Mark(std::string name, Report report) : name_(std::move(name)), report_(report) {}
  Mark(const Mark&) = delete;
  Mark& operator=(const Mark&) = delete;

  // What runs: "GET /api/v1/auth/me", "http I/O loop".
  const std::string& name() const { return name_; }

 private:
  friend void AssertMayBlock(std::string_view what);

  std::string name_;
  Report report_;
  mutable std::atomic<bool> reported_{false};
};

// The mark of what runs on this thread now; nullptr where blocking is fine.
const Mark* current();
// Installs m (nullptr: none) and returns the one it replaces; for loops
// and the fiber runtime, around each stretch of work.
const Mark* exchange(const Mark* m);

class Scope {
 public:
  explicit Scope(const Mark& m) : outer_(exchange(&m)) {}
  ~Scope() { exchange(outer_); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  const Mark* outer_;
};

// what: the blocking call ("bcrypt", "agent transfer"). On a marked thread
// builds with assertions abort, naming the mark and the call; the others
// report the first hit of each mark and go on.
void AssertMayBlock(std::string_view what);

}  // namespace zorvik::noblock
