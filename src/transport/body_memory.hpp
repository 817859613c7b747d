// The memory of request bodies held whole before their request runs (the JSON routes'), as a
// budget that a body claims at its start, before any byte of it is read.
//
// A body claims the length its head announced; its storage grows only as its bytes come, so the
// claim bounds what it may come to hold. Two limits apply:
//   - total: every body held at once (--max-body-memory; by default a quarter of the physical
//     memory, at most 1 GiB);
//   - unadmitted: the bodies of owners the server does not admit (16 MiB), within the total, so
//     that requests no owner can authenticate cannot take the memory of those that can. Such a
//     request still gets the answer it always got (a body that does not decode falls through the
//     chain, one that does is refused as the owner's), only later when the budget is full.
// A claim that does not fit waits, in the order claims came (admitted owners' and the others'
// each in their own line, so that neither holds up the other), until the bodies before it are
// released, or until `wait` has passed: it is then refused, and the request answered 503 with
// Retry-After. A claim of more than its limit is cut to the limit: such a body runs only when it
// has the budget to itself. A claim whose request is cancelled while it waits is dropped.
//
// The claim travels with the body (to the request that decodes it) and is released when it is
// destroyed, which may be after the BodyMemory is gone.
//
// The waits end on one timer of the executor the budget is given (the network threads'
// io_context), so that the budget has no thread of its own; the executor must outlive the
// BodyMemory, not its claims.
//
// Thread-safety: every member may be called from any number of threads at once. A claim's
// callback runs within claim(), on the thread that released the memory it needed, or on a
// thread that runs the executor when the wait ends; never with a lock held.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "transport/messages.hpp"

namespace quarn::transport {

class BodyMemory {
 public:
  struct Limits {
    std::uint64_t total = 0;
    std::uint64_t unadmitted = 0;
    std::chrono::steady_clock::duration wait{};
  };
  // A quarter of the physical memory, at most 1 GiB.
  static std::uint64_t default_total();
  // The budget of the bodies of owners that are not admitted, unless the total is smaller.
  static constexpr std::uint64_t kUnadmitted = 16 * 1024 * 1024;

  struct State;
  // A body's share of the budget, given back when the claim is destroyed.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept = default;
    Claim& operator=(Claim&& other) noexcept;
    ~Claim();

   private:
    friend struct State;
    Claim(std::shared_ptr<State> state, std::uint64_t bytes, bool admitted)
        : state_(std::move(state)), bytes_(bytes), admitted_(admitted) {}
    void release() noexcept;

    std::shared_ptr<State> state_;
    std::uint64_t bytes_ = 0;
    bool admitted_ = true;
  };
  // The claim; nothing when the wait ended first.
  using Granted = std::move_only_function<void(std::optional<Claim>)>;

  BodyMemory(Limits limits, const boost::asio::any_io_executor& timers);
  ~BodyMemory();  // claims still waiting are dropped
  BodyMemory(const BodyMemory&) = delete;
  BodyMemory& operator=(const BodyMemory&) = delete;

  // Claims `bytes` for the body of a request of an owner that is `admitted` or not; `granted`
  // runs once, unless `cancelled` is set first or the BodyMemory is destroyed first.
  void claim(std::uint64_t bytes, bool admitted, Cancellation cancelled, Granted granted);

  // What is claimed now, and how many claims wait.
  struct Use {
    std::uint64_t total = 0;
    std::uint64_t unadmitted = 0;
    std::size_t waiting = 0;
  };
  Use use() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quarn::transport
