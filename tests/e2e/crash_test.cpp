// Crash consistency: the server is killed with SIGKILL at random moments while several clients
// send it bulks and single creates, and started again on the same working directory. Every
// killed state must open cleanly (PRAGMA integrity_check on every owner database), every bulk
// must be there whole or not at all, and every write answered 200 must have survived.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/server.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::vector<std::string> kOwners = {"c0a1", "c0b2"};

// What one request writes: the items it creates, each with members it must show once present.
// A request's items are all present or all absent; once it was answered 200, all present.
struct Write {
  std::string owner;
  std::string endpoint;
  json payload;
  std::map<std::string, json> items;  // id -> members the stored item has
};

// The kinds of request in the stream, each sent by its own clients. Uploads join here once the
// server stores files: a kind that creates a File item and uploads its content, with the check
// of the stored files in check_stored_files() below.
struct RequestKind {
  const char* name;
  int clients;
  std::function<Write(int client, int sequence)> make;
};

// A bulk of items recognisable as one: their ids name the bulk, and the bulk also updates its
// first item, so that creation and update must land together.
Write bulk(int client, int sequence) {
  constexpr int kItems = 300;
  Write write{kOwners[0], "bulk", json::object(), {}};
  json creates = json::array();
  for (int i = 0; i < kItems; ++i) {
    const std::string id = fmt::format("bulk-{}-{}-{}", client, sequence, i);
    creates.push_back({{"id", id}, {"type", "CrashBulk"}});
    write.items[id] = {{"type", "CrashBulk"}};
  }
  const std::string first = fmt::format("bulk-{}-{}-0", client, sequence);
  const std::int64_t marker = 1'000'000 + sequence;
  write.payload = {{"createItems", creates},
                   {"updateItems", json::array({{{"id", first}, {"dateModified", marker}}})}};
  write.items[first]["dateModified"] = marker;
  return write;
}

Write create(int client, int sequence) {
  const std::string id = fmt::format("create-{}-{}", client, sequence);
  return Write{kOwners[(client + sequence) % kOwners.size()],
               "create_item",
               {{"id", id}, {"type", "CrashCreate"}},
               {{id, {{"type", "CrashCreate"}}}}};
}

const RequestKind kKinds[] = {
    {"bulk", 2, bulk},
    {"create_item", 4, create},
};

struct Attempt {
  Write write;
  bool acknowledged;  // answered 200; otherwise the connection broke before an answer
};

// The running server's address, changed by each restart (a new port every time).
class Target {
 public:
  void set(std::string url) {
    std::lock_guard guard(lock_);
    url_ = std::move(url);
  }
  std::string url() const {
    std::lock_guard guard(lock_);
    return url_;
  }

 private:
  mutable std::mutex lock_;
  std::string url_;
};

// PRAGMA integrity_check on a database as the kill left it. Closing must not checkpoint the
// write-ahead log into the file: the next start of the server is to find what the kill left.
std::string integrity_of(const fs::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    std::string message = sqlite3_errmsg(db);
    sqlite3_close(db);
    return "cannot open: " + message;
  }
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  std::string key = "PRAGMA key = \"x'";
  for (const char c : std::string(kTestKey)) key += fmt::format("{:02x}", c);
  key += "'\";";
  std::string result;
  sqlite3_exec(db, key.c_str(), nullptr, nullptr, nullptr);
  const int rc = sqlite3_exec(
      db, "PRAGMA integrity_check;",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += values[0] ? values[0] : "NULL";
        return 0;
      },
      &result, nullptr);
  if (rc != SQLITE_OK) result = std::string("integrity_check failed: ") + sqlite3_errmsg(db);
  sqlite3_close(db);
  return result;
}

void check_databases(const fs::path& workdir, int round) {
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(workdir / "data/db")) {
    if (entry.path().extension() != ".db3") continue;
    ++checked;
    EXPECT_EQ(integrity_of(entry.path()), "ok") << entry.path() << " after kill " << round;
  }
  EXPECT_GT(checked, 0) << "no owner database after kill " << round;
}

// Stored files are checked here once the server stores them: every file belongs to an upload
// that was answered or cut off, holds its whole content, and no unfinished one is visible.
void check_stored_files(const fs::path&, const std::vector<Attempt>&) {}

std::map<std::string, json> stored_items(const Server& server, const std::string& owner) {
  std::map<std::string, json> found;
  for (const char* type : {"CrashBulk", "CrashCreate"}) {
    const HttpResponse response =
        post(server, "/v3/" + owner + "/search", envelope({{"type", type}}).dump());
    EXPECT_EQ(response.status, 200) << response.body;
    for (const json& item : json::parse(response.body, nullptr, false)) {
      if (item.is_object()) found[item.value("id", "")] = item;
    }
  }
  return found;
}

TEST(Crash, KilledAtRandomMomentsLosesNoAcknowledgedWriteAndNoBulkHalfway) {
  constexpr int kKills = 8;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  TempDir dir;
  Target target;
  std::optional<Server> server(Server::start({"--non-tls"}, {}, dir.path()));
  target.set(server->base_url());

  std::atomic<bool> stop{false};
  std::atomic<long> acknowledged{0};
  std::vector<std::vector<Attempt>> attempts;
  for (const RequestKind& kind : kKinds) {
    for (int c = 0; c < kind.clients; ++c) attempts.emplace_back();
  }
  // The clients end before what they use goes away, also when an assertion ends the test early.
  struct Clients {
    std::atomic<bool>& stop;
    std::vector<std::thread> threads;
    ~Clients() { join(); }
    void join() {
      stop = true;
      for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
      }
    }
  } clients{stop, {}};
  std::size_t slot = 0;
  for (const RequestKind& kind : kKinds) {
    for (int c = 0; c < kind.clients; ++c, ++slot) {
      clients.threads.emplace_back([&, &kind = kind, c, mine = &attempts[slot]] {
        KeepAliveClient http;
        for (int sequence = 0; !stop; ++sequence) {
          Write write = kind.make(c, sequence);
          HttpRequest request;
          request.url = target.url() + "/v3/" + write.owner + "/" + write.endpoint;
          request.body = envelope(write.payload).dump();
          request.headers = {"Content-Type: application/json"};
          const HttpResponse response = http.send(request);
          const bool answered = response.status != 0 && response.error.empty();
          if (answered && response.status != 200) {
            ADD_FAILURE() << kind.name << " answered " << response.status << ": " << response.body;
          }
          mine->push_back({std::move(write), answered && response.status == 200});
          if (mine->back().acknowledged) {
            ++acknowledged;
          } else {
            // The server is down: wait a moment for the next one.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }
      });
    }
  }

  for (int kill = 1; kill <= kKills; ++kill) {
    // Each server answers some writes before it is killed, at a random moment after that.
    const long before = acknowledged;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (acknowledged == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(acknowledged, before) << "no write answered before kill " << kill << "; log:\n"
                                    << server->log();
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random)));
    server.reset();  // SIGKILL, and collected
    check_databases(dir.path(), kill);
    server.emplace(Server::start({"--non-tls"}, {}, dir.path()));
    target.set(server->base_url());
  }
  clients.join();

  std::vector<Attempt> all;
  for (auto& mine : attempts) all.insert(all.end(), mine.begin(), mine.end());
  std::map<std::string, json> stored;
  for (const std::string& owner : kOwners) {
    for (auto& [id, item] : stored_items(*server, owner)) stored[owner + "/" + id] = item;
  }
  std::size_t accounted = 0;
  long acknowledged_writes = 0;
  long cut_off_present = 0;
  for (const Attempt& attempt : all) {
    const Write& write = attempt.write;
    std::size_t present = 0;
    for (const auto& [id, members] : write.items) {
      const auto found = stored.find(write.owner + "/" + id);
      if (found == stored.end()) continue;
      ++present;
      for (const auto& [name, value] : members.items()) {
        EXPECT_EQ(found->second.value(name, json()), value) << id << " member " << name;
      }
    }
    accounted += present;
    acknowledged_writes += attempt.acknowledged;
    if (!attempt.acknowledged && present != 0) ++cut_off_present;
    const std::string first = write.items.begin()->first;
    if (attempt.acknowledged) {
      EXPECT_EQ(present, write.items.size())
          << write.endpoint << " with " << first << " was answered 200 but is not all there";
    } else {
      EXPECT_TRUE(present == 0 || present == write.items.size())
          << write.endpoint << " with " << first << " is there in part: " << present << " of "
          << write.items.size();
    }
  }
  EXPECT_EQ(accounted, stored.size()) << "items that no request wrote";
  check_stored_files(dir.path(), all);
  RecordProperty("acknowledged", std::to_string(acknowledged_writes));
  RecordProperty("cut_off_but_stored", std::to_string(cut_off_present));

  server.reset();
  check_databases(dir.path(), kKills + 1);
}

}  // namespace
}  // namespace quarn::test
