#include "processors.hpp"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>

namespace quarn {

namespace {

// The processors the quota in /sys/fs/cgroup/cpu.max allows ("<quota> <period>", or "max" when
// unlimited), rounded up; 0 when there is no quota (or no cgroup v2 to read it from).
unsigned quota_processors() {
  std::ifstream file("/sys/fs/cgroup/cpu.max");
  std::string quota;
  long long period = 0;
  if (!(file >> quota >> period) || quota == "max" || period <= 0) return 0;
  long long allowed = 0;
  try {
    allowed = std::stoll(quota);
  } catch (const std::exception&) {
    return 0;
  }
  if (allowed <= 0) return 0;
  return static_cast<unsigned>((allowed + period - 1) / period);
}

}  // namespace

unsigned usable_processors() {
  unsigned count = 0;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
    count = static_cast<unsigned>(CPU_COUNT(&mask));
  } else {
    count = std::thread::hardware_concurrency();
  }
  if (const unsigned quota = quota_processors(); quota > 0) count = std::min(count, quota);
  return std::max(1u, count);
}

}  // namespace quarn
