/*
 * Builds an item's flat JSON from three property tables and its base row. The properties go in
 * first and the base members are assigned over them, so a stored property called "deleted" cannot
 * hide the real column.
 */
#include "item_store/item_json.hpp"

#include "item_store/properties.hpp"

namespace quarn::item_store {

Json get_item_properties(sql::Transaction& tx, const property_types::SchemaMap& schema,
                         std::int64_t rowid) {
  Json object = Json::object();
  for (auto& row : sql::get_item_integers(tx, rowid)) {
    // An empty result leaves the member out altogether; it does not appear as null.
    if (auto value = read_integer_property(schema, row.name, row.value)) {
      object[std::move(row.name)] = std::move(*value);
    }
  }
  for (auto& row : sql::get_item_strings(tx, rowid)) {
    // Only the value is moved into the conversion, since the name is still needed as the key
    // afterwards.
    if (auto value = read_string_property(schema, row.name, std::move(row.value))) {
      object[std::move(row.name)] = std::move(*value);
    }
  }
  for (auto& row : sql::get_item_reals(tx, rowid)) {
    if (auto value = read_real_property(schema, row.name, row.value)) {
      object[std::move(row.name)] = std::move(*value);
    }
  }
  return object;
}

void add_item_base_properties(Json& object, const sql::ItemBase& item) {
  object["id"] = item.id;
  object["type"] = item.type;
  object["dateCreated"] = item.date_created;
  object["dateModified"] = item.date_modified;
  object["dateServerModified"] = item.date_server_modified;
  object["deleted"] = item.deleted;
}

Json item_base_to_json(sql::Transaction& tx, const property_types::SchemaMap& schema,
                       sql::ItemBase&& item) {
  Json object = get_item_properties(tx, schema, item.rowid);
  add_item_base_properties(object, item);
  return object;
}

}  // namespace quarn::item_store
