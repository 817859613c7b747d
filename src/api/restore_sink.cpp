/*
 * Feeds a backup archive to a restore request piece by piece and turns each report into what the
 * session waits for: leave to go on, or the answer to a failure.
 */
#include "api/restore_sink.hpp"

namespace quarn::api {

RestoreBodySink::RestoreBodySink(RequestFlow& flow, transport::AcceptedHead&& head)
    : flow_(flow), request_(flow.runner(), std::move(head.owner), std::move(head.database_key)) {}

void RestoreBodySink::start(Resume ready, Cancellation) {
  request_.start(resumption(std::move(ready)));
}

void RestoreBodySink::write(std::string_view piece, Resume resume) {
  request_.write(piece, resumption(std::move(resume)));
}

void RestoreBodySink::finish(Done done, Cancellation) {
  request_.finish([&flow = flow_, done = std::move(done)](std::exception_ptr failure) mutable {
    Answer empty = Json::object();
    done(flow.answer(failure, empty));
  });
}

database::RestoreRequest::Report RestoreBodySink::resumption(Resume resume) {
  // Captures the flow, not the sink, so the callback does not depend on `this`. Null lets the
  // session send the next piece.
  return [&flow = flow_, resume = std::move(resume)](std::exception_ptr failure) mutable {
    if (!failure) return resume(std::nullopt);
    resume(flow.failure_answer(failure));
  };
}

}  // namespace quarn::api
