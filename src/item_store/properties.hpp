// Typing of property values by the schema: the write conversion (JSON value -> stored row) and
// the read conversion (stored row -> JSON value).
//
// A property is written only when the schema declares its name; its value is converted by the
// declared type and stored in the one table that type uses, after any earlier value of the
// property has been removed from all three tables (so a null value clears the property).
//
// Thread-safety: as the transaction it runs on (one thread at a time); the read conversion is
// pure apart from its warning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "property_types.hpp"
#include "requests.hpp"
#include "sql/connection.hpp"
#include "sql/search.hpp"

namespace quarn::item_store {

// The table a value of `type` is stored in.
sql::PropertyTable table_of(property_types::SchemaPropertyType type);

// `value` converted as the schema's `type` stores it: the conversion of insert_property, with its
// Error 400 for a JSON kind the type does not take or an Integer that is not a signed 64-bit
// integer. Not for null, which stores nothing.
sql::StoredValue stored_value(property_types::SchemaPropertyType type, std::string_view name,
                              const Json& value);

// Throws Error 400 for an undeclared name, a JSON kind the type does not take, or a number that
// is not a signed 64-bit integer for Integer; the storage failure for a failing statement. A
// failure after the delete step leaves the old value deleted inside the transaction.
void insert_property(sql::Transaction& tx, const property_types::SchemaMap& schema,
                     std::int64_t rowid, std::string_view name, const Json& value);

// The JSON value of one stored row, or nothing (with a warning) when the schema does not admit
// a row of that table under that name.
std::optional<Json> read_integer_property(const property_types::SchemaMap& schema,
                                          const std::string& name, std::int64_t value);
std::optional<Json> read_string_property(const property_types::SchemaMap& schema,
                                         const std::string& name, std::string&& value);
std::optional<Json> read_real_property(const property_types::SchemaMap& schema,
                                       const std::string& name, double value);
// Whether the schema admits a stored text under `name`: read_string_property's answer, with its
// warning, for a reader that writes the text from where it lies instead of moving it into a Json.
bool admits_string_property(const property_types::SchemaMap& schema, const std::string& name,
                            std::string_view value);

// The DateTime float path: nearest integer, halves away from zero, saturated to the signed
// 64-bit range, not-a-number as 0 (exposed for tests).
std::int64_t saturating_round(double value);

}  // namespace quarn::item_store
