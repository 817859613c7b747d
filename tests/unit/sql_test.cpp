/*
 * Exercises the layer over SQLite on a real keyed database file: opening, transactions and
 * savepoints, prepared statements with their cache, and the queries that store items and their
 * properties. Each test gets a new file with the tables already made and works through a
 * transaction on the fixture's connection. Rows are written by the insert functions and read back
 * by the get functions or by a statement prepared in the test. A connection must be given its key
 * before it reads anything. Failures surface as Error with status 500, and a second connection
 * serves to show what was really committed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "error.hpp"
#include "scratch_directory.hpp"
#include "sql/connection.hpp"
#include "sql/items.hpp"
#include "support/database_file.hpp"

namespace quarn::sql {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Has to run before the first read on a connection, and with the same key each time, or the file's
// content cannot be read.
constexpr const char* kKey =
    "PRAGMA key = \"x'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'\";";

// A property lives in the table of its type, at most once per item and name there, and its item
// must exist first because of the foreign keys. The tables are not STRICT, so a column type merely
// prefers a class: a text that does not look like a number can still be stored in integers.value.
constexpr const char* kLayout = R"sql(
CREATE TABLE items (rowid INTEGER PRIMARY KEY, id TEXT NOT NULL, type TEXT NOT NULL,
  dateCreated INTEGER NOT NULL, dateModified INTEGER NOT NULL,
  dateServerModified INTEGER NOT NULL, deleted INTEGER NOT NULL);
CREATE UNIQUE INDEX idx_items_id ON items(id);
CREATE TABLE edges (self INTEGER PRIMARY KEY REFERENCES items(rowid),
  source INTEGER NOT NULL REFERENCES items(rowid), name TEXT NOT NULL,
  target INTEGER NOT NULL REFERENCES items(rowid));
CREATE TABLE integers (item INTEGER NOT NULL REFERENCES items(rowid), name TEXT NOT NULL,
  value INTEGER NOT NULL);
CREATE UNIQUE INDEX idx_integers_item_name ON integers(item, name);
CREATE TABLE strings (item INTEGER NOT NULL REFERENCES items(rowid), name TEXT NOT NULL,
  value TEXT NOT NULL);
CREATE UNIQUE INDEX idx_strings_item_name ON strings(item, name);
CREATE TABLE reals (item INTEGER NOT NULL REFERENCES items(rowid), name TEXT NOT NULL,
  value REAL NOT NULL);
CREATE UNIQUE INDEX idx_reals_item_name ON reals(item, name);
)sql";

class DatabaseApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::scratch_directory("database-api");
    db_.emplace(open_keyed());
    db_->execute_batch(kLayout);
  }
  void TearDown() override {
    // The connection closes before its directory is removed, so no open handle is left on a
    // deleted file.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  Connection open_keyed() {
    auto connection = Connection::open((dir_ / "owner.db3").string());
    connection.execute_batch(kKey);
    // SQLite keeps this setting per connection, not in the file, so each newly opened connection
    // has to switch it on.
    connection.execute_batch("PRAGMA foreign_keys = ON;");
    return connection;
  }

  // Compiled statements the engine holds for the connection, idle or on loan.
  int compiled_statements() const {
    int count = 0;
    // A null statement asks SQLite for the first one of the connection; each further call passes
    // the last one found.
    for (sqlite3_stmt* s = sqlite3_next_stmt(db_->handle(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(db_->handle(), s)) {
      ++count;
    }
    return count;
  }

  std::filesystem::path dir_;
  std::optional<Connection> db_;
};

TEST_F(DatabaseApiTest, StoresAndReadsBackItemsAndTheirProperties) {
  Transaction tx(*db_, TransactionMode::Immediate);
  const auto first = insert_item_base(tx, "a1", "File", 10, 20, 30, false);
  const auto second = insert_item_base(tx, "b2", "Person", -1, 0, 1, true);
  EXPECT_NE(first, second);
  EXPECT_EQ(get_item_rowid(tx, "a1"), first);
  EXPECT_EQ(get_item_rowid(tx, "b2"), second);
  EXPECT_EQ(get_item_rowid(tx, "missing"), std::nullopt);

  insert_string(tx, first, "sha256", "abc");
  // A default string_view has a null data pointer, and SQLite binds a null pointer as NULL, which
  // the NOT NULL column would refuse. The insert must therefore store a real empty text.
  insert_string(tx, first, "note", std::string_view{});  // an empty text stays a text
  // This is -(2^53 + 1), which a double cannot hold: a value that passed through a double would
  // come back as -9007199254740992.
  insert_integer(tx, first, "size", -9007199254740993);
  insert_real(tx, first, "ratio", 0.25);
  insert_string(tx, second, "sha256", "abc");

  auto strings = get_item_strings(tx, first);
  ASSERT_EQ(strings.size(), 2u);
  // The engine yields rows in index order, which is its business: compare by name.
  if (strings[0].name != "note") std::swap(strings[0], strings[1]);
  EXPECT_EQ(strings[0].name, "note");
  EXPECT_EQ(strings[0].value, "");
  EXPECT_EQ(strings[1].name, "sha256");
  EXPECT_EQ(strings[1].value, "abc");
  auto integers = get_item_integers(tx, first);
  ASSERT_EQ(integers.size(), 1u);
  EXPECT_EQ(integers[0].name, "size");
  EXPECT_EQ(integers[0].value, -9007199254740993);
  auto reals = get_item_reals(tx, first);
  ASSERT_EQ(reals.size(), 1u);
  EXPECT_EQ(reals[0].name, "ratio");
  EXPECT_EQ(reals[0].value, 0.25);

  EXPECT_THAT(search_strings(tx, "abc"), ElementsAre(first, second));
  EXPECT_TRUE(search_strings(tx, "abd").empty());
  // Only the "sha256" property is searched.
  EXPECT_TRUE(search_strings(tx, "").empty());

  delete_string(tx, first, "sha256");
  delete_integer(tx, first, "size");
  delete_real(tx, first, "ratio");
  // Deleting a property the item does not have is no error.
  delete_real(tx, first, "never-set");
  EXPECT_THAT(search_strings(tx, "abc"), ElementsAre(second));
  EXPECT_EQ(get_item_strings(tx, first).size(), 1u);
  EXPECT_TRUE(get_item_integers(tx, first).empty());
  EXPECT_TRUE(get_item_reals(tx, first).empty());
  tx.commit();

  Transaction read(*db_, TransactionMode::Deferred);
  auto statement = read.prepare(
      "SELECT type, dateCreated, dateModified, dateServerModified, deleted FROM items WHERE "
      "rowid = ?;");
  // The second item has a different value in each date column, -1, 0 and 1, so swapped arguments
  // or columns would show below.
  statement.bind(second);
  ASSERT_TRUE(statement.step());
  EXPECT_EQ(statement.column_text(0), "Person");
  EXPECT_EQ(statement.column_int64(1), -1);
  EXPECT_EQ(statement.column_int64(2), 0);
  EXPECT_EQ(statement.column_int64(3), 1);
  EXPECT_EQ(statement.column_int64(4), 1);
  EXPECT_FALSE(statement.step());
}

TEST_F(DatabaseApiTest, DuplicateIdFailsWithContextAndKeepsTheEarlierRow) {
  Transaction tx(*db_, TransactionMode::Immediate);
  const auto rowid = insert_item_base(tx, "same", "Person", 1, 1, 1, false);
  try {
    // The unique index on id refuses the row. SQLite's default action for a failed constraint
    // undoes this one statement and leaves the transaction open, which the lines after the catch
    // depend on.
    insert_item_base(tx, "same", "File", 2, 2, 2, true);
    FAIL() << "a second item with the same id was stored";
  } catch (const Error& error) {
    EXPECT_EQ(error.status, 500);
    EXPECT_THAT(error.msg, HasSubstr("UNIQUE constraint failed: items.id"));
    EXPECT_THAT(error.msg, EndsWith(", Failed to execute insert_item with parameters"));
  }
  // The transaction stays usable and the first row is as it was.
  EXPECT_EQ(get_item_rowid(tx, "same"), rowid);
  auto statement = tx.prepare("SELECT type, deleted FROM items WHERE id = ?;");
  statement.bind("same");
  ASSERT_TRUE(statement.step());
  EXPECT_EQ(statement.column_text(0), "Person");
  EXPECT_EQ(statement.column_int64(1), 0);
  EXPECT_GT(insert_item_base(tx, "other", "Person", 1, 1, 1, false), rowid);
}

TEST_F(DatabaseApiTest, TypedReadsConvertIntegersToRealsAndRefuseOtherClasses) {
  Transaction tx(*db_, TransactionMode::Immediate);
  {
    // One column of each storage class, by index: 0 integer, 1 real, 2 text, 3 null, 4 blob.
    auto statement = tx.prepare("SELECT 3, 2.5, 'x', NULL, x'00';");
    statement.bind();
    ASSERT_TRUE(statement.step());
    EXPECT_EQ(statement.column_double(0), 3.0);
    EXPECT_EQ(statement.column_double(1), 2.5);
    EXPECT_TRUE(statement.column_is_null(3));
    EXPECT_FALSE(statement.column_is_null(0));
    struct Case {
      const char* what;
      void (*read)(Statement&);
    };
    // Reading an integer as a real is the one conversion accepted. SQLite's own column functions
    // would convert the others silently, for example 'x' to 0 and 2.5 to 2, so the wrapper has to
    // check the class first.
    const Case refused[] = {
        {"text as integer", [](Statement& s) { (void)s.column_int64(2); }},
        {"real as integer", [](Statement& s) { (void)s.column_int64(1); }},
        {"null as integer", [](Statement& s) { (void)s.column_int64(3); }},
        {"integer as text", [](Statement& s) { (void)s.column_text(0); }},
        {"blob as text", [](Statement& s) { (void)s.column_text(4); }},
        {"text as real", [](Statement& s) { (void)s.column_double(2); }},
        {"null as real", [](Statement& s) { (void)s.column_double(3); }},
    };
    for (const auto& c : refused) {
      try {
        c.read(statement);
        // ADD_FAILURE records the failure and goes on, so the remaining cases are still tried.
        ADD_FAILURE() << c.what << " was accepted";
      } catch (const Error& error) {
        EXPECT_EQ(error.status, 500) << c.what;
      }
    }
  }

  // A text that slipped into the integers table is a failure of the read, not a zero.
  const auto rowid = insert_item_base(tx, "t", "Person", 1, 1, 1, false);
  // Written as plain SQL, since insert_integer takes only integers. 'old' does not look like a
  // number, so the column keeps it as text.
  tx.connection().execute_batch("INSERT INTO integers VALUES (" + std::to_string(rowid) +
                                ", 'age', 'old');");
  try {
    get_item_integers(tx, rowid);
    FAIL() << "a text was read as an integer";
  } catch (const Error& error) {
    EXPECT_EQ(error.status, 500);
    EXPECT_THAT(error.msg, HasSubstr("value"));
    EXPECT_THAT(error.msg, HasSubstr("TEXT"));
  }
}

TEST_F(DatabaseApiTest, RefusesAParameterCountMismatchAndASecondStatement) {
  Transaction tx(*db_, TransactionMode::Deferred);
  auto statement = tx.prepare("SELECT rowid FROM items WHERE id = ?;");
  EXPECT_THROW(statement.bind(), Error);
  EXPECT_THROW(statement.bind("a", "b"), Error);
  statement.bind("a");
  EXPECT_FALSE(statement.step());

  // SQLite compiles the first statement of a text and merely points at the rest, so a second one
  // would be dropped without notice if it were not refused. Blank text compiles to no statement at
  // all and is refused too.
  EXPECT_THROW(tx.prepare("SELECT 1; SELECT 2;"), Error);
  EXPECT_THROW(tx.prepare("SELECT nothing FROM nowhere;"), Error);
  EXPECT_THROW(tx.prepare("   "), Error);
}

TEST_F(DatabaseApiTest, CacheReusesCompiledStatementsAndLendsOneTextTwice) {
  Transaction tx(*db_, TransactionMode::Immediate);
  const auto rowid = insert_item_base(tx, "c", "Person", 1, 1, 1, false);
  insert_string(tx, rowid, "a", "1");
  insert_string(tx, rowid, "b", "2");

  // Taken after the inserts, whose statements are already counted, so the first read adds exactly
  // one.
  const int before = compiled_statements();
  get_item_strings(tx, rowid);
  const int after_first = compiled_statements();
  EXPECT_EQ(after_first, before + 1);
  for (int i = 0; i < 3; ++i) get_item_strings(tx, rowid);
  // Trailing white space names the same statement.
  get_item_rowid(tx, "c");
  // The returned statement is a temporary, so its loan ends with this line. The one statement
  // added since after_first is the one get_item_rowid compiled.
  tx.prepare("SELECT rowid FROM items WHERE id = ?;  \n");
  EXPECT_EQ(compiled_statements(), after_first + 1);

  // Nested use of one text: each loan has its own bindings and position.
  {
    auto outer = tx.prepare("SELECT name, value FROM strings WHERE item = ?;");
    outer.bind(rowid);
    ASSERT_TRUE(outer.step());
    EXPECT_EQ(outer.column_text(0), "a");
    {
      auto inner = tx.prepare("SELECT name, value FROM strings WHERE item = ?;");
      // No item has this rowid, so the inner loan ends at once, while the outer one must still
      // stand on its first row.
      inner.bind(rowid + 100);
      EXPECT_FALSE(inner.step());
    }
    ASSERT_TRUE(outer.step());
    EXPECT_EQ(outer.column_text(0), "b");
    EXPECT_FALSE(outer.step());
  }
  const int after_nested = compiled_statements();
  // One of the two is the rowid lookup from above. The other is the copy compiled for the inner
  // loan, because the outer one had taken the copy that get_item_strings left idle.
  EXPECT_EQ(after_nested, after_first + 2);
  // Both copies are idle again and are reused, bindings cleared.
  get_item_strings(tx, rowid);
  {
    auto first = tx.prepare("SELECT name, value FROM strings WHERE item = ?;");
    auto second = tx.prepare("SELECT name, value FROM strings WHERE item = ?;");
  }
  EXPECT_EQ(compiled_statements(), after_nested);
}

TEST_F(DatabaseApiTest, TransactionRollsBackUnlessCommitted) {
  {
    Transaction tx(*db_, TransactionMode::Immediate);
    insert_item_base(tx, "kept", "Person", 1, 1, 1, false);
    tx.commit();
  }
  {
    Transaction tx(*db_, TransactionMode::Immediate);
    insert_item_base(tx, "dropped", "Person", 1, 1, 1, false);
  }
  // Nonzero means that no transaction is open: the destructor at the end of the block above has
  // rolled back.
  EXPECT_NE(sqlite3_get_autocommit(db_->handle()), 0);
  // A second connection sees what was committed and nothing else.
  auto other = open_keyed();
  Transaction tx(other, TransactionMode::Deferred);
  EXPECT_TRUE(get_item_rowid(tx, "kept").has_value());
  EXPECT_FALSE(get_item_rowid(tx, "dropped").has_value());
}

// A savepoint ends on its own inside the transaction: what it released commits with the
// transaction, what it rolled back is gone, and each keeps a change time of its own.
TEST_F(DatabaseApiTest, SavepointsEndOnTheirOwnInsideTheTransaction) {
  {
    Transaction tx(*db_, TransactionMode::Immediate);
    {
      Transaction kept(*db_, TransactionMode::Savepoint);
      insert_item_base(kept, "kept", "Person", 1, 1, 1, false);
      EXPECT_EQ(kept.change_time([] { return 5; }), 5);
      kept.commit();
    }
    {
      Transaction dropped(*db_, TransactionMode::Savepoint);
      insert_item_base(dropped, "dropped", "Person", 1, 1, 1, false);
      // Gives 6 and not the 5 of the earlier savepoint, so no change time is carried over from one
      // to the next.
      EXPECT_EQ(dropped.change_time([] { return 6; }), 6);
      dropped.rollback();
      dropped.rollback();  // ended already: nothing
    }
    {
      // Neither committed nor rolled back here: the destructor has to undo the insert.
      Transaction left(*db_, TransactionMode::Savepoint);
      insert_item_base(left, "left", "Person", 1, 1, 1, false);
    }
    EXPECT_TRUE(db_->in_transaction());
    EXPECT_TRUE(get_item_rowid(tx, "kept").has_value());
    EXPECT_FALSE(get_item_rowid(tx, "dropped").has_value());
    EXPECT_FALSE(get_item_rowid(tx, "left").has_value());
    tx.commit();
  }
  auto other = open_keyed();
  Transaction read(other, TransactionMode::Deferred);
  EXPECT_TRUE(get_item_rowid(read, "kept").has_value());
  EXPECT_FALSE(get_item_rowid(read, "dropped").has_value());
}

TEST_F(DatabaseApiTest, OpeningFailuresAreErrors) {
  // A missing directory, a name longer than file systems accept, and a name with a NUL inside. The
  // last needs its length of 10 spelled out, since the literal would otherwise end at "own"; a
  // path passed on as a C string would be cut there too and open another file.
  const std::string cases[] = {
      (dir_ / "no-such-directory" / "owner.db3").string(),
      (dir_ / std::string(5000, 'a')).string(),
      (dir_ / std::string("own\0er.db3", 10)).string(),
  };
  for (const auto& path : cases) {
    try {
      auto connection = Connection::open(path);
      connection.execute_batch(kKey);
      connection.execute_batch("SELECT count(*) FROM sqlite_master;");
      ADD_FAILURE() << "opened " << path.substr(0, 80);
    } catch (const Error& error) {
      EXPECT_EQ(error.status, 500);
    }
  }

  // A wrong key is found at the first read.
  auto connection = Connection::open((dir_ / "owner.db3").string());
  // Setting a wrong key succeeds, as nothing is read yet; this one differs from the right key in
  // its first byte.
  connection.execute_batch(
      "PRAGMA key = \"x'ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'\";");
  EXPECT_THROW(connection.execute_batch("SELECT count(*) FROM items;"), Error);
}

TEST_F(DatabaseApiTest, KeepsWhatSaysTheFileIsDamagedApartFromAWrongKey) {
  // 200 rows of 100 characters take about 20000 bytes, so the table spreads over several pages of
  // 4096 bytes.
  db_->execute_batch(
      "CREATE TABLE notes (value TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
      "  INSERT INTO notes SELECT hex(randomblob(50)) FROM n;");
  const std::filesystem::path file = dir_ / "owner.db3";
  struct Case {
    const char* name;
    const char* key;
    // In the file once the connection has read it; from its end when negative.
    std::streamoff flipped_at;
    const char* damage;  // empty: none
  };
  // The first offset lies 200 bytes into the file's last 4096 bytes. The wrong key fails at the
  // read that comes before the flip, so its offset is never used.
  const Case cases[] = {
      {"a page of rows", kKey, -4096 + 200, "database disk image is malformed"},
      // From the change counter on, which tells the connection that the file changed.
      {"the first page, once read", kKey, 16, "file is not a database"},
      {"a wrong key",
       "PRAGMA key = \"x'ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'\";", 200,
       ""},
  };
  // The connection is closed before the copy, so that the file is complete; each case then starts
  // from that copy.
  db_.reset();
  const std::filesystem::path pristine = dir_ / "pristine.db3";
  std::filesystem::copy_file(file, pristine);
  for (const Case& c : cases) {
    std::filesystem::copy_file(pristine, file, std::filesystem::copy_options::overwrite_existing);
    Connection connection = Connection::open(file.string());
    connection.execute_batch(c.key);
    try {
      // The connection must have read the file once before the bytes change. That success is what
      // sets damage apart from a wrong key, which fails right here.
      connection.prepare("SELECT count(*) FROM sqlite_schema;").step();
      const auto size = static_cast<std::streamoff>(std::filesystem::file_size(file));
      test::flip(file,
                 static_cast<std::uint64_t>(c.flipped_at < 0 ? size + c.flipped_at : c.flipped_at),
                 1000);
      // value has no index, so max(value) has to read all rows and thereby reaches the changed
      // page.
      connection.prepare("SELECT count(*), max(value) FROM notes;").step();
      ADD_FAILURE() << c.name << ": read";
    } catch (const Error& error) {
      EXPECT_EQ(error.status, 500) << c.name;
    }
    // Every case throws status 500, so damage() is what tells them apart: it keeps SQLite's
    // message for a damaged file and stays empty for a wrong key.
    EXPECT_EQ(connection.damage(), c.damage) << c.name;
  }
}

}  // namespace
}  // namespace quarn::sql
