#include "base/process.h"

namespace zorvik::process {

namespace {
// Points at a string with static storage duration, so readers need no lock.
std::atomic<const std::string_view*> g_version{nullptr};
std::atomic<bool> g_demo{false};
constexpr std::string_view kDev = "dev";
}  // namespace

std::string_view version() {
  const std::string_view* v = g_version.load(std::memory_order_acquire);
  return v ? *v : kDev;
}

void publish_version(std::string_view v) {
  // Published once at start-up; the copy lives for the process.
  g_version.store(new std::string_view(v), std::memory_order_release);
}

bool demo_mode() { return g_demo.load(std::memory_order_acquire); }
void publish_demo_mode(bool on) { g_demo.store(on, std::memory_order_release); }

}  // namespace zorvik::process
