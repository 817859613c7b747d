#include "sql/search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ranges>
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

// Whether a condition compares the property's value, rather than asking whether it is there.
bool compares_value(const PropertyCondition& condition) {
  return condition.op != Op::Exists && condition.op != Op::Absent;
}

// A group's comparisons of `column`, joined by AND ("value >= ? AND value < ?"); empty for an
// Exists or Absent.
std::string value_terms(std::span<const PropertyCondition> group, std::string_view column) {
  std::string terms;
  for (const PropertyCondition& comparison : group) {
    if (!compares_value(comparison)) continue;
    if (!terms.empty()) terms += " AND ";
    terms += fmt::format("{}{}", column, operator_sql(comparison.op));
  }
  return terms;
}

// What a group's subquery asks of its table's rows: the name, and the value's comparisons.
std::string group_filter(std::span<const PropertyCondition> group) {
  const std::string terms = value_terms(group, "value");
  return terms.empty() ? "name = ?" : "name = ? AND " + terms;
}

// The operands of a group's comparisons, in the order of its terms.
void add_operands(std::vector<Parameter>& parameters, std::span<const PropertyCondition> group) {
  for (const PropertyCondition& comparison : group) {
    if (compares_value(comparison)) parameters.push_back(comparison.operand);
  }
}

// Whether the rows come from the sets of the property conditions or the full-text hits, which
// are then the only way in: a condition's set is read from its table's index (name, value), or
// (name, item) for Exists, while an Absent condition narrows nothing.
bool narrowed(const DatabaseSearch& query) {
  return query.text || std::ranges::any_of(query.conditions, [](const PropertyCondition& c) {
           return c.op != Op::Absent;
         });
}

// The conditions in groups that one subquery answers: the comparisons of one property's value
// that follow each other (a range such as gte and lt, which must hold of the same row), and each
// Exists or Absent on its own.
std::vector<std::span<const PropertyCondition>> value_groups(
    std::span<const PropertyCondition> conditions) {
  std::vector<std::span<const PropertyCondition>> groups;
  std::size_t begin = 0;
  for (std::size_t at = 1; at <= conditions.size(); ++at) {
    const bool joins = at < conditions.size() && compares_value(conditions[at]) &&
                       compares_value(conditions[begin]) &&
                       conditions[at].name == conditions[begin].name;
    if (joins) continue;
    groups.push_back(conditions.subspan(begin, at - begin));
    begin = at;
  }
  return groups;
}

// The group that compares the value the query is ordered by (a range of the order's own
// property), which the walk along that property's index answers itself.
std::optional<std::size_t> own_group(
    const DatabaseSearch& query, const std::vector<std::span<const PropertyCondition>>& groups) {
  if (query.order.kind != Kind::Property || query.text) return std::nullopt;
  for (std::size_t at = 0; at < groups.size(); ++at) {
    const PropertyCondition& first = groups[at].front();
    if (first.name == query.order.name && first.table == query.order.table &&
        compares_value(first)) {
      return at;
    }
  }
  return std::nullopt;
}

// Whether the query walks its order's property index in value order (within the range of its
// own group), which a page leaves early: ordered by a property, not narrowed or with a range of
// that property.
bool walks_property(const DatabaseSearch& query) {
  const bool own = own_group(query, value_groups(query.conditions)).has_value();
  return query.order.kind == Kind::Property && !query.text && (own || !narrowed(query));
}

// Whether a walk probes the group by joining its table on the (item, name) index, at most one
// row for each item, rather than through a subquery run for each item: the engine's cost of
// starting that subquery was about as much as the probe itself. An Absent group stays a
// NOT EXISTS.
bool joined(bool probe, std::span<const PropertyCondition> group) {
  return probe && group.front().op != Op::Absent;
}

// The text of an extended query: its rows with their keys, or their count.
//
// The engine has no statistics of an owner's data, so the text says which way in it takes. A
// narrowed query begins at the hits or at a condition's set, looks its items up by rowid and
// sorts what it found; its base-column terms carry a unary + so that the engine does not walk
// every item of a type in date order instead, probing each against the sets. A query ordered by
// a property, not narrowed or with a range of that property, walks that property's index in
// value order (within the range), which a page leaves early. A query in the order of changes
// whose conditions match many items walks the items in that order instead (walk_dates). A walk
// probes each item against the other conditions through the (item, name) indexes. CROSS JOIN
// keeps the tables in the order written.
std::string extended_sql(const DatabaseSearch& query, bool count, bool walk_dates = false) {
  const bool by_property = query.order.kind == Kind::Property;
  const auto groups = value_groups(query.conditions);
  const std::optional<std::size_t> own = own_group(query, groups);
  const bool by_sets = narrowed(query);
  const bool along_order = walks_property(query);
  const bool probe = walk_dates || along_order;
  const bool narrow = by_sets && !probe;
  std::string sql = count ? "SELECT count(*) FROM "
                          : fmt::format(
                                "SELECT items.rowid, items.id, items.type, items.dateCreated, "
                                "items.dateModified, items.dateServerModified, items.deleted, {} "
                                "FROM ",
                                key_sql(query.order));
  // The best rank of each item one of whose indexed values matches the query.
  if (query.text) {
    sql += fmt::format("({}) AS hits CROSS JOIN items ON items.rowid = hits.item",
                       kFullTextMatchesSql);
  } else if (along_order) {
    sql += fmt::format(
        "{} AS ordered CROSS JOIN items ON items.rowid = ordered.item AND ordered.name = ?",
        table_name(query.order.table));
  } else if (walk_dates) {
    sql += query._type ? "items INDEXED BY idx_items_type_dateServerModified"
                       : "items INDEXED BY idx_items_dateServerModified";
  } else {
    sql += "items";
  }
  if (by_property && !along_order) {
    sql +=
        fmt::format(" CROSS JOIN {} AS ordered ON ordered.item = items.rowid AND ordered.name = ?",
                    table_name(query.order.table));
  }
  for (std::size_t at = 0; at < groups.size(); ++at) {
    if (at == own || !joined(probe, groups[at])) continue;
    const std::string_view table = table_name(groups[at].front().table);
    const std::string alias = fmt::format("probed{}", at);
    sql += fmt::format(
        " CROSS JOIN {0} AS {1} INDEXED BY idx_{0}_item_name ON {1}.item = items.rowid AND "
        "{1}.name = ?",
        table, alias);
    if (const std::string terms = value_terms(groups[at], alias + ".value"); !terms.empty()) {
      sql += " AND " + terms;
    }
  }
  const std::string_view column = narrow ? "+items." : "items.";
  sql += " WHERE ";
  if (own) sql += value_terms(groups[*own], "ordered.value") + " AND ";
  if (query.rowid) sql += "items.rowid = ? AND ";
  if (query.id) sql += fmt::format("{}id = ? AND ", column);
  if (query._type) sql += fmt::format("{}type = ? AND ", column);
  if (query.date_server_modified_gte) sql += fmt::format("{}dateServerModified >= ? AND ", column);
  if (query.date_server_modified_lt) sql += fmt::format("{}dateServerModified < ? AND ", column);
  if (query.deleted) sql += "items.deleted = ? AND ";
  for (std::size_t at = 0; at < groups.size(); ++at) {
    if (at == own || joined(probe, groups[at])) continue;
    std::span<const PropertyCondition> group = groups[at];
    const PropertyCondition& first = group.front();
    const std::string_view table = table_name(first.table);
    const std::string filter = group_filter(group);
    // A walk probes each item through the (item, name) index (only an Absent group is left to
    // probe here, the others are joined); otherwise the set is read once.
    const bool absent = first.op == Op::Absent;
    if (probe) {
      sql += fmt::format("NOT EXISTS (SELECT 1 FROM {} WHERE item = items.rowid AND {}) AND ",
                         table, filter);
    } else {
      sql += fmt::format("items.rowid {}IN (SELECT item FROM {} WHERE {}) AND ",
                         absent ? "NOT " : "", table, filter);
    }
  }
  const bool descending = query.sort_order == SortOrder::Desc;
  if (query.after) {
    const std::string_view key = key_sql(query.order);
    sql += fmt::format("({}{}, items.rowid) {} (?, ?) AND ", narrow ? "+" : "", key,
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

// In the order of extended_sql's text: the joins' first, then the terms of WHERE.
std::vector<Parameter> extended_parameters(const DatabaseSearch& query, bool walk_dates = false) {
  std::vector<Parameter> parameters;
  if (query.text) parameters.emplace_back(*query.text);
  if (query.order.kind == Kind::Property) parameters.emplace_back(query.order.name);
  const auto groups = value_groups(query.conditions);
  const std::optional<std::size_t> own = own_group(query, groups);
  const bool probe = walk_dates || walks_property(query);
  for (std::size_t at = 0; at < groups.size(); ++at) {
    if (at == own || !joined(probe, groups[at])) continue;
    parameters.emplace_back(groups[at].front().name);
    add_operands(parameters, groups[at]);
  }
  if (own) add_operands(parameters, groups[*own]);
  for (Parameter& base : search_parameters(query)) parameters.push_back(std::move(base));
  for (std::size_t at = 0; at < groups.size(); ++at) {
    if (at == own || joined(probe, groups[at])) continue;
    parameters.emplace_back(groups[at].front().name);
    add_operands(parameters, groups[at]);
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

namespace {

// Above this many matches of its first condition, a page in the order of changes walks the
// items in that order rather than looking up and sorting every match: at 1,000 matches a walk
// for a page of 50 reads about as many rows as the sort would, and from there on fewer.
constexpr std::int64_t kWalkAbove = 1000;
// The pages short enough to end a walk early.
constexpr std::uint64_t kWalkedPage = 1000;

// Whether a page of `query` should walk the items in the order of changes: its conditions'
// first set, counted on its index up to kWalkAbove, holds more.
bool walks_dates(Transaction& tx, const DatabaseSearch& query) {
  if (query.text || query.order.kind != Kind::ServerModified || query.limit > kWalkedPage) {
    return false;
  }
  for (std::span<const PropertyCondition> group : value_groups(query.conditions)) {
    if (group.front().op == Op::Absent) continue;
    std::vector<Parameter> parameters{group.front().name};
    add_operands(parameters, group);
    parameters.emplace_back(kWalkAbove + 1);
    Statement statement =
        tx.prepare(fmt::format("SELECT count(*) FROM (SELECT 1 FROM {} WHERE {} LIMIT ?);",
                               table_name(group.front().table), group_filter(group)));
    statement.bind_all(parameters);
    statement.step();
    return statement.column_int64(0) > kWalkAbove;
  }
  return false;
}

}  // namespace

namespace {

Statement prepare_rows(Transaction& tx, const DatabaseSearch& query) {
  const bool extended = is_extended(query);
  const bool walk_dates = extended && walks_dates(tx, query);
  Statement statement =
      prepare_search(tx, walk_dates ? extended_sql(query, false, true) : search_items_sql(query));
  statement.bind_all(extended ? extended_parameters(query, walk_dates) : search_parameters(query));
  return statement;
}

}  // namespace

SearchRows::SearchRows(Transaction& tx, const DatabaseSearch& query)
    : statement_(prepare_rows(tx, query)),
      extended_(is_extended(query)),
      order_{.kind = query.order.kind, .table = query.order.table},
      remaining_(query.limit) {}

std::optional<FoundRow> SearchRows::next() {
  if (remaining_ == 0 || !statement_.step()) return std::nullopt;
  --remaining_;
  FoundRow row{.item = read_item_base(statement_)};
  row.key = extended_ ? read_key(statement_, order_) : OrderKey(row.item.date_server_modified);
  return row;
}

std::vector<FoundRow> search_page(Transaction& tx, const DatabaseSearch& query) {
  std::vector<FoundRow> rows;
  SearchRows found(tx, query);
  while (std::optional<FoundRow> row = found.next()) rows.push_back(std::move(*row));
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
