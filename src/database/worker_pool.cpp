#include "database/worker_pool.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <utility>

#include "secret_buffer.hpp"

namespace quarn::database {

WorkerPool::WorkerPool(unsigned threads, int nice, std::string name) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this, nice, name] {
      // Per thread on Linux; raising one's own niceness needs no privilege. Should it fail, the
      // thread runs at the process's.
      if (nice != 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
      if (!name.empty()) (void)::pthread_setname_np(::pthread_self(), name.c_str());
      work();
    });
  }
}

WorkerPool::~WorkerPool() {
  shutdown();
}

void WorkerPool::shutdown() {
  std::unordered_map<std::string, std::deque<Task>> dropped;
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
  dropped.swap(lanes_);
  turns_.clear();
  dropped_timed.swap(timed_);
}

void WorkerPool::post(Task task) {
  post(std::string(), std::move(task));
}

void WorkerPool::post(const std::string& lane, Task task) {
  {
    MutexLock guard(lock_);
    if (stopping_) return;
    auto [queued, added] = lanes_.try_emplace(lane);
    queued->second.push_back(std::move(task));
    if (added) turns_.push_back(lane);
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

WorkerPool::Task WorkerPool::take() {
  if (!timed_.empty() && timed_.begin()->first <= Clock::now()) {
    Task task = std::move(timed_.begin()->second);
    timed_.erase(timed_.begin());
    return task;
  }
  if (turns_.empty()) return nullptr;
  auto lane = lanes_.find(turns_.front());
  Task task = std::move(lane->second.front());
  lane->second.pop_front();
  // A lane with more goes to the back of the turns; an empty one is forgotten.
  if (lane->second.empty()) {
    lanes_.erase(lane);
    turns_.pop_front();
  } else {
    turns_.push_back(std::move(turns_.front()));
    turns_.pop_front();
  }
  return task;
}

void WorkerPool::work() {
  while (true) {
    Task task;
    {
      MutexLock guard(lock_);
      while (true) {
        if (stopping_) return;
        task = take();
        if (task) break;
        if (timed_.empty()) {
          wake_.wait(lock_);
        } else {
          wake_.wait_until(lock_, timed_.begin()->first);
        }
      }
    }
    task();
    task = nullptr;
    // A request's task handles its database key: what the key left in this thread's stack and
    // registers goes before the thread waits for its next task.
    wipe_stack();
  }
}

}  // namespace quarn::database
