// The memory for request bodies: a JSON body takes its announced length of --max-body-memory
// before it is read; one that finds no room waits unread and is answered 503 with Retry-After
// once the head deadline has passed; the bodies of owners the server does not admit share a
// budget of their own and never hold up an admitted owner's.
//
// Whether a body has its share is read off "100 Continue": the server asks for a body only once
// it has room for it.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/server.hpp"
#include "support/text.hpp"

namespace quarn::test {
namespace {

using ::testing::HasSubstr;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr const char* kContinue = "100 Continue";

std::string head_of(const std::string& owner, std::size_t length) {
  return fmt::format(
      "POST /v3/{}/create_item HTTP/1.1\r\nHost: quarn\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nExpect: 100-continue\r\n\r\n",
      owner, length);
}

// A connection that sent the head of a body of `length` bytes and has been told to send it.
std::unique_ptr<RawConnection> holding(const Server& server, const std::string& owner,
                                       std::size_t length) {
  auto connection = std::make_unique<RawConnection>(server.port());
  EXPECT_TRUE(connection->send(head_of(owner, length)));
  EXPECT_THAT(connection->read_until(kContinue, 30), HasSubstr(kContinue));
  return connection;
}

void expect_busy(const std::string& answer) {
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 503 "));
  EXPECT_THAT(answer, HasSubstr("Retry-After: 1\r\n"));
  EXPECT_THAT(answer, HasSubstr("Failure: Too many request bodies in memory"));
}

TEST(BodyMemory, ABodyWaitsForRoomAndIsRefusedAfterTheHeadDeadline) {
  Server server = Server::start(
      {"--non-tls", "--max-body-memory", std::to_string(10 * kMiB), "--head-seconds", "2"});
  auto first = holding(server, "b0d1", 5 * kMiB);
  auto second = holding(server, "b0d1", 5 * kMiB);

  // Over either transport the request is answered once its wait is over, not before.
  const std::string body = envelope({{"type", "Note"}}).dump();
  for (const HttpVersion version : {HttpVersion::Http1, HttpVersion::Http2}) {
    HttpRequest request;
    request.url = server.base_url() + "/v3/b0d1/create_item";
    request.body = body;
    request.version = version;
    const HttpResponse refused = send(request);
    EXPECT_EQ(refused.status, 503) << refused.error;
    EXPECT_EQ(refused.body, "Failure: Too many request bodies in memory");
    EXPECT_EQ(refused.headers.count("retry-after") ? refused.headers.at("retry-after") : "", "1");
  }
  EXPECT_TRUE(server.wait_for_log(
      "Returning HTTP failure 503 Service Unavailable: Too many request bodies in memory"));

  // Memory given back lets the next body in: a connection that goes away gives back its share.
  RawConnection waiting(server.port());
  ASSERT_TRUE(waiting.send(head_of("b0d1", body.size())));
  first.reset();
  ASSERT_THAT(waiting.read_until(kContinue, 30), HasSubstr(kContinue));
  ASSERT_TRUE(waiting.send(body));
  EXPECT_THAT(waiting.read_until("\"", 30), HasSubstr("HTTP/1.1 200 OK"));
}

TEST(BodyMemory, UnadmittedOwnersShareABudgetOfTheirOwn) {
  const std::string admitted = "a1";
  Server server = Server::start({"--non-tls", "--head-seconds", "2"},
                                {{"QUARN_OWNER_HASHES", sha256(std::string(1, '\xa1'))}});
  // 16 MiB for the owners that are not admitted: three bodies of 5 MiB take it.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) held.push_back(holding(server, "bad0", 5 * kMiB));
  RawConnection waiting(server.port());
  ASSERT_TRUE(waiting.send(head_of("bad0", 5 * kMiB)));

  // An admitted owner's request does not wait behind them.
  const HttpResponse created =
      post(server, "/v3/" + admitted + "/create_item", envelope({{"type", "Note"}}).dump());
  EXPECT_EQ(created.status, 200) << created.body;
  expect_busy(waiting.read_all(30));

  // With room, an unadmitted owner's request gets the answers it always got.
  held.clear();
  const std::string body = envelope({{"type", "Note"}}).dump();
  expect_failure(post(server, "/v3/bad0/create_item", body), 403, "Unexpected owner");
  const HttpResponse undecoded = post(server, "/v3/bad0/create_item", "{");
  EXPECT_EQ(undecoded.status, 404);
  EXPECT_EQ(undecoded.body, "Endpoint not found");
}

}  // namespace
}  // namespace quarn::test
