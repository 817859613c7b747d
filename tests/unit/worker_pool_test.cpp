// WorkerPool's order: the lanes with queued tasks take turns, and one lane runs in order.
#include "database/worker_pool.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace quarn::database {
namespace {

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
