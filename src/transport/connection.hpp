// The two kinds of accepted connection the sessions run on, and how a connection ends.
//
// A connection that stops being served is not simply closed: closing a socket whose receive
// queue still holds bytes (a request body nobody will read) makes the kernel send a reset, and a
// client may then lose the response that was just written. end_connection() instead stops
// sending, discards what still arrives for a short while (TLS: sends close_notify) and then
// closes. It takes the stream over; the session that owned it may go away at once.
//
// Every accepted socket holds a ConnectionSlot for as long as it exists, whichever session or
// closer holds it at the time: that is how the listener counts open connections against its cap
// without the sessions taking part.
//
// Thread-safety: a connection belongs to one session at a time and runs on its own strand.
// Slots are released from any thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>

namespace quarn::transport {

// One open connection as the listener counts it; released when the last holder goes.
class ConnectionSlot {
 public:
  virtual ~ConnectionSlot() = default;
};

// An accepted socket and its slot. Moves carry the slot along; the moved-from socket has none.
class Socket : public boost::asio::ip::tcp::socket {
 public:
  Socket(boost::asio::ip::tcp::socket socket, std::shared_ptr<ConnectionSlot> slot)
      : boost::asio::ip::tcp::socket(std::move(socket)), slot_(std::move(slot)) {}
  Socket(Socket&&) = default;
  Socket& operator=(Socket&&) = default;

 private:
  std::shared_ptr<ConnectionSlot> slot_;
};

using PlainStream = Socket;
using TlsStream = boost::asio::ssl::stream<Socket>;

void end_connection(PlainStream stream);
void end_connection(TlsStream stream);

}  // namespace quarn::transport
