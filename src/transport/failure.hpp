// How a failed request is answered when its client asked for failures it can read by machine.
//
// A request whose head says "Accept: application/json" gets its failures as
//   {"error": {"code": "<ErrorCode's name>", "status": N, "message": "<the text>",
//              "detail": "<where the body went wrong>"}}
// with the status a failure of that class always has and "detail" only when there is one. Every
// other request gets the text the failure has always had: the form is the client's choice, so
// that an answer given before this form existed never changes.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>

#include "error.hpp"
#include "transport/messages.hpp"

namespace quarn::transport {

enum class FailureForm { Text, Json };

// Json when one of the media ranges the Accept header lists is application/json (in any case,
// with any parameters); Text otherwise, "*/*" included.
FailureForm failure_form(const std::optional<std::string>& accept);

// The failure as that JSON document, with its class's status.
Response json_failure(const Error& error);

// The failure answered in `form`: the JSON document, or its status with the text
// "Failure: <message>" (text/plain; charset=utf-8). Logged at info level as "Returning HTTP
// failure <status> <reason>: <message>", as every failure an Error answers.
Response failure_answer(const Error& error, FailureForm form);

}  // namespace quarn::transport
