#pragma once
// What a caller hands down with slow work (an agent call, a wait for a
// database connection): an optional deadline and a stop token. The token
// is requested by whoever may end the work early: the server when the
// client closes its connection, the lifecycle at shutdown.
//
//   std::stop_source stop;
//   CallContext ctx{std::nullopt, stop.get_token()};
//   SetBindMode(client, ctx.limited(20s), "auto-local");
//   stop.request_stop();  // the call above ends with "context canceled"

#include <chrono>
#include <optional>
#include <stop_token>
#include <string_view>

namespace zorvik {

struct CallContext {
  using Clock = std::chrono::steady_clock;

  std::optional<Clock::time_point> deadline;
  std::stop_token stop;  // default: never stopped

  static CallContext background() { return {}; }
  static CallContext with_timeout(Clock::duration d) { return {Clock::now() + d, {}}; }

  // The same stop with a deadline no later than now + d.
  CallContext limited(Clock::duration d) const;

  bool done() const { return !reason().empty(); }
  bool stopped() const { return stop.stop_requested(); }
  // "context canceled" or "context deadline exceeded"; empty while running.
  std::string_view reason() const;
  // Waits for d or until the context is done; true when d passed in full.
  bool wait_for(Clock::duration d) const;
};

}  // namespace zorvik
