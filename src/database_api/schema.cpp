/*
 * Reads the property schema stored in the database into a map from property name to value type,
 * through the caller's transaction. An item lacking either string yields no row.
 */
#include "database_api/schema.hpp"

#include "error.hpp"

namespace quarn::database_api {

schema::SchemaMap get_schema(Transaction& tx) {
  static constexpr std::string_view kSql =
      "SELECT thisProperty.value, thisType.value FROM items as item, strings as thisProperty, "
      "strings as thisType WHERE item.type = 'ItemPropertySchema' AND thisProperty.item = "
      "item.rowid AND thisType.item = item.rowid AND thisProperty.name = 'propertyName' AND "
      "thisType.name = 'valueType';";
  Statement statement =
      context_str("Failed to prepare SQL get_schema query", [&] { return tx.prepare(kSql); });
  statement.bind();
  schema::SchemaMap map;
  while (statement.step()) {
    std::string name = statement.column_text(0);
    const schema::SchemaPropertyType type = schema::from_database_text(statement.column_text(1));
    // When two items declare one property, the row stepped later wins; the query sets no order.
    map.insert_or_assign(std::move(name), type);
  }
  return map;
}

}  // namespace quarn::database_api
