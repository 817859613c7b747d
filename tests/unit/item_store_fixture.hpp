// A keyed SQLCipher database with the item-store layout and the eight seeded schema items, in a
// fresh directory under $QUARN_TEST_TMP (or /tmp), with one open transaction.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "database_api/connection.hpp"
#include "database_api/items.hpp"

namespace quarn::test {

inline constexpr const char* kItemStoreLayout = R"sql(
CREATE TABLE items (rowid INTEGER PRIMARY KEY, id TEXT NOT NULL, type TEXT NOT NULL,
  dateCreated INTEGER NOT NULL, dateModified INTEGER NOT NULL,
  dateServerModified INTEGER NOT NULL, deleted INTEGER NOT NULL);
CREATE UNIQUE INDEX idx_items_id ON items(id);
CREATE INDEX idx_items_type_dateServerModified ON items(type, dateServerModified);
CREATE INDEX idx_items_dateServerModified ON items(dateServerModified);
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
INSERT INTO items VALUES (1, 'ad61e2770eb64d81a3ddfa03fa5f887f', 'ItemPropertySchema', 0, 0, 0, 0);
INSERT INTO strings VALUES (1, 'itemType', 'ItemPropertySchema'), (1, 'propertyName', 'itemType'),
  (1, 'valueType', 'text');
INSERT INTO items VALUES (2, '7bce841921beb3295634b224bc75a990', 'ItemPropertySchema', 0, 0, 0, 0);
INSERT INTO strings VALUES (2, 'itemType', 'ItemPropertySchema'),
  (2, 'propertyName', 'propertyName'), (2, 'valueType', 'text');
INSERT INTO items VALUES (3, '791427a0571e394d1f29cb63ee77e5', 'ItemPropertySchema', 0, 0, 0, 0);
INSERT INTO strings VALUES (3, 'itemType', 'ItemPropertySchema'),
  (3, 'propertyName', 'valueType'), (3, 'valueType', 'text');
INSERT INTO items VALUES (4, '8c914705a392432381561db94da76ad9', 'ItemPropertySchema', 0, 0, 0, 0);
INSERT INTO strings VALUES (4, 'itemType', 'StartPlugin'), (4, 'propertyName', 'container'),
  (4, 'valueType', 'text');
INSERT INTO items VALUES (5, '5f43d3c0120c4f0cac3c98b8129c9cb7', 'ItemPropertySchema', 0, 0, 0, 0);
INSERT INTO strings VALUES (5, 'itemType', 'StartPlugin'), (5, 'propertyName', 'targetItemId'),
  (5, 'valueType', 'text');
INSERT INTO items VALUES (6, '419d1188b61dfa7d0a18e20794c843', 'ItemPropertySchema', 0, 0, 0, 0);
INSERT INTO strings VALUES (6, 'itemType', 'File'), (6, 'propertyName', 'sha256'),
  (6, 'valueType', 'text');
INSERT INTO items VALUES (7, '16fa737654dc376a20976d8ec89033c2', 'ItemPropertySchema', 0, 0, 0, 0);
INSERT INTO strings VALUES (7, 'itemType', 'File'), (7, 'propertyName', 'key'),
  (7, 'valueType', 'text');
INSERT INTO items VALUES (8, '25994759432d4a636599c5e9c987eb95', 'ItemPropertySchema', 0, 0, 0, 0);
INSERT INTO strings VALUES (8, 'itemType', 'File'), (8, 'propertyName', 'nonce'),
  (8, 'valueType', 'text');
)sql";

class ItemStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("QUARN_TEST_TMP");
    std::filesystem::path root = base ? base : "/tmp";
    std::filesystem::create_directories(root);
    std::string pattern = (root / "items-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    connection_ = std::make_unique<database_api::Connection>(
        database_api::Connection::open((dir_ / "owner.db3").string()));
    connection_->execute_batch(
        "PRAGMA key = \"x'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'\";");
    connection_->execute_batch("PRAGMA foreign_keys = ON;");
    connection_->execute_batch(kItemStoreLayout);
    begin();
  }
  void TearDown() override {
    tx_.reset();
    connection_.reset();
    std::filesystem::remove_all(dir_);
  }

  void begin() { tx_.emplace(*connection_, database_api::TransactionMode::Immediate); }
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
  database_api::Transaction& tx() { return *tx_; }

  // Declares (itemType, propertyName) -> valueType directly in the tables.
  void declare(const std::string& item_type, const std::string& name,
               const std::string& value_type) {
    const auto rowid = database_api::insert_item_base(tx(), "decl-" + item_type + "-" + name,
                                                      "ItemPropertySchema", 0, 0, 0, false);
    database_api::insert_string(tx(), rowid, "itemType", item_type);
    database_api::insert_string(tx(), rowid, "propertyName", name);
    database_api::insert_string(tx(), rowid, "valueType", value_type);
  }

  std::int64_t count(const std::string& sql) {
    auto statement = tx().prepare(sql);
    statement.bind();
    EXPECT_TRUE(statement.step());
    return statement.column_int64(0);
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<database_api::Connection> connection_;
  std::optional<database_api::Transaction> tx_;
};

}  // namespace quarn::test
