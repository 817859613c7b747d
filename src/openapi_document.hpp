// The API document: docs/openapi.yaml, the OpenAPI 3.1 description of every route, as the server
// serves it at GET /openapi.json.
//
// The build converts the YAML to compact JSON (scripts/openapi-to-source) and compiles the text
// in, so that a server always serves the document of its own build and reads no file for it. The
// tests keep the document true: its paths are the route table's, and every answer of a tour of
// the routes matches it.
//
// Thread-safety: the text is constant data.
#pragma once

#include <string_view>

namespace quarn {

// The document as JSON text, ASCII only.
std::string_view openapi_json();

}  // namespace quarn
