/*
 * Builds the shared Services object and fills in the parts that start-up has ready only later.
 * Events and extensions are stored and loaded atomically; the other setters assign plainly, so
 * they must run before another thread reads their member.
 */
#include "services/services.h"

#include <utility>

#include "agent/resolver.h"
#include "db/pool.h"
#include "worker/lifecycle.h"

namespace zorvik::services {

std::shared_ptr<Services> make_services(std::shared_ptr<db::Pool> db, Clock clock, bool demo_mode,
                                        std::vector<uint8_t> secret_key) {
  auto owner = std::make_shared<Services>();
  Services& s = *owner;
  s.db = db;
  s.clock = clock;
  s.demo_mode = demo_mode;
  // Receives the bare function, which is empty under a default Clock; the fallback to the real
  // steady clock sits in Clock::steady_now.
  s.settings = std::make_shared<Settings>(db, clock.steady);
  s.agent_pool = agent::NewPool({.demo_mode = demo_mode});
  s.resolver = agent::NewResolver(db, s.agent_pool, std::move(secret_key),
                                  std::make_shared<agent::ServerRows>());
  s.lifecycle = std::make_shared<worker::Lifecycle>();
  s.locks = std::make_shared<KeyedLocks>();
  s.outbound = std::make_shared<Outbound>();
  s.last_used = std::make_shared<LastUsedWriter>();
  // Comes last because it needs both the lifecycle and the writer to exist.
  s.lifecycle->start(LastUsedComponent(s.last_used));
  return owner;
}

void SetAPIKeyDB(Services& s, std::shared_ptr<db::Pool> db) { s.api_key_db = std::move(db); }

void SetSiteQueue(Services& s, std::shared_ptr<worker::SiteQueue> queue) {
  s.site_queue = std::move(queue);
}

void PublishExtensionRegistry(Services& s, std::shared_ptr<ExtensionRegistry> registry) {
  // Pairs with the atomic_load in PublishedExtensionRegistry; a plain assignment would race with a
  // reader on another thread.
  std::atomic_store(&s.extensions, std::move(registry));
}

void PublishNotifier(Services& s, std::shared_ptr<Notifier> notifier) {
  s.notifier = std::move(notifier);
}

void PublishWebhooks(Services& s, std::shared_ptr<WebhookService> webhooks) {
  s.webhooks = std::move(webhooks);
}

void PublishEventEmitter(Services& s, std::shared_ptr<EventEmitter> events) {
  std::atomic_store(&s.events, std::move(events));
}

std::shared_ptr<EventEmitter> PublishedEventEmitter(const Services& s) {
  // The returned shared_ptr keeps the emitter alive for the caller even if another is published
  // meanwhile; null before the first.
  return std::atomic_load(&s.events);
}

std::shared_ptr<ExtensionRegistry> PublishedExtensionRegistry(const Services& s) {
  return std::atomic_load(&s.extensions);
}

// Success means that the job was handed to the queue and tells nothing of how it ends.
Status QueueSiteJob(const Services& s, uint64_t site_id, std::string label, worker::SiteJob job) {
  if (!s.site_queue) return fail("site queue: none set; job " + label + " not run");
  s.site_queue->Enqueue(site_id, std::move(label), std::move(job));
  return {};
}

}  // namespace zorvik::services
