/*
 * Runs decoded JSON requests on the database pool and turns what they return into HTTP responses.
 * submit() starts a run and settle() takes its outcome: an ordinary value or a failure is answered
 * at once, an empty page of changes may wait, and a streamed page becomes an event stream. A
 * waiting request goes round wait_for_change(), resume(), the shared reads and settle() until
 * there is something to answer. The request travels by shared_ptr, held by whichever callback is
 * due next, and its `done` is moved out for the one call that answers it.
 */
#include "api/request_flow.hpp"

#include <stdexcept>

#include "api/change_stream.hpp"
#include "api/pieced_body.hpp"
#include "api/pooled_body.hpp"
#include "api/respond.hpp"
#include "error.hpp"
#include "transport/cross_origin.hpp"
#include "transport/request_guard.hpp"
#include "transport/router.hpp"

namespace quarn::api {

namespace {

using database::RequestRunner;

constexpr const char* kTooManyWaiting = "Too many waiting requests";

// The request again, reading on from its last page with `read_on`; nothing if its body no longer
// decodes, which cannot happen: it decoded before.
std::optional<DecodedRequest> decode_again(const JsonRequest& request,
                                           decltype(ChangePageAnswer::read_on) read_on) {
  Decoded<DecodedRequest> decoded = request.route.json(request.body.view());
  if (!decoded) return std::nullopt;
  // The body is decoded again for its credential, which the earlier run consumed. The operation
  // decoded with it would start from the page the body asked for, so `read_on` takes its place.
  decoded->operation = [read_on = std::move(read_on)](
                           database::Transaction& tx,
                           const database::RequestContext& context) -> HandlerValue {
    return read_on(tx, context);
  };
  return std::move(*decoded);
}

// The request's answer. `done` holds the session; it goes with the call, so that a stream the
// session holds does not hold the session back.
void answer_request(JsonRequest& request, Response response) {
  BodySink::Done done = std::move(request.done);
  done(std::move(response));
}

// get_file answers the file's content, backup the archive and export the lines, streamed, as a
// long search its pieces; every other route a JSON value.
Answer as_answer(RequestRunner& runner, HandlerValue&& value) {
  if (auto* download = std::get_if<file_store::Download>(&value)) {
    return std::make_shared<PooledBody<file_store::Download>>(
        runner, std::move(*download), "File download", "application/octet-stream", Lane::Requests);
  }
  if (auto* archive = std::get_if<backup::Archive>(&value)) {
    return std::make_shared<PooledBody<backup::Archive>>(runner, std::move(*archive), "Backup",
                                                         "application/x-tar", Lane::Background);
  }
  if (auto* lines = std::get_if<backup::OwnerExport>(&value)) {
    return std::make_shared<PooledBody<backup::OwnerExport>>(
        runner, std::move(*lines), "Export", "application/x-ndjson", Lane::Background);
  }
  if (auto* text = std::get_if<JsonText>(&value)) return std::move(*text);
  if (auto* pieced = std::get_if<database::PiecedAnswer>(&value)) {
    // Without a rest, the first piece is the whole answer and goes out as ordinary JSON text.
    // Otherwise PiecedBody sends it first and then reads on from the parked read.
    if (!pieced->rest) return std::move(pieced->first);
    return std::make_shared<PiecedBody>(std::move(pieced->first.text), std::move(pieced->rest));
  }
  if (auto* changes = std::get_if<ChangePageAnswer>(&value)) {
    return std::move(changes->page);
  }
  // Json is what remains once the branches above have been tried. A new alternative of
  // HandlerValue needs its own branch, or std::get throws std::bad_variant_access here.
  return std::move(std::get<Json>(value));
}

}  // namespace

RequestFlow::RequestFlow(RequestRunner::Settings settings)
    : runner_(std::move(settings)),
      shared_reads_(
          [this](const JsonRequest& request, const NextRead& next, SharedReads::Reader done) {
            read_once(request, next, std::move(done));
          }) {}

// Members are destroyed in reverse order, shared_reads_ before runner_, so the pools must have
// stopped before that begins: a callback still running could otherwise reach shared reads that are
// gone.
RequestFlow::~RequestFlow() {
  stop();
}

// Ends the waits but leaves the pools running: resume() then sees waits_ended() and answers the
// page the request kept, without another read.
void RequestFlow::drain() {
  runner_.changes().end_waits();
}

void RequestFlow::stop() {
  runner_.shutdown();
  shared_reads_.drop();
}

// `failure` must not be null: answer() would then treat the default value as a success and send it
// with status 200.
Response RequestFlow::failure_answer(std::exception_ptr failure, const AnswerForm& form) const {
  Answer none;
  return answer(failure, none, form);
}

Response RequestFlow::answer(std::exception_ptr failure, Answer& value,
                             const AnswerForm& form) const {
  Response response;
  try {
    // Rethrown inside the try block, so that a failure of the run and one thrown while the value
    // is written reach the same handlers. With a failure, `value` is not looked at; without one,
    // it is moved from.
    if (failure) std::rethrow_exception(failure);
    response =
        std::visit([](auto&& v) { return respond_with_result(std::move(v)); }, std::move(value));
  } catch (const Error& error) {
    response = respond_with_result(error, form.failures);
  } catch (...) {
    return transport::unexpected_failure(std::current_exception());
  }
  transport::add_cross_origin_headers(response, form.allowed_origin);
  return response;
}

Response RequestFlow::too_many_waiting(const AnswerForm& form) const {
  Response refusal = failure_answer(
      std::make_exception_ptr(Error(ErrorCode::too_many_waiting, kTooManyWaiting)), form);
  refusal.headers.emplace_back("Retry-After", "1");
  return refusal;
}

void RequestFlow::run(const JsonRequest& request, DecodedRequest&& decoded, Ran ran,
                      Cancellation cancelled) {
  // Shared by two separate callbacks: `operation` fills it and `done` reads it. It stays empty
  // when the operation throws or does not run, so `ran` must check before using it.
  auto value = std::make_shared<std::optional<HandlerValue>>();
  runner_.run(RequestRunner::Work{
      .owner = request.owner,
      .credential = std::move(decoded.credential),
      .access = request.route.access,
      .reads_schema = request.route.schema == Schema::Read,
      .counts_commits = request.route.waits == Waits::ForChanges,
      .commits_alone = request.route.commit == Commit::Alone,
      .operation =
          [value, operation = std::move(decoded.operation)](
              database::Transaction& tx, const database::RequestContext& context) mutable {
            value->emplace(operation(tx, context));
          },
      .done = [value,
               ran = std::move(ran)](std::exception_ptr failure) mutable { ran(failure, *value); },
      .cancelled = std::move(cancelled),
      .client = request.client,
  });
}

void RequestFlow::submit(std::shared_ptr<JsonRequest> request, DecodedRequest&& decoded) {
  // Stays valid after `request` moves into the callback below, because the callback owns the same
  // object while run() copies the owner and the client out of it.
  const JsonRequest& running = *request;
  // Not a reference that keeps the state: the last one would then go on a pool thread, whose
  // pool would join itself. The runner, destroyed first, lets no callback outlive it.
  Cancellation cancelled = running.cancelled;
  run(
      running, std::move(decoded),
      [this, request = std::move(request)](std::exception_ptr failure,
                                           std::optional<HandlerValue>& value) mutable {
        settle(std::move(request), failure, value);
      },
      std::move(cancelled));
}

void RequestFlow::settle(std::shared_ptr<JsonRequest> request, std::exception_ptr failure,
                         std::optional<HandlerValue>& value) {
  auto* page = value ? std::get_if<ChangePageAnswer>(&*value) : nullptr;
  if (!failure && page != nullptr) {
    // Tested before the wait, so that an empty first page opens its stream at once. A page that
    // could not be written as JSON opens none, since the 200 of an event stream would leave no way
    // to answer 500.
    if (page->stream && page->page.writable) {
      return open_stream(std::move(request), std::move(*page));
    }
    if (page->empty && page->may_wait.count() > 0) {
      return wait_for_change(std::move(request), std::move(*page));
    }
  }
  Answer answered = failure || !value ? Answer() : as_answer(runner_, std::move(*value));
  answer_request(*request, answer(failure, answered, request->answer_form));
}

void RequestFlow::wait_for_change(std::shared_ptr<JsonRequest> request, ChangePageAnswer page) {
  const auto now = std::chrono::steady_clock::now();
  // Set by the first wait only, so that wake-ups do not prolong it. With a may_wait of 30 s, a
  // request woken after 12 s that finds another empty page waits the remaining 18 s, not 30 s
  // more.
  if (!request->deadline) request->deadline = now + page.may_wait;
  request->last_page = std::move(page.page);
  request->next_read = {std::move(page.read_on), std::move(page.read_on_name)};
  // The wake-up holds the request, not the state (as in submit()); the notifier goes before
  // the state does and drops its waiters unrun.
  JsonRequest& waiting = *request;
  // False means that the notifier did not take the waiter. `request` is copied into the callback,
  // not moved, so `waiting` can still be answered with the refusal below.
  if (runner_.changes().wait(waiting.owner, page.commits_seen, *waiting.deadline, waiting.cancelled,
                             [this, request] { resume(request); })) {
    return;
  }
  answer_request(waiting, too_many_waiting(waiting.answer_form));
}

void RequestFlow::resume(std::shared_ptr<JsonRequest> request) {
  // The deadline is set by now, as wait_for_change() sets it before it registers this callback.
  // last_page is the empty page of the latest read, so a wait that runs out is a normal 200
  // answer.
  if (std::chrono::steady_clock::now() >= *request->deadline || runner_.changes().waits_ended()) {
    Answer page = std::move(request->last_page);
    return answer_request(*request, answer(nullptr, page, request->answer_form));
  }
  const JsonRequest& waiting = *request;
  shared_reads_.read(
      waiting, waiting.next_read,
      [this, request](std::exception_ptr failure, const ChangePageAnswer* page) mutable {
        std::optional<HandlerValue> value;
        // Copied, because the page may be shared with other requests waiting for the same read,
        // while settle() moves parts out of its value.
        if (page != nullptr) value.emplace(*page);
        settle(std::move(request), failure, value);
      });
}

void RequestFlow::read_once(const JsonRequest& request, const NextRead& next,
                            SharedReads::Reader done) {
  std::optional<DecodedRequest> again = decode_again(request, next.read_on);
  if (!again) return done(std::make_exception_ptr(std::logic_error("no longer decodes")), nullptr);
  // Without the request's cancellation: others may wait for this read.
  run(
      request, std::move(*again),
      [done = std::move(done)](std::exception_ptr failure,
                               std::optional<HandlerValue>& value) mutable {
        // The page lives in this run's value, so the pointer holds only during the call. It is
        // null when the read failed.
        done(failure, value ? std::get_if<ChangePageAnswer>(&*value) : nullptr);
      },
      nullptr);
}

void RequestFlow::open_stream(std::shared_ptr<JsonRequest> request, ChangePageAnswer page) {
  std::optional<database::ChangeNotifier::Place> place = runner_.changes().take_place();
  if (!place) return answer_request(*request, too_many_waiting(request->answer_form));
  // The request moves into the stream's body, which `response` owns, so this reference holds until
  // the response is handed over.
  JsonRequest& streaming = *request;
  Response response{
      .status = 200,
      .content_type = "text/event-stream",
      .headers = {{"Cache-Control", "no-cache"}},
      .stream = std::make_shared<ChangeStreamBody>(
          shared_reads_, runner_.changes(), std::move(request), std::move(*place), std::move(page)),
  };
  // answer() adds these headers to the other answers; this response is built without it.
  transport::add_cross_origin_headers(response, streaming.answer_form.allowed_origin);
  answer_request(streaming, std::move(response));
}

}  // namespace quarn::api
