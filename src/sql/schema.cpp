/*
 * Reads the property declarations stored as items, each with its name and value type in two rows
 * of strings. get_schema builds the whole map, while get_schema_mark reads only a count and a
 * date, which a caller can compare with an earlier mark before reading the map again.
 */
#include "sql/schema.hpp"

#include "error.hpp"

namespace quarn::sql {

// Both joins must match, so a declaration lacking either string is left out without an error.
property_types::SchemaMap get_schema(Transaction& tx) {
  static constexpr std::string_view kSql =
      "SELECT thisProperty.value, thisType.value FROM items as item, strings as thisProperty, "
      "strings as thisType WHERE item.type = 'ItemPropertySchema' AND thisProperty.item = "
      "item.rowid AND thisType.item = item.rowid AND thisProperty.name = 'propertyName' AND "
      "thisType.name = 'valueType';";
  Statement statement =
      context_str("Failed to prepare SQL get_schema query", [&] { return tx.prepare(kSql); });
  statement.bind();
  property_types::SchemaMap map;
  while (statement.step()) {
    std::string name = statement.column_text(0);
    const property_types::SchemaPropertyType type =
        property_types::from_database_text(statement.column_text(1));
    map.insert_or_assign(std::move(name), type);
  }
  return map;
}

SchemaMark get_schema_mark(Transaction& tx) {
  static constexpr std::string_view kSql =
      "SELECT count(*), coalesce(max(dateServerModified), 0) FROM items "
      "WHERE type = 'ItemPropertySchema';";
  // The first read of most requests: a key that does not open the file fails here, and says so
  // as the schema's read always has.
  Statement statement =
      context_str("Failed to prepare SQL get_schema query", [&] { return tx.prepare(kSql); });
  statement.bind();
  statement.step();
  // With no declarations this is {0, 0}, which still differs from the default mark with its -1.
  return SchemaMark{statement.column_int64(0), statement.column_int64(1)};
}

}  // namespace quarn::sql
