#include "transport/rate_meter.hpp"

// The kernel's own header, for tcpi_bytes_acked and tcpi_bytes_received, which the C library's
// netinet/tcp.h lacks; the two cannot be included together, so nothing else is included here.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace quarn::transport {

std::uint64_t tcp_traffic(int descriptor) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (descriptor < 0 || getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return 0;
  }
  return info.tcpi_bytes_acked + info.tcpi_bytes_received;
}

RateMeter::RateMeter(std::uint32_t min_bytes_per_second)
    : rate_(min_bytes_per_second),
      most_(rate_ * static_cast<double>(kWindow.count())),
      credit_(most_) {}

void RateMeter::settle(Clock::time_point now, std::uint64_t traffic) {
  if (waiting_since_) {
    const std::chrono::duration<double> waited = now - *waiting_since_;
    credit_ -= rate_ * std::max(0.0, waited.count());
    waiting_since_ = now;
  }
  if (traffic > traffic_) {
    credit_ = std::min(most_, credit_ + static_cast<double>(traffic - traffic_));
    traffic_ = traffic;
    moved_at_ = now;
  }
}

std::optional<RateMeter::Clock::duration> RateMeter::wait(Clock::time_point now,
                                                          std::uint64_t traffic,
                                                          Clock::duration step) {
  if (!waiting_since_) {
    waiting_since_ = now;
    moved_at_ = now;
  }
  settle(now, traffic);
  const Clock::duration still = step - (now - moved_at_);
  if (still <= Clock::duration::zero()) return std::nullopt;
  if (rate_ == 0) return still;
  if (credit_ <= 0) return std::nullopt;
  const auto left =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(credit_ / rate_));
  // Asked again at the latest when the credit would run out at the rate.
  return std::min(still, std::max(left, Clock::duration(std::chrono::milliseconds(1))));
}

void RateMeter::rest(Clock::time_point now, std::uint64_t traffic) {
  settle(now, traffic);
  waiting_since_.reset();
}

}  // namespace quarn::transport
