// Owner admission and the opening of an owner's database.
#include "database/owners.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "command_line_interface.hpp"
#include "error.hpp"
#include "hex.hpp"
#include "log.hpp"
#include "migrations/migrations.hpp"

namespace quarn::database {

namespace {

spdlog::logger& logger() {
  return log::of<"quarn::http_endpoints">();
}

std::string sha256(const std::vector<std::uint8_t>& bytes) {
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()), bytes.data(), bytes.size());
  return digest;
}

}  // namespace

AdmittedOwners AdmittedOwners::from(std::string_view owners_option) {
  if (owners_option == "ANY") return AdmittedOwners{.any = true};
  return AdmittedOwners{.digests = allowed_owner_hashes_fn(owners_option)};
}

void admit_owner(const std::string& owner, const AdmittedOwners& admitted) {
  if (admitted.any) return;
  const std::string digest = sha256(hex::decode(owner));
  if (admitted.digests.contains(digest)) return;
  logger().info("Denying unexpected owner {} with hash {}", owner,
                hex::encode(reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size()));
  throw Error(403, "Unexpected owner");
}

std::unordered_set<std::string> allowed_owner_hashes_fn(std::string_view owners_option) {
  OwnerDigests decoded = decode_owner_digests(owners_option);
  if (decoded.refusal.empty()) return std::move(decoded.digests);
  logger().error("{}", decoded.refusal);
  // _Exit, not exit: other threads may be running, and static destructors (the cipher, the
  // loggers) must not run under them. Every log record is already flushed.
  std::_Exit(1);
}

namespace {

// The salt of an existing database: its first 16 bytes. A new or empty file has none yet; the
// engine draws it when it writes the first page.
std::optional<Salt> read_salt(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  Salt salt;
  if (!file.read(reinterpret_cast<char*>(salt.data()), salt.size())) return std::nullopt;
  return salt;
}

}  // namespace

std::filesystem::path owner_database_path(const std::string& owner,
                                          const std::filesystem::path& db_dir) {
  return db_dir / (owner + ".db3");
}

PageKey derive_page_key(const DatabaseKey& key, const std::filesystem::path& path) {
  const std::optional<Salt> salt = read_salt(path);
  // An empty key would make the engine derive the page key from a fixed, public passphrase: the
  // file would be readable by anyone who has it, while its owner believes it encrypted. A file
  // made that way earlier still opens.
  if (!salt && key.text().empty()) throw Error(400, "Database key is empty");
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
  migrations::run_migrations(connection);
  // The journal mode is recorded in the file, so this switches a database once, on the first
  // opening after the migrations have proven the key. With the write-ahead log a commit costs
  // one fsync instead of the rollback journal's several, and readers no longer wait for a
  // writer; with synchronous FULL every answered commit stays on disk through a power loss.
  connection.execute_batch("PRAGMA journal_mode = WAL;");
  MutexLock guard(initialized.lock);
  initialized.owners.insert(owner);
  return connection;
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
