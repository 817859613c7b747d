// The descriptors' shares: client connections and owner databases under high and low limits.
#include "descriptors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace quarn {
namespace {

TEST(Descriptors, ConnectionsAndDatabasesShareTheLimit) {
  struct Case {
    std::uint64_t descriptors;
    std::uint32_t max_idle;
    std::size_t cap;        // client connections
    std::size_t databases;  // open at once beside them
  };
  const std::vector<Case> cases = {
      // Plenty: the idle connections, 256 on loan and 64 for the process keep their room, and
      // the databases are bounded only by the idle bound and the requests under way.
      {1048576, 256, 1048576 - 1600, 525},
      {65536, 16, 65536 - 880, 285},
      // Low: each connection with the database its request opens.
      {1024, 256, 250, 250},
      {64, 256, 10, 10},
      {20, 256, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptors);
    const std::size_t cap = connection_cap_for(c.descriptors, c.max_idle);
    EXPECT_EQ(cap, c.cap);
    EXPECT_EQ(databases_open_at_most(c.descriptors, cap), c.databases);
  }
}

// Under a soft limit just above what is open, two more fit and three do not; nothing stays open.
TEST(Descriptors, FreeDescriptorsAreCountedWithoutKeepingThem) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor is the next one opened: everything below it is taken.
  const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(next, 0);
  ::close(next);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(next) + 2;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_TRUE(descriptors_free(2));
  EXPECT_FALSE(descriptors_free(3));
  EXPECT_TRUE(descriptors_free(2));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace quarn
