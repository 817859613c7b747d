// The server's metrics: the counters, gauges and histograms the rest of the server updates as it
// works, all held by one Registry, which the exposition (exposition.hpp) reads for the metrics
// listener (listener.hpp).
//
// What is measured has names and numbers only. The one label a module sets is the route of a
// request, given as its index in the chain (transport/chain.hpp) and named once at start-up from
// the route table; a status is a number and a protocol a fixed word. So no owner, key, path
// segment or item value can reach a series.
//
// Cost: an update is a relaxed atomic addition to storage that exists from the start of the
// process: no lock, no allocation, no look-up by name. A request's series are found by its
// route's index, and its status by its value.
//
// Thread-safety: updates run on any thread at any time. Registry::name_routes() runs once, before
// any thread records a request. Reads run beside the updates and see each number as it was at
// some moment of the read; the numbers of one read need not all be of the same moment.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace quarn::metrics {

class Counter {
 public:
  void add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void add(std::int64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// One unit of a gauge for as long as it lives, so that what is open or queued counts itself
// whichever way it goes: a move carries the unit along, and a moved-from Held counts nothing.
class Held {
 public:
  Held() noexcept = default;
  explicit Held(Gauge& gauge) noexcept : gauge_(&gauge) { gauge.add(1); }
  Held(Held&& other) noexcept : gauge_(std::exchange(other.gauge_, nullptr)) {}
  Held& operator=(Held&& other) noexcept {
    if (this != &other) {
      release();
      gauge_ = std::exchange(other.gauge_, nullptr);
    }
    return *this;
  }
  ~Held() { release(); }

  void release() noexcept {
    if (gauge_ != nullptr) std::exchange(gauge_, nullptr)->add(-1);
  }

 private:
  Gauge* gauge_ = nullptr;
};

// Upper bounds of histogram buckets, in microseconds. A request takes from half a millisecond (a
// read on a warm connection) to seconds (a key derivation, a long poll); a commit from a tenth of
// a millisecond (one fsync on a fast disk) up.
inline constexpr std::array<std::uint64_t, 14> kRequestBuckets{
    500,    1000,   2500,   5000,    10000,   25000,   50000,
    100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};
inline constexpr std::array<std::uint64_t, 16> kCommitBuckets{
    100,   250,    500,    1000,   2500,    5000,    10000,   25000,
    50000, 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};

// Durations counted into buckets of fixed bounds, and their sum. A duration falls into the first
// bucket whose bound it does not exceed; past the last bound, into the bucket without one.
class Histogram {
 public:
  static constexpr std::size_t kMaxBounds = 16;

  // `bounds_us` ascending, at most kMaxBounds, and alive as long as the histogram (a constant).
  explicit constexpr Histogram(std::span<const std::uint64_t> bounds_us) : bounds_us_(bounds_us) {}

  void observe(std::chrono::nanoseconds elapsed) noexcept;

  std::span<const std::uint64_t> bounds_us() const { return bounds_us_; }
  // The observations of bucket `index`, 0 to bounds_us().size() (the last without a bound); not
  // cumulative.
  std::uint64_t bucket(std::size_t index) const { return buckets_[index].value(); }
  std::uint64_t sum_ns() const { return sum_ns_.value(); }

 private:
  std::span<const std::uint64_t> bounds_us_;
  std::array<Counter, kMaxBounds + 1> buckets_;
  Counter sum_ns_;
};

// The series of one route: its requests by status, their durations, their body bytes.
struct RouteSeries {
  static constexpr unsigned kFirstStatus = 100;
  static constexpr unsigned kLastStatus = 599;

  std::array<Counter, kLastStatus - kFirstStatus + 1> by_status;
  Histogram duration{kRequestBuckets};
  Counter received_bytes;
  Counter sent_bytes;
};

class Registry {
 public:
  // Links of the chain that have series of their own; the label of a request that no route
  // took, and of every link past these.
  static constexpr std::size_t kMaxRoutes = 48;
  static constexpr std::string_view kNotFound = "not_found";

  // Names the chain's links, by their index: a route's name, or the word for a link that is no
  // data route ("version", "preflight", "not_found"). Links of one name share their series.
  // Before it runs, every request counts as not_found.
  void name_routes(std::span<const std::string_view> labels);

  // A request that ended: the link whose answer it got (any index past the named links: none
  // did), the answer's status, its body bytes each way and how long it took.
  void record_request(std::size_t link, unsigned status, std::uint64_t received, std::uint64_t sent,
                      std::chrono::nanoseconds duration) noexcept;
  // The name of the series `link` counts in.
  std::string_view route_name(std::size_t link) const { return names_[slot(link)]; }

  // The distinct route names, each with its series, for the exposition.
  std::span<const std::string_view> route_names() const { return {names_.data(), named_}; }
  const RouteSeries& route_series(std::size_t index) const { return routes_[index]; }

  // Client connections served, by protocol (from the session's start to its end).
  Gauge http1_connections;
  Gauge http2_connections;
  // Owner database connections open (on loan to a request, or idle), and of those the idle ones.
  Gauge database_connections;
  Gauge idle_database_connections;
  // Key derivations run (a request's page key, a key change's new one), and those waiting for a
  // thread of the derivation pool.
  Counter key_derivations;
  Gauge queued_key_derivations;
  // Long polls waiting for an owner's next change, and streams of changes open.
  Gauge waiting_requests;
  // The commit of every write transaction, as the request runner waits for it (the engine's
  // fsync included).
  Histogram commit_duration{kCommitBuckets};
  // Files stored by upload_file (once committed), and their content bytes; files get_file began
  // to answer, and the content bytes read for them.
  Counter uploads;
  Counter upload_bytes;
  Counter downloads;
  Counter download_bytes;

 private:
  std::size_t slot(std::size_t link) const { return link < kMaxRoutes ? slot_of_link_[link] : 0; }

  std::array<RouteSeries, kMaxRoutes> routes_;
  // Slot 0 is not_found's from the start.
  std::array<std::uint8_t, kMaxRoutes> slot_of_link_{};
  std::array<std::string_view, kMaxRoutes> names_{kNotFound};
  std::size_t named_ = 1;
};

// The process's registry, which every module updates and the metrics listener reads.
Registry& registry();

}  // namespace quarn::metrics
