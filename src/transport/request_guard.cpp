/*
 * Keeps exceptions from the route chain and its body sinks from reaching the callers, turning each
 * into a logged 500 answer. Head decisions are simply wrapped in a try block. A sink call can fail
 * after its callback was handed over, so that callback goes through Once, where the sink's answer
 * and the failure compete for a single run.
 */
#include "transport/request_guard.hpp"

#include <atomic>
#include <memory>

#include "log.hpp"

namespace quarn::transport {

// Logging may itself throw, for instance when memory is short; the outer try drops that, so the
// 500 is still returned and noexcept holds.
Response unexpected_failure(std::exception_ptr failure) noexcept {
  spdlog::logger& logger = log::of<"quarn::http_api">();
  try {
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

namespace {

// `callback` shared with the sink only while its call runs: should the call throw, the callback
// may or may not have run, and it must run exactly once.
template <class Callback>
class Once {
 public:
  explicit Once(Callback callback)
      : callback_(std::make_shared<Callback>(std::move(callback))),
        called_(std::make_shared<std::atomic<bool>>(false)) {}

  // The handle shares ownership of the callback and the flag, so it still works when the sink
  // answers long after the guarded call returned.
  Callback handle() {
    return [callback = callback_, called = called_](auto value) {
      // The atomic exchange lets just the first caller through, even when the handle and fail()
      // run on different threads; the later value is dropped.
      if (!called->exchange(true)) (*callback)(std::move(value));
    };
  }
  template <class Value>
  void fail(Value value) {
    if (!called_->exchange(true)) (*callback_)(std::move(value));
  }

 private:
  std::shared_ptr<Callback> callback_;
  std::shared_ptr<std::atomic<bool>> called_;
};

}  // namespace

void guarded_start(BodySink& sink, BodySink::Resume ready, Cancellation cancelled) noexcept {
  Once once(std::move(ready));
  try {
    sink.start(once.handle(), std::move(cancelled));
  } catch (...) {
    // If the sink answered and then threw, the failure is still logged here, but its 500 goes
    // nowhere.
    once.fail(std::optional<Response>(unexpected_failure(std::current_exception())));
  }
}

void guarded_write(BodySink& sink, std::string_view piece, BodySink::Resume resume) noexcept {
  Once once(std::move(resume));
  try {
    sink.write(piece, once.handle());
  } catch (...) {
    once.fail(std::optional<Response>(unexpected_failure(std::current_exception())));
  }
}

void guarded_finish(BodySink& sink, BodySink::Done done, Cancellation cancelled) noexcept {
  Once once(std::move(done));
  try {
    sink.finish(once.handle(), std::move(cancelled));
  } catch (...) {
    once.fail(unexpected_failure(std::current_exception()));
  }
}

}  // namespace quarn::transport
