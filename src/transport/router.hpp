// The route chain: which request reaches which route, decided in two steps so that limits
// apply before any body byte is read.
//
// on_head() sees the method, path and headers only. It either answers at once (GET /version, the
// console's files, the shared-server barrier, the pre-flight answer, the catch-all 404, a missing
// or too large Content-Length) or hands back a BodySink: for GET or HEAD /health, whose answer is
// the Service's report (200 {"status":"ok"}, or 503 {"status":"unavailable","reason":"..."}), or
// for the one data route whose head conditions hold.
// The session then starts the sink, which may still refuse the request before its body (a raw
// route's sink may ask the database first); feeds it the body in pieces, exactly Content-Length
// bytes, each after the last was taken; and calls finish(). A JSON route's body is read whole
// and then handed to the Service (chain.hpp), which decodes it and starts the request; a body
// that does not decode continues down the chain (to the barrier, then the catch-all 404),
// answered at once. A raw route's body goes to the Service's own sink. The catch-all 404 is one
// text for every request, unless the request asked for its failures as JSON (failure.hpp): then
// it names why the route its path named did not take it (its method, its Content-Length, its
// Content-Type, or its body with the decoder's reason).
//
// The messages a session and the chain exchange (RequestHead, BodySink, Response, StreamedBody)
// are in messages.hpp.
//
// Both HTTP/1.1 and HTTP/2 sessions drive the same Router; nothing here knows the transport.
//
// Thread-safety: a Router is built once before the server binds and is shared by all sessions;
// on_head() may run on any number of threads at once. A BodySink belongs to one request; its
// callbacks run on a pool thread, on a thread of the Router's timers, or inside the call that
// was given them, so a session hands every callback back to its own executor itself.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "command_line_interface.hpp"
#include "transport/chain.hpp"
#include "transport/messages.hpp"

namespace quarn::transport {

// The upload route's target or Authorization header and the restore route's Authorization header
// hold a database key: a session wipes its copies of both once the head has been decided.
void wipe_secrets(RequestHead& head) noexcept;

class Router {
 public:
  // Walks `service`'s chain, which must outlive the Router and the sinks it handed out. The
  // deadlines of bodies waiting for memory run on `timers` (the network threads' io_context),
  // which must outlive the Router.
  Router(const CliOptions& options, Service& service, const boost::asio::any_io_executor& timers);

  HeadDecision on_head(const RequestHead& head) const;

  // The options the Router was built with (the sessions take their deadlines from them).
  const CliOptions& options() const;

  // What the Router shares with the sinks it handed out, and why a route did not take a
  // request (router.cpp).
  struct Chain;
  struct Refusal;

 private:
  std::shared_ptr<Chain> chain_;
};

}  // namespace quarn::transport
