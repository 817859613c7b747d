// The request flow on its pools, in-process, with real owner databases in a temporary directory:
// which requests reuse a warm connection or a kept page key, which derive, and what a wrong key,
// a failure, the idle timeout and the bound do to what is kept; how writes that wait together
// share a commit.
#include "database/request_runner.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include "error.hpp"
#include "item_store/items.hpp"
#include "scratch_directory.hpp"

namespace quarn::database {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kKey = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
const std::string kOtherKey = "FF112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
const std::string kThirdKey = "EE112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

class Runner : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::scratch_directory("runner"); }
  void TearDown() override {
    runner_.reset();
    fs::remove_all(dir_);
  }

  RequestRunner& start(std::chrono::milliseconds idle = 60s, std::size_t max_idle = 256,
                       std::uint32_t cache_mib = 2) {
    RequestRunner::Settings settings;
    settings.options.owners = "ANY";
    settings.options.db_cache_mib = cache_mib;
    settings.db_dir = dir_;
    settings.request_threads = 8;
    settings.derivation_threads = 2;
    settings.warm = {idle, max_idle};
    runner_.reset();
    runner_ = std::make_unique<RequestRunner>(std::move(settings));
    return *runner_;
  }

  // Runs `operation` as a request and waits for its outcome; the failure's message, or "".
  std::string run(const std::string& owner, const std::string& key,
                  std::function<void(Transaction&)> operation = count_items,
                  Access access = Access::Read) {
    std::promise<std::exception_ptr> outcome;
    runner_->run(RequestRunner::Work{
        .owner = owner,
        .credential = SecretBuffer::copy_of(key),
        .access = access,
        .operation = [operation](Transaction& tx, const RequestContext&) { operation(tx); },
        .done = [&outcome](std::exception_ptr failure) { outcome.set_value(failure); },
    });
    return message(outcome.get_future().get());
  }

  // Runs `operation` as a request; its outcome comes later.
  std::future<std::exception_ptr> submit(const std::string& owner, const std::string& key,
                                         Access access, RequestRunner::Operation operation) {
    auto outcome = std::make_shared<std::promise<std::exception_ptr>>();
    std::future<std::exception_ptr> future = outcome->get_future();
    runner_->run(RequestRunner::Work{
        .owner = owner,
        .credential = SecretBuffer::copy_of(key),
        .access = access,
        .operation = std::move(operation),
        .done = [outcome](std::exception_ptr failure) { outcome->set_value(failure); },
    });
    return future;
  }

  static std::string message(std::exception_ptr failure) {
    if (!failure) return "";
    try {
      std::rethrow_exception(failure);
    } catch (const Error& error) {
      return error.msg;
    } catch (const std::exception& error) {
      return error.what();
    }
  }

  static void count_items(Transaction& tx) {
    sql::Statement statement = tx.prepare("SELECT count(*) FROM items;");
    ASSERT_TRUE(statement.step());
  }

  const WarmConnections& warm() const { return runner_->warm_connections(); }
  std::uint64_t derivations() const { return runner_->derivations(); }

  fs::path dir_;
  std::unique_ptr<RequestRunner> runner_;
};

TEST_F(Runner, ReusesAConnectionOnlyForItsOwnOwnerAndKey) {
  start();
  ASSERT_EQ(run("ab", kKey), "");
  ASSERT_EQ(run("cd", kKey), "");
  const std::uint64_t first_derivations = derivations();
  EXPECT_EQ(warm().idle_count(), 2u);

  // The same owner and key: the idle connection, and nothing derived.
  EXPECT_EQ(run("ab", kKey), "");
  EXPECT_EQ(warm().reuse_count(), 1u);
  EXPECT_EQ(derivations(), first_derivations);

  // Another key for the same owner derives and opens its own connection, and fails at its first
  // statement as a wrong key always did; the key text may even differ only in case.
  EXPECT_THAT(run("ab", kOtherKey), ::testing::HasSubstr("file is not a database"));
  EXPECT_EQ(warm().reuse_count(), 1u);
  EXPECT_EQ(derivations(), first_derivations + 1);

  // What the right key left is still there, and the key's case does not matter.
  std::string lower = kKey;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(run("ab", lower), "");
  EXPECT_EQ(warm().reuse_count(), 2u);
  EXPECT_EQ(derivations(), first_derivations + 1);
  EXPECT_EQ(warm().idle_count(), 2u);
}

// The same wrong key again, for the same owner, is refused with the failure it met, without
// another derivation; any other key is tried as before.
TEST_F(Runner, AWrongKeyIsRefusedAgainWithoutDeriving) {
  start();
  ASSERT_EQ(run("ab", kKey), "");
  const std::uint64_t derived = derivations();
  const std::string failure = run("ab", kOtherKey);
  EXPECT_THAT(failure, ::testing::HasSubstr("file is not a database"));
  EXPECT_EQ(derivations(), derived + 1);

  EXPECT_EQ(run("ab", kOtherKey), failure);
  EXPECT_EQ(derivations(), derived + 1);
  // A write meets the file at another statement: it learns its own failure.
  EXPECT_THAT(run("ab", kOtherKey, count_items, Access::Write),
              ::testing::HasSubstr("file is not a database"));
  EXPECT_EQ(derivations(), derived + 2);

  EXPECT_EQ(run("ab", kThirdKey), failure);
  EXPECT_EQ(derivations(), derived + 3);
  EXPECT_EQ(run("ab", kKey), "");
}

// A warm connection holds the page cache the options ask for; a cold one, whose key has not read
// the file yet, the engine's default, so that a wrong key still fails at its first statement.
TEST_F(Runner, WarmConnectionsHoldTheConfiguredPageCache) {
  start(60s, 256, 64);
  auto cache_size = [](std::int64_t& out) {
    return [&out](Transaction& tx) {
      sql::Statement statement = tx.prepare("PRAGMA cache_size;");
      ASSERT_TRUE(statement.step());
      out = statement.column_int64(0);
    };
  };
  std::int64_t cold = 0;
  std::int64_t warm_size = 0;
  ASSERT_EQ(run("ab", kKey, cache_size(cold)), "");
  ASSERT_EQ(run("ab", kKey, cache_size(warm_size)), "");
  EXPECT_NE(cold, -64 * 1024);
  EXPECT_EQ(warm_size, -64 * 1024);
  EXPECT_THAT(run("ab", kOtherKey), ::testing::HasSubstr("file is not a database"));
}

// A request refused for what it asked hands its connection on; any other failure closes it. The
// page key, proven by the connection's reads, stays for the next request either way.
TEST_F(Runner, AFailedRequestsConnectionIsKeptOnlyWhenTheClientWasRefused) {
  struct Case {
    const char* what;
    Error failure;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"a client error", Error(ErrorCode::item_not_found, "Item with id x not found"), true},
      {"a conflict", Error(ErrorCode::item_changed, "Item x was changed since 1"), true},
      {"a storage failure", Error::storage("disk I/O error"), false},
      {"a server failure", Error(ErrorCode::internal_error, "x"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    ASSERT_EQ(run("ab", kKey), "");
    // A new file is keyed by its passphrase, which is not worth keeping: start as after a restart.
    start();
    ASSERT_EQ(run("ab", kKey), "");
    const std::uint64_t derived = derivations();
    ASSERT_EQ(warm().idle_count(), 1u);

    auto failing = [&c](Transaction& tx) {
      count_items(tx);
      throw c.failure;
    };
    EXPECT_EQ(run("ab", kKey, failing, Access::Write), c.failure.msg);
    EXPECT_EQ(warm().reuse_count(), 1u);
    EXPECT_EQ(warm().idle_count(), c.kept ? 1u : 0u);

    EXPECT_EQ(run("ab", kKey), "");
    EXPECT_EQ(derivations(), derived);
    EXPECT_EQ(warm().reuse_count(), c.kept ? 2u : 1u);
  }
}

// A client error before the connection read anything does not prove the key, which may be
// wrong: such a connection is never kept.
TEST_F(Runner, AConnectionWhoseKeyNeverReadIsNotKept) {
  start();
  ASSERT_EQ(run("ab", kKey), "");
  start();
  ASSERT_EQ(run("ab", kKey), "");  // the file's layout is checked: the next opening reads nothing
  auto refusing = [](Transaction&) { throw Error(ErrorCode::request_invalid, "refused"); };
  EXPECT_EQ(run("ab", kOtherKey, refusing), "refused");
  EXPECT_EQ(warm().idle_count(), 1u) << "only the right key's connection is idle";
  EXPECT_THAT(run("ab", kOtherKey), ::testing::HasSubstr("file is not a database"));
}

TEST_F(Runner, IdleConnectionsCloseAfterTheirTimeAndBeyondTheBound) {
  start(60s, 2);
  for (const char* owner : {"a1", "a2", "a3"}) ASSERT_EQ(run(owner, kKey), "");
  EXPECT_EQ(warm().idle_count(), 2u);
  // The least recently used went first: a1 derives again, a3 does not.
  std::uint64_t derived = derivations();
  EXPECT_EQ(run("a3", kKey), "");
  EXPECT_EQ(derivations(), derived);
  EXPECT_EQ(run("a1", kKey), "");
  EXPECT_EQ(derivations(), derived + 1);

  start(100ms);
  ASSERT_EQ(run("a1", kKey), "");
  derived = derivations();
  for (int wait = 0; wait < 300 && warm().idle_count() > 0; ++wait)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(warm().idle_count(), 0u);
  // With its last connection closed the page key is gone too: the next request derives.
  EXPECT_EQ(run("a1", kKey), "");
  EXPECT_EQ(derivations(), derived + 1);
}

TEST_F(Runner, ConcurrentFirstRequestsDeriveOnceAndNeverShareAConnection) {
  start();
  ASSERT_EQ(run("ab", kKey), "");  // the file exists, as after a restart
  start();

  std::mutex lock;
  std::set<sqlite3*> in_use;
  std::atomic<int> shared{0};
  auto overlapping = [&](Transaction& tx) {
    sqlite3* handle = tx.connection().handle();
    {
      std::lock_guard guard(lock);
      if (!in_use.insert(handle).second) ++shared;
    }
    count_items(tx);
    std::this_thread::sleep_for(5ms);
    std::lock_guard guard(lock);
    in_use.erase(handle);
  };
  std::vector<std::future<std::string>> outcomes;
  for (int i = 0; i < 32; ++i) {
    outcomes.push_back(
        std::async(std::launch::async, [&] { return run("ab", kKey, overlapping); }));
  }
  for (auto& outcome : outcomes) EXPECT_EQ(outcome.get(), "");
  EXPECT_EQ(derivations(), 1u);
  EXPECT_EQ(shared.load(), 0);
  EXPECT_GT(warm().idle_count(), 1u) << "the requests ran one after another";
}

// Declares the Text property "colour" of Notes.
void declare_colour(Transaction& tx) {
  tx.prepare(
        "INSERT INTO items (id, type, dateCreated, dateModified, dateServerModified, deleted) "
        "SELECT 'colour-declared', 'ItemPropertySchema', 1, 1, max(dateServerModified) + 1, 0 "
        "FROM items;")
      .execute();
  for (const auto& [name, value] :
       {std::pair{"itemType", "Note"}, {"propertyName", "colour"}, {"valueType", "Text"}}) {
    tx.prepare(
          "INSERT INTO strings (item, name, value) SELECT rowid, ?, ? FROM items "
          "WHERE id = 'colour-declared';")
        .bind(name, value)
        .execute();
  }
}

// Each warm connection keeps the schema it read; a declaration made through one of them, or by
// anyone else, is seen by the next request on every other.
TEST_F(Runner, ADeclarationIsSeenOnEveryWarmConnection) {
  start();
  ASSERT_EQ(run("ab", kKey), "");  // the file exists and is laid out
  // Requests that run at the same time, each on a connection of its own, and what they saw.
  auto together = [&](int count, std::function<void(Transaction&)> also = nullptr) {
    std::latch inside(count);
    std::vector<std::future<std::string>> seen;
    for (int i = 0; i < count; ++i) {
      seen.push_back(std::async(std::launch::async, [&] {
        // Told once the request has ended, its connection given back to the cache.
        std::promise<std::string> outcome;
        std::string saw;
        runner_->run(RequestRunner::Work{
            .owner = "ab",
            .credential = SecretBuffer::copy_of(kKey),
            .access = Access::Read,
            .reads_schema = true,
            .operation =
                [&](Transaction& tx, const RequestContext& context) {
                  inside.arrive_and_wait();
                  saw = context.schema->contains("colour") ? "colour" : "none";
                },
            .done = [&](std::exception_ptr) { outcome.set_value(saw); },
        });
        return outcome.get_future().get();
      }));
    }
    std::vector<std::string> answers;
    for (auto& answer : seen) answers.push_back(answer.get());
    return answers;
  };
  EXPECT_THAT(together(2), ::testing::ElementsAre("none", "none"));
  ASSERT_EQ(warm().idle_count(), 2u);

  ASSERT_EQ(run("ab", kKey, declare_colour, Access::Write), "");
  const std::size_t reused = warm().reuse_count();
  EXPECT_THAT(together(2), ::testing::ElementsAre("colour", "colour"));
  EXPECT_EQ(warm().reuse_count(), reused + 2) << "both requests found a warm connection";
}

TEST_F(Runner, WithoutWarmConnectionsEveryRequestDerivesAndNothingIsKept) {
  start(0ms);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run("ab", kKey), "");
  EXPECT_EQ(derivations(), 3u);
  EXPECT_EQ(warm().idle_count(), 0u);
  EXPECT_EQ(warm().reuse_count(), 0u);
}

TEST_F(Runner, WorkCancelledBeforeItStartsNeverRuns) {
  start();
  auto cancelled = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> ran{false};
  runner_->run(RequestRunner::Work{
      .owner = "ab",
      .credential = SecretBuffer::copy_of(kKey),
      .operation = [&](Transaction&, const RequestContext&) { ran = true; },
      .done = [&](std::exception_ptr) { ran = true; },
      .cancelled = cancelled,
  });
  // A request queued after it has run once the cancelled one was passed over.
  EXPECT_EQ(run("cd", kKey), "");
  runner_.reset();
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(fs::exists(dir_ / "ab.db3"));
}

TEST_F(Runner, WritesToOneOwnerRunOneAtATime) {
  start();
  ASSERT_EQ(run("ab", kKey), "");
  std::mutex lock;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> overlapped{0};
  std::vector<std::promise<std::exception_ptr>> outcomes(16);
  for (int i = 0; i < 16; ++i) {
    runner_->run(RequestRunner::Work{
        .owner = "ab",
        .credential = SecretBuffer::copy_of(kKey),
        .access = Access::Write,
        .operation =
            [&, i](Transaction& tx, const RequestContext&) {
              if (running.fetch_add(1) > 0) ++overlapped;
              tx.prepare(
                    "INSERT INTO items (id, type, dateCreated, dateModified, "
                    "dateServerModified, deleted) VALUES (?, 'Note', 0, 0, 0, 0);")
                  .bind(fmt::format("item{:02}", i))
                  .execute();
              {
                std::lock_guard guard(lock);
                order.push_back(i);
              }
              running.fetch_sub(1);
            },
        .done = [&outcomes, i](std::exception_ptr failure) { outcomes[i].set_value(failure); },
    });
  }
  for (auto& outcome : outcomes) EXPECT_EQ(message(outcome.get_future().get()), "");
  EXPECT_EQ(overlapped.load(), 0);
  EXPECT_EQ(order.size(), 16u);
}

void insert_item(Transaction& tx, const std::string& id) {
  tx.prepare(
        "INSERT INTO items (id, type, dateCreated, dateModified, dateServerModified, deleted) "
        "VALUES (?, 'Note', 0, 0, 0, 0);")
      .bind(id)
      .execute();
}

void write_before(Transaction& tx) {
  insert_item(tx, "written-before");
}

// The step a write leaves for after its commit runs once the commit is durable, on the write's
// connection outside any transaction; a failed write's step never runs, and a read has nowhere
// to leave one.
TEST_F(Runner, AWritesAfterCommitStepRunsOnceItCommitted) {
  start();
  ASSERT_EQ(run("ab", kKey), "");
  std::vector<std::string> steps;
  const auto leave_step = [&](std::string name, bool fail) {
    return [&, name, fail](Transaction& tx, const RequestContext& request) {
      insert_item(tx, name);
      *request.after_commit = [&, name](sql::Connection& connection) noexcept {
        auto count = connection.prepare("SELECT count(*) FROM items WHERE id = ?;");
        count.bind(name);
        count.step();
        steps.push_back(fmt::format("{}: {} committed, in a transaction: {}", name,
                                    count.column_int64(0),
                                    sqlite3_get_autocommit(connection.handle()) == 0));
      };
      if (fail) throw Error(ErrorCode::request_invalid, "refused");
    };
  };
  EXPECT_EQ(message(submit("ab", kKey, Access::Write, leave_step("failed", true)).get()),
            "refused");
  EXPECT_EQ(message(submit("ab", kKey, Access::Write, leave_step("done", false)).get()), "");
  EXPECT_EQ(steps, std::vector<std::string>{"done: 1 committed, in a transaction: false"});

  bool read_may_leave_one = true;
  EXPECT_EQ(message(submit("ab", kKey, Access::Read,
                           [&](Transaction&, const RequestContext& request) {
                             read_may_leave_one = request.after_commit != nullptr;
                           })
                        .get()),
            "");
  EXPECT_FALSE(read_may_leave_one);
}

// 64 writers of one owner: the 63 that wait behind the first share one transaction and one
// commit, each in its own savepoint, up to a write of another key, which runs alone and fails
// as a wrong key does (it never runs on a connection of the right key), and one that commits
// alone. A refused write leaves nothing and gets its own failure; every other write is there,
// each stamped later than the one before it and seeing the declaration made before it.
TEST_F(Runner, WritesWaitingTogetherShareOneCommitEachWithItsOwnOutcome) {
  start();
  ASSERT_EQ(run("ab", kKey), "");
  // A runner that finds the file derives its page key once and keeps it for every connection.
  start();
  ASSERT_EQ(run("ab", kKey), "");
  const auto wait_for = [&](std::size_t waiting) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (runner_->waiting_writes("ab") < waiting && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(runner_->waiting_writes("ab"), waiting);
  };
  // The first write holds the turn until every other one waits behind it.
  std::promise<void> entered;
  std::promise<void> release;
  std::future<std::exception_ptr> first =
      submit("ab", kKey, Access::Write, [&](Transaction&, const RequestContext&) {
        entered.set_value();
        release.get_future().wait();
      });
  entered.get_future().wait();
  const std::uint64_t commits_before = runner_->changes().commits("ab");

  constexpr int kWrites = 63;
  const std::set<int> refused{3, 11, 40};
  constexpr int kDeclares = 7;
  constexpr int kWrongKey = 20;
  constexpr int kAlone = 21;
  std::vector<int> saw_declaration(kWrites, -1);
  std::vector<std::future<std::exception_ptr>> outcomes;
  for (int i = 0; i < kWrites; ++i) {
    auto outcome = std::make_shared<std::promise<std::exception_ptr>>();
    outcomes.push_back(outcome->get_future());
    runner_->run(RequestRunner::Work{
        .owner = "ab",
        .credential = SecretBuffer::copy_of(i == kWrongKey ? kOtherKey : kKey),
        .access = Access::Write,
        .reads_schema = true,
        .commits_alone = i == kAlone,
        .operation =
            [&, i](Transaction& tx, const RequestContext& request) {
              saw_declaration[i] = request.schema->contains("colour");
              if (i == kDeclares) declare_colour(tx);
              tx.prepare(
                    "INSERT INTO items (id, type, dateCreated, dateModified, "
                    "dateServerModified, deleted) VALUES (?, 'Note', 0, 0, ?, 0);")
                  .bind(fmt::format("write{:02}", i), item_store::change_time(tx))
                  .execute();
              if (refused.contains(i))
                throw Error(ErrorCode::request_invalid, fmt::format("refused {}", i));
            },
        .done = [outcome](std::exception_ptr failure) { outcome->set_value(failure); },
    });
    wait_for(i + 1);
  }
  release.set_value();
  EXPECT_EQ(message(first.get()), "");

  std::vector<std::string> written;
  for (int i = 0; i < kWrites; ++i) {
    const std::string outcome = message(outcomes[i].get());
    if (refused.contains(i)) {
      EXPECT_EQ(outcome, fmt::format("refused {}", i));
    } else if (i == kWrongKey) {
      EXPECT_THAT(outcome, ::testing::HasSubstr("file is not a database"));
    } else {
      EXPECT_EQ(outcome, "") << i;
      written.push_back(fmt::format("write{:02}", i));
    }
    if (i != kWrongKey) EXPECT_EQ(saw_declaration[i], i > kDeclares ? 1 : 0) << i;
  }
  // The group before the other key, the write alone, the group after it.
  EXPECT_EQ(runner_->changes().commits("ab") - commits_before, 3u);

  // In the order of the writes, each stamped later than the one before.
  std::vector<std::string> stored;
  std::vector<std::int64_t> stamps;
  ASSERT_EQ(run("ab", kKey,
                [&](Transaction& tx) {
                  sql::Statement items = tx.prepare(
                      "SELECT id, dateServerModified FROM items WHERE id LIKE 'write%' "
                      "ORDER BY rowid;");
                  while (items.step()) {
                    stored.push_back(items.column_text(0));
                    stamps.push_back(items.column_int64(1));
                  }
                }),
            "");
  EXPECT_EQ(stored, written);
  EXPECT_TRUE(std::ranges::adjacent_find(stamps, std::greater_equal<>()) == stamps.end());
}

// A key change proves the current key, then waits for the owner's requests under way (a write
// here) while the owner's new requests, and only the owner's, wait for it; a second change of
// the same key meanwhile is refused. Afterwards the requests held open the new file: the new key
// finds every write, the old one fails as any wrong key. A copy a crash left is no obstacle.
TEST_F(Runner, AKeyChangeWaitsForTheOwnersRequestsAndHoldsItsNewOnesUntilItEnds) {
  using namespace std::chrono_literals;
  start();
  ASSERT_EQ(run("ab", kKey, write_before, Access::Write), "");
  ASSERT_EQ(run("cd", kKey), "");
  { std::ofstream(dir_ / "ab.db3.new-key") << "left by a crash"; }

  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto under_way = submit("ab", kKey, Access::Write, [&](Transaction& tx, const RequestContext&) {
    insert_item(tx, "written-during");
    started.set_value();
    released.wait();
  });
  started.get_future().wait();

  const auto change_to = [](const std::string& key) {
    return [key](Transaction&, const RequestContext& request) {
      request.new_key->emplace(DatabaseKey::from(SecretBuffer::copy_of(key)));
    };
  };
  std::future<std::exception_ptr> changes[] = {
      submit("ab", kKey, Access::Exclusive, change_to(kOtherKey)),
      submit("ab", kKey, Access::Exclusive, change_to(kThirdKey)),
  };
  // The first to have derived its new page key waits; the other is refused then.
  int refused = -1;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; refused < 0;) {
    for (int i : {0, 1}) {
      if (changes[i].wait_for(1ms) == std::future_status::ready) refused = i;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "neither change was refused";
  }
  EXPECT_EQ(message(changes[refused].get()), "Another change of the database key is under way");
  const int changing = 1 - refused;
  const std::string& new_key = changing == 0 ? kOtherKey : kThirdKey;

  std::int64_t items = 0;
  const auto count = [&items](Transaction& tx, const RequestContext&) {
    sql::Statement statement = tx.prepare("SELECT count(*) FROM items WHERE type = 'Note';");
    statement.step();
    items = statement.column_int64(0);
  };
  auto with_new_key = submit("ab", new_key, Access::Read, count);
  auto with_old_key = submit("ab", kKey, Access::Read, count);
  EXPECT_EQ(run("cd", kKey), "") << "another owner's request waited for the change";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(changes[changing].wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(with_new_key.wait_for(0ms), std::future_status::timeout) << "let in during the change";
  EXPECT_EQ(with_old_key.wait_for(0ms), std::future_status::timeout) << "let in during the change";

  release.set_value();
  EXPECT_EQ(message(under_way.get()), "");
  EXPECT_EQ(message(changes[changing].get()), "");
  EXPECT_EQ(message(with_new_key.get()), "");
  EXPECT_EQ(items, 2);
  EXPECT_THAT(message(with_old_key.get()), ::testing::HasSubstr("file is not a database"));
  EXPECT_THAT(run("ab", changing == 0 ? kThirdKey : kOtherKey),
              ::testing::HasSubstr("file is not a database"));
  EXPECT_FALSE(fs::exists(dir_ / "ab.db3.new-key"));
}

// A connection to the database that is none of the runner's, as a backup read from the command
// line holds, would go on with the -wal and -shm names of the new file: the change is refused
// and the file left as it was, for that connection and for the runner's requests.
TEST_F(Runner, AKeyChangeIsRefusedWhileAnotherConnectionHasTheFileOpen) {
  start();
  ASSERT_EQ(run("ab", kKey, write_before, Access::Write), "");
  sql::Connection other = sql::Connection::open((dir_ / "ab.db3").string());
  DatabaseKey::from(SecretBuffer::copy_of(kKey)).execute_sqlite_pragma(other);
  other.prepare("SELECT count(*) FROM items;").step();

  auto change =
      submit("ab", kKey, Access::Exclusive, [](Transaction&, const RequestContext& request) {
        request.new_key->emplace(DatabaseKey::from(SecretBuffer::copy_of(kOtherKey)));
      });
  EXPECT_EQ(message(change.get()), "The database is open elsewhere: its key was not changed");
  EXPECT_EQ(run("ab", kKey), "");
  EXPECT_THAT(run("ab", kOtherKey), ::testing::HasSubstr("file is not a database"));
  sql::Statement count = other.prepare("SELECT count(*) FROM items WHERE type = 'Note';");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.column_int64(0), 1);
  EXPECT_FALSE(fs::exists(dir_ / "ab.db3.new-key"));
}

}  // namespace
}  // namespace quarn::database
