// The item store's own cost, without the per-request opening of the database that dominates
// every request over HTTP: one bulk of 10,000 creations with three properties each and 10,000
// edges in one transaction, get_edges of an item with 1,000 edges, expanded and bare, and the
// creation of an item with a text of 500 characters in a transaction of its own, with and without
// its property in the full-text index.
// The database is keyed with a raw key, so no key derivation runs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "item_store/bulk.hpp"
#include "item_store/edges.hpp"
#include "item_store/full_text.hpp"
#include "item_store/items.hpp"
#include "item_store/search.hpp"
#include "migrations/migrations.hpp"
#include "sql/connection.hpp"
#include "sql/schema.hpp"

namespace {

using namespace quarn;
using sql::Connection;
using sql::Transaction;
using sql::TransactionMode;

constexpr int kItems = 10000;
constexpr int kHubEdges = 1000;

Connection fresh_database(const std::string& name) {
  const char* base = std::getenv("QUARN_TEST_TMP");
  const auto dir = std::filesystem::path(base != nullptr ? base : "/tmp") / "quarn-bench";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / name).string();
  std::filesystem::remove(path);
  Connection connection = Connection::open(path);
  connection.execute_batch(
      "PRAGMA key = \"x'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'\";"
      "PRAGMA foreign_keys = ON;");
  migrations::run_migrations(connection);
  // As the server's owner databases.
  connection.execute_batch("PRAGMA journal_mode = WAL;");
  return connection;
}

CreateItem item(const std::string& type, JsonObject fields, std::string id = {}) {
  CreateItem create;
  create._type = type;
  if (!id.empty()) create.id = std::move(id);
  create.fields = std::move(fields);
  return create;
}

// Three declared properties, then 10,000 people and 10,000 edges: a chain of 9,000 and 1,000
// from the first person.
Bulk people_and_edges() {
  Bulk bulk;
  for (int i = 0; i < kItems; ++i) {
    bulk.create_items.push_back(item(
        "Person", {{"name", "person " + std::to_string(i)}, {"age", i % 100}, {"score", i * 0.5}},
        "person-" + std::to_string(i)));
  }
  for (int i = 1; i < kItems - kHubEdges + 1; ++i) {
    bulk.create_edges.push_back(
        {"person-" + std::to_string(i), "person-" + std::to_string(i + 1), "next"});
  }
  for (int i = 0; i < kHubEdges; ++i) {
    bulk.create_edges.push_back({"person-0", "person-" + std::to_string(i + 1), "knows"});
  }
  return bulk;
}

void declare_people(Connection& connection) {
  Transaction tx(connection, TransactionMode::Immediate);
  const auto schema = sql::get_schema(tx);
  Bulk declarations;
  for (const auto& [name, type] :
       {std::pair{"name", "Text"}, {"age", "Integer"}, {"score", "Real"}}) {
    declarations.create_items.push_back(
        item("ItemPropertySchema",
             {{"itemType", "Person"}, {"propertyName", name}, {"valueType", type}}));
  }
  item_store::bulk_tx(tx, schema, std::move(declarations));
  tx.commit();
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_Bulk10000ItemsAnd10000Edges(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Connection connection = fresh_database("bulk.db3");
    declare_people(connection);
    Bulk bulk = people_and_edges();
    state.ResumeTiming();
    Transaction tx(connection, TransactionMode::Immediate);
    const auto schema = sql::get_schema(tx);
    item_store::bulk_tx(tx, schema, std::move(bulk));
    tx.commit();
  }
  state.counters["peak_rss_MiB"] = peak_rss_kib() / 1024.0;
}
BENCHMARK(BM_Bulk10000ItemsAnd10000Edges)->Unit(benchmark::kMillisecond)->Iterations(3);

// The database of 10,000 people and their edges, built once for the reading benchmarks.
Connection& people_database() {
  static Connection* connection = [] {
    auto* c = new Connection(fresh_database("edges.db3"));
    declare_people(*c);
    Transaction tx(*c, TransactionMode::Immediate);
    const auto schema = sql::get_schema(tx);
    item_store::bulk_tx(tx, schema, people_and_edges());
    tx.commit();
    return c;
  }();
  return *connection;
}

void get_edges_of_hub(benchmark::State& state, bool expand) {
  Connection* connection = &people_database();
  for (auto _ : state) {
    Transaction tx(*connection, TransactionMode::Deferred);
    const auto schema = sql::get_schema(tx);
    const auto edges =
        item_store::get_edges(tx, schema, GetEdges{"person-0", EdgeDirection::Outgoing, expand});
    benchmark::DoNotOptimize(Json(edges).dump());
    tx.commit();
  }
  state.counters["peak_rss_MiB"] = peak_rss_kib() / 1024.0;
}

void BM_GetEdges1000Expanded(benchmark::State& state) {
  get_edges_of_hub(state, true);
}
BENCHMARK(BM_GetEdges1000Expanded)->Unit(benchmark::kMillisecond);

void BM_GetEdges1000Bare(benchmark::State& state) {
  get_edges_of_hub(state, false);
}
BENCHMARK(BM_GetEdges1000Bare)->Unit(benchmark::kMillisecond);

// What a get_item request costs on a warm connection with no transport around it: the handler's
// transaction, schema read, lookup and the answer's JSON text. The ceiling of get_item over HTTP.
void BM_GetItemOnOpenConnection(benchmark::State& state) {
  Connection& connection = people_database();
  for (auto _ : state) {
    Transaction tx(connection, TransactionMode::Deferred);
    const auto schema = sql::get_schema(tx);
    Json answer = Json::array();
    for (auto& found : item_store::get_item_tx(tx, schema, "person-1")) answer.push_back(found);
    benchmark::DoNotOptimize(answer.dump());
    tx.commit();
  }
}
BENCHMARK(BM_GetItemOnOpenConnection)->Unit(benchmark::kMicrosecond);

// About 500 characters of words drawn from 5,000 made-up ones, different for every item, so the
// index grows as an owner's would.
std::string text_of_500_characters(std::mt19937& random) {
  std::uniform_int_distribution<int> word(0, 4999);
  std::string text;
  while (text.size() < 500) text += "w" + std::to_string(word(random) * 7919 % 100003) + "x ";
  return text;
}

// What a create_item request costs on a warm connection, commit included (WAL, synchronous FULL,
// as the server's owner databases): the price of the index is the difference between the two.
void create_with_text(benchmark::State& state, bool indexed) {
  Connection connection = fresh_database(indexed ? "indexed.db3" : "plain.db3");
  declare_people(connection);
  if (indexed) {
    Transaction tx(connection, TransactionMode::Immediate);
    item_store::set_full_text_properties(tx, sql::get_schema(tx), {"name"});
    tx.commit();
  }
  std::mt19937 random(7);
  for (auto _ : state) {
    state.PauseTiming();
    CreateItem person = item("Person", {{"name", text_of_500_characters(random)}});
    state.ResumeTiming();
    Transaction tx(connection, TransactionMode::Immediate);
    const auto schema = sql::get_schema(tx);
    benchmark::DoNotOptimize(item_store::create_item_tx(tx, schema, std::move(person)));
    tx.commit();
  }
}

void BM_CreateItemWithText(benchmark::State& state) {
  create_with_text(state, false);
}
BENCHMARK(BM_CreateItemWithText)->Unit(benchmark::kMicrosecond)->Iterations(3000);

void BM_CreateItemWithIndexedText(benchmark::State& state) {
  create_with_text(state, true);
}
BENCHMARK(BM_CreateItemWithIndexedText)->Unit(benchmark::kMicrosecond)->Iterations(3000);

}  // namespace

BENCHMARK_MAIN();
