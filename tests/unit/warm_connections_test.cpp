// WarmConnections on its own, for what the runner's tests cannot single out: close_owner, which
// a key change calls before the owner's file is replaced, and the bounds on connections and keys.
#include "database/warm_connections.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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

// A request that comes after a derivation ended but before any connection keyed with its key was
// given back opens with that key rather than deriving it again; once the key's last holder lets
// it go unproven, the next request derives.
TEST_F(Warm, ADerivedKeyServesThoseThatComeBeforeItsFirstConnectionIsBack) {
  WarmConnections warm({std::chrono::seconds(60), 16});
  const DatabaseKey key = raw_key('A');
  const Fingerprint fingerprint = warm.fingerprint(key);
  const auto nothing = [](std::shared_ptr<const PageKey>) { ADD_FAILURE() << "queued"; };
  ASSERT_TRUE(warm.acquire("ab", fingerprint, nothing).lead);
  auto derived = std::make_shared<const PageKey>(key.page_key(std::nullopt));
  warm.derived("ab", fingerprint, derived);

  WarmConnections::Found found = warm.acquire("ab", fingerprint, nothing);
  EXPECT_FALSE(found.lead) << "a second derivation of the same key";
  EXPECT_EQ(found.page_key, derived);

  found = {};
  derived.reset();
  EXPECT_TRUE(warm.acquire("ab", fingerprint, nothing).lead) << "an unproven key was kept";
  warm.derived("ab", fingerprint, nullptr);
}

// More owners than idle connections: an owner whose connection the bound closed still finds its
// page key, unless more owners than the key bound came since.
TEST_F(Warm, PageKeysOutliveTheirConnectionsWithinTheirOwnBound) {
  const DatabaseKey key = raw_key('A');
  const auto nothing = [](std::shared_ptr<const PageKey>) { ADD_FAILURE() << "queued"; };
  for (const std::size_t max_keys : {std::size_t{4}, std::size_t{1}}) {
    SCOPED_TRACE(max_keys);
    WarmConnections warm({std::chrono::seconds(60), 1, max_keys});
    std::weak_ptr<const PageKey> first;
    for (const char* owner : {"a1", "a2"}) {
      KeyedConnection given = connection(key, std::string(owner) + std::to_string(max_keys));
      if (first.expired()) first = given.page_key;
      warm.release(owner, warm.fingerprint(key), std::move(given), /*clean=*/true);
    }
    ASSERT_EQ(warm.idle_count(), 1u);
    WarmConnections::Found found = warm.acquire("a1", warm.fingerprint(key), nothing);
    EXPECT_FALSE(found.idle);
    EXPECT_EQ(found.page_key != nullptr, max_keys > 1);
    EXPECT_EQ(found.lead, max_keys == 1);
    if (found.lead) {
      EXPECT_TRUE(first.expired()) << "a key beyond the bound was not wiped";
      warm.derived("a1", warm.fingerprint(key), nullptr);
    }
  }
}

// At the bound, a pair's second connection goes before another pair's last one, even a newer
// one; and a held key nobody used for the idle time is let go.
TEST_F(Warm, TheBoundClosesSecondConnectionsFirstAndKeysExpire) {
  WarmConnections warm({std::chrono::milliseconds(100), 3});
  const DatabaseKey key = raw_key('A');
  const Fingerprint fingerprint = warm.fingerprint(key);
  std::weak_ptr<const PageKey> alone;
  int file = 0;
  for (const char* owner : {"b", "a", "a", "c"}) {
    KeyedConnection given = connection(key, "f" + std::to_string(++file));
    if (std::string(owner) == "b") alone = given.page_key;
    warm.release(owner, fingerprint, std::move(given), /*clean=*/true);
  }
  ASSERT_EQ(warm.idle_count(), 3u);
  const auto nothing = [](std::shared_ptr<const PageKey>) { ADD_FAILURE() << "queued"; };
  for (const char* owner : {"b", "a", "c"}) {
    WarmConnections::Found found = warm.acquire(owner, fingerprint, nothing);
    ASSERT_TRUE(found.idle) << owner << " lost its last connection";
    warm.release(owner, fingerprint, std::move(*found.idle), /*clean=*/true);
  }
  // The runner sweeps every sweep_period(); here the test does.
  for (int wait = 0; wait < 300 && !alone.expired(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    warm.expire();
  }
  EXPECT_TRUE(alone.expired()) << "an unused key outlived the idle time";
  EXPECT_EQ(warm.idle_count(), 0u);
}

}  // namespace
}  // namespace quarn::database
