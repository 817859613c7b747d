#include "item_store/search.hpp"

#include <fmt/format.h>

#include <deque>
#include <optional>
#include <string>

#include "debug_text.hpp"
#include "error.hpp"
#include "item_store/item_json.hpp"
#include "item_store/item_pages.hpp"
#include "item_store/properties.hpp"
#include "item_store/search_cursor.hpp"
#include "log.hpp"
#include "sql/full_text.hpp"
#include "sql/search.hpp"

namespace quarn::item_store {

namespace {

spdlog::logger& logger() {
  return log::of<"quarn::internal_api">();
}

using property_types::SchemaPropertyType;
using Op = sql::PropertyCondition::Op;

// The found rows whose properties are read together, one statement per property table: enough
// to spread a statement's cost, few enough that the page's ids stay a short bound text.
constexpr std::size_t kItemsPerPage = 100;

// A search as the database runs it, with the texts its query borrows.
struct PlannedSearch {
  sql::DatabaseSearch query;
  std::deque<std::string> texts;
};

// Refused with 400 unless the schema declares `name`.
SchemaPropertyType declared_type(const property_types::SchemaMap& schema, const std::string& name) {
  auto it = schema.find(name);
  if (it == schema.end())
    throw Error(ErrorCode::property_not_in_schema,
                fmt::format("Property {} not defined in Schema", name));
  return it->second;
}

std::optional<Op> comparison(std::string_view name) {
  static constexpr std::pair<std::string_view, Op> kComparisons[] = {
      {"eq", Op::Eq}, {"ne", Op::Ne},   {"lt", Op::Lt}, {"lte", Op::Lte},
      {"gt", Op::Gt}, {"gte", Op::Gte}, {"in", Op::In}, {"exists", Op::Exists},
  };
  for (const auto& [text, op] : kComparisons) {
    if (text == name) return op;
  }
  return std::nullopt;
}

// One condition of `where` on the property `name`: `op` with `operand`, converted by the
// property's declared type as create_item converts a value. A null operand stands for no value.
sql::PropertyCondition condition(PlannedSearch& planned, const std::string& name,
                                 SchemaPropertyType type, std::string_view op_name, Op op,
                                 const Json& operand) {
  sql::PropertyCondition condition{.name = name, .table = table_of(type), .op = op};
  auto borrowed = [&planned](sql::StoredValue&& value) -> sql::Statement::Value {
    if (auto* text = std::get_if<std::string>(&value)) {
      return std::string_view(planned.texts.emplace_back(std::move(*text)));
    }
    if (auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
    return std::get<double>(value);
  };
  if (op == Op::Exists) {
    if (!operand.is_boolean()) {
      throw Error(ErrorCode::search_invalid,
                  fmt::format("Condition exists on property {} takes true or false", name));
    }
    condition.op = operand.get<bool>() ? Op::Exists : Op::Absent;
    return condition;
  }
  if (op == Op::In) {
    if (!operand.is_array()) {
      throw Error(ErrorCode::search_invalid,
                  fmt::format("Condition in on property {} takes a list of values", name));
    }
    Json stored = Json::array();
    for (const Json& element : operand) {
      std::visit([&stored](auto&& value) { stored.push_back(std::move(value)); },
                 stored_value(type, name, element));
    }
    condition.operand = std::string_view(planned.texts.emplace_back(stored.dump()));
    return condition;
  }
  if (operand.is_null()) {
    if (op == Op::Eq || op == Op::Ne) {
      condition.op = op == Op::Eq ? Op::Absent : Op::Exists;
      return condition;
    }
    throw Error(ErrorCode::search_invalid,
                fmt::format("Condition {} on property {} takes a value, not null", op_name, name));
  }
  condition.operand = borrowed(stored_value(type, name, operand));
  return condition;
}

// The conditions of `where`, all of which an item meets to match: a property's name and a value
// (equality) or an object of comparisons with their operands.
void plan_conditions(PlannedSearch& planned, const property_types::SchemaMap& schema,
                     const JsonObject& where) {
  for (const auto& [name, wanted] : where) {
    const SchemaPropertyType type = declared_type(schema, name);
    if (!wanted.is_object()) {
      planned.query.conditions.push_back(condition(planned, name, type, "eq", Op::Eq, wanted));
      continue;
    }
    if (wanted.empty()) {
      throw Error(ErrorCode::search_invalid, fmt::format("No condition on property {}", name));
    }
    for (const auto& [op_name, operand] : wanted.items()) {
      std::optional<Op> op = comparison(op_name);
      if (!op) {
        throw Error(ErrorCode::search_invalid,
                    fmt::format("Unknown condition {} on property {}: expected eq, ne, lt, "
                                "lte, gt, gte, in or exists",
                                op_name, name));
      }
      planned.query.conditions.push_back(condition(planned, name, type, op_name, *op, operand));
    }
  }
}

PlannedSearch plan(sql::Transaction& tx, const property_types::SchemaMap& schema,
                   const Search& search) {
  PlannedSearch planned;
  sql::DatabaseSearch& query = planned.query;
  if (search.id) query.id = *search.id;
  if (search._type) query._type = *search._type;
  query.date_server_modified_gte = search.date_server_modified_gte;
  query.date_server_modified_lt = search.date_server_modified_lt;
  query.deleted = search.deleted;
  query.sort_order = search.sort_order;
  query.limit = search.limit;
  if (search.where) plan_conditions(planned, schema, *search.where);
  if (search.text) {
    // A malformed query fails here with FTS5's reason, and not later as a storage failure.
    sql::check_full_text_query(tx, *search.text);
    query.text = *search.text;
    query.order.kind = sql::SearchOrder::Kind::Rank;
  } else if (search.snippet) {
    throw Error(ErrorCode::search_invalid, "A snippet needs a full-text query (text)");
  }
  if (search.order_by) {
    query.order = {.kind = sql::SearchOrder::Kind::Property,
                   .name = *search.order_by,
                   .table = table_of(declared_type(schema, *search.order_by))};
  }
  if (search.after && !search.after->empty()) {
    query.after = decode_search_cursor(query.order, *search.after);
    if (!query.after) {
      throw Error(
          ErrorCode::search_invalid,
          "Invalid _after: not a cursor that a page of a search in the same order answered");
    }
  }
  return planned;
}

void refuse_other_properties(const Search& search) {
  if (search.other_properties.empty()) return;
  std::string keys;
  for (const auto& [key, value] : search.other_properties) {
    if (!keys.empty()) keys += ", ";
    // Quoted as in the "Searching by fields" line, so one key reads the same in both.
    debug_text::append_quoted(keys, key);
  }
  throw Error(ErrorCode::search_invalid,
              fmt::format("Cannot search by non-base properties: [{}]. In the future we "
                          "will allow searching for other properties. See HTTP_API.md for "
                          "details.",
                          keys));
}

// The search itself: each matching item's JSON is handed to `found`, in order; answers the
// position of the last one.
std::optional<sql::SearchPosition> for_each_found(sql::Transaction& tx,
                                                  const property_types::SchemaMap& schema,
                                                  const Search& search,
                                                  const PlannedSearch& planned,
                                                  const std::function<void(Json&&)>& found) {
  std::optional<sql::SearchPosition> last;
  for (sql::FoundRow& row : sql::search_page(tx, planned.query)) {
    last = sql::SearchPosition{.key = std::move(row.key), .rowid = row.item.rowid};
    Json item = item_base_to_json(tx, schema, std::move(row.item));
    if (search.snippet) {
      std::optional<std::string> snippet =
          sql::full_text_snippet(tx, *planned.query.text, last->rowid);
      item["_snippet"] = snippet ? Json(std::move(*snippet)) : Json();
    }
    found(std::move(item));
  }
  return last;
}

// The values a search gave are the owner's data: the info line names what was given, and only
// the debug line shows the values.
void log_search(const Search& search) {
  if (logger().should_log(spdlog::level::info)) {
    logger().info("Searching by fields {}", search.info_string());
  }
  if (logger().should_log(spdlog::level::debug)) {
    logger().debug("Searching with values {}", search.debug_string());
  }
}

}  // namespace

std::vector<Json> search(sql::Transaction& tx, const property_types::SchemaMap& schema,
                         Search&& search) {
  log_search(search);
  refuse_other_properties(search);
  const PlannedSearch planned = plan(tx, schema, search);
  std::vector<Json> items;
  for_each_found(tx, schema, search, planned,
                 [&items](Json&& item) { items.push_back(std::move(item)); });
  return items;
}

JsonText search_text(sql::Transaction& tx, const property_types::SchemaMap& schema,
                     Search&& search) {
  log_search(search);
  refuse_other_properties(search);
  const PlannedSearch planned = plan(tx, schema, search);
  if (search.count) {
    JsonText answer;
    answer.append(Json{{"count", sql::count_items(tx, planned.query)}});
    return answer;
  }
  const bool paged = search.after.has_value();
  JsonText answer{.text = paged ? "{\"items\":[" : "["};
  std::uint64_t found = 0;
  std::optional<sql::SearchPosition> last;
  // The found rows are written a page at a time, each page's properties read together.
  std::vector<sql::ItemBase> page;
  std::vector<std::optional<std::string>> snippets;
  auto write_page = [&] {
    append_items(tx, schema, page, answer,
                 {.follows_item = found > page.size(), .snippets = snippets});
    page.clear();
    snippets.clear();
  };
  for (sql::FoundRow& row : sql::search_page(tx, planned.query)) {
    ++found;
    last = sql::SearchPosition{.key = std::move(row.key), .rowid = row.item.rowid};
    if (search.snippet) {
      snippets.push_back(sql::full_text_snippet(tx, *planned.query.text, last->rowid));
    }
    page.push_back(std::move(row.item));
    if (page.size() == kItemsPerPage) write_page();
  }
  write_page();
  answer.text += ']';
  if (paged) {
    // A full page may have more after it; a shorter one is the last.
    answer.text += ",\"_after\":";
    if (last && found == search.limit) {
      answer.append(Json(encode_search_cursor(planned.query.order, *last)));
    } else {
      answer.text += "null";
    }
    answer.text += '}';
  }
  return answer;
}

std::vector<Json> get_item_tx(sql::Transaction& tx, const property_types::SchemaMap& schema,
                              const std::string& id) {
  if (logger().should_log(spdlog::level::info)) logger().info("Getting item {}", id);
  Search lookup;
  lookup.id = id;
  lookup.limit = 1;
  return search(tx, schema, std::move(lookup));
}

}  // namespace quarn::item_store
