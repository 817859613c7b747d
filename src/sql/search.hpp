// The base-column queries over the items table.
//
// search_items builds one statement from the conditions that are present (always in the same
// order, so a connection sees at most 128 distinct texts and the statement cache reuses them),
// orders by dateServerModified and then rowid, both ascending or both descending, and returns at
// most `limit` rows. get_item_base reads one row by rowid, deleted or not. changed_items reads
// the change feed's order.
//
// Thread-safety: as the transaction it runs on (one thread at a time).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "change_cursor.hpp"
#include "directions.hpp"
#include "sql/connection.hpp"
#include "sql/items.hpp"

namespace quarn::sql {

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
};

// The SQL text search_items runs for `query` (exposed for tests).
std::string search_items_sql(const DatabaseSearch& query);

// A failure to prepare carries the context "SQL query: <text>".
std::vector<ItemBase> search_items(Transaction& tx, const DatabaseSearch& query);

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
