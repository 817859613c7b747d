/*
 * Stores, looks up and removes named, directed links between items; each function borrows a cached
 * statement from the transaction, binds by position and gives it back on return.
 */
#include "sql/edges.hpp"

namespace quarn::sql {

void insert_edge(Transaction& tx, std::int64_t self, std::int64_t source, std::string_view name,
                 std::int64_t target) {
  auto statement = tx.prepare("INSERT INTO edges(self, source, name, target) VALUES(?, ?, ?, ?);");
  // Three of these values are integers, so swapping two would still compile: keep the column
  // list's order.
  statement.bind(self, source, name, target);
  statement.execute();
}

std::vector<HalfEdge> get_half_edges(Transaction& tx, std::int64_t rowid, EdgeDirection direction) {
  auto statement = tx.prepare(direction == EdgeDirection::Outgoing
                                  ? "SELECT target, name, self FROM edges WHERE source = ?;"
                                  : "SELECT source, name, self FROM edges WHERE target = ?;");
  statement.bind(rowid);
  std::vector<HalfEdge> edges;
  while (statement.step()) {
    // Both queries put the other end in column 0 and the name in column 1, so one mapping serves
    // either direction.
    edges.push_back(
        HalfEdge{statement.column_text(1), statement.column_int64(0), statement.column_int64(2)});
  }
  return edges;
}

bool is_edge(Transaction& tx, std::int64_t self) {
  auto statement = tx.prepare("SELECT 1 FROM edges WHERE self = ?;");
  statement.bind(self);
  return statement.step();
}

std::vector<EdgeItem> find_edges(Transaction& tx, std::int64_t source, std::string_view name,
                                 std::int64_t target) {
  // The inner join leaves out an edge whose own item has no items row.
  auto statement = tx.prepare(
      "SELECT edges.self, items.id FROM edges JOIN items ON items.rowid = edges.self "
      "WHERE edges.source = ? AND edges.name = ? AND edges.target = ? ORDER BY edges.self;");
  statement.bind(source, name, target);
  std::vector<EdgeItem> edges;
  while (statement.step())
    edges.push_back(EdgeItem{statement.column_int64(0), statement.column_text(1)});
  return edges;
}

void delete_edge(Transaction& tx, std::int64_t self) {
  // bind returns a reference to the temporary statement, which lives until the semicolon.
  tx.prepare("DELETE FROM edges WHERE self = ?;").bind(self).execute();
}

}  // namespace quarn::sql
