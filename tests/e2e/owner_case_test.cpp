// One owner, whatever the case of its key: every spelling of an owner key reaches the same data,
// files and waiting requests, and is admitted by the same digest; an owner that an earlier
// version kept under another spelling finds its database, log and files moved to its one name at
// its first request, also by quarn backup and quarn restore; an owner with databases under two
// spellings is refused until one is left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/server.hpp"
#include "support/text.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// The owner key: the hexadecimal of these bytes, which the server writes in lower case.
const std::string kOwnerBytes = "one owner, any case";
const std::string kOwner =
    to_hex(reinterpret_cast<const unsigned char*>(kOwnerBytes.data()), kOwnerBytes.size());
const std::string kFileContent = "stored under the owner's files directory";

// Every other letter upper-cased.
std::string mixed(std::string text) {
  bool up = true;
  for (char& c : text) {
    if (c < 'a' || c > 'z') continue;
    if (up) c = static_cast<char>(c - 'a' + 'A');
    up = !up;
  }
  return text;
}

json ok(const Server& server, const std::string& owner, const std::string& endpoint,
        const json& payload) {
  const HttpResponse response = call(server, owner, endpoint, payload);
  EXPECT_EQ(response.status, 200) << owner << " " << endpoint << ": " << response.body;
  return response.status == 200 && !response.body.empty() ? json::parse(response.body) : json();
}

std::vector<std::string> entries(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The owner's files as an earlier version would have left them had its clients spelled the
// owner `spelling`: a server makes them under the one name, with an item and a stored file,
// and is killed, so that its last commits are only in the write-ahead log; then they are renamed.
// The item's id.
std::string leave_owner_spelled(const fs::path& workdir, const std::string& spelling) {
  std::string id;
  {
    Server server = Server::start({"--non-tls"}, {}, workdir);
    const std::string digest = sha256(kFileContent);
    ok(server, kOwner, "create_item", {{"type", "File"}, {"sha256", digest}});
    HttpRequest upload{
        .url = server.base_url() + "/v3/" + kOwner + "/upload_file/" + kTestKey + "/" + digest,
        .body = kFileContent};
    EXPECT_EQ(send(upload).status, 200);
    id = create_item(server, kOwner, {{"type", "Person"}});
  }
  const fs::path db = workdir / "data/db";
  EXPECT_TRUE(fs::exists(db / (kOwner + ".db3-wal"))) << "the kill left no log";
  for (const char* suffix : {".db3", ".db3-wal", ".db3-shm"}) {
    fs::rename(db / (kOwner + suffix), db / (spelling + suffix));
  }
  fs::rename(workdir / "data/files" / kOwner, workdir / "data/files" / spelling);
  return id;
}

// What the owner holds, read with `spelling`: the item `id` and the stored file.
void expect_owner_whole(const Server& server, const std::string& spelling, const std::string& id) {
  const json found = ok(server, spelling, "get_item", id);
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["id"], id);
  const HttpResponse file = call(server, spelling, "get_file", {{"sha256", sha256(kFileContent)}});
  EXPECT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.body, kFileContent);
}

// Admitted by the digest of its bytes whatever the case, every spelling writes and reads the
// one database, and a request waiting for the owner's next change under one spelling is woken by
// a write under another.
TEST(OwnerCase, EverySpellingOfAnOwnerIsTheSameOwner) {
  Server server = Server::start({"--non-tls"}, {{"QUARN_OWNER_HASHES", sha256(kOwnerBytes)}});
  const std::vector<std::string> spellings = {kOwner, upper(kOwner), mixed(kOwner)};
  std::vector<std::string> ids;
  for (const std::string& spelling : spellings) {
    ids.push_back(create_item(server, spelling, {{"type", "Person"}}));
  }
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling);
    for (const std::string& id : ids) {
      const json found = ok(server, spelling, "get_item", id);
      ASSERT_EQ(found.size(), 1u) << found.dump();
      EXPECT_EQ(found[0]["id"], id);
    }
  }
  EXPECT_THAT(entries(server.workdir() / "data/db"),
              ::testing::AllOf(::testing::Contains(kOwner + ".db3"),
                               ::testing::Each(::testing::StartsWith(kOwner + ".db3"))));

  const std::string since = ok(server, kOwner, "changes", {{"limit", 10000}})["next"];
  // The write comes once the wait is likely under way; should it come first, the page answers it
  // at once all the same.
  auto waiting = std::async(std::launch::async, [&] {
    return ok(server, upper(kOwner), "changes", {{"since", since}, {"waitMs", 10000}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string written = create_item(server, mixed(kOwner), {{"type", "Note"}});
  const json woken = waiting.get();
  ASSERT_EQ(woken["changes"].size(), 1u) << woken.dump();
  EXPECT_EQ(woken["changes"][0]["id"], written);

  // Any other owner stays out, in either case.
  const std::string stranger = "0a0b0c0d";
  for (const std::string& spelling : {stranger, upper(stranger)}) {
    expect_failure(call(server, spelling, "get_item", "x"), 403, "Unexpected owner");
  }
}

// A database under another spelling, with the log a kill left and the stored files, moves to the
// owner's one name at the first request, whichever spelling that request uses.
TEST(OwnerCase, AnOwnerKeptUnderAnotherSpellingMovesToItsOneName) {
  TempDir dir;
  const std::string id = leave_owner_spelled(dir.path(), mixed(kOwner));
  Server server = Server::start({"--non-tls"}, {}, dir.path());
  expect_owner_whole(server, upper(kOwner), id);
  expect_owner_whole(server, kOwner, id);
  EXPECT_THAT(entries(dir.path() / "data/db"), ::testing::Each(::testing::StartsWith(kOwner)));
  EXPECT_EQ(entries(dir.path() / "data/files"), std::vector<std::string>{kOwner});
  EXPECT_TRUE(server.wait_for_log("Moved the files of owner " + kOwner + " from the spelling " +
                                  mixed(kOwner) + " to its own"))
      << server.log();
}

// quarn backup moves them as the server does, and quarn restore names the owner it restores in
// lower case too.
TEST(OwnerCase, TheCommandsNameTheOwnerByItsOneName) {
  TempDir dir;
  const std::string id = leave_owner_spelled(dir.path(), upper(kOwner));
  std::ofstream(dir.path() / "key") << kTestKey << "\n";
  const Exit backup = Server::run(
      {"backup", "--owner", kOwner, "--out", "owner.tar", "--key-file", "key"}, {}, dir.path());
  ASSERT_EQ(backup.status, 0) << backup.stderr_text;
  EXPECT_TRUE(fs::exists(dir.path() / "data/db" / (kOwner + ".db3")));
  EXPECT_FALSE(fs::exists(dir.path() / "data/db" / (upper(kOwner) + ".db3")));

  TempDir other;
  fs::copy_file(dir.path() / "key", other.path() / "key");
  fs::copy_file(dir.path() / "owner.tar", other.path() / "owner.tar");
  const Exit restore =
      Server::run({"restore", "--owner", mixed(kOwner), "--from", "owner.tar", "--key-file", "key"},
                  {}, other.path());
  ASSERT_EQ(restore.status, 0) << restore.stderr_text;
  EXPECT_EQ(entries(other.path() / "data/db"), std::vector<std::string>{kOwner + ".db3"});
  Server server = Server::start({"--non-tls"}, {}, other.path());
  expect_owner_whole(server, mixed(kOwner), id);
}

// Two databases of one owner: every request is refused and the log names both files once,
// until one spelling's files are taken away.
TEST(OwnerCase, AnOwnerWithDatabasesUnderTwoSpellingsIsRefusedUntilOneIsLeft) {
  TempDir dir;
  const std::string id = leave_owner_spelled(dir.path(), upper(kOwner));
  // And a database under the one name, as a client that spelled the owner in lower case got
  // from the same earlier server.
  TempDir elsewhere;
  {
    Server server = Server::start({"--non-tls"}, {}, elsewhere.path());
    create_item(server, kOwner, {{"type", "Person"}});
  }
  const fs::path db = dir.path() / "data/db";
  for (const std::string& name : entries(elsewhere.path() / "data/db")) {
    fs::rename(elsewhere.path() / "data/db" / name, db / name);
  }

  Server server = Server::start({"--non-tls"}, {}, dir.path());
  for (const std::string& spelling : {kOwner, upper(kOwner), mixed(kOwner)}) {
    expect_failure(call(server, spelling, "get_item", id), 409,
                   "Owner has databases under two spellings");
  }
  const std::string log = server.log();
  EXPECT_EQ(occurrences(log, "has databases under two spellings: "), 1u) << log;
  EXPECT_THAT(log, HasSubstr("[WARN] - Owner " + kOwner + " has databases under two spellings: " +
                             "./data/db/" + kOwner + ".db3"));
  EXPECT_THAT(log, HasSubstr("./data/db/" + upper(kOwner) + ".db3"));

  // Kept: the upper-case spelling's database; the lower-case one's taken away.
  for (const char* suffix : {".db3", ".db3-wal", ".db3-shm"}) {
    fs::remove(db / (kOwner + suffix));
  }
  expect_owner_whole(server, mixed(kOwner), id);
}

}  // namespace
}  // namespace quarn::test
