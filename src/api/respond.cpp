/*
 * Builds the HTTP response for each kind of outcome, one overload per kind, so that
 * RequestFlow::answer() can pick by type alone.
 */
#include "api/respond.hpp"

namespace quarn::api {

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
  // Copied before `content` moves into the response, which leaves the pointer null.
  std::string content_type(content->content_type());
  return Response{
      .status = 200, .content_type = std::move(content_type), .stream = std::move(content)};
}

Response respond_with_result(const Error& error, transport::FailureForm form) {
  return transport::failure_answer(error, form);
}

}  // namespace quarn::api
