/*
 * Reads and writes item and property rows through prepared statements: values are bound, the
 * statement is stepped or executed, and columns are copied into plain records. insert_item_base or
 * get_item_rowid yields the rowid that the property functions take as their item. Reads of one
 * item's properties share read_properties, page reads share read_page, and property writes share
 * run. Nothing is kept here between calls.
 */
#include "sql/items.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include "error.hpp"
#include "sql/purge.hpp"

namespace quarn::sql {

namespace {

// The record is filled by position, so `sql` must select the name as column 0 and the value that
// `read` takes as column 1. An item without rows gives an empty vector.
template <class Record, class Read>
std::vector<Record> read_properties(Transaction& tx, std::string_view sql, std::int64_t rowid,
                                    Read read) {
  auto statement = tx.prepare(sql);
  statement.bind(rowid);
  std::vector<Record> records;
  while (statement.step()) records.push_back(Record{statement.column_text(0), read(statement)});
  return records;
}

// The page is bound as one JSON array, so that a page of any size shares one statement text;
// CROSS JOIN keeps the array as the outer loop, which gives the rows in the page's order.
Statement read_page(Transaction& tx, std::string_view sql, std::span<const std::int64_t> rowids) {
  auto statement = tx.prepare(sql);
  // Rowids 7 and 3 become "[7,3]", which json_each yields as key 0 with value 7 and key 1 with
  // value 3. An empty page becomes "[]" and yields no rows.
  statement.bind(fmt::format("[{}]", fmt::join(rowids, ",")));
  return statement;
}

void run(Transaction& tx, std::string_view sql, const auto&... values) {
  auto statement = tx.prepare(sql);
  statement.bind(values...);
  statement.execute();
}

}  // namespace

std::int64_t insert_item_base(Transaction& tx, std::string_view id, std::string_view type,
                              std::int64_t date_created, std::int64_t date_modified,
                              std::int64_t date_server_modified, bool deleted) {
  auto statement = context_str("Failed to prepare/compile INSERT statement", [&] {
    return tx.prepare(
        "INSERT INTO items (id, type, dateCreated, dateModified, dateServerModified, deleted ) "
        "VALUES (?, ?, ?, ?, ?, ?);");
  });
  context_str("Failed to execute insert_item with parameters", [&] {
    statement.bind(id, type, date_created, date_modified, date_server_modified, deleted);
    try {
      statement.execute();
    } catch (Error& error) {
      // The one unique index of items is on its id.
      if (sqlite3_extended_errcode(tx.connection().handle()) == SQLITE_CONSTRAINT_UNIQUE) {
        // Only a taken id gets this code; other failures keep the one they arrived with. The
        // engine's error code belongs to the connection's latest call, so it is read before
        // anything else runs there.
        error.code = ErrorCode::id_taken;
      }
      // Rethrows the object caught by reference, so the changed code travels with it.
      throw;
    }
    if (const auto changed = tx.connection().changes(); changed != 1) {
      throw Error::storage(fmt::format("insert into items changed {} rows instead of 1", changed));
    }
  });
  // The connection remembers only its latest insert, so this must be read before another row is
  // inserted on it.
  return tx.connection().last_insert_rowid();
}

// The deleted flag is not looked at, so an item marked deleted is found too.
std::optional<std::int64_t> get_item_rowid(Transaction& tx, std::string_view id) {
  auto statement = tx.prepare("SELECT rowid FROM items WHERE id = ?;");
  statement.bind(id);
  if (!statement.step()) return std::nullopt;
  return statement.column_int64(0);
}

std::optional<std::int64_t> largest_date_server_modified(Transaction& tx) {
  std::optional<std::int64_t> largest = purge_mark(tx);
  auto statement = tx.prepare("SELECT max(dateServerModified) FROM items;");
  statement.bind();
  // An aggregate without GROUP BY yields one row even for an empty table, with NULL as its max;
  // the null test below, not the result of this step, tells that there are no items.
  statement.step();
  // With a mark of 500 and a stored maximum of 300 the answer stays 500; without a mark it is 300.
  if (!statement.column_is_null(0) && (!largest || statement.column_int64(0) > *largest)) {
    largest = statement.column_int64(0);
  }
  return largest;
}

std::vector<TypeCount> count_types(Transaction& tx) {
  // The comparison yields 1 or 0, so flags 0, 1 and 1 within a type give a count of 3 and a sum of
  // 2.
  auto statement = tx.prepare(
      "SELECT type, count(*), sum(deleted != 0) FROM items GROUP BY type ORDER BY type;");
  statement.bind();
  std::vector<TypeCount> counts;
  while (statement.step()) {
    counts.push_back(
        {statement.column_text(0), statement.column_int64(1), statement.column_int64(2)});
  }
  return counts;
}

// Reads the strings table alone, so items marked deleted are included, and the rowids come in no
// promised order.
std::vector<std::int64_t> search_strings(Transaction& tx, std::string_view value) {
  auto statement = tx.prepare("SELECT item FROM strings WHERE name = ? AND value = ?;");
  statement.bind("sha256", value);
  std::vector<std::int64_t> rowids;
  while (statement.step()) rowids.push_back(statement.column_int64(0));
  return rowids;
}

std::vector<StringsNameValue> get_item_strings(Transaction& tx, std::int64_t rowid) {
  return read_properties<StringsNameValue>(tx, "SELECT name, value FROM strings WHERE item = ?;",
                                           rowid, [](Statement& s) { return s.column_text(1); });
}

bool has_string(Transaction& tx, std::int64_t rowid, std::string_view name) {
  auto statement = tx.prepare("SELECT 1 FROM strings WHERE item = ? AND name = ?;");
  statement.bind(rowid, name);
  return statement.step();
}

std::vector<IntegersNameValue> get_item_integers(Transaction& tx, std::int64_t rowid) {
  return read_properties<IntegersNameValue>(tx, "SELECT name, value FROM integers WHERE item = ?;",
                                            rowid, [](Statement& s) { return s.column_int64(1); });
}

std::vector<RealsNameValue> get_item_reals(Transaction& tx, std::int64_t rowid) {
  return read_properties<RealsNameValue>(tx, "SELECT name, value FROM reals WHERE item = ?;", rowid,
                                         [](Statement& s) { return s.column_double(1); });
}

// Any name other than "integers" and "strings" gets the text for reals. The texts are static, so
// the returned view stays valid after the call.
std::string_view page_properties_sql(std::string_view table) {
  static constexpr std::string_view kTexts[] = {
      "SELECT page.key, t.name, t.value FROM json_each(?) AS page "
      "CROSS JOIN integers AS t ON t.item = page.value;",
      "SELECT page.key, t.name, t.value FROM json_each(?) AS page "
      "CROSS JOIN strings AS t ON t.item = page.value;",
      "SELECT page.key, t.name, t.value FROM json_each(?) AS page "
      "CROSS JOIN reals AS t ON t.item = page.value;",
  };
  return table == "integers" ? kTexts[0] : table == "strings" ? kTexts[1] : kTexts[2];
}

// The caller steps the returned statement. An item without integers yields no row, so positions
// can be skipped: for a page of 7 and 3 where only 3 has integers, only position 1 appears.
Statement page_integers(Transaction& tx, std::span<const std::int64_t> rowids) {
  return read_page(tx, page_properties_sql("integers"), rowids);
}

Statement page_strings(Transaction& tx, std::span<const std::int64_t> rowids) {
  return read_page(tx, page_properties_sql("strings"), rowids);
}

Statement page_reals(Transaction& tx, std::span<const std::int64_t> rowids) {
  return read_page(tx, page_properties_sql("reals"), rowids);
}

// The INSERT names no columns, so it relies on the table's column order being item, name, value;
// the same holds for strings and reals.
void insert_integer(Transaction& tx, std::int64_t rowid, std::string_view name,
                    std::int64_t value) {
  run(tx, "INSERT INTO integers VALUES(?, ?, ?);", rowid, name, value);
}

void insert_string(Transaction& tx, std::int64_t rowid, std::string_view name,
                   std::string_view value) {
  run(tx, "INSERT INTO strings VALUES(?, ?, ?);", rowid, name, value);
}

void insert_real(Transaction& tx, std::int64_t rowid, std::string_view name, double value) {
  run(tx, "INSERT INTO reals VALUES(?, ?, ?);", rowid, name, value);
}

// Touches the integers table alone: a property of the same name in strings or reals stays. A name
// the item lacks deletes nothing and is not reported.
void delete_integer(Transaction& tx, std::int64_t rowid, std::string_view name) {
  run(tx, "DELETE FROM integers WHERE item = ? AND name = ?;", rowid, name);
}

void delete_string(Transaction& tx, std::int64_t rowid, std::string_view name) {
  run(tx, "DELETE FROM strings WHERE item = ? AND name = ?;", rowid, name);
}

void delete_real(Transaction& tx, std::int64_t rowid, std::string_view name) {
  run(tx, "DELETE FROM reals WHERE item = ? AND name = ?;", rowid, name);
}

}  // namespace quarn::sql
