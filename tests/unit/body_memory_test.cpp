#include "transport/body_memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace quarn::transport {
namespace {

using namespace std::chrono_literals;
using Claim = BodyMemory::Claim;

constexpr std::uint64_t kMiB = 1024 * 1024;

// What became of one claim: nothing yet, granted (and held here), or refused when its wait ended.
struct Outcome {
  std::optional<Claim> claim;
  bool granted = false;
  bool refused = false;
};

// Claims `bytes` into `outcome`, which must outlive the budget's callbacks.
void claim(BodyMemory& memory, std::uint64_t bytes, bool admitted, Outcome& outcome,
           Cancellation cancelled = nullptr) {
  memory.claim(bytes, admitted, std::move(cancelled), [&outcome](std::optional<Claim> claim) {
    outcome.granted = claim.has_value();
    outcome.refused = !claim;
    outcome.claim = std::move(claim);
  });
}

BodyMemory::Limits limits(std::chrono::steady_clock::duration wait = 1h) {
  return {.total = 10 * kMiB, .unadmitted = 4 * kMiB, .wait = wait};
}

// The timers a budget's waits end on, run on a thread of their own as the network threads run
// the server's. Made before the budget, so that they outlive it.
class Timers {
 public:
  Timers() : thread_([this] { io_.run(); }) {}
  ~Timers() {
    work_.reset();
    thread_.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread thread_;
};

TEST(BodyMemory, ClaimsBeyondTheBudgetWaitInTheirOrderUntilMemoryIsGivenBack) {
  Timers timers;
  BodyMemory memory(limits(), timers.executor());
  Outcome first, second, third, fourth;
  claim(memory, 6 * kMiB, true, first);
  claim(memory, 5 * kMiB, true, second);
  claim(memory, 1 * kMiB, true, third);  // would fit, but comes after one that waits
  EXPECT_TRUE(first.granted);
  EXPECT_FALSE(second.granted || third.granted);
  EXPECT_EQ(memory.use().total, 6 * kMiB);
  EXPECT_EQ(memory.use().waiting, 2u);

  first.claim.reset();
  EXPECT_TRUE(second.granted && third.granted);
  EXPECT_EQ(memory.use().total, 6 * kMiB);

  // A claim moved on (to the request that decodes the body) still holds its share.
  Claim moved = std::move(*second.claim);
  second.claim.reset();
  EXPECT_EQ(memory.use().total, 6 * kMiB);
  claim(memory, 5 * kMiB, true, fourth);
  EXPECT_FALSE(fourth.granted);
  moved = Claim();
  EXPECT_TRUE(fourth.granted);
}

TEST(BodyMemory, UnadmittedOwnersHaveABudgetOfTheirOwnWithinTheTotal) {
  Timers timers;
  BodyMemory memory(limits(), timers.executor());
  Outcome unadmitted[3], admitted;
  claim(memory, 2 * kMiB, false, unadmitted[0]);
  claim(memory, 3 * kMiB, false, unadmitted[1]);
  // Their wait holds up none of the admitted owners' bodies.
  claim(memory, 8 * kMiB, true, admitted);
  EXPECT_TRUE(unadmitted[0].granted);
  EXPECT_FALSE(unadmitted[1].granted);
  EXPECT_TRUE(admitted.granted);
  EXPECT_EQ(memory.use().unadmitted, 2 * kMiB);

  // Room in their own budget is not enough: the total must have it too.
  unadmitted[0].claim.reset();
  EXPECT_FALSE(unadmitted[1].granted);
  admitted.claim.reset();
  EXPECT_TRUE(unadmitted[1].granted);

  // A claim larger than its budget gets the whole of it, once it is alone there.
  claim(memory, 100 * kMiB, false, unadmitted[2]);
  EXPECT_FALSE(unadmitted[2].granted);
  unadmitted[1].claim.reset();
  EXPECT_TRUE(unadmitted[2].granted);
  EXPECT_EQ(memory.use().unadmitted, 4 * kMiB);
}

TEST(BodyMemory, AWaitEndsAtItsDeadlineAndACancelledOneIsDropped) {
  Timers timers;
  BodyMemory memory(limits(200ms), timers.executor());
  Outcome holder, cancelled_one, waiting;
  claim(memory, 10 * kMiB, true, holder);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  claim(memory, 1 * kMiB, true, cancelled_one, cancelled);
  cancelled->store(true);

  // Refused on the timers' thread, which the callback tells.
  std::promise<void> ended;
  memory.claim(1 * kMiB, true, nullptr, [&](std::optional<Claim> claim) {
    waiting.refused = !claim;
    ended.set_value();
  });
  ASSERT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(waiting.refused);
  EXPECT_EQ(memory.use().waiting, 0u);

  // The cancelled claim was never granted, whether its wait ended or not.
  holder.claim.reset();
  EXPECT_FALSE(cancelled_one.granted);
  EXPECT_EQ(memory.use().total, 0u);
}

// The wait the timer was set for is granted first: the timer still ends the one behind it.
TEST(BodyMemory, AWaitEndsAtItsDeadlineAfterTheOneBeforeItWasGranted) {
  Timers timers;
  BodyMemory memory(limits(200ms), timers.executor());
  Outcome holder, first;
  claim(memory, 10 * kMiB, true, holder);
  claim(memory, 5 * kMiB, true, first);
  std::promise<bool> second;
  memory.claim(6 * kMiB, true, nullptr,
               [&](std::optional<Claim> claim) { second.set_value(claim.has_value()); });
  holder.claim.reset();
  EXPECT_TRUE(first.granted);

  std::future<bool> ended = second.get_future();
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(ended.get());
  EXPECT_FALSE(first.refused);
  EXPECT_EQ(memory.use().waiting, 0u);
}

TEST(BodyMemory, AClaimMayOutliveItsBudget) {
  Timers timers;
  Outcome outcome;
  {
    BodyMemory memory(limits(), timers.executor());
    claim(memory, kMiB, true, outcome);
  }
  EXPECT_TRUE(outcome.granted);
  outcome.claim.reset();
}

}  // namespace
}  // namespace quarn::transport
