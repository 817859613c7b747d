// Owner admission and the opening of an owner's database.
#include "database/owners.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "command_line_interface.hpp"
#include "error.hpp"
#include "file_store/paths.hpp"
#include "hex.hpp"
#include "log.hpp"
#include "migrations/migrations.hpp"

namespace quarn::database {

namespace {

spdlog::logger& logger() {
  return log::of<"quarn::http_endpoints">();
}

constexpr const char* kOpenElsewhere = "The database is open elsewhere: its key was not changed";

// A key of a few characters is guessed at once, however costly its derivation: 32 characters
// hold 128 bits even when all are hexadecimal digits.
constexpr std::size_t kShortestNewKey = 32;

// The key of a database about to be created. An empty one would make the engine derive the page
// key from a fixed, public passphrase, and a short one is as good as public: the file would be
// readable by anyone who has it, while its owner believes it encrypted. Files made so earlier
// still open with their keys.
void check_new_database_key(const DatabaseKey& key) {
  if (key.text().empty()) throw Error(ErrorCode::database_key_empty, "Database key is empty");
  if (key.text().size() < kShortestNewKey) {
    throw Error(ErrorCode::database_key_too_short, "Database key is too short for a new database");
  }
}

std::string sha256(const std::vector<std::uint8_t>& bytes) {
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()), bytes.data(), bytes.size());
  return digest;
}

// An owner is admitted by its key's SHA-256 digest: an entry of another length can never match,
// and a list of only such entries (`--owners ""` among them) refuses every data request. The
// server still starts, as it was told, but says so once.
void warn_of_unmatchable_digests(const std::unordered_set<std::string>& digests) {
  spdlog::logger& startup = log::of<"quarn">();
  bool any_usable = false;
  for (const std::string& digest : digests) {
    if (digest.size() == crypto_hash_sha256_BYTES) {
      any_usable = true;
      continue;
    }
    startup.warn("--owners: the entry \"{}\" is not a {}-digit owner hash and admits nobody",
                 hex::encode(reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size()),
                 2 * crypto_hash_sha256_BYTES);
  }
  if (!any_usable) startup.warn("--owners admits no owner: every data request will be refused");
}

}  // namespace

AdmittedOwners AdmittedOwners::from(std::string_view owners_option) {
  if (owners_option == "ANY") return AdmittedOwners{.any = true};
  AdmittedOwners admitted{.digests = allowed_owner_hashes_fn(owners_option)};
  warn_of_unmatchable_digests(admitted.digests);
  return admitted;
}

void admit_owner(const std::string& owner, const AdmittedOwners& admitted) {
  if (admitted.any) return;
  const std::string digest = sha256(hex::decode(owner));
  if (admitted.digests.contains(digest)) return;
  logger().info("Denying unexpected owner {} with hash {}", owner,
                hex::encode(reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size()));
  throw Error(ErrorCode::owner_not_admitted, "Unexpected owner");
}

bool is_admitted(const std::string& owner, const AdmittedOwners& admitted) noexcept {
  if (admitted.any) return true;
  try {
    return admitted.digests.contains(sha256(hex::decode(owner)));
  } catch (...) {
    return false;  // not hexadecimal: refused when its request runs
  }
}

std::unordered_set<std::string> allowed_owner_hashes_fn(std::string_view owners_option) {
  OwnerDigests decoded = decode_owner_digests(owners_option);
  if (decoded.refusal.empty()) return std::move(decoded.digests);
  logger().error("{}", decoded.refusal);
  // _Exit, not exit: other threads may be running, and static destructors (the cipher, the
  // loggers) must not run under them. Every log record is already flushed.
  std::_Exit(1);
}

std::string owner_digest(const std::string& owner) {
  std::vector<std::uint8_t> key;
  try {
    key = hex::decode(owner);
  } catch (const Error&) {
    key.assign(owner.begin(), owner.end());
  }
  const std::string digest = sha256(key);
  return hex::encode(reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size());
}

std::filesystem::path owner_database_path(const std::string& owner,
                                          const std::filesystem::path& db_dir) {
  return db_dir / (owner + ".db3");
}

PageKey derive_page_key(const DatabaseKey& key, const std::filesystem::path& path) {
  const std::optional<Salt> salt = read_salt(path);
  if (!salt) check_new_database_key(key);
  return key.page_key(salt);
}

sql::Connection open_owner_database(const std::string& owner, InitializedDatabases& initialized,
                                    const PageKey& page_key, const std::filesystem::path& db_dir) {
  // Every failure from here on closes the connection as it unwinds.
  sql::Connection connection = sql::Connection::open(owner_database_path(owner, db_dir).string());
  page_key.apply(connection);
  // Reads nothing, so a wrong key still fails at the request's first statement. synchronous is
  // left at the engine's default, FULL: setting it would read the file.
  connection.execute_batch("PRAGMA foreign_keys = ON;");

  Mutex* owner_lock = nullptr;
  {
    MutexLock guard(initialized.lock);
    if (initialized.owners.contains(owner)) return connection;
    owner_lock = &initialized.migrating[owner];
  }
  // Held across the run: that is what keeps two first requests from migrating one file together.
  MutexLock migrating(*owner_lock);
  {
    MutexLock guard(initialized.lock);
    if (initialized.owners.contains(owner)) return connection;
  }
  // Before the migrations' reads, when the engine takes the log up and drops what it cannot.
  const std::filesystem::path path = owner_database_path(owner, db_dir);
  look_for_lost_commits(owner, path, initialized.damaged);
  try {
    migrations::run_migrations(connection);
    // The journal mode is recorded in the file, so this switches a database once, on the first
    // opening after the migrations have proven the key. With the write-ahead log a commit costs
    // one fsync instead of the rollback journal's several, and readers no longer wait for a
    // writer; with synchronous FULL every answered commit stays on disk through a power loss.
    connection.execute_batch("PRAGMA journal_mode = WAL;");
  } catch (const Error&) {
    if (!connection.damage().empty()) initialized.damaged.mark(owner, path, connection.damage());
    throw;
  }
  MutexLock guard(initialized.lock);
  initialized.owners.insert(owner);
  return connection;
}

namespace {

// fsync of a file or a directory; errno, 0 on success.
int sync_path(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int synced = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return synced;
}

void remove_copy(const std::filesystem::path& copy) {
  std::error_code ignored;
  std::filesystem::remove(copy, ignored);
}

Error replace_failure(std::string_view reason) {
  return Error(ErrorCode::file_io_failure,
               fmt::format("Failed to replace the database file, {}", reason));
}

// Every commit of the write-ahead log brought into the database file, and the log emptied. Busy
// would mean that another connection reads or writes, which the caller rules out.
void checkpoint(sql::Connection& database) {
  if (!database.empty_write_ahead_log()) {
    throw Error::storage("the write-ahead log is in use", "before a key change");
  }
}

// The engine's backup copies every page of `database` into `copy`, through each connection's
// own key: the pages are decrypted with the old page key and encrypted with the new one.
void copy_pages(sql::Connection& database, const PageKey& new_page_key,
                const std::filesystem::path& copy) {
  sql::Connection destination = sql::Connection::open(copy.string());
  new_page_key.apply(destination);
  // Neither a journal nor syncs: the copy is worth nothing until it is whole, and is then synced
  // once, as a file.
  destination.execute_batch("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;");
  sqlite3_backup* backup =
      sqlite3_backup_init(destination.handle(), "main", database.handle(), "main");
  if (backup == nullptr) destination.throw_last_error();
  const int stepped = sqlite3_backup_step(backup, -1);
  // finish() reports the failures of a step, not a copy left unfinished (busy, locked).
  if (sqlite3_backup_finish(backup) != SQLITE_OK) destination.throw_last_error();
  if (stepped != SQLITE_DONE) throw Error::storage(sqlite3_errstr(stepped), "copying the database");
}

// Whether a process other than this one holds a lock on the database file or its -shm (the
// kernel's list, /proc/locks): in the write-ahead-log mode every connection that has read a
// database holds one on its -shm for as long as it stays open. Asked while a connection of this
// process keeps both files in place: the number of a file that its last connection removed could
// be a new file's. Files are told apart by their inode numbers alone, which an overlay file
// system may list with another device: the cost, a refusal for another file system's locked file
// of the same number, is rare and safe.
bool open_in_another_process(const std::filesystem::path& database) {
  std::vector<std::uint64_t> inodes;
  std::filesystem::path shm = database;
  shm += "-shm";
  for (const std::filesystem::path& file : {database, shm}) {
    struct stat status {};
    if (::stat(file.c_str(), &status) == 0) inodes.push_back(status.st_ino);
  }
  std::ifstream locks("/proc/locks");
  if (!locks) {
    throw Error(ErrorCode::file_io_failure,
                fmt::format("Failed to read /proc/locks, {}", std::strerror(errno)));
  }
  const std::string self = std::to_string(::getpid());
  // "1: POSIX  ADVISORY  READ 7316 fe:00:10970474 128 128", a waiter's with "->" after the number.
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    const std::size_t at = words.size() > 1 && words[1] == "->" ? 2 : 1;
    if (words.size() < at + 5 || words[at + 3] == self) continue;
    const std::string& file = words[at + 4];
    const std::size_t number = file.rfind(':');
    if (number == std::string::npos) continue;
    const std::uint64_t inode = std::strtoull(file.c_str() + number + 1, nullptr, 10);
    if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) return true;
  }
  return false;
}

}  // namespace

std::filesystem::path key_change_copy_path(const std::string& owner,
                                           const std::filesystem::path& db_dir) {
  std::filesystem::path copy = owner_database_path(owner, db_dir);
  copy += ".new-key";
  return copy;
}

PageKey new_file_page_key(const DatabaseKey& key) {
  check_new_database_key(key);
  [[maybe_unused]] static const int initialized = sodium_init();
  Salt salt;
  randombytes_buf(salt.data(), salt.size());
  // The raw form names the salt, so that the engine writes it at the head of the new file.
  return key.page_key(salt);
}

void write_key_change_copy(sql::Connection& database, const PageKey& new_page_key,
                           const std::filesystem::path& copy) {
  remove_copy(copy);  // a change cut off by a crash left it
  try {
    checkpoint(database);
    copy_pages(database, new_page_key, copy);
    if (const int error = sync_path(copy); error != 0) {
      throw Error(ErrorCode::file_io_failure,
                  fmt::format("Failed to write data to target file, {}", std::strerror(error)));
    }
    if (open_in_another_process(sqlite3_db_filename(database.handle(), "main"))) {
      throw Error(ErrorCode::database_open_elsewhere, kOpenElsewhere);
    }
  } catch (...) {
    remove_copy(copy);
    throw;
  }
}

void put_key_change_copy_in_place(const std::filesystem::path& copy,
                                  const std::filesystem::path& database) {
  const std::filesystem::path directory = database.parent_path();
  try {
    // The last connection of the process to close removes both.
    for (const char* suffix : {"-wal", "-shm"}) {
      std::filesystem::path side = database;
      side += suffix;
      std::error_code error;
      if (std::filesystem::exists(side, error) || error)
        throw Error(ErrorCode::database_open_elsewhere, kOpenElsewhere);
    }
    // Their removal on disk before the new file takes the name: the engine would take a -wal
    // beside it for its own.
    if (const int error = sync_path(directory); error != 0) {
      throw replace_failure(std::strerror(error));
    }
    std::error_code error;
    std::filesystem::rename(copy, database, error);
    if (error) throw replace_failure(error.message());
  } catch (...) {
    remove_copy(copy);
    throw;
  }
  if (const int error = sync_path(directory); error != 0) {
    throw replace_failure(std::strerror(error));
  }
}

std::size_t remove_unfinished_key_changes(const std::filesystem::path& db_dir) {
  // Only a copy: a database's own name ends in .db3, -wal or -shm.
  const std::size_t removed = file_store::remove_leftovers(
      db_dir, "unfinished key change", logger(), [](const std::filesystem::path& path) {
        return path.filename().string().ends_with(".db3.new-key");
      });
  if (removed > 0) logger().info("Removed {} unfinished key changes", removed);
  return removed;
}

sql::Connection check_owner_and_initialize_db(const std::string& owner,
                                              InitializedDatabases& initialized,
                                              const DatabaseKey& key,
                                              const AdmittedOwners& admitted,
                                              const std::filesystem::path& db_dir) {
  admit_owner(owner, admitted);
  const PageKey page_key = derive_page_key(key, owner_database_path(owner, db_dir));
  return open_owner_database(owner, initialized, page_key, db_dir);
}

}  // namespace quarn::database
