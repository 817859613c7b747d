// GET and HEAD /health of the real server: ok while its data directories take files, 503 with
// the reason when one does not.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/server.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;

HttpResponse health(const Server& server, const std::string& method,
                    HttpVersion version = HttpVersion::Http1) {
  HttpRequest request;
  request.method = method;
  request.url = server.base_url() + "/health";
  request.version = version;
  return send(request);
}

void expect_health(const HttpResponse& response, long status, const std::string& body) {
  EXPECT_EQ(response.status, status) << response.error;
  EXPECT_EQ(response.headers.at("content-type"), "application/json");
  EXPECT_EQ(response.body, body);
}

// HEAD has the status and headers of GET, its length included, and no body.
TEST(Health, AnswersOkOverBothTransportsAndHeadLeavesTheBodyOut) {
  const std::string ok = R"({"status":"ok"})";
  for (const bool shared : {false, true}) {
    const Server server =
        Server::start(shared ? std::vector<std::string>{"--non-tls", "--shared-server"}
                             : std::vector<std::string>{"--non-tls"});
    for (const HttpVersion version : {HttpVersion::Http1, HttpVersion::Http2}) {
      SCOPED_TRACE(std::string(shared ? "shared server, " : "") +
                   (version == HttpVersion::Http2 ? "h2" : "h1"));
      expect_health(health(server, "GET", version), 200, ok);
      const HttpResponse head = health(server, "HEAD", version);
      expect_health(head, 200, "");
      EXPECT_EQ(head.headers.at("content-length"), std::to_string(ok.size()));
    }
  }
}

// A directory that cannot take a file, here because a file stands in its place (permissions
// would not stop a test run as root), makes the server unavailable until it is back.
TEST(Health, ADataDirectoryThatTakesNoFileMakesTheServerUnavailable) {
  const Server server = Server::start({"--non-tls"});
  for (const char* directory : {"./data/db", "./data/files"}) {
    SCOPED_TRACE(directory);
    const fs::path path = server.workdir() / directory;
    const fs::path aside = path.string() + ".aside";
    fs::rename(path, aside);
    std::ofstream(path) << "not a directory";
    const std::string reason = std::string(directory) + " takes no new file: Not a directory";
    expect_health(health(server, "GET"), 503,
                  R"({"status":"unavailable","reason":")" + reason + R"("})");
    expect_health(health(server, "HEAD"), 503, "");
    fs::remove(path);
    fs::rename(aside, path);
    expect_health(health(server, "GET"), 200, R"({"status":"ok"})");
  }
}

}  // namespace
}  // namespace quarn::test
