// The transport's view of a request, the same over HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <string>
#include <utility>
#include <vector>

#include "transport/request_head.hpp"

namespace quarn::transport {
namespace {

// The Router must see one request the same way over either transport: a repeated header is read
// as its first occurrence (a later Content-Length must not change the body the route gets), and
// headers the chain does not read play no part.
TEST(RequestHeadOfTransports, BothReadTheSameHead) {
  namespace http = boost::beast::http;
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"content-type", "application/json"},
      {"content-length", "5"},
      {"origin", "https://a.example"},
      {"content-type", "text/plain"},
      {"content-length", "500"},
      {"accept", "*/*"},
  };
  http::request_header<RequestFields> request;
  request.method(http::verb::post);
  request.target("/v3/x/search?a=b");
  for (const auto& [name, value] : headers) request.insert(name, value);
  RequestHead http1 = request_head_from(request);

  RequestHead http2;
  add_request_header(http2, ":method", "POST");
  add_request_header(http2, ":scheme", "https");
  add_request_header(http2, ":path", "/v3/x/search?a=b");
  for (const auto& [name, value] : headers) add_request_header(http2, name, value);

  for (const RequestHead& head : {http1, http2}) {
    EXPECT_EQ(head.method, "POST");
    EXPECT_EQ(head.target, "/v3/x/search?a=b");
    EXPECT_EQ(head.content_type, "application/json");
    EXPECT_EQ(head.content_length, "5");
    EXPECT_EQ(head.origin, "https://a.example");
  }

  http::request_header<RequestFields> bare;
  bare.method(http::verb::get);
  bare.target("/version");
  const RequestHead head = request_head_from(bare);
  EXPECT_EQ(head.method, "GET");
  EXPECT_FALSE(head.content_length || head.content_type || head.origin);
}

}  // namespace
}  // namespace quarn::transport
