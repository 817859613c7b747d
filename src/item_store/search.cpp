#include "item_store/search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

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

// A search as the database runs it, with the texts its query borrows.
struct PlannedSearch {
  sql::DatabaseSearch query;
  std::deque<std::string> texts;
};

namespace {

spdlog::logger& logger() {
  return log::of<"quarn::internal_api">();
}

using property_types::SchemaPropertyType;
using Op = sql::PropertyCondition::Op;

// The found rows whose properties are read together, one statement per property table: enough
// to spread a statement's cost, few enough that the page's ids stay a short bound text.
constexpr std::size_t kItemsPerPage = 100;
// The first page of an answer, before the size of its items is known: a page is read whole
// before it is written, so that a page of large items must not be much more than a piece.
constexpr std::size_t kFirstPage = 8;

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

// Plans `search` into `planned`, in place: its query borrows the texts beside it.
void plan(PlannedSearch& planned, sql::Transaction& tx, const property_types::SchemaMap& schema,
          const Search& search) {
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

// The item JSON of a found row, with its snippet when the search asked for one.
Json found_item(sql::Transaction& tx, const property_types::SchemaMap& schema, const Search& search,
                const PlannedSearch& planned, sql::FoundRow&& row) {
  const std::int64_t rowid = row.item.rowid;
  Json item = item_base_to_json(tx, schema, std::move(row.item));
  if (search.snippet) {
    std::optional<std::string> snippet = sql::full_text_snippet(tx, *planned.query.text, rowid);
    item["_snippet"] = snippet ? Json(std::move(*snippet)) : Json();
  }
  return item;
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
  PlannedSearch planned;
  plan(planned, tx, schema, search);
  std::vector<Json> items;
  sql::SearchRows rows(tx, planned.query);
  while (std::optional<sql::FoundRow> row = rows.next()) {
    items.push_back(found_item(tx, schema, search, planned, std::move(*row)));
  }
  return items;
}

SearchAnswer::SearchAnswer(sql::Transaction& tx, const property_types::SchemaMap& schema,
                           Search&& search)
    : schema_(schema), search_(std::move(search)) {
  log_search(search_);
  refuse_other_properties(search_);
  planned_ = std::make_unique<PlannedSearch>();
  plan(*planned_, tx, schema_, search_);
}

SearchAnswer::~SearchAnswer() = default;

bool SearchAnswer::write(sql::Transaction& tx, JsonText& out, std::size_t bytes) {
  if (complete_) return true;
  if (!rows_) {
    if (search_.count) {
      out.append(Json{{"count", sql::count_items(tx, planned_->query)}});
      return complete_ = true;
    }
    out.text += search_.after ? "{\"items\":[" : "[";
    rows_.emplace(tx, planned_->query);
  }
  std::vector<sql::ItemBase> page;
  std::vector<std::optional<std::string>> snippets;
  bool read_all = false;
  while (out.text.size() < bytes && out.writable && !read_all) {
    // As many items as the rest of the piece is likely to hold, going by those written so far.
    std::size_t wanted = kFirstPage;
    if (found_ > 0) {
      const std::uint64_t per_item = std::max<std::uint64_t>(1, written_bytes_ / found_);
      wanted = std::clamp<std::uint64_t>((bytes - out.text.size()) / per_item, 1, kItemsPerPage);
    }
    const bool follows_item = found_ > 0;
    while (page.size() < wanted) {
      std::optional<sql::FoundRow> row = rows_->next();
      if (!row) {
        read_all = true;
        break;
      }
      ++found_;
      last_ = sql::SearchPosition{.key = std::move(row->key), .rowid = row->item.rowid};
      if (search_.snippet) {
        snippets.push_back(sql::full_text_snippet(tx, *planned_->query.text, last_->rowid));
      }
      page.push_back(std::move(row->item));
    }
    const std::size_t before = out.text.size();
    append_items(tx, schema_, page, out, {.follows_item = follows_item, .snippets = snippets});
    written_bytes_ += out.text.size() - before;
    page.clear();
    snippets.clear();
  }
  if (!read_all) return false;
  out.text += ']';
  if (search_.after) {
    // A full page may have more after it; a shorter one is the last.
    out.text += ",\"_after\":";
    if (last_ && found_ == search_.limit) {
      out.append(Json(encode_search_cursor(planned_->query.order, *last_)));
    } else {
      out.text += "null";
    }
    out.text += '}';
  }
  rows_.reset();
  return complete_ = true;
}

JsonText search_text(sql::Transaction& tx, const property_types::SchemaMap& schema,
                     Search&& search) {
  SearchAnswer answer(tx, schema, std::move(search));
  JsonText text;
  answer.write(tx, text, SIZE_MAX);
  return text;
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
