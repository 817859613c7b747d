// The HTTP/1.1 session: one per connection, serving its requests one after another (keep-alive,
// pipelined requests in order) through the Router.
//
// The head of each request is read first and shown to Router::on_head(); the body is read only
// when the Router asks for it and its sink has started, in pieces handed to the sink one at a
// time, the next read only once the sink took the last piece, so that neither a limit nor a
// refusal ever waits for a body, and a slow sink slows the client down. A streamed answer (a
// stored file) goes out with its Content-Length, piece by piece as the pool produces them; one
// that cannot be completed ends the connection. A request answered without its declared body being
// read ends the connection after the answer ("Connection: close"). A client that sent
// "Expect: 100-continue" is told to continue only when its body is wanted. Malformed requests
// get 400 (431 for an oversized head) and the connection ends.
//
// Thread-safety: the session runs on the strand of its connection; the Router is shared
// read-only and must outlive every session.
#pragma once

#include <string>

#include "transport/connection.hpp"
#include "transport/router.hpp"

namespace quarn::transport {

// `received`: bytes already read from the connection, to be parsed before anything else.
void serve_http1(PlainStream stream, std::string received, const Router& router);
void serve_http1(TlsStream stream, const Router& router);

}  // namespace quarn::transport
