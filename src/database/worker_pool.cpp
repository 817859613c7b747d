#include "database/worker_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <utility>

#include "secret_buffer.hpp"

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
}

void WorkerPool::post(Task task) {
  {
    MutexLock guard(lock_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkerPool::work() {
  while (true) {
    Task task;
    {
      MutexLock guard(lock_);
      while (!stopping_ && queue_.empty()) wake_.wait(lock_);
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    task = nullptr;
    // A request's task handles its database key: what the key left in this thread's stack and
    // registers goes before the thread waits for its next task.
    wipe_stack();
  }
}

}  // namespace quarn::database
