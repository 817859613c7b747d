// How many processors this process may use: the pools are sized by it.
//
// The machine's count is the wrong measure where the process is confined: a CPU affinity mask
// (taskset, a container's cpuset) or a CPU quota (a container's --cpus, systemd's CPUQuota=, read
// from the cgroup's cpu.max) may leave it two processors of sixteen, and sixteen threads per pool
// would then only wait on each other.
//
// Thread-safety: reads the kernel's view each call; callable from any thread.
#pragma once

namespace quarn {

// The processors of the affinity mask, capped by the cgroup's CPU quota rounded up; at least 1.
unsigned usable_processors();

}  // namespace quarn
