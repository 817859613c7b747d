/*
 * Sorts finished requests and durations into a Registry's counters: name_routes() maps chain links
 * to slots once, and record_request() then only has to index.
 */
#include "metrics/metrics.hpp"

#include <algorithm>

namespace quarn::metrics {

void Histogram::observe(std::chrono::nanoseconds elapsed) noexcept {
  // A negative duration counts as 0. With a first bound of 500 us, 500000 ns falls into bucket 0
  // and 500001 ns into bucket 1.
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  std::size_t index = 0;
  while (index < bounds_us_.size() && ns > bounds_us_[index] * 1000) ++index;
  buckets_[index].add();
  sum_ns_.add(ns);
}

// Slot 0 already bears "not_found", so a link of that name maps there; new labels "a", "b", "a"
// get slots 1, 2, 1.
void Registry::name_routes(std::span<const std::string_view> labels) {
  const std::size_t links = std::min(labels.size(), kMaxRoutes);
  for (std::size_t link = 0; link < links; ++link) {
    std::size_t slot = 0;
    while (slot < named_ && names_[slot] != labels[link]) ++slot;
    if (slot == named_) {
      if (named_ == kMaxRoutes) continue;  // no room: counted as not_found
      names_[named_++] = labels[link];
    }
    slot_of_link_[link] = static_cast<std::uint8_t>(slot);
  }
}

void Registry::record_request(std::size_t link, unsigned status, std::uint64_t received,
                              std::uint64_t sent, std::chrono::nanoseconds duration) noexcept {
  RouteSeries& series = routes_[slot(link)];
  if (status >= RouteSeries::kFirstStatus && status <= RouteSeries::kLastStatus) {
    series.by_status[status - RouteSeries::kFirstStatus].add();
  }
  series.duration.observe(duration);
  if (received > 0) series.received_bytes.add(received);
  if (sent > 0) series.sent_bytes.add(sent);
}

Registry& registry() {
  static Registry process;
  return process;
}

}  // namespace quarn::metrics
