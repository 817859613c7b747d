// The upload route's body: raw file content, refused on its head when the database already
// decides the outcome there, and otherwise streamed into the file store (UploadRequest).
//
// Thread-safety: one sink per request, driven by its session one call at a time; its callbacks
// run on pool threads or within the call that was given them.
#pragma once

#include "api/request_flow.hpp"
#include "database/upload_request.hpp"
#include "transport/chain.hpp"

namespace quarn::api {

class UploadBodySink final : public BodySink {
 public:
  // `flow` must outlive the sink and its callbacks (the flow stops its pools first).
  UploadBodySink(RequestFlow& flow, transport::AcceptedHead&& head);

  void start(Resume ready, Cancellation cancelled) override;
  void write(std::string_view piece, Resume resume) override;
  void finish(Done done, Cancellation cancelled) override;

 private:
  database::UploadRequest::Report resumption(Resume resume);

  RequestFlow& flow_;
  database::UploadRequest request_;
};

}  // namespace quarn::api
