#include "transport/rate_meter.hpp"

// The kernel's own header, for tcpi_bytes_acked and tcpi_bytes_received, which the C library's
// netinet/tcp.h lacks; the two cannot be included together, so nothing else is included here.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace quarn::transport {

TcpTraffic tcp_traffic(int descriptor) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (descriptor < 0 || getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return {};
  }
  return {.received = info.tcpi_bytes_received, .acknowledged = info.tcpi_bytes_acked};
}

RateMeter::RateMeter(std::uint32_t min_bytes_per_second)
    : rate_(min_bytes_per_second),
      most_(rate_ * static_cast<double>(kWindow.count())),
      credit_(most_) {}

void RateMeter::settle(Clock::time_point now, TcpTraffic traffic) {
  if (waiting_since_) {
    const std::chrono::duration<double> waited = now - *waiting_since_;
    credit_ -= rate_ * std::max(0.0, waited.count());
    waiting_since_ = now;
  }
  const auto more = [](std::uint64_t after, std::uint64_t before) {
    return static_cast<double>(after > before ? after - before : 0);
  };
  const double received = more(traffic.received, traffic_.received);
  const double acknowledged = more(traffic.acknowledged, traffic_.acknowledged);
  if (received + acknowledged > 0) {
    credit_ = std::min(std::max(most_, acknowledged), credit_ + received + acknowledged);
    moved_at_ = now;
  }
  traffic_ = traffic;
}

std::optional<RateMeter::Clock::duration> RateMeter::wait(Clock::time_point now, TcpTraffic traffic,
                                                          Clock::duration step) {
  if (!waiting_since_) {
    waiting_since_ = now;
    moved_at_ = now;
  }
  settle(now, traffic);
  if (rate_ > 0 && credit_ > most_) {
    // An answer's bytes taken at once beyond the window's worth keep the client past the step,
    // for as long as they last at the rate: its kernel may say nothing meanwhile.
    const std::chrono::duration<double> rest((credit_ - most_) / rate_);
    step = std::max(step, std::chrono::duration_cast<Clock::duration>(rest) + (now - moved_at_));
  }
  const Clock::duration still = step - (now - moved_at_);
  if (still <= Clock::duration::zero()) return std::nullopt;
  if (rate_ == 0) return still;
  if (credit_ <= 0) return std::nullopt;
  const auto left =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(credit_ / rate_));
  // Asked again at the latest when the credit would run out at the rate.
  return std::min(still, std::max(left, Clock::duration(std::chrono::milliseconds(1))));
}

void RateMeter::rest(Clock::time_point now, TcpTraffic traffic) {
  settle(now, traffic);
  waiting_since_.reset();
}

}  // namespace quarn::transport
