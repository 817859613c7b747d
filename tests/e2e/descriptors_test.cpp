// A server under a low descriptor limit: idle database connections give way to the databases
// that must open, so that no owner stays unreadable once the load has gone.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/server.hpp"

namespace quarn::test {
namespace {

using nlohmann::json;

// 32 characters make a raw key, which derives nothing: the test is about descriptors, not time.
std::string key_of(int owner) {
  return std::string(30, 'K') + std::to_string(10 + owner);
}
std::string owner_name(int owner) {
  return std::string(62, 'a') + std::to_string(10 + owner);
}

// This test's process alone: the limit is lowered for good, and the server inherits it.
TEST(LowDescriptorLimit, EveryOwnerIsServedOnceIdleConnectionsMakeRoom) {
  constexpr int kOwners = 30;
  constexpr int kCreatesPerOwner = 5;
  constexpr int kClients = 4;
  const rlimit low{64, 64};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const Server server = Server::start();

  // Each client creates items for its share of the owners, one owner after the other, so that
  // more owners have a connection than the descriptors can hold open.
  std::vector<std::string> failures;
  std::mutex lock;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      KeepAliveClient client;
      for (int owner = c; owner < kOwners; owner += kClients) {
        for (int i = 0; i < kCreatesPerOwner; ++i) {
          const HttpResponse response = client.send(HttpRequest{
              .url = server.base_url() + "/v3/" + owner_name(owner) + "/create_item",
              .body = envelope({{"type", "Person"}}, key_of(owner)).dump(),
              .headers = {"Content-Type: application/json"},
          });
          if (response.status != 200) {
            std::lock_guard guard(lock);
            failures.push_back(std::to_string(response.status) + " " + response.body +
                               response.error);
          }
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_TRUE(failures.empty()) << failures.size()
                                << " creates failed, the first: " << failures.front();

  // The load has gone: every owner is read, and holds what was created for it.
  for (int owner = 0; owner < kOwners; ++owner) {
    SCOPED_TRACE(owner);
    const HttpResponse response = post(server, "/v3/" + owner_name(owner) + "/search",
                                       envelope({{"type", "Person"}}, key_of(owner)).dump());
    ASSERT_EQ(response.status, 200) << response.body << response.error;
    EXPECT_EQ(json::parse(response.body).size(), kCreatesPerOwner);
  }
}

}  // namespace
}  // namespace quarn::test
