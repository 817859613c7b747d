/*
 * Builds an item's JSON from its row and its property rows. item_base_to_json is the full path: it
 * gathers the typed properties by rowid, then writes the base columns into the same object.
 */
#include "internal_api/item_json.hpp"

#include "internal_api/properties.hpp"

namespace quarn::internal_api {

// Integer, string and real rows are read in turn, each typed through the schema map. A row whose
// reader yields no value is left out, so an item without readable properties gives an empty
// object, not null.
Json get_item_properties(database_api::Transaction& tx, const schema::SchemaMap& schema,
                         std::int64_t rowid) {
  Json object = Json::object();
  for (auto& row : database_api::get_item_integers(tx, rowid)) {
    if (auto value = read_integer_property(schema, row.name, row.value)) {
      object[std::move(row.name)] = std::move(*value);
    }
  }
  for (auto& row : database_api::get_item_strings(tx, rowid)) {
    if (auto value = read_string_property(schema, row.name, std::move(row.value))) {
      // Only the value was moved above, so the name is still whole to serve as the key.
      object[std::move(row.name)] = std::move(*value);
    }
  }
  for (auto& row : database_api::get_item_reals(tx, rowid)) {
    if (auto value = read_real_property(schema, row.name, row.value)) {
      object[std::move(row.name)] = std::move(*value);
    }
  }
  return object;
}

void add_item_base_properties(Json& object, const database_api::ItemBase& item) {
  object["id"] = item.id;
  object["type"] = item.type;
  object["dateCreated"] = item.date_created;
  object["dateModified"] = item.date_modified;
  object["dateServerModified"] = item.date_server_modified;
  object["deleted"] = item.deleted;
}

Json item_base_to_json(database_api::Transaction& tx, const schema::SchemaMap& schema,
                       database_api::ItemBase&& item) {
  Json object = get_item_properties(tx, schema, item.rowid);
  // Comes after the properties so that the base columns win: a stored property named "id" or
  // "deleted" is overwritten here.
  add_item_base_properties(object, item);
  return object;
}

}  // namespace quarn::internal_api
