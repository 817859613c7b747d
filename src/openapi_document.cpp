#include "openapi_document.hpp"

namespace quarn {

namespace {
// kOpenApiJson, written by the build from docs/openapi.yaml.
#include "openapi_json.inc"
}  // namespace

std::string_view openapi_json() {
  return kOpenApiJson;
}

}  // namespace quarn
