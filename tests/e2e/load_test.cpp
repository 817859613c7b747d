// Load: many owners, keep-alive clients on HTTP/1.1 and HTTP/2, a mix of reads and writes. Every
// request is valid, so none may fail; every acknowledged write is read back as it was written;
// and the server's resident memory levels off once every owner is in use.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/server.hpp"

namespace quarn::test {
namespace {

using nlohmann::json;

constexpr int kOwners = 12;
constexpr int kClients = 8;
constexpr int kRequestsPerClient = 1500;
constexpr int kSamples = 30;

std::string owner_of(int n) {
  return fmt::format("10ad{:02x}", n);
}
std::string key_of(int n) {
  return fmt::format("{:064x}", 0x10ad00 + n);
}

// The server's resident set in KiB, from /proc.
long resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// What one client wrote and was answered 200 for: per owner, item id -> its dateModified.
using Written = std::map<std::string, std::map<std::string, std::int64_t>>;

class LoadClient {
 public:
  LoadClient(const Server& server, int number, HttpVersion version)
      : server_(server), number_(number), version_(version), random_(number) {}

  // One request of a random kind on a random owner; a failure is recorded with its reason.
  void step(int sequence) {
    const int owner = std::uniform_int_distribution<int>(0, kOwners - 1)(random_);
    auto& mine = written_[owner_of(owner)];
    const int kind = std::uniform_int_distribution<int>(0, 9)(random_);
    if (mine.empty() || kind < 3) {
      const std::string id = fmt::format("load-{}-{}", number_, sequence);
      const std::int64_t date = sequence;
      if (call(owner, "create_item", {{"id", id}, {"type", "LoadItem"}, {"dateModified", date}},
               json(id))) {
        mine[id] = date;
      }
    } else if (kind < 5) {
      auto& [id, date] = *pick(mine);
      const std::int64_t updated = 1'000'000 + sequence;
      if (call(owner, "update_item", {{"id", id}, {"dateModified", updated}}, json::object())) {
        date = updated;
      }
    } else if (kind < 8) {
      const auto& [id, date] = *pick(mine);
      json found;
      if (call(owner, "get_item", id, std::nullopt, &found)) {
        const bool matches = found.is_array() && found.size() == 1 &&
                             found[0].value("dateModified", std::int64_t{-1}) == date;
        if (!matches) failures_.push_back("get_item " + id + " read " + found.dump());
      }
    } else if (kind < 9) {
      json found;
      if (call(owner, "search", {{"type", "LoadItem"}, {"_limit", 20}}, std::nullopt, &found) &&
          !(found.is_array() && found.size() <= 20)) {
        failures_.push_back("search read " + found.dump());
      }
    } else {
      json creates = json::array();
      std::map<std::string, std::int64_t> batch;
      for (int i = 0; i < 20; ++i) {
        const std::string id = fmt::format("load-{}-{}-{}", number_, sequence, i);
        creates.push_back({{"id", id}, {"type", "LoadItem"}, {"dateModified", sequence}});
        batch[id] = sequence;
      }
      if (call(owner, "bulk", {{"createItems", creates}}, json::object())) mine.merge(batch);
    }
  }

  const Written& written() const { return written_; }
  const std::vector<std::string>& failures() const { return failures_; }
  long connections_opened() const { return http_.connections_opened(); }

 private:
  std::map<std::string, std::int64_t>::iterator pick(std::map<std::string, std::int64_t>& items) {
    auto it = items.begin();
    std::advance(it, std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(random_));
    return it;
  }

  // Sends the request; true when it was answered 200 (with `expected` as its answer, if given).
  bool call(int owner, const std::string& endpoint, const json& payload,
            std::optional<json> expected, json* answer = nullptr) {
    HttpRequest request;
    request.url = server_.base_url() + "/v3/" + owner_of(owner) + "/" + endpoint;
    request.body = envelope(payload, key_of(owner)).dump();
    request.headers = {"Content-Type: application/json"};
    request.version = version_;
    const HttpResponse response = http_.send(request);
    if (response.status != 200) {
      failures_.push_back(fmt::format("{} on {}: {} {}{}", endpoint, owner_of(owner),
                                      response.status, response.error, response.body));
      return false;
    }
    const json body = json::parse(response.body, nullptr, false);
    if (expected && body != *expected) {
      failures_.push_back(endpoint + " answered " + response.body);
      return false;
    }
    if (answer) *answer = body;
    return true;
  }

  const Server& server_;
  const int number_;
  const HttpVersion version_;
  std::mt19937 random_;
  KeepAliveClient http_;
  Written written_;
  std::vector<std::string> failures_;
};

TEST(Load, ManyOwnersAndKeepAliveClientsLoseNothingAndMemoryLevelsOff) {
  // Over TLS: the test's HTTP client (libcurl 7.88) cannot reuse a cleartext HTTP/2 connection
  // of prior knowledge (it fails the second request before sending a frame of it).
  TempDir dir;
  write_test_certificate(dir.path(), "pkcs8");
  Server server = Server::start({}, {}, dir.path());

  std::vector<std::unique_ptr<LoadClient>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<LoadClient>(
        server, c, c % 2 == 0 ? HttpVersion::Http1 : HttpVersion::Http2));
  }
  // Memory is sampled by progress, not by the clock: one sample every so many answered requests.
  constexpr long kTotal = long{kClients} * kRequestsPerClient;
  std::atomic<long> done{0};
  std::mutex samples_lock;
  std::vector<long> samples;
  std::vector<std::thread> threads;
  for (auto& client : clients) {
    threads.emplace_back([&, client = client.get()] {
      for (int sequence = 0; sequence < kRequestsPerClient; ++sequence) {
        client->step(sequence);
        if (++done % (kTotal / kSamples) == 0) {
          const long kib = resident_kib(server.pid());
          std::lock_guard guard(samples_lock);
          samples.push_back(kib);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  for (const auto& client : clients) {
    for (const std::string& failure : client->failures()) ADD_FAILURE() << failure;
    // Keep-alive held: a client opened far fewer connections than it sent requests.
    EXPECT_LT(client->connections_opened(), kRequestsPerClient / 10);
  }

  // Every acknowledged write, as it was last acknowledged, and nothing else.
  for (int owner = 0; owner < kOwners; ++owner) {
    std::map<std::string, std::int64_t> expected;
    for (const auto& client : clients) {
      const auto found = client->written().find(owner_of(owner));
      if (found != client->written().end())
        expected.insert(found->second.begin(), found->second.end());
    }
    const HttpResponse response = post(server, "/v3/" + owner_of(owner) + "/search",
                                       envelope({{"type", "LoadItem"}}, key_of(owner)).dump());
    ASSERT_EQ(response.status, 200) << response.body;
    std::map<std::string, std::int64_t> stored;
    for (const json& item : json::parse(response.body)) {
      stored[item.at("id")] = item.at("dateModified");
    }
    EXPECT_EQ(stored, expected) << "owner " << owner_of(owner);
  }

  ASSERT_EQ(samples.size(), std::size_t{kSamples});
  std::string trace;
  for (long kib : samples) trace += std::to_string(kib / 1024) + " ";
  RecordProperty("resident_mib", trace);
#if defined(QUARN_SANITIZED)
  // A sanitizer's allocator keeps freed memory in quarantine and grows shadow memory: what the
  // server itself holds cannot be told from that, so the comparison is only made without one.
  GTEST_SKIP() << "memory not compared under a sanitizer; resident MiB: " << trace;
#else
  // Levelled off: the last third of the run holds little more than the middle third. The room
  // left (a tenth, and 8 MiB for the allocator's ups and downs and the page caches of the
  // growing databases) is below what 3 KiB kept per request would add in a third (4,000).
  const auto third = samples.size() / 3;
  const long middle = *std::max_element(samples.begin() + third, samples.begin() + 2 * third);
  const long last = *std::max_element(samples.begin() + 2 * third, samples.end());
  EXPECT_LE(last, middle + middle / 10 + 8 * 1024) << "resident MiB by progress: " << trace;
#endif
}

}  // namespace
}  // namespace quarn::test
