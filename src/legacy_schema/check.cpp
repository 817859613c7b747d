// The check of validate mode: the file must read, and its names must be names the item store
// would accept, with one value type per property name whatever its case.
#include <fmt/format.h>

#include <unordered_map>

#include "debug_text.hpp"
#include "error.hpp"
#include "legacy_schema/legacy_schema.hpp"
#include "property_types.hpp"

namespace quarn::legacy_schema {

namespace {

std::optional<std::string> first_failure(std::string_view bytes) {
  const Decoded<DatabaseSchema> schema = read_schema_file(bytes);
  if (!schema) return fmt::format("Failed to parse schema file, {}", schema.error().c_str_reason());

  // Every type name before any property, so that a misnamed type is reported first wherever it
  // stands in the file.
  for (const DatabaseType& type : schema->types) {
    try {
      property_types::validate_property_name(type.name);
    } catch (const Error& error) {
      return fmt::format("Schema type {} is invalid, {}", type.name, error.text());
    }
  }

  // Keyed by the lower-cased name: property names are compared without regard to case.
  std::unordered_map<std::string, SchemaPropertyType> declared;
  for (const DatabaseType& type : schema->types) {
    for (const SchemaProperty& property : type.properties) {
      try {
        property_types::validate_property_name(property.name);
      } catch (const Error& error) {
        return fmt::format("Schema property {} for type {} is invalid, {}", property.name,
                           type.name, error.text());
      }
      std::string lowered = property_types::ascii_lowercase(property.name);
      const auto [entry, added] = declared.try_emplace(lowered, property.dbtype);
      if (!added && entry->second != property.dbtype) {
        return fmt::format(
            "Schema property {} (lowercase {}) is defined differently for different types",
            property.name, lowered);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_schema_file(std::string_view bytes) {
  std::optional<std::string> reason = first_failure(bytes);
  if (reason) *reason = debug_text::escaped_controls(*reason);
  return reason;
}

}  // namespace quarn::legacy_schema
