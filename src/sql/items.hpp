// Statements over the items table and the three property tables (strings, integers, reals).
// One function per statement; each runs on the request's open transaction, through the
// connection's statement cache, and throws the storage failure when the engine fails.
// None of them begins, commits or rolls back, and none fails because a row is missing.
//
// Thread-safety: as the transaction they run on (one thread at a time).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/connection.hpp"

namespace quarn::sql {

// The base columns of one items row.
struct ItemBase {
  std::int64_t rowid = 0;
  std::string id;
  std::string type;
  std::int64_t date_created = 0;
  std::int64_t date_modified = 0;
  std::int64_t date_server_modified = 0;
  bool deleted = false;
};

struct StringsNameValue {
  std::string name;
  std::string value;
};
struct IntegersNameValue {
  std::string name;
  std::int64_t value;
};
struct RealsNameValue {
  std::string name;
  double value;
};

// The new row's rowid. A failure carries the context "Failed to prepare/compile INSERT
// statement" or "Failed to execute insert_item with parameters" (an id already taken included).
std::int64_t insert_item_base(Transaction& tx, std::string_view id, std::string_view type,
                              std::int64_t date_created, std::int64_t date_modified,
                              std::int64_t date_server_modified, bool deleted);

std::optional<std::int64_t> get_item_rowid(Transaction& tx, std::string_view id);

// The largest dateServerModified of any item, deleted ones included, and of the purged ones
// (the purge mark, purge.hpp); nothing when there is neither. Answered from the index on
// dateServerModified, without a scan.
std::optional<std::int64_t> largest_date_server_modified(Transaction& tx);

// How many items of one type there are, and how many of them are marked deleted.
struct TypeCount {
  std::string type;
  std::int64_t items = 0;
  std::int64_t deleted = 0;
};
// Every type that has an item, in the order of their names; one pass over the items.
std::vector<TypeCount> count_types(Transaction& tx);

// The items whose "sha256" string property equals `value`.
std::vector<std::int64_t> search_strings(Transaction& tx, std::string_view value);

std::vector<StringsNameValue> get_item_strings(Transaction& tx, std::int64_t rowid);
// Whether the item holds the text property `name`, without reading its value.
bool has_string(Transaction& tx, std::int64_t rowid, std::string_view name);
std::vector<IntegersNameValue> get_item_integers(Transaction& tx, std::int64_t rowid);
std::vector<RealsNameValue> get_item_reals(Transaction& tx, std::int64_t rowid);

// The rows of one property table for a page of items, read as the statement steps: column 0
// is the item's position in `rowids`, 1 the name, 2 the value; in the order of the positions,
// and for one item in the order of the names. One statement for the whole page, which looks up
// each item in the table's (item, name) index in turn.
Statement page_integers(Transaction& tx, std::span<const std::int64_t> rowids);
Statement page_strings(Transaction& tx, std::span<const std::int64_t> rowids);
Statement page_reals(Transaction& tx, std::span<const std::int64_t> rowids);
// The text they run for the table "integers", "strings" or "reals" (exposed for tests of its
// query plan).
std::string_view page_properties_sql(std::string_view table);

void insert_integer(Transaction& tx, std::int64_t rowid, std::string_view name, std::int64_t value);
void insert_string(Transaction& tx, std::int64_t rowid, std::string_view name,
                   std::string_view value);
void insert_real(Transaction& tx, std::int64_t rowid, std::string_view name, double value);

void delete_integer(Transaction& tx, std::int64_t rowid, std::string_view name);
void delete_string(Transaction& tx, std::int64_t rowid, std::string_view name);
void delete_real(Transaction& tx, std::int64_t rowid, std::string_view name);

}  // namespace quarn::sql
