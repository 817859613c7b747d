// The legacy schema file: a JSON list of item types and their typed properties, kept from the
// time before the schema lived in each owner's database as ItemPropertySchema items. The
// running server never reads it; `quarn --validate-schema` checks it and exits.
//
// File format (UTF-8 JSON): DatabaseSchema {"types": [DatabaseType...]}, DatabaseType
// {"name": text, "properties": [SchemaProperty...]}, SchemaProperty {"name": text, "dbtype":
// SchemaPropertyType, "indexed": boolean}. Every listed key is required and may be given once;
// other keys are ignored; a record may also be written as an array of its field values in the
// order above. A dbtype is one of the exact texts "Text", "Integer", "Real", "Bool",
// "DateTime", or a one-key object {"<Name>": null}.
//
// Thread-safety: pure functions; the check keeps its map of property types on its own stack.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace quarn::legacy_schema {

// The value types of the file. A type of its own: the file's format must not change when the
// value types of the item store do.
enum class SchemaPropertyType { Text, Integer, Real, Bool, DateTime };

struct SchemaProperty {
  std::string name;
  SchemaPropertyType dbtype;
  bool indexed;  // read, and not used by the check
};

struct DatabaseType {
  std::string name;
  std::vector<SchemaProperty> properties;
};

struct DatabaseSchema {
  std::vector<DatabaseType> types;
};

// Reads the file's bytes as a DatabaseSchema. A refusal's reason ends in the place it refers
// to, e.g. "missing field `indexed` at line 4 column 38".
Decoded<DatabaseSchema> read_schema_file(std::string_view bytes);

// The check of validate mode, in this order, the first failure ending it:
//   1. the bytes read as a DatabaseSchema:
//      "Failed to parse schema file, " + the reader's text;
//   2. every type name passes the property name rules, all of them before any property:
//      "Schema type <name> is invalid, " + the Error's text form;
//   3. every property name passes the property name rules, and one lower-cased property name
//      has one dbtype across the whole file:
//      "Schema property <name> for type <type> is invalid, " + the Error's text form, or
//      "Schema property <name> (lowercase <lowered>) is defined differently for different types".
// Returns the reason of the failure, or nothing when the file passes. Control characters in the
// reason are escaped (\n, \u{1b}), so that it is always one log line.
std::optional<std::string> check_schema_file(std::string_view bytes);

}  // namespace quarn::legacy_schema
