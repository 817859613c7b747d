// Clients that send their body or take their answer too slowly (--min-bytes-per-second): they
// lose their connection within the ten seconds the rate is averaged over, whatever the per-step
// deadline, and a slow client that keeps up gets its whole answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/server.hpp"

namespace quarn::test {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

const std::string kOwner = "5a1c0d9e8f7a6b5c4d3e2f3f0c6b2a91d84e7f5a6b3c2d1e0f9a8b7c6d5e4f3a";
constexpr const char* kSlowHttpTest = "/usr/bin/slowhttptest";

// One second of slowhttptest's statistics: its connections open, and whether its probe
// connection was answered.
struct Second {
  int at;
  int connected;
  bool service_available;
};

// Its CSV report: "Seconds,Closed,Pending,Connected,Service Available", one line per second.
std::vector<Second> read_report(const std::filesystem::path& csv) {
  std::ifstream in(csv);
  std::vector<Second> seconds;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::replace(line.begin(), line.end(), ',', ' ');
    std::istringstream fields(line);
    int at, closed, pending, connected, available;
    if (fields >> at >> closed >> pending >> connected >> available) {
      seconds.push_back({at, connected, available > 0});
    }
  }
  return seconds;
}

// slowhttptest takes every connection the server may hold, so that /version waits, and the
// server closes them all within the bound, after which it answers again and holds none of them.
// Slow body: a create_item of 8 KiB sent ten bytes every two seconds, closed by the rate, which
// ends the probe early. Slow read: /openapi.json ten times on one connection, read 32 bytes a
// second through a window of at most 1 KiB; those answers fit the kernel's buffers, which the
// client takes from at the same rate, and what it has not taken is dropped with a reset (the
// probe does not notice a reset and goes on counting those connections as connected).
TEST(SlowClients, SlowHttpTestLosesEveryConnectionAndTheServerAnswersAgain) {
  struct Case {
    const char* name;
    std::vector<std::string> mode;
    bool ends_early;  // the probe ends because no connection of its is left
  };
  const std::vector<Case> cases = {
      {"slow body",
       {"-B", "-i", "2", "-x", "10", "-s", "8192", "-f", "application/json", "-u",
        "/v3/" + kOwner + "/create_item"},
       true},
      {"slow read",
       {"-X", "-k", "10", "-n", "1", "-z", "32", "-w", "512", "-y", "1024", "-u", "/openapi.json"},
       false},
  };
  constexpr int kConnections = 30;
  // The ten seconds of the rate after the connections were made (within the first second), and
  // a margin for a loaded machine.
  constexpr int kBound = 14;
  struct Run {
    explicit Run(std::uint16_t metrics)
        : metrics_port(metrics),
          server(Server::start({"--non-tls", "--max-connections", std::to_string(kConnections),
                                "--metrics-address", "127.0.0.1:" + std::to_string(metrics)})) {}
    std::uint16_t metrics_port;
    Server server;
    TempDir reports;
    std::future<Exit> probe;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const Case& c : cases) {
    auto run = std::make_unique<Run>(free_port());
    std::vector<std::string> args = {
        "-c", std::to_string(kConnections),    "-r", "30", "-l", "16", "-p", "2", "-g",
        "-o", (run->reports.path() / "report")};
    for (std::string arg : c.mode) {
      if (arg.starts_with('/')) arg = run->server.base_url() + arg;
      args.push_back(arg);
    }
    run->probe = std::async(std::launch::async, [args] {
      return run_program(kSlowHttpTest, args, {}, std::nullopt, 60);
    });
    runs.push_back(std::move(run));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Run& run = *runs[i];
    const Exit exit = run.probe.get();
    ASSERT_EQ(exit.status, 0) << exit.stdout_text << exit.stderr_text;
    const std::vector<Second> report = read_report(run.reports.path() / "report.csv");
    ASSERT_FALSE(report.empty()) << exit.stdout_text;
    EXPECT_TRUE(std::any_of(report.begin(), report.end(), [](const Second& s) {
      return s.connected == kConnections && !s.service_available;
    })) << "the probe never held every connection";
    for (const Second& second : report) {
      if (second.at >= kBound) EXPECT_TRUE(second.service_available) << "at " << second.at;
    }
    if (cases[i].ends_early) {
      EXPECT_THAT(exit.stdout_text, HasSubstr("No open connections left"));
      EXPECT_LE(report.back().at, kBound);
    }

    HttpRequest version{.method = "GET", .url = run.server.base_url() + "/version"};
    EXPECT_EQ(send(version).status, 200);
    HttpRequest metrics{.method = "GET",
                        .url = "http://127.0.0.1:" + std::to_string(run.metrics_port) + "/metrics"};
    // The connections that just closed, the one of /version included, are gone soon after.
    const auto none_open = [&metrics] {
      return send(metrics).body.find("quarn_connections_open{protocol=\"http1\"} 0\n") !=
             std::string::npos;
    };
    bool freed = none_open();
    for (int i = 0; i < 50 && !freed; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      freed = none_open();
    }
    EXPECT_TRUE(freed) << send(metrics).body;
  }
}

// A client that stops in the middle of its body for longer than the rate's ten seconds loses
// its connection although --body-seconds would wait longer; one that pauses briefly does not.
TEST(SlowClients, AStalledBodyEndsItsConnectionAndABriefPauseDoesNot) {
  Server server = Server::start({"--non-tls", "--body-seconds", "60"});
  struct Case {
    const char* name;
    HttpVersion version;
    int pause_seconds;
    // 0: the connection was closed. 400: the body came whole and was decoded (its property is
    // not in the schema).
    long status;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1, stalled", HttpVersion::Http1, 14, 0},
      {"HTTP/2, stalled", HttpVersion::Http2, 14, 0},
      {"HTTP/1.1, brief pause", HttpVersion::Http1, 2, 400},
      {"HTTP/2, brief pause", HttpVersion::Http2, 2, 400},
  };
  // A body of several pieces: the client pauses after its first.
  const std::string body =
      envelope({{"type", "Note"}, {"id", "paced-item"}, {"x", std::string(300000, 'a')}}).dump();
  std::vector<std::future<HttpResponse>> answers;
  for (const Case& c : cases) {
    answers.push_back(std::async(std::launch::async, [&server, &body, c] {
      HttpRequest request{.url = server.base_url() + "/v3/" + kOwner + "/create_item",
                          .body = body,
                          .headers = {"Content-Type: application/json"},
                          .version = c.version};
      request.pace = [pause = c.pause_seconds, paused = false](std::size_t sent) mutable {
        if (sent == 0 || paused) return;
        paused = true;
        std::this_thread::sleep_for(std::chrono::seconds(pause));
      };
      return send(request);
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const HttpResponse answer = answers[i].get();
    EXPECT_EQ(answer.status, cases[i].status) << answer.error << answer.body;
  }
}

// A client that takes a large answer slowly but steadily gets all of it, though taking it whole
// lasts far longer than --body-seconds.
TEST(SlowClients, ASteadySlowReaderGetsTheWholeAnswer) {
  Server server = Server::start({"--non-tls", "--body-seconds", "1"});
  ASSERT_EQ(call(server, kOwner, "create_item",
                 {{"type", "ItemPropertySchema"},
                  {"itemType", "Note"},
                  {"propertyName", "text"},
                  {"valueType", "Text"}})
                .status,
            200);
  json notes = json::array();
  for (int i = 0; i < 1000; ++i)
    notes.push_back({{"type", "Note"}, {"text", std::string(4000, 'n')}});
  ASSERT_EQ(call(server, kOwner, "bulk", {{"createItems", notes}}).status, 200);

  for (HttpVersion version : {HttpVersion::Http1, HttpVersion::Http2}) {
    SCOPED_TRACE(version == HttpVersion::Http1 ? "HTTP/1.1" : "HTTP/2");
    HttpRequest search{.url = server.base_url() + "/v3/" + kOwner + "/search",
                       .body = envelope({{"type", "Note"}, {"_limit", 1000}}).dump(),
                       .headers = {"Content-Type: application/json"},
                       .version = version};
    // About 2 MB/s: the four megabytes take some two seconds.
    search.enough = [](const std::string&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(8));
      return false;
    };
    const HttpResponse answer = send(search);
    ASSERT_EQ(answer.status, 200) << answer.error << answer.body.substr(0, 300);
    EXPECT_EQ(json::parse(answer.body).size(), 1000u);
  }
}

}  // namespace
}  // namespace quarn::test
