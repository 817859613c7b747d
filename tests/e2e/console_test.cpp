// The web console as the real server serves it: its files with their types and headers, off
// where it must be, and an owner's whole use of it in Debian's chromium, headless
// (tests/e2e/console/browser.py, run with Debian's python3 and selenium).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/server.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path kSource = QUARN_SOURCE_DIR;

HttpResponse request(const Server& server, const std::string& method, const std::string& path) {
  HttpRequest r;
  r.method = method;
  r.url = server.base_url() + path;
  return send(r);
}

std::string header(const HttpResponse& response, const std::string& name) {
  auto found = response.headers.find(name);
  return found == response.headers.end() ? "" : found->second;
}

TEST(Console, FilesComeWithTheirTypesAndHeaders) {
  Server server = Server::start();
  struct Case {
    std::string method;
    std::string path;
    long status;
    std::string content_type;  // of a file
  };
  const std::vector<Case> cases = {
      {"GET", "/console/", 200, "text/html; charset=utf-8"},
      {"HEAD", "/console/", 200, "text/html; charset=utf-8"},
      {"GET", "/console/index.html", 200, "text/html; charset=utf-8"},
      {"GET", "/console/app.js", 200, "text/javascript; charset=utf-8"},
      {"GET", "/console/console.css?v=1", 200, "text/css; charset=utf-8"},
      {"GET", "/console", 308, ""},
      {"GET", "/console/no-such-file.js", 404, ""},
      {"GET", "/console/app.js/more", 404, ""},
      {"POST", "/console/", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const HttpResponse response = request(server, c.method, c.path);
    EXPECT_EQ(response.status, c.status) << response.error;
    if (c.status == 308) EXPECT_EQ(header(response, "location"), "/console/");
    if (c.status == 404) EXPECT_EQ(response.body, "Endpoint not found");
    if (c.status != 200) continue;
    EXPECT_EQ(header(response, "content-type"), c.content_type);
    EXPECT_EQ(header(response, "x-content-type-options"), "nosniff");
    const std::string policy = header(response, "content-security-policy");
    for (const char* part : {"default-src 'none'", "script-src 'self'", "connect-src 'self'",
                             "frame-ancestors 'none'"}) {
      EXPECT_THAT(policy, HasSubstr(part));
    }
    EXPECT_THAT(policy, Not(HasSubstr("unsafe")));
    EXPECT_EQ(response.body.empty(), c.method == "HEAD");
  }
}

TEST(Console, IsOffWithNoConsoleAndOnASharedServer) {
  // As any path no route takes: the catch-all's text, and a shared server's empty 404.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--no-console", "Endpoint not found"}, {"--shared-server", ""}};
  for (const auto& [option, body] : cases) {
    Server server = Server::start({"--non-tls", option});
    const HttpResponse response = request(server, "GET", "/console/");
    EXPECT_EQ(response.status, 404) << option;
    EXPECT_EQ(response.body, body) << option;
  }
}

// Set QUARN_CONSOLE_SCREENSHOTS to a directory (docs/console to renew the README's pictures) and
// the flow writes the main pages there.
TEST(Console, AnOwnerUsesItInARealBrowser) {
  for (const char* program : {"/usr/bin/chromium", "/usr/bin/chromedriver"}) {
    if (!fs::exists(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps)";
  }
  Server server = Server::start();
  TempDir work;
  const Exit flow = run_program(
      QUARN_PYTHON3,
      {(kSource / "tests/e2e/console/browser.py").string(), server.base_url(), "0c01",
       "00000000000000000000000000000000000000000000000000000000000000c1", work.path().string()},
      {}, std::nullopt, 150);
  EXPECT_EQ(flow.status, 0) << flow.stdout_text << flow.stderr_text;
}

}  // namespace
}  // namespace quarn::test
