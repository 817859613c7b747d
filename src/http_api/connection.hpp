// The two kinds of accepted connection the sessions run on, and how a connection ends.
//
// A connection that stops being served is not simply closed: closing a socket whose receive
// queue still holds bytes (a request body nobody will read) makes the kernel send a reset, and a
// client may then lose the response that was just written. end_connection() instead stops
// sending, discards what still arrives for a short while (TLS: sends close_notify) and then
// closes. It takes the stream over; the session that owned it may go away at once.
//
// Thread-safety: a connection belongs to one session at a time and runs on its own strand.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace quarn::http_api {

using PlainStream = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

void end_connection(PlainStream stream);
void end_connection(TlsStream stream);

}  // namespace quarn::http_api
