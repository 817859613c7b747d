#include "sql/edges.hpp"

namespace quarn::sql {

void insert_edge(Transaction& tx, std::int64_t self, std::int64_t source, std::string_view name,
                 std::int64_t target) {
  auto statement = tx.prepare("INSERT INTO edges(self, source, name, target) VALUES(?, ?, ?, ?);");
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
    edges.push_back(
        HalfEdge{statement.column_text(1), statement.column_int64(0), statement.column_int64(2)});
  }
  return edges;
}

}  // namespace quarn::sql
