#include "database/change_notifier.hpp"

#include <algorithm>
#include <vector>

namespace quarn::database {
namespace {

// How often, while anyone waits, the notifier looks for waiters whose client went away.
constexpr auto kCancellationSweep = std::chrono::seconds(1);

}  // namespace

ChangeNotifier::Place::~Place() {
  if (taken_) taken_->fetch_sub(1);
}

ChangeNotifier::ChangeNotifier(std::size_t max_waiters, WorkerPool& timers)
    : max_waiters_(max_waiters), timers_(timers), anchor_(std::make_shared<Anchor>()) {
  MutexLock guard(anchor_->lock);
  anchor_->notifier = this;
}

ChangeNotifier::~ChangeNotifier() {
  shutdown();
}

void ChangeNotifier::shutdown() {
  {
    MutexLock guard(anchor_->lock);
    anchor_->notifier = nullptr;
  }
  std::unordered_map<std::string, std::map<std::uint64_t, Waiter>> dropped;
  MutexLock guard(lock_);
  if (stopping_) return;
  stopping_ = true;
  dropped.swap(waiters_);
  deadlines_.clear();
  // The wakes are dropped here, unrun: nothing they hold takes this lock.
}

std::uint64_t ChangeNotifier::commits(const std::string& owner) const {
  MutexLock guard(lock_);
  auto found = commits_.find(owner);
  return found == commits_.end() ? 0 : found->second;
}

void ChangeNotifier::committed(const std::string& owner) {
  std::map<std::uint64_t, Waiter> woken;
  {
    MutexLock guard(lock_);
    ++commits_[owner];
    auto found = waiters_.find(owner);
    if (found == waiters_.end()) return;
    woken.swap(found->second);
    waiters_.erase(found);
    for (auto& [id, waiter] : woken) {
      deadlines_.erase(waiter.deadline);
      // Free before the wakes run: a woken request may wait again at once.
      waiter.place.reset();
    }
  }
  for (auto& [id, waiter] : woken) waiter.wake();
}

std::uint64_t ChangeNotifier::key_changes(const std::string& owner) const {
  MutexLock guard(lock_);
  auto found = key_changes_.find(owner);
  return found == key_changes_.end() ? 0 : found->second;
}

void ChangeNotifier::key_changed(const std::string& owner) {
  {
    MutexLock guard(lock_);
    ++key_changes_[owner];
  }
  committed(owner);
}

std::optional<ChangeNotifier::Place> ChangeNotifier::take_place() {
  {
    MutexLock guard(lock_);
    if (stopping_) return std::nullopt;
  }
  return take_free_place();
}

std::optional<ChangeNotifier::Place> ChangeNotifier::take_free_place() {
  std::size_t taken = taken_->load();
  do {
    if (taken >= max_waiters_) return std::nullopt;
  } while (!taken_->compare_exchange_weak(taken, taken + 1));
  return Place(taken_);
}

bool ChangeNotifier::wait(const std::string& owner, std::uint64_t commits_seen,
                          Clock::time_point deadline, Cancellation cancelled, Wake wake,
                          const Place* held) {
  // Shutdown is checked below, under the lock the wait takes anyway.
  std::optional<Place> place = held != nullptr ? std::nullopt : take_free_place();
  if (held == nullptr && !place) return false;
  {
    MutexLock guard(lock_);
    if (stopping_) return false;
    auto count = commits_.find(owner);
    const bool missed = count != commits_.end() && count->second != commits_seen;
    const auto now = Clock::now();
    if (!missed && !waits_ended_ && deadline > now) {
      if (waiters_.empty()) next_sweep_ = now + kCancellationSweep;
      const std::uint64_t id = next_id_++;
      auto at = deadlines_.emplace(deadline, Key{owner, id});
      waiters_[owner].emplace(id,
                              Waiter{std::move(cancelled), std::move(wake), at, std::move(place)});
      arm(std::min(deadline, next_sweep_));
      return true;
    }
  }
  wake();
  return true;
}

std::size_t ChangeNotifier::waiting() const {
  return taken_->load();
}

void ChangeNotifier::end_waits() {
  std::unordered_map<std::string, std::map<std::uint64_t, Waiter>> woken;
  {
    MutexLock guard(lock_);
    waits_ended_ = true;
    woken.swap(waiters_);
    deadlines_.clear();
    for (auto& [owner, waiters] : woken) {
      // Free before the wakes run, as in committed().
      for (auto& [id, waiter] : waiters) waiter.place.reset();
    }
  }
  for (auto& [owner, waiters] : woken) {
    for (auto& [id, waiter] : waiters) waiter.wake();
  }
}

bool ChangeNotifier::waits_ended() const {
  MutexLock guard(lock_);
  return waits_ended_;
}

ChangeNotifier::Wake ChangeNotifier::remove(const Key& key) {
  auto owner = waiters_.find(key.first);
  auto waiter = owner->second.find(key.second);
  Wake wake = std::move(waiter->second.wake);
  deadlines_.erase(waiter->second.deadline);
  owner->second.erase(waiter);
  if (owner->second.empty()) waiters_.erase(owner);
  return wake;
}

// While anyone waits, a task is armed for the earliest of the next deadline and the next sweep
// (expire() arms the next one); one armed for later than what is wanted now is let be, and runs
// for nothing.
void ChangeNotifier::arm(Clock::time_point when) {
  if (!armed_.empty() && *armed_.begin() <= when) return;
  armed_.insert(when);
  timers_.post_at(when, [anchor = anchor_, when] {
    MutexLock guard(anchor->lock);
    if (anchor->notifier != nullptr) anchor->notifier->expire(when);
  });
}

void ChangeNotifier::expire(Clock::time_point armed) {
  std::vector<Wake> due;
  std::vector<Wake> abandoned;
  {
    MutexLock guard(lock_);
    armed_.erase(armed_.find(armed));
    if (stopping_) return;
    const auto now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      const Key key = deadlines_.begin()->second;
      due.push_back(remove(key));
    }
    if (now >= next_sweep_) {
      next_sweep_ = now + kCancellationSweep;
      std::vector<Key> gone;
      for (const auto& [owner, waiters] : waiters_) {
        for (const auto& [id, waiter] : waiters) {
          if (waiter.cancelled && waiter.cancelled->load()) gone.emplace_back(owner, id);
        }
      }
      for (const Key& key : gone) abandoned.push_back(remove(key));
    }
    if (!waiters_.empty()) {
      arm(deadlines_.empty() ? next_sweep_ : std::min(next_sweep_, deadlines_.begin()->first));
    }
  }
  for (Wake& wake : due) wake();
  abandoned.clear();  // dropped unrun, outside the lock: they may release a request's state
}

}  // namespace quarn::database
