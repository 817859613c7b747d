/*
 * Turns the request's Origin and the two options into one value, the origin to name, from which
 * both the headers of ordinary answers and the pre-flight answer follow. That value is a listed
 * origin, "*" or nothing, and credentials are offered only when it is not "*".
 */
#include "transport/cross_origin.hpp"

#include <algorithm>

namespace quarn::transport {

namespace {

constexpr std::string_view kAnyOrigin = "*";

bool is_listed(const CliOptions& options, const std::string& origin) {
  return std::ranges::find(options.allowed_origins, origin) != options.allowed_origins.end();
}

}  // namespace

std::optional<std::string> allowed_origin(const CliOptions& options,
                                          const std::optional<std::string>& origin) {
  // Tested before the "*" case, or a listed origin would lose its credentials under
  // --insecure-http-headers.
  if (origin && is_listed(options, *origin)) return *origin;
  if (options.insecure_http_headers) return std::string(kAnyOrigin);
  return std::nullopt;
}

void add_cross_origin_headers(Response& response, const std::optional<std::string>& allowed) {
  if (!allowed) return;
  response.headers.emplace_back("Access-Control-Allow-Origin", *allowed);
  // "*" is the same for every origin, so the answer needs no Vary here.
  if (*allowed == kAnyOrigin) return;
  response.headers.emplace_back("Access-Control-Allow-Credentials", "true");
  response.headers.emplace_back("Vary", "Origin");
}

Response preflight_answer(const CliOptions& options, const std::string& origin) {
  const std::optional<std::string> allowed = allowed_origin(options, origin);
  if (!allowed) return Response{.status = 405};
  Response answer{.status = 200,
                  .headers = {
                      {"access-control-allow-methods", "GET, POST"},
                      {"access-control-allow-headers",
                       "Origin, X-Requested-With, Content-Type, Accept, Authorization"},
                      {"access-control-max-age", "300"},
                      {"access-control-allow-origin", *allowed},
                      {"vary", "origin"},
                  }};
  if (*allowed != kAnyOrigin) {
    answer.headers.emplace_back("access-control-allow-credentials", "true");
  }
  return answer;
}

}  // namespace quarn::transport
