// The chain a Router walks, and the Service behind its data routes.
//
// The chain is a list of links tried in order on each request head. Most links the transport
// answers itself from the head alone (GET /version, the console's files, the shared-server
// barrier, the pre-flight answer, the catch-all 404); GET /health it answers with the Service's
// report; a data link names a route, POST /v3/<owner>/<name>, whose body the Service takes. The
// Service, the application above the transport, gives the chain and serves it: the transport
// knows of a data route only its name, its body limit and how its body comes.
//
// The server's orderly stop tells the Service twice: drain() when it stops taking requests,
// stop() once its network threads have ended.
//
// Thread-safety: links are constant data. A Service is shared by every session and is called
// from any number of network threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "secret_buffer.hpp"
#include "transport/body_memory.hpp"
#include "transport/failure.hpp"
#include "transport/messages.hpp"

namespace quarn::transport {

// How a data route's body comes: a JSON document, read whole before the request starts; raw
// bytes streamed to the route's own sink, with two more path segments
// (POST /v3/<owner>/<name>/<database key>/<sha256>, or "-" for the key and the key in
// "Authorization: Bearer <database key>"); or raw bytes streamed to the route's own
// sink with the database key in the head, "Authorization: Bearer <database key>"
// (POST /v3/<owner>/<name>).
enum class BodyForm { Json, Raw, Keyed };

struct DataRoute {
  std::string_view name;
  std::uint64_t limit = 0;  // the largest Content-Length the route accepts
  BodyForm body = BodyForm::Json;
};

// One link of the chain. The order is the interface: the barrier sits after create_item so
// that a shared server still accepts new items and nothing else, and nothing after the
// catch-all 404 is reached.
struct Link {
  // ApiDocument: GET /openapi.json, answered from the head alone as Version is; Console: GET
  // /console/ and its files (console/console.hpp), unless --no-console.
  enum Kind { Version, Health, ApiDocument, Console, Data, Barrier, Preflight, NotFound } kind;
  DataRoute route{};
};

// How a route's answer is written for the request it answers, decided from the request's head:
// the form of its failures, and the origin a browser may read it from (cross_origin.hpp).
struct AnswerForm {
  FailureForm failures = FailureForm::Text;
  std::optional<std::string> allowed_origin;  // Access-Control-Allow-Origin, when set
};

// A data route's head, accepted: what the Service gets of it.
struct AcceptedHead {
  std::string owner;          // the owner's one name (owner_name.hpp)
  SecretBuffer database_key;  // raw routes: the fourth segment, or the bearer token when it is
                              // "-"; keyed routes: the bearer token, empty when the head has none
  std::string sha256;         // raw routes only: the fifth segment
  std::uint64_t content_length = 0;
  AnswerForm answer_form;
  std::string client;  // who sent it (client_address.hpp)
};

// A JSON route's request with its whole body, as the Service gets it once the body has come.
struct JsonBody {
  std::size_t link;  // the route's index in the chain
  std::string owner;
  SecretBuffer body;
  BodyMemory::Claim memory;  // the body's share of the memory for bodies, held as long as it is
  BodySink::Done done;
  Cancellation cancelled;
  AnswerForm answer_form;
  std::string client;
};

class Service {
 public:
  virtual ~Service() = default;

  // The chain the Router walks; it lasts as long as the Service.
  virtual std::span<const Link> chain() const = 0;
  // Decodes the body and starts its request, which answers through the request's `done` unless
  // it is cancelled first, and answers nothing. When the body does not decode it answers the
  // decoder's reason, leaving `request` as it was: the chain then goes on past the route. Logs
  // the reason at debug level.
  virtual std::optional<std::string> start(JsonBody& request) = 0;
  // The sink of a raw route's body.
  virtual std::unique_ptr<BodySink> raw_sink(std::size_t link, AcceptedHead&& head) = 0;
  // Whether the server admits `owner` (its one name), asked at a JSON route's head: the bodies
  // of owners it does not admit share a budget of their own (body_memory.hpp). It decides
  // nothing else; such a request is refused where it always was.
  virtual bool admits(const std::string& owner) const {
    (void)owner;
    return true;
  }
  // A failure of the transport's own (a body that found no memory) as a data route answers it,
  // in the request's form. This one writes it as respond.hpp does, without its log line.
  virtual Response failure_answer(const Error& error, const AnswerForm& form) const;

  // Why the server cannot serve now, or nothing when it can (GET /health). `report` runs once,
  // within the call or on another thread.
  using HealthReport = std::move_only_function<void(std::optional<std::string> reason)>;
  virtual void check_health(HealthReport report) { report("no health check"); }
  // The server stops taking requests: what waits for something that may never come (a change
  // of an owner) ends now and answers what it has. On a network thread, once.
  virtual void drain() {}
  // The network threads have ended: everything still under way stops, and nothing that holds a
  // session's callback is kept afterwards. On the thread that ran the server, once.
  virtual void stop() {}
};

}  // namespace quarn::transport
