#pragma once
// The shared objects of the process, built once by app::Run. Whatever keeps
// them beyond a call (workers, handlers) holds the one shared_ptr that
// make_services returns, never a reference or a copy: a component the
// lifecycle abandons outlives app::Run, and a copy would miss what is
// published later. Nothing here is process-wide: a test builds its own
// with make_services.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/keyed_lock.h"
#include "base/time.h"
#include "services/events.h"
#include "services/accounts/last_used.h"
#include "services/net/outbound.h"
#include "services/settings/settings.h"
#include "worker/site_queue.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::agent {
class Pool;
class Resolver;
}  // namespace zorvik::agent
namespace zorvik::worker {
class FairSlots;
class Lifecycle;
}

namespace zorvik::services {

class Notifier;
class WebhookService;

// The time sources; tests move them by hand.
struct Clock {
  std::function<Time()> wall;
  std::function<std::chrono::steady_clock::time_point()> steady;

  Time now() const { return wall ? wall() : Time::now(); }
  std::chrono::steady_clock::time_point steady_now() const {
    return steady ? steady() : std::chrono::steady_clock::now();
  }
};

struct Services {
  Services() = default;
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  std::shared_ptr<db::Pool> db;
  // What the authentication middleware reads users, sessions and API keys
  // through (SetAPIKeyDB).
  std::shared_ptr<db::Pool> api_key_db;
  std::shared_ptr<agent::Pool> agent_pool;
  std::shared_ptr<agent::Resolver> resolver;
  std::shared_ptr<Settings> settings;
  // The handlers' per-site job queue (SetSiteQueue); QueueSiteJob refuses
  // jobs while there is none.
  std::shared_ptr<worker::SiteQueue> site_queue;
  // Unset until their subsystems build them; a handler that finds one unset
  // skips that side effect.
  std::shared_ptr<Notifier> notifier;  // PublishNotifier, seeded first
  std::shared_ptr<WebhookService> webhooks;  // PublishWebhooks
  // The handlers' shared emitter (PublishEventEmitter).
  std::shared_ptr<EventEmitter> events;
  std::shared_ptr<ExtensionRegistry> extensions;  // PublishExtensionRegistry
  FailedLoginsAlert failed_logins_alert;
  // Owns the workers, start-up tasks and jobs (run_job for work that
  // outlives a request); app::Run stops it, and so does its end.
  std::shared_ptr<worker::Lifecycle> lifecycle;
  // The in-process locks on names (addresses, databases, FTP logins, ACME
  // names, sites).
  std::shared_ptr<KeyedLocks> locks;
  // The API keys' and sessions' last-used times, a component of the
  // lifecycle that Auth hands its updates to.
  std::shared_ptr<LastUsedWriter> last_used;
  // Public resolvers and TLS probe dialer; tests set their own.
  std::shared_ptr<Outbound> outbound;
  Clock clock;
  // How long a login waits for the attempts in flight of its address
  // before it answers 503; unset, the login guard's own bound. Tests set
  // their own.
  std::optional<std::chrono::milliseconds> login_attempt_wait;
  // The provisioner's set-up slots; unset, its own share of the pool.
  // Tests set their own.
  std::shared_ptr<worker::FairSlots> provision_slots;
  // The configuration's DEMO_MODE, fixed at start-up; the agent pool's
  // clients carry it too.
  bool demo_mode = false;
};

// The database, its settings service, the agent client pool with its
// resolver and an empty lifecycle; queue, emitter and registry are handed
// over by their steps. secret_key (DeriveKey of JWT_SECRET) opens the
// stored agent tokens.
std::shared_ptr<Services> make_services(std::shared_ptr<db::Pool> db, Clock clock = {}, bool demo_mode = false,
                       std::vector<uint8_t> secret_key = {});

void SetAPIKeyDB(Services& s, std::shared_ptr<db::Pool> db);
void SetSiteQueue(Services& s, std::shared_ptr<worker::SiteQueue> queue);
void PublishExtensionRegistry(Services& s, std::shared_ptr<ExtensionRegistry> registry);
void PublishNotifier(Services& s, std::shared_ptr<Notifier> notifier);
void PublishWebhooks(Services& s, std::shared_ptr<WebhookService> webhooks);
void PublishEventEmitter(Services& s, std::shared_ptr<EventEmitter> events);

// What is published right now, for a component that starts before the
// publication (the backup scheduler) and so must not read the member while
// start-up writes it; the two Publish steps store atomically.
std::shared_ptr<EventEmitter> PublishedEventEmitter(const Services& s);
std::shared_ptr<ExtensionRegistry> PublishedExtensionRegistry(const Services& s);

// Queues job for the site on the services' queue. Without a queue the job
// does not run and the answer is an error.
Status QueueSiteJob(const Services& s, uint64_t site_id, std::string label, worker::SiteJob job);

}  // namespace zorvik::services
