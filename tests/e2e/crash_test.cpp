// Crash consistency: the server is killed with SIGKILL at random moments while several clients
// send it bulks, single creates and file uploads, and started again on the same working
// directory. Every killed state must open cleanly (PRAGMA integrity_check on every owner
// database), every bulk must be there whole or not at all, every write answered 200 must have
// survived, every stored file must be whole and readable with its item's key, and no unfinished
// upload may outlive the restart.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/database_file.hpp"
#include "support/server.hpp"
#include "support/text.hpp"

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
  // Set for an upload: the seed of its content (see upload_content). The request above declares
  // the File item; once it was answered 200 the content is sent to upload_file, and the attempt
  // counts as answered 200 only when both were.
  std::optional<std::uint64_t> content_seed;
};

// The content of an upload, made again from its seed whenever it is needed rather than kept:
// up to 2 MiB, so that a kill lands in the middle of some uploads.
std::string upload_content(std::uint64_t seed) {
  std::string content(1 + std::mt19937_64(seed)() % (2 << 20), '\0');
  unsigned char key[randombytes_SEEDBYTES] = {};
  std::memcpy(key, &seed, sizeof seed);
  randombytes_buf_deterministic(content.data(), content.size(), key);
  return content;
}

// The kinds of request in the stream, each sent by its own clients.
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

Write upload(int client, int sequence) {
  const std::uint64_t seed = (std::uint64_t(client) << 32) | std::uint32_t(sequence);
  const std::string id = fmt::format("upload-{}-{}", client, sequence);
  const std::string digest = sha256(upload_content(seed));
  return Write{kOwners[(client + sequence) % kOwners.size()],
               "create_item",
               {{"id", id}, {"type", "File"}, {"sha256", digest}},
               {{id, {{"type", "File"}, {"sha256", digest}}}},
               seed};
}

const RequestKind kKinds[] = {
    {"bulk", 2, bulk},
    {"create_item", 4, create},
    {"upload_file", 2, upload},
};

struct Attempt {
  Write write;
  bool acknowledged;  // answered 200; otherwise the connection broke before an answer
};

void check_databases(const fs::path& workdir, int round) {
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(workdir / "data/db")) {
    if (entry.path().extension() != ".db3") continue;
    ++checked;
    EXPECT_EQ(integrity_as_left(entry.path(), kTestKey), "ok")
        << entry.path() << " after kill " << round;
  }
  EXPECT_GT(checked, 0) << "no owner database after kill " << round;
}

// The names in every <owner>/<sub> directory of the stored files, as "<owner>/<name>".
std::set<std::string> files_in(const fs::path& workdir, const char* sub) {
  std::set<std::string> names;
  for (const std::string& owner : kOwners) {
    std::error_code ignored;
    for (const auto& entry :
         fs::directory_iterator(workdir / "data/files" / owner / sub, ignored)) {
      names.insert(owner + "/" + entry.path().filename().string());
    }
  }
  return names;
}

std::vector<unsigned char> from_hex(const std::string& text) {
  if (text.empty()) return {};  // an empty vector's data() is null, which the decoder may not get
  std::vector<unsigned char> bytes(text.size() / 2);
  std::size_t size = 0;
  if (sodium_hex2bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &size,
                     nullptr) != 0) {
    size = 0;
  }
  bytes.resize(size);
  return bytes;
}

// Every stored file belongs to an upload that was answered or cut off, is the whole encryption
// of its content under the key and nonce its item holds (or, cut off before its commit, has no
// key on its item and is replaced by the next upload of its digest), and every file seen at a kill
// is still there; every upload answered 200 downloads intact. `stored` holds the items by
// "<owner>/<id>".
void check_stored_files(const Server& server, const std::vector<Attempt>& all,
                        const std::map<std::string, json>& stored,
                        const std::set<std::string>& seen_at_kills) {
  std::map<std::string, std::uint64_t> seeds;  // "<owner>/<digest>" -> content seed
  for (const Attempt& attempt : all) {
    const Write& write = attempt.write;
    if (!write.content_seed) continue;
    const std::string digest = write.payload.at("sha256");
    seeds[write.owner + "/" + digest] = *write.content_seed;
    if (!attempt.acknowledged) continue;
    const json& item = stored.at(write.owner + "/" + write.items.begin()->first);
    EXPECT_TRUE(item.contains("key") && item.contains("nonce")) << item.dump();
    const HttpResponse downloaded =
        post(server, "/v3/" + write.owner + "/get_file", envelope({{"sha256", digest}}).dump());
    EXPECT_EQ(downloaded.status, 200) << digest << ": " << downloaded.body.substr(0, 200);
    EXPECT_TRUE(downloaded.body == upload_content(*write.content_seed))
        << digest << " downloads other content";
  }
  std::map<std::string, const json*> items_by_digest;
  for (const auto& [id, item] : stored) {
    if (item.value("type", "") != "File") continue;
    items_by_digest[id.substr(0, id.find('/')) + "/" + item.value("sha256", "")] = &item;
  }
  const std::set<std::string> files = files_in(server.workdir(), "final");
  for (const std::string& name : seen_at_kills) {
    EXPECT_TRUE(files.count(name)) << "stored file " << name << " went away";
  }
  for (const std::string& name : files) {
    const auto seed = seeds.find(name);
    const auto item = items_by_digest.find(name);
    if (seed == seeds.end() || item == items_by_digest.end()) {
      ADD_FAILURE() << "stored file " << name << " has no upload or no item";
      continue;
    }
    const std::string content = upload_content(seed->second);
    const std::string key = item->second->value("key", "");
    const std::string nonce = item->second->value("nonce", "");
    const fs::path path = server.workdir() / "data/files" / name.substr(0, name.find('/')) /
                          "final" / name.substr(name.find('/') + 1);
    std::ifstream in(path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), {});
    if (file.size() != content.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES) {
      ADD_FAILURE() << "stored file " << name << " holds " << file.size() << " bytes for "
                    << content.size() << " of content";
      continue;
    }
    const std::vector<unsigned char> key_bytes = from_hex(key);
    const std::vector<unsigned char> nonce_bytes = from_hex(nonce);
    if (key_bytes.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES ||
        nonce_bytes.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES) {
      // Killed between its link and its commit: nobody can read it, and the digest uploads again.
      const std::string owner = name.substr(0, name.find('/'));
      const std::string digest = name.substr(name.find('/') + 1);
      HttpRequest again;
      again.url = server.base_url() + "/v3/" + owner + "/upload_file/" + kTestKey + "/" + digest;
      again.body = content;
      EXPECT_EQ(send(again).status, 200) << "stored file " << name << " without key";
      EXPECT_TRUE(
          post(server, "/v3/" + owner + "/get_file", envelope({{"sha256", digest}}).dump()).body ==
          content)
          << "stored file " << name << " without key, uploaded again";
      continue;
    }
    std::string plain(content.size(), '\0');
    unsigned long long plain_size = 0;
    EXPECT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                  reinterpret_cast<unsigned char*>(plain.data()), &plain_size, nullptr,
                  reinterpret_cast<const unsigned char*>(file.data()), file.size(), nullptr, 0,
                  nonce_bytes.data(), key_bytes.data()),
              0)
        << "stored file " << name << " does not decrypt with its item's key";
    EXPECT_EQ(name.substr(name.find('/') + 1), sha256(plain)) << "stored file " << name;
  }
}

std::map<std::string, json> stored_items(const Server& server, const std::string& owner) {
  std::map<std::string, json> found;
  for (const char* type : {"CrashBulk", "CrashCreate", "File"}) {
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
  ASSERT_GE(sodium_init(), 0);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  TempDir dir;
  ServerAddress target;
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
          HttpResponse response = http.send(request);
          bool answered = response.status != 0 && response.error.empty();
          if (write.content_seed && answered && response.status == 200) {
            HttpRequest upload;
            upload.url = target.url() + "/v3/" + write.owner + "/upload_file/" + kTestKey + "/" +
                         write.payload.at("sha256").get<std::string>();
            upload.body = upload_content(*write.content_seed);
            upload.headers = {"Content-Type: application/octet-stream"};
            response = http.send(upload);
            answered = response.status != 0 && response.error.empty();
          }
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

  std::size_t unfinished_at_kills = 0;
  std::set<std::string> seen_at_kills;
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
    const std::set<std::string> unfinished = files_in(dir.path(), "tmp");
    unfinished_at_kills += unfinished.size();
    const std::set<std::string> stored_now = files_in(dir.path(), "final");
    seen_at_kills.insert(stored_now.begin(), stored_now.end());
    server.emplace(Server::start({"--non-tls"}, {}, dir.path()));
    target.set(server->base_url());
    // The names are random, so a new upload cannot take one of them.
    for (const std::string& name : unfinished) {
      EXPECT_FALSE(files_in(dir.path(), "tmp").count(name))
          << "unfinished upload " << name << " survived restart " << kill;
    }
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
  check_stored_files(*server, all, stored, seen_at_kills);
  RecordProperty("acknowledged", std::to_string(acknowledged_writes));
  RecordProperty("cut_off_but_stored", std::to_string(cut_off_present));
  RecordProperty("unfinished_uploads_at_kills", std::to_string(unfinished_at_kills));

  server.reset();
  check_databases(dir.path(), kKills + 1);
}

}  // namespace
}  // namespace quarn::test
