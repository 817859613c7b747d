#include "mutex.hpp"

namespace quarn {

// std::condition_variable waits only through a std::unique_lock. The caller holds the mutex
// before the wait and after it, so the unique_lock adopts the held mutex and, once the wait has
// taken it again, is released from it without unlocking.

void CondVar::wait(Mutex& mutex) {
  std::unique_lock lock(mutex.mutex_, std::adopt_lock);
  condition_.wait(lock);
  lock.release();
}

void CondVar::wait_until(Mutex& mutex, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex.mutex_, std::adopt_lock);
  condition_.wait_until(lock, deadline);
  lock.release();
}

}  // namespace quarn
