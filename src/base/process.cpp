/*
 * version() turns from "dev" to kVersion once publish_version() has set the flag, from whichever
 * thread.
 */
#include "base/process.h"

namespace zorvik::process {

namespace {
std::atomic<bool> g_version_published{false};
}  // namespace

std::string_view version() {
  return g_version_published.load(std::memory_order_acquire) ? kVersion : "dev";
}

void publish_version() { g_version_published.store(true, std::memory_order_release); }

}  // namespace zorvik::process
