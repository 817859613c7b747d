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

#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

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

// A JSON value that does not read as the expected record; what() is the reader's text.
class JsonReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The request form: exactly one of the five names, or an object {"<Name>": null}. Throws
// JsonReadError naming the text and the five names, or the kind that was met instead.
SchemaPropertyType from_request_json(const nlohmann::json& value);

// The kind of a JSON value as refusals name it: "null", "boolean", "integer", "floating point",
// "string", "sequence" or "map".
std::string_view json_kind_name(const nlohmann::json& value);

// The reader's rendering of an unexpected JSON value, e.g. "integer `5`", "null", "map".
std::string describe_json_kind(const nlohmann::json& value);

// Hands a text to the JSON parser byte by byte and counts the bytes taken: the parser reports no
// position of its own except for syntax errors, so a refusal met while building the tree can
// say where it was met with this count.
class CountingReader {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingReader(const char* at, std::size_t* taken) : at_(at), taken_(taken) {}
  reference operator*() const { return *at_; }
  CountingReader& operator++() {
    ++at_;
    ++*taken_;
    return *this;
  }
  CountingReader operator++(int) {
    CountingReader before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingReader& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  std::size_t* taken_;
};

// A value as compact JSON text for a message; text that is not UTF-8 is replaced, not refused.
std::string compact_text(const nlohmann::json& value);

// An integer that fits a signed 64-bit integer (the JSON reader keeps non-negative integers
// unsigned).
bool is_signed_64(const nlohmann::json& value);

using SchemaMap = std::unordered_map<std::string, SchemaPropertyType>;

// 2 to 32 ASCII characters: a letter, then letters, digits or underscores, ending in a letter
// or digit; and not a reserved name in any letter case. Throws Error 400.
void validate_property_name(std::string_view name);

// 6 to 36 ASCII letters, digits, underscores or hyphens. Throws Error 400.
void validate_create_item_id(std::string_view id);

// True when the lower-cased `lowered_name` is reserved (exposed for tests and the legacy check).
bool is_blocklisted_column_name(std::string_view lowered_name);

}  // namespace quarn::property_types
