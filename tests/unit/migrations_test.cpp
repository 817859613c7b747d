/*
 * Tests run_migrations against real keyed database files, after checking the hash its history
 * relies on. SipHasher is compared with known vectors, then migration_checksum with fixed values,
 * since those checksums are what a database records. The MigrateTest fixture gives each test its
 * own file, an open connection and a capture of the migration log. On it the tests cover a fresh
 * database, one at version 1, histories that must be refused, a migration that fails halfway, and
 * a wrong key.
 */
#include "migrations/migrations.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "error.hpp"
#include "log.hpp"
#include "migrations/siphash.hpp"
#include "scratch_directory.hpp"
#include "sql/connection.hpp"

namespace quarn::migrations {
namespace {

using sql::Connection;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Takes the hasher by value, so one prepared hasher can serve many messages without carrying state
// from one to the next.
std::uint64_t sip(SipHasher hasher, const std::vector<std::uint8_t>& message) {
  hasher.write(message.data(), message.size());
  return hasher.finish();
}

std::vector<std::uint8_t> counting(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

// The SipHash-2-4 vectors of the SipHash paper and reference code (key 00 01 .. 0f, message
// 00 01 .. of the given length) check the shared core; SipHash-1-3 with zero keys, the checksum
// variant, is checked against values computed independently with CPython 3.11, whose byte-string
// hash is SipHash-1-3 and whose keys are zero under PYTHONHASHSEED=0.
TEST(SipHash, MatchesReferenceVectors) {
  // The key bytes 00 to 0f read as two little-endian words, so byte 00 is the lowest of k0 and
  // byte 0f the highest of k1.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  const SipHasher sip24(k0, k1, 2, 4);
  EXPECT_EQ(sip(sip24, counting(0)), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(sip(sip24, counting(1)), 0x74f839c593dc67fdULL);
  EXPECT_EQ(sip(sip24, counting(8)), 0x93f5f5799a932462ULL);
  EXPECT_EQ(sip(sip24, counting(15)), 0xa129ca6149be45e5ULL);

  const auto sip13 = SipHasher::sip13();
  // SipHash works on blocks of 8 bytes, so the lengths cover less than a block (1, 7), exactly one
  // (8), one and a remainder (15), and whole blocks alone (64).
  EXPECT_EQ(sip(sip13, counting(1)), 0x68a914128e01e473ULL);
  EXPECT_EQ(sip(sip13, counting(7)), 0x2f098ab0c751325aULL);
  EXPECT_EQ(sip(sip13, counting(8)), 0xead411e67ebe2eeaULL);
  EXPECT_EQ(sip(sip13, counting(15)), 0xf30eb725bb91c9eaULL);
  EXPECT_EQ(sip(sip13, counting(64)), 0x75e05fd5bbc870c6ULL);

  // Pieces that straddle block boundaries hash like the whole message.
  const auto whole = counting(64);
  auto pieces = SipHasher::sip13();
  // Piece sizes run 1 to 9 and start over. The first round covers 45 bytes, then 1 to 5 reach byte
  // 60, and std::min cuts the next piece from 6 to the 4 bytes left. The step adds the old size to
  // at before changing size; the other order would skip bytes.
  for (std::size_t at = 0, size = 1; at < whole.size(); at += size, size = size % 9 + 1) {
    pieces.write(whole.data() + at, std::min(size, whole.size() - at));
  }
  EXPECT_EQ(pieces.finish(), 0x75e05fd5bbc870c6ULL);
}

TEST(MigrationChecksum, FramesNameVersionAndText) {
  // name, 0xFF, -2 as 4 bytes little-endian, text, 0xFF: the same CPython cross-check.
  EXPECT_EQ(migration_checksum("x", -2, "y"), 0x5a717c3097618cbeULL);
}

// Databases record these; a change to a released migration's text refuses every database that
// has applied it. (The three values were also reproduced with the CPython hash over the same
// framed bytes.)
TEST(MigrationChecksum, EmbeddedMigrationsKeepTheirChecksums) {
  std::vector<std::string> recorded;
  for (const auto& m : embedded_migrations()) {
    recorded.push_back(
        fmt::format("{} {}", m.full_name(), migration_checksum(m.name, m.version, m.sql)));
  }
  // ElementsAre wants exactly these entries in this order, so adding a migration means adding its
  // line here, while the present ones must stay as they are.
  EXPECT_THAT(recorded, ElementsAre("V1__initial 3442322750973707221",
                                    "V2__item_StartPlugin 2302130020188729775",
                                    "V3__item_File 5954581168822079141"));
}

// Fixture with one scratch directory, one database file and one open connection per test. The
// logger belongs to the process, not to the test, so the sink added in SetUp has to come off again
// in TearDown.
class MigrateTest : public ::testing::Test {
 protected:
  static constexpr const char* kKey =
      "PRAGMA key = \"x'2b7e151628aed2a6abf7158809cf4f3c2b7e151628aed2a6abf7158809cf4f3c'\";";

  void SetUp() override {
    dir_ = test::scratch_directory("migrate");
    path_ = (dir_ / "owner.db3").string();
    connection_ = std::make_unique<Connection>(open(kKey));

    auto& logger = log::target("quarn::database_migrate");
    logger.set_level(spdlog::level::info);
    // The ring keeps the last 64 messages, far more than one run over three migrations writes.
    logs_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    logger.sinks().push_back(logs_);
  }
  void TearDown() override {
    auto& sinks = log::target("quarn::database_migrate").sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), logs_), sinks.end());
    // The connection is closed before its directory is removed, so no open handle is left on the
    // deleted file.
    connection_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The key has to be given before any statement that reads the file. Foreign keys are a setting
  // of each connection in SQLite, so every connection opened here turns them on. A wrong key isn't
  // noticed yet: WrongKeyFailsTheFirstStep gets its connection from here and fails later.
  Connection open(const char* key_statement) {
    auto connection = Connection::open(path_);
    connection.execute_batch(key_statement);
    connection.execute_batch("PRAGMA foreign_keys = ON;");
    return connection;
  }
  Connection& db() { return *connection_; }

  // One text per row: the query must select a single text column.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    auto statement = db().prepare(sql);
    statement.bind();
    while (statement.step()) out.push_back(statement.column_text(0));
    return out;
  }
  // Returns the messages since the last call: the filled sink is replaced by an empty one, so a
  // test can check each run by itself.
  std::vector<std::string> take_logs() {
    auto lines = logs_->last_raw();
    std::vector<std::string> out;
    for (const auto& line : lines) out.emplace_back(line.payload.begin(), line.payload.end());
    logs_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    auto& sinks = log::target("quarn::database_migrate").sinks();
    // Drops the old sink by its place, which holds as long as nothing else is added to this logger
    // after SetUp.
    sinks.pop_back();
    sinks.push_back(logs_);
    return out;
  }
  // Reads the database file as it is on disk. Comparing two results shows that a run wrote
  // nothing, which a query on the tables could miss.
  std::string file_bytes() {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The index counts from zero, so 0 is version 1. The value comes from the same function that
  // run_migrations is checked against; the fixed numbers in EmbeddedMigrationsKeepTheirChecksums
  // are what pin it.
  static std::string checksum_of(int index) {
    const auto& m = embedded_migrations()[index];
    return std::to_string(migration_checksum(m.name, m.version, m.sql));
  }
  // The table has applied_on before checksum, but the parameters come the other way round so that
  // applied_on can have a default. Values go between quotes unescaped, so they must not contain a
  // quote.
  static std::string history_row(int version, const std::string& name, const std::string& checksum,
                                 const std::string& applied_on = "2024-01-02T03:04:05.5+01:00") {
    return fmt::format("INSERT INTO migration_history VALUES ({}, '{}', '{}', '{}');", version,
                       name, applied_on, checksum);
  }
  // The checksum is kept as text, because an unsigned 64-bit number can exceed SQLite's signed
  // integers. INT4 PRIMARY KEY, unlike INTEGER PRIMARY KEY, is no alias of the rowid and gets an
  // index of its own, the sqlite_autoindex entry expected below.
  static constexpr const char* kHistory =
      "CREATE TABLE migration_history (version INT4 PRIMARY KEY, name VARCHAR(255), "
      "applied_on VARCHAR(255), checksum VARCHAR(255));";

  // A database that recorded only the first migration.
  void at_version_1() {
    // Builds the state by hand, without run_migrations, so that the tests using it see a run that
    // starts from an existing history.
    db().execute_batch(kHistory);
    db().execute_batch(embedded_migrations()[0].sql);
    db().execute_batch(history_row(1, "initial", checksum_of(0)));
  }

  std::string path_;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Connection> connection_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> logs_;
};

// The layout is read back through SQLite's own catalogue and compared as text. The two digits
// after a column's type are not-null and primary key: 01 is a nullable key column, 10 a required
// plain one.
TEST_F(MigrateTest, FreshDatabaseReceivesTheLayoutAndSeededItems) {
  run_migrations(db());

  EXPECT_THAT(
      take_logs(),
      ElementsAre("schema history table is empty, going to apply all migrations",
                  "applying migration: V1__initial", "applying migration: V2__item_StartPlugin",
                  "applying migration: V3__item_File"));

  // Columns (type, not-null, primary key), foreign keys with their actions, and indexes.
  EXPECT_THAT(
      rows("SELECT m.name || ': ' || group_concat(c.name || ' ' || c.type || ' ' || "
           "c.\"notnull\" || c.pk, ', ') FROM sqlite_master m, pragma_table_info(m.name) c "
           "WHERE m.type = 'table' GROUP BY m.name ORDER BY m.name"),
      ElementsAre("edges: self INTEGER 01, source INTEGER 10, name TEXT 10, target INTEGER 10",
                  "integers: item INTEGER 10, name TEXT 10, value INTEGER 10",
                  "items: rowid INTEGER 01, id TEXT 10, type TEXT 10, dateCreated INTEGER 10, "
                  "dateModified INTEGER 10, dateServerModified INTEGER 10, deleted INTEGER 10",
                  "migration_history: version INT4 01, name VARCHAR(255) 00, "
                  "applied_on VARCHAR(255) 00, checksum VARCHAR(255) 00",
                  "reals: item INTEGER 10, name TEXT 10, value REAL 10",
                  "strings: item INTEGER 10, name TEXT 10, value TEXT 10"));
  EXPECT_THAT(
      rows("SELECT m.name || '.' || f.\"from\" || ' -> ' || f.\"table\" || '.' || f.\"to\" || "
           "' ' || f.on_update || '/' || f.on_delete FROM sqlite_master m, "
           "pragma_foreign_key_list(m.name) f WHERE m.type = 'table' "
           "ORDER BY m.name, f.\"from\""),
      ElementsAre("edges.self -> items.rowid NO ACTION/NO ACTION",
                  "edges.source -> items.rowid NO ACTION/NO ACTION",
                  "edges.target -> items.rowid NO ACTION/NO ACTION",
                  "integers.item -> items.rowid NO ACTION/NO ACTION",
                  "reals.item -> items.rowid NO ACTION/NO ACTION",
                  "strings.item -> items.rowid NO ACTION/NO ACTION"));
  // Origin c picks the indexes made by CREATE INDEX and leaves out the one SQLite adds for a
  // primary key. The inner query sorts by seqno, so the columns appear in index order, which
  // decides what lookups an index can serve.
  EXPECT_THAT(rows("SELECT l.name || ' ' || m.name || (CASE l.\"unique\" WHEN 1 THEN ' UNIQUE' "
                   "ELSE '' END) || ' (' || (SELECT group_concat(name, ', ') FROM "
                   "(SELECT name FROM pragma_index_info(l.name) ORDER BY seqno)) || ')' "
                   "FROM sqlite_master m, pragma_index_list(m.name) l WHERE m.type = 'table' "
                   "AND l.origin = 'c' ORDER BY l.name"),
              ElementsAre("idx_edges_source_name edges (source, name)",
                          "idx_edges_target_name edges (target, name)",
                          "idx_integers_item_name integers UNIQUE (item, name)",
                          "idx_integers_name_item integers (name, item)",
                          "idx_integers_name_value integers (name, value)",
                          "idx_items_dateServerModified items (dateServerModified)",
                          "idx_items_id items UNIQUE (id)",
                          "idx_items_type_dateServerModified items (type, dateServerModified)",
                          "idx_reals_item_name reals UNIQUE (item, name)",
                          "idx_reals_name_item reals (name, item)",
                          "idx_reals_name_value reals (name, value)",
                          "idx_strings_item_name strings UNIQUE (item, name)",
                          "idx_strings_name_item strings (name, item)",
                          "idx_strings_name_value strings (name, value)"));
  // Besides the data tables and their indexes, only the history and its key's own index.
  EXPECT_THAT(
      rows("SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'idx_%' "
           "ORDER BY name"),
      ElementsAre("table edges", "table integers", "table items", "table migration_history",
                  "table reals", "index sqlite_autoindex_migration_history_1", "table strings"));

  // The 0000 after each type is four columns run together: the three dates and deleted, all zero
  // for seeded items.
  EXPECT_THAT(
      rows("SELECT i.rowid || ' ' || i.id || ' ' || i.type || ' ' || i.dateCreated || "
           "i.dateModified || i.dateServerModified || i.deleted || ' ' || "
           "(SELECT group_concat(name || '=' || value, ' ') FROM (SELECT name, value FROM strings "
           "WHERE item = i.rowid ORDER BY rowid)) FROM items i ORDER BY i.rowid"),
      ElementsAre("1 ad61e2770eb64d81a3ddfa03fa5f887f ItemPropertySchema 0000 "
                  "itemType=ItemPropertySchema propertyName=itemType valueType=text",
                  "2 7bce841921beb3295634b224bc75a990 ItemPropertySchema 0000 "
                  "itemType=ItemPropertySchema propertyName=propertyName valueType=text",
                  "3 791427a0571e394d1f29cb63ee77e5 ItemPropertySchema 0000 "
                  "itemType=ItemPropertySchema propertyName=valueType valueType=text",
                  "4 8c914705a392432381561db94da76ad9 ItemPropertySchema 0000 "
                  "itemType=StartPlugin propertyName=container valueType=text",
                  "5 5f43d3c0120c4f0cac3c98b8129c9cb7 ItemPropertySchema 0000 "
                  "itemType=StartPlugin propertyName=targetItemId valueType=text",
                  "6 419d1188b61dfa7d0a18e20794c843 ItemPropertySchema 0000 "
                  "itemType=File propertyName=sha256 valueType=text",
                  "7 16fa737654dc376a20976d8ec89033c2 ItemPropertySchema 0000 "
                  "itemType=File propertyName=key valueType=text",
                  "8 25994759432d4a636599c5e9c987eb95 ItemPropertySchema 0000 "
                  "itemType=File propertyName=nonce valueType=text"));
  // Eight items with three strings each make 24; nothing is seeded in the other value tables or as
  // an edge.
  EXPECT_THAT(rows("SELECT (SELECT count(*) FROM strings) || ' ' || (SELECT count(*) FROM "
                   "integers) || ' ' || (SELECT count(*) FROM reals) || ' ' || "
                   "(SELECT count(*) FROM edges)"),
              ElementsAre("24 0 0 0"));

  EXPECT_THAT(rows("SELECT typeof(version) || ' ' || version || ' ' || name || ' ' || checksum || "
                   "' ' || typeof(checksum) FROM migration_history ORDER BY version"),
              ElementsAre("integer 1 initial " + checksum_of(0) + " text",
                          "integer 2 item_StartPlugin " + checksum_of(1) + " text",
                          "integer 3 item_File " + checksum_of(2) + " text"));
  // Nine digits of fraction and a numeric offset are required, so a time ending in Z would not
  // match.
  const std::regex local_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}[+-]\d\d:\d\d)");
  for (const auto& applied_on : rows("SELECT applied_on FROM migration_history")) {
    EXPECT_TRUE(std::regex_match(applied_on, local_time)) << applied_on;
  }

  // A database at the latest version is left exactly as it is.
  const auto before = file_bytes();
  run_migrations(db());
  EXPECT_THAT(take_logs(), ElementsAre("current version: 3", "no migrations to apply"));
  EXPECT_EQ(file_bytes(), before);
}

TEST_F(MigrateTest, HistoryHoldingVersion1ReceivesTheRest) {
  at_version_1();
  // Saved to show below that the run leaves the existing row's time alone and just adds rows.
  const auto v1 = rows("SELECT applied_on FROM migration_history");
  run_migrations(db());
  EXPECT_THAT(take_logs(),
              ElementsAre("current version: 1", "applying migration: V2__item_StartPlugin",
                          "applying migration: V3__item_File"));
  EXPECT_THAT(rows("SELECT version || ' ' || checksum FROM migration_history ORDER BY version"),
              ElementsAre("1 " + checksum_of(0), "2 " + checksum_of(1), "3 " + checksum_of(2)));
  EXPECT_EQ(rows("SELECT applied_on FROM migration_history WHERE version = 1"), v1);
  // Version 1 seeds items 1 to 3, version 2 items 4 and 5, version 3 items 6 to 8, so the result
  // is the same as in a fresh database.
  EXPECT_THAT(rows("SELECT group_concat(rowid, ' ') FROM items"), ElementsAre("1 2 3 4 5 6 7 8"));
}

// Refusals leave the database untouched, even where migrations are still pending.
TEST_F(MigrateTest, RefusedHistoriesLeaveTheDatabaseUnchanged) {
  const std::string v1 = history_row(1, "initial", checksum_of(0));
  const std::string v3 = history_row(3, "item_File", checksum_of(2));
  struct Case {
    std::string history;
    std::string message;
  };
  // The cases go from rows that differ from the embedded migration, through versions that are
  // unknown or skipped, to values that can't be read. With 1 and 3 recorded, the gap at 2 is what
  // gets reported. 18446744073709551616 is 2 to the power 64, one more than fits, and 2024-02-30
  // has the right form but is no real day.
  const std::vector<Case> cases = {
      {history_row(1, "initial", "12345"),
       "applied migration V1__initial is different than filesystem one V1__initial"},
      {history_row(1, "init", checksum_of(0)),
       "applied migration V1__init is different than filesystem one V1__initial"},
      {history_row(4, "x", "1"), "migration V4__x is missing from the filesystem"},
      {v1 + history_row(4, "x", "1"), "migration V4__x is missing from the filesystem"},
      {v1 + v3, "migration V2__item_StartPlugin is missing from the filesystem"},
      {history_row(1, "initial", "12x"),
       "`error getting applied migrations`, `checksum of applied migration V1__initial is not an "
       "unsigned 64-bit decimal number: 12x`"},
      {history_row(1, "initial", "18446744073709551616"),
       "`error getting applied migrations`, `checksum of applied migration V1__initial is not an "
       "unsigned 64-bit decimal number: 18446744073709551616`"},
      {history_row(1, "initial", checksum_of(0), "2024-02-30T00:00:00Z"),
       "`error getting applied migrations`, `applied_on of applied migration V1__initial is not "
       "an RFC 3339 date-time: 2024-02-30T00:00:00Z`"},
      {history_row(1, "initial", checksum_of(0), "2024-01-02 03:04:05"),
       "`error getting applied migrations`, `applied_on of applied migration V1__initial is not "
       "an RFC 3339 date-time: 2024-01-02 03:04:05`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.history);
    // The table is built anew, so each case sees no rows but its own.
    db().execute_batch("DROP TABLE IF EXISTS migration_history;");
    db().execute_batch(kHistory);
    db().execute_batch(c.history);
    // Taken after the case's history is written, so any difference found later comes from
    // run_migrations.
    const auto before = file_bytes();
    try {
      run_migrations(db());
      // Reached when nothing was thrown. It records a failure without throwing, so the byte
      // comparison below still runs.
      ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
      EXPECT_EQ(error.status, 500);
      // The expected text passes through Error::migration as well, so the wording it adds isn't
      // repeated in the table.
      EXPECT_EQ(error.msg, Error::migration(c.message).msg);
    }
    EXPECT_EQ(file_bytes(), before);
  }

  // A value of the wrong storage class is refused by the read itself.
  db().execute_batch("UPDATE migration_history SET applied_on = NULL;");
  // The row left by the last case now holds NULL. Just the start of the message is compared, as
  // the rest comes from the failed read.
  try {
    run_migrations(db());
    ADD_FAILURE() << "accepted";
  } catch (const Error& error) {
    EXPECT_THAT(error.msg, ::testing::StartsWith(
                               Error::migration("`error getting applied migrations`, `").msg));
  }
  // No data table exists, so none of the refused runs had begun a migration.
  EXPECT_THAT(rows("SELECT name FROM sqlite_master WHERE type = 'table'"),
              ElementsAre("migration_history"));
}

TEST_F(MigrateTest, FailingMigrationIsRolledBackAndStopsTheRun) {
  at_version_1();
  // Takes the id that migration 2 inserts.
  db().execute_batch(
      "INSERT INTO items VALUES (4, '8c914705a392432381561db94da76ad9', 'Note', 1, 1, 1, 0);");
  try {
    // Version 2 wants to insert an item with the id taken above, and the unique index on items.id
    // stops it.
    run_migrations(db());
    ADD_FAILURE() << "accepted";
  } catch (const Error& error) {
    EXPECT_EQ(error.msg, Error::migration("`error applying migration V2__item_StartPlugin`, "
                                          "`UNIQUE constraint failed: items.id`")
                             .msg);
  }
  // Version 3 is never announced: the run ends at the first failure.
  EXPECT_THAT(take_logs(),
              ElementsAre("current version: 1", "applying migration: V2__item_StartPlugin"));
  EXPECT_THAT(rows("SELECT group_concat(version) FROM migration_history"), ElementsAre("1"));
  // Version 1 left three items with nine strings, and the note added by hand is the fourth item,
  // so nothing of version 2 remains.
  EXPECT_THAT(rows("SELECT count(*) || ' ' || (SELECT count(*) FROM strings) FROM items"),
              ElementsAre("4 9"));

  // The connection is left outside any transaction: once the conflict is gone the next run
  // on it picks up at version 2.
  db().execute_batch("DELETE FROM items WHERE rowid = 4;");
  run_migrations(db());
  EXPECT_THAT(rows("SELECT group_concat(version) FROM migration_history"), ElementsAre("1,2,3"));
}

TEST_F(MigrateTest, WrongKeyFailsTheFirstStep) {
  // Puts encrypted content in the file first. An empty database has nothing a key could fail to
  // read, so a different key would be accepted.
  run_migrations(db());
  // Opens the same file a second time under another key. This succeeds, and the mismatch comes out
  // at the first statement of run_migrations, the one that asserts the history table.
  auto other =
      open("PRAGMA key = \"x'00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff'\";");
  try {
    run_migrations(other);
    ADD_FAILURE() << "accepted";
  } catch (const Error& error) {
    EXPECT_EQ(error.msg,
              Error::migration("`error asserting migrations table`, `file is not a database`").msg);
  }
}

}  // namespace
}  // namespace quarn::migrations
