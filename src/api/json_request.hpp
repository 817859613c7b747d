// A JSON route's request once its body has decoded: what the request flow, the shared reads of
// changes and the streams of changes hold of it from its submission to its answer.
//
// Thread-safety: one request is used by one step at a time (a run, a wait, a read), each
// handing it to the next.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "api/routes.hpp"
#include "database/endpoints.hpp"
#include "secret_buffer.hpp"
#include "transport/messages.hpp"

namespace quarn::api {

using database::ChangePageAnswer;
using transport::AnswerForm;
using transport::BodySink;
using transport::Cancellation;

// The read of an owner's changes after a page, and its name (ChangePageAnswer).
struct NextRead {
  decltype(ChangePageAnswer::read_on) read_on;
  std::string name;
};

// A JSON request whose body has decoded, from its submission to its answer, and for a stream of
// changes until the stream ends. A request that reads changes again (a long poll woken, a
// stream's next events) runs its last page's `read_on`, with the credential of its body decoded
// afresh, or shares the same read of another request (SharedReads).
struct JsonRequest {
  std::string owner;
  const Route& route;
  SecretBuffer body;                    // holds the database key or a plugin credential
  transport::BodyMemory::Claim memory;  // the body's share of the memory for bodies
  BodySink::Done done;
  Cancellation cancelled;
  AnswerForm answer_form;
  std::string client;  // transport/client_address.hpp
  // Once it has waited: when the wait ends, and the page it answers then.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  JsonText last_page;
  NextRead next_read;
};

}  // namespace quarn::api
