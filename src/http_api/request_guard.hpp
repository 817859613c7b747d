// The last line of defence between the sessions and the route chain. Failures the handlers know
// about are answers already (Error becomes a response inside the Router); anything else that
// escapes — out of memory, a library throwing where it was not expected — must not unwind
// through the event loop, a pool thread or nghttp2's C callbacks, which would end the process.
// It is logged and answered with 500 and an empty body.
//
// Thread-safety: stateless.
#pragma once

#include <exception>
#include <optional>
#include <string_view>

#include "http_api/router.hpp"

namespace quarn::http_api {

HeadDecision guarded_on_head(const Router& router, const RequestHead& head) noexcept;
// The sink's calls, each of whose callbacks runs exactly once: with what the sink gave it, or
// with the 500 of a failure that escaped the call.
void guarded_start(BodySink& sink, BodySink::Resume ready, Cancellation cancelled) noexcept;
void guarded_write(BodySink& sink, std::string_view piece, BodySink::Resume resume) noexcept;
// Starts the request; `done` gets its answer, or the 500 of a failure to start it.
void guarded_finish(BodySink& sink, BodySink::Done done, Cancellation cancelled) noexcept;

// Logs `failure` and gives the 500 answer with an empty body.
Response unexpected_failure(std::exception_ptr failure) noexcept;

}  // namespace quarn::http_api
