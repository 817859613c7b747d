// The queries over the items table.
//
// search_items builds one statement from the conditions that are present (always in the same
// order, so that equal searches share one text and the statement cache reuses it), orders by
// dateServerModified and then rowid, both ascending or both descending, and returns at most
// `limit` rows. A search may also hold conditions on property values, each answered from the
// (name, value) or (name, item) index of its property table, a full-text query answered from the
// owner's full-text index, an order by a property's value or by the full-text rank instead, and
// a position in that order to begin after (keyset paging); search_page returns each row with
// its key in the order, and count_items counts the matches. A search with none of these runs
// the base-column text it always ran. get_item_base reads one row by rowid, deleted or not.
// changed_items reads the change feed's order.
//
// Thread-safety: as the transaction it runs on (one thread at a time).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "change_cursor.hpp"
#include "directions.hpp"
#include "sql/connection.hpp"
#include "sql/items.hpp"

namespace quarn::sql {

// The property table a value of a declared type is stored in.
enum class PropertyTable { Strings, Integers, Reals };

// A condition on one property's value: only the items whose value of `name` satisfies it match
// (an item without the property satisfies only Absent).
struct PropertyCondition {
  enum class Op { Eq, Ne, Lt, Lte, Gt, Gte, In, Exists, Absent };
  std::string_view name;
  PropertyTable table = PropertyTable::Strings;
  Op op = Op::Eq;
  // The operand, as it is stored; for In, the JSON array text of the operands. None for Exists
  // and Absent.
  Statement::Value operand = nullptr;
};

// What the rows are ordered by, before the rowid: dateServerModified, the value of a property
// (only the items that hold it are found), or the full-text rank (best first in Asc).
struct SearchOrder {
  enum class Kind { ServerModified, Property, Rank };
  Kind kind = Kind::ServerModified;
  std::string_view name;  // Property
  PropertyTable table = PropertyTable::Strings;
};

// A value as a property table stores it.
using StoredValue = std::variant<std::int64_t, double, std::string>;

// A row's key in the search's order: dateServerModified, the property's value or the rank.
using OrderKey = StoredValue;

// A position in the order: the rows after it (before it in Desc) are found.
struct SearchPosition {
  OrderKey key;
  std::int64_t rowid = 0;
};

// Built per call; the texts are borrowed from the caller and must outlive the call.
struct DatabaseSearch {
  std::optional<std::int64_t> rowid;
  std::optional<std::string_view> id;
  std::optional<std::string_view> _type;
  std::optional<std::int64_t> date_server_modified_gte;
  std::optional<std::int64_t> date_server_modified_lt;
  std::optional<bool> deleted;
  SortOrder sort_order = SortOrder::Asc;
  std::uint64_t limit = UINT64_MAX;

  std::vector<PropertyCondition> conditions;
  // An FTS5 query over the owner's full-text index, which must exist.
  std::optional<std::string_view> text;
  SearchOrder order;
  std::optional<SearchPosition> after;
};

// A found row and its key in the search's order.
struct FoundRow {
  ItemBase item;
  OrderKey key;
};

// The SQL text search_items runs for `query` (exposed for tests).
std::string search_items_sql(const DatabaseSearch& query);

// A failure to prepare carries the context "SQL query: <text>".
std::vector<ItemBase> search_items(Transaction& tx, const DatabaseSearch& query);

// The same rows with their keys in the order.
std::vector<FoundRow> search_page(Transaction& tx, const DatabaseSearch& query);

// The number of items the query matches, its limit aside.
std::uint64_t count_items(Transaction& tx, const DatabaseSearch& query);

std::optional<ItemBase> get_item_base(Transaction& tx, std::int64_t rowid);

// The items whose last change comes after `after` in the order of changes (dateServerModified,
// then rowid), in that order, deleted ones included, at most `limit`; only those of `types` when
// it is not empty. An item is one row changed in place, so it comes once, at its last change.
// Two statement texts, with and without the types (bound as one JSON array), whatever their
// number.
std::vector<ItemBase> changed_items(Transaction& tx, const ChangeCursor& after,
                                    const std::vector<std::string>& types, std::uint64_t limit);
// The statement texts changed_items runs (exposed for tests of their query plans).
std::string_view changed_items_sql(bool of_types);

}  // namespace quarn::sql
