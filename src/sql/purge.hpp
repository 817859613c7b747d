// Statements of the purge (item_store/purge.hpp): a set of items removed for good, with what
// refers to them, and the purge mark.
//
// Layout. The mark exists only in the databases of owners who purged an item; the others keep
// exactly the layout of the migrations, and no migration creates it. It is made inside the
// transaction of the first purge that removes an item:
//
//   purgeMark(id INTEGER PRIMARY KEY CHECK (id = 1), dateServerModified INTEGER NOT NULL)
//
// Its one row holds the largest dateServerModified stored before the latest purge. Why: every
// change time is later than every stored dateServerModified (item_store::change_time), and the
// change feed's cursors rely on it; a purge may remove the items that held the largest one, and
// a later write stamped with a time before it would sort before a cursor a client already holds
// and never be read. largest_date_server_modified (items.hpp) counts the mark as stored.
//
// Item sets are passed as the JSON array text of their rowids, which the statements read with
// json_each: one statement a table, whatever the number of items.
//
// Thread-safety: as the transaction they run on (one thread at a time). The functions that write
// need a write transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sql/connection.hpp"

namespace quarn::sql {

// The mark; nothing when the layout does not exist.
std::optional<std::int64_t> purge_mark(Transaction& tx);

// Creates the layout when it is absent and raises the mark to `date`; a lower date leaves it.
void raise_purge_mark(Transaction& tx, std::int64_t date);

// The deleted items whose dateServerModified is before `date`, schema declarations
// (ItemPropertySchema) left out; ascending rowids.
std::vector<std::int64_t> deleted_before(Transaction& tx, std::int64_t date);

// `rowids` with the own items of the edges that touch them, as source or target, and of the
// edges that touch those, and so on: each rowid once, ascending. Every edge that touches one of
// the answer's items has its own item in it.
std::vector<std::int64_t> with_edge_items(Transaction& tx, const std::vector<std::int64_t>& rowids);

struct RemovedRows {
  std::int64_t items = 0;
  std::int64_t edges = 0;
};

// Removes the edges whose own item is among `rowids`, then the property rows of `rowids` in the
// three tables (the full-text triggers take their index entries with them), then their items
// rows. With foreign keys enforced, `rowids` must hold the own item of every edge that touches
// one of them (with_edge_items).
RemovedRows remove_items(Transaction& tx, const std::vector<std::int64_t>& rowids);

}  // namespace quarn::sql
