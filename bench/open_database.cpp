// What a request pays to reach its owner database: a fresh connection keyed and checked per
// request, against one statement on a connection that is already open and keyed.
//
// The 64-digit key is the raw-key form (the engine uses the bytes as the page key); a key text of
// any other length is a passphrase and runs the engine's key derivation on the first read, which
// is the figure to watch if clients send longer keys.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "database_api/connection.hpp"

namespace {

using quarn::database_api::Connection;

constexpr const char* kRawKey =
    "PRAGMA key = \"x'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'\";";
constexpr const char* kPassphraseKey =
    "PRAGMA key = \"x'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f'\";";

// One owner database per key form, created once for the whole run.
std::string database(const char* key_statement, const char* name) {
  const char* base = std::getenv("QUARN_TEST_TMP");
  const std::filesystem::path dir =
      std::filesystem::path(base != nullptr ? base : "/tmp") / "quarn-bench";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / name).string();
  std::filesystem::remove(path);
  auto connection = Connection::open(path);
  connection.execute_batch(key_statement);
  connection.execute_batch(
      "CREATE TABLE items (rowid INTEGER PRIMARY KEY, id TEXT NOT NULL, type TEXT NOT NULL, "
      "dateCreated INTEGER NOT NULL, dateModified INTEGER NOT NULL, "
      "dateServerModified INTEGER NOT NULL, deleted INTEGER NOT NULL);"
      "INSERT INTO items VALUES (1, 'a', 'Person', 0, 0, 0, 0);");
  return path;
}

void first_read(Connection& connection) {
  auto statement = connection.prepare("SELECT 1 FROM items");
  statement.bind();
  benchmark::DoNotOptimize(statement.step());
}

void open_per_request(benchmark::State& state, const char* key_statement, const char* name) {
  const std::string path = database(key_statement, name);
  for (auto _ : state) {
    auto connection = Connection::open(path);
    connection.execute_batch(key_statement);
    connection.execute_batch("PRAGMA foreign_keys = ON;");
    first_read(connection);
  }
}

void BM_OpenOwnerDatabase_RawKey(benchmark::State& state) {
  open_per_request(state, kRawKey, "raw.db3");
}
BENCHMARK(BM_OpenOwnerDatabase_RawKey)->Unit(benchmark::kMicrosecond);

void BM_OpenOwnerDatabase_PassphraseKey(benchmark::State& state) {
  open_per_request(state, kPassphraseKey, "passphrase.db3");
}
BENCHMARK(BM_OpenOwnerDatabase_PassphraseKey)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SelectOnOpenConnection(benchmark::State& state) {
  auto connection = Connection::open(database(kRawKey, "open.db3"));
  connection.execute_batch(kRawKey);
  connection.execute_batch("PRAGMA foreign_keys = ON;");
  for (auto _ : state) first_read(connection);
}
BENCHMARK(BM_SelectOnOpenConnection)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
