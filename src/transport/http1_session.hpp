// The HTTP/1.1 session: one per connection, serving its requests one after another (keep-alive,
// pipelined requests in order) through the Router.
//
// The head of each request is read first and shown to Router::on_head(); the body is read only
// when the Router asks for it and its sink has started, in pieces handed to the sink one at a
// time, the next read only once the sink took the last piece, so that neither a limit nor a
// refusal ever waits for a body, and a slow sink slows the client down. A streamed answer (a
// stored file) goes out with its Content-Length, piece by piece as the pool produces them; one
// that cannot be completed ends the connection. One of unknown size (an export, a stream of
// changes) goes in chunks, ended by the last chunk if it ends, and is the connection's last
// answer. A request answered without its declared body being
// read ends the connection after the answer ("Connection: close"). A client that sent
// "Expect: 100-continue" is told to continue only when its body is wanted. Malformed requests
// get 400 (431 for an oversized head) and the connection ends.
//
// The session's states, and the events that move it from one to the next:
//
//   awaiting_request <-----------------------------------------------------------------+
//     | the first bytes of a request (read already when pipelined)                     |
//     v                                                                                |
//   reading_head ------- malformed, or answered at its head --------------------->+    |
//     | a sink                                                                    |    |
//     v                                                                           |    |
//   starting_sink ------ refused ------------------------------------------------>+    |
//     |  '-- wanted, with "Expect: 100-continue" --> continuing                   |    |
//     | wanted                                          | written                 |    |
//     v                                                 |                         |    |
//   reading_body <--------------------------------------+                         |    |
//     |  ^                                                                        |    |
//     |  '------------- taken -------------+                                      |    |
//     | a piece                            |                                      |    |
//     |------------> feeding_sink ---------+------ refused ---------------------->+    |
//     | no body left                                                              |    |
//     v                                                                           |    |
//   running ------------ the answer --------------------------------------------->+    |
//     |  '-- the answer, with a read-ahead out --> holding_answer -- it is back ->+    |
//     |                                                                           |    |
//     | the read-ahead finds the client gone                                      |    |
//     v                                                                           |    |
//   client_gone -------- the answer --> ended                                     |    |
//                                                                                 v    |
//   sending <----------- its body in memory, or HEAD ------------------------ answer   |
//     | written, the connection kept ---------------------------------------------|--->+
//                                                                                 |    |
//   streaming <--------- a streamed body -----------------------------------------+    |
//     |  ^                                                                             |
//     |  '------------- the piece comes ---+                                           |
//     | all it fetched is written          |                                           |
//     |------------> awaiting_piece -------+                                           |
//     | all written, the connection kept --------------------------------------------->+
//
//   any state ---- end() ---> ended: a read or write failed, a deadline passed, the last answer
//                             went out, a streamed answer was cut off or its client left
//
//   awaiting_request  No request is under way. The first bytes of the next one are awaited
//                     with the keep-alive deadline, unless they are in the buffer already.
//   reading_head      The head is read with the head deadline; nothing of it has been acted on.
//   starting_sink     The Router gave the head a sink, whose start decides whether the body is
//                     wanted. No body byte has been read.
//   continuing        "100 Continue" is being written; the client holds its body back until then.
//   reading_body      The sink waits for the body's next piece, read with the body deadline
//                     (once more when a read brought only framing).
//   feeding_sink      The sink is taking a piece; the next one is read once it has.
//   running           The sink took the whole body and the request runs on the pool. A
//                     read-ahead watches the connection, unless a buffer's worth of pipelined
//                     bytes waits already.
//   holding_answer    The answer came while the read-ahead was out. The read-ahead is
//                     cancelled, and the answer goes out when it has returned.
//   client_gone       The read-ahead found the connection closed: the request is cancelled, and
//                     its answer, if it still comes, ends the connection.
//   sending           An answer whose body is in memory (or left out, for HEAD) is being written.
//   streaming         The head or a piece of a streamed answer is being written, one after
//                     the other, while the next piece is fetched (after the last one of a
//                     body of unknown size: the last chunk). A body of unknown size is
//                     watched like a running request.
//   awaiting_piece    All of a streamed answer fetched so far is written; the next piece is on
//                     its way from the pool.
//   ended             Nothing new starts on the stream, which goes to end_connection once the
//                     operations under way on it have come back.
//
// When the server stops (sessions.hpp) the session drains: in awaiting_request it ends at once;
// in any other state the request under way is answered, with "Connection: close" when its head has
// not gone out yet, and the connection ends after it. Nothing else changes: the deadlines still
// hold, and a pipelined request after it is not read.
//
// Beside its state the session keeps facts of the request (its version, whether it is HEAD,
// whether it asked to be kept alive or to be told to continue, whether its answer is the
// connection's last) and the operations that run alongside (a read-ahead, a piece's fetch).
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

// `received`: bytes already read from the connection, to be parsed before anything else. The
// session is one of `sessions` for as long as it exists.
void serve_http1(PlainStream stream, std::string received, const Router& router,
                 std::shared_ptr<Sessions> sessions);
void serve_http1(TlsStream stream, const Router& router, std::shared_ptr<Sessions> sessions);

}  // namespace quarn::transport
