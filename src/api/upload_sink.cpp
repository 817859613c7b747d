/*
 * Adapts the transport's upload callbacks to the database's upload request, turning each reported
 * exception into a response through the flow.
 */
#include "api/upload_sink.hpp"

namespace quarn::api {

UploadBodySink::UploadBodySink(RequestFlow& flow, transport::AcceptedHead&& head)
    : flow_(flow),
      request_(flow.runner(), std::move(head.owner), std::move(head.database_key),
               std::move(head.sha256)) {}

void UploadBodySink::start(Resume ready, Cancellation cancelled) {
  request_.start(resumption(std::move(ready)), std::move(cancelled));
}

void UploadBodySink::write(std::string_view piece, Resume resume) {
  request_.write(piece, resumption(std::move(resume)));
}

// The callback captures the flow, not the sink, so it does not depend on the sink's lifetime.
void UploadBodySink::finish(Done done, Cancellation cancelled) {
  request_.finish(
      [&flow = flow_, done = std::move(done)](std::exception_ptr failure) mutable {
        Answer empty = Json::object();
        done(flow.answer(failure, empty));
      },
      std::move(cancelled));
}

// No failure resumes with nullopt, telling the session to go on; a failure resumes with the
// response to send instead.
database::UploadRequest::Report UploadBodySink::resumption(Resume resume) {
  return [&flow = flow_, resume = std::move(resume)](std::exception_ptr failure) mutable {
    if (!failure) return resume(std::nullopt);
    resume(flow.failure_answer(failure));
  };
}

}  // namespace quarn::api
