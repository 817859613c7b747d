#include "descriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace quarn {

namespace {

// The process's own descriptors under a low limit: standard streams, the log, the data lock,
// the listener and the event loop's (12 at start), the access log and the metrics listener, and
// the temporary files of statements under way.
constexpr std::uint64_t kOwnDescriptors = 24;

}  // namespace

std::uint64_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_max;
}

bool descriptors_free(std::size_t count) {
  std::array<int, 8> opened{};
  count = std::min(count, opened.size());
  std::size_t taken = 0;
  for (; taken < count; ++taken) {
    opened[taken] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (opened[taken] < 0) break;
  }
  for (std::size_t i = 0; i < taken; ++i) ::close(opened[i]);
  return taken == count;
}

std::size_t connection_cap_for(std::uint64_t descriptors, std::uint32_t max_idle) {
  // The room of the databases at large: the idle ones, 256 on loan, and 64 for the process.
  const std::uint64_t room = kDescriptorsPerDatabase * (std::uint64_t{max_idle} + 256) + 64;
  const std::uint64_t beside_databases = descriptors > room ? descriptors - room : 0;
  const std::uint64_t with_a_database =
      descriptors > kOwnDescriptors
          ? (descriptors - kOwnDescriptors) / (1 + kDescriptorsPerDatabase)
          : 0;
  return static_cast<std::size_t>(std::max<std::uint64_t>({beside_databases, with_a_database, 1}));
}

std::size_t databases_open_at_most(std::uint64_t descriptors, std::size_t client_cap) {
  const std::uint64_t taken = kOwnDescriptors + client_cap;
  const std::uint64_t left = descriptors > taken ? descriptors - taken : 0;
  return static_cast<std::size_t>(std::max<std::uint64_t>(left / kDescriptorsPerDatabase, 1));
}

}  // namespace quarn
