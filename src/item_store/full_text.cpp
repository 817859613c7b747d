/*
 * Applies a wanted set of names as a difference from the stored set: each name is checked against
 * the schema, the missing ones are added, the surplus ones removed, and the outcome is read back
 * from the database.
 */
#include "item_store/full_text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "error.hpp"
#include "sql/full_text.hpp"

namespace quarn::item_store {

namespace {

void check_searchable(const property_types::SchemaMap& schema, const std::string& name) {
  const auto it = schema.find(name);
  if (it == schema.end())
    throw Error(ErrorCode::property_not_in_schema,
                fmt::format("Property {} not defined in Schema", name));
  if (it->second != property_types::SchemaPropertyType::Text) {
    throw Error(ErrorCode::full_text_property_not_text,
                fmt::format("Property {} is not Text: only Text properties can be searched "
                            "by their words",
                            name));
  }
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::vector<std::string> set_full_text_properties(sql::Transaction& tx,
                                                  const property_types::SchemaMap& schema,
                                                  const std::vector<std::string>& names) {
  for (const auto& name : names) check_searchable(schema, name);
  // Read once, before the writes, and compared by both loops. With {a, b} chosen and {b, c}
  // wanted, c is added, then a is removed, and b is not touched.
  const auto chosen = sql::full_text_properties(tx);
  // Additions first: replacing the whole set then never drops the layout only to create it again.
  for (const auto& name : names) {
    if (!contains(chosen, name)) sql::add_full_text_property(tx, name);
  }
  for (const auto& name : chosen) {
    if (!contains(names, name)) sql::remove_full_text_property(tx, name);
  }
  // Read again because `chosen` still holds the set from before the changes.
  return sql::full_text_properties(tx);
}

std::vector<std::string> full_text_properties(sql::Transaction& tx) {
  return sql::full_text_properties(tx);
}

}  // namespace quarn::item_store
