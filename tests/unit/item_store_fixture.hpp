// A keyed SQLCipher database brought to the current layout by the migrations (with its eight
// seeded schema items), in a fresh scratch directory, with one open
// transaction.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error.hpp"
#include "migrations/migrations.hpp"
#include "scratch_directory.hpp"
#include "sql/connection.hpp"
#include "sql/items.hpp"

namespace quarn::test {

class ItemStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_directory("items");
    connection_ =
        std::make_unique<sql::Connection>(sql::Connection::open((dir_ / "owner.db3").string()));
    connection_->execute_batch(
        "PRAGMA key = \"x'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'\";");
    connection_->execute_batch("PRAGMA foreign_keys = ON;");
    migrations::run_migrations(*connection_);
    begin();
  }
  void TearDown() override {
    tx_.reset();
    connection_.reset();
    std::filesystem::remove_all(dir_);
  }

  void begin() { tx_.emplace(*connection_, sql::TransactionMode::Immediate); }
  // Ends the current transaction (commit or rollback) and begins the next.
  void commit() {
    tx_->commit();
    tx_.reset();
    begin();
  }
  void rollback() {
    tx_.reset();
    begin();
  }
  sql::Transaction& tx() { return *tx_; }
  // The database file, and the raw page key SetUp keys it with (its 32 bytes).
  std::filesystem::path database_file() const { return dir_ / "owner.db3"; }
  static std::string page_key() {
    std::string key(32, '\0');
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i);
    return key;
  }

  // Declares (itemType, propertyName) -> valueType directly in the tables.
  void declare(const std::string& item_type, const std::string& name,
               const std::string& value_type) {
    const auto rowid = sql::insert_item_base(tx(), "decl-" + item_type + "-" + name,
                                             "ItemPropertySchema", 0, 0, 0, false);
    sql::insert_string(tx(), rowid, "itemType", item_type);
    sql::insert_string(tx(), rowid, "propertyName", name);
    sql::insert_string(tx(), rowid, "valueType", value_type);
  }

  std::int64_t count(const std::string& sql) {
    auto statement = tx().prepare(sql);
    statement.bind();
    EXPECT_TRUE(statement.step());
    return statement.column_int64(0);
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<sql::Connection> connection_;
  std::optional<sql::Transaction> tx_;
};

// The Error `call` throws, if any.
inline std::optional<Error> failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& error) {
    return error;
  }
  return std::nullopt;
}

}  // namespace quarn::test
