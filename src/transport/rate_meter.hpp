// The minimum data rate of a connection (--min-bytes-per-second): a client that keeps the server
// waiting for a request body, or for an answer to be taken, must move its bytes at least that
// fast on average, or its connection is closed and what it holds freed.
//
// A deadline per read or write alone lets a client that sends one byte just before each deadline
// keep its connection, its buffers and one of --max-connections for ever; a deadline per write
// cuts off a slow but steady reader whenever the kernel's send buffer, which takes megabytes,
// drains more slowly than the deadline. So the meter does not count reads and writes: it reads
// the kernel's own count of the bytes the connection moved (received from the client, and
// acknowledged by it), which grows as the client really takes an answer, and keeps a credit of
// bytes, one per byte moved, drained at the minimum rate for every moment the server waits on the
// client. A connection starts with ten seconds' worth, and bytes moved ahead of the rate are kept
// up to the same ten seconds' worth, so that
//
//   - a client that stalls is closed after ten seconds at most (sooner if it was behind already),
//     one at half the rate after twenty, and a trickle of bytes buys almost nothing;
//   - a client that moves at least the rate over every ten seconds is never closed, however long
//     its body or answer;
//   - the time the server spends on a request (on the pool, fetching a piece) is not the client's
//     and costs it nothing, nor does the wait for the next request (--keep-alive-seconds) once
//     the client has taken all the kernel held for it.
//
// One exception to the ten seconds: a client's kernel takes an answer into its receive buffer
// (megabytes on a fast path) and then, once the buffer is full, says nothing until the client has
// read half of it. A client that reads steadily thus shows its progress in bursts, with silences
// as long as half its buffer takes it to read. So the bytes of an answer acknowledged since the
// last look count in full, up to all of them: a client that took much at once may then go as
// long as reading that much at the minimum rate would last. A body comes as the client sends it,
// with no such silences, and counts only up to the ten seconds' worth.
//
// --body-seconds still bounds how long a client may move nothing at all, or, when it took more at
// once than ten seconds' worth, for as long as the rest lasts at the rate.
//
// The session asks wait() for the deadline of each wait, and asks again when that deadline passes
// (the client may have moved bytes meanwhile); rest() ends a wait when the server takes its turn.
// A rate of 0 leaves only the bound of --body-seconds.
//
// Thread-safety: belongs to one session and is used on its strand only; tcp_traffic() may be
// called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace quarn::transport {

// The bytes a TCP connection has moved so far, as the kernel counts them for `descriptor`: those
// received from the peer and those the peer acknowledged; zeros when it cannot tell.
struct TcpTraffic {
  std::uint64_t received = 0;
  std::uint64_t acknowledged = 0;
};
TcpTraffic tcp_traffic(int descriptor);

class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // The time over which the rate is averaged: the credit a connection starts with, and the most
  // it can build up, is this long at the minimum rate.
  static constexpr std::chrono::seconds kWindow{10};

  explicit RateMeter(std::uint32_t min_bytes_per_second);

  // The client is waited on at `now`, when the connection's tcp_traffic() is `traffic`: how long
  // until the session asks again, at most `step`; nothing when the client is behind the rate or
  // has moved nothing for `step`, and the connection is to be closed.
  std::optional<Clock::duration> wait(Clock::time_point now, TcpTraffic traffic,
                                      Clock::duration step);
  // The wait under way, if any, ends at `now`: the server's turn.
  void rest(Clock::time_point now, TcpTraffic traffic);

 private:
  // Drains the credit for the time waited since the last look, and adds the bytes moved since.
  void settle(Clock::time_point now, TcpTraffic traffic);

  const double rate_;  // bytes per second
  const double most_;  // the credit a connection starts with and can hold
  double credit_;
  TcpTraffic traffic_;  // at the last look
  std::optional<Clock::time_point> waiting_since_;
  Clock::time_point moved_at_;  // the last time bytes moved during a wait, or the wait began
};

}  // namespace quarn::transport
