#include "sql/full_text.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "debug_text.hpp"
#include "error.hpp"
#include "log.hpp"

namespace quarn::sql {

namespace {

spdlog::logger& logger() {
  return log::of<"quarn::database_api">();
}

// A value is live when its item is not deleted; the triggers hold fullText to exactly the live
// values of the chosen names.
//
// The inserts (here and where a property is added) replace on a rowid collision and the deletes
// compare item and name: should the rowids of strings ever be renumbered under the index (see the
// header), a write still succeeds and never removes the words of another row.
constexpr std::string_view kCreateLayout = R"sql(
CREATE TABLE IF NOT EXISTS fullTextProperties (name TEXT PRIMARY KEY) WITHOUT ROWID;
CREATE VIRTUAL TABLE IF NOT EXISTS fullText USING fts5(
  value, item UNINDEXED, name UNINDEXED, tokenize = 'unicode61 remove_diacritics 2');

CREATE TRIGGER IF NOT EXISTS fullTextAfterStringsInsert AFTER INSERT ON strings
WHEN new.name IN (SELECT name FROM fullTextProperties)
  AND EXISTS (SELECT 1 FROM items WHERE rowid = new.item AND deleted = 0)
BEGIN
  INSERT OR REPLACE INTO fullText (rowid, value, item, name)
    VALUES (new.rowid, new.value, new.item, new.name);
END;

CREATE TRIGGER IF NOT EXISTS fullTextAfterStringsUpdate AFTER UPDATE ON strings
BEGIN
  DELETE FROM fullText WHERE rowid = old.rowid AND item = old.item AND name = old.name;
  INSERT OR REPLACE INTO fullText (rowid, value, item, name)
    SELECT new.rowid, new.value, new.item, new.name
    WHERE new.name IN (SELECT name FROM fullTextProperties)
      AND EXISTS (SELECT 1 FROM items WHERE rowid = new.item AND deleted = 0);
END;

CREATE TRIGGER IF NOT EXISTS fullTextAfterStringsDelete AFTER DELETE ON strings
WHEN old.name IN (SELECT name FROM fullTextProperties)
BEGIN
  DELETE FROM fullText WHERE rowid = old.rowid AND item = old.item AND name = old.name;
END;

CREATE TRIGGER IF NOT EXISTS fullTextAfterItemsDeleted AFTER UPDATE OF deleted ON items
WHEN (old.deleted = 0) <> (new.deleted = 0)
BEGIN
  DELETE FROM fullText
    WHERE new.deleted <> 0 AND item = new.rowid
      AND rowid IN (SELECT rowid FROM strings WHERE item = new.rowid);
  INSERT OR REPLACE INTO fullText (rowid, value, item, name)
    SELECT rowid, value, item, name FROM strings
    WHERE new.deleted = 0 AND item = new.rowid
      AND name IN (SELECT name FROM fullTextProperties);
END;
)sql";

// Dropping fullText drops its shadow tables too.
constexpr std::string_view kDropLayout = R"sql(
DROP TRIGGER IF EXISTS fullTextAfterStringsInsert;
DROP TRIGGER IF EXISTS fullTextAfterStringsUpdate;
DROP TRIGGER IF EXISTS fullTextAfterStringsDelete;
DROP TRIGGER IF EXISTS fullTextAfterItemsDeleted;
DROP TABLE IF EXISTS fullText;
DROP TABLE IF EXISTS fullTextProperties;
)sql";

// Both counts are 0 exactly when fullText holds one equal row per live value of a chosen name:
// the first counts index rows that are no such value, the second such values without a row.
constexpr std::string_view kCompareWithStrings = R"sql(
SELECT
  (SELECT count(*) FROM fullText AS f
    WHERE NOT EXISTS (
      SELECT 1 FROM strings AS s JOIN items AS i ON i.rowid = s.item
      WHERE s.rowid = f.rowid AND s.item = f.item AND s.name = f.name AND s.value = f.value
        AND i.deleted = 0 AND s.name IN (SELECT name FROM fullTextProperties))),
  (SELECT count(*) FROM strings AS s JOIN items AS i ON i.rowid = s.item
    WHERE i.deleted = 0 AND s.name IN (SELECT name FROM fullTextProperties)
      AND NOT EXISTS (SELECT 1 FROM fullText AS f WHERE f.rowid = s.rowid));
)sql";

std::int64_t count_properties(Transaction& tx) {
  auto statement = tx.prepare("SELECT count(*) FROM fullTextProperties;");
  statement.step();
  return statement.column_int64(0);
}

// Steps a statement that matches a client's query. FTS5 parses the query when the statement
// first steps, and reports what it cannot read as SQLITE_ERROR with a message about the query
// alone; every other failure stays a storage failure.
bool step_matching(Transaction& tx, Statement& statement) {
  try {
    return statement.step();
  } catch (const Error&) {
    sqlite3* db = tx.connection().handle();
    if ((sqlite3_extended_errcode(db) & 0xff) != SQLITE_ERROR) throw;
    // The engine's text quotes the query where it went wrong, which may be long.
    throw Error(
        ErrorCode::full_text_query_invalid,
        fmt::format("Invalid full-text query: {}", debug_text::shown_value(sqlite3_errmsg(db))));
  }
}

void require_layout(Transaction& tx) {
  if (!has_full_text(tx))
    throw Error(ErrorCode::full_text_not_chosen, std::string(kNoFullTextProperties));
}

}  // namespace

bool has_full_text(Transaction& tx) {
  auto statement = tx.prepare(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'fullTextProperties';");
  return statement.step();
}

std::vector<std::string> full_text_properties(Transaction& tx) {
  std::vector<std::string> names;
  if (!has_full_text(tx)) return names;
  auto statement = tx.prepare("SELECT name FROM fullTextProperties ORDER BY name;");
  while (statement.step()) names.push_back(statement.column_text(0));
  return names;
}

void add_full_text_property(Transaction& tx, std::string_view name) {
  if (!has_full_text(tx)) {
    tx.connection().execute_batch(kCreateLayout);
    logger().info("Full-text index created");
  }
  tx.prepare("INSERT OR IGNORE INTO fullTextProperties (name) VALUES (?);").bind(name).execute();
  if (tx.connection().changes() == 0) return;
  tx.prepare(
        "INSERT OR REPLACE INTO fullText (rowid, value, item, name) "
        "SELECT strings.rowid, strings.value, strings.item, strings.name "
        "FROM strings JOIN items ON items.rowid = strings.item "
        "WHERE strings.name = ? AND items.deleted = 0;")
      .bind(name)
      .execute();
  logger().info("Full-text index: property {} added ({} values)", name, tx.connection().changes());
}

void remove_full_text_property(Transaction& tx, std::string_view name) {
  if (!has_full_text(tx)) return;
  tx.prepare("DELETE FROM fullTextProperties WHERE name = ?;").bind(name).execute();
  if (tx.connection().changes() == 0) return;
  if (count_properties(tx) == 0) {
    tx.connection().execute_batch(kDropLayout);
    logger().info("Full-text index: property {} removed, the index with it", name);
    return;
  }
  tx.prepare(
        "DELETE FROM fullText WHERE name = ? "
        "AND rowid IN (SELECT rowid FROM strings WHERE name = ?);")
      .bind(name, name)
      .execute();
  logger().info("Full-text index: property {} removed", name);
}

void merge_full_text(Transaction& tx) {
  if (!has_full_text(tx)) return;
  tx.prepare("INSERT INTO fullText (fullText) VALUES ('optimize');").execute();
}

std::string full_text_integrity_check(Transaction& tx) {
  if (!has_full_text(tx)) return "ok";
  try {
    tx.prepare("INSERT INTO fullText (fullText) VALUES ('integrity-check');").execute();
  } catch (const Error& error) {
    return error.msg;
  }
  auto statement = tx.prepare(kCompareWithStrings);
  statement.step();
  const std::int64_t stray = statement.column_int64(0);
  const std::int64_t missing = statement.column_int64(1);
  if (stray == 0 && missing == 0) return "ok";
  return fmt::format(
      "full-text index differs from the values it indexes: {} indexed rows match no live value "
      "of a chosen property, {} such values have no indexed row",
      stray, missing);
}

void check_full_text_query(Transaction& tx, std::string_view query) {
  require_layout(tx);
  // The bound on the rowid lets FTS5 parse the query and evaluate it for one rowid at most (and
  // the rowids of strings start at 1).
  auto statement = tx.prepare("SELECT 1 FROM fullText WHERE fullText MATCH ? AND rowid = 0;");
  statement.bind(query);
  step_matching(tx, statement);
}

std::vector<FullTextMatch> full_text_matches(Transaction& tx, std::string_view query,
                                             std::uint64_t limit) {
  require_layout(tx);
  static const std::string sql =
      fmt::format("{} ORDER BY rank, item LIMIT ?;", kFullTextMatchesSql);
  auto statement = tx.prepare(sql);
  statement.bind(query, static_cast<std::int64_t>(std::min<std::uint64_t>(
                            limit, std::numeric_limits<std::int64_t>::max())));
  std::vector<FullTextMatch> matches;
  while (step_matching(tx, statement)) {
    matches.push_back({statement.column_int64(0), statement.column_double(1)});
  }
  return matches;
}

std::optional<std::string> full_text_snippet(Transaction& tx, std::string_view query,
                                             std::int64_t item_rowid) {
  require_layout(tx);
  // The rowids of the item's strings rows let FTS5 evaluate the query for those rows only,
  // instead of for every match of every item.
  auto statement = tx.prepare(
      "SELECT snippet(fullText, 0, ?, ?, ?, 12) FROM fullText "
      "WHERE fullText MATCH ? AND item = ? "
      "AND rowid IN (SELECT rowid FROM strings WHERE item = ?) "
      "ORDER BY rank, rowid LIMIT 1;");
  statement.bind(kSnippetOpen, kSnippetClose, kSnippetEllipsis, query, item_rowid, item_rowid);
  if (!step_matching(tx, statement)) return std::nullopt;
  return statement.column_text(0);
}

}  // namespace quarn::sql
