// What a request pays to reach its owner database, against one statement on a connection that
// is already open and keyed.
//
// Every request opens its own connection: check_owner_and_initialize_db opens the file, derives
// the page key from the client's 64-character key and the file's salt (PBKDF2, 256,000 rounds),
// keys the connection and switches foreign keys on; the first read then decrypts the header and
// schema pages. The second figure is the same with the passphrase statement, where the engine
// runs the same derivation itself at the first read.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "credentials/credentials.hpp"
#include "database/owners.hpp"
#include "secret_buffer.hpp"
#include "sql/connection.hpp"

namespace {

using quarn::DatabaseKey;
using quarn::SecretBuffer;
using quarn::database::InitializedDatabases;
using quarn::sql::Connection;

constexpr const char* kClientKey =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kOwner = "bench";

std::filesystem::path database_dir() {
  const char* base = std::getenv("QUARN_TEST_TMP");
  return std::filesystem::path(base != nullptr ? base : "/tmp") / "quarn-bench";
}

DatabaseKey client_key() {
  return DatabaseKey::from(SecretBuffer::copy_of(kClientKey));
}

// A migrated owner database, created once for the run; `initialized` remembers it, as the
// server's set does after the owner's first request.
Connection open_owner(InitializedDatabases& initialized) {
  return quarn::database::check_owner_and_initialize_db(
      kOwner, initialized, client_key(), quarn::database::AdmittedOwners{.any = true},
      database_dir());
}

InitializedDatabases& initialized_once() {
  static InitializedDatabases* initialized = [] {
    std::filesystem::remove_all(database_dir());
    std::filesystem::create_directories(database_dir());
    auto* set = new InitializedDatabases;
    open_owner(*set);
    return set;
  }();
  return *initialized;
}

void first_read(Connection& connection) {
  auto statement = connection.prepare("SELECT 1 FROM items");
  statement.bind();
  benchmark::DoNotOptimize(statement.step());
}

void BM_OpenOwnerDatabase(benchmark::State& state) {
  InitializedDatabases& initialized = initialized_once();
  for (auto _ : state) {
    Connection connection = open_owner(initialized);
    first_read(connection);
  }
}
BENCHMARK(BM_OpenOwnerDatabase)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_OpenOwnerDatabase_EngineDerives(benchmark::State& state) {
  initialized_once();
  const std::string path = (database_dir() / (std::string(kOwner) + ".db3")).string();
  for (auto _ : state) {
    Connection connection = Connection::open(path);
    client_key().execute_sqlite_pragma(connection);
    connection.execute_batch("PRAGMA foreign_keys = ON;");
    first_read(connection);
  }
}
BENCHMARK(BM_OpenOwnerDatabase_EngineDerives)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SelectOnOpenConnection(benchmark::State& state) {
  Connection connection = open_owner(initialized_once());
  for (auto _ : state) first_read(connection);
}
BENCHMARK(BM_SelectOnOpenConnection)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
