// Damaged database files under the real server: bytes flipped in the database file after a clean
// stop, or in the middle of the write-ahead log after a kill, mark the owner damaged (one ERROR
// line naming its digest and the file), its writes are refused while what still reads is served,
// and `quarn check` says what it found. Another owner of the same server is not touched.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/database_file.hpp"
#include "support/server.hpp"
#include "support/text.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

const std::string kOwner = "da0a000000000000000000000000000000000000000000000000000000000001";
const std::string kHealthyOwner =
    "da0a000000000000000000000000000000000000000000000000000000000002";
// 32 characters: the key is its own page key, and the pages can be read here (database_file.hpp).
const std::string kKey = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
constexpr std::uint64_t kPageBytes = 4096;
// Idle connections would close, and empty the write-ahead log, before a slow run ends.
const std::vector<std::string> kArgs = {"--non-tls", "--db-idle-seconds", "3600"};

// The digest the owners option lists the owner by.
std::string owner_digest(const std::string& owner) {
  std::string bytes;
  for (std::size_t i = 0; i < owner.size(); i += 2)
    bytes += static_cast<char>(std::stoi(owner.substr(i, 2), nullptr, 16));
  return sha256(bytes);
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

HttpResponse call_with_key(const Server& server, const std::string& owner,
                           const std::string& endpoint, const json& payload) {
  return post(server, "/v3/" + owner + "/" + endpoint, envelope(payload, kKey).dump());
}

// The body of note `n`: long enough for a few notes to fill a page.
std::string body(int n) {
  return fmt::format("{:0>400}", n);
}

HttpResponse create(const Server& server, const std::string& owner, int n) {
  return call_with_key(server, owner, "create_item", {{"type", "Note"}, {"body", body(n)}});
}

// Flips the page of the database file that holds the row of note 60's body: a table's leaf, which
// a search of every note reads and a new note's write does not touch (rows go at the table's end;
// the first pages hold the declarations, which every request reads).
// The index of values holds the body too, but may hold it in a page every write goes through.
void damage_note_60(const fs::path& file, std::uint64_t) {
  // Page 1 decrypts to 4000 bytes (its salt and the reserved bytes aside), every other to 4016,
  // each beginning with the kind of its page.
  constexpr char kTableLeaf = 13;
  const std::string pages = decrypted_pages(file, kKey);
  const std::string marker = body(60);
  std::size_t flipped = 0;
  for (auto at = pages.find(marker); at != std::string::npos; at = pages.find(marker, at + 1)) {
    // Past the file's own pages, the frames of its write-ahead log, which a clean stop empties.
    if (at < 4000 || at >= 4000 + (fs::file_size(file) / kPageBytes - 1) * 4016) continue;
    const std::uint64_t page = 2 + (at - 4000) / 4016;
    if (pages[4000 + (page - 2) * 4016] != kTableLeaf) continue;
    flip(file, (page - 1) * kPageBytes, kPageBytes);
    ++flipped;
  }
  ASSERT_EQ(flipped, 1u) << "no table's page, or more than one, holds the note";
}

void declare_body(const Server& server, const std::string& owner) {
  const HttpResponse response = call_with_key(server, owner, "create_item",
                                              {{"type", "ItemPropertySchema"},
                                               {"itemType", "Note"},
                                               {"propertyName", "body"},
                                               {"valueType", "Text"}});
  ASSERT_EQ(response.status, 200) << response.body;
}

struct Case {
  const char* name;
  int items;
  bool kill;           // SIGKILL after the writes, or else a clean stop (the log then emptied)
  const char* suffix;  // of the file damaged
  // Where in the file, by its size.
  std::function<void(const fs::path& file, std::uint64_t size)> damage;
  bool reads_fail;  // the owner's search then fails as well
};

class Damage : public ::testing::TestWithParam<Case> {};

TEST_P(Damage, MarksTheOwnerAndRefusesItsWrites) {
  const Case& c = GetParam();
  TempDir dir;
  {
    Server server = Server::start(kArgs, {}, dir.path());
    declare_body(server, kOwner);
    declare_body(server, kHealthyOwner);
    for (int i = 0; i < c.items; ++i) {
      ASSERT_EQ(create(server, kOwner, i).status, 200);
    }
    ASSERT_EQ(create(server, kHealthyOwner, 0).status, 200);
    if (!c.kill) {
      ::kill(server.pid(), SIGTERM);
      ASSERT_EQ(server.wait_exit(30), 0) << server.log();
    }
  }
  const fs::path database = dir.path() / "data" / "db" / (kOwner + ".db3");
  const fs::path file = database.string() + c.suffix;
  c.damage(file, fs::file_size(file));
  const std::string damaged_bytes = read_file(file);

  Server server = Server::start(kArgs, {}, dir.path());
  const HttpResponse search = call_with_key(server, kOwner, "search", {{"type", "Note"}});
  if (c.reads_fail) {
    EXPECT_EQ(search.status, 500);
    EXPECT_THAT(search.body, HasSubstr("database disk image is malformed"));
  } else {
    ASSERT_EQ(search.status, 200) << search.body;
    EXPECT_LT(json::parse(search.body).size(), static_cast<std::size_t>(c.items))
        << "the engine kept every commit: the damage missed the log";
  }
  const std::string line =
      fmt::format("The database of owner {} is damaged: {}", owner_digest(kOwner),
                  fs::path("./data/db/" + kOwner + ".db3" + c.suffix).string());
  EXPECT_TRUE(server.wait_for_log(line)) << server.log();

  const HttpResponse write = create(server, kOwner, c.items);
  EXPECT_EQ(write.status, 500);
  EXPECT_EQ(write.body, "Failure: Owner database is damaged");
  HttpRequest json_form{.url = server.base_url() + "/v3/" + kOwner + "/create_item",
                        .body = envelope({{"type", "Note"}}, kKey).dump(),
                        .headers = {"Content-Type: application/json", "Accept: application/json"}};
  EXPECT_EQ(json::parse(send(json_form).body)["error"]["code"], "database_damaged");
  EXPECT_EQ(create(server, kHealthyOwner, 1).status, 200);
  // Met again, the damage is not logged again.
  call_with_key(server, kOwner, "search", {{"type", "Note"}});
  EXPECT_EQ(count_of(server.log(), "The database of owner"), 1u) << server.log();
  if (c.kill) {
    EXPECT_EQ(read_file(file.string() + ".damaged"), damaged_bytes)
        << "the log as the kill left it, before the engine took it up";
  }

  std::ofstream(dir.path() / "key") << kKey << "\n";
  const Exit check =
      Server::run({"check", "--owner", kOwner, "--key-file", "key"}, {}, dir.path(), 60);
  EXPECT_EQ(check.status, 3) << check.stdout_text << check.stderr_text;
  EXPECT_THAT(check.stdout_text, HasSubstr("The database is damaged"));
  EXPECT_THAT(check.stdout_text, HasSubstr(c.kill ? "fails its checksum" : "HMAC verification"));
  const Exit healthy =
      Server::run({"check", "--owner", kHealthyOwner, "--key-file", "key"}, {}, dir.path(), 60);
  EXPECT_EQ(healthy.status, 0) << healthy.stdout_text << healthy.stderr_text;
  EXPECT_THAT(healthy.stdout_text, HasSubstr("No damage found"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, Damage,
    ::testing::Values(
        Case{"database_pages", 120, false, "", damage_note_60, true},
        // 4 KiB in the middle: the commits of the log's second half would go without a word. Few
        // enough items that the log is one round (the engine starts it again once it has moved
        // 1000 pages into the database file).
        Case{"log_middle", 60, true, "-wal",
             [](const fs::path& file, std::uint64_t size) { flip(file, size / 2, 4096); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DamageCheck, RefusesAKeyThatDoesNotOpenTheDatabase) {
  TempDir dir;
  {
    Server server = Server::start(kArgs, {}, dir.path());
    declare_body(server, kOwner);
  }
  std::ofstream(dir.path() / "key") << std::string(64, 'f') << "\n";
  const Exit check =
      Server::run({"check", "--owner", kOwner, "--key-file", "key"}, {}, dir.path(), 60);
  EXPECT_EQ(check.status, 2);
  EXPECT_THAT(check.stderr_text, HasSubstr("The key does not open the owner's database"));
}

}  // namespace
}  // namespace quarn::test
