// The body of a raw route, streamed into its request: an upload's file content
// (database::UploadRequest) or a restore's archive (database::RestoreRequest). The request
// refuses at the head what the head decides, takes the pieces one at a time (the next one comes
// only once it has taken this one) and answers {} or its failure once the last has come.
//
// Request: constructed from the runner and the head's parts; start(report, cancelled),
// write(piece, report) and finish(report, cancelled), each report run once with null or what
// the request failed with.
//
// Thread-safety: one sink per request, driven by its session one call at a time; its callbacks
// run on pool threads or within the call that was given them.
#pragma once

#include <exception>
#include <string_view>
#include <utility>

#include "api/request_flow.hpp"
#include "transport/chain.hpp"

namespace quarn::api {

template <class Request>
class RawBodySink final : public BodySink {
 public:
  // `flow` must outlive the sink and its callbacks (the flow stops its pools first). The
  // answer is written in `form`.
  template <class... HeadParts>
  RawBodySink(RequestFlow& flow, AnswerForm form, HeadParts&&... parts)
      : flow_(flow),
        form_(std::move(form)),
        request_(flow.runner(), std::forward<HeadParts>(parts)...) {}

  void start(Resume ready, Cancellation cancelled) override {
    request_.start(resumption(std::move(ready)), std::move(cancelled));
  }

  void write(std::string_view piece, Resume resume) override {
    request_.write(piece, resumption(std::move(resume)));
  }

  void finish(Done done, Cancellation cancelled) override {
    request_.finish(
        [&flow = flow_, form = form_, done = std::move(done)](std::exception_ptr failure) mutable {
          Answer empty = Json::object();
          done(flow.answer(failure, empty, form));
        },
        std::move(cancelled));
  }

 private:
  typename Request::Report resumption(Resume resume) {
    return [&flow = flow_, form = form_,
            resume = std::move(resume)](std::exception_ptr failure) mutable {
      if (!failure) return resume(std::nullopt);
      resume(flow.failure_answer(failure, form));
    };
  }

  RequestFlow& flow_;
  const AnswerForm form_;
  Request request_;
};

}  // namespace quarn::api
