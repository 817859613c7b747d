// KeyFailures on its own, with the clock in the test's hands: what a failed pair refuses, for
// how long, and what lets it go.
#include "database/key_failures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quarn::database {
namespace {

using namespace std::chrono_literals;
using Clock = KeyFailures::Clock;

Fingerprint fingerprint(unsigned char fill) {
  Fingerprint print;
  print.fill(fill);
  return print;
}

const Error kWrongKey(ErrorCode::wrong_database_key,
                      "Database access error: file is not a database");
constexpr KeyFailures::Form kRead = 0;
constexpr KeyFailures::Form kWrite = 2;

TEST(KeyFailures, AFailedPairIsRefusedWithItsFailureUntilItsTimeHasPassed) {
  KeyFailures failures(5000ms, 16);
  const Clock::time_point t0 = Clock::now();
  failures.failed("ab", fingerprint(1), kRead, kWrongKey, t0);

  const std::optional<Error> refusal = failures.refusal("ab", fingerprint(1), kRead, t0 + 4999ms);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->code, ErrorCode::wrong_database_key);
  EXPECT_EQ(refusal->msg, kWrongKey.msg);
  // Another key of the owner, or the same key for another owner, is a pair of its own; a request
  // of another form fails elsewhere, and is not refused with this failure.
  EXPECT_FALSE(failures.refusal("ab", fingerprint(1), kWrite, t0));
  EXPECT_FALSE(failures.refusal("ab", fingerprint(2), kRead, t0));
  EXPECT_FALSE(failures.refusal("cd", fingerprint(1), kRead, t0));

  EXPECT_FALSE(failures.refusal("ab", fingerprint(1), kRead, t0 + 5000ms));
  // Once let go, it may fail and be held again.
  failures.failed("ab", fingerprint(1), kRead, kWrongKey, t0 + 6000ms);
  EXPECT_TRUE(failures.refusal("ab", fingerprint(1), kRead, t0 + 6000ms));
}

TEST(KeyFailures, ForgetLetsEveryPairOfTheOwnerGoAndNoOtherOwners) {
  KeyFailures failures(5000ms, 16);
  const Clock::time_point t0 = Clock::now();
  failures.failed("ab", fingerprint(1), kRead, kWrongKey, t0);
  failures.failed("ab", fingerprint(2), kRead, kWrongKey, t0);
  failures.failed("cd", fingerprint(1), kRead, kWrongKey, t0);

  failures.forget("ab");
  EXPECT_FALSE(failures.refusal("ab", fingerprint(1), kRead, t0));
  EXPECT_FALSE(failures.refusal("ab", fingerprint(2), kRead, t0));
  EXPECT_TRUE(failures.refusal("cd", fingerprint(1), kRead, t0));
}

TEST(KeyFailures, BeyondItsCapacityTheOldestPairGoesFirst) {
  KeyFailures failures(5000ms, 2);
  const Clock::time_point t0 = Clock::now();
  failures.failed("ab", fingerprint(1), kRead, kWrongKey, t0);
  failures.failed("ab", fingerprint(2), kRead, kWrongKey, t0 + 1ms);
  failures.failed("ab", fingerprint(3), kRead, kWrongKey, t0 + 2ms);

  EXPECT_FALSE(failures.refusal("ab", fingerprint(1), kRead, t0 + 2ms));
  EXPECT_TRUE(failures.refusal("ab", fingerprint(2), kRead, t0 + 2ms));
  EXPECT_TRUE(failures.refusal("ab", fingerprint(3), kRead, t0 + 2ms));
}

}  // namespace
}  // namespace quarn::database
