/*
 * Converts property values between JSON and typed rows, with the schema's declared type deciding
 * in both directions. A write enters at insert_property, which clears the old value and hands the
 * new one to store; that pairs stored_value (the conversion) with table_of (the destination). A
 * read starts from the table a row was found in and yields a value only if the declared type
 * belongs to that table, otherwise a warning and nothing. So a write that doesn't fit the schema
 * throws, while a stored row that doesn't fit is passed over. No state is kept between calls.
 */
#include "item_store/properties.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "debug_text.hpp"
#include "error.hpp"
#include "json.hpp"
#include "log.hpp"
#include "sql/items.hpp"

namespace quarn::item_store {

namespace {

using property_types::SchemaPropertyType;

spdlog::logger& logger() {
  return log::of<"quarn::internal_api">();
}

constexpr std::string_view kSchemaDocumentation = "docs/HTTP_API.md#the-schema";

[[noreturn]] void mismatch(const Json& value, SchemaPropertyType type, std::string_view name) {
  throw Error(ErrorCode::value_type,
              fmt::format("Failed to parse json value {} to {} ({})", json::shown_text(value),
                          property_types::to_string(type), name));
}

[[noreturn]] void number_failure(const Json& value, std::string_view name) {
  throw Error(ErrorCode::value_type, fmt::format("Failed to parse JSON number {} to i64 ({})",
                                                 json::shown_text(value), name));
}

// Takes the DateTime numbers that json::is_signed_64 turns down, such as fractions:
// 1700000000000.5 is stored as 1700000000001. The warning is logged for each such value, but the
// write goes on.
std::int64_t date_time_from_float(double number, std::string_view name) {
  if (logger().should_log(spdlog::level::warn)) {
    logger().warn(
        "Using float-to-integer conversion property {}, value {}. This might not be supported in "
        "the future, please use a compatible DateTime format {}",
        name, number, kSchemaDocumentation);
  }
  return saturating_round(number);
}

// The std::get in each case relies on stored_value and table_of agreeing: text for Strings, a
// 64-bit integer for Integers, a double for Reals. Change one without the other and std::get
// throws std::bad_variant_access instead of an Error.
void store(sql::Transaction& tx, SchemaPropertyType type, std::int64_t rowid, std::string_view name,
           const Json& value) {
  sql::StoredValue stored = stored_value(type, name, value);
  switch (table_of(type)) {
    case sql::PropertyTable::Strings:
      sql::insert_string(tx, rowid, name, std::get<std::string>(stored));
      return;
    case sql::PropertyTable::Integers:
      sql::insert_integer(tx, rowid, name, std::get<std::int64_t>(stored));
      return;
    case sql::PropertyTable::Reals:
      sql::insert_real(tx, rowid, name, std::get<double>(stored));
      return;
  }
}

void warn_ignored(const property_types::SchemaMap& schema, const std::string& name,
                  std::string_view stored) {
  // Checked first so that a read with warnings off skips the lookup and the formatting for each
  // ignored row.
  if (!logger().should_log(spdlog::level::warn)) return;
  auto it = schema.find(name);
  const std::string expected = it == schema.end()
                                   ? std::string("None")
                                   : fmt::format("Some({})", property_types::to_string(it->second));
  logger().warn("Ignoring item property {}: {} which according to Schema should be a {}", name,
                debug_text::shown_value(stored), expected);
}

// The pointer refers into the schema map itself, so it holds only while that map is alive and the
// entry stays; null means the name is undeclared.
const SchemaPropertyType* declared(const property_types::SchemaMap& schema,
                                   const std::string& name) {
  auto it = schema.find(name);
  return it == schema.end() ? nullptr : &it->second;
}

}  // namespace

std::int64_t saturating_round(double value) {
  // NaN compares false with both bounds below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  // 2^63 is exactly representable; every double below it converts without overflow.
  if (rounded >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // Strictly less, because -2^63 is itself a valid result and converts exactly; only doubles
  // beneath it are clamped.
  if (rounded < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

sql::PropertyTable table_of(SchemaPropertyType type) {
  switch (type) {
    case SchemaPropertyType::Text:
      return sql::PropertyTable::Strings;
    case SchemaPropertyType::Real:
      return sql::PropertyTable::Reals;
    case SchemaPropertyType::Bool:
    case SchemaPropertyType::Integer:
    case SchemaPropertyType::DateTime:
      break;
  }
  return sql::PropertyTable::Integers;
}

sql::StoredValue stored_value(SchemaPropertyType type, std::string_view name, const Json& value) {
  switch (type) {
    case SchemaPropertyType::Text:
      if (!value.is_string()) mismatch(value, type, name);
      return value.get<std::string>();
    case SchemaPropertyType::Bool:
      if (!value.is_boolean()) mismatch(value, type, name);
      // Kept as 1 or 0 in the integer table, the form read_integer_property turns back into a
      // boolean.
      return std::int64_t{value.get<bool>() ? 1 : 0};
    case SchemaPropertyType::Integer:
      if (!value.is_number()) mismatch(value, type, name);
      // A number of the wrong form, such as 3.5, is refused here rather than rounded; only
      // DateTime rounds.
      if (!json::is_signed_64(value)) number_failure(value, name);
      return value.get<std::int64_t>();
    case SchemaPropertyType::Real:
      if (!value.is_number()) mismatch(value, type, name);
      // Whole numbers are taken too: 5 becomes 5.0. Integers beyond 2^53 may lose their last
      // digits in the double.
      return value.get<double>();
    case SchemaPropertyType::DateTime:
      if (!value.is_number()) mismatch(value, type, name);
      return json::is_signed_64(value) ? value.get<std::int64_t>()
                                       : date_time_from_float(value.get<double>(), name);
  }
  // Reached only by a type outside the listed enumerators, since each case above returns or
  // throws.
  mismatch(value, type, name);
}

void insert_property(sql::Transaction& tx, const property_types::SchemaMap& schema,
                     std::int64_t rowid, std::string_view name, const Json& value) {
  // Looked up before the deletes, so an undeclared name is refused with the stored rows untouched.
  auto it = schema.find(std::string(name));
  if (it == schema.end()) {
    throw Error(ErrorCode::property_not_in_schema,
                fmt::format("Property {} not defined in Schema (attempted to use it for json "
                            "value {})",
                            name, json::shown_text(value)));
  }
  // Clearing just the declared type's table would not be enough: a row left in another one would
  // stay beside the new value under the same name.
  sql::delete_integer(tx, rowid, name);
  sql::delete_string(tx, rowid, name);
  sql::delete_real(tx, rowid, name);
  // Must come before store, as stored_value refuses null for each type.
  if (value.is_null()) return;
  store(tx, it->second, rowid, name, value);
}

std::optional<Json> read_integer_property(const property_types::SchemaMap& schema,
                                          const std::string& name, std::int64_t value) {
  if (const auto* type = declared(schema, name)) {
    if (*type == SchemaPropertyType::Integer || *type == SchemaPropertyType::DateTime) {
      return Json(value);
    }
    // Only 1 reads as true; any other stored integer, 2 for example, reads as false.
    if (*type == SchemaPropertyType::Bool) return Json(value == 1);
  }
  warn_ignored(schema, name, fmt::format("{}", value));
  return std::nullopt;
}

std::optional<Json> read_string_property(const property_types::SchemaMap& schema,
                                         const std::string& name, std::string&& value) {
  // The check sees the text through a view, so it is moved out only once admitted and is still
  // whole for the warning otherwise.
  if (admits_string_property(schema, name, value)) return Json(std::move(value));
  return std::nullopt;
}

std::optional<Json> read_real_property(const property_types::SchemaMap& schema,
                                       const std::string& name, double value) {
  if (const auto* type = declared(schema, name); type && *type == SchemaPropertyType::Real) {
    // JSON has no infinity or NaN, so such a value reads as an explicit null. That differs from
    // nullopt, which means the row is not admitted at all.
    return std::isfinite(value) ? Json(value) : Json(nullptr);
  }
  warn_ignored(schema, name, fmt::format("{}", value));
  return std::nullopt;
}

bool admits_string_property(const property_types::SchemaMap& schema, const std::string& name,
                            std::string_view value) {
  if (const auto* type = declared(schema, name); type && *type == SchemaPropertyType::Text) {
    return true;
  }
  warn_ignored(schema, name, value);
  return false;
}

}  // namespace quarn::item_store
