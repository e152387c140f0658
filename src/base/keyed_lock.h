#pragma once
// In-process locks on names: two requests that create the same mail
// address, database, FTP login, certificate name or site wait for each
// other (or the second gives up), whatever handler or job they run in.
// One object serves the whole process through the services; tests build
// their own.
//
//   auto guard = locks.lock(LockSpace::kMailAddress, email, ctx);
//   if (!guard.held()) return ...;  // stopped or past the deadline
//
// Keys fold ASCII case and one final dot, as the names compare. Waiting
// blocks the calling thread (a mutex and a condition variable); a fiber
// that waits holds up its I/O thread, so fibers only take locks whose
// holders are quick or use try_lock.

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/call_context.h"

namespace zorvik {

enum class LockSpace {
  kMailAddress,   // a mailbox or forwarder address being created
  kDatabaseName,  // a customer database or its user
  kFTPUsername,   // an FTP account's login name being created
  kACMEName,      // a certificate name whose request runs now
  kSiteName,      // a site (domain) being created
  kAppPort,       // the pick of a free application port (one key, "")
};

class KeyedLocks {
 public:
  // Releases its key when it goes; held() says whether it got one. Must not
  // outlive the KeyedLocks it came from.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), space_(o.space_), key_(std::move(o.key_)) {}
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { release(); }

    bool held() const { return owner_ != nullptr; }
    void release();

   private:
    friend class KeyedLocks;
    Guard(KeyedLocks* owner, LockSpace space, std::string key)
        : owner_(owner), space_(space), key_(std::move(key)) {}

    KeyedLocks* owner_ = nullptr;
    LockSpace space_ = LockSpace::kMailAddress;
    std::string key_;
  };

  KeyedLocks() = default;
  KeyedLocks(const KeyedLocks&) = delete;
  KeyedLocks& operator=(const KeyedLocks&) = delete;

  // Waits until the key is free; a guard that holds nothing when ctx was
  // stopped or its deadline passed first.
  Guard lock(LockSpace space, std::string_view key, const CallContext& ctx = {});
  // The key only when it is free now.
  Guard try_lock(LockSpace space, std::string_view key);

  // How many callers wait for the key now: a test sees a second request
  // arrive at a name the first one holds.
  size_t waiting(LockSpace space, std::string_view key);

  // The folded form keys are held by.
  static std::string fold(std::string_view key);

 private:
  using Key = std::pair<LockSpace, std::string>;
  void unlock(LockSpace space, const std::string& key);

  std::mutex mu_;
  std::condition_variable_any freed_;
  std::set<Key> held_;  // under mu_
  std::map<Key, size_t> waiting_;  // under mu_; only keys someone waits for
};

}  // namespace zorvik
