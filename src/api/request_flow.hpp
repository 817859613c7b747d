// How a JSON route's request runs once its body has decoded: on the database pool, then
// answered, or kept waiting for the owner's next change (a long poll), or turned into a stream
// of changes (change_stream.hpp). Used by the Service and the bodies it answers with.
//
// A commit wakes every waiting request and stream of its owner, and most of them stand at the
// same cursor: those that want a read of the same name while it is under way share it
// (read_changes), so that the owner's database is read once per commit rather than once per
// request.
//
// Thread-safety: a RequestFlow is shared by all requests; every member function may run on any
// network or pool thread at once. Callbacks hold requests, never the flow: the RequestRunner,
// stopped first when the flow goes, lets no callback outlive it.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "api/routes.hpp"
#include "command_line_interface.hpp"
#include "database/request_runner.hpp"
#include "mutex.hpp"
#include "transport/messages.hpp"

namespace quarn::api {

using database::ChangePageAnswer;
using transport::BodySink;
using transport::Cancellation;
using transport::Response;
using transport::StreamedBody;

// A handler's value as it is answered: get_file's content streamed, every other value as JSON.
using Answer = std::variant<Json, JsonText, std::shared_ptr<StreamedBody>>;

// The read of an owner's changes after a page, and its name (ChangePageAnswer).
struct NextRead {
  decltype(ChangePageAnswer::read_on) read_on;
  std::string name;
};

// A JSON request whose body has decoded, from its submission to its answer, and for a stream of
// changes until the stream ends. A request that reads changes again (a long poll woken, a
// stream's next events) runs its last page's `read_on`, with the credential of its body decoded
// afresh, or shares the same read of another request (RequestFlow::read_changes).
struct JsonRequest {
  std::string owner;
  const Route& route;
  SecretBuffer body;  // holds the database key or a plugin credential
  BodySink::Done done;
  Cancellation cancelled;
  // Once it has waited: when the wait ends, and the page it answers then.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  JsonText last_page;
  NextRead next_read;
};

class RequestFlow {
 public:
  RequestFlow(const CliOptions& options, database::RequestRunner::Settings settings);
  // Callbacks of requests hold the requests, which the flow's bodies refer to: with the pools
  // stopped first, the last of them is released on this thread, never on a pool thread that
  // would then have to join itself. Waits for the requests that are running; drops the queued
  // ones.
  ~RequestFlow();

  RequestFlow(const RequestFlow&) = delete;
  RequestFlow& operator=(const RequestFlow&) = delete;

  // Runs a decoded request on the database pool; its `done` gets the answer.
  void submit(std::shared_ptr<JsonRequest> request, DecodedRequest&& decoded);

  // What a read of changes ended with: its failure, or its page (the reader's to copy).
  using ChangeReader = std::move_only_function<void(std::exception_ptr, const ChangePageAnswer*)>;
  // Reads `next` for `request`, or joins the same read under way. The read runs with the
  // credential of the request that started it; every request's own was checked by its first read.
  void read_changes(const JsonRequest& request, const NextRead& next, ChangeReader reader)
      QUARN_EXCLUDES(shared_reads_lock_);

  // The answer to a request that ran: its value, or what it failed with.
  Response answer(std::exception_ptr failure, Answer& value) const;
  // The answer to a request that failed before it had a value.
  Response failure_answer(std::exception_ptr failure) const;

  database::RequestRunner& runner() { return runner_; }
  const CliOptions& options() const { return options_; }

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
  void changes_read(const std::string& name, std::exception_ptr failure,
                    const ChangePageAnswer* page) QUARN_EXCLUDES(shared_reads_lock_);
  Response too_many_waiting() const;

  // The copy the server was started with, which is the process-wide parsed record; reading it
  // from here rather than through parsed_options() lets a Service be built and driven in-process.
  const CliOptions options_;
  database::RequestRunner runner_;

  // The reads of changes under way, by owner and read name, each with the requests waiting for
  // it (read_changes).
  Mutex shared_reads_lock_;
  std::unordered_map<std::string, std::vector<ChangeReader>> shared_reads_
      QUARN_GUARDED_BY(shared_reads_lock_);
};

}  // namespace quarn::api
