// The connection handling of the real server: bodies streamed past the HTTP library's usual
// limits, answers given before a body the server does not want, keep-alive and pipelining.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>

#include "support/server.hpp"

namespace quarn::test {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

HttpResponse post_raw(const std::string& url, std::string body, std::vector<std::string> headers,
                      HttpVersion version) {
  HttpRequest request;
  request.url = url;
  request.body = std::move(body);
  request.headers = std::move(headers);
  request.version = version;
  return send(request);
}

// 3 MiB reaches the upload route's handler (which then finds that it does not match the digest),
// over every transport: nothing on the way cuts a body at a megabyte.
TEST(Transport, LargeBodiesReachTheRoute) {
  const std::string kDigest(64, '0');
  TempDir tls_dir;
  write_test_certificate(tls_dir.path(), "pkcs8");
  Server plain = Server::start({"--non-tls"});
  Server tls = Server::start({}, {}, tls_dir.path());
  std::string body(3 * 1024 * 1024, 'x');
  for (const Server* server : {&plain, &tls}) {
    for (HttpVersion version : {HttpVersion::Http1, HttpVersion::Http2}) {
      SCOPED_TRACE(server->base_url() + (version == HttpVersion::Http2 ? " h2" : " h1"));
      HttpResponse response =
          post_raw(server->base_url() + "/v3/0a/upload_file/" + kTestKey + "/" + kDigest, body,
                   {"Content-Type: application/octet-stream"}, version);
      EXPECT_EQ(response.error, "");
      EXPECT_EQ(response.status, 400);
      EXPECT_THAT(response.body, StartsWith("Failure: Expected file sha256 hash differs"));
    }
  }
}

// Refused on the head while the client still has body to send: the client gets the answer, on
// HTTP/2 too, where the stream is left for the client to end.
TEST(Transport, AnswersBeforeAnUnwantedBody) {
  Server server = Server::start({"--non-tls"});
  std::string envelope_text = envelope("x").dump();
  std::string big(1024 * 1024, 'x');
  struct Case {
    const char* name;
    const char* path;
    const std::string& body;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {"wrong Content-Type", "/v3/x/get_item", envelope_text, {"Content-Type: text/plain"}},
      {"empty owner", "/v3//get_item", envelope_text, {}},
      {"a megabyte to a path of no route", "/v3/x/upload_file", big, {}},
  };
  for (HttpVersion version : {HttpVersion::Http1, HttpVersion::Http2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (version == HttpVersion::Http2 ? " h2" : " h1"));
      HttpResponse response = post_raw(server.base_url() + c.path, c.body, c.headers, version);
      EXPECT_EQ(response.error, "");
      EXPECT_EQ(response.status, 404);
      EXPECT_EQ(response.body, "Endpoint not found");
    }
  }
  // The server is still fine afterwards.
  EXPECT_EQ(post_raw(server.base_url() + "/version", "", {}, HttpVersion::Http2).status, 404);
}

TEST(Transport, PipelinedRequestsAreAnsweredInOrderUntilABodyIsLeftUnread) {
  Server server = Server::start({"--non-tls"});
  RawConnection connection(server.port());
  connection.send(
      "GET /version HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /v3/x/get_item HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\n\r\nnot json"
      "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /version HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbody"
      "GET /version HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string answers = connection.read_all(5);
  // /version, two not-found answers on the kept connection, then the refused POST /version whose
  // body was not read ends the connection: the last request is never answered.
  auto count = [&answers](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = answers.find(text); at != std::string::npos;
         at = answers.find(text, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_THAT(answers, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(count("HTTP/1.1 "), 4u) << answers;
  EXPECT_EQ(count("Endpoint not found"), 3u);
  EXPECT_EQ(count("Connection: close"), 1u);
  EXPECT_GT(answers.find("Connection: close"), answers.rfind("HTTP/1.1 404"));
  EXPECT_THAT(answers, EndsWith("Endpoint not found"));
}

// A client that stops sending loses its connection, at every step: nothing after connecting (on
// plain HTTP and before a TLS handshake), a head begun and not finished, a body cut short, an
// idle keep-alive connection, an idle HTTP/2 connection. A connection that keeps up is not cut.
TEST(Transport, ClientsThatStopSendingLoseTheirConnection) {
  const std::vector<std::string> deadlines = {
      "--handshake-seconds", "1", "--head-seconds",       "1",
      "--body-seconds",      "1", "--keep-alive-seconds", "1"};
  std::vector<std::string> plain_args = {"--non-tls"};
  plain_args.insert(plain_args.end(), deadlines.begin(), deadlines.end());
  Server plain = Server::start(plain_args);
  TempDir tls_dir;
  write_test_certificate(tls_dir.path(), "pkcs8");
  Server tls = Server::start(deadlines, {}, tls_dir.path());

  const std::string version = "GET /version HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    const char* name;
    const Server& server;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"nothing sent", plain, ""},
      {"no TLS handshake", tls, ""},
      {"half a head", plain, "GET /version HTTP/1.1\r\nHo"},
      {"a body cut short", plain,
       "POST /v3/0102/get_item HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n{\"auth\""},
      {"idle after an answer", plain, version},
      {"half an HTTP/2 preface", plain, "PRI * HTTP/2.0\r\n"},
      {"idle HTTP/2 connection", plain,
       std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(c.server.port());
    if (!c.sent.empty()) {
      ASSERT_TRUE(connection.send(c.sent));
    }
    EXPECT_TRUE(connection.closed_within(10));
  }

  // Requests one after another, each within the deadlines, keep the connection.
  RawConnection steady(plain.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(steady.send(version));
    EXPECT_FALSE(steady.closed_within(0.5));
  }
  const std::string answers = steady.read_all(0);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), '}'), 3) << answers;
}

// At the cap a new connection waits, unanswered, until an open one closes.
TEST(Transport, ConnectionsBeyondTheCapWaitForOneToClose) {
  Server server = Server::start({"--non-tls", "--max-connections", "2"});
  auto first = std::make_unique<RawConnection>(server.port());
  RawConnection second(server.port());
  const std::string version = "GET /version HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_TRUE(first->send(version));
  ASSERT_THAT(first->read_until("}", 5), StartsWith("HTTP/1.1 200"));

  RawConnection third(server.port());
  ASSERT_TRUE(third.send(version));
  EXPECT_EQ(third.read_until("}", 1), "") << "a third connection was served";
  first.reset();
  EXPECT_THAT(third.read_until("}", 5), StartsWith("HTTP/1.1 200"));
}

// Database work runs beside the network threads, not on them: with a single network thread, a
// bulk of many items still leaves GET /version on another connection answered while it runs.
TEST(Transport, ALongRequestHoldsUpNoOtherConnection) {
  Server server = Server::start({"--non-tls"}, {{"QUARN_WORKER_THREADS", "1"}});
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < 40000; ++i) {
    items.push_back({{"type", "Person"}});
  }
  const nlohmann::json request = {
      {"auth", {{"type", "ClientAuth"}, {"databaseKey", kTestKey}}},
      {"payload", {{"createItems", items}}},
  };
  auto bulk = std::async(std::launch::async,
                         [&] { return post(server, "/v3/0102/bulk", request.dump()).status; });
  ASSERT_TRUE(server.wait_for_log("Performing bulk action with 40000 new items", 30));
  HttpRequest version;
  version.method = "GET";
  version.url = server.base_url() + "/version";
  EXPECT_EQ(send(version).status, 200);
  EXPECT_EQ(bulk.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the bulk was over before /version was answered";
  EXPECT_EQ(bulk.get(), 200);
}

}  // namespace
}  // namespace quarn::test
