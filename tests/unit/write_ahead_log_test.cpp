#include "database/write_ahead_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "scratch_directory.hpp"
#include "sql/connection.hpp"
#include "support/database_file.hpp"

namespace quarn::database {
namespace {

namespace fs = std::filesystem;
using test::flip;

constexpr std::uint64_t kFrameBytes = 24 + 4096;
constexpr int kCommits = 60;

// The offset of frame `number` (from 1).
std::uint64_t frame(std::uint64_t number) {
  return 32 + (number - 1) * kFrameBytes;
}

struct Case {
  const char* name;
  int restart_with = 0;  // commits written again from the top of the log after a checkpoint
  std::function<void(const fs::path& wal)> damage;
  std::uint64_t commits;
  bool damaged;
  int rows;  // what the engine then reads, -1 when the log is not taken up at all
};

class WriteAheadLog : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { dir_ = test::scratch_directory("write-ahead-log"); }
  void TearDown() override { fs::remove_all(dir_); }

  // A log of kCommits commits of one page each (then `restart_with` more in a new round), copied
  // as a kill leaves it: while the connection still holds it.
  fs::path log_as_left(int restart_with) {
    const fs::path database = dir_ / "owner.db3";
    sql::Connection connection = sql::Connection::open(database.string());
    connection.execute_batch(
        "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
        "CREATE TABLE t (v BLOB);");
    for (int i = 0; i < kCommits; ++i) {
      connection.prepare("INSERT INTO t VALUES (randomblob(10));").execute();
    }
    if (restart_with > 0) {
      connection.execute_batch("PRAGMA wal_checkpoint(PASSIVE);");
      for (int i = 0; i < restart_with; ++i) {
        connection.prepare("INSERT INTO t VALUES (randomblob(10));").execute();
      }
    }
    fs::copy_file(dir_ / "owner.db3", dir_ / "copy.db3");
    fs::copy_file(dir_ / "owner.db3-wal", dir_ / "copy.db3-wal");
    return dir_ / "copy.db3-wal";
  }

  fs::path dir_;
};

TEST_P(WriteAheadLog, TellsLostCommitsFromATornEnd) {
  const Case& c = GetParam();
  const fs::path wal = log_as_left(c.restart_with);
  if (c.damage) c.damage(wal);
  const WriteAheadLogScan scan = scan_write_ahead_log(wal);
  EXPECT_EQ(scan.commits, c.commits);
  EXPECT_EQ(scan.damaged(), c.damaged) << "past the break: " << scan.commits_past_break;
  if (c.rows < 0) return;
  sql::Connection copy = sql::Connection::open((dir_ / "copy.db3").string());
  auto count = copy.prepare("SELECT count(*) FROM t;");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.column_int64(0), c.rows) << "the engine read the log otherwise";
}

// The first commit creates the table (frames 1 and 2); each later one is a frame of its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteAheadLog,
    ::testing::Values(
        Case{"whole", 0, nullptr, kCommits + 1, false, kCommits},
        // 4 KiB in the middle: the rest of the log's commits are dropped by the engine.
        Case{"middle", 0, [](const fs::path& wal) { flip(wal, frame(30) + 100, 4096); }, 28, true,
             27},
        // The last commit torn: what a power cut in its middle leaves.
        Case{"last commit", 0,
             [](const fs::path& wal) { flip(wal, frame(kCommits + 2) + 100, 64); }, kCommits, false,
             kCommits - 1},
        // A commit, then one whole one behind it: that one may be the torn write.
        Case{"next to last", 0,
             [](const fs::path& wal) { flip(wal, frame(kCommits + 1) + 100, 64); }, kCommits - 1,
             false, kCommits - 2},
        // A new round shorter than the last one: the old frames past its end are not the log's.
        Case{"new round", 5, nullptr, 5, false, kCommits + 5},
        Case{"no header", 0, [](const fs::path& wal) { flip(wal, 0, 32); }, 0, false, -1}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& c : name)
        if (c == ' ') c = '_';
      return name;
    });

TEST(WriteAheadLogFile, MissingReadsAsNoCommits) {
  const WriteAheadLogScan scan = scan_write_ahead_log("/nonexistent/owner.db3-wal");
  EXPECT_EQ(scan.commits, 0u);
  EXPECT_FALSE(scan.damaged());
}

}  // namespace
}  // namespace quarn::database
