/*
 * Finds items marked deleted, widens a set of items by the edges that touch it, and deletes such a
 * set table by table. The rowids from deleted_before can go to with_edge_items, and its answer to
 * remove_items. The mark is separate state in a table made on first use, so both functions that
 * touch it look for the table first.
 */
#include "sql/purge.hpp"

#include "json.hpp"

namespace quarn::sql {

namespace {

// UNION, not UNION ALL: a self-edge, or an edge reached from both ends, adds its item once, and
// a cycle of edges ends.
constexpr std::string_view kWithEdgeItems = R"sql(
WITH RECURSIVE purged(rowid) AS (
  SELECT value FROM json_each(?)
  UNION SELECT edges.self FROM edges JOIN purged ON edges.source = purged.rowid
  UNION SELECT edges.self FROM edges JOIN purged ON edges.target = purged.rowid)
SELECT rowid FROM purged ORDER BY rowid;)sql";

std::vector<std::int64_t> rowids_of(Statement& statement) {
  std::vector<std::int64_t> rowids;
  while (statement.step()) rowids.push_back(statement.column_int64(0));
  return rowids;
}

bool has_mark(Transaction& tx) {
  return tx.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'purgeMark';")
      .step();
}

}  // namespace

std::optional<std::int64_t> purge_mark(Transaction& tx) {
  // Preparing a SELECT on a table that does not exist would fail, so its absence is answered here.
  if (!has_mark(tx)) return std::nullopt;
  auto statement = tx.prepare("SELECT dateServerModified FROM purgeMark;");
  if (!statement.step()) return std::nullopt;
  return statement.column_int64(0);
}

void raise_purge_mark(Transaction& tx, std::int64_t date) {
  if (!has_mark(tx)) {
    tx.connection().execute_batch(
        "CREATE TABLE purgeMark ("
        "id INTEGER PRIMARY KEY CHECK (id = 1), dateServerModified INTEGER NOT NULL);");
  }
  // The fixed id 1 makes every later insert conflict and update the one row. With 500 stored, a
  // date of 300 leaves 500 and a date of 700 replaces it.
  tx.prepare(
        "INSERT INTO purgeMark (id, dateServerModified) VALUES (1, ?) ON CONFLICT (id) "
        "DO UPDATE SET dateServerModified = max(dateServerModified, excluded.dateServerModified);")
      .bind(date)
      .execute();
}

// The bound is strict: an item stamped exactly `date` is left out.
std::vector<std::int64_t> deleted_before(Transaction& tx, std::int64_t date) {
  auto statement = tx.prepare(
      "SELECT rowid FROM items WHERE dateServerModified < ? AND deleted <> 0 "
      "AND type <> 'ItemPropertySchema' ORDER BY rowid;");
  statement.bind(date);
  return rowids_of(statement);
}

// If edge item 9 touches item 5 and edge item 12 touches 9, then [5] gives [5, 9, 12].
std::vector<std::int64_t> with_edge_items(Transaction& tx,
                                          const std::vector<std::int64_t>& rowids) {
  auto statement = tx.prepare(kWithEdgeItems);
  statement.bind(Json(rowids).dump());
  return rowids_of(statement);
}

RemovedRows remove_items(Transaction& tx, const std::vector<std::int64_t>& rowids) {
  const std::string set = Json(rowids).dump();
  const auto remove = [&](std::string_view sql) {
    tx.prepare(sql).bind(set).execute();
    // The count covers the latest statement only, so it is taken before the next DELETE runs.
    return tx.connection().changes();
  };
  RemovedRows removed;
  removed.edges = remove("DELETE FROM edges WHERE self IN (SELECT value FROM json_each(?));");
  remove("DELETE FROM strings WHERE item IN (SELECT value FROM json_each(?));");
  remove("DELETE FROM integers WHERE item IN (SELECT value FROM json_each(?));");
  remove("DELETE FROM reals WHERE item IN (SELECT value FROM json_each(?));");
  removed.items = remove("DELETE FROM items WHERE rowid IN (SELECT value FROM json_each(?));");
  return removed;
}

}  // namespace quarn::sql
