// The text exposition format (version 0.0.4) of the metrics: what GET /metrics answers.
//
// Every family is written with its HELP and TYPE lines, then its samples, one per line:
//
//   # HELP quarn_requests_total Requests answered, by route and status ...
//   # TYPE quarn_requests_total counter
//   quarn_requests_total{route="get_item",status="200"} 3
//
// A route's series appear once it has counted a request, and a status once a request got it; the
// families without labels are always there. Histograms give their buckets cumulatively in
// seconds (le="0.0005" ... le="+Inf"), then _sum in seconds and _count. docs/OPERATIONS.md lists
// every family.
//
// Thread-safety: exposition() reads the registry beside its updates (metrics.hpp); a TextWriter
// belongs to one thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "metrics/metrics.hpp"

namespace quarn::metrics {

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

std::string exposition(const Registry& registry);

// The lines of the format, one call each; exposition() writes with it.
class TextWriter {
 public:
  using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  // The HELP and TYPE lines ("counter", "gauge", "histogram").
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, Labels labels, std::uint64_t value);
  void sample(std::string_view name, Labels labels, std::int64_t value);
  // The buckets, _sum and _count lines of one histogram.
  void histogram(std::string_view name, Labels labels, const Histogram& histogram);

  std::string& text() { return out_; }

 private:
  // `name`, the labels in braces (none: nothing), then the last label `le` when given.
  void series(std::string_view name, Labels labels, std::string_view le = {});

  std::string out_;
};

}  // namespace quarn::metrics
