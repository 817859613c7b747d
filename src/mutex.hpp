// Locks whose rules the compiler checks.
//
// Mutex, MutexLock and CondVar are std::mutex, a scoped lock of it and std::condition_variable
// as clang's thread-safety analysis sees them. With the annotations below, a member declared
// QUARN_GUARDED_BY(lock_) is read and written only where lock_ is held, a function declared
// QUARN_REQUIRES(lock_) is called only with lock_ held and one declared QUARN_EXCLUDES(lock_)
// never with it held. Clang builds of the server's modules turn every breach into a compile
// error (CMakeLists.txt); for other compilers the annotations expand to nothing.
//
// A lock is taken for a scope, with a MutexLock. Code that lets it go for a while inside that
// scope, to run callbacks or close connections outside it, calls unlock() and then lock() on
// the Mutex, a pair the analysis follows. A wait on a CondVar lets the Mutex go while it waits
// and takes it again before it returns: its caller holds the Mutex around the wait, which the
// analysis checks.
//
// Thread-safety: a Mutex and a CondVar may be used from any thread; a MutexLock belongs to the
// thread that made it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QUARN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUARN_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks ("mutex" names the kind in the compiler's messages).
#define QUARN_CAPABILITY(name) QUARN_THREAD_ANNOTATION(capability(name))
// On a class: its objects hold a lock from their construction to their destruction.
#define QUARN_SCOPED_CAPABILITY QUARN_THREAD_ANNOTATION(scoped_lockable)
// On a member: read and written only with the lock held; PT_: the same for what it points to.
#define QUARN_GUARDED_BY(lock) QUARN_THREAD_ANNOTATION(guarded_by(lock))
#define QUARN_PT_GUARDED_BY(lock) QUARN_THREAD_ANNOTATION(pt_guarded_by(lock))
// On a function: its callers hold the locks (REQUIRES), or do not (EXCLUDES: it takes them).
#define QUARN_REQUIRES(...) QUARN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QUARN_EXCLUDES(...) QUARN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it returns holding the locks (ACQUIRE), or having let them go (RELEASE).
#define QUARN_ACQUIRE(...) QUARN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QUARN_RELEASE(...) QUARN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: its body is not checked. Each use says why the analysis cannot follow it.
#define QUARN_NO_THREAD_SAFETY_ANALYSIS QUARN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quarn {

class QUARN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() QUARN_ACQUIRE() { mutex_.lock(); }
  void unlock() QUARN_RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;  // waits on mutex_ itself
  std::mutex mutex_;
};

// Holds `mutex` for its own lifetime.
class QUARN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) QUARN_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() QUARN_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Every wait on one CondVar that runs at the same time passes the same Mutex. A wait may return
// without a notification, so its caller waits in a loop until what it waits for holds.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(Mutex& mutex) QUARN_REQUIRES(mutex);
  // Returns at `deadline` at the latest.
  void wait_until(Mutex& mutex, std::chrono::steady_clock::time_point deadline)
      QUARN_REQUIRES(mutex);

  void notify_one() { condition_.notify_one(); }
  void notify_all() { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

}  // namespace quarn
