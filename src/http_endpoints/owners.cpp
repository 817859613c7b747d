// Owner admission and the opening of an owner's database.
#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "database_migrate.hpp"
#include "error.hpp"
#include "hex.hpp"
#include "http_endpoints.hpp"
#include "log.hpp"

namespace quarn::http_endpoints {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& target = log::target("quarn::http_endpoints");
  return target;
}

// Built on the first admission that needs it (never with "ANY") and only read afterwards; the
// function-local static makes concurrent first requests wait for one build.
const std::unordered_set<std::string>& ALLOWED_OWNER_HASHES(std::string_view owners_option) {
  static const std::unordered_set<std::string> hashes = allowed_owner_hashes_fn(owners_option);
  return hashes;
}

std::string sha256(const std::vector<std::uint8_t>& bytes) {
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()), bytes.data(), bytes.size());
  return digest;
}

}  // namespace

void admit_owner(const std::string& owner, std::string_view owners_option) {
  if (owners_option == "ANY") return;
  const std::string digest = sha256(hex::decode(owner));
  if (ALLOWED_OWNER_HASHES(owners_option).contains(digest)) return;
  logger().info("Denying unexpected owner {} with hash {}", owner,
                hex::encode(reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size()));
  throw Error(403, "Unexpected owner");
}

std::unordered_set<std::string> allowed_owner_hashes_fn(std::string_view owners_option) {
  std::unordered_set<std::string> hashes;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = owners_option.find(',', start);
    const std::string_view piece = owners_option.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    try {
      const std::vector<std::uint8_t> bytes = hex::decode(piece);
      hashes.emplace(bytes.begin(), bytes.end());
    } catch (const Error& error) {
      // The line names the decoder's own text, not the prefix an answer would carry.
      constexpr std::string_view kAnswerPrefix = "Error converting from hex, ";
      std::string_view decoder_text = error.msg;
      if (decoder_text.starts_with(kAnswerPrefix)) decoder_text.remove_prefix(kAnswerPrefix.size());
      logger().error("Quarn owners are invalid, failed to decode hex {}, {}", piece, decoder_text);
      // _Exit, not exit: other workers may be inside a request, and static destructors (the
      // cipher, the loggers) must not run under them. Every log record is already flushed.
      std::_Exit(1);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return hashes;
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

database_api::Connection open_owner_database(const std::string& owner,
                                             InitializedDatabases& initialized,
                                             const PageKey& page_key,
                                             const std::filesystem::path& db_dir) {
  // Every failure from here on closes the connection as it unwinds.
  database_api::Connection connection =
      database_api::Connection::open(owner_database_path(owner, db_dir).string());
  page_key.apply(connection);
  // Reads nothing, so a wrong key still fails at the request's first statement. synchronous is
  // left at the engine's default, FULL: setting it would read the file.
  connection.execute_batch("PRAGMA foreign_keys = ON;");

  std::mutex* owner_lock = nullptr;
  {
    std::lock_guard guard(initialized.lock);
    if (initialized.owners.contains(owner)) return connection;
    owner_lock = &initialized.migrating[owner];
  }
  // Held across the run: that is what keeps two first requests from migrating one file together.
  std::lock_guard migrating(*owner_lock);
  {
    std::lock_guard guard(initialized.lock);
    if (initialized.owners.contains(owner)) return connection;
  }
  database_migrate::run_migrations(connection);
  // The journal mode is recorded in the file, so this switches a database once, on the first
  // opening after the migrations have proven the key. With the write-ahead log a commit costs
  // one fsync instead of the rollback journal's several, and readers no longer wait for a
  // writer; with synchronous FULL every answered commit stays on disk through a power loss.
  connection.execute_batch("PRAGMA journal_mode = WAL;");
  std::lock_guard guard(initialized.lock);
  initialized.owners.insert(owner);
  return connection;
}

database_api::Connection check_owner_and_initialize_db(const std::string& owner,
                                                       InitializedDatabases& initialized,
                                                       const DatabaseKey& key,
                                                       std::string_view owners_option,
                                                       const std::filesystem::path& db_dir) {
  admit_owner(owner, owners_option);
  const PageKey page_key = derive_page_key(key, owner_database_path(owner, db_dir));
  return open_owner_database(owner, initialized, page_key, db_dir);
}

database_api::Connection check_owner_and_initialize_db(const std::string& owner,
                                                       InitializedDatabases& initialized,
                                                       const DatabaseKey& key) {
  return check_owner_and_initialize_db(owner, initialized, key, PARSED().owners, "./data/db");
}

}  // namespace quarn::http_endpoints
