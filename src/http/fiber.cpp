#include "http/fiber.h"

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/detail/fcontext.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/first_loss.h"
#include "base/io_wait.h"
#include "log/log.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace zorvik::http {

namespace asio = boost::asio;
namespace ctx = boost::context;

namespace {

// Handlers of JSON routes stay far below this; the guard page below it
// turns an overflow into a crash instead of corruption.
constexpr size_t kStackSize = size_t{512} << 10;
constexpr size_t kKeptStacks = 64;

// Stacks of finished fibers, kept for the next ones of the thread: a new
// mapping per request would cost more than the request.
class StackCache {
 public:
  ~StackCache() {
    for (auto& s : free_) alloc_.deallocate(s);
  }
  ctx::stack_context get() {
    ctx::stack_context s;
    if (free_.empty()) {
      s = alloc_.allocate();
    } else {
      s = free_.back();
      free_.pop_back();
    }
#if defined(__SANITIZE_ADDRESS__)
    // The frames that ended by a jump (each fiber's first one), and those of
    // a stack unmapped earlier at these addresses, leave their poison
    // behind: a fiber with other frames there would trip over it.
    __asan_unpoison_memory_region(static_cast<char*>(s.sp) - s.size, s.size);
#endif
    return s;
  }
  void put(ctx::stack_context& s) {
    if (free_.size() < kKeptStacks)
      free_.push_back(s);
    else
      alloc_.deallocate(s);
  }

 private:
  ctx::protected_fixedsize_stack alloc_{kStackSize};
  std::vector<ctx::stack_context> free_;
};

thread_local StackCache t_stacks;

// What a sanitizer must be told of each switch between a fiber and the
// code that resumes it: AddressSanitizer which stack runs next (or it takes
// the fiber's frames for overflows of the thread's stack), ThreadSanitizer
// which fiber (or it mixes their call stacks and locks). Empty otherwise.
// ThreadSanitizer keeps a call stack per fiber, pushed and popped by every
// instrumented function: between a note and its jump no such function may
// begin or end, which is why the notes are inlined and the jumps are the
// bare context switch rather than an instrumented wrapper around it.
class SwitchNotes {
 public:
  SwitchNotes() = default;
  SwitchNotes(const SwitchNotes&) = delete;
  SwitchNotes& operator=(const SwitchNotes&) = delete;
  ~SwitchNotes() {
#if defined(__SANITIZE_THREAD__)
    if (fiber_) __tsan_destroy_fiber(fiber_);
#endif
  }

  [[gnu::always_inline]] void stack(const ctx::stack_context& s) {
#if defined(__SANITIZE_ADDRESS__)
    fiber_bottom_ = static_cast<const char*>(s.sp) - s.size;
    fiber_size_ = s.size;
#else
    (void)s;
#endif
  }
  // On the resumer, right before it switches into the fiber.
  [[gnu::always_inline]] void to_fiber() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_start_switch_fiber(&resumer_fake_, fiber_bottom_, fiber_size_);
#endif
#if defined(__SANITIZE_THREAD__)
    if (!fiber_) fiber_ = __tsan_create_fiber(0);
    resumer_ = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(fiber_, 0);
#endif
  }
  // On the resumer, once the fiber has switched back.
  [[gnu::always_inline]] void from_fiber() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(resumer_fake_, nullptr, nullptr);
#endif
  }
  // In the fiber, right after a switch into it.
  [[gnu::always_inline]] void in_fiber() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(fiber_fake_, &resumer_bottom_, &resumer_size_);
#endif
  }
  // In the fiber, right before it switches back; last: it ends with that.
  [[gnu::always_inline]] void to_resumer(bool last) {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_start_switch_fiber(last ? nullptr : &fiber_fake_, resumer_bottom_, resumer_size_);
#else
    (void)last;
#endif
#if defined(__SANITIZE_THREAD__)
    __tsan_switch_to_fiber(resumer_, 0);
#endif
  }

 private:
#if defined(__SANITIZE_ADDRESS__)
  const void* fiber_bottom_ = nullptr;
  size_t fiber_size_ = 0;
  const void* resumer_bottom_ = nullptr;
  size_t resumer_size_ = 0;
  void* resumer_fake_ = nullptr;
  void* fiber_fake_ = nullptr;
#endif
#if defined(__SANITIZE_THREAD__)
  void* fiber_ = nullptr;
  void* resumer_ = nullptr;
#endif
};

class Fiber;

// The sockets that fibers of one loop wait on, in an epoll set of their
// own that the loop watches as one descriptor. A socket is added once,
// edge-triggered, and stays in the set while its owner keeps using it from
// this loop, so a wait costs no system call of its own (a one-shot entry
// cost one to re-arm on every wait, and a system call costs tens of µs on
// a virtual machine). The owner keeps where the socket is registered
// (`iowait::FdHome`); a socket that moves to another loop is taken out of
// the old set first, so that its replies wake only the loop that waits for
// them. An event of a socket nobody here waits for is dropped, and an edge
// may end a wait early: the waiter looks at the socket and waits again.
// The kernel drops a socket from the set when it is closed. The loop is run
// by one thread.
class FdPoller final : public asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  static inline asio::execution_context::id id;

  // Whether the loop still takes work: a waker may be called from another
  // thread after the loop is gone (a connection opened for a fiber that
  // was dropped with its loop, a waiter left in a pool).
  struct Guard {
    std::mutex mu;
    bool open = true;
  };
  const std::shared_ptr<Guard> guard = std::make_shared<Guard>();

  explicit FdPoller(asio::execution_context& ctx)
      : service(ctx), set_(std::make_shared<Set>(::epoll_create1(EPOLL_CLOEXEC))) {}

  // Resumes f once fd is ready; false when the wait cannot be set up.
  // A deadline ends the wait by then (within kSweep).
  bool watch(int fd, bool for_write, iowait::FdHome& home, const asio::any_io_executor& ex,
             std::shared_ptr<Fiber> f, Clock::time_point deadline = Clock::time_point::max()) {
    const int ep = set_->fd;
    if (ep < 0) return false;
    if (home.set_fd != ep || home.set.owner_before(set_) || set_.owner_before(home.set)) {
      if (auto old = home.set.lock()) {
        (void)::epoll_ctl(home.set_fd, EPOLL_CTL_DEL, fd, nullptr);
        ++changes_;
      }
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      ev.data.fd = fd;
      ++changes_;
      if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0 &&
          (errno != EEXIST || (++changes_, ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev)) != 0))
        return false;
      home.set = set_;
      home.set_fd = ep;
    }
    if (!sd_) sd_.emplace(ex, ep);
    waiting_.push_back({fd, for_write, std::move(f), deadline});
    arm();
    if (deadline != Clock::time_point::max()) arm_sweep(ex);
    return true;
  }

  // Between two stretches of the loop's work, the fibers whose replies
  // have come run first. A fiber waiting for a reply holds its database
  // connection; left until the loop's reactor comes round, after every
  // request queued before it, it would hold the connection for that whole
  // round, and under load the pool would run dry long before the database
  // is busy.
  // last: the fiber that just ran; its own reply, asked for a moment ago,
  // is not worth a look on its own.
  void run_ready(const Fiber* last) {
    if (draining_ || waiting_.empty()) return;
    if (waiting_.size() == 1 && waiting_.front().fiber.get() == last) return;
    drain();
    // A wait on the set with no fiber behind it would keep the loop from
    // ever running out of work.
    if (waiting_.empty() && armed_) sd_->cancel();
  }

  uint64_t changes() const { return changes_; }

 private:
  // The set's descriptor, shared with the homes of the sockets in it so
  // that another loop can take a socket out while this one lives.
  struct Set {
    explicit Set(int f) : fd(f) {}
    ~Set() {
      if (fd >= 0) ::close(fd);
    }
    const int fd;
  };
  struct Waiting {
    int fd;
    bool for_write;
    std::shared_ptr<Fiber> fiber;
    Clock::time_point deadline;  // max(): none
  };
  // How often waits with a deadline are looked at: one timer per loop
  // rather than one per wait, which would cost a timer change per reply.
  static constexpr auto kSweep = std::chrono::milliseconds(250);

  void shutdown() override {
    {
      std::lock_guard lock(guard->mu);
      guard->open = false;
    }
    // Fibers still waiting are dropped with the loop (see ~Fiber).
    if (sd_) {
      (void)sd_->release();
      sd_.reset();
    }
    sweep_.reset();
    waiting_.clear();
  }

  void arm_sweep(const asio::any_io_executor& ex) {
    if (sweeping_) return;
    if (!sweep_) sweep_.emplace(ex);
    sweeping_ = true;
    sweep_->expires_after(kSweep);
    sweep_->async_wait([this, ex](boost::system::error_code ec) {
      sweeping_ = false;
      if (ec) return;
      sweep(ex);
    });
  }

  // Resumes the fibers whose deadline passed; their sockets may still
  // become ready, which then finds no waiter.
  void sweep(const asio::any_io_executor& ex) {
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Fiber>> due;
    bool bounded = false;
    for (size_t i = 0; i < waiting_.size();) {
      if (waiting_[i].deadline <= now) {
        due.push_back(std::move(waiting_[i].fiber));
        waiting_[i] = std::move(waiting_.back());
        waiting_.pop_back();
        continue;
      }
      bounded = bounded || waiting_[i].deadline != Clock::time_point::max();
      ++i;
    }
    if (bounded) arm_sweep(ex);
    for (auto& f : due) resume(*f);
  }

  void arm() {
    if (armed_ || waiting_.empty()) return;
    armed_ = true;
    sd_->async_wait(asio::posix::descriptor_base::wait_read, [this](boost::system::error_code ec) {
      armed_ = false;
      // Cancelled by run_ready: a socket that became ready since then
      // reported to a loop that had no wait on the set.
      if (ec && ec != asio::error::operation_aborted) return;
      drain();
      arm();
    });
  }

  // Every ready socket, not only those of this wake-up: the set reports
  // to the loop again only for events that arrive later. The fibers
  // resumed here do not drain again themselves.
  void drain() {
    draining_ = true;
    epoll_event evs[32];
    for (;;) {
      const int n = ::epoll_wait(set_->fd, evs, 32, 0);
      if (n < 0 && errno == EINTR) continue;
      for (int i = 0; i < n; ++i) {
        const uint32_t e = evs[i].events;
        auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) {
          const uint32_t want = (w.for_write ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLERR | EPOLLHUP;
          return w.fd == evs[i].data.fd && (e & want) != 0;
        });
        if (it == waiting_.end()) continue;
        std::shared_ptr<Fiber> f = std::move(it->fiber);
        *it = std::move(waiting_.back());
        waiting_.pop_back();
        resume(*f);
      }
      if (n < 32) break;
    }
    draining_ = false;
  }

  static void resume(Fiber& f);

  std::shared_ptr<Set> set_;
  std::optional<asio::posix::stream_descriptor> sd_;  // set_->fd, lent to the loop
  std::vector<Waiting> waiting_;
  std::optional<asio::steady_timer> sweep_;
  bool sweeping_ = false;
  uint64_t changes_ = 0;
  bool armed_ = false;
  bool draining_ = false;
};

class Fiber final : public iowait::Waiter, public std::enable_shared_from_this<Fiber> {
 public:
  Fiber(asio::any_io_executor ex, FiberOptions options, std::move_only_function<void()> body,
        std::move_only_function<void()> done)
      : ex_(std::move(ex)),
        mark_(options.mark),
        clock_(options.clock),
        body_(std::move(body)),
        done_(std::move(done)) {}

  ~Fiber() override {
    // Only a loop torn down with this fiber still waiting gets here with
    // it suspended. Unwinding it would run handler code after its
    // connection is gone; its stack is left to the process's end instead.
  }

  void start() {
    stack_ = t_stacks.get();
    notes_.stack(stack_);
    fiber_ = ctx::detail::make_fcontext(stack_.sp, stack_.size, &Fiber::entry);
    resume();
  }

  bool wait_fd(int fd, bool for_write, iowait::FdHome& home) override {
    if (!poller().watch(fd, for_write, home, ex_, shared_from_this())) return false;
    suspend();
    return true;
  }

  bool wait_fd_until(int fd, bool for_write, iowait::FdHome& home,
                     std::chrono::steady_clock::time_point deadline) override {
    if (!poller().watch(fd, for_write, home, ex_, shared_from_this(), deadline)) return false;
    suspend();
    return true;
  }

  void sleep_for(std::chrono::steady_clock::duration d) override {
    asio::steady_timer timer(ex_, d);
    timer.async_wait([self = shared_from_this()](boost::system::error_code) { self->resume(); });
    suspend();
  }

  std::function<void()> waker() override {
    return [self = shared_from_this(), guard = poller().guard, ticket = park_ticket_ + 1] {
      std::lock_guard lock(guard->mu);
      if (guard->open) asio::post(self->ex_, [self, ticket] { self->unpark(ticket); });
    };
  }

  void park(std::chrono::steady_clock::duration max) override {
    const uint64_t ticket = ++park_ticket_;
    parked_ = ticket;
    asio::steady_timer timer(ex_, max);
    timer.async_wait(
        [self = shared_from_this(), ticket](boost::system::error_code) { self->unpark(ticket); });
    suspend();
  }

 private:
  // On the loop's thread: the fiber runs until it waits or ends. What the
  // thread keeps per request (its waiter, the log's request id, the
  // guard's mark, its first lost connection) is the fiber's while it runs.
  void resume() {
    iowait::Waiter* outer = iowait::exchange(this);
    std::string outer_id = log::exchange_request_id(std::move(request_id_));
    FirstLoss* outer_loss = exchange_loss(loss_);
    const noblock::Mark* outer_mark = noblock::current();
    if (mark_) noblock::exchange(mark_);
    const auto began = now();
    notes_.to_fiber();
    fiber_ = ctx::detail::jump_fcontext(fiber_, this).fctx;
    notes_.from_fiber();
    if (finished_) t_stacks.put(stack_);
    const auto held = now() - began;
    if (mark_) mark_ = noblock::exchange(outer_mark);
    loss_ = exchange_loss(outer_loss);
    request_id_ = log::exchange_request_id(std::move(outer_id));
    iowait::exchange(outer);
    if (held > kLongStretch) NoteStretch(mark_ ? mark_ : outer_mark, held);
    if (finished_) {
      if (auto done = std::exchange(done_, nullptr)) done();
    }
    poller().run_ready(this);
  }

  // The end of park(ticket): by its waker or its timer, whichever comes
  // first; the other finds the fiber gone on.
  void unpark(uint64_t ticket) {
    if (parked_ != ticket) return;
    parked_ = 0;
    resume();
  }

  std::chrono::steady_clock::time_point now() const {
    return clock_ && *clock_ ? (*clock_)() : std::chrono::steady_clock::now();
  }

  FdPoller& poller() {
    if (!poller_) poller_ = &asio::use_service<FdPoller>(asio::query(ex_, asio::execution::context));
    return *poller_;
  }

  // Inside the fiber: back to whoever resumed it, until resumed again.
  void suspend() {
    notes_.to_resumer(false);
    back_ = ctx::detail::jump_fcontext(back_, nullptr).fctx;
    notes_.in_fiber();
  }

  // The fiber's first frame; it never returns: its last jump leaves the
  // stack to the resumer, which keeps it for the next fiber.
  static void entry(ctx::detail::transfer_t from) noexcept {
    auto* self = static_cast<Fiber*>(from.data);
    self->back_ = from.fctx;
    self->notes_.in_fiber();
    self->body_();
    self->body_ = nullptr;
    self->finished_ = true;
    self->notes_.to_resumer(true);
    ctx::detail::jump_fcontext(self->back_, nullptr);
    __builtin_unreachable();
  }

  friend class FdPoller;

  asio::any_io_executor ex_;
  const noblock::Mark* mark_;
  const SteadyNow* clock_;
  FdPoller* poller_ = nullptr;
  std::move_only_function<void()> body_;
  std::move_only_function<void()> done_;
  SwitchNotes notes_;
  ctx::stack_context stack_;
  ctx::detail::fcontext_t fiber_ = nullptr;  // the fiber, while it does not run
  ctx::detail::fcontext_t back_ = nullptr;   // inside the fiber: the context that resumed it
  std::string request_id_;
  FirstLoss* loss_ = nullptr;  // the request's, while the fiber does not run
  uint64_t park_ticket_ = 0;  // of the latest park()
  uint64_t parked_ = 0;       // the ticket of the park the fiber is in; 0: none
  bool finished_ = false;
};

void FdPoller::resume(Fiber& f) { f.resume(); }

}  // namespace

namespace {
thread_local int t_starting = 0;
}  // namespace

void StartFiber(asio::any_io_executor ex, FiberOptions options,
                std::move_only_function<void()> body, std::move_only_function<void()> done) {
  auto f = std::make_shared<Fiber>(std::move(ex), options, std::move(body), std::move(done));
  ++t_starting;
  f->start();
  --t_starting;
}

bool FiberStarting() { return t_starting > 0; }

uint64_t WatchedSetChanges(asio::any_io_executor ex) {
  return asio::use_service<FdPoller>(asio::query(ex, asio::execution::context)).changes();
}

void NoteStretch(const noblock::Mark* mark, std::chrono::steady_clock::duration d) {
  if (d <= kLongStretch) return;
  log::warn("http: I/O thread held",
            {{"route", mark ? std::string_view(mark->name()) : std::string_view("unknown")},
             {"duration_ms",
              static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count())}});
}

}  // namespace zorvik::http
