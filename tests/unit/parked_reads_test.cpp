// Parked reads: the pieces in order and then the end; every way a read ends (its last piece, a
// failed piece, dropped, cut off, the server stopping) ends it exactly once, in whichever phase
// it is; no more than the bound park.
#include "database/parked_reads.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/worker_pool.hpp"
#include "error.hpp"
#include "mutex.hpp"

namespace quarn::database {
namespace {

using namespace std::chrono_literals;

// What ended a read: how often, with which failure, on which thread.
struct Ending {
  Mutex lock;
  int count QUARN_GUARDED_BY(lock) = 0;
  std::exception_ptr failure QUARN_GUARDED_BY(lock);
  std::thread::id thread QUARN_GUARDED_BY(lock);
  std::promise<void> ended;

  ParkedReads::End end() {
    return [this](std::exception_ptr why) {
      bool first = false;
      {
        MutexLock guard(lock);
        first = ++count == 1;
        failure = why;
        thread = std::this_thread::get_id();
      }
      // Last: the waiter may destroy this once it is told.
      if (first) ended.set_value();
    };
  }
  bool wait() { return ended.get_future().wait_for(10s) == std::future_status::ready; }
  int ends() {
    MutexLock guard(lock);
    return count;
  }
};

// A step that gives the pieces "0", "1", ... and is complete with piece `last`; when `gate` is
// set, each piece waits for it first.
ParkedRead::Step counting(int last, std::shared_future<void> gate = {}) {
  return [next = 0, last, gate](std::string& piece) mutable {
    if (gate.valid()) gate.wait();
    piece = std::to_string(next);
    return next++ == last;
  };
}

// The next piece, waited for.
std::optional<std::string> next_piece(ParkedRead& read) {
  std::promise<std::optional<std::string>> piece;
  std::future<std::optional<std::string>> got = piece.get_future();
  read.next([&piece](std::optional<std::string> value) { piece.set_value(std::move(value)); });
  EXPECT_EQ(got.wait_for(10s), std::future_status::ready);
  return got.get();
}

class ParkedReadsTest : public ::testing::Test {
 protected:
  WorkerPool pool_{2};
  ParkedReads reads_{8,
                     [this](std::move_only_function<void()> task) { pool_.post(std::move(task)); }};
};

TEST_F(ParkedReadsTest, PiecesComeInOrderThenTheEmptyPieceAndTheReadEndsOnce) {
  Ending ending;
  std::shared_ptr<ParkedRead> read = reads_.park("a", counting(2));
  ASSERT_TRUE(read);
  reads_.reported(*read, ending.end());
  EXPECT_EQ(next_piece(*read), "0");
  EXPECT_EQ(next_piece(*read), "1");
  EXPECT_EQ(reads_.count(), 1u);
  // The last piece ends the read at once: its transaction need not wait for the client.
  EXPECT_EQ(next_piece(*read), "2");
  EXPECT_EQ(ending.ends(), 1);
  EXPECT_EQ(reads_.count(), 0u);
  EXPECT_EQ(next_piece(*read), "");
  read.reset();
  EXPECT_EQ(ending.ends(), 1);
  MutexLock guard(ending.lock);
  EXPECT_FALSE(ending.failure);
}

TEST_F(ParkedReadsTest, AFailedPieceCutsTheAnswerOffAndEndsTheReadWithTheFailure) {
  Ending ending;
  std::shared_ptr<ParkedRead> read = reads_.park(
      "a", [](std::string&) -> bool { throw Error(ErrorCode::storage_failure, "disk I/O error"); });
  reads_.reported(*read, ending.end());
  EXPECT_EQ(next_piece(*read), std::nullopt);
  EXPECT_EQ(next_piece(*read), std::nullopt);
  EXPECT_EQ(ending.ends(), 1);
  MutexLock guard(ending.lock);
  EXPECT_TRUE(ending.failure);
}

// The phase a read is in when something ends it from outside.
enum class Phase { Pending, Parked, Reading };

struct OutsideEnd {
  const char* name;
  Phase phase;
  bool cut;  // cut off by its owner; else dropped (its client went)
};

TEST_F(ParkedReadsTest, AReadEndedFromOutsideEndsOnceInEveryPhase) {
  const OutsideEnd cases[] = {
      {"cut while pending", Phase::Pending, true},
      {"cut while parked", Phase::Parked, true},
      {"cut while reading", Phase::Reading, true},
      {"dropped while parked", Phase::Parked, false},
      {"dropped while reading", Phase::Reading, false},
  };
  for (const OutsideEnd& c : cases) {
    SCOPED_TRACE(c.name);
    Ending ending;
    std::promise<void> open;
    std::shared_ptr<ParkedRead> read = reads_.park("a", counting(100, open.get_future().share()));
    Ending other_ending;
    std::shared_ptr<ParkedRead> other = reads_.park("b", counting(100));
    reads_.reported(*other, other_ending.end());

    std::promise<std::optional<std::string>> reading;
    if (c.phase != Phase::Pending) reads_.reported(*read, ending.end());
    if (c.phase == Phase::Reading) {
      read->next(
          [&reading](std::optional<std::string> piece) { reading.set_value(std::move(piece)); });
    }
    if (c.cut) {
      reads_.cut("a");
    } else {
      read.reset();
    }
    if (c.phase == Phase::Pending) reads_.reported(*read, ending.end());
    open.set_value();
    ASSERT_TRUE(ending.wait());
    // A piece under way is read to its end and handed on; nothing comes after it.
    if (c.phase == Phase::Reading) {
      EXPECT_EQ(reading.get_future().get(), "0");
    }
    if (read) {
      EXPECT_EQ(next_piece(*read), std::nullopt);
    }
    EXPECT_EQ(ending.ends(), 1);
    // Another owner's read goes on.
    EXPECT_EQ(next_piece(*other), "0");
    EXPECT_EQ(other_ending.ends(), 0);
    other.reset();
    ASSERT_TRUE(other_ending.wait());
    read.reset();
    EXPECT_EQ(ending.ends(), 1);
  }
}

TEST_F(ParkedReadsTest, NoMoreThanTheBoundParkAndAnAbandonedReadFreesItsPlace) {
  std::vector<std::shared_ptr<ParkedRead>> parked;
  for (int i = 0; i < 8; ++i) parked.push_back(reads_.park("a", counting(1)));
  EXPECT_FALSE(reads_.park("a", counting(1)));
  // Its operation failed: the read ends unrun, without its end (the request's own failure
  // ends the request).
  reads_.abandon(*parked.back());
  parked.pop_back();
  EXPECT_TRUE(reads_.park("a", counting(1)));
}

TEST(ParkedReads, CutAllEndsEveryReadOnTheCallersThreadWhenThePoolsHaveStopped) {
  // A stopped pool: what is posted is dropped unrun.
  ParkedReads reads(8, [](std::move_only_function<void()>) {});
  Ending parked_ending;
  Ending reading_ending;
  std::shared_ptr<ParkedRead> parked = reads.park("a", counting(5));
  std::shared_ptr<ParkedRead> reading = reads.park("b", counting(5));
  reads.reported(*parked, parked_ending.end());
  reads.reported(*reading, reading_ending.end());
  reading->next([](std::optional<std::string>) { ADD_FAILURE() << "a dropped read answered"; });

  reads.cut_all();
  for (Ending* ending : {&parked_ending, &reading_ending}) {
    EXPECT_EQ(ending->ends(), 1);
    MutexLock guard(ending->lock);
    EXPECT_EQ(ending->thread, std::this_thread::get_id());
  }
  EXPECT_EQ(reads.count(), 0u);
  EXPECT_EQ(next_piece(*parked), std::nullopt);
  parked.reset();
  reading.reset();
  reads.cut_all();
  EXPECT_EQ(parked_ending.ends(), 1);
  EXPECT_EQ(reading_ending.ends(), 1);
}

}  // namespace
}  // namespace quarn::database
