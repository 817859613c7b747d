// Backups over HTTP and from the command line, restored with `quarn restore` into other data
// directories: a backup taken while clients write restores to a state that existed, a quiet
// one restores an equal owner (items, properties, edges, files), its bytes hold no owner text,
// and every archive that is not a whole, matching backup under the right key is refused with
// nothing installed.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <set>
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

// The same owner is used on both sides of a restore: the commands get it as --owner, and its
// database is looked for at data/db/<owner>.db3.
const std::string kOwner = "b0c0000000000000000000000000000000000000000000000000000000000001";

// For set-up calls that must succeed. ASSERT_EQ returns from this helper alone, so after a failure
// the calling test is marked failed but runs on.
void ok(const Server& server, const std::string& endpoint, const json& payload,
        const std::string& owner = kOwner) {
  const HttpResponse response = call(server, owner, endpoint, payload);
  ASSERT_EQ(response.status, 200) << endpoint << " " << payload.dump() << " -> " << response.body;
}

// The stream is a temporary, closed and flushed at the end of the statement, so a program started
// next reads the whole file. Binary mode keeps archive bytes as they are, and an existing file is
// overwritten.
void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string take_backup(const Server& server) {
  const HttpResponse response = call(server, kOwner, "backup", json::object());
  EXPECT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.headers.at("content-type"), "application/x-tar");
  return response.body;
}

// `quarn restore` of `archive` into the data directory of `workdir`, with the test key.
Exit restore(const fs::path& workdir, const std::string& archive,
             std::vector<std::string> extra = {}) {
  // Both files are named relative to `workdir`, which is also the working directory of the
  // command. A second call in the same directory overwrites them.
  write_file(workdir / "backup.tar", archive);
  write_file(workdir / "key", std::string(kTestKey) + "\n");
  std::vector<std::string> args = {"restore",    "--owner",    kOwner, "--from",
                                   "backup.tar", "--key-file", "key"};
  args.insert(args.end(), extra.begin(), extra.end());
  return Server::run(args, {}, workdir);
}

// Every item of the owner, by id, as search answers it.
std::map<std::string, json> all_items(const Server& server) {
  const HttpResponse response = call(server, kOwner, "search", json::object());
  EXPECT_EQ(response.status, 200) << response.body;
  std::map<std::string, json> items;
  // Keying by id makes two owners comparable with == whatever order their searches answer in.
  for (json& item : json::parse(response.body)) items[item["id"].get<std::string>()] = item;
  return items;
}

// Declares the three Note properties that the tests write, one ItemPropertySchema item for each.
void declare(const Server& server) {
  // Only the first element has to spell out std::pair: it fixes the element type, and the other
  // braces convert to it.
  for (auto [name, type] : {std::pair{"text", "Text"}, {"number", "Integer"}, {"score", "Real"}}) {
    ok(server, "create_item",
       {{"type", "ItemPropertySchema"},
        {"itemType", "Note"},
        {"propertyName", name},
        {"valueType", type}});
  }
}

// Creates the File item first, then uploads the bytes under their digest. The digest returned is
// what get_file takes.
std::string store_file(const Server& server, const std::string& content) {
  const std::string digest = sha256(content);
  ok(server, "create_item", {{"type", "File"}, {"sha256", digest}});
  HttpRequest upload;
  upload.url = server.base_url() + "/v3/" + kOwner + "/upload_file/" + kTestKey + "/" + digest;
  upload.body = content;
  upload.headers = {"Content-Type: application/octet-stream"};
  EXPECT_EQ(send(upload).status, 200);
  return digest;
}

// The moment a write takes effect is not visible from here, but it lies between its sending and
// its acknowledgement. Writes acknowledged before the backup began must therefore be in the
// restored owner, those sent after it ended must not, and those overlapping it may be either.
TEST(Backup, TakenWhileSixteenClientsWriteRestoresAStateThatExisted) {
  Server server = Server::start();
  declare(server);

  // One logical clock orders every send, acknowledgement and the backup's two ends.
  std::atomic<std::uint64_t> clock{0};
  // Ticks of `clock` taken around one request. `acknowledged` is UINT64_MAX when the answer was
  // not 200.
  struct Write {
    std::string text;
    std::uint64_t sent = 0, acknowledged = 0;
  };
  constexpr int kWriters = 16;
  // Each thread appends to its own inner vector and the outer one keeps its size, so no lock is
  // needed. The test reads them after the joins.
  std::vector<std::vector<Write>> writes(kWriters);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // `w` is captured by value because the loop goes on changing it while the threads run; the
    // rest is shared by reference and outlives them through the joins below.
    writers.emplace_back([&, w] {
      KeepAliveClient client;
      for (int i = 0; !stop; ++i) {
        // Writer and counter make each text unique, as in "secret-note-3-12", so a text found
        // after the restore identifies one write. The common prefix lets one search of the archive
        // cover them all.
        Write write{fmt::format("secret-note-{}-{}", w, i)};
        HttpRequest request;
        request.url = server.base_url() + "/v3/" + kOwner + "/create_item";
        request.headers = {"Content-Type: application/json"};
        request.body = envelope({{"type", "Note"}, {"text", write.text}, {"number", i}}).dump();
        // The tick is taken before the request leaves, and the other one after its answer arrives,
        // so the pair encloses the write. With a backup from tick 12 to 30, a write with ticks 10
        // and 14 is bound by neither check below, while one with 8 and 11 must be there.
        write.sent = clock++;
        const bool acknowledged = client.send(request).status == 200;
        // A failed write may still have been stored, so it gets the highest tick: it can't count
        // as acknowledged before the backup.
        write.acknowledged = acknowledged ? clock++ : UINT64_MAX;
        writes[w].push_back(std::move(write));
      }
    });
  }
  // Gives the writers time to have writes acknowledged before the backup; the check that `before`
  // is above zero depends on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::uint64_t backup_began = clock++;
  const std::string archive = take_backup(server);
  const std::uint64_t backup_ended = clock++;
  // Lets writes be sent after the backup has ended, so that some are missing from the restored
  // owner.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  for (std::thread& writer : writers) writer.join();

  EXPECT_EQ(archive.find("secret-note"), std::string::npos);

  TempDir elsewhere;
  const Exit restored = restore(elsewhere.path(), archive);
  ASSERT_EQ(restored.status, 0) << restored.stderr_text;
  Server second = Server::start({"--non-tls"}, {}, elsewhere.path());
  std::set<std::string> texts;
  for (const auto& [id, item] : all_items(second)) {
    // Search also answers items of other types, such as the property schemas, which have no place
    // in this comparison.
    if (item["type"] == "Note") texts.insert(item["text"].get<std::string>());
  }
  std::size_t before = 0;
  for (const std::vector<Write>& of_writer : writes) {
    for (const Write& write : of_writer) {
      const bool there = texts.contains(write.text);
      if (write.acknowledged < backup_began) {
        EXPECT_TRUE(there) << write.text << " was acknowledged before the backup began";
        ++before;
      }
      if (write.sent > backup_ended) {
        EXPECT_FALSE(there) << write.text << " was sent after the backup ended";
      }
    }
  }
  // Without this, the loop above would pass even if no write had been acknowledged before the
  // backup.
  EXPECT_GT(before, 0u);
  std::size_t all = 0;
  for (const auto& of_writer : writes) all += of_writer.size();
  EXPECT_LT(texts.size(), all) << "the writes after the backup must be missing";
}

TEST(Backup, AQuietBackupRestoresAnEqualOwnerFromTheCommandLine) {
  Server server = Server::start();
  declare(server);
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    // Quarters are exact in binary floating point (i = 3 gives 0.75), so the scores can be
    // compared for equality after the restore.
    ids.push_back(create_item(server, kOwner,
                              {{"type", "Note"},
                               {"text", fmt::format("words of note {}", i)},
                               {"number", i},
                               {"score", i / 4.0}}));
  }
  ok(server, "delete_item", ids[7]);
  for (int i = 1; i < 10; ++i) {
    // The targets include ids[7], deleted just above: creating the edge to it must answer 200 as
    // well.
    ok(server, "create_edge", {{"_source", ids[0]}, {"_target", ids[i]}, {"_name", "link"}});
  }
  // A short file, one of 300,003 bytes whose last three differ from the rest, so that a lost tail
  // would show, and an empty one.
  const std::vector<std::string> contents = {"first file", std::string(300000, 'x') + "end", ""};
  std::vector<std::string> digests;
  for (const std::string& content : contents) digests.push_back(store_file(server, content));

  // From the command line, against the running server's directory.
  write_file(server.workdir() / "key", std::string(kTestKey) + "\n");
  const Exit backed_up =
      Server::run({"backup", "--owner", kOwner, "--out", "owner.tar", "--key-file", "key"}, {},
                  server.workdir());
  ASSERT_EQ(backed_up.status, 0) << backed_up.stderr_text;
  const std::string archive = read_file(server.workdir() / "owner.tar");
  for (const char* text : {"words of note", "first file"}) {
    EXPECT_EQ(archive.find(text), std::string::npos) << text;
  }

  TempDir elsewhere;
  const Exit restored = restore(elsewhere.path(), archive);
  ASSERT_EQ(restored.status, 0) << restored.stderr_text;
  Server second = Server::start({"--non-tls"}, {}, elsewhere.path());
  EXPECT_EQ(all_items(second), all_items(server));
  const json edges_payload = {{"item", ids[0]}, {"direction", "Outgoing"}};
  // The bodies are compared as text, so the edges must also come back in the same order.
  EXPECT_EQ(call(second, kOwner, "get_edges", edges_payload).body,
            call(server, kOwner, "get_edges", edges_payload).body);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const HttpResponse file = call(second, kOwner, "get_file", {{"sha256", digests[i]}});
    EXPECT_EQ(file.status, 200) << file.body;
    EXPECT_EQ(file.body, contents[i]);
  }
}

TEST(Backup, RestoreRefusesWhatIsNotAWholeMatchingBackupAndInstallsNothing) {
  Server server = Server::start();
  declare(server);
  create_item(server, kOwner, {{"type", "Note"}, {"text", "kept"}});
  store_file(server, "some file content");
  const std::string archive = take_backup(server);
  ASSERT_GT(archive.size(), 3 * 512u);
  // The last occurrence is taken, so that the edit below starts from the manifest and leaves the
  // member's own tar header alone.
  const std::size_t manifest_at = archive.rfind("{\"cursor\"");
  ASSERT_NE(manifest_at, std::string::npos);

  // Flips the lowest bit of one byte, which changes the content but not the length: 'd' becomes
  // 'e'.
  auto flipped = [&](std::size_t at) {
    std::string altered = archive;
    altered[at] = static_cast<char>(altered[at] ^ 1);
    return altered;
  };
  std::string listed_elsewhere = archive;
  // Both names have 12 characters, so no later byte moves and the tar headers stay valid; the
  // refusal has to come from reading the manifest.
  listed_elsewhere.replace(listed_elsewhere.find("database.db3", manifest_at), 12, "database.db4");
  struct Case {
    const char* name;
    std::string archive;
    std::string key;
    std::string refusal;
  };
  // A tar header fills 512 bytes, so offset 3 lies in the first member's header and 512 + 4000 in
  // its content. Each case expects its own message, which shows that the intended check refused
  // it.
  const std::vector<Case> cases = {
      {"truncated", archive.substr(0, archive.size() / 2), kTestKey, "it ends early"},
      {"a database byte changed", flipped(512 + 4000), kTestKey,
       "Backup member database.db3 does not match the manifest"},
      {"a header changed", flipped(3), kTestKey, "a header checksum does not match"},
      {"a manifest naming another member", listed_elsewhere, kTestKey,
       "Invalid backup manifest: a member is named database.db4"},
      {"not an archive", std::string(2048, 'a'), kTestKey, "Invalid backup archive"},
      {"the wrong key", archive, std::string(63, '0') + "2",
       "The key does not open the backed-up database"},
  };
  for (const Case& c : cases) {
    TempDir elsewhere;
    write_file(elsewhere.path() / "backup.tar", c.archive);
    write_file(elsewhere.path() / "key", c.key + "\n");
    // Run directly, since restore() writes the test key and these cases bring their own.
    const Exit refused =
        Server::run({"restore", "--owner", kOwner, "--from", "backup.tar", "--key-file", "key"}, {},
                    elsewhere.path());
    EXPECT_EQ(refused.status, 2) << c.name;
    EXPECT_THAT(refused.stderr_text, HasSubstr(c.refusal)) << c.name;
    EXPECT_FALSE(fs::exists(elsewhere.path() / "data" / "db" / (kOwner + ".db3"))) << c.name;
    // The directory itself must exist, as is_empty throws on a missing path; what must be gone is
    // anything unpacked into it.
    EXPECT_TRUE(fs::is_empty(elsewhere.path() / "data" / "restore")) << c.name;
  }

  // An owner that has a database is replaced only when asked to, and never under a server.
  const Exit refused = restore(server.workdir(), archive);
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.stderr_text, HasSubstr("A server is running"));
  TempDir elsewhere;
  ASSERT_EQ(restore(elsewhere.path(), archive).status, 0);
  // No server runs in this directory, so the refusal can come from the existing database alone.
  const Exit again = restore(elsewhere.path(), archive);
  EXPECT_EQ(again.status, 2);
  EXPECT_THAT(again.stderr_text, HasSubstr("The owner already has a database"));
  EXPECT_EQ(restore(elsewhere.path(), archive, {"--replace"}).status, 0);
}

// The commands name files by the owner as the server does, so they refuse the same texts, before
// anything touches the disk.
TEST(Backup, TheCommandsRefuseAnOwnerThatIsNoOwnerKey) {
  // A parent directory, an option, a shell pattern, and hex digits that are too few.
  for (const std::string owner : {"..", "-rf", "*", "abc"}) {
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"backup", "--out", "owner.tar"},
          std::vector<std::string>{"restore", "--from", "owner.tar"}}) {
      SCOPED_TRACE(owner + " " + command[0]);
      TempDir dir;
      // The key and the archive are both in place, so a missing file can't be what the command
      // complains about.
      write_file(dir.path() / "key", std::string(kTestKey) + "\n");
      write_file(dir.path() / "owner.tar", std::string(2048, 'a'));
      std::vector<std::string> args = command;
      // Joined with "=", so that "-rf" reaches the command as the owner's value and not as an
      // option of its own.
      args.insert(args.end(), {"--owner=" + owner, "--key-file", "key"});
      const Exit refused = Server::run(args, {}, dir.path());
      EXPECT_EQ(refused.status, 2);
      EXPECT_EQ(refused.stderr_text, "Invalid owner\n");
      EXPECT_FALSE(fs::exists(dir.path() / "data"));
    }
  }
}

// Sends the archive as the raw body. Without a key the Authorization header is left out
// altogether, which is not the same as sending an empty one.
HttpResponse restore_online(const Server& server, const std::string& archive,
                            std::optional<std::string> key, HttpVersion version) {
  HttpRequest request;
  request.url = server.base_url() + "/v3/" + kOwner + "/restore";
  request.body = archive;
  request.headers = {"Content-Type: application/x-tar"};
  if (key) request.headers.push_back("Authorization: Bearer " + *key);
  request.version = version;
  return send(request);
}

// The refused attempts come first, on the same server that then accepts the good archive. As an
// existing database answers 409, that success also shows they left none behind.
TEST(Backup, TheRestoreRouteRestoresAnOwnerWithoutADatabaseWhileTheServerRuns) {
  Server server = Server::start();
  declare(server);
  for (int i = 0; i < 20; ++i) {
    create_item(server, kOwner, {{"type", "Note"}, {"text", fmt::format("note {}", i)}});
  }
  const std::string digest = store_file(server, "file content");
  const std::string archive = take_backup(server);

  Server second = Server::start();
  const fs::path database = second.workdir() / "data" / "db" / (kOwner + ".db3");
  struct Refusal {
    const char* name;
    std::string archive;
    std::optional<std::string> key;
    long status;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"no key", archive, std::nullopt, 400, "Database key is empty"},
      {"the wrong key", archive, std::string(63, '0') + "2", 400,
       "The key does not open the backed-up database"},
      {"a truncated archive", archive.substr(0, archive.size() - 2048), kTestKey, 400,
       "Invalid backup archive: it ends early"},
  };
  for (const Refusal& r : refusals) {
    expect_failure(restore_online(second, r.archive, r.key, HttpVersion::Http1), r.status,
                   r.message);
    EXPECT_FALSE(fs::exists(database)) << r.name;
  }

  // The refusals go over HTTP/1 and this one over HTTP/2, so the route is exercised with both.
  const HttpResponse restored = restore_online(second, archive, kTestKey, HttpVersion::Http2);
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.body, "{}");
  EXPECT_EQ(all_items(second), all_items(server));
  EXPECT_EQ(call(second, kOwner, "get_file", {{"sha256", digest}}).body, "file content");
  expect_failure(restore_online(second, archive, kTestKey, HttpVersion::Http1), 409,
                 "The owner already has a database");
}

}  // namespace
}  // namespace quarn::test
