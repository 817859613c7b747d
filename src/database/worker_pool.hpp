// A fixed set of threads that run posted tasks, taking the lanes in turn, and timed tasks once
// their time has come, ahead of the tasks waiting then.
//
// The database work of requests runs on pools of these, never on the network threads: a task
// may block on a key derivation, a commit's fsync or a large file. The pool's size bounds how
// much of that runs at once; the queue itself is not bounded, since what feeds it (connections,
// and streams per connection) is.
//
// Lanes. A task is posted on a lane, named by any text. The lanes with queued tasks take turns,
// one task each, and the tasks of one lane run in the order they were posted. So one lane, however
// long its queue, delays a task of another by at most one task per thread: the key derivations
// are queued by client address, and a client that sends wrong keys as fast as it can holds up
// only its own. post() without a lane queues on one common lane, first come, first served.
//
// Thread-safety: post() and post_at() may be called from any thread, also from a task.
// shutdown() (and the destructor) stops taking tasks, lets the running ones finish, drops the
// queued and timed ones and joins the threads; it must not run on one of them. A task posted
// after it is dropped.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mutex.hpp"

namespace quarn::database {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;
  using Clock = std::chrono::steady_clock;

  // `nice`: the threads' scheduling niceness, 0 (the process's) to 19 (yields the processors to
  // every other thread of the process). `name`: the threads' name as an operator sees it (top -H,
  // /proc/<pid>/task/<tid>/comm), at most 15 bytes; empty keeps the process's.
  explicit WorkerPool(unsigned threads, int nice = 0, std::string name = {});
  ~WorkerPool();  // shutdown()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A task that throws ends the process: tasks catch what they can fail with themselves.
  void post(Task task);
  void post(const std::string& lane, Task task);
  // Runs `task` once `when` has come (at once if it has): for the server's timed chores, which
  // are short, so that they need no thread of their own.
  void post_at(Clock::time_point when, Task task);
  void shutdown();

 private:
  void work();
  // The due timed task, otherwise the next lane's task; empty when there is none.
  Task take() QUARN_REQUIRES(lock_);

  Mutex lock_;
  CondVar wake_;
  // Every lane with queued tasks, once in `turns_`, in the order they are served next.
  std::unordered_map<std::string, std::deque<Task>> lanes_ QUARN_GUARDED_BY(lock_);
  std::deque<std::string> turns_ QUARN_GUARDED_BY(lock_);
  std::multimap<Clock::time_point, Task> timed_ QUARN_GUARDED_BY(lock_);
  bool stopping_ QUARN_GUARDED_BY(lock_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace quarn::database
