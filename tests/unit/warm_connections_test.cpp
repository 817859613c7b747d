// WarmConnections on its own, for what the runner's tests cannot single out: close_owner, which
// a key change calls before the owner's file is replaced.
#include "database/warm_connections.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "scratch_directory.hpp"

namespace quarn::database {
namespace {

namespace fs = std::filesystem;

// 32 characters make a raw key: keying with one derives nothing.
DatabaseKey raw_key(char fill) {
  return DatabaseKey::from(SecretBuffer::copy_of(std::string(32, fill)));
}

class Warm : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::scratch_directory("warm"); }
  void TearDown() override { fs::remove_all(dir_); }

  // A connection keyed with `key` that has read its file, as a request gives it back; `file`
  // names a file of its own, since only the cache's filing matters here.
  KeyedConnection connection(const DatabaseKey& key, const std::string& file) {
    auto page_key = std::make_shared<const PageKey>(key.page_key(std::nullopt));
    sql::Connection connection = sql::Connection::open((dir_ / file).string());
    page_key->apply(connection);
    connection.prepare("CREATE TABLE IF NOT EXISTS t(x);").execute();
    return KeyedConnection{std::move(connection), std::move(page_key)};
  }

  fs::path dir_;
};

TEST_F(Warm, CloseOwnerClosesItsConnectionsOfEveryKeyAndLetsItsPageKeysGo) {
  WarmConnections warm({std::chrono::seconds(60), 16});
  const DatabaseKey key = raw_key('A');
  const DatabaseKey other = raw_key('B');
  const Fingerprint fingerprint = warm.fingerprint(key);
  const Fingerprint other_fingerprint = warm.fingerprint(other);
  auto give_back = [&](const std::string& owner, const DatabaseKey& with, const std::string& file) {
    KeyedConnection given = connection(with, file);
    std::weak_ptr<const PageKey> page_key = given.page_key;
    warm.release(owner, warm.fingerprint(with), std::move(given), /*clean=*/true);
    return page_key;
  };
  const auto ab_key = give_back("ab", key, "ab-a-1.db3");
  give_back("ab", key, "ab-a-2.db3");
  const auto ab_other = give_back("ab", other, "ab-b.db3");
  const auto cd_key = give_back("cd", key, "cd-a.db3");
  ASSERT_EQ(warm.idle_count(), 4u);

  warm.close_owner("ab");
  EXPECT_EQ(warm.idle_count(), 1u);
  EXPECT_TRUE(ab_key.expired()) << "a page key of the owner outlived its connections";
  EXPECT_TRUE(ab_other.expired()) << "the page key of the owner's other key outlived them";
  EXPECT_FALSE(cd_key.expired());
  // Nothing of the owner is left to find, for either key: the next request derives and leads.
  const auto nothing = [](std::shared_ptr<const PageKey>) { ADD_FAILURE() << "queued"; };
  for (const Fingerprint* each : {&fingerprint, &other_fingerprint}) {
    WarmConnections::Found found = warm.acquire("ab", *each, nothing);
    EXPECT_TRUE(found.lead && !found.idle && !found.page_key);
    warm.derived("ab", *each, nullptr);
  }
  EXPECT_TRUE(warm.acquire("cd", fingerprint, nothing).idle) << "another owner's went too";

  // A derivation under way keeps its entry: the requests queued behind it are still woken.
  ASSERT_TRUE(warm.acquire("ab", fingerprint, nothing).lead);
  bool woken = false;
  ASSERT_FALSE(
      warm.acquire("ab", fingerprint,
                   [&](std::shared_ptr<const PageKey> page_key) { woken = page_key != nullptr; })
          .lead);
  warm.close_owner("ab");
  warm.derived("ab", fingerprint, std::make_shared<const PageKey>(key.page_key(std::nullopt)));
  EXPECT_TRUE(woken);
}

}  // namespace
}  // namespace quarn::database
