#include "api/respond.hpp"

#include <fmt/format.h>

#include "log.hpp"

namespace quarn::api {

namespace {

spdlog::logger& logger() {
  return log::of<"quarn::http_api">();
}

}  // namespace

Response respond_with_result(const Json& value) {
  Response response;
  try {
    response.body = value.dump();
  } catch (const Json::exception&) {
    return Response{.status = 500};
  }
  response.status = 200;
  response.content_type = "application/json";
  return response;
}

Response respond_with_result(JsonText&& value) {
  if (!value.writable) return Response{.status = 500};
  return Response{.status = 200, .content_type = "application/json", .body = std::move(value.text)};
}

Response respond_with_result(std::shared_ptr<StreamedBody>&& content) {
  std::string content_type(content->content_type());
  return Response{
      .status = 200, .content_type = std::move(content_type), .stream = std::move(content)};
}

Response respond_with_result(const Error& error, transport::FailureForm form) {
  if (logger().should_log(spdlog::level::info)) {
    logger().info("Returning HTTP failure {:03} {}: {}", error.status, reason_phrase(error.status),
                  error.msg);
  }
  if (form == transport::FailureForm::Json) return transport::json_failure(error);
  return Response{.status = error.status,
                  .content_type = "text/plain; charset=utf-8",
                  .body = fmt::format("Failure: {}", error.msg)};
}

}  // namespace quarn::api
