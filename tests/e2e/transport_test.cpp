// The connection handling of the real server: bodies streamed past the HTTP library's usual
// limits, answers given before a body the server does not want, keep-alive and pipelining, the
// interim answer to a client that waits to be told to continue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "support/server.hpp"
#include "support/text.hpp"
#include "support/tls_client.hpp"

namespace quarn::test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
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
      {"wrong Content-Type", "/v3/0a/get_item", envelope_text, {"Content-Type: text/plain"}},
      {"empty owner", "/v3//get_item", envelope_text, {}},
      {"a megabyte to a path of no route", "/v3/0a/upload_file", big, {}},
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
      "POST /v3/0a/get_item HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\n\r\nnot json"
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

// A client that waits to be told to continue hears so only when its body is wanted; one refused
// at its head gets the answer instead, and the connection ends as for any body left unread.
TEST(Transport, ClientsAreToldToContinueOnlyWhenTheirBodyIsWanted) {
  Server server = Server::start({"--non-tls"});
  const std::string expect = "Host: a\r\nExpect: 100-continue\r\nContent-Length: 8\r\n\r\n";

  RawConnection wanted(server.port());
  ASSERT_TRUE(wanted.send("POST /v3/0a/get_item HTTP/1.1\r\n" + expect));
  EXPECT_EQ(wanted.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(wanted.send("not json"));
  const std::string answer = wanted.read_until("Endpoint not found");
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 "));
  EXPECT_FALSE(wanted.closed_within(0.5));

  RawConnection refused(server.port());
  ASSERT_TRUE(refused.send("POST /version HTTP/1.1\r\n" + expect));
  const std::string refusal = refused.read_all();
  EXPECT_THAT(refusal, StartsWith("HTTP/1.1 404 "));
  EXPECT_THAT(refusal, HasSubstr("Connection: close"));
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

// What one connection of the test below sends: requests of every kind (a read, a write, a
// search, an upload, a download), in pieces of random size that become one TLS record each, so
// that records end in the middle of frames and requests.
struct Traffic {
  std::string owner;
  std::string item_id;
  std::string file_digest;  // a stored file of 2 MiB
  std::string upload;       // a body whose digest no item declares: refused after all of it

  std::vector<std::pair<std::string, std::string>> requests(std::mt19937& random) const {
    const std::string base = "/v3/" + owner + "/";
    const std::pair<std::string, std::string> kinds[] = {
        {base + "get_item", envelope(item_id).dump()},
        {base + "create_item", envelope({{"type", "Person"}}).dump()},
        {base + "search", envelope({{"type", "Person"}}).dump()},
        {base + "get_file", envelope({{"sha256", file_digest}}).dump()},
        {base + "upload_file/" + kTestKey + "/" + sha256(upload), upload},
    };
    std::vector<std::pair<std::string, std::string>> chosen;
    const int count = std::uniform_int_distribution<int>(1, 6)(random);
    for (int i = 0; i < count; ++i) {
      chosen.push_back(kinds[std::uniform_int_distribution<int>(0, std::size(kinds) - 1)(random)]);
    }
    return chosen;
  }

  std::string http2(std::mt19937& random) const {
    std::string bytes = http2_preface();
    std::uint32_t stream_id = 1;
    for (const auto& [path, body] : requests(random)) {
      bytes += http2_headers(stream_id,
                             {{":method", "POST"},
                              {":scheme", "https"},
                              {":authority", "127.0.0.1"},
                              {":path", path},
                              {"content-type", "application/json"},
                              {"content-length", std::to_string(body.size())}},
                             false);
      bytes += http2_data(stream_id, body);
      stream_id += 2;
    }
    return bytes;
  }

  std::string http1(std::mt19937& random) const {
    std::string bytes;
    for (const auto& [path, body] : requests(random)) {
      bytes += "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json" +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    return bytes;
  }
};

// Sends a prefix of `bytes` as TLS records, cut at a record's end, anywhere (most often in the
// middle of a record) or not at all, in two steps with the server's answers under way between
// them, and ends the connection by FIN, reset or close_notify, having read the answers or not.
void send_and_end_at_random(std::uint16_t port, const std::string& alpn, std::string_view bytes,
                            std::mt19937& random) {
  auto pick = [&](std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random);
  };
  TlsClient client(port, alpn);
  std::vector<std::size_t> record_ends;
  while (!bytes.empty()) {
    const std::size_t length = std::min(bytes.size(), pick(1, 20000));
    record_ends.push_back(client.queue(bytes.substr(0, length)));
    bytes.remove_prefix(length);
  }
  std::size_t cut = client.queued();
  switch (pick(0, 2)) {
    case 0:
      cut = record_ends[pick(0, record_ends.size() - 1)];
      break;
    case 1:
      cut = pick(0, client.queued());
      break;
  }
  if (client.send_until(pick(0, cut))) {
    client.drain(static_cast<int>(pick(0, 5)));
    client.send_until(cut);
  }
  if (pick(0, 1) == 0) client.drain(static_cast<int>(pick(0, 20)));
  const TlsClient::Ending endings[] = {TlsClient::Ending::Fin, TlsClient::Ending::Reset,
                                       TlsClient::Ending::CloseNotify};
  client.end(endings[pick(0, 2)]);
}

// Clients that end their TLS connections at any moment, with requests read, run, answered,
// uploaded and downloaded on them, over HTTP/2 and over HTTP/1.1 with pipelining: the server
// keeps serving. (A session that gave its stream away while a read or write on it was still
// under way crashed the server in the TLS library once that operation went on.)
TEST(Transport, ClientsEndingTlsConnectionsAtAnyMomentLeaveTheServerServing) {
  TempDir tls_dir;
  write_test_certificate(tls_dir.path(), "pkcs8");
  Server server = Server::start({}, {{"QUARN_WORKER_THREADS", "2"}}, tls_dir.path());

  Traffic traffic;
  traffic.owner = "c105ed";
  traffic.item_id = create_item(server, traffic.owner, {{"type", "Person"}});
  const std::string file(2 * 1024 * 1024, 'f');
  traffic.file_digest = sha256(file);
  create_item(server, traffic.owner, {{"type", "File"}, {"sha256", traffic.file_digest}});
  HttpRequest upload;
  upload.url = server.base_url() + "/v3/" + traffic.owner + "/upload_file/" + kTestKey + "/" +
               traffic.file_digest;
  upload.body = file;
  ASSERT_EQ(send(upload).status, 200);
  // Within the stream window a client may assume before the server's settings arrive.
  traffic.upload = std::string(60000, 'u');

  constexpr int kThreads = 16;
  constexpr int kConnectionsPerThread = 24;
  for (const char* alpn : {"h2", "http/1.1"}) {
    SCOPED_TRACE(alpn);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 random(t);
        for (int i = 0; i < kConnectionsPerThread; ++i) {
          try {
            const std::string bytes =
                std::string_view(alpn) == "h2" ? traffic.http2(random) : traffic.http1(random);
            send_and_end_at_random(server.port(), alpn, bytes, random);
          } catch (const std::exception&) {
            ++failures;  // the server went away: seen below
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(server.running()) << server.log();
    EXPECT_EQ(failures.load(), 0);
  }
  for (HttpVersion version : {HttpVersion::Http1, HttpVersion::Http2}) {
    const HttpResponse read = post(server, "/v3/" + traffic.owner + "/get_item",
                                   envelope(traffic.item_id).dump(), version);
    EXPECT_EQ(read.status, 200) << read.error << read.body;
  }
}

}  // namespace
}  // namespace quarn::test
