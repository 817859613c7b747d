/*
 * Closes finished connections gently and answers small questions about a socket's endpoint and
 * send queue. Each end_connection() overload moves its stream into a closer kept alive only by its
 * own pending handlers. A timer runs beside the closer's reads or TLS shutdown, and whichever
 * finishes first closes the socket and so brings the other back.
 */
#include "transport/connection.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

namespace quarn::transport {
namespace {

namespace net = boost::asio;
using boost::system::error_code;

// How long, and how much, a closing connection may still send before it is closed regardless.
constexpr auto kLingerTime = std::chrono::seconds(2);
// Equals 256 full reads of the 16384-byte scratch buffer; since only more than this ends the
// discarding, a 257th read is still made.
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

class PlainCloser : public std::enable_shared_from_this<PlainCloser> {
 public:
  explicit PlainCloser(PlainStream stream)
      : stream_(std::move(stream)), timer_(stream_.get_executor()) {}

  void start() {
    error_code ignored;
    stream_.shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    timer_.expires_after(kLingerTime);
    // Runs on cancellation too, where the second close does no harm. On expiry the close fails the
    // pending read, which releases the closer.
    timer_.async_wait([self = shared_from_this()](error_code) {
      error_code ignored;
      self->stream_.close(ignored);
    });
    discard();
  }

 private:
  void discard() {
    stream_.async_read_some(net::buffer(scratch_),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->discarded_ += n;
                              if (ec || self->discarded_ > kLingerBytes) {
                                self->timer_.cancel();
                                error_code ignored;
                                self->stream_.close(ignored);
                                return;
                              }
                              self->discard();
                            });
  }

  PlainStream stream_;
  net::steady_timer timer_;
  std::array<char, 16384> scratch_;
  std::size_t discarded_ = 0;
};

class TlsCloser : public std::enable_shared_from_this<TlsCloser> {
 public:
  explicit TlsCloser(TlsStream stream)
      : stream_(std::move(stream)), timer_(stream_.get_executor()) {}

  void start() {
    timer_.expires_after(kLingerTime);
    timer_.async_wait([self = shared_from_this()](error_code) {
      error_code ignored;
      self->stream_.lowest_layer().close(ignored);
    });
    // Waits for the client's close_notify as well, which may never come; the timer's close then
    // ends the wait with an error.
    stream_.async_shutdown([self = shared_from_this()](error_code) {
      self->timer_.cancel();
      error_code ignored;
      self->stream_.lowest_layer().close(ignored);
    });
  }

 private:
  TlsStream stream_;
  net::steady_timer timer_;
};

}  // namespace

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::size_t untaken_bytes(boost::asio::ip::tcp::socket::lowest_layer_type& socket) {
  int untaken = 0;
  // A failed query counts as nothing untaken, so reset_if_untaken() returns false and leaves
  // closing the socket to its caller.
  if (::ioctl(socket.native_handle(), TIOCOUTQ, &untaken) != 0 || untaken < 0) return 0;
  return static_cast<std::size_t>(untaken);
}

bool reset_if_untaken(boost::asio::ip::tcp::socket::lowest_layer_type& socket) {
  if (untaken_bytes(socket) == 0) return false;
  boost::system::error_code ignored;
  // Must come before the close: a linger time of zero makes it drop the send queue and send a
  // reset.
  socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
  return true;
}

void end_connection(PlainStream stream) {
  std::make_shared<PlainCloser>(std::move(stream))->start();
}

void end_connection(TlsStream stream) {
  std::make_shared<TlsCloser>(std::move(stream))->start();
}

}  // namespace quarn::transport
