#pragma once
// The first outage a request met: once one of its calls lost its
// connection to a dependency (the database) or ran out a wait for it, its
// later calls fail at once with the same error. Each further call would
// otherwise wait its own bound again (a new connection's connect time-out,
// the next reply's), and a request would take the sum of them to answer
// the outage it already knows of. A call the dependency refused (a
// constraint, a syntax error) is no outage and is not kept; there is no
// budget over the calls of a healthy request.
//
// The engine keeps one per request for the thread or fiber that runs it;
// work outside a request (workers, jobs, tests) has none.

#include <optional>

#include "base/error.h"

namespace zorvik {

class FirstLoss {
 public:
  // The error of the first outage, or nullptr.
  const Error* error() const { return error_ ? &*error_ : nullptr; }
  void note(const Error& e) {
    if (!error_) error_ = e;
  }

 private:
  std::optional<Error> error_;
};

// The one of the request this thread or fiber runs; nullptr outside one.
FirstLoss* current_loss();
// Puts l in place and returns the one it replaced (fibers of one thread
// take turns).
FirstLoss* exchange_loss(FirstLoss* l);

class LossScope {
 public:
  explicit LossScope(FirstLoss* l) : previous_(exchange_loss(l)) {}
  ~LossScope() { exchange_loss(previous_); }
  LossScope(const LossScope&) = delete;
  LossScope& operator=(const LossScope&) = delete;

 private:
  FirstLoss* previous_;
};

}  // namespace zorvik
