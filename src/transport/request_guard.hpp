// The last line of defence between the sessions and the route chain. Failures the handlers know
// about are answers already (Error becomes a response inside the Service, src/api/); anything else
// that escapes — out of memory, a library throwing where it was not expected — must not unwind
// through the event loop, a pool thread or nghttp2's C callbacks, which would end the process.
// It is logged and answered with 500 and an empty body.
//
// Thread-safety: stateless.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "transport/router.hpp"

namespace quarn::transport {

HeadDecision guarded_on_head(const Router& router, const RequestHead& head) noexcept;
// The sink's calls, each of whose callbacks runs exactly once: with what the sink gave it, or
// with the 500 of a failure that escaped the call.
void guarded_start(BodySink& sink, BodySink::Resume ready, Cancellation cancelled) noexcept;
void guarded_write(BodySink& sink, std::string_view piece, BodySink::Resume resume) noexcept;
// Starts the request; `done` gets its answer, or the 500 of a failure to start it.
void guarded_finish(BodySink& sink, BodySink::Done done, Cancellation cancelled) noexcept;

// Calls a sink through `call`, giving it a callback for its answer. An answer given before
// `call` returns (a sink that decided at once) is handed to `now` right after `call` returned,
// on the caller's thread, which saves a thread hop per body piece; a later one is handed to
// `later` on the thread that answered (a session posts it to its strand from there). Either
// way the sink's call has returned before its answer is acted on, so the session may drop the
// sink then.
template <class Call, class Now, class Later>
void call_sink(Call&& call, Now&& now, Later later) {
  struct Outcome {
    std::atomic<int> state{0};  // 0 calling, 1 returned, 2 answered
    std::optional<Response> value;
  };
  auto outcome = std::make_shared<Outcome>();
  call([outcome, later = std::move(later)](std::optional<Response> value) mutable {
    outcome->value = std::move(value);
    if (outcome->state.exchange(2) == 0) return;
    later(std::move(outcome->value));
  });
  if (outcome->state.exchange(1) == 2) now(std::move(outcome->value));
}

// Logs `failure` and gives the 500 answer with an empty body.
Response unexpected_failure(std::exception_ptr failure) noexcept;

}  // namespace quarn::transport
