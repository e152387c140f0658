#include "base/process.h"

namespace zorvik::process {

namespace {
std::atomic<bool> g_version_published{false};
std::atomic<bool> g_demo{false};
}  // namespace

std::string_view version() {
  return g_version_published.load(std::memory_order_acquire) ? kVersion : "dev";
}

void publish_version() { g_version_published.store(true, std::memory_order_release); }

bool demo_mode() { return g_demo.load(std::memory_order_acquire); }
void publish_demo_mode(bool on) { g_demo.store(on, std::memory_order_release); }

}  // namespace zorvik::process
