#pragma once
// The WordPress and Joomla auto-update workers: every 6 hours each asks the
// agents to update the installations whose owners switched automatic
// updates on, while the panel extension of its toolkit is enabled. They
// write nothing; the log is their only record. Staging copies, failed
// installations and those an install or a migration is still writing are
// left alone.

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/call_context.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::worker {
class Component;
}

namespace zorvik::services {

struct Services;

inline constexpr std::string_view kWordPressToolkitExtension = "wordpress-toolkit";
inline constexpr std::string_view kJoomlaToolkitExtension = "joomla-toolkit";

// True when the extension's row exists and is enabled; a failed read is
// logged and counts as disabled.
bool isExtensionEnabled(db::Executor& db, std::string_view extension_id);

// One pass each; every agent call runs under ctx (5 minutes per
// installation).
// The installations a pass reads at a time.
inline constexpr int64_t kAutoUpdateBatch = 500;

void runWordPressAutoUpdates(const CallContext& ctx, const Services& s);
void runJoomlaAutoUpdates(const CallContext& ctx, const Services& s);

// Started on the lifecycle: WordPress after 3 minutes, Joomla after 4, then
// every 6 hours after the end of the pass before; tests call run_once on
// what they return.
worker::Component& StartWordPressAutoUpdateWorker(std::shared_ptr<const Services> s);
worker::Component& StartJoomlaAutoUpdateWorker(std::shared_ptr<const Services> s);

}  // namespace zorvik::services
