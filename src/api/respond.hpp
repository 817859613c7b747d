// respond_with_result: how a handler's outcome becomes the HTTP answer.
//
//   a JSON value  -> 200, application/json, the value as compact JSON (or the text already
//                    written as such)
//   bytes         -> 200, application/octet-stream, the bytes as they are (or streamed, with
//                    the media type the stream names)
//   an Error      -> its status, text/plain; charset=utf-8, "Failure: " + msg, logged at info;
//                    as JSON when the client asked for its failures so (transport/failure.hpp)
//
// A value that cannot be written as JSON (a text that is not valid UTF-8) is answered 500 with
// an empty body and no log line: the client must not get half a document, and the value may
// hold anything the client sent.
//
// The route adds its response header set afterwards; nothing here knows about routes.
//
// Thread-safety: stateless; callable from any number of workers at once.
#pragma once

#include <memory>
#include <string>

#include "error.hpp"
#include "requests.hpp"
#include "transport/failure.hpp"
#include "transport/messages.hpp"

namespace quarn::api {

using transport::Response;
using transport::StreamedBody;

Response respond_with_result(const Json& value);
// The same for a value already written as text: its text moves into the answer.
Response respond_with_result(JsonText&& value);
// The same for content streamed while it is sent (a stored file).
Response respond_with_result(std::shared_ptr<StreamedBody>&& content);
Response respond_with_result(const Error& error, transport::FailureForm form);

}  // namespace quarn::api
