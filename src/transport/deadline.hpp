// The deadline of a connection's next step: armed before a read or write the client must make
// progress on, cancelled when it completes. When it passes first, `expire` runs on the
// connection's strand; it closes the socket, so the operation waiting on it ends with an error
// and the session ends as on any other failure.
//
// The durations are the options --handshake-seconds, --head-seconds, --body-seconds and
// --keep-alive-seconds; a step of a body or an answer waits less when the connection's RateMeter
// says the client is behind.
//
// Thread-safety: belongs to one session and runs on its strand.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <utility>

namespace quarn::transport {

class Deadline {
 public:
  explicit Deadline(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  // Replaces the deadline armed before, if any.
  template <class Expire>
  void arm(std::chrono::steady_clock::duration after, Expire expire) {
    timer_.expires_after(after);
    timer_.async_wait([expire = std::move(expire)](boost::system::error_code ec) mutable {
      if (!ec) expire();
    });
  }

  void cancel() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace quarn::transport
