// Key derivations shared among clients: a client that floods the server with wrong keys holds up
// its own requests, not the first request of another client; and a wrong key sent again costs
// no derivation.
#include <gtest/gtest.h>
#include <sched.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/server.hpp"

namespace quarn::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string random_hex() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char text[65];
  sodium_bin2hex(text, sizeof text, bytes, sizeof bytes);
  return text;
}

// The server started on at most two of this process's processors, as on a small machine: it
// then runs one derivation at a time, which makes the order of derivations its log shows the
// order it served them in. The test process gets its processors back.
Server start_on_two_processors(std::vector<std::string> args, Env env) {
  cpu_set_t all;
  CPU_ZERO(&all);
  EXPECT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  EXPECT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  Server server = Server::start(std::move(args), std::move(env));
  EXPECT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  return server;
}

// The log's derivations after `from`, each as the owner it derived for.
std::vector<std::string> derivations_in(const std::string& log, std::size_t from) {
  constexpr std::string_view kDeriving = "Deriving the page key of owner ";
  std::vector<std::string> owners;
  for (std::size_t at = log.find(kDeriving, from); at != std::string::npos;
       at = log.find(kDeriving, at + 1)) {
    const std::size_t start = at + kDeriving.size();
    owners.push_back(log.substr(start, log.find('\n', start) - start));
  }
  return owners;
}

// 200 clients behind a balancer send wrong keys for one owner as fast as the server answers
// them, each key new, so that every request costs a derivation. A new owner's first request,
// from another address behind the same balancer, then waits for the derivation under way and at
// most one more of theirs, however many of theirs are queued.
TEST(Derivations, AWrongKeyFloodFromOneAddressHoldsUpNoOtherClientsFirstRequest) {
  if (sodium_init() < 0) FAIL() << "libsodium";
  std::optional<Server> server =
      start_on_two_processors({"--non-tls", "--trusted-proxy", "127.0.0.1"},
                              {{"QUARN_LOG", "info,quarn::http_endpoints=debug"}});
  const std::string flooded = random_hex();
  ASSERT_NE(create_item(*server, flooded, {{"type", "Person"}}), "");
  const std::string url = server->base_url() + "/v3/" + flooded + "/search";

  std::atomic<bool> stop = false;
  std::atomic<int> refused = 0;
  std::vector<std::thread> flood;
  for (int i = 0; i < 200; ++i) {
    flood.emplace_back([&] {
      KeepAliveClient client;
      while (!stop) {
        const HttpResponse response = client.send(HttpRequest{
            .url = url,
            .body = envelope(json::object(), random_hex()).dump(),
            .headers = {"Content-Type: application/json", "X-Forwarded-For: 192.0.2.1"},
        });
        if (response.status == 500) ++refused;
      }
    });
  }
  // The flood's requests are queued once its first ones have been answered.
  for (int wait = 0; wait < 300 && refused < 2; ++wait) std::this_thread::sleep_for(100ms);
  ASSERT_GE(refused, 2) << "the flood never got its answers";
  std::this_thread::sleep_for(1s);

  const std::size_t before = server->log().size();
  const std::string owner = random_hex();
  const HttpResponse first = send(HttpRequest{
      .url = server->base_url() + "/v3/" + owner + "/create_item",
      .body = envelope({{"type", "Person"}}).dump(),
      .headers = {"Content-Type: application/json", "X-Forwarded-For: 198.51.100.7"},
  });
  EXPECT_EQ(first.status, 200) << first.body << first.error;
  const std::vector<std::string> derived = derivations_in(server->log(), before);

  stop = true;
  const std::size_t flood_queued = refused;
  server.reset();  // the flood's requests still waiting end with their connections
  for (std::thread& thread : flood) thread.join();

  const auto own = std::find(derived.begin(), derived.end(), owner);
  ASSERT_NE(own, derived.end());
  // The one that was under way when it came, the one whose turn came first, and one more for a
  // request that took long to reach the queue on a loaded machine.
  EXPECT_LE(own - derived.begin(), 3) << "after " << flood_queued << " answers of the flood";
}

// The same wrong key again is answered as the first time, on every route, without a derivation;
// each route meets the file at its own statement, and keeps its own answer.
TEST(Derivations, AWrongKeyAgainIsAnsweredTheSameWithoutDeriving) {
  if (sodium_init() < 0) FAIL() << "libsodium";
  const Server server =
      Server::start({"--non-tls"}, {{"QUARN_LOG", "info,quarn::http_endpoints=debug"}});
  const std::string owner = random_hex();
  ASSERT_NE(create_item(server, owner, {{"type", "Person"}}), "");
  const std::string wrong = random_hex();
  const std::vector<std::pair<std::string, json>> routes = {
      {"search", json::object()},
      {"get_item", "x"},
      {"export", json::object()},
      {"create_item", {{"type", "Person"}}},
  };
  for (const auto& [route, payload] : routes) {
    SCOPED_TRACE(route);
    const std::string path = "/v3/" + owner + "/" + route;
    const HttpResponse first = post(server, path, envelope(payload, wrong).dump());
    EXPECT_EQ(first.status, 500) << first.body;
    EXPECT_NE(first.body.find("file is not a database"), std::string::npos) << first.body;
    const std::size_t derived = derivations_in(server.log(), 0).size();
    const HttpResponse again = post(server, path, envelope(payload, wrong).dump());
    EXPECT_EQ(again.status, first.status);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(derivations_in(server.log(), 0).size(), derived);
  }
}

}  // namespace
}  // namespace quarn::test
