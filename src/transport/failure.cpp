/*
 * Picks the form of a failure from the Accept header and builds the answer in it. Both forms carry
 * the error's own status, and failure_answer() logs before it chooses between them; json_failure()
 * called directly logs nothing.
 */
#include "transport/failure.hpp"

#include <fmt/format.h>

#include <string_view>

#include "json.hpp"
#include "log.hpp"
#include "transport/request_head.hpp"

namespace quarn::transport {

namespace {

spdlog::logger& logger() {
  return log::of<"quarn::http_api">();
}

}  // namespace

FailureForm failure_form(const std::optional<std::string>& accept) {
  if (!accept) return FailureForm::Text;
  // Takes one comma-separated range per turn, and the first JSON one decides. For "text/html,
  // application/json" the first turn tests "text/html", the second " application/json" with its
  // leading space. Without a comma, substr() takes all that is left, so an empty header still gets
  // one test.
  std::string_view ranges = *accept;
  while (true) {
    const auto comma = ranges.find(',');
    if (is_json_media_type(ranges.substr(0, comma))) return FailureForm::Json;
    if (comma == std::string_view::npos) return FailureForm::Text;
    ranges.remove_prefix(comma + 1);
  }
}

Response json_failure(const Error& error) {
  Json fields{{"code", error.code_name()}, {"status", error.status}, {"message", error.msg}};
  if (error.detail) fields["detail"] = *error.detail;
  // A message may quote what the client sent, which need not be UTF-8: such bytes are replaced
  // rather than cost the client its answer.
  return Response{.status = error.status,
                  .content_type = "application/json",
                  .body = Json{{"error", std::move(fields)}}.dump(-1, ' ', false,
                                                                  Json::error_handler_t::replace)};
}

Response failure_answer(const Error& error, FailureForm form) {
  if (logger().should_log(spdlog::level::info)) {
    logger().info("Returning HTTP failure {:03} {}: {}", error.status, reason_phrase(error.status),
                  error.msg);
  }
  if (form == FailureForm::Json) return json_failure(error);
  return Response{.status = error.status,
                  .content_type = "text/plain; charset=utf-8",
                  .body = fmt::format("Failure: {}", error.msg)};
}

}  // namespace quarn::transport
