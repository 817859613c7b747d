// The HTTP/2 session: one per connection, framing, HPACK and flow control by nghttp2, driven
// from the connection's strand. Each stream is one request: its headers go to
// Router::on_head() when they are complete and the sink is started; its DATA goes to the sink
// one piece at a time, and the stream's window reopens only as the sink takes a piece, so a
// client has at most one stream window (1 MiB, announced in the first SETTINGS) of body in
// flight; at its end the sink's answer is submitted. A streamed answer (a stored file) is
// deferred until each next piece has been fetched on the pool. A stream answered without its
// body being read never gets its window back, so the client stops sending after at most one
// window, which is dropped; a stream still open a second later is reset with NO_ERROR.
// Requests run on the database pool, so one slow request holds up no other stream.
//
// Thread-safety: the session runs on the strand of its connection; the Router is shared
// read-only and must outlive every session.
#pragma once

#include <string>

#include "transport/connection.hpp"
#include "transport/router.hpp"

namespace quarn::transport {

// `received`: bytes already read from the connection (the client preface), processed first.
void serve_http2(PlainStream stream, std::string received, const Router& router);
void serve_http2(TlsStream stream, const Router& router);

}  // namespace quarn::transport
