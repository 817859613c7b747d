#include "processors.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace quarn {
namespace {

// The count follows the affinity mask (here the calling thread's, which is what a confined
// process's threads all have), not the machine's processors.
TEST(Processors, FollowTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  const unsigned allowed = static_cast<unsigned>(CPU_COUNT(&all));
  EXPECT_LE(usable_processors(), allowed);
  EXPECT_GE(usable_processors(), 1u);

  std::thread confined([&] {
    for (unsigned wanted : {1u, 2u}) {
      if (wanted > allowed) break;
      cpu_set_t some;
      CPU_ZERO(&some);
      unsigned taken = 0;
      for (int cpu = 0; cpu < CPU_SETSIZE && taken < wanted; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
          CPU_SET(cpu, &some);
          ++taken;
        }
      }
      ASSERT_EQ(sched_setaffinity(0, sizeof(some), &some), 0);
      EXPECT_LE(usable_processors(), wanted);
    }
  });
  confined.join();
}

}  // namespace
}  // namespace quarn
