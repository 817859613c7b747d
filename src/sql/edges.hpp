// Statements over the edges table. Edges refer to items by rowid only; the API speaks ids, so
// the callers translate. Each runs on the request's open transaction, through the connection's
// statement cache, and throws the storage failure when the engine fails.
//
// Thread-safety: as the transaction they run on (one thread at a time).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "directions.hpp"
#include "sql/connection.hpp"

namespace quarn::sql {

// One edge row seen from one of its ends.
struct HalfEdge {
  std::string name;
  std::int64_t item = 0;  // rowid of the item at the other end
  std::int64_t self = 0;  // rowid of the edge's own item
};

// `self` is the rowid of the edge's own item, which keys the row.
void insert_edge(Transaction& tx, std::int64_t self, std::int64_t source, std::string_view name,
                 std::int64_t target);

// Outgoing: the edges whose source is `rowid` (other end: the target); Incoming: those whose
// target is `rowid` (other end: the source). Rows in the order the engine yields them.
std::vector<HalfEdge> get_half_edges(Transaction& tx, std::int64_t rowid, EdgeDirection direction);

// Whether the item `self` is the own item of an edge row.
bool is_edge(Transaction& tx, std::int64_t self);

// An edge's own item: the rowid that keys the edge row, and the item's id.
struct EdgeItem {
  std::int64_t self = 0;
  std::string id;
};

// The own items of the edges from `source` named `name` to `target`, in rowid order.
std::vector<EdgeItem> find_edges(Transaction& tx, std::int64_t source, std::string_view name,
                                 std::int64_t target);

// Removes the edge row of own item `self`, if there is one; the item stays.
void delete_edge(Transaction& tx, std::int64_t self);

}  // namespace quarn::sql
