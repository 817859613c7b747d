#include "transport/body_memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <utility>
#include <vector>

#include "mutex.hpp"

namespace quarn::transport {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

struct BodyMemory::State : std::enable_shared_from_this<State> {
  explicit State(Limits limits) : limits(limits) {}

  struct Waiter {
    std::uint64_t bytes;
    Cancellation cancelled;
    Clock::time_point deadline;
    Granted granted;
  };
  // Callbacks to run once the lock is let go: the claims granted, the waits that ended, and the
  // waiters dropped (whose callbacks may hold the last reference to a session).
  struct Outcomes {
    std::vector<std::pair<Granted, Claim>> granted;
    std::vector<Granted> ended;
    std::vector<Granted> dropped;

    void run() {
      for (auto& [callback, claim] : granted) callback(std::move(claim));
      for (Granted& callback : ended) callback(std::nullopt);
    }
  };

  std::uint64_t limit(bool admitted) const {
    return admitted ? limits.total : std::min(limits.total, limits.unadmitted);
  }

  bool fits(std::uint64_t bytes, bool admitted) const QUARN_REQUIRES(mutex) {
    if (total + bytes > limits.total) return false;
    return admitted || unadmitted + bytes <= limits.unadmitted;
  }

  Claim take(std::uint64_t bytes, bool admitted) QUARN_REQUIRES(mutex) {
    total += bytes;
    if (!admitted) unadmitted += bytes;
    return Claim(shared_from_this(), bytes, admitted);
  }

  std::deque<Waiter>& line(bool admitted) QUARN_REQUIRES(mutex) {
    return admitted ? admitted_line : unadmitted_line;
  }

  // Grants the waiters at the front of each line that fit now; drops those cancelled.
  void grant(Outcomes& out) QUARN_REQUIRES(mutex) {
    for (const bool admitted : {true, false}) {
      std::deque<Waiter>& waiting = line(admitted);
      while (!waiting.empty()) {
        Waiter& front = waiting.front();
        if (front.cancelled && front.cancelled->load()) {
          out.dropped.push_back(std::move(front.granted));
        } else if (fits(front.bytes, admitted)) {
          out.granted.emplace_back(std::move(front.granted), take(front.bytes, admitted));
        } else {
          break;
        }
        waiting.pop_front();
      }
    }
  }

  void release(std::uint64_t bytes, bool admitted) {
    Outcomes out;
    {
      MutexLock lock(mutex);
      total -= bytes;
      if (!admitted) unadmitted -= bytes;
      grant(out);
    }
    out.run();
  }

  // Has the timer go off by `at`, when a wait is due. Every wait is as long, so one that began
  // later ends later: an armed timer goes off in time for it as it is.
  void arm(Clock::time_point at) QUARN_REQUIRES(mutex) {
    if (!timer || (armed && *armed <= at)) return;
    armed = at;
    timer->expires_at(at);
    timer->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;  // cancelled with the BodyMemory
      if (std::shared_ptr<State> state = weak.lock()) state->expire();
    });
  }

  // The timer's turn: ends the waits whose time has passed, and arms it for the next one.
  void expire() {
    Outcomes out;
    {
      MutexLock lock(mutex);
      armed.reset();
      if (!timer) return;  // the BodyMemory is gone
      const Clock::time_point now = Clock::now();
      for (const bool admitted : {true, false}) {
        std::deque<Waiter>& waiting = line(admitted);
        while (!waiting.empty() && waiting.front().deadline <= now) {
          Waiter& front = waiting.front();
          const bool cancelled = front.cancelled && front.cancelled->load();
          (cancelled ? out.dropped : out.ended).push_back(std::move(front.granted));
          waiting.pop_front();
        }
      }
      // A claim that ended may have held up smaller ones behind it.
      grant(out);
      // The front of a line is the first of it to end.
      for (const bool admitted : {true, false}) {
        if (!line(admitted).empty()) arm(line(admitted).front().deadline);
      }
    }
    out.run();
  }

  const Limits limits;
  mutable Mutex mutex;
  // Gone with the BodyMemory, before the executor it runs on, while claims may live on.
  std::optional<boost::asio::steady_timer> timer QUARN_GUARDED_BY(mutex);
  std::optional<Clock::time_point> armed QUARN_GUARDED_BY(mutex);  // when the timer ends
  std::uint64_t total QUARN_GUARDED_BY(mutex) = 0;
  std::uint64_t unadmitted QUARN_GUARDED_BY(mutex) = 0;
  std::deque<Waiter> admitted_line QUARN_GUARDED_BY(mutex);
  std::deque<Waiter> unadmitted_line QUARN_GUARDED_BY(mutex);
};

std::uint64_t BodyMemory::default_total() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  constexpr std::uint64_t kAtMost = std::uint64_t{1} << 30;
  if (pages <= 0 || page <= 0) return kAtMost;
  return std::min(kAtMost,
                  static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 4);
}

BodyMemory::Claim& BodyMemory::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    bytes_ = other.bytes_;
    admitted_ = other.admitted_;
  }
  return *this;
}

BodyMemory::Claim::~Claim() {
  release();
}

void BodyMemory::Claim::release() noexcept {
  if (!state_) return;
  std::shared_ptr<State> state = std::move(state_);
  state->release(bytes_, admitted_);
}

BodyMemory::BodyMemory(Limits limits, const boost::asio::any_io_executor& timers)
    : state_(std::make_shared<State>(limits)) {
  MutexLock lock(state_->mutex);
  state_->timer.emplace(timers);
}

BodyMemory::~BodyMemory() {
  std::deque<State::Waiter> dropped[2];
  {
    MutexLock lock(state_->mutex);
    dropped[0] = std::move(state_->admitted_line);
    dropped[1] = std::move(state_->unadmitted_line);
    state_->timer.reset();
  }
}

void BodyMemory::claim(std::uint64_t bytes, bool admitted, Cancellation cancelled,
                       Granted granted) {
  bytes = std::min(bytes, state_->limit(admitted));
  std::optional<Claim> now;
  {
    MutexLock lock(state_->mutex);
    std::deque<State::Waiter>& waiting = state_->line(admitted);
    if (waiting.empty() && state_->fits(bytes, admitted)) {
      now = state_->take(bytes, admitted);
    } else {
      waiting.push_back(State::Waiter{.bytes = bytes,
                                      .cancelled = std::move(cancelled),
                                      .deadline = Clock::now() + state_->limits.wait,
                                      .granted = std::move(granted)});
      state_->arm(waiting.back().deadline);
    }
  }
  if (now) granted(std::move(now));
}

BodyMemory::Use BodyMemory::use() const {
  MutexLock lock(state_->mutex);
  return Use{.total = state_->total,
             .unadmitted = state_->unadmitted,
             .waiting = state_->admitted_line.size() + state_->unadmitted_line.size()};
}

}  // namespace quarn::transport
