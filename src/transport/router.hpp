// The route chain: which request reaches which handler, decided in two steps so that limits
// apply before any body byte is read.
//
// on_head() sees the method, path and headers only. It either answers at once (GET /version, the
// shared-server barrier, the pre-flight answer, the catch-all 404, a missing or too large
// Content-Length) or hands back a BodySink for the one data route whose head conditions hold.
// The session then starts the sink, which may still refuse the request before its body (the
// upload route asks the database first); feeds it the body in pieces, exactly Content-Length
// bytes, each after the last was taken; and calls finish(), which decodes the body and hands the
// request to the database pool (RequestRunner); the answer comes back through a callback. A
// body that does not decode continues down the chain (to the barrier, then the catch-all 404),
// answered at once.
//
// The messages a session and the chain exchange (RequestHead, BodySink, Response, StreamedBody)
// are in messages.hpp.
//
// Both HTTP/1.1 and HTTP/2 sessions drive the same Router; nothing here knows the transport.
//
// Thread-safety: a Router is built once before the server binds and is shared by all sessions;
// on_head() may run on any number of threads at once. A BodySink belongs to one request; its
// callbacks run on a pool thread or inside the call that was given them, so a session hands
// every callback back to its own executor itself.
#pragma once

#include <memory>
#include <span>

#include "command_line_interface.hpp"
#include "handlers/request_runner.hpp"
#include "transport/messages.hpp"
#include "transport/routes.hpp"

namespace quarn::transport {

// The upload route's target holds a database key: a session wipes its copies of the target
// once the head has been decided.
void wipe_target(RequestHead& head) noexcept;

class Router {
 public:
  // Starts the database pools (their sizes follow the processor count) and the warm-connection
  // cache, whose bounds come from the options; the database files are under ./data/db.
  explicit Router(const CliOptions& options);
  // The same with the pools and the cache configured explicitly, serving `routes`: the server's
  // own chain, or in a test build a chain with a route of its own added (routes.hpp). `routes`
  // is not copied and must outlive the Router.
  Router(const CliOptions& options, handlers::RequestRunner::Settings settings,
         std::span<const Link> routes = route_chain());
  ~Router();  // waits for the requests that are running; drops the queued ones

  HeadDecision on_head(const RequestHead& head) const;

  const handlers::RequestRunner& runner() const;
  // The options the Router was built with (the sessions take their deadlines from them).
  const CliOptions& options() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quarn::transport
