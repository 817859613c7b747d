// The HTTP/2 session: one per connection, framing, HPACK and flow control by nghttp2, driven
// from the connection's strand. Each stream is one request: its headers go to
// Router::on_head() when they are complete, its DATA to the sink as it arrives (the windows
// reopen as the sink takes it), and at its end the sink's answer is submitted. A stream answered
// without its body being read never gets its window back, so the client stops sending after at
// most one window, which is dropped; a stream still open a second later is reset with NO_ERROR.
// Handlers run synchronously, so one slow request holds up the other streams of its connection.
//
// Thread-safety: the session runs on the strand of its connection; the Router is shared
// read-only and must outlive every session.
#pragma once

#include <string>

#include "http_api/connection.hpp"
#include "http_api/router.hpp"

namespace quarn::http_api {

// `received`: bytes already read from the connection (the client preface), processed first.
void serve_http2(PlainStream stream, std::string received, const Router& router);
void serve_http2(TlsStream stream, const Router& router);

}  // namespace quarn::http_api
