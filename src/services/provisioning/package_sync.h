#pragma once
// Pushing a package to the servers that run it: the resource slice of each
// site's Linux user, the limits of each database login user, and the PHP-FPM
// pools rebuilt from each site's whole reconfigure request.
//
// Each pass reads what it sends afresh, works its list one item after the
// other and reports only through the log; a failure for one server leaves
// that server on its old values. They run in jobs after the request that
// started them was answered: ctx is the job's, so a stop of the process
// ends them, and each adds its own deadline. A null resolver does nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/call_context.h"
#include "db/conn.h"
#include "models/hosting.h"
#include "models/migrate.h"

namespace zorvik::agent {
class Resolver;
}
namespace zorvik::worker {
class Component;
}

namespace zorvik::services {

// --- resource slices ----------------------------------------------------------

// The slice of one new site, from the package of its own subscription
// (zeros without one); 0 for memory, CPU and tasks becomes the default
// (2048 MB, 100 %, 1024). 15 s.
void SyncSliceForSite(const CallContext& ctx, db::Executor& db, const agent::Resolver* resolver,
                      uint64_t site_id);
// The package's slice values as stored (0 stays 0) to every site of a
// subscription on it; 30 s for the whole run.
void SyncSlicesForPackage(const CallContext& ctx, db::Executor& db,
                          const agent::Resolver* resolver, uint64_t package_id);

// --- database user limits -------------------------------------------------------

// The package's connection, query and statement-time limits, zeros
// included, to the login user of every database of a subscription on it;
// 30 s for the whole run.
void SyncDBLimitsForPackage(const CallContext& ctx, db::Executor& db,
                            const agent::Resolver* resolver, uint64_t package_id);

// The server of a database: its own, else that of the first site of its
// subscription, else that of the first site of its customer; 0 when none
// (or when the lookup fails).
uint64_t resolveDBServerID(db::Executor& db, const models::Database& d);

// --- PHP-FPM pools ------------------------------------------------------------

// Every site of every customer with a subscription on the package (once per
// such subscription), source "package_update". Package id 0 does nothing.
void RegenSitePoolsForPackage(const CallContext& ctx, db::Executor& db,
                              const agent::Resolver* resolver, uint64_t package_id);
// The sites of the list in its order, repeats kept, source "heal".
void RegenSitePoolsForDrift(const CallContext& ctx, db::Executor& db,
                            const agent::Resolver* resolver,
                            const std::vector<models::PHPWorkersDrift>& drift);
// The shared worker of both: per site the request built from the database,
// sent to its own server with 30 s of its own. A site whose server cannot
// be had is skipped: its pool is never rendered on another server.
void regenSitePoolsByIDs(const CallContext& ctx, db::Executor& db, const agent::Resolver* resolver,
                         const std::vector<uint64_t>& site_ids, std::string_view source);

// The pool size a site's php_workers asks for: at least 2.
int64_t ExpectedPoolSize(int64_t php_workers);

// How the pools of one server are asked for: an agent that has just
// started may not answer yet.
struct FPMPoolScan {
  int tries = 4;
  std::chrono::milliseconds pause = std::chrono::seconds(8);     // between tries
  std::chrono::milliseconds deadline = std::chrono::seconds(15);  // of each try
};

// The pools pool-drift looks up the sites of at a time.
inline constexpr size_t kDriftBatch = 500;

// The pools of the active servers whose size differs from their site's
// expected size, or whose short_open_tag differs where the agent could
// read it; in the order found. A server's sites are read after its agent
// answered, one statement a batch of its pools. Empty without a resolver
// or when the database cannot be read. Pauses wait on ctx: a stop ends the
// scan with what was found so far.
std::vector<models::PHPWorkersDrift> DetectFPMPoolDrift(const CallContext& ctx, db::Executor& db,
                                                        const agent::Resolver* resolver,
                                                        const FPMPoolScan& scan = {});

// The start-up repair, once, at once: worker counts clamped to their
// package (HealPHPWorkersDrift) and those sites' pools rebuilt, then the
// pools that differ from the database found and rebuilt.
std::unique_ptr<worker::Component> PHPPoolDriftTask(std::shared_ptr<db::Executor> db,
                                                    std::shared_ptr<agent::Resolver> resolver,
                                                    FPMPoolScan scan = {});

}  // namespace zorvik::services
