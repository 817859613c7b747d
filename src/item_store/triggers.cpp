#include "item_store/triggers.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "debug_text.hpp"
#include "error.hpp"
#include "json.hpp"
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
// missing members after.
Decoded<SchemaItem> read_schema_item(const JsonObject& object) {
  const Json* item_type = find_member(object, "itemType");
  const Json* property_name = find_member(object, "propertyName");
  const Json* value_type = find_member(object, "valueType");
  for (const Json* text : {item_type, property_name}) {
    if (text != nullptr && !text->is_string()) return json::wrong_kind(*text, "a string");
  }
  SchemaItem item{};
  if (value_type) {
    const auto type = property_types::from_request_json(*value_type);
    if (!type) return type.error();
    item.value_type = *type;
  }
  if (!item_type) return DecodeError{"missing field `itemType`"};
  if (!property_name) return DecodeError{"missing field `propertyName`"};
  if (!value_type) return DecodeError{"missing field `valueType`"};
  item.item_type = item_type->get<std::string>();
  item.property_name = property_name->get<std::string>();
  return item;
}

}  // namespace

void trigger_before_item_create(sql::Transaction& tx, const CreateItem& item) {
  if (item._type != "ItemPropertySchema") return;

  // The rendered item would hold the base members and then the fields; the three members read
  // here are never base members, so the fields alone give the same reading without a copy.
  Decoded<SchemaItem> declaration = read_schema_item(item.fields);
  if (!declaration) {
    throw Error::json(fmt::format("{}, Parsing of Schema item {}, {}:{}",
                                  declaration.error().c_str_reason(), debug_string(item),
                                  debug_text::source_path(__FILE__), __LINE__));
  }
  property_types::validate_property_name(declaration->property_name);

  std::vector<std::int64_t> earlier;
  {
    auto select = tx.prepare(
        "SELECT rowid FROM items as item, strings as itemTypeStr, strings as propNameStr WHERE "
        "item.type = 'ItemPropertySchema' AND item.rowid = itemTypeStr.item AND item.rowid = "
        "propNameStr.item AND itemTypeStr.name = 'itemType' AND itemTypeStr.value = ? AND "
        "propNameStr.name = 'propertyName' AND propNameStr.value = ? ;");
    select.bind(declaration->item_type, declaration->property_name);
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
