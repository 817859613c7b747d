// The orderly stop of the real server on SIGTERM: what is under way finishes and stays, nothing
// new comes in, what waits for a change answers at once, what is left at the limit is cut, a
// second signal ends the process at once, and the service manager hears of it all.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "support/server.hpp"
#include "support/text.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kOwner = "5700000000000000000000000000000000000000000000000000000000000001";

void ok(const Server& server, const std::string& endpoint, const json& payload) {
  const HttpResponse response = call(server, kOwner, endpoint, payload);
  ASSERT_EQ(response.status, 200) << endpoint << " -> " << response.body;
}

// A request whose head the server has read and whose body it is reading: the client was told to
// continue and has sent the first `sent` bytes of its body.
std::unique_ptr<RawConnection> under_way(const Server& server, const std::string& target,
                                         const std::string& body, std::size_t sent) {
  auto connection = std::make_unique<RawConnection>(server.port());
  EXPECT_TRUE(connection->send(
      fmt::format("POST {} HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: {}\r\n"
                  "Content-Type: application/json\r\n\r\n",
                  target, body.size())));
  EXPECT_EQ(connection->read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_TRUE(connection->send(body.substr(0, sent)));
  return connection;
}

std::string create_item_body() {
  return envelope({{"type", "Note"}}).dump();
}

void stop(const Server& server) {
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  ASSERT_TRUE(server.wait_for_log("Stopping on SIGTERM"));
}

bool refuses_connections(const Server& server) {
  try {
    RawConnection refused(server.port());
  } catch (const std::runtime_error&) {
    return true;
  }
  return false;
}

// An upload sent slowly over HTTP/1.1 and a bulk over HTTP/2 are both under way when the signal
// comes: both are answered, the process ends with status 0 leaving no write-ahead log behind,
// and what they wrote is there after a restart.
TEST(Stopping, RequestsUnderWayFinishAndWhatTheyWroteStays) {
  TempDir dir;
  std::optional<Server> server(
      Server::start({"--non-tls", "--shutdown-seconds", "300"}, {}, dir.path()));
  ok(*server, "create_item",
     {{"type", "ItemPropertySchema"},
      {"itemType", "Note"},
      {"propertyName", "text"},
      {"valueType", "Text"}});
  std::string content(4 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919 >> 8);
  const std::string digest = sha256(content);
  ok(*server, "create_item", {{"type", "File"}, {"sha256", digest}});

  RawConnection upload(server->port());
  ASSERT_TRUE(upload.send(
      fmt::format("POST /v3/{}/upload_file/{}/{} HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                  "Content-Length: {}\r\n\r\n",
                  kOwner, kTestKey, digest, content.size())));
  ASSERT_EQ(upload.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  constexpr std::size_t kPiece = 64 * 1024;
  std::size_t uploaded = 0;
  for (; uploaded < content.size() / 4; uploaded += kPiece) {
    ASSERT_TRUE(upload.send(content.substr(uploaded, kPiece)));
  }

  // The bulk holds back the rest of its body past twice the stream's window (1 MiB): by then the
  // server has taken the stream and is reading it.
  constexpr int kNotes = 1500;
  json notes = json::array();
  for (int i = 0; i < kNotes; ++i) {
    notes.push_back({{"type", "Note"},
                     {"id", fmt::format("note-{:04}", i)},
                     {"text", std::string(2000, 'a' + i % 26)}});
  }
  std::promise<void> held;
  std::promise<void> released;
  std::shared_future<void> release = released.get_future().share();
  std::atomic<bool> holding{false};
  HttpRequest bulk;
  bulk.url = server->base_url() + "/v3/" + kOwner + "/bulk";
  bulk.body = envelope({{"createItems", notes}}).dump();
  bulk.headers = {"Content-Type: application/json"};
  bulk.version = HttpVersion::Http2;
  bulk.pace = [&](std::size_t sent) {
    if (sent >= (2u << 20) && !holding.exchange(true)) {
      held.set_value();
      release.wait();
    }
  };
  std::future<HttpResponse> bulk_answer =
      std::async(std::launch::async, [&] { return send(bulk); });
  held.get_future().wait();

  stop(*server);
  EXPECT_TRUE(refuses_connections(*server));
  released.set_value();
  for (; uploaded < content.size(); uploaded += kPiece) {
    ASSERT_TRUE(upload.send(content.substr(uploaded, kPiece)));
  }

  const std::string upload_answer = upload.read_all(60);
  EXPECT_THAT(upload_answer, StartsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(upload_answer, HasSubstr("Connection: close\r\n"));
  const HttpResponse bulk_response = bulk_answer.get();
  EXPECT_EQ(bulk_response.status, 200) << bulk_response.error << bulk_response.body;
  EXPECT_EQ(bulk_response.http_version, "2");

  EXPECT_EQ(server->wait_exit(60), 0);
  EXPECT_THAT(server->log(), HasSubstr("Stopped: 2 requests finished, 0 cut\n"));
  const fs::path wal = dir.path() / "data/db" / (kOwner + ".db3-wal");
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0) << fs::file_size(wal) << " bytes";

  server.reset();
  const Server again = Server::start({"--non-tls"}, {}, dir.path());
  const HttpResponse downloaded = call(again, kOwner, "get_file", {{"sha256", digest}});
  EXPECT_EQ(downloaded.status, 200);
  EXPECT_TRUE(downloaded.body == content) << downloaded.body.size() << " bytes";
  const HttpResponse found = call(again, kOwner, "search", {{"type", "Note"}});
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(json::parse(found.body).size(), static_cast<std::size_t>(kNotes));
}

// A long poll answers the empty page it has and a stream of changes ends with its last chunk,
// at once: the process is gone long before the poll's own wait would end.
TEST(Stopping, WhatWaitsForAChangeEndsAtOnce) {
  const Server server = Server::start({"--non-tls", "--shutdown-seconds", "300"});
  const std::string changes = "/v3/" + kOwner + "/changes";
  const HttpResponse first = call(server, kOwner, "changes", {{"since", nullptr}});
  ASSERT_EQ(first.status, 200) << first.body;
  const json since = json::parse(first.body).at("next");
  const std::string poll = envelope({{"since", since}, {"waitMs", 60000}}).dump();
  const auto polling = under_way(server, changes, poll, poll.size());
  const std::string stream = envelope({{"since", since}, {"stream", true}}).dump();
  const auto streaming = under_way(server, changes, stream, stream.size());
  ASSERT_THAT(streaming->read_until("text/event-stream"), HasSubstr("200 OK"));

  stop(server);
  const std::string polled = polling->read_all(30);
  EXPECT_THAT(polled, StartsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(polled, HasSubstr("\"changes\":[]"));
  EXPECT_THAT(streaming->read_all(30), EndsWith("\r\n0\r\n\r\n"));
  EXPECT_EQ(server.wait_exit(30), 0);
  EXPECT_THAT(server.log(), HasSubstr("Stopped: 2 requests finished, 0 cut\n"));
}

// A request still under way when --shutdown-seconds have passed is cut; the process still ends
// with status 0, and says so.
TEST(Stopping, WhatIsLeftAtTheLimitIsCut) {
  const Server server =
      Server::start({"--non-tls", "--shutdown-seconds", "1", "--body-seconds", "600"});
  const std::string body = create_item_body();
  const auto stalled = under_way(server, "/v3/" + kOwner + "/create_item", body, body.size() / 2);

  stop(server);
  EXPECT_TRUE(stalled->closed_within(30));
  EXPECT_EQ(server.wait_exit(30), 0);
  EXPECT_THAT(server.log(), HasSubstr("Stopped: 0 requests finished, 1 cut after 1 s\n"));
}

// While a stalled request holds the stop up, the connections without a request under way are
// closed at once (one kept alive after its answer, one that has sent nothing yet); a second
// signal ends the process then and there, by the signal.
TEST(Stopping, ASecondSignalEndsTheProcessAtOnce) {
  const Server server =
      Server::start({"--non-tls", "--shutdown-seconds", "600", "--body-seconds", "600"});
  RawConnection kept_alive(server.port());
  ASSERT_TRUE(kept_alive.send("GET /version HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_THAT(kept_alive.read_until("git_describe"), StartsWith("HTTP/1.1 200 OK\r\n"));
  RawConnection silent(server.port());
  const std::string body = create_item_body();
  const auto stalled = under_way(server, "/v3/" + kOwner + "/create_item", body, body.size() / 2);

  stop(server);
  EXPECT_TRUE(kept_alive.closed_within(30));
  EXPECT_TRUE(silent.closed_within(30));
  EXPECT_TRUE(server.running());
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(server.wait_exit(30), 128 + SIGTERM);
  EXPECT_THAT(server.log(), HasSubstr("SIGTERM while stopping: the server ends at once"));
}

// The server tells the service manager READY=1 once it listens and STOPPING=1 when it begins to
// stop, on a socket named by a path or by an abstract name.
TEST(Stopping, TheServiceManagerHearsReadyAndStopping) {
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract" : "path");
    TempDir dir;
    const std::string name =
        abstract ? fmt::format("@quarn-test-{}", ::getpid()) : (dir.path() / "notify").string();
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (abstract) address.sun_path[0] = '\0';
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
              0);
    const timeval patience{30, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    auto next_state = [&] {
      char text[256];
      const ssize_t got = ::recv(listener, text, sizeof text, 0);
      return got > 0 ? std::string(text, static_cast<std::size_t>(got)) : std::string();
    };

    const Server server = Server::start({"--non-tls"}, {{"NOTIFY_SOCKET", name}});
    EXPECT_EQ(next_state(), "READY=1");
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(next_state(), "STOPPING=1");
    EXPECT_EQ(server.wait_exit(30), 0);
    ::close(listener);
  }
}

}  // namespace
}  // namespace quarn::test
