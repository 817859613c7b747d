// Value types of item properties and the naming rules for properties and client-given item ids.
//
// A property's SchemaPropertyType fixes the table that holds its value and how a JSON value is
// converted on the way in and out (item_store/properties). The type has three text forms:
// the database form (any letter case, as declarations are stored), the request form (exact
// names, as a new declaration must spell them) and the message form (the variant name).
//
// Thread-safety: every function here is pure apart from the patterns and the reserved-name set,
// which are built once on first use (function-local statics) and read-only afterwards.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "json.hpp"

namespace quarn::property_types {

enum class SchemaPropertyType { Text, Integer, Real, Bool, DateTime };

// "Text", "Integer", "Real", "Bool", "DateTime".
std::string_view to_string(SchemaPropertyType type);

// The database form: the text is lower-cased and compared with "text", "integer", "real",
// "bool" and "datetime". Anything else throws Error 500
// "Failed to parse <lowered> into quarn::schema::SchemaPropertyType".
// Lower-casing is ASCII-only: the only non-ASCII letters whose lower case is ASCII (KELVIN SIGN
// -> "k", and DOTTED CAPITAL I -> "i" plus a combining dot) can never complete one of the five
// names, so the comparison gives the same answer as full Unicode lower-casing.
SchemaPropertyType from_database_text(std::string_view text);
std::string ascii_lowercase(std::string_view text);

// The request form: exactly one of the five names, or an object {"<Name>": null}. Refuses with
// a DecodeError naming the text and the five names, or the kind that was met instead.
Decoded<SchemaPropertyType> from_request_json(const Json& value);

using SchemaMap = std::unordered_map<std::string, SchemaPropertyType>;

// 2 to 32 ASCII characters: a letter, then letters, digits or underscores, ending in a letter
// or digit; and not a reserved name in any letter case. Throws Error 400.
void validate_property_name(std::string_view name);

// 6 to 36 ASCII letters, digits, underscores or hyphens. Throws Error 400.
void validate_create_item_id(std::string_view id);

// True when the lower-cased `lowered_name` is reserved (exposed for tests and the legacy check).
bool is_blocklisted_column_name(std::string_view lowered_name);

}  // namespace quarn::property_types
