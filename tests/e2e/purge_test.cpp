// The purge route against the real server: what it removes is gone from the database file's
// pages and its write-ahead log, read decrypted (the owners here have 32-character keys, which
// are their own page keys), and from the files directory; its refusals remove nothing; the
// edges, stored files and change feed of what remains read as before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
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
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kKey = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
const std::string kErasedOwner = "9e0a000000000000000000000000000000000000000000000000000000000001";
const std::string kRefusedOwner =
    "9e0a000000000000000000000000000000000000000000000000000000000002";
const std::string kRemainsOwner =
    "9e0a000000000000000000000000000000000000000000000000000000000003";

class PurgeRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new Server(Server::start({"--non-tls"})); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static HttpResponse call(const std::string& owner, const std::string& endpoint,
                           const json& payload) {
    return post(*server_, "/v3/" + owner + "/" + endpoint, envelope(payload, kKey).dump());
  }
  // The answer of a request that must succeed.
  static json ok(const std::string& owner, const std::string& endpoint, const json& payload) {
    const HttpResponse response = call(owner, endpoint, payload);
    EXPECT_EQ(response.status, 200) << endpoint << " " << payload.dump() << " -> " << response.body;
    return json::parse(response.body, nullptr, false);
  }
  static std::string create(const std::string& owner, const json& item) {
    return ok(owner, "create_item", item).get<std::string>();
  }
  static std::string note(const std::string& owner, const std::string& body) {
    return create(owner, {{"type", "Note"}, {"body", body}});
  }
  static void declare_body(const std::string& owner) {
    create(owner, {{"type", "ItemPropertySchema"},
                   {"itemType", "Note"},
                   {"propertyName", "body"},
                   {"valueType", "Text"}});
  }
  // A File item of `content`, uploaded; its id.
  static std::string file(const std::string& owner, const std::string& content) {
    const std::string id = create(owner, {{"type", "File"}, {"sha256", sha256(content)}});
    HttpRequest upload;
    upload.url =
        server_->base_url() + "/v3/" + owner + "/upload_file/" + kKey + "/" + sha256(content);
    upload.body = content;
    const HttpResponse uploaded = send(upload);
    EXPECT_EQ(uploaded.status, 200) << uploaded.body;
    return id;
  }
  static std::string edge(const std::string& owner, const std::string& source,
                          const std::string& target) {
    return ok(owner, "create_edge", {{"_source", source}, {"_target", target}, {"_name", "links"}})
        .get<std::string>();
  }
  static bool exists(const std::string& owner, const std::string& id) {
    return !ok(owner, "get_item", id).empty();
  }
  static fs::path database(const std::string& owner) {
    return server_->workdir() / "data/db" / (owner + ".db3");
  }
  static fs::path stored(const std::string& owner, const std::string& content) {
    return server_->workdir() / "data/files" / owner / "final" / sha256(content);
  }
  // Every regular file under the owner's files directory.
  static std::vector<std::string> files_of(const std::string& owner) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto& entry :
         fs::recursive_directory_iterator(server_->workdir() / "data/files" / owner, ignored)) {
      if (entry.is_regular_file()) found.push_back(entry.path().string());
    }
    return found;
  }

  static Server* server_;
};
Server* PurgeRoute::server_ = nullptr;

// Each of the purge's measures, taken away, would leave the text readable with the key: the
// merge of the full-text index, the checkpoint that empties the log of the frames that held the
// rows, the removal of the stored file. (The secure delete of the rows is on in the server's
// engine anyway; the item store's purge_test turns it off to show that the purge turns it on.)
TEST_F(PurgeRoute, WhatItRemovesLeavesTheDatabaseItsLogAndTheFilesDirectory) {
  const std::string& owner = kErasedOwner;
  declare_body(owner);
  ok(owner, "full_text_properties", {{"properties", {"body"}}});
  const std::string secret = note(owner, "zebrapurge secret words");
  const std::string kept = note(owner, "ordinary kept words");
  const std::string content = "the zebrapurge attachment";
  const std::string attachment = file(owner, content);
  const std::string file_key = ok(owner, "get_item", attachment).at(0).value("key", "");
  const std::string link = edge(owner, secret, attachment);
  // The check sees what is there.
  ASSERT_THAT(decrypted_pages(database(owner), kKey), HasSubstr("zebrapurge"));
  ASSERT_TRUE(fs::exists(stored(owner, content)));
  ASSERT_THAT(file_key, Not(IsEmpty()));

  for (const std::string& id : {secret, attachment}) ok(owner, "delete_item", id);
  EXPECT_EQ(ok(owner, "purge", {{"ids", {secret, attachment}}}),
            json({{"items", 3}, {"edges", 1}, {"files", 1}}));

  const std::string pages = decrypted_pages(database(owner), kKey);
  for (const std::string& gone :
       {std::string("zebrapurge"), secret, attachment, link, sha256(content), file_key}) {
    EXPECT_THAT(pages, Not(HasSubstr(gone))) << gone;
  }
  EXPECT_THAT(pages, HasSubstr(kept));
  std::error_code missing;
  const std::uintmax_t log_size = fs::file_size(database(owner).string() + "-wal", missing);
  EXPECT_TRUE(missing || log_size == 0) << log_size;
  EXPECT_THAT(files_of(owner), IsEmpty());
  EXPECT_FALSE(exists(owner, secret));
  const json found = ok(owner, "search", {{"text", "ordinary"}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], kept);
}

// Every refusal leaves every item in place.
TEST_F(PurgeRoute, RefusalsRemoveNothing) {
  const std::string& owner = kRefusedOwner;
  declare_body(owner);
  const std::string deleted = note(owner, "deleted");
  const std::string live = note(owner, "live");
  const std::string declaration = create(owner, {{"type", "ItemPropertySchema"},
                                                 {"itemType", "Note"},
                                                 {"propertyName", "title"},
                                                 {"valueType", "Text"}});
  for (const std::string& id : {deleted, declaration}) ok(owner, "delete_item", id);

  struct Case {
    json payload;
    long status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {json::object(), 400, "Failure: A purge names its items by ids or by deletedBefore"},
      {{{"ids", nullptr}}, 400, "Failure: A purge names its items by ids or by deletedBefore"},
      {{{"ids", {deleted}}, {"deletedBefore", 1}},
       400,
       "Failure: A purge names its items by ids or by deletedBefore, not both"},
      {{{"ids", deleted}},
       400,
       "Failure: invalid type: string, expected a sequence (in field `ids`)"},
      {{{"deletedBefore", "1"}},
       400,
       "Failure: invalid type: string, expected i64 (in field `deletedBefore`)"},
      {{{"ids", {deleted}}, {"dryRun", true}},
       400,
       "Failure: Cannot purge by unknown keys: [\"dryRun\"]. The keys are ids and deletedBefore."},
      {{{"ids", {deleted, "no-such-item"}}}, 404, "Failure: Item with id no-such-item not found"},
      {{{"ids", {deleted, live}}}, 409, "Failure: Item with id " + live + " is not deleted"},
      {{{"ids", {declaration}}},
       409,
       "Failure: Item with id " + declaration + " is a schema declaration, which is never purged"},
      // As on every route, a payload that is no object leaves the body undecoded.
      {"not an object", 404, "Endpoint not found"},
  };
  for (const Case& c : cases) {
    const HttpResponse response = call(owner, "purge", c.payload);
    EXPECT_EQ(response.status, c.status) << c.payload.dump();
    EXPECT_EQ(response.body, c.body) << c.payload.dump();
  }
  for (const std::string& id : {deleted, live, declaration}) EXPECT_TRUE(exists(owner, id)) << id;

  EXPECT_EQ(ok(owner, "purge", {{"ids", {deleted}}}),
            json({{"items", 1}, {"edges", 0}, {"files", 0}}));
  expect_failure(call(owner, "purge", {{"ids", {deleted}}}), 404,
                 "Item with id " + deleted + " not found");
}

// By date: the edges of the purged items are gone from both ends, a stored file another item
// still names stays readable, and the change feed reads on from cursors past the purged items.
TEST_F(PurgeRoute, WhatRemainsReadsAsBefore) {
  const std::string& owner = kRemainsOwner;
  declare_body(owner);
  const std::string gone = note(owner, "gone");
  const std::string stays = note(owner, "stays");
  edge(owner, gone, stays);
  edge(owner, stays, gone);
  const std::string shared = "content of two File items";
  const std::string own = "content of one File item";
  // Declared first, so that the upload gives it the key too.
  const std::string kept_file = create(owner, {{"type", "File"}, {"sha256", sha256(shared)}});
  const std::string purged_file = file(owner, shared);
  const std::string only_file = file(owner, own);
  const std::string before_deletions = ok(owner, "changes", json::object())["next"];

  for (const std::string& id : {gone, purged_file, only_file}) ok(owner, "delete_item", id);
  const json deletions = ok(owner, "changes", {{"since", before_deletions}});
  ASSERT_EQ(deletions["changes"].size(), 3u);
  const std::string after_deletions = deletions["next"];
  const std::int64_t last_deletion = deletions["changes"][2]["dateServerModified"];

  EXPECT_EQ(ok(owner, "purge", {{"deletedBefore", last_deletion + 1}}),
            json({{"items", 5}, {"edges", 2}, {"files", 1}}));

  for (const char* direction : {"Incoming", "Outgoing"}) {
    EXPECT_EQ(
        ok(owner, "get_edges", {{"item", stays}, {"direction", direction}, {"expandItems", false}}),
        json::array())
        << direction;
  }
  EXPECT_TRUE(exists(owner, kept_file));
  const HttpResponse kept = call(owner, "get_file", {{"sha256", sha256(shared)}});
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, shared);
  EXPECT_FALSE(fs::exists(stored(owner, own)));

  for (const std::string& cursor : {before_deletions, after_deletions}) {
    const json page = ok(owner, "changes", {{"since", cursor}});
    EXPECT_EQ(page["changes"], json::array()) << cursor;
    EXPECT_EQ(page["next"], cursor);
  }
  const std::string later = note(owner, "later");
  const json page = ok(owner, "changes", {{"since", after_deletions}});
  ASSERT_EQ(page["changes"].size(), 1u);
  EXPECT_EQ(page["changes"][0]["id"], later);
}

}  // namespace
}  // namespace quarn::test
