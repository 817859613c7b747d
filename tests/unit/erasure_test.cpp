// The erasure after a purge's commit, on a real database file in write-ahead-log mode: a reader
// of an older state keeps the log from being emptied, which is logged, and the next erasure
// empties it once that reader has gone.
#include "database/erasure.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>

#include "log_capture.hpp"
#include "scratch_directory.hpp"

namespace quarn::database {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(Erasure, AnOlderReaderKeepsTheLogUntilTheNextErasure) {
  const fs::path dir = test::scratch_directory("erasure");
  const fs::path file = dir / "owner.db3";
  const fs::path log = dir / "owner.db3-wal";
  {
    sql::Connection writer = sql::Connection::open(file.string());
    // The reader is not waited for as long as the server's connections wait.
    sqlite3_busy_timeout(writer.handle(), 10);
    writer.execute_batch(
        "PRAGMA journal_mode = WAL; CREATE TABLE t (v); INSERT INTO t VALUES (1);");
    sql::Connection reader = sql::Connection::open(file.string());
    std::optional<sql::Transaction> older(std::in_place, reader, sql::TransactionMode::Deferred);
    reader.prepare("SELECT count(*) FROM t;").step();
    writer.execute_batch("DELETE FROM t;");

    test::LogCapture captured("quarn::http_endpoints");
    erase_after_purge(writer, "owner", {.items = 1}, {});
    EXPECT_THAT(captured.text(), HasSubstr("an older read keeps the write-ahead log in use"));
    EXPECT_GT(fs::file_size(log), 0u);

    older.reset();
    erase_after_purge(writer, "owner", {}, {});
    EXPECT_EQ(fs::file_size(log), 0u);
    EXPECT_EQ(captured.count_containing("an older read"), 1u);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quarn::database
