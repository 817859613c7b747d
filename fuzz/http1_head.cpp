// Bytes from an HTTP/1.1 client, parsed as the session parses them (the same parser and limits)
// up to each route decision: every request head is shown to the Router, a body it asks for is
// read through the parser in pieces, and pipelined requests follow while the connection would be
// kept. A body read is exactly the length the route was given; a head is either answered at once
// or given a sink.

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzzed_router.hpp"
#include "transport/request_head.hpp"
#include "transport/router.hpp"

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using quarn::transport::Router;

// Pipelined requests a run follows; the input runs out long before on anything but empty heads.
constexpr int kMaxRequests = 64;

const Router& router() {
  return quarn::fuzz::fuzzed_router();
}

// One step of the parser on `input` from `at`: false when the connection would end there (a
// malformed request, or the input ends before what the parser waits for).
bool put(quarn::transport::RequestParser& parser, std::string_view input, std::size_t& at) {
  boost::system::error_code ec;
  const std::size_t used = parser.put(net::buffer(input.data() + at, input.size() - at), ec);
  at += used;
  if (ec == http::error::need_buffer) ec = {};
  return !ec && used > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static std::array<char, 64 * 1024> piece;
  std::size_t at = 0;
  for (int request = 0; request < kMaxRequests && at < input.size(); ++request) {
    quarn::transport::RequestParser parser;
    parser.body_limit(boost::none);  // as the session: the Router bounds every body it wants
    while (!parser.is_header_done()) {
      if (!put(parser, input, at)) return 0;
    }
    auto& message = parser.get();
    quarn::transport::RequestHead head = quarn::transport::request_head_from(message);
    quarn::transport::HeadDecision decision = router().on_head(head);
    quarn::transport::wipe_target(head);
    const std::string_view target = message.target();
    quarn::wipe(const_cast<char*>(target.data()), target.size());
    if (decision.answer.has_value() == (decision.sink != nullptr)) std::abort();
    if (decision.answer) {
      if (!parser.is_done() || !message.keep_alive()) return 0;
      continue;
    }

    std::uint64_t body = 0;
    while (!parser.is_done()) {
      message.body().data = piece.data();
      message.body().size = piece.size();
      message.body().more = true;
      if (!put(parser, input, at)) return 0;
      body += piece.size() - message.body().size;
      if (body > decision.content_length) std::abort();
    }
    if (body != decision.content_length) std::abort();
    if (!message.keep_alive()) return 0;
  }
  return 0;
}
