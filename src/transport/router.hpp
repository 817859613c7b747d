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
// An answer's body is either held whole (`body`) or, for a stored file or a stream of changes, a
// StreamedBody that the session pulls piece by piece while it sends them.
//
// Both HTTP/1.1 and HTTP/2 sessions drive the same Router; nothing here knows the transport.
//
// Thread-safety: a Router is built once before the server binds and is shared by all sessions;
// on_head() may run on any number of threads at once. A BodySink belongs to one request; its
// callbacks run on a pool thread or inside the call that was given them, so a session hands
// every callback back to its own executor itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_line_interface.hpp"
#include "handlers/request_runner.hpp"
#include "transport/routes.hpp"

namespace quarn::transport {

struct RequestHead {
  std::string method;  // "GET", "POST", ...
  std::string target;  // the request target as sent: path, optionally "?query"
  std::optional<std::string> content_length;
  std::optional<std::string> content_type;
  std::optional<std::string> origin;
};

// A body produced piece by piece while it is sent, so that a large one is never held whole: a
// stored file, of a size known beforehand, or a stream of changes, open-ended.
class StreamedBody {
 public:
  // The next piece (never empty), or nothing when the body cannot be completed: the session then
  // cuts the answer off (the connection or the stream ends without the rest).
  using Ready = std::move_only_function<void(std::optional<std::string>)>;

  virtual ~StreamedBody() = default;
  // The body's size, or nothing for an open-ended body, which goes on for as long as the client
  // takes it (HTTP/1.1: chunked; HTTP/2: a stream without an end) and ends only cut off.
  virtual std::optional<std::uint64_t> size() const = 0;
  // Produces the next piece; `ready` runs once, within the call or on another thread, unless the
  // request was cancelled first or the server stops. One fetch at a time, and none once size()
  // bytes have come. The body may be dropped with a fetch under way.
  virtual void fetch(Ready ready) = 0;
};

// The upload route's target holds a database key: a session wipes its copies of the target
// once the head has been decided.
void wipe_target(RequestHead& head) noexcept;

struct Response {
  unsigned status = 200;
  std::optional<std::string> content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set: the body is this, and `body` is empty.
  std::shared_ptr<StreamedBody> stream;
};

// Set by the session when the request's stream was reset or its connection closed: work that has
// not started by then is dropped, and its answer never comes.
using Cancellation = std::shared_ptr<const std::atomic<bool>>;

class BodySink {
 public:
  using Done = std::move_only_function<void(Response)>;
  // Nothing: go on with the request. An answer: the request ends with it, and the rest of the
  // body is not wanted.
  using Resume = std::move_only_function<void(std::optional<Response>)>;

  virtual ~BodySink() = default;
  // Before any body byte is read. `ready` runs once, unless the request is cancelled first.
  // Most routes decide everything on the head and want their body at once.
  virtual void start(Resume ready, Cancellation cancelled) {
    (void)cancelled;
    ready(std::nullopt);
  }
  // The body in order, one piece at a time: the next piece comes only after `resume` ran for
  // this one, so a sink that is slow to take pieces slows the client down. The piece is valid
  // during the call only. The pieces add up to the declared Content-Length.
  virtual void write(std::string_view piece, Resume resume) = 0;
  // Starts the request; `done` runs once with its answer unless the request is cancelled first.
  virtual void finish(Done done, Cancellation cancelled) = 0;
};

struct HeadDecision {
  std::optional<Response> answer;  // set: answer now, the body is not wanted
  std::unique_ptr<BodySink> sink;  // set: read exactly `content_length` bytes into it
  std::uint64_t content_length = 0;
};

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
