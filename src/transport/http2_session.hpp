// The HTTP/2 session: one per connection, framing, HPACK and flow control by nghttp2, driven
// from the connection's strand. Each stream is one request: its headers go to
// Router::on_head() when they are complete and the sink is started; its DATA goes to the sink
// one piece at a time, and the stream's window reopens only as the sink takes a piece, so a
// client has at most one stream window (1 MiB, announced in the first SETTINGS) of body in
// flight; at its end the sink's answer is submitted. A streamed answer (a stored file) is
// deferred until each next piece has been fetched on the pool; one of unknown size goes without
// a content-length, and its empty piece ends its stream (END_STREAM). A stream answered without
// its body being read never gets its window back, so the client stops sending after at most one
// window, which is dropped; a stream still open a second later is reset with NO_ERROR.
// Requests run on the database pool, so one slow request holds up no other stream.
//
// The exchange of each stream (a request and its answer) goes through these phases; the close
// of its stream (its end, a reset, the end of the connection) drops it in any of them:
//
//   head ---------- answered at its head ---------------------------------->+
//     | a sink                                                              |
//     v                                                                     |
//   starting ------ refused ----------------------------------------------->+
//     | ready                                                               |
//     v                                                                     |
//   receiving <---------- taken --------+                                   |
//     |  | a piece waits                |                                   |
//     |  '------------> taking ---------+-------- refused ----------------->+
//     | the body ended, all of it taken                                     |
//     v                                                                     v
//   running ------- the answer ----------------------------------------> answered
//
//   head        The request's headers are coming in: no sink yet, and no body.
//   starting    The Router gave the head a sink, whose start decides whether the body is
//               wanted. Body that arrives meanwhile waits, unconsumed.
//   receiving   The sink waits for the body's next piece.
//   taking      The sink is taking a piece, whose window reopens once it has; body that arrives
//               meanwhile waits, unconsumed.
//   running     The sink took the whole body and the request runs on the pool.
//   answered    The answer is submitted and nghttp2 sends it, reading its body from the
//               exchange (a streamed one as each piece is fetched). The sink is gone: body that
//               still arrives is dropped.
//
// When the server stops (sessions.hpp) the session sends GOAWAY naming the last stream that came,
// so that the client opens no new one here (and sends those it opened after it elsewhere); the
// streams under way go on to their answers, and the session ends once the last of them has
// closed.
//
// The sink is held from starting until the answer. Whether the client has ended its body is a
// fact beside the phase, and so are the connection's own: whether the client's first bytes have
// come (which deadline applies), whether it was told to go away, whether a write is under way.
//
// Thread-safety: the session runs on the strand of its connection; the Router is shared
// read-only and must outlive every session.
#pragma once

#include <memory>
#include <string>

#include "transport/connection.hpp"
#include "transport/router.hpp"
#include "transport/sessions.hpp"

namespace quarn::transport {

// `received`: bytes already read from the connection (the client preface), processed first. The
// session is one of `sessions` for as long as it exists.
void serve_http2(PlainStream stream, std::string received, const Router& router,
                 std::shared_ptr<Sessions> sessions);
void serve_http2(TlsStream stream, const Router& router, std::shared_ptr<Sessions> sessions);

}  // namespace quarn::transport
