#pragma once
// A streamed upload to an agent whose source is a request body arriving on
// a fiber of the server's event loop (a migration's archive passed on as
// it comes). Within a SourceOnLoop scope such a transfer runs its own part
// (the waits for the agent) on a handler thread through run, a slice at a
// time, and pulls each piece of its source on the fiber between two
// slices: no thread waits for the client, and the fiber holds no thread
// while the agent is slow.
//
//   agent::SourceOnLoop on_loop([&c](auto work) { return c.run_blocking(std::move(work)); });
//   auto done = agent::WPMigrateFromBackup(*agent, ctx, {... .archive = form.content()});

#include <functional>

namespace zorvik::agent {

// Runs work on a thread where it may block and waits for it; false when it
// could not run.
using SliceRunner = std::function<bool(std::move_only_function<void()>)>;

class SourceOnLoop {
 public:
  // For the fiber running now; off a fiber it changes nothing.
  explicit SourceOnLoop(SliceRunner run);
  ~SourceOnLoop();
  SourceOnLoop(const SourceOnLoop&) = delete;
  SourceOnLoop& operator=(const SourceOnLoop&) = delete;

 private:
  SliceRunner run_;
  const void* fiber_;
};

// The runner of the scope of the fiber running now; nullptr when none.
const SliceRunner* CurrentSourceOnLoop();

}  // namespace zorvik::agent
