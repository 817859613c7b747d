// WorkerPool's order: the lanes with queued tasks take turns, and one lane runs in order; timed
// tasks run once their time has come, in the order of their times, ahead of the tasks queued
// then; shutdown drops what has not run.
#include "database/worker_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mutex.hpp"

namespace quarn::database {
namespace {

using namespace std::chrono_literals;
using Clock = WorkerPool::Clock;

TEST(WorkerPool, TimedTasksRunOnceTheirTimeHasComeInTheOrderOfTheirTimes) {
  WorkerPool pool(1);
  Mutex lock;
  std::vector<int> order;
  std::vector<Clock::time_point> ran_at(3);
  std::promise<void> done;
  const auto start = Clock::now();
  auto record = [&](int which) {
    MutexLock guard(lock);
    ran_at[which] = Clock::now();
    order.push_back(which);
  };
  pool.post_at(start + 120ms, [&] {
    record(2);
    done.set_value();
  });
  pool.post_at(start + 60ms, [&] { record(1); });
  pool.post([&] { record(0); });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  MutexLock guard(lock);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_GE(ran_at[1], start + 60ms);
  EXPECT_GE(ran_at[2], start + 120ms);
}

// A timed task whose time has come goes before the tasks that wait in the queue: timed chores
// stay on time behind a long run of posted work.
TEST(WorkerPool, ADueTimedTaskGoesBeforeTheQueue) {
  WorkerPool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Mutex lock;
  std::vector<int> order;
  pool.post([released] { released.wait(); });
  for (int i = 0; i < 3; ++i) {
    pool.post([&, i] {
      MutexLock guard(lock);
      order.push_back(i);
    });
  }
  std::promise<void> timed_ran;
  pool.post_at(Clock::now(), [&] {
    {
      MutexLock guard(lock);
      order.push_back(-1);
    }
    timed_ran.set_value();
  });
  release.set_value();
  ASSERT_EQ(timed_ran.get_future().wait_for(10s), std::future_status::ready);
  pool.shutdown();  // the queued tasks write to `order`: none runs once it returns
  MutexLock guard(lock);
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), -1);
}

TEST(WorkerPool, ShutdownDropsTheTimedTasksUnrun) {
  auto ran = std::make_shared<int>(0);
  WorkerPool pool(1);
  pool.post_at(Clock::now() + 60s, [ran] { ++*ran; });
  pool.shutdown();
  EXPECT_EQ(ran.use_count(), 1);
  EXPECT_EQ(*ran, 0);
  pool.post_at(Clock::now(), [ran] { ++*ran; });  // after the shutdown: dropped
  EXPECT_EQ(ran.use_count(), 1);
}

TEST(WorkerPool, LanesTakeTurnsAndEachRunsInTheOrderPosted) {
  WorkerPool pool(1);
  // The one thread held, so that everything below queues before anything runs.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  pool.post([released] { released.wait(); });

  std::mutex lock;
  std::vector<std::string> ran;
  std::promise<void> all_ran;
  const std::vector<std::pair<std::string, std::string>> posted = {
      {"flood", "f1"}, {"flood", "f2"}, {"flood", "f3"}, {"flood", "f4"},
      {"other", "o1"}, {"other", "o2"}, {"third", "t1"},
  };
  for (const auto& [lane, name] : posted) {
    pool.post(lane, [&, name = name] {
      std::lock_guard guard(lock);
      ran.push_back(name);
      if (ran.size() == posted.size()) all_ran.set_value();
    });
  }
  release.set_value();
  all_ran.get_future().wait();

  // A new lane waits for one task of each lane ahead of it, however long their queues.
  EXPECT_EQ(ran, (std::vector<std::string>{"f1", "o1", "t1", "f2", "o2", "f3", "f4"}));
}

}  // namespace
}  // namespace quarn::database
