// Group commit on a real database file in write-ahead-log mode: which writes of a group commit,
// which fail and with what, which run at all, and what the file holds afterwards.
#include "database/write_group.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "scratch_directory.hpp"

namespace quarn::database {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// What a write of a case does, after inserting its row.
enum class Kind {
  Writes,           // nothing more
  Fails,            // a refusal of its own
  EndsTransaction,  // the engine ends the transaction (as on a full disk), then it fails
  EndsGroup,        // leaves a step for after the commit
  BreaksCommit,     // a row that the commit's deferred check refuses
  WritesNothing,    // inserts no row, and succeeds
};

std::string message(const std::exception_ptr& failure) {
  if (!failure) return "";
  try {
    std::rethrow_exception(failure);
  } catch (const Error& error) {
    return error.msg;
  }
}

class WriteGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::scratch_directory("write-group");
    connection_.emplace(sql::Connection::open((dir_ / "owner.db3").string()));
    connection_->execute_batch(
        "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"
        "CREATE TABLE t (name TEXT, stamp INTEGER);"
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (parent INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
  }
  void TearDown() override {
    connection_.reset();
    fs::remove_all(dir_);
  }

  GroupedWrite write(Kind kind, std::string name) {
    return GroupedWrite{.run = [this, kind, name](sql::Transaction& tx) {
      if (kind == Kind::WritesNothing) return false;
      // One change time per write, later than every stamp stored before it.
      const std::int64_t stamp = tx.change_time([&] {
        sql::Statement newest = tx.prepare("SELECT coalesce(max(stamp), 0) + 1 FROM t;");
        newest.step();
        return newest.column_int64(0);
      });
      tx.prepare("INSERT INTO t (name, stamp) VALUES (?, ?);").bind(name, stamp).execute();
      switch (kind) {
        case Kind::Fails:
          throw Error(ErrorCode::request_invalid, "refused " + name);
        case Kind::EndsTransaction:
          connection_->execute_batch("ROLLBACK;");
          throw Error::storage("database or disk is full");
        case Kind::BreaksCommit:
          tx.prepare("INSERT INTO child (parent) VALUES (404);").execute();
          break;
        default:
          break;
      }
      return kind == Kind::EndsGroup;
    }};
  }

  // The rows as name:stamp, in the order of their stamps.
  std::vector<std::string> rows() {
    std::vector<std::string> found;
    sql::Statement select = connection_->prepare("SELECT name, stamp FROM t ORDER BY stamp;");
    while (select.step()) {
      found.push_back(select.column_text(0) + ":" + std::to_string(select.column_int64(1)));
    }
    return found;
  }

  fs::path dir_;
  std::optional<sql::Connection> connection_;
};

TEST_F(WriteGroup, EachWriteGetsItsOwnOutcomeAndOneCommitKeepsTheRest) {
  const std::string lost = "database or disk is full";
  const std::string refused_by_commit = "FOREIGN KEY constraint failed";
  struct Case {
    const char* name;
    std::vector<Kind> kinds;
    // Per write: "" committed, else a part of its failure's message; "-" not run.
    std::vector<std::string> outcomes;
    bool committed;
    bool changed;
    std::vector<std::string> rows;  // as committed
  };
  using K = Kind;
  const std::vector<Case> cases = {
      {"all commit, each stamped after the one before",
       {K::Writes, K::Writes, K::Writes},
       {"", "", ""},
       true,
       true,
       {"w0:1", "w1:2", "w2:3"}},
      {"a refusal rolls back its own write only, and the next is stamped as if it never ran",
       {K::Writes, K::Fails, K::Writes},
       {"", "refused w1", ""},
       true,
       true,
       {"w0:1", "w2:2"}},
      {"a lost transaction takes the earlier writes with it; the later ones do not run",
       {K::Writes, K::EndsTransaction, K::Writes},
       {lost, lost, "-"},
       false,
       false,
       {}},
      {"a failed commit fails every write that had succeeded",
       {K::Writes, K::Fails, K::BreaksCommit},
       {refused_by_commit, "refused w1", refused_by_commit},
       false,
       false,
       {}},
      {"a step for after the commit ends the group",
       {K::Writes, K::EndsGroup, K::Writes},
       {"", "", "-"},
       true,
       true,
       {"w0:1", "w1:2"}},
      {"a committed group of failures and no-ops changed nothing",
       {K::Fails, K::WritesNothing},
       {"refused w0", ""},
       true,
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connection_->execute_batch("DELETE FROM t;");
    std::vector<GroupedWrite> writes;
    for (std::size_t i = 0; i < c.kinds.size(); ++i) {
      writes.push_back(write(c.kinds[i], "w" + std::to_string(i)));
    }
    const GroupOutcome outcome = run_group(*connection_, writes);
    std::size_t ran = 0;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      if (c.outcomes[i] == "-") continue;
      ++ran;
      if (c.outcomes[i].empty()) {
        EXPECT_EQ(message(writes[i].failure), "") << i;
      } else {
        EXPECT_THAT(message(writes[i].failure), HasSubstr(c.outcomes[i])) << i;
      }
    }
    EXPECT_EQ(outcome.ran, ran);
    EXPECT_EQ(outcome.committed, c.committed);
    EXPECT_EQ(outcome.changed, c.changed);
    EXPECT_FALSE(connection_->in_transaction());
    EXPECT_EQ(rows(), c.rows);
  }
}

}  // namespace
}  // namespace quarn::database
