// The messages between a session and the route chain: a request's head, the body sink that
// takes a request's body, and the answer, whose body is held whole or streamed while it is sent.
//
// Nothing here knows the transport (HTTP/1.1 or HTTP/2) or the routes; router.hpp says how the
// chain decides on a head, and the sessions how they drive a sink and send an answer.
//
// Thread-safety: plain values and interfaces; who may call what, from which thread, is said at
// each interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access_log/line.hpp"

namespace quarn::transport {

struct RequestHead {
  std::string method;  // "GET", "POST", ...
  std::string target;  // the request target as sent: path, optionally "?query"
  std::optional<std::string> content_length;
  std::optional<std::string> content_type;
  std::optional<std::string> origin;
  std::optional<std::string> accept;  // the form of the request's failures (failure.hpp)
  // Carries a database key (the restore route, an upload with "-" for its key): wiped with the
  // target (wipe_secrets).
  std::optional<std::string> authorization;
  // Who sent it (client_address.hpp): the connection's peer address, and X-Forwarded-For, every
  // occurrence in order, joined by commas.
  std::string peer;
  std::optional<std::string> forwarded_for;
};

// A body produced piece by piece while it is sent, so that a large one is never held whole: a
// stored file, of a size known beforehand; an export, whose size is known only at its end; or a
// stream of changes, open-ended.
class StreamedBody {
 public:
  // The next piece, or nothing when the body cannot be completed: the session then cuts the
  // answer off (the connection or the stream ends without the rest). A piece is never empty,
  // except the one that ends a body of unknown size cleanly (below).
  using Ready = std::move_only_function<void(std::optional<std::string>)>;

  virtual ~StreamedBody() = default;
  // The body's size, or nothing when it is not known beforehand. Such a body goes out without a
  // length (HTTP/1.1: chunked, and the connection ends after it; HTTP/1.0: until the connection
  // closes; HTTP/2: a stream without a content-length) and ends in one of two ways: an empty
  // piece ends it cleanly (the last chunk; END_STREAM), nothing cuts it off. A body that never
  // gives an empty piece is open-ended: it goes on for as long as the client takes it.
  virtual std::optional<std::uint64_t> size() const = 0;
  // The answer's media type.
  virtual std::string_view content_type() const { return "application/octet-stream"; }
  // Produces the next piece; `ready` runs once, within the call or on another thread, unless the
  // request was cancelled first or the server stops. One fetch at a time, and none once size()
  // bytes or the empty piece have come. The body may be dropped with a fetch under way.
  virtual void fetch(Ready ready) = 0;
};

struct Response {
  unsigned status = 200;
  std::optional<std::string> content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set: the body is this, and `body` is empty.
  std::shared_ptr<StreamedBody> stream;
  // The index of the chain's link whose answer this is, when it is not the link that took the
  // head (a JSON body that did not decode is answered further down the chain); the metrics and
  // the access log name the request by it.
  std::optional<std::size_t> answered_by;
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

// No link of the chain: a request that none answered (a malformed head, the end of the chain).
inline constexpr std::size_t kNoLink = SIZE_MAX;

struct HeadDecision {
  std::optional<Response> answer;  // set: answer now, the body is not wanted
  std::unique_ptr<BodySink> sink;  // set: read exactly `content_length` bytes into it
  std::uint64_t content_length = 0;
  // For the metrics and the access log: the index of the link that answered or took the head,
  // and the owner tag of a data route's head (set only while an access log is written).
  std::size_t link = kNoLink;
  access_log::OwnerTag owner_tag{};
};

}  // namespace quarn::transport
