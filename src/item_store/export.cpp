#include "item_store/export.hpp"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "item_store/item_json.hpp"
#include "sql/items.hpp"

namespace quarn::item_store {

namespace {

// The base members a creation takes, and a schema item's own declaration.
constexpr std::array<std::string_view, 5> kCreationBase = {"id", "type", "dateCreated",
                                                           "dateModified", "deleted"};
constexpr std::array<std::string_view, 3> kDeclaration = {"itemType", "propertyName", "valueType"};

// The rows of a stage after `after`, in rowid order: the schema items, or every other item; those
// the migrations wrote and nothing changed since are passed over.
std::vector<sql::ItemBase> read_page(sql::Transaction& tx, bool schema_items, std::int64_t after,
                                     std::size_t limit) {
  auto statement = tx.prepare(
      schema_items
          ? "SELECT rowid, id, type, dateCreated, dateModified, dateServerModified, deleted "
            "FROM items WHERE type = 'ItemPropertySchema' AND dateServerModified <> 0 "
            "AND rowid > ? ORDER BY rowid LIMIT ?;"
          : "SELECT rowid, id, type, dateCreated, dateModified, dateServerModified, deleted "
            "FROM items WHERE type <> 'ItemPropertySchema' AND dateServerModified <> 0 "
            "AND rowid > ? ORDER BY rowid LIMIT ?;");
  statement.bind(after, static_cast<std::int64_t>(limit));
  std::vector<sql::ItemBase> page;
  while (statement.step()) {
    page.push_back(sql::ItemBase{
        .rowid = statement.column_int64(0),
        .id = statement.column_text(1),
        .type = statement.column_text(2),
        .date_created = statement.column_int64(3),
        .date_modified = statement.column_int64(4),
        .date_server_modified = statement.column_int64(5),
        .deleted = statement.column_int64(6) != 0,
    });
  }
  return page;
}

// The ends of the edge whose own item is `self`, if it is one and both ends are there.
void add_edge_ends(sql::Transaction& tx, std::int64_t self, Json& element) {
  auto statement = tx.prepare(
      "SELECT source.id, target.id, edges.name FROM edges "
      "JOIN items AS source ON source.rowid = edges.source "
      "JOIN items AS target ON target.rowid = edges.target WHERE edges.self = ?;");
  statement.bind(self);
  if (!statement.step()) return;
  element["_source"] = statement.column_text(0);
  element["_target"] = statement.column_text(1);
  element["_name"] = statement.column_text(2);
}

// A declaration's valueType as a creation must spell it; any other text as it is (a creation
// then refuses it, as it refused it in the first place).
Json creation_value_type(const Json& stored) {
  if (!stored.is_string()) return stored;
  try {
    return Json(property_types::to_string(
        property_types::from_database_text(stored.get_ref<const std::string&>())));
  } catch (const Error&) {
    return stored;
  }
}

template <std::size_t N>
Json members_of(const Json& item, const std::array<std::string_view, N>& names) {
  Json taken = Json::object();
  for (const std::string_view name : names) {
    const auto found = item.find(name);
    if (found != item.end()) taken[std::string(name)] = *found;
  }
  return taken;
}

// What the schema item's creation in stage 1 does not give it, as an update's payload; nothing
// when it gives it everything.
std::optional<Json> schema_rest(Json&& item) {
  Json rest = std::move(item);
  const Json id = rest["id"];
  const Json date_modified = rest["dateModified"];
  for (const std::string_view name : kCreationBase) rest.erase(name);
  rest.erase("dateServerModified");
  rest.erase("itemType");
  rest.erase("propertyName");
  if (const auto value_type = rest.find("valueType");
      value_type != rest.end() && creation_value_type(*value_type) == *value_type) {
    rest.erase(value_type);
  }
  if (rest.empty()) return std::nullopt;
  rest["id"] = id;
  rest["dateModified"] = date_modified;
  return rest;
}

// The element of `item` in its stage; nothing when the stage has none for it.
std::optional<Json> element_of(sql::Transaction& tx, const property_types::SchemaMap& schema,
                               bool declarations, bool rest, sql::ItemBase&& base) {
  const std::int64_t rowid = base.rowid;
  const bool edge = base.type == "Edge";
  Json item = item_base_to_json(tx, schema, std::move(base));
  if (rest) return schema_rest(std::move(item));
  Json element;
  if (declarations) {
    element = members_of(item, kCreationBase);
    element.update(members_of(item, kDeclaration));
    if (const auto value_type = element.find("valueType"); value_type != element.end()) {
      *value_type = creation_value_type(*value_type);
    }
  } else {
    element = std::move(item);
    element.erase("dateServerModified");
    if (edge) add_edge_ends(tx, rowid, element);
  }
  element["_restored"] = true;
  return element;
}

void append(std::string& text, const Json& element) {
  try {
    text += element.dump();
  } catch (const Json::exception&) {
    throw Error(ErrorCode::internal_error,
                "An item of the export cannot be written as JSON: a text is not UTF-8");
  }
}

}  // namespace

std::optional<std::string> ExportLines::next(sql::Transaction& tx,
                                             const property_types::SchemaMap& schema) {
  while (stage_ != Stage::Done) {
    std::string line = read_line(tx, schema);
    if (!line.empty()) return line;
    stage_ = static_cast<Stage>(static_cast<int>(stage_) + 1);
    after_ = 0;
  }
  return std::nullopt;
}

std::string ExportLines::read_line(sql::Transaction& tx, const property_types::SchemaMap& schema) {
  const bool declarations = stage_ == Stage::Declarations;
  const bool rest = stage_ == Stage::SchemaRest;
  std::string elements;
  std::size_t count = 0;
  // A page may yield fewer elements than rows (stage 2 passes over schema items that need no
  // update): pages follow until the line is full or the stage has no more rows.
  while (count < kLineItems && elements.size() < kLineBytes) {
    std::vector<sql::ItemBase> page =
        read_page(tx, stage_ != Stage::Items, after_, kLineItems - count);
    if (page.empty()) break;
    for (sql::ItemBase& base : page) {
      if (count == kLineItems || elements.size() >= kLineBytes) break;
      after_ = base.rowid;
      std::optional<Json> element = element_of(tx, schema, declarations, rest, std::move(base));
      if (!element) continue;
      if (count++ > 0) elements += ',';
      append(elements, *element);
    }
  }
  if (count == 0) return {};
  return std::string(rest ? R"({"updateItems":[)" : R"({"createItems":[)") + elements + "]}\n";
}

}  // namespace quarn::item_store
