/*
 * Exercises check_owner_and_initialize_db against real database files, from the admission of an
 * owner text through keying and migration to the first read. The fixture gives each test an empty
 * scratch directory and its own InitializedDatabases, the record of owners already migrated that
 * openings pass along and share. Tests call open() repeatedly with the same record to act as one
 * running process, or with a fresh one to act as a restart. Refusals arrive as Error exceptions,
 * checked by status and message, and often by which files exist afterwards. The last two tests
 * parse the owners option alone, without a database.
 */
#include "database/owners.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "error.hpp"
#include "hex.hpp"
#include "scratch_directory.hpp"

namespace quarn::database {
namespace {

namespace fs = std::filesystem;

// Gives the form an entry of the owners option takes: the SHA-256 of the decoded key bytes, not of
// the hex text, written as 64 hex digits.
std::string digest_hex(const std::vector<std::uint8_t>& bytes) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  return hex::encode(digest, sizeof digest);
}

// Every test admits the same list: the owner keys 01 02 and ab.
const std::string& owners_option() {
  // Joined by a bare comma, since the option is split without trimming and a space would become
  // part of the next entry.
  static const std::string option = digest_hex({0x01, 0x02}) + "," + digest_hex({0xab});
  return option;
}

// 64 characters, well over the 32 that a new database needs, so tests using the default never meet
// the length check.
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

DatabaseKey key(const std::string& text = kKey) {
  return DatabaseKey::from(SecretBuffer::copy_of(text));
}

// Needs a query that yields a row. A missing table or a wrong key surfaces here as a thrown Error,
// which callers use as evidence.
std::int64_t count(sql::Connection& connection, const std::string& sql) {
  sql::Statement statement = connection.prepare(sql);
  EXPECT_TRUE(statement.step());
  return statement.column_int64(0);
}

class Owners : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::scratch_directory("owners"); }
  void TearDown() override { fs::remove_all(dir_); }

  // The caller owns the returned connection; a test that ignores the result closes it at once,
  // leaving just the file and the entry in `initialized`.
  sql::Connection open(const std::string& owner, const std::string& option,
                       InitializedDatabases& initialized, const std::string& key_text = kKey) {
    return check_owner_and_initialize_db(owner, initialized, key(key_text),
                                         AdmittedOwners::from(option), dir_);
  }

  void expect_refused(const std::string& owner, int code, const std::string& message) {
    try {
      open(owner, owners_option(), initialized_);
      ADD_FAILURE() << owner << " was admitted";
    } catch (const Error& error) {
      EXPECT_EQ(error.status, code) << owner;
      EXPECT_EQ(error.msg, message) << owner;
    }
    // A refusal must come before the file is created, so that unknown owners cannot fill the
    // directory.
    EXPECT_FALSE(fs::exists(dir_ / (owner + ".db3"))) << owner;
  }

  // The database files; a database's write-ahead log and its index sit beside it while it is open.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      std::string name = entry.path().filename().string();
      if (!name.ends_with("-wal") && !name.ends_with("-shm")) names.push_back(std::move(name));
    }
    // Directory iteration has no fixed order. Sorting by byte value puts digits before capitals
    // and capitals before small letters, the order the expectations list.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  InitializedDatabases initialized_;
};

TEST_F(Owners, AnyAdmitsEveryOwnerTextAndCreatesItsDatabase) {
  sql::Connection connection = open("not hex!", "ANY", initialized_);
  // The zero matters less than the query succeeding: it shows that the migrations created the
  // items table.
  EXPECT_EQ(count(connection, "SELECT count(*) FROM items WHERE id = 'x';"), 0);
  EXPECT_THAT(files(), ::testing::ElementsAre("not hex!.db3"));
  EXPECT_TRUE(initialized_.owners.contains("not hex!"));
}

// Every commit is durable through a power loss, with one fsync: the write-ahead log with
// synchronous FULL, also on a connection opened after the first.
TEST_F(Owners, DatabasesUseTheWriteAheadLogWithFullSynchronousCommits) {
  // The second pass finds the owner already in initialized_. WAL mode persists in the file, but
  // synchronous belongs to a connection and must be set again on each opening.
  for (int opening = 0; opening < 2; ++opening) {
    sql::Connection connection = open("ab", "ANY", initialized_);
    sql::Statement mode = connection.prepare("PRAGMA journal_mode;");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.column_text(0), "wal");
    sql::Statement synchronous = connection.prepare("PRAGMA synchronous;");
    ASSERT_TRUE(synchronous.step());
    EXPECT_EQ(synchronous.column_int64(0), 2) << "2 is FULL";
  }
}

// An empty key would encrypt with a page key anyone can derive: it never creates a database. A
// file made with it earlier still opens with it.
TEST_F(Owners, AnEmptyKeyNeverCreatesADatabase) {
  try {
    open("ab", "ANY", initialized_, "");
    ADD_FAILURE() << "an empty key created a database";
  } catch (const Error& error) {
    EXPECT_EQ(error.status, 400);
    EXPECT_EQ(error.msg, "Database key is empty");
  }
  EXPECT_TRUE(files().empty());

  {
    // Opened directly, past the check on new keys, to stand for an older file. The block closes
    // this connection before the owner is opened the normal way.
    sql::Connection earlier = sql::Connection::open((dir_ / "ab.db3").string());
    key("").execute_sqlite_pragma(earlier);
    earlier.execute_batch("CREATE TABLE t(x);");
  }
  sql::Connection connection = open("ab", "ANY", initialized_, "");
  EXPECT_EQ(count(connection, "SELECT count(*) FROM t;"), 0);
}

// A key of a few characters is as good as none: a new database needs one of 32 or more. A file
// made with a shorter key earlier still opens with it.
TEST_F(Owners, AShortKeyNeverCreatesADatabase) {
  // 31 is the longest refused length; the opening with 32 characters below marks the other side of
  // the bound.
  for (const std::string& short_key : {std::string("1"), std::string(31, 'A')}) {
    try {
      open("ab", "ANY", initialized_, short_key);
      ADD_FAILURE() << "a key of " << short_key.size() << " created a database";
    } catch (const Error& error) {
      EXPECT_EQ(error.code, ErrorCode::database_key_too_short);
      EXPECT_EQ(error.status, 400);
      EXPECT_EQ(error.msg, "Database key is too short for a new database");
    }
  }
  EXPECT_TRUE(files().empty());
  open("ab", "ANY", initialized_, std::string(32, 'A'));
  EXPECT_THAT(files(), ::testing::ElementsAre("ab.db3"));

  {
    sql::Connection earlier = sql::Connection::open((dir_ / "cd.db3").string());
    key("1").execute_sqlite_pragma(earlier);
    earlier.execute_batch("CREATE TABLE t(x);");
  }
  sql::Connection connection = open("cd", "ANY", initialized_, "1");
  EXPECT_EQ(count(connection, "SELECT count(*) FROM t;"), 0);
}

TEST_F(Owners, AdmitsByTheDigestOfTheDecodedOwnerKey) {
  ::testing::internal::CaptureStderr();
  expect_refused("0103", 403, "Unexpected owner");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, ::testing::HasSubstr("[INFO] - Denying unexpected owner 0103 with hash " +
                                        digest_hex({0x01, 0x03})));

  expect_refused("abc", 500, "Error converting from hex, Odd number of digits");
  // The length, 4, is even, so decoding gets as far as the characters and reports the x at index
  // 1.
  expect_refused("0x12", 500, "Error converting from hex, Invalid character 'x' at position 1");
  expect_refused("", 403, "Unexpected owner");  // an empty key's digest is not listed

  EXPECT_NO_THROW(open("0102", owners_option(), initialized_));
  // Either case decodes to the same admitted key, but each text names its own file.
  EXPECT_NO_THROW(open("ab", owners_option(), initialized_));
  EXPECT_NO_THROW(open("AB", owners_option(), initialized_));
  // Needs a file system that tells case apart; elsewhere the last two names would be one file.
  EXPECT_THAT(files(), ::testing::ElementsAre("0102.db3", "AB.db3", "ab.db3"));
}

TEST_F(Owners, ConcurrentFirstOpeningsMigrateOnce) {
  constexpr int kThreads = 4;
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Each thread counts itself in and spins until all four have, so the first openings overlap
      // as closely as possible.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      // Caught within the thread, because an exception leaving a std::thread's function ends the
      // whole process.
      try {
        open("ab", owners_option(), initialized_);
      } catch (const Error& error) {
        ++failures;
        ADD_FAILURE() << error.msg;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  sql::Connection connection = open("ab", owners_option(), initialized_);
  // Three rows are what a single migration run leaves, however the four threads interleaved.
  EXPECT_EQ(count(connection, "SELECT count(*) FROM migration_history;"), 3);
}

TEST_F(Owners, WrongKeyFailsAtTheFirstReadOrAtTheMigrationRun) {
  // Only the first two digits change, from 00 to ff. The length stays 64, so the failure comes
  // from decryption and not from a length check.
  const std::string wrong = std::string(kKey).replace(0, 2, "ff");
  open("0102", owners_option(), initialized_);

  // Already initialised in this process: keying reads nothing, the first statement fails.
  sql::Connection connection = open("0102", owners_option(), initialized_, wrong);
  try {
    count(connection, "SELECT count(*) FROM items;");
    ADD_FAILURE() << "a wrong key read the database";
  } catch (const Error& error) {
    EXPECT_EQ(error.status, 500);
    EXPECT_THAT(error.msg, ::testing::HasSubstr("file is not a database"));
  }

  // As after a restart: the migration run meets the wrong key, and the owner stays new.
  InitializedDatabases restarted;
  try {
    open("0102", owners_option(), restarted, wrong);
    ADD_FAILURE() << "a wrong key passed the migration run";
  } catch (const Error& error) {
    EXPECT_EQ(error.status, 500);
    EXPECT_THAT(error.msg, ::testing::StartsWith("Database migration error, "));
  }
  // Were the owner recorded despite the failed run, the next opening would skip its migrations.
  // The right key then succeeds with the same record.
  EXPECT_FALSE(restarted.owners.contains("0102"));
  EXPECT_NO_THROW(open("0102", owners_option(), restarted));
  EXPECT_TRUE(restarted.owners.contains("0102"));
}

TEST_F(Owners, AnUnopenableFileFailsOnlyThatRequest) {
  // With .db3 the name has 304 characters, beyond the 255 bytes common file systems allow. ANY
  // lets the text through to the opening of the file.
  const std::string too_long(300, 'a');
  try {
    open(too_long, "ANY", initialized_);
    ADD_FAILURE() << "a 300-character file name was opened";
  } catch (const Error& error) {
    EXPECT_EQ(error.status, 500);
    EXPECT_THAT(error.msg, ::testing::StartsWith("Database access error: "));
  }
  EXPECT_FALSE(initialized_.owners.contains(too_long));
  EXPECT_NO_THROW(open("ab", "ANY", initialized_));
}

TEST(OwnersOption, SplitsAtEveryCommaWithoutTrimming) {
  // Four entries give three elements: ab and AB both decode to the byte 0xab, and the gap between
  // the commas decodes to an empty string.
  const auto hashes = allowed_owner_hashes_fn("ab,,AB,0102");
  EXPECT_EQ(hashes, (std::unordered_set<std::string>{"\xab", "", "\x01\x02"}));
  // An empty option still counts as one empty entry, so the set has one element rather than none.
  EXPECT_EQ(allowed_owner_hashes_fn(""), (std::unordered_set<std::string>{""}));
}

TEST(OwnersOptionDeathTest, AMalformedEntryEndsTheProcess) {
  // The exit happens in a child process, whose stderr is matched. The position counts within the
  // entry: zz starts at 0, though it is at 3 in the option.
  EXPECT_EXIT(allowed_owner_hashes_fn("ab,zz"), ::testing::ExitedWithCode(1),
              "Quarn owners are invalid, failed to decode hex zz, Invalid character 'z' at "
              "position 0");
  // The kept space makes the entry three characters long, so the odd length is reported and not
  // the space; hence the two blanks in the expected text.
  EXPECT_EXIT(allowed_owner_hashes_fn("ab, cd"), ::testing::ExitedWithCode(1),
              "failed to decode hex  cd, Odd number of digits");
}

}  // namespace
}  // namespace quarn::database
