// The two kinds of accepted connection the sessions run on, and how a connection ends.
//
// A connection that stops being served is not simply closed: closing a socket whose receive
// queue still holds bytes (a request body nobody will read) makes the kernel send a reset, and a
// client may then lose the response that was just written. end_connection() instead stops
// sending, discards what still arrives for a short while (TLS: sends close_notify) and then
// closes. It takes the stream over; the session that owned it may go away at once. A session
// holds its stream in a SessionStream, which hands it on only once no read or write is under way
// on it: see there.
//
// Every accepted socket holds a ConnectionSlot for as long as it exists, whichever session or
// closer holds it at the time: that is how the listener counts open connections against its cap
// without the sessions taking part.
//
// Thread-safety: a connection belongs to one session at a time and runs on its own strand.
// Slots are released from any thread.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "secret_buffer.hpp"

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

// For a connection whose client missed a deadline: when bytes written to it are still untaken,
// drops them with a reset and closes the socket, since a slow reader would otherwise keep them,
// and the kernel's memory that holds them, after the server let go. False, doing nothing, when
// the client took everything.
bool reset_if_untaken(boost::asio::ip::tcp::socket::lowest_layer_type& socket);
// The bytes written to `socket` that the client has not taken yet (the kernel's send queue).
std::size_t untaken_bytes(boost::asio::ip::tcp::socket::lowest_layer_type& socket);

// An address and port as the server writes them (the listening lines, the access log):
// "127.0.0.1:3030", "[::1]:3030".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// What an operation on a session's stream moves: a request's bytes (reads) or an answer's
// (writes).
enum class Carries { request, answer };

// A session's stream, and the reads and writes under way on it.
//
// An operation under way refers to the stream it was started on, and with TLS to the stream's
// engine, which a move leaves without its SSL object: resumed on a stream moved from, the TLS
// library reads through a null pointer. So the stream may not be moved, handed on or destroyed
// while an operation is under way, and a session ends in two steps:
//
//   open --end()--> ending --the last operation back--> handed_on
//
//   1. end(): the session is over. What is under way on the stream is cancelled, and the
//      handlers of those operations no longer run: the session starts nothing new on it.
//   2. When the last operation has come back, the stream goes to end_connection(), which
//      shuts it down and closes it; the session may then go away.
//
// Every operation on the stream is started with its completion handler wrapped by
// operation(); the handler must hold the session (and with it this object) alive, as a
// session's handlers do. Work that comes back by other ways (timers, the database pool) asks
// ended() before it touches the stream.
//
// Thread-safety: used on the connection's strand only, like the session that holds it.
template <class Stream>
class SessionStream {
 public:
  explicit SessionStream(Stream stream) : stream_(std::move(stream)) {}
  SessionStream(const SessionStream&) = delete;
  SessionStream& operator=(const SessionStream&) = delete;

  // For starting operations, until end(); moved from once it has been handed on.
  Stream& get() { return stream_; }
  bool ended() const { return state_ != State::open; }

  // `handler`, counted as an operation under way from now until it comes back; it runs then
  // unless the session has ended meanwhile. What a read brought passed through this thread's
  // stack and registers (the parsers' copies of a request's bytes), and so does what its handler
  // goes on to do with them (a head decided, a body decoded): they are wiped after it, unless
  // it was cancelled before any byte came. A write of an answer (Carries::answer) brings nothing
  // of a request, and the wipe after each one cost a few percent of the get_item rate, so it
  // is left out; a write's handler that goes on to parse bytes read before wipes itself. Except
  // with TLS: there a write may decrypt records the client sent meanwhile (a renegotiation).
  template <class Handler>
  auto operation(Handler handler, Carries carries = Carries::request) {
    ++under_way_;
    const bool may_carry_request = carries == Carries::request || std::is_same_v<Stream, TlsStream>;
    return [this, may_carry_request, handler = std::move(handler)](boost::system::error_code ec,
                                                                   std::size_t length) mutable {
      --under_way_;
      const bool wipes =
          may_carry_request && !(length == 0 && ec == boost::asio::error::operation_aborted);
      {
        // The steps within that handle request bytes leave the wipe to this one.
        std::optional<WipeFollows> follows;
        if (wipes) follows.emplace();
        if (!ended()) handler(ec, length);
      }
      hand_on_when_idle();
      if (wipes) wipe_stack();
    };
  }

  void end() {
    if (ended()) return;
    state_ = State::ending;
    if (under_way_ > 0) {
      boost::system::error_code ignored;
      stream_.lowest_layer().cancel(ignored);
    }
    hand_on_when_idle();
  }

 private:
  void hand_on_when_idle() {
    if (state_ != State::ending || under_way_ > 0) return;
    state_ = State::handed_on;
    end_connection(std::move(stream_));
  }

  enum class State { open, ending, handed_on };

  Stream stream_;
  std::size_t under_way_ = 0;
  State state_ = State::open;
};

}  // namespace quarn::transport
