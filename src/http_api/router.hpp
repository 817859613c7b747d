// The route chain: which request reaches which handler, decided in two steps so that limits
// apply before any body byte is read.
//
// on_head() sees the method, path and headers only. It either answers at once (GET /version, the
// shared-server barrier, the pre-flight answer, the catch-all 404, a missing or too large
// Content-Length) or hands back a BodySink for the one data route whose head conditions hold.
// The session then feeds the body to the sink in pieces, exactly Content-Length bytes, and calls
// finish(), which decodes and runs the handler synchronously on the calling thread; a body that
// does not decode continues down the chain (to the barrier, then the catch-all 404).
//
// Both HTTP/1.1 and HTTP/2 sessions drive the same Router; nothing here knows the transport.
//
// Thread-safety: a Router is built once before the server binds and is shared read-only by all
// sessions; a BodySink belongs to one request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_line_interface.hpp"
#include "http_endpoints.hpp"

namespace quarn::http_api {

struct RequestHead {
  std::string method;  // "GET", "POST", ...
  std::string target;  // the request target as sent: path, optionally "?query"
  std::optional<std::string> content_length;
  std::optional<std::string> content_type;
  std::optional<std::string> origin;
};

struct Response {
  unsigned status = 200;
  std::optional<std::string> content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class BodySink {
 public:
  virtual ~BodySink() = default;
  // The body in order; the pieces add up to the declared Content-Length.
  virtual void write(std::string_view piece) = 0;
  // Runs the handler on the calling thread and produces the answer.
  virtual Response finish() = 0;
};

struct HeadDecision {
  std::optional<Response> answer;  // set: answer now, the body is not wanted
  std::unique_ptr<BodySink> sink;  // set: read exactly `content_length` bytes into it
  std::uint64_t content_length = 0;
};

class Router {
 public:
  explicit Router(const CliOptions& options);
  ~Router();

  HeadDecision on_head(const RequestHead& head) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quarn::http_api
