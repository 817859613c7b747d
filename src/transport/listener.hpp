// The accept loop: takes connections off the bound socket and gives each its session.
//
// Plain connections: the first bytes are read to see whether the client opens with the HTTP/2
// connection preface (prior knowledge); if it does the connection is served by an HTTP/2
// session, otherwise by an HTTP/1.1 session, which gets the bytes already read.
// TLS connections: after the handshake, ALPN decides ("h2": HTTP/2; anything else: HTTP/1.1).
// Every connection gets its own strand, so its session never runs on two threads at once.
//
// At most `max_connections` are open at once: at the cap, accepting stops until one closes (new
// clients wait in the kernel's queue). A connection that has not completed its TLS handshake,
// or sent its first bytes on plain HTTP, within --handshake-seconds is closed.
//
// Accept failures that concern one connection (it was reset, or the process is out of file
// descriptors for a moment) are waited out, logged at most once a second; any other ends the
// loop through `on_failure`.
//
// The loop once started is a Listening: the server's orderly stop closes the listening socket,
// so that new clients are refused from then on, asks every session to drain (sessions.hpp),
// closes the connections that no session serves yet (their TLS handshake or first bytes still
// awaited), and learns when the last connection has closed; a reload of the certificate and key
// gives the connections accepted from then on another TLS context.
//
// Thread-safety: start() once; afterwards the listener runs on the io_context's threads, and a
// Listening's members may be called from any thread. The Router is shared read-only and must
// outlive the io_context. A TLS connection holds its own reference to the context it was
// accepted with, so that a context replaced may go while connections made from it are open.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "transport/router.hpp"
#include "transport/sessions.hpp"

namespace quarn::transport {

class Listening {
 public:
  virtual ~Listening() = default;
  // Closes the listening socket and asks every session to drain; then runs `asked`, so that
  // whatever it sets off reaches each session after the session has been asked. `closed` runs
  // once, on a network thread, when no connection is open any more (at once when none is).
  virtual void stop(std::function<void()> asked, std::function<void()> closed) = 0;
  // The connections accepted from now on use `tls`; those open keep theirs. TLS listeners only.
  virtual void replace_tls(std::shared_ptr<boost::asio::ssl::context> tls) = 0;
  // The requests under way when the sessions were asked to drain, and those answered since.
  virtual Sessions::Counts counts() const = 0;
};

// `tls` null: plain HTTP.
std::shared_ptr<Listening> start_listener(
    boost::asio::io_context& io, boost::asio::ip::tcp::acceptor acceptor, const Router& router,
    std::shared_ptr<boost::asio::ssl::context> tls, std::size_t max_connections,
    std::function<void(const std::string& reason)> on_failure);

}  // namespace quarn::transport
