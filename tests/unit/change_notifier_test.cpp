// Who is woken, when, and who is dropped: commits of the owner and of others, a commit that fell
// between a read and its wait, deadlines, the bound, clients that went away, and shutdown.
#include "database/change_notifier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace quarn::database {
namespace {

using namespace std::chrono_literals;
using Clock = ChangeNotifier::Clock;

// A waiter's wake, seen from the test: whether it ran, and whether it was dropped unrun.
struct Probe {
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::promise<void>> ran = std::make_shared<std::promise<void>>();
  std::shared_future<void> ran_future = ran->get_future().share();

  ChangeNotifier::Wake wake() {
    return [runs = runs, ran = ran] {
      if (++*runs == 1) ran->set_value();
    };
  }
  bool runs_within(std::chrono::milliseconds time) const {
    return ran_future.wait_for(time) == std::future_status::ready;
  }
};

TEST(ChangeNotifier, ACommitWakesTheOwnersWaitersOnlyAndEachOnce) {
  WorkerPool timers(1);
  ChangeNotifier notifier(10, timers);
  Probe first, second, other;
  const auto later = Clock::now() + 60s;
  ASSERT_TRUE(notifier.wait("a1", notifier.commits("a1"), later, nullptr, first.wake()));
  ASSERT_TRUE(notifier.wait("a1", notifier.commits("a1"), later, nullptr, second.wake()));
  ASSERT_TRUE(notifier.wait("b2", notifier.commits("b2"), later, nullptr, other.wake()));
  EXPECT_EQ(notifier.waiting(), 3u);

  notifier.committed("a1");
  notifier.committed("a1");
  EXPECT_EQ(*first.runs, 1);
  EXPECT_EQ(*second.runs, 1);
  EXPECT_EQ(*other.runs, 0);
  EXPECT_EQ(notifier.waiting(), 1u);
  EXPECT_EQ(notifier.commits("a1"), 2u);
  EXPECT_EQ(notifier.commits("b2"), 0u);
}

// A commit after the request read its count, before it waits: woken at once, not at the next.
TEST(ChangeNotifier, ACommitBetweenTheReadAndTheWaitWakesAtOnce) {
  WorkerPool timers(1);
  ChangeNotifier notifier(10, timers);
  const std::uint64_t seen = notifier.commits("a1");
  notifier.committed("a1");
  Probe probe;
  ASSERT_TRUE(notifier.wait("a1", seen, Clock::now() + 60s, nullptr, probe.wake()));
  EXPECT_EQ(*probe.runs, 1);
  EXPECT_EQ(notifier.waiting(), 0u);
}

TEST(ChangeNotifier, TheDeadlineWakesAWaiterNoCommitWoke) {
  WorkerPool timers(1);
  ChangeNotifier notifier(10, timers);
  Probe soon, late;
  ASSERT_TRUE(notifier.wait("a1", 0, Clock::now() + 60s, nullptr, late.wake()));
  ASSERT_TRUE(notifier.wait("a1", 0, Clock::now() + 50ms, nullptr, soon.wake()));
  EXPECT_TRUE(soon.runs_within(5s));
  EXPECT_EQ(*late.runs, 0);
  EXPECT_EQ(notifier.waiting(), 1u);
}

TEST(ChangeNotifier, WaitersBeyondTheBoundAreRefusedUntilOneIsWoken) {
  WorkerPool timers(1);
  ChangeNotifier notifier(2, timers);
  Probe a, b, refused, after;
  const auto later = Clock::now() + 60s;
  ASSERT_TRUE(notifier.wait("a1", 0, later, nullptr, a.wake()));
  ASSERT_TRUE(notifier.wait("b2", 0, later, nullptr, b.wake()));
  EXPECT_FALSE(notifier.wait("c3", 0, later, nullptr, refused.wake()));
  EXPECT_EQ(*refused.runs, 0);
  notifier.committed("a1");
  EXPECT_TRUE(notifier.wait("c3", 0, later, nullptr, after.wake()));
}

// A stream takes its place once and waits on it as often as it likes; the place comes back when
// it is dropped, even after the notifier is gone.
TEST(ChangeNotifier, APlaceCountsOnceForEveryWaitOnItAndComesBackWhenDropped) {
  WorkerPool timers(1);
  auto notifier = std::make_unique<ChangeNotifier>(2, timers);
  std::optional<ChangeNotifier::Place> stream = notifier->take_place();
  ASSERT_TRUE(stream);
  Probe first, second, other;
  const auto later = Clock::now() + 60s;
  ASSERT_TRUE(notifier->wait("a1", 0, later, nullptr, first.wake(), &*stream));
  ASSERT_TRUE(notifier->wait("a1", 0, later, nullptr, second.wake(), &*stream));
  EXPECT_EQ(notifier->waiting(), 1u);
  ASSERT_TRUE(notifier->wait("b2", 0, later, nullptr, other.wake()));
  EXPECT_FALSE(notifier->take_place());
  notifier->committed("b2");
  EXPECT_EQ(*other.runs, 1);
  EXPECT_TRUE(notifier->take_place()) << "the long poll's place came back";
  stream.reset();
  EXPECT_EQ(notifier->waiting(), 0u);

  std::optional<ChangeNotifier::Place> outliving = notifier->take_place();
  notifier.reset();
  outliving.reset();
}

// A client that went away stops counting against the bound; its wake is dropped unrun.
TEST(ChangeNotifier, CancelledWaitersAreDroppedUnrun) {
  WorkerPool timers(1);
  ChangeNotifier notifier(1, timers);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  Probe gone;
  ASSERT_TRUE(notifier.wait("a1", 0, Clock::now() + 60s, cancelled, gone.wake()));
  cancelled->store(true);
  const auto until = Clock::now() + 5s;
  while (notifier.waiting() > 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(notifier.waiting(), 0u);
  EXPECT_EQ(gone.runs.use_count(), 1) << "the wake was kept";
  notifier.committed("a1");
  EXPECT_EQ(*gone.runs, 0);
}

TEST(ChangeNotifier, ShutdownDropsTheWaitersUnrunAndRefusesNewOnes) {
  WorkerPool timers(1);
  ChangeNotifier notifier(10, timers);
  Probe dropped, refused;
  ASSERT_TRUE(notifier.wait("a1", 0, Clock::now() + 60s, nullptr, dropped.wake()));
  notifier.shutdown();
  EXPECT_EQ(dropped.runs.use_count(), 1);
  EXPECT_EQ(*dropped.runs, 0);
  EXPECT_FALSE(notifier.wait("a1", 0, Clock::now() + 60s, nullptr, refused.wake()));
}

// The deadline's timed task may outlive its notifier: it then does nothing.
TEST(ChangeNotifier, ATimedTaskLeftBehindByAGoneNotifierDoesNothing) {
  WorkerPool timers(1);
  Probe left;
  {
    ChangeNotifier notifier(10, timers);
    ASSERT_TRUE(notifier.wait("a1", 0, Clock::now() + 50ms, nullptr, left.wake()));
  }
  // Timed tasks run in the order of their times: once this one has run, the notifier's has.
  std::promise<void> after;
  timers.post_at(Clock::now() + 100ms, [&] { after.set_value(); });
  ASSERT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(*left.runs, 0);
  EXPECT_EQ(left.runs.use_count(), 1);
}

}  // namespace
}  // namespace quarn::database
