/*
 * Checks the life of a database key, from the offered text to an encrypted database and to the
 * credential handed to a plugin. A DatabaseKey takes over the storage of a SecretBuffer,
 * upper-cases it in place and leaves it zeroed on release. Tests with a scratch database then key
 * connections with it, by passphrase or with the file's salt, and see which keys can read the
 * data. The last tests encrypt a key into a nonce and ciphertext, read it back, and pin the status
 * and message of each refusal.
 */
#include "credentials/credentials.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "error.hpp"
#include "scratch_directory.hpp"
#include "sql/connection.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// Takes a length because the storage may hold zeros in the middle. A length of 0 gives true, so a
// caller that needs real evidence has to check the size as well.
bool all_zero(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != '\0') return false;
  }
  return true;
}

// Runs the action and expects an Error with exactly this status and message. Returning without an
// error is a failure; an exception of another type is not caught here and ends the test.
void expect_error(const std::function<void()>& action, int code, const std::string& message) {
  try {
    action();
    ADD_FAILURE() << "no error, expected " << message;
  } catch (const Error& error) {
    EXPECT_EQ(error.status, code) << error.msg;
    EXPECT_EQ(error.msg, message);
  }
}

// 64 hexadecimal digits, which decode to the 32 bytes that a plugin credential must hold. The
// lower case lets the tests see the conversion to upper case.
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(DatabaseKey, UpperCasesAndAcceptsDigitsAndLetters) {
  struct Case {
    std::string offered;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"abc123", "ABC123"},
      {"", ""},
      {"g", "G"},  // letters past F pass: the key is not required to be hexadecimal
      {"0123456789abcdefghijklmnopqrstuvwxyzABCXYZ", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZABCXYZ"},
  };
  for (const Case& c : cases) {
    SecretBuffer source = SecretBuffer::copy_of(c.offered);
    // The address is noted before the move, since the source gives its storage away.
    const char* storage = source.data();
    DatabaseKey key = DatabaseKey::from(std::move(source));
    EXPECT_EQ(key.text(), c.key);
    // The key took the offered storage over: there is no copy of it anywhere.
    EXPECT_EQ(key.text().data(), storage) << c.offered;
    EXPECT_TRUE(source.empty());
  }
}

// Released secret storage stays mapped in its pool, so a test can look at it afterwards.
TEST(DatabaseKey, RefusesOtherCharactersAndWipesTheOfferedText) {
  const std::vector<std::string> refused = {"-", " ", "ab cd", "x\xc3\xa9",
                                            std::string(100, 'a') + "-"};
  for (const std::string& offered : refused) {
    SecretBuffer source = SecretBuffer::copy_of(offered);
    const char* storage = source.data();
    // The whole capacity is checked and not just the length, so leftovers behind the text would be
    // found too. Both values must be read before the buffer is moved from.
    const std::size_t capacity = source.capacity();
    // In the last row the bad character comes after 100 good ones, so the wipe has to cover text
    // that was already accepted.
    expect_error([&] { DatabaseKey::from(std::move(source)); }, 400,
                 "Invalid database key character");
    EXPECT_TRUE(all_zero(storage, capacity)) << offered;
  }
}

TEST(DatabaseKey, StorageIsZeroWhenReleased) {
  // Notes where the key's storage lies, runs the release and then copies out what is left at that
  // place. The address and capacity have to be taken first, because afterwards the key no longer
  // refers to that block.
  const auto released_bytes = [](std::optional<DatabaseKey>& key, auto&& release) {
    const SecretBuffer& storage = key->storage_for_test();
    const char* block = storage.data();
    const std::size_t capacity = storage.capacity();
    release();
    return std::string(block, capacity);
  };

  std::optional<DatabaseKey> key = DatabaseKey::from(SecretBuffer::copy_of(kKey));
  std::string bytes = released_bytes(key, [&] { key.reset(); });
  // Shows that the block was at least as long as the key; without this, the check for zeros could
  // pass on an empty string.
  EXPECT_GE(bytes.size(), kKey.size());
  EXPECT_TRUE(all_zero(bytes.data(), bytes.size()));

  // Assigning over a key releases the old storage the same way; the moved-from key holds nothing.
  key = DatabaseKey::from(SecretBuffer::copy_of(kKey));
  DatabaseKey other = DatabaseKey::from(SecretBuffer::copy_of("AB"));
  bytes = released_bytes(key, [&] { *key = std::move(other); });
  EXPECT_TRUE(all_zero(bytes.data(), bytes.size()));
  EXPECT_EQ(key->text(), "AB");
  EXPECT_EQ(other.text(), "");
  EXPECT_EQ(other.storage_for_test().data(), nullptr);
}

// Each test gets its own directory and one database path in it. The file is the state shared
// between the connections that a test opens one after another.
class KeyStatement : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::scratch_directory("credentials");
    path_ = (dir_ / "owner.db3").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opens the database and keys it before any other statement, as an encrypted SQLite database
  // requires. The key is passed as a passphrase, and the connection is handed to the caller, often
  // just for a single statement.
  sql::Connection keyed(const std::string& key_text) {
    sql::Connection connection = sql::Connection::open(path_);
    DatabaseKey::from(SecretBuffer::copy_of(key_text)).execute_sqlite_pragma(connection);
    return connection;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(KeyStatement, EitherCaseOfAKeyOpensTheSameDatabaseAndAnotherKeyDoesNot) {
  // The table has to be written first: a file with no content would accept any key and prove
  // nothing about the others.
  keyed(kKey).execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (1);");

  std::string upper = kKey;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may have.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NO_THROW(keyed(upper).execute_batch("SELECT x FROM t;"));

  std::string other = kKey;
  other[0] = '1';
  try {
    // Keying with a wrong key is not expected to fail by itself; the error shows when the first
    // statement reads the file, and says that it is not a database.
    keyed(other).execute_batch("SELECT x FROM t;");
    ADD_FAILURE() << "a different key read the database";
  } catch (const Error& error) {
    EXPECT_EQ(error.status, 500);
    EXPECT_NE(error.msg.find("file is not a database"), std::string::npos) << error.msg;
  }
}

TEST_F(KeyStatement, EmptyAndNonHexadecimalKeysStillKeyTheConnection) {
  EXPECT_NO_THROW(keyed("GHIJ").execute_batch("CREATE TABLE t(x);"));
  EXPECT_NO_THROW(keyed("GHIJ").execute_batch("SELECT x FROM t;"));
  EXPECT_NO_THROW(keyed("").execute_batch("SELECT 1;"));
}

// The key derived outside the engine must be the one the engine derives from the passphrase:
// a database written through either form reads back through the other, and a wrong key fails.
TEST_F(KeyStatement, KeyDerivedFromTheSaltOpensWhatThePassphraseOpens) {
  keyed(kKey).execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  std::array<std::uint8_t, 16> salt;
  // The salt is stored in the first 16 bytes of the database file, so it can be read without a key
  // once something has been written.
  std::ifstream(path_, std::ios::binary).read(reinterpret_cast<char*>(salt.data()), salt.size());

  // Like keyed, but passes the salt along so that the key is derived outside the engine. It
  // captures the salt by reference and therefore uses the bytes read most recently.
  auto keyed_with_salt = [&](const std::string& key_text) {
    sql::Connection connection = sql::Connection::open(path_);
    DatabaseKey::from(SecretBuffer::copy_of(key_text)).execute_sqlite_pragma(connection, salt);
    return connection;
  };
  // The row is written with the derived key and read with the passphrase, so the two forms are
  // compared in both directions.
  EXPECT_NO_THROW(keyed_with_salt(kKey).execute_batch("INSERT INTO t VALUES (2);"));
  EXPECT_NO_THROW(keyed(kKey).execute_batch("SELECT x FROM t WHERE x = 2;"));

  std::string other = kKey;
  other[0] = '1';
  EXPECT_THROW(keyed_with_salt(other).execute_batch("SELECT x FROM t;"), Error);

  // Keys of 32 and 48 characters are raw keys to the engine: nothing is derived for them.
  for (const std::string& raw : {std::string(32, '7'), std::string(48, '7')}) {
    // The old file was written under another key. Removing it lets a new database start, whose
    // salt is then read again below.
    fs::remove(path_);
    keyed(raw).execute_batch("CREATE TABLE t(x);");
    std::ifstream(path_, std::ios::binary).read(reinterpret_cast<char*>(salt.data()), salt.size());
    EXPECT_NO_THROW(keyed_with_salt(raw).execute_batch("SELECT x FROM t;")) << raw.size();
  }
}

// Page keys are alike only when they key a connection alike: the same key for the same salt.
TEST(PageKey, IsTheSameOnlyForTheSameKeyAndSalt) {
  const Salt salt{1, 2, 3};
  // The salt parameter hides the outer one, so a call can also pass nullopt for a key without a
  // salt.
  const auto page_key = [](const std::string& text, const std::optional<Salt>& salt) {
    return DatabaseKey::from(SecretBuffer::copy_of(text)).page_key(salt);
  };
  std::string other = kKey;
  other[0] = '1';
  const PageKey derived = page_key(kKey, salt);
  EXPECT_TRUE(derived.same_as(page_key(kKey, salt)));
  EXPECT_FALSE(derived.same_as(page_key(other, salt)));
  // The same key text without a salt must not count as equal to the one derived with it.
  EXPECT_FALSE(derived.same_as(page_key(kKey, std::nullopt)));
}

bool is_lower_hex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The sizes are counted in hexadecimal digits: 48 for a nonce of 24 bytes, and 96 for 48 bytes of
// ciphertext, which are the 32 bytes of the key and 16 more for the tag.
TEST(PluginCredential, RoundTripGivesTheKeyInUpperCase) {
  const PluginAuthData issued =
      encrypt_database_key(DatabaseKey::from(SecretBuffer::copy_of(kKey)));
  EXPECT_EQ(issued.nonce.size(), 48u);
  EXPECT_EQ(issued.encrypted_permissions.size(), 96u);
  EXPECT_TRUE(is_lower_hex(issued.nonce));
  EXPECT_TRUE(is_lower_hex(issued.encrypted_permissions));

  std::string upper_key = kKey;
  for (char& c : upper_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(extract_database_key(issued).text(), upper_key);

  // Read back in either case.
  PluginAuthData shouted = issued;
  for (std::string* text : {&shouted.nonce, &shouted.encrypted_permissions}) {
    for (char& c : *text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(extract_database_key(shouted).text(), upper_key);

  // Two credentials for one key differ: each has a fresh nonce.
  EXPECT_NE(encrypt_database_key(DatabaseKey::from(SecretBuffer::copy_of(kKey))).nonce,
            issued.nonce);

  // Both kinds of authentication lead to a key through the same function: a plugin's is decrypted,
  // a client's is taken from its text and held to the usual rule for characters.
  EXPECT_EQ(resolve_database_key(PluginAuth{issued}).text(), upper_key);
  EXPECT_EQ(resolve_database_key(ClientAuth{SecretBuffer::copy_of("ab12")}).text(), "AB12");
  expect_error([] { resolve_database_key(ClientAuth{SecretBuffer::copy_of("ab 12")}); }, 400,
               "Invalid database key character");
}

TEST(PluginCredential, Refusals) {
  const PluginAuthData issued =
      encrypt_database_key(DatabaseKey::from(SecretBuffer::copy_of(kKey)));
  const std::string cipher_error = "Error in symmetric encryption cypher, aead::Error";

  struct Case {
    const char* what;
    PluginAuthData data;
    int code;
    std::string message;
  };
  PluginAuthData tampered = issued;
  // Swapping a digit for another valid one keeps the text decodable, so the refusal comes from the
  // decryption and not from the hexadecimal check.
  tampered.encrypted_permissions[10] = tampered.encrypted_permissions[10] == '0' ? '1' : '0';
  PluginAuthData other_nonce = issued;
  other_nonce.nonce[0] = other_nonce.nonce[0] == '0' ? '1' : '0';
  const std::vector<Case> cases = {
      // The nonce length is judged before anything is decoded.
      {"47-digit nonce",
       {issued.nonce.substr(1), "zz"},
       400,
       "PluginAuth nonce should be 48 hex characters"},
      {"49-digit nonce",
       {issued.nonce + "0", "zz"},
       400,
       "PluginAuth nonce should be 48 hex characters"},
      {"non-hex nonce",
       {std::string(48, 'z'), issued.encrypted_permissions},
       500,
       "Error converting from hex, Invalid character 'z' at position 0"},
      {"non-hex ciphertext",
       {issued.nonce, issued.encrypted_permissions + "0"},
       500,
       "Error converting from hex, Odd number of digits"},
      {"tampered ciphertext", tampered, 500, cipher_error},
      {"other nonce", other_nonce, 500, cipher_error},
      {"shorter than the tag", {issued.nonce, "00"}, 500, cipher_error},
      {"empty ciphertext", {issued.nonce, ""}, 500, cipher_error},
  };
  // Malformed nonce lengths are the client's error, 400; what fails in decoding or decryption is
  // reported as 500. The cipher failures share one message that does not tell which part was
  // wrong.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error([&] { extract_database_key(c.data); }, c.code, c.message);
  }
}

// The length is checked on reading, not on issuing: 66 digits make 33 bytes, which encrypt without
// complaint and are refused when they come back. The empty key behaves the same way with length 0.
TEST(PluginCredential, OnlyThirtyTwoByteKeysComeBack) {
  // 33 bytes are encrypted, but the credential is refused when read.
  const PluginAuthData issued =
      encrypt_database_key(DatabaseKey::from(SecretBuffer::copy_of(kKey + "ab")));
  expect_error([&] { extract_database_key(issued); }, 400, "Key has incorrect length: 33");

  const PluginAuthData empty = encrypt_database_key(DatabaseKey::from(SecretBuffer::copy_of("")));
  expect_error([&] { extract_database_key(empty); }, 400, "Key has incorrect length: 0");

  // Keys that are valid database keys but not hexadecimal cannot be issued at all.
  expect_error([] { encrypt_database_key(DatabaseKey::from(SecretBuffer::copy_of("00g0"))); }, 500,
               "Error converting from hex, Invalid character 'G' at position 2");
  // An odd number of digits cannot form whole bytes. In the case before, the message names a
  // capital G because the key was upper-cased before it was decoded.
  expect_error([] { encrypt_database_key(DatabaseKey::from(SecretBuffer::copy_of("abc"))); }, 500,
               "Error converting from hex, Odd number of digits");
}

}  // namespace
}  // namespace quarn
