// Which web pages may read the server's answers: the headers of cross-origin requests.
//
// A browser lets a page of another origin read an answer only when the answer names that origin
// (or "*") in Access-Control-Allow-Origin. Two options say which origins may:
//   --allowed-origins a,b     each listed origin, named back to it (with "Vary: Origin", since the
//                             answer then depends on the request's Origin) and with credentials
//   --insecure-http-headers   any origin: "*" on every answer of the routes, without credentials
//                             (a browser refuses "*" together with credentials)
// A listed origin is named back even with --insecure-http-headers. The pre-flight (OPTIONS with
// an Origin) is answered for an origin that may read, with the methods the routes serve; any
// other pre-flight is refused with 405.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>

#include "command_line_interface.hpp"
#include "transport/messages.hpp"

namespace quarn::transport {

// The Access-Control-Allow-Origin of an answer to a request from `origin` (its Origin header),
// or nothing when no header is due.
std::optional<std::string> allowed_origin(const CliOptions& options,
                                          const std::optional<std::string>& origin);

// Adds the headers due for `allowed` (allowed_origin's value) to a route's answer.
void add_cross_origin_headers(Response& response, const std::optional<std::string>& allowed);

// The answer to a pre-flight request from `origin`.
Response preflight_answer(const CliOptions& options, const std::string& origin);

}  // namespace quarn::transport
