/*
 * Wraps the calls into Router and BodySink so that an exception becomes a 500 Response. The
 * wrappers are noexcept, so one that slipped past their catch blocks would end the process through
 * std::terminate.
 */
#include "http_api/request_guard.hpp"

#include <memory>

#include "log.hpp"

namespace quarn::http_api {

Response unexpected_failure(std::exception_ptr failure) noexcept {
  static auto& logger = log::target("quarn::http_api");
  try {
    // The inner try recovers the exception's type for the log; the outer one swallows a failure of
    // the logging itself, so the 500 is still returned.
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      logger.error("request failed unexpectedly: {}", e.what());
    } catch (...) {
      logger.error("request failed unexpectedly");
    }
  } catch (...) {
  }
  Response response;
  response.status = 500;
  return response;
}

HeadDecision guarded_on_head(const Router& router, const RequestHead& head) noexcept {
  try {
    return router.on_head(head);
  } catch (...) {
    HeadDecision decision;
    decision.answer = unexpected_failure(std::current_exception());
    return decision;
  }
}

std::optional<Response> guarded_write(BodySink& sink, std::string_view piece) noexcept {
  try {
    sink.write(piece);
    return std::nullopt;
  } catch (...) {
    return unexpected_failure(std::current_exception());
  }
}

void guarded_finish(BodySink& sink, BodySink::Done done, Cancellation cancelled) noexcept {
  // `done` is shared with the sink only while finish() runs: should finish() throw, it may or may
  // not have been called, and the answer must be given exactly once.
  auto shared = std::make_shared<BodySink::Done>(std::move(done));
  // exchange() returns the previous value, so only the first caller gets false and answers. If the
  // sink answers 200 and then throws, the catch block logs the failure but finds true and sends no
  // second answer.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  try {
    sink.finish(
        [shared, answered](Response response) {
          if (!answered->exchange(true)) (*shared)(std::move(response));
        },
        std::move(cancelled));
  } catch (...) {
    Response failure = unexpected_failure(std::current_exception());
    if (!answered->exchange(true)) (*shared)(std::move(failure));
  }
}

}  // namespace quarn::http_api
