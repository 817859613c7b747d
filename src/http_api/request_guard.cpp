#include "http_api/request_guard.hpp"

#include <exception>

#include "log.hpp"

namespace quarn::http_api {
namespace {

Response internal_failure() noexcept {
  static auto& logger = log::target("quarn::http_api");
  try {
    std::exception_ptr failure = std::current_exception();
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

}  // namespace

HeadDecision guarded_on_head(const Router& router, const RequestHead& head) noexcept {
  try {
    return router.on_head(head);
  } catch (...) {
    HeadDecision decision;
    decision.answer = internal_failure();
    return decision;
  }
}

std::optional<Response> guarded_write(BodySink& sink, std::string_view piece) noexcept {
  try {
    sink.write(piece);
    return std::nullopt;
  } catch (...) {
    return internal_failure();
  }
}

Response guarded_finish(BodySink& sink) noexcept {
  try {
    return sink.finish();
  } catch (...) {
    return internal_failure();
  }
}

}  // namespace quarn::http_api
