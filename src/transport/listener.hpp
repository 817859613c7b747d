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
// Thread-safety: start() once; afterwards the listener runs on the io_context's threads. The
// Router and the TLS context are shared read-only and must outlive the io_context.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "transport/router.hpp"

namespace quarn::transport {

// `tls` null: plain HTTP.
void start_listener(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor acceptor,
                    const Router& router, std::shared_ptr<boost::asio::ssl::context> tls,
                    std::size_t max_connections,
                    std::function<void(const std::string& reason)> on_failure);

}  // namespace quarn::transport
