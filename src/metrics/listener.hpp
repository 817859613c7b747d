// The metrics listener: the exposition of the process's registry (exposition.hpp) at
// GET /metrics, on a listening socket of its own, in plain HTTP/1.1 with keep-alive. Every other
// request is answered 404. It shares the server's io_context, but none of the client path: a
// scrape is neither routed nor counted, and a slow scraper holds up no request.
//
// Its clients are the operator's scrapers, so it stays small: at most 16 connections at once
// (another one is closed as soon as it is accepted), a request head and a body of at most 8 KiB
// each (a larger one ends the connection unanswered), and 10 seconds for each read and each
// write.
//
// Accept failures that concern one connection are waited out; any other is logged and ends the
// listener, never the server.
//
// Thread-safety: start_listener() once, before the io_context runs; the listener then runs on the
// io_context's threads, each connection on its own strand.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string_view>

namespace quarn::metrics {

// Binds `address` ("<IPv4>:<port>" or "[<IPv6>]:<port>", as the options hold it) and serves it;
// the bound endpoint. Throws boost::system::system_error when it cannot bind.
boost::asio::ip::tcp::endpoint start_listener(boost::asio::io_context& io,
                                              std::string_view address);

}  // namespace quarn::metrics
