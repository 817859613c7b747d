#include "sql/search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <variant>

#include "error.hpp"
#include "json.hpp"
#include "log.hpp"
#include "sql/full_text.hpp"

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

std::string base_sql(const DatabaseSearch& query) {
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

using Op = PropertyCondition::Op;
using Kind = SearchOrder::Kind;

// Whether the query uses more than the base columns (and so the text that names its tables).
bool is_extended(const DatabaseSearch& query) {
  return !query.conditions.empty() || query.text || query.order.kind != Kind::ServerModified ||
         query.after;
}

std::string_view table_name(PropertyTable table) {
  switch (table) {
    case PropertyTable::Strings:
      return "strings";
    case PropertyTable::Integers:
      return "integers";
    case PropertyTable::Reals:
      return "reals";
  }
  return "strings";
}

std::string_view operator_sql(Op op) {
  switch (op) {
    case Op::Eq:
      return " = ?";
    case Op::Ne:
      return " <> ?";
    case Op::Lt:
      return " < ?";
    case Op::Lte:
      return " <= ?";
    case Op::Gt:
      return " > ?";
    case Op::Gte:
      return " >= ?";
    case Op::In:
      return " IN (SELECT value FROM json_each(?))";
    case Op::Exists:
    case Op::Absent:
      break;
  }
  return "";
}

std::string_view key_sql(const SearchOrder& order) {
  switch (order.kind) {
    case Kind::ServerModified:
      return "items.dateServerModified";
    case Kind::Property:
      return "ordered.value";
    case Kind::Rank:
      return "hits.rank";
  }
  return "items.dateServerModified";
}

// The text of an extended query: its rows with their keys, or their count. Each property
// condition is a set of rowids read from its table's (name, value) index, or (name, item) for
// Exists and Absent, so that no condition reads every item.
std::string extended_sql(const DatabaseSearch& query, bool count) {
  std::string sql = count ? "SELECT count(*) FROM items"
                          : fmt::format(
                                "SELECT items.rowid, items.id, items.type, items.dateCreated, "
                                "items.dateModified, items.dateServerModified, items.deleted, {} "
                                "FROM items",
                                key_sql(query.order));
  if (query.order.kind == Kind::Property) {
    sql += fmt::format(" JOIN {} AS ordered ON ordered.item = items.rowid AND ordered.name = ?",
                       table_name(query.order.table));
  }
  // The best rank of each item one of whose indexed values matches the query.
  if (query.text) {
    sql += fmt::format(" JOIN ({}) AS hits ON hits.item = items.rowid", kFullTextMatchesSql);
  }
  sql += " WHERE ";
  if (query.rowid) sql += "items.rowid = ? AND ";
  if (query.id) sql += "items.id = ? AND ";
  if (query._type) sql += "items.type = ? AND ";
  if (query.date_server_modified_gte) sql += "items.dateServerModified >= ? AND ";
  if (query.date_server_modified_lt) sql += "items.dateServerModified < ? AND ";
  if (query.deleted) sql += "items.deleted = ? AND ";
  for (const PropertyCondition& condition : query.conditions) {
    const std::string_view table = table_name(condition.table);
    switch (condition.op) {
      case Op::Exists:
        sql += fmt::format("items.rowid IN (SELECT item FROM {} WHERE name = ?) AND ", table);
        break;
      case Op::Absent:
        sql += fmt::format("items.rowid NOT IN (SELECT item FROM {} WHERE name = ?) AND ", table);
        break;
      default:
        sql += fmt::format("items.rowid IN (SELECT item FROM {} WHERE name = ? AND value{}) AND ",
                           table, operator_sql(condition.op));
    }
  }
  const bool descending = query.sort_order == SortOrder::Desc;
  if (query.after) {
    sql += fmt::format("({}, items.rowid) {} (?, ?) AND ", key_sql(query.order),
                       descending ? "<" : ">");
  }
  sql += "1";
  if (!count) {
    const std::string_view order = to_string(query.sort_order);
    sql += fmt::format(" ORDER BY {} {}, items.rowid {}", key_sql(query.order), order, order);
  }
  sql += ";";
  return sql;
}

Parameter as_parameter(const OrderKey& key) {
  return std::visit([](const auto& value) -> Parameter { return Parameter(value); }, key);
}

std::vector<Parameter> extended_parameters(const DatabaseSearch& query) {
  std::vector<Parameter> parameters;
  if (query.order.kind == Kind::Property) parameters.emplace_back(query.order.name);
  if (query.text) parameters.emplace_back(*query.text);
  for (Parameter& base : search_parameters(query)) parameters.push_back(std::move(base));
  for (const PropertyCondition& condition : query.conditions) {
    parameters.emplace_back(condition.name);
    if (condition.op != Op::Exists && condition.op != Op::Absent) {
      parameters.push_back(condition.operand);
    }
  }
  if (query.after) {
    parameters.push_back(as_parameter(query.after->key));
    parameters.emplace_back(query.after->rowid);
  }
  return parameters;
}

OrderKey read_key(const Statement& statement, const SearchOrder& order) {
  constexpr int kKey = 7;
  if (order.kind == Kind::Rank) return statement.column_double(kKey);
  if (order.kind == Kind::Property && order.table == PropertyTable::Strings) {
    return statement.column_text(kKey);
  }
  if (order.kind == Kind::Property && order.table == PropertyTable::Reals) {
    return statement.column_double(kKey);
  }
  return statement.column_int64(kKey);
}

Statement prepare_search(Transaction& tx, const std::string& sql) {
  if (logger().should_log(spdlog::level::debug)) {
    logger().debug("Executing search SQL: {}", sql);
  }
  return context_str("SQL query: " + sql, [&] { return tx.prepare(sql); });
}

}  // namespace

std::string search_items_sql(const DatabaseSearch& query) {
  return is_extended(query) ? extended_sql(query, false) : base_sql(query);
}

std::vector<FoundRow> search_page(Transaction& tx, const DatabaseSearch& query) {
  const bool extended = is_extended(query);
  const std::string sql = search_items_sql(query);
  Statement statement = prepare_search(tx, sql);
  statement.bind_all(extended ? extended_parameters(query) : search_parameters(query));

  std::vector<FoundRow> rows;
  std::uint64_t remaining = query.limit;
  while (true) {
    const bool has_row = statement.step();
    if (remaining == 0 || !has_row) break;
    FoundRow row{.item = read_item_base(statement)};
    row.key = extended ? read_key(statement, query.order) : OrderKey(row.item.date_server_modified);
    rows.push_back(std::move(row));
    --remaining;
  }
  return rows;
}

std::vector<ItemBase> search_items(Transaction& tx, const DatabaseSearch& query) {
  std::vector<ItemBase> items;
  for (FoundRow& row : search_page(tx, query)) items.push_back(std::move(row.item));
  return items;
}

std::uint64_t count_items(Transaction& tx, const DatabaseSearch& query) {
  Statement statement = prepare_search(tx, extended_sql(query, true));
  statement.bind_all(extended_parameters(query));
  statement.step();
  return static_cast<std::uint64_t>(statement.column_int64(0));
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
