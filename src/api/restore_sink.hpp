// The restore route's body: a backup archive, streamed into a restore of an owner without a
// database (RestoreRequest), the key coming with the head (Authorization: Bearer <key>).
//
// Thread-safety: one sink per request, driven by its session one call at a time; its callbacks
// run on pool threads.
#pragma once

#include "api/request_flow.hpp"
#include "database/restore_request.hpp"
#include "transport/chain.hpp"

namespace quarn::api {

class RestoreBodySink final : public BodySink {
 public:
  // `flow` must outlive the sink and its callbacks (the flow stops its pools first).
  RestoreBodySink(RequestFlow& flow, transport::AcceptedHead&& head);

  void start(Resume ready, Cancellation cancelled) override;
  void write(std::string_view piece, Resume resume) override;
  void finish(Done done, Cancellation cancelled) override;

 private:
  database::RestoreRequest::Report resumption(Resume resume);

  RequestFlow& flow_;
  database::RestoreRequest request_;
};

}  // namespace quarn::api
