#include "item_store/triggers.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "debug_text.hpp"
#include "error.hpp"
#include "property_types.hpp"

namespace quarn::item_store {

namespace {

struct SchemaItem {
  std::string item_type;
  std::string property_name;
  property_types::SchemaPropertyType value_type;
};

const Json* find_member(const JsonObject& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

// Reads the declaration the way a record reader would: members in key order (itemType,
// propertyName and valueType also sort in that order), wrong kinds reported where they are met,
// missing members after. Throws JsonReadError with the reader's text.
SchemaItem read_schema_item(const JsonObject& object) {
  auto read_text = [](const Json* value) -> std::string {
    if (!value->is_string()) {
      throw property_types::JsonReadError(fmt::format("invalid type: {}, expected a string",
                                                      property_types::describe_json_kind(*value)));
    }
    return value->get<std::string>();
  };
  const Json* item_type = find_member(object, "itemType");
  const Json* property_name = find_member(object, "propertyName");
  const Json* value_type = find_member(object, "valueType");
  SchemaItem item{};
  if (item_type) item.item_type = read_text(item_type);
  if (property_name) item.property_name = read_text(property_name);
  if (value_type) item.value_type = property_types::from_request_json(*value_type);
  if (!item_type) throw property_types::JsonReadError("missing field `itemType`");
  if (!property_name) throw property_types::JsonReadError("missing field `propertyName`");
  if (!value_type) throw property_types::JsonReadError("missing field `valueType`");
  return item;
}

}  // namespace

void trigger_before_item_create(sql::Transaction& tx, const CreateItem& item) {
  if (item._type != "ItemPropertySchema") return;

  // The rendered item would hold the base members and then the fields; the three members read
  // here are never base members, so the fields alone give the same reading without a copy.
  SchemaItem declaration;
  try {
    declaration = read_schema_item(item.fields);
  } catch (const property_types::JsonReadError& error) {
    throw Error::json(fmt::format("{}, Parsing of Schema item {}, {}:{}", error.what(),
                                  debug_string(item), debug_text::source_path(__FILE__), __LINE__));
  }
  property_types::validate_property_name(declaration.property_name);

  std::vector<std::int64_t> earlier;
  {
    auto select = tx.prepare(
        "SELECT rowid FROM items as item, strings as itemTypeStr, strings as propNameStr WHERE "
        "item.type = 'ItemPropertySchema' AND item.rowid = itemTypeStr.item AND item.rowid = "
        "propNameStr.item AND itemTypeStr.name = 'itemType' AND itemTypeStr.value = ? AND "
        "propNameStr.name = 'propertyName' AND propNameStr.value = ? ;");
    select.bind(declaration.item_type, declaration.property_name);
    while (select.step()) earlier.push_back(select.column_int64(0));
  }
  for (const std::int64_t rowid : earlier) {
    tx.prepare("DELETE FROM integers WHERE item = ?;").bind(rowid).execute();
    tx.prepare("DELETE FROM reals WHERE item = ?;").bind(rowid).execute();
    tx.prepare("DELETE FROM strings WHERE item = ?;").bind(rowid).execute();
    tx.prepare("DELETE FROM items WHERE rowid = ?;").bind(rowid).execute();
  }
}

}  // namespace quarn::item_store
