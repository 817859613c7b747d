// change_key over HTTP against the real server: writes that race with key changes are all kept,
// and afterwards only the newest key opens, with warm connections on and off; the refusals leave
// the key as it was; a plugin credential, a waiting request and a stream of the old key stop at
// the change; and a server killed at random moments of a change, under writes, always restarts
// with a database that opens with the old key or the new one and holds every answered write.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/database_file.hpp"
#include "support/docker_stand_in.hpp"
#include "support/server.hpp"
#include "support/text.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

const std::string kOwner = "c4a1";
// How a wrong key is refused: at its first statement, or at the migrations check of the first
// request of the owner since the server started.
bool is_wrong_key(const HttpResponse& response) {
  return response.status == 500 &&
         (response.body.starts_with("Failure: Database access error: file is not a database") ||
          response.body.starts_with("Failure: Database migration error, `error asserting "
                                    "migrations table`, `file is not a database`"));
}

// Fresh for every use, so that no two keys of a test are alike.
std::string random_key() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char text[65];
  sodium_bin2hex(text, sizeof text, bytes, sizeof bytes);
  return text;
}

HttpResponse call_with(const Server& server, const std::string& endpoint, const json& payload,
                       const std::string& key) {
  return post(server, "/v3/" + kOwner + "/" + endpoint, envelope(payload, key).dump());
}

HttpResponse change_key(const Server& server, const std::string& from, const std::string& to) {
  return call_with(server, "change_key", {{"newDatabaseKey", to}}, from);
}

// The ids of the owner's items of `type`, read with `key`.
std::set<std::string> ids_of(const Server& server, const std::string& type,
                             const std::string& key) {
  const HttpResponse response = call_with(server, "search", {{"type", type}}, key);
  EXPECT_EQ(response.status, 200) << response.body;
  std::set<std::string> ids;
  for (const json& item : json::parse(response.body, nullptr, false)) {
    if (item.is_object()) ids.insert(item.value("id", ""));
  }
  return ids;
}

// The key the owner's database is under, and the one a change under way moves it to.
class Keys {
 public:
  explicit Keys(std::string current) : current_(std::move(current)) {}
  std::pair<std::string, std::string> get() const {
    std::lock_guard guard(lock_);
    return {current_, next_};
  }
  void changing_to(std::string next) {
    std::lock_guard guard(lock_);
    next_ = std::move(next);
  }
  void settle(std::string current) {
    std::lock_guard guard(lock_);
    current_ = std::move(current);
    next_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::string current_;
  std::string next_;
};

HttpResponse post_to(KeepAliveClient& http, const std::string& url, const json& body) {
  HttpRequest request;
  request.url = url;
  request.body = body.dump();
  request.headers = {"Content-Type: application/json"};
  return http.send(request);
}

// Clients that create items of `type` one after another, as long as they live. A write refused
// because a change retired its key meanwhile goes once more with the newer key, as a client
// would send it; one that found the server down is given up.
class Writers {
 public:
  Writers(const ServerAddress& target, const Keys& keys, int count, std::string type) {
    for (int w = 0; w < count; ++w) {
      threads_.emplace_back([this, &target, &keys, type, w] {
        KeepAliveClient http;
        for (int sequence = 0; !stop_; ++sequence) {
          const std::string id = fmt::format("{}-{}-{:05}", type, w, sequence);
          {
            std::lock_guard guard(lock_);
            attempted_.insert(id);
          }
          const std::string url = target.url() + "/v3/" + kOwner + "/create_item";
          const json item = {{"id", id}, {"type", type}};
          const std::string used = keys.get().first;
          HttpResponse response = post_to(http, url, envelope(item, used));
          if (is_wrong_key(response)) {
            const auto [current, next] = keys.get();
            const std::string& newer = next.empty() ? current : next;
            if (newer != used) response = post_to(http, url, envelope(item, newer));
          }
          if (response.status == 200) {
            std::lock_guard guard(lock_);
            acknowledged_.insert(id);
          } else if (response.status == 0) {
            // The server is down: a moment for the next one.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          } else if (!is_wrong_key(response)) {
            ADD_FAILURE() << id << ": " << response.status << " " << response.body;
          }
        }
      });
    }
  }
  ~Writers() { stop(); }

  void stop() {
    stop_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  // Waits up to 30 s for `more` writes answered 200 after those so far.
  bool wait_for(std::size_t more) const {
    const std::size_t until = acknowledged().size() + more;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (acknowledged().size() < until && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return acknowledged().size() >= until;
  }
  std::set<std::string> attempted() const {
    std::lock_guard guard(lock_);
    return attempted_;
  }
  std::set<std::string> acknowledged() const {
    std::lock_guard guard(lock_);
    return acknowledged_;
  }

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::set<std::string> attempted_;
  std::set<std::string> acknowledged_;
  std::vector<std::thread> threads_;
};

// With warm connections (the default) and without: every request then derives its own key.
class UnderWrites : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(UnderWrites, EveryWriteIsKeptAndOnlyTheNewestKeyOpens) {
  ASSERT_GE(sodium_init(), 0);
  const Server server = Server::start(GetParam());
  std::vector<std::string> keys = {random_key()};
  ASSERT_EQ(call_with(server, "get_item", "none", keys[0]).status, 200);
  Keys current(keys[0]);
  const ServerAddress target(server.base_url());
  Writers writers(target, current, 4, "Write");
  for (int change = 0; change < 3; ++change) {
    ASSERT_TRUE(writers.wait_for(5)) << "no writes answered before change " << change;
    keys.push_back(random_key());
    current.changing_to(keys.back());
    const HttpResponse changed = change_key(server, keys[keys.size() - 2], keys.back());
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.body, "{}");
    current.settle(keys.back());
  }
  ASSERT_TRUE(writers.wait_for(5)) << "no writes answered after the last change";
  writers.stop();

  EXPECT_EQ(ids_of(server, "Write", keys.back()), writers.acknowledged());
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    const HttpResponse old = call_with(server, "get_item", "none", keys[i]);
    EXPECT_TRUE(is_wrong_key(old)) << "key " << i << ": " << old.status << " " << old.body;
  }
  EXPECT_FALSE(fs::exists(server.workdir() / "data/db" / (kOwner + ".db3.new-key")));
}

INSTANTIATE_TEST_SUITE_P(ChangeKey, UnderWrites,
                         ::testing::Values(std::vector<std::string>{"--non-tls"},
                                           std::vector<std::string>{"--non-tls",
                                                                    "--db-idle-seconds", "0"}),
                         [](const auto& info) { return info.index == 0 ? "Warm" : "Cold"; });

TEST(ChangeKey, RefusalsLeaveTheKeyAsItWas) {
  ASSERT_GE(sodium_init(), 0);
  const Server server = Server::start();
  const std::string key = random_key();
  ASSERT_EQ(call_with(server, "create_item", {{"type", "Note"}, {"id", "note-kept"}}, key).status,
            200);
  const json plugin_auth = {
      {"type", "PluginAuth"},
      {"data", {{"nonce", std::string(48, '0')}, {"encryptedPermissions", "00"}}}};
  struct Case {
    const char* name;
    json body;
    long status;
    std::string answer;  // the whole body, or its start for a storage failure
  };
  const Case cases[] = {
      {"plugin credential",
       {{"auth", plugin_auth}, {"payload", {{"newDatabaseKey", random_key()}}}},
       403,
       "Failure: A plugin credential cannot change the database key"},
      {"empty new key", envelope({{"newDatabaseKey", ""}}, key), 400,
       "Failure: Database key is empty"},
      // The copy under the new key is a new database.
      {"new key too short", envelope({{"newDatabaseKey", std::string(31, 'A')}}, key), 400,
       "Failure: Database key is too short for a new database"},
      {"new key with another character", envelope({{"newDatabaseKey", "12-34"}}, key), 400,
       "Failure: Invalid database key character"},
      {"wrong current key", envelope({{"newDatabaseKey", random_key()}}, random_key()), 500,
       "Failure: Database access error: file is not a database"},
      {"no new key", envelope(json::object(), key), 404, "Endpoint not found"},
      {"new key not a text", envelope({{"newDatabaseKey", 1}}, key), 404, "Endpoint not found"},
  };
  for (const Case& c : cases) {
    const HttpResponse response = post(server, "/v3/" + kOwner + "/change_key", c.body.dump());
    EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body;
    EXPECT_THAT(response.body, StartsWith(c.answer)) << c.name;
    EXPECT_EQ(call_with(server, "get_item", "note-kept", key).status, 200) << c.name;
  }
}

// The cursor after the owner's last change, read with `key`.
std::string cursor_at_end(const Server& server, const std::string& key) {
  json since = nullptr;
  while (true) {
    const HttpResponse response =
        call_with(server, "changes", {{"since", since}, {"limit", 10000}}, key);
    const json page = json::parse(response.body, nullptr, false);
    if (response.status != 200 || !page.is_object()) {
      ADD_FAILURE() << response.body;
      return "";
    }
    if (page["changes"].empty()) return page["next"];
    since = page["next"];
  }
}

// What holds the old key when it is retired stops: the plugin credential issued for it, a long
// poll and a stream of changes that wait with it (woken, they fail or end at once rather than
// read on with it), and none of them sees the change written with the new key.
TEST(ChangeKey, ThePluginCredentialAndTheWaitsOfTheOldKeyStop) {
  ASSERT_GE(sodium_init(), 0);
  DockerStandIn stand_in;
  const Server server = Server::start({"--non-tls"}, {{"PATH", stand_in.search_path()}});
  const std::string old_key = random_key();
  const std::string new_key = random_key();
  ASSERT_EQ(
      call_with(server, "create_item", {{"type", "Note"}, {"id", "note-target"}}, old_key).status,
      200);
  ASSERT_EQ(
      call_with(server, "create_item",
                {{"type", "StartPlugin"}, {"container", "img"}, {"targetItemId", "note-target"}},
                old_key)
          .status,
      200);
  const auto launches = stand_in.wait_for(1);
  ASSERT_EQ(launches.size(), 1u);
  const json plugin_auth = {
      {"type", "PluginAuth"},
      {"data", json::parse(launches[0].env.at("QUARN_AUTH_JSON")).at("data")}};
  const std::string plugin_body = json{{"auth", plugin_auth}, {"payload", "note-target"}}.dump();
  ASSERT_EQ(post(server, "/v3/" + kOwner + "/get_item", plugin_body).status, 200);

  const std::string since = cursor_at_end(server, old_key);
  const auto waited = [&](const json& payload) {
    return HttpRequest{
        .url = server.base_url() + "/v3/" + kOwner + "/changes",
        .body = envelope(payload, old_key).dump(),
        .headers = {"Content-Type: application/json"},
        // Ends a stream that went on past the change, which is the failure looked for.
        .enough =
            [](const std::string& body) { return body.find("note-after") != std::string::npos; },
    };
  };
  HttpRequest poll = waited({{"since", since}, {"waitMs", 60000}});
  std::atomic<bool> stream_open{false};
  HttpRequest stream = waited({{"since", since}, {"stream", true}});
  stream.opened = &stream_open;
  auto polled = std::async(std::launch::async, [&] { return send(poll); });
  auto streamed = std::async(std::launch::async, [&] { return send(stream); });
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!stream_open && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(stream_open);
  // The long poll has read its empty page by now, and waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  ASSERT_EQ(change_key(server, old_key, new_key).status, 200);
  // Nothing commits meanwhile: only the change itself can end their waits.
  const auto ended = [](auto& answer) {
    return answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  };
  const bool poll_ended = ended(polled);
  const bool stream_ended = ended(streamed);
  ASSERT_EQ(
      call_with(server, "create_item", {{"type", "Note"}, {"id", "note-after"}}, new_key).status,
      200);
  EXPECT_TRUE(poll_ended) << "the long poll of the old key waited on";
  const HttpResponse poll_answer = polled.get();
  EXPECT_TRUE(is_wrong_key(poll_answer)) << poll_answer.status << " " << poll_answer.body;
  EXPECT_TRUE(stream_ended) << "the stream of the old key went on";
  EXPECT_EQ(streamed.get().body.find("note-after"), std::string::npos);

  const HttpResponse plugin_after = post(server, "/v3/" + kOwner + "/get_item", plugin_body);
  EXPECT_TRUE(is_wrong_key(plugin_after)) << plugin_after.status << " " << plugin_after.body;
  EXPECT_EQ(ids_of(server, "Note", new_key), (std::set<std::string>{"note-target", "note-after"}));
}

// A backup read from the command line while the server runs has the database open from another
// process only while its snapshot is taken: one whose archive is still being written (into a pipe
// that nobody reads yet) holds a change back no more, and its archive, under the old key, restores.
// (The refusal while a connection of another process has the file open is the runner's test.)
TEST(ChangeKey, GoesThroughWhileABackupFromTheCommandLineIsStillBeingWritten) {
  ASSERT_GE(sodium_init(), 0);
  const Server server = Server::start();
  const std::string old_key = random_key();
  const std::string new_key = random_key();
  ASSERT_EQ(
      call_with(server, "create_item", {{"type", "Note"}, {"id", "note-kept"}}, old_key).status,
      200);
  { std::ofstream(server.workdir() / "key") << old_key; }

  // The archive goes into a pipe that takes little and is read only later, so that the backup
  // waits with its connection open once the pipe is full.
  TempDir dir;
  const fs::path pipe = dir.path() / "archive";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // The backup ends with the test, also when an assertion ends it early.
  struct Backup {
    int reader = -1;
    int pid = -1;
    ~Backup() {
      if (reader >= 0) ::close(reader);
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } backup;
  backup.reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(backup.reader, 0);
  ::fcntl(backup.reader, F_SETPIPE_SZ, 4096);
  backup.pid =
      spawn_process(QUARN_BINARY, {"backup", "--owner", kOwner, "--out", "-", "--key-file", "key"},
                    {}, server.workdir(), pipe, dir.path() / "stderr");
  pollfd ready{.fd = backup.reader, .events = POLLIN};
  ASSERT_EQ(::poll(&ready, 1, 30000), 1) << read_file(dir.path() / "stderr");

  const HttpResponse changed = change_key(server, old_key, new_key);
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(call_with(server, "get_item", "note-kept", new_key).status, 200);

  ::fcntl(backup.reader, F_SETFL, 0);
  std::string archive;
  char piece[65536];
  for (ssize_t got; (got = ::read(backup.reader, piece, sizeof piece)) != 0;) {
    ASSERT_TRUE(got > 0 || errno == EINTR) << std::strerror(errno);
    if (got > 0) archive.append(piece, static_cast<std::size_t>(got));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(backup.pid, &status, 0), backup.pid);
  backup.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(dir.path() / "stderr");

  TempDir elsewhere;
  { std::ofstream(elsewhere.path() / "archive.tar", std::ios::binary) << archive; }
  { std::ofstream(elsewhere.path() / "key") << old_key; }
  const Exit restored =
      Server::run({"restore", "--owner", kOwner, "--from", "archive.tar", "--key-file", "key"}, {},
                  elsewhere.path());
  EXPECT_EQ(restored.status, 0) << restored.stderr_text;
}

// Waits up to `seconds` for `path` to exist; how long that took.
std::optional<Clock::duration> appears(const fs::path& path, double seconds) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    if (fs::exists(path)) return Clock::now() - start;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::nullopt;
}

// The server is killed with SIGKILL during a change of key while clients write, at a random
// moment of the whole change in half of the rounds and of its copy in the others (from when the
// copy appears until the change is answered), and started again on the same directory. Each time
// the database must open with the old key or the new one (the new one when the change was
// answered), and the copy must be gone after the restart; at the end every write answered 200
// must be there under the last key.
TEST(ChangeKey, KilledAtRandomMomentsOpensWithTheOldKeyOrTheNewAndKeepsEveryAnsweredWrite) {
  constexpr int kKills = 8;
  ASSERT_GE(sodium_init(), 0);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  TempDir dir;
  const fs::path database = dir.path() / "data/db" / (kOwner + ".db3");
  const fs::path copy = dir.path() / "data/db" / (kOwner + ".db3.new-key");
  std::optional<Server> server(Server::start({"--non-tls"}, {}, dir.path()));
  Keys keys(random_key());

  // Some megabytes of data, so that a kill can land in the middle of a copy.
  const std::string first_key = keys.get().first;
  ASSERT_EQ(call_with(*server, "create_item",
                      {{"type", "ItemPropertySchema"},
                       {"itemType", "Filler"},
                       {"propertyName", "text"},
                       {"valueType", "Text"}},
                      first_key)
                .status,
            200);
  for (int bulk = 0; bulk < 10; ++bulk) {
    json items = json::array();
    for (int i = 0; i < 500; ++i) {
      items.push_back({{"type", "Filler"}, {"text", std::string(1000, char('a' + i % 26))}});
    }
    ASSERT_EQ(call_with(*server, "bulk", {{"createItems", items}}, first_key).status, 200);
  }
  // A change left to end: how long its copy lasts, from when it appears until the answer.
  const std::string second_key = random_key();
  auto first_change =
      std::async(std::launch::async, [&] { return change_key(*server, first_key, second_key); });
  ASSERT_TRUE(appears(copy, 10));
  const auto copy_seen = Clock::now();
  ASSERT_EQ(first_change.get().status, 200);
  const Clock::duration copy_time =
      std::max<Clock::duration>(Clock::now() - copy_seen, std::chrono::milliseconds(5));
  keys.settle(second_key);

  ServerAddress target(server->base_url());
  Writers writers(target, keys, 3, "Crash");
  int answered_changes = 0;
  int under_new_key = 0;
  int copies_left = 0;
  for (int kill = 1; kill <= kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    ASSERT_TRUE(writers.wait_for(3)) << "no writes answered; log:\n" << server->log();

    const std::string old_key = keys.get().first;
    const std::string new_key = random_key();
    keys.changing_to(new_key);
    auto change = std::async(std::launch::async, [url = target.url(), old_key, new_key] {
      KeepAliveClient http;
      return post_to(http, url + "/v3/" + kOwner + "/change_key",
                     envelope({{"newDatabaseKey", new_key}}, old_key));
    });
    if (kill % 2 == 0) {
      // Anywhere in the whole change (a derivation, the wait, the copy), or after its answer.
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 600)(random)));
    } else if (appears(copy, 10)) {
      std::this_thread::sleep_for(std::chrono::duration_cast<Clock::duration>(
          copy_time * std::uniform_real_distribution<double>(0, 1.2)(random)));
    }
    server.reset();  // SIGKILL, and collected
    const bool change_answered = change.get().status == 200;
    answered_changes += change_answered;
    copies_left += fs::exists(copy);

    const std::string with_old = integrity_as_left(database, old_key);
    const std::string with_new = integrity_as_left(database, new_key);
    EXPECT_TRUE(with_old == "ok" || with_new == "ok")
        << "neither key opens: " << with_old << " / " << with_new;
    if (change_answered) {
      EXPECT_EQ(with_new, "ok") << "the answered change did not last";
    }

    server.emplace(Server::start({"--non-tls"}, {}, dir.path()));
    EXPECT_FALSE(fs::exists(copy)) << "the unfinished copy outlived the restart";
    keys.settle(with_new == "ok" ? new_key : old_key);
    under_new_key += with_new == "ok";
    target.set(server->base_url());
  }
  writers.stop();

  const std::set<std::string> stored = ids_of(*server, "Crash", keys.get().first);
  const std::set<std::string> acknowledged = writers.acknowledged();
  const std::set<std::string> attempted = writers.attempted();
  for (const std::string& id : acknowledged) {
    EXPECT_TRUE(stored.count(id)) << id << " was answered 200 and is gone";
  }
  for (const std::string& id : stored) {
    EXPECT_TRUE(attempted.count(id)) << id << " was never written";
  }
  RecordProperty("acknowledged_writes", std::to_string(acknowledged.size()));
  RecordProperty("answered_changes", std::to_string(answered_changes));
  RecordProperty("under_new_key_after_kill", std::to_string(under_new_key));
  RecordProperty("copies_left_by_kill", std::to_string(copies_left));
}

}  // namespace
}  // namespace quarn::test
