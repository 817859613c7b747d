// How a JSON route's request runs once its body has decoded: on the database pool, then
// answered, or kept waiting for the owner's next change (a long poll), or turned into a stream
// of changes (change_stream.hpp). Used by the Service and the bodies it answers with.
//
// The reads of changes that waiting requests and streams make again go through the flow's
// SharedReads (shared_reads.hpp), so that a commit costs one read of the owner's database.
//
// Thread-safety: a RequestFlow is shared by all requests; every member function may run on any
// network or pool thread at once. Callbacks hold requests, never the flow: the RequestRunner,
// stopped first when the flow goes, lets no callback outlive it.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <variant>

#include "api/json_request.hpp"
#include "api/routes.hpp"
#include "api/shared_reads.hpp"
#include "database/request_runner.hpp"
#include "transport/messages.hpp"

namespace quarn::api {

using transport::Response;
using transport::StreamedBody;

// A handler's value as it is answered: get_file's content streamed, every other value as JSON.
using Answer = std::variant<Json, JsonText, std::shared_ptr<StreamedBody>>;

class RequestFlow {
 public:
  explicit RequestFlow(database::RequestRunner::Settings settings);
  // Callbacks of requests hold the requests, which the flow's bodies refer to: with the pools
  // stopped first, the last of them is released on this thread, never on a pool thread that
  // would then have to join itself. Waits for the requests that are running; drops the queued
  // ones.
  ~RequestFlow();

  RequestFlow(const RequestFlow&) = delete;
  RequestFlow& operator=(const RequestFlow&) = delete;

  // Runs a decoded request on the database pool; its `done` gets the answer.
  void submit(std::shared_ptr<JsonRequest> request, DecodedRequest&& decoded);

  // The server stops: a request waiting for the owner's next change answers the page it has, and
  // a stream of changes ends cleanly, now and from now on.
  void drain();
  // Stops the database side (RequestRunner::shutdown) and drops the reads that were still to
  // come back: afterwards nothing holds a request's callback. Idempotent.
  void stop();

  // The answer to a request that ran: its value, or what it failed with, in `form`.
  Response answer(std::exception_ptr failure, Answer& value, const AnswerForm& form) const;
  // The answer to a request that failed before it had a value.
  Response failure_answer(std::exception_ptr failure, const AnswerForm& form) const;

  database::RequestRunner& runner() { return runner_; }
  const database::RequestRunner& runner() const { return runner_; }

 private:
  // What a request's run ended with, on the pool thread that ran it.
  using Ran = std::move_only_function<void(std::exception_ptr, std::optional<HandlerValue>&)>;
  // Runs a decoded request on the database pool; `ran` gets the outcome, unless `cancelled` (may
  // be null) is set before it starts.
  void run(const JsonRequest& request, DecodedRequest&& decoded, Ran ran, Cancellation cancelled);
  // The request ran: answers it, lets it wait for the owner's next change, or begins its stream.
  void settle(std::shared_ptr<JsonRequest> request, std::exception_ptr failure,
              std::optional<HandlerValue>& value);
  void wait_for_change(std::shared_ptr<JsonRequest> request, ChangePageAnswer page);
  // Woken by a commit or at the end of its wait: runs again, or answers the page it has.
  void resume(std::shared_ptr<JsonRequest> request);
  void open_stream(std::shared_ptr<JsonRequest> request, ChangePageAnswer page);
  // One read of changes for `request`, from `next`, with the request's credential.
  void read_once(const JsonRequest& request, const NextRead& next, SharedReads::Reader done);
  Response too_many_waiting(const AnswerForm& form) const;

  database::RequestRunner runner_;

  SharedReads shared_reads_;
};

}  // namespace quarn::api
