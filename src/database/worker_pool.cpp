#include "database/worker_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <utility>

namespace quarn::database {

WorkerPool::WorkerPool(unsigned threads, int nice) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this, nice] {
      // Per thread on Linux; raising one's own niceness needs no privilege. Should it fail, the
      // thread runs at the process's.
      if (nice != 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
      work();
    });
  }
}

WorkerPool::~WorkerPool() {
  shutdown();
}

void WorkerPool::shutdown() {
  std::deque<Task> dropped;
  std::multimap<Clock::time_point, Task> dropped_timed;
  {
    MutexLock guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  // Released on the caller's thread when it returns, outside the lock: what a task holds may
  // post again.
  MutexLock guard(lock_);
  dropped.swap(queue_);
  dropped_timed.swap(timed_);
}

void WorkerPool::post(Task task) {
  {
    MutexLock guard(lock_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkerPool::post_at(Clock::time_point when, Task task) {
  {
    MutexLock guard(lock_);
    if (stopping_) return;
    timed_.emplace(when, std::move(task));
  }
  // Every idle thread waits until the earliest time it knew of: all look again.
  wake_.notify_all();
}

void WorkerPool::work() {
  while (true) {
    Task task;
    {
      MutexLock guard(lock_);
      while (true) {
        if (stopping_) return;
        if (!timed_.empty() && timed_.begin()->first <= Clock::now()) {
          task = std::move(timed_.begin()->second);
          timed_.erase(timed_.begin());
          break;
        }
        if (!queue_.empty()) {
          task = std::move(queue_.front());
          queue_.pop_front();
          break;
        }
        if (timed_.empty()) {
          wake_.wait(lock_);
        } else {
          wake_.wait_until(lock_, timed_.begin()->first);
        }
      }
    }
    task();
  }
}

}  // namespace quarn::database
