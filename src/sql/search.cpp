#include "sql/search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <variant>

#include "error.hpp"
#include "json.hpp"
#include "log.hpp"

namespace quarn::sql {

namespace {

spdlog::logger& logger() {
  return log::of<"quarn::database_api">();
}

using Parameter = Statement::Value;

// The base columns, in the order read_item_base reads them.
constexpr std::string_view kItemColumns =
    "rowid, id, type, dateCreated, dateModified, dateServerModified, deleted";

std::vector<Parameter> search_parameters(const DatabaseSearch& query) {
  std::vector<Parameter> parameters;
  if (query.rowid) parameters.emplace_back(*query.rowid);
  if (query.id) parameters.emplace_back(*query.id);
  if (query._type) parameters.emplace_back(*query._type);
  if (query.date_server_modified_gte) parameters.emplace_back(*query.date_server_modified_gte);
  if (query.date_server_modified_lt) parameters.emplace_back(*query.date_server_modified_lt);
  if (query.deleted) parameters.emplace_back(std::int64_t{*query.deleted ? 1 : 0});
  return parameters;
}

}  // namespace

std::string search_items_sql(const DatabaseSearch& query) {
  std::string sql = "SELECT ";
  sql += kItemColumns;
  sql += " FROM items WHERE ";
  if (query.rowid) sql += "rowid = ? AND ";
  if (query.id) sql += "id = ? AND ";
  if (query._type) sql += "type = ? AND ";
  if (query.date_server_modified_gte) sql += "dateServerModified >= ? AND ";
  if (query.date_server_modified_lt) sql += "dateServerModified < ? AND ";
  if (query.deleted) sql += "deleted = ? AND ";
  // The rowid breaks ties, in the same direction: equal dates then keep one order from page to
  // page, whichever index the engine chooses.
  const std::string_view order = to_string(query.sort_order);
  sql += "1 ORDER BY dateServerModified ";
  sql += order;
  sql += ", rowid ";
  sql += order;
  sql += ";";
  return sql;
}

namespace {

ItemBase read_item_base(const Statement& statement) {
  ItemBase item;
  item.rowid = statement.column_int64(0);
  item.id = statement.column_text(1);
  item.type = statement.column_text(2);
  item.date_created = statement.column_int64(3);
  item.date_modified = statement.column_int64(4);
  item.date_server_modified = statement.column_int64(5);
  item.deleted = statement.column_int64(6) != 0;
  return item;
}

}  // namespace

std::vector<ItemBase> search_items(Transaction& tx, const DatabaseSearch& query) {
  const std::string sql = search_items_sql(query);
  if (logger().should_log(spdlog::level::debug)) {
    logger().debug("Executing search SQL: {}", sql);
  }
  Statement statement = context_str("SQL query: " + sql, [&] { return tx.prepare(sql); });
  statement.bind_all(search_parameters(query));

  std::vector<ItemBase> rows;
  std::uint64_t remaining = query.limit;
  while (true) {
    const bool has_row = statement.step();
    if (remaining == 0 || !has_row) break;
    rows.push_back(read_item_base(statement));
    --remaining;
  }
  return rows;
}

std::optional<ItemBase> get_item_base(Transaction& tx, std::int64_t rowid) {
  DatabaseSearch query;
  query.rowid = rowid;
  query.limit = 1;
  std::vector<ItemBase> rows = search_items(tx, query);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::string_view changed_items_sql(bool of_types) {
  // Both read the index on dateServerModified, whose entries are in (date, rowid) order: a page
  // seeks to the cursor and reads on only as far as it delivers. The position is compared as a
  // row value because the engine seeks on that; written out as "date > ? OR (date = ? AND rowid
  // > ?)" it scans the index from its start. The index is named because with a types filter the
  // engine would otherwise take the one on (type, date) and sort every later change of those
  // types for each page.
  static const std::string kAll = fmt::format(
      "SELECT {} FROM items INDEXED BY idx_items_dateServerModified WHERE (dateServerModified, "
      "rowid) > (?, ?) ORDER BY dateServerModified, rowid LIMIT ?;",
      kItemColumns);
  static const std::string kOfTypes = fmt::format(
      "SELECT {} FROM items INDEXED BY idx_items_dateServerModified WHERE (dateServerModified, "
      "rowid) > (?, ?) AND type IN (SELECT value FROM json_each(?)) ORDER BY dateServerModified, "
      "rowid LIMIT ?;",
      kItemColumns);
  return of_types ? kOfTypes : kAll;
}

std::vector<ItemBase> changed_items(Transaction& tx, const ChangeCursor& after,
                                    const std::vector<std::string>& types, std::uint64_t limit) {
  // The engine takes a signed limit; a larger one is no limit either way.
  const auto bounded = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX));
  Statement statement = tx.prepare(changed_items_sql(!types.empty()));
  if (types.empty()) {
    statement.bind(after.date_server_modified, after.rowid, bounded);
  } else {
    statement.bind(after.date_server_modified, after.rowid, Json(types).dump(), bounded);
  }
  std::vector<ItemBase> rows;
  while (statement.step()) rows.push_back(read_item_base(statement));
  return rows;
}

}  // namespace quarn::sql
