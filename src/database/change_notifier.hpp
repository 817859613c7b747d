// ChangeNotifier: wakes the requests that wait for an owner's next committed write.
//
// Every write transaction of an owner that commits moves the owner's commit count on; the
// RequestRunner calls committed() once the commit is durable, and a transaction that rolls
// back calls nothing. A request that read an owner's changes and found none waits here with
// the count it saw before its read began, so that no commit can fall between its read and its
// wait unseen: it is woken
//   - at once, when the count has moved on since (a commit came meanwhile);
//   - otherwise by the owner's next commit, or at its deadline, whichever comes first.
// A request whose cancellation is set while it waits (its client went away) is dropped within a
// second, its wake never run, so that it stops counting against the bound.
//
// A waiting request is its wake callback here and nothing more: no pool thread, no database
// connection. The bound: at most `max_waiters` places are taken at once. A long poll takes one
// for its wait; a stream of changes takes one (take_place) for as long as it is open, and waits
// on it between its reads, so that it counts once whether it waits at the moment or not. Past
// the bound wait() and take_place() refuse.
//
// When the server stops, end_waits() wakes every waiter at once, as its deadline would, and from
// then on a wait wakes at once instead of waiting: what waits for a change learns that no more is
// coming, so that a long poll answers the page it has and a stream of changes ends.
//
// Deadlines and the look for cancelled waiters are timed tasks on a pool of the caller's (the
// runner's background pool), armed only while someone waits: the notifier has no thread of its
// own.
//
// Thread-safety: every member may be called from any thread. A wake runs once, outside the
// notifier's lock: on the thread that called committed(), wait() or end_waits(), or on a thread
// of the timers' pool for deadlines. shutdown() (also run by the destructor) drops the waiters
// without running them, waiting for a deadline's task that runs; wait() refuses afterwards, and
// the timed tasks left behind do nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "database/worker_pool.hpp"
#include "metrics/metrics.hpp"
#include "mutex.hpp"

namespace quarn::database {

class ChangeNotifier {
 public:
  using Clock = std::chrono::steady_clock;
  using Wake = std::move_only_function<void()>;
  using Cancellation = std::shared_ptr<const std::atomic<bool>>;

  // One of the max_waiters places, given back when destroyed (which may be after the notifier
  // is gone).
  class Place {
   public:
    Place(Place&&) noexcept = default;
    ~Place();

   private:
    friend class ChangeNotifier;
    explicit Place(std::shared_ptr<std::atomic<std::size_t>> taken)
        : taken_(std::move(taken)), counted_(metrics::registry().waiting_requests) {}
    std::shared_ptr<std::atomic<std::size_t>> taken_;
    metrics::Held counted_;
  };

  // `timers` must outlive every wait(); it may outlive the notifier.
  ChangeNotifier(std::size_t max_waiters, WorkerPool& timers);
  ~ChangeNotifier();
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;

  // The owner's commits so far in this process.
  std::uint64_t commits(const std::string& owner) const;
  // A write transaction of the owner committed: its waiters are woken.
  void committed(const std::string& owner);

  // The owner's key changes so far in this process (change_key). A request that waits learns
  // them with its commits, so that requests keyed before a change and after it never share a
  // read (api/shared_reads.hpp).
  std::uint64_t key_changes(const std::string& owner) const;
  // The owner's database is now under another key: moves the commit count on as a commit does
  // and wakes the owner's waiters, so that each reads again with its own key at once, which
  // fails for a retired one, instead of waiting on with it.
  void key_changed(const std::string& owner);

  // A place held until it is destroyed; nothing when every place is taken or the notifier was
  // shut down.
  std::optional<Place> take_place();

  // Wakes `wake` once, as described above; false (and `wake` dropped) when no place is left or
  // the notifier was shut down. The wait takes a place of its own unless it is given one that
  // its caller holds (`held`). `cancelled` may be null.
  bool wait(const std::string& owner, std::uint64_t commits_seen, Clock::time_point deadline,
            Cancellation cancelled, Wake wake, const Place* held = nullptr);

  // The places taken now: requests waiting, and streams open.
  std::size_t waiting() const;

  // Wakes every waiter now; every later wait wakes at once. Idempotent.
  void end_waits() QUARN_EXCLUDES(lock_);
  // Whether end_waits() ran: a woken request asks before it waits again.
  bool waits_ended() const QUARN_EXCLUDES(lock_);

  void shutdown();

 private:
  using Key = std::pair<std::string, std::uint64_t>;  // owner, waiter
  using Deadlines = std::multimap<Clock::time_point, Key>;
  struct Waiter {
    Cancellation cancelled;
    Wake wake;
    Deadlines::iterator deadline;
    std::optional<Place> place;  // taken for this wait; empty when the caller holds one
  };

  // What a timed task reaches while the notifier is there; cleared by shutdown(), which waits
  // for the task that holds it.
  struct Anchor {
    Mutex lock;
    ChangeNotifier* notifier QUARN_GUARDED_BY(lock);
  };

  // Makes sure that a timed task runs at `when` or before.
  void arm(Clock::time_point when) QUARN_REQUIRES(lock_);
  // The task armed for `armed`: wakes the waiters due, drops those whose client went away (once a
  // sweep is due), and arms the next while anyone waits.
  void expire(Clock::time_point armed) QUARN_EXCLUDES(lock_);
  // A place if one is free, the notifier's state aside.
  std::optional<Place> take_free_place();
  // Takes the waiter out; its wake is the caller's to run or drop.
  Wake remove(const Key& key) QUARN_REQUIRES(lock_);

  const std::size_t max_waiters_;
  WorkerPool& timers_;
  const std::shared_ptr<Anchor> anchor_;
  mutable Mutex lock_;
  bool stopping_ QUARN_GUARDED_BY(lock_) = false;
  bool waits_ended_ QUARN_GUARDED_BY(lock_) = false;
  std::unordered_map<std::string, std::uint64_t> commits_ QUARN_GUARDED_BY(lock_);
  std::unordered_map<std::string, std::uint64_t> key_changes_ QUARN_GUARDED_BY(lock_);
  std::uint64_t next_id_ QUARN_GUARDED_BY(lock_) = 0;
  // Per owner, its waiters by id (the order they came in).
  std::unordered_map<std::string, std::map<std::uint64_t, Waiter>> waiters_ QUARN_GUARDED_BY(lock_);
  Deadlines deadlines_ QUARN_GUARDED_BY(lock_);
  std::multiset<Clock::time_point> armed_ QUARN_GUARDED_BY(lock_);  // the timed tasks to come
  Clock::time_point next_sweep_ QUARN_GUARDED_BY(lock_);
  // Places taken, counted apart from the lock: a Place goes back without the notifier.
  const std::shared_ptr<std::atomic<std::size_t>> taken_ =
      std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace quarn::database
