// Reading the records of the schema file from the positioned tree. Values are read in file order
// and the first refusal wins, so a file with several faults is refused for the first one met
// reading it from the top.
#include <fmt/format.h>

#include <array>

#include "legacy_schema/legacy_schema.hpp"
#include "legacy_schema/positioned_json.hpp"
#include "property_types.hpp"

namespace quarn::legacy_schema {

namespace {

using Json = nlohmann::json;

SchemaPropertyType from_store_type(property_types::SchemaPropertyType type) {
  switch (type) {
    case property_types::SchemaPropertyType::Text:
      return SchemaPropertyType::Text;
    case property_types::SchemaPropertyType::Integer:
      return SchemaPropertyType::Integer;
    case property_types::SchemaPropertyType::Real:
      return SchemaPropertyType::Real;
    case property_types::SchemaPropertyType::Bool:
      return SchemaPropertyType::Bool;
    case property_types::SchemaPropertyType::DateTime:
      return SchemaPropertyType::DateTime;
  }
  return SchemaPropertyType::Text;
}

class RecordReader {
 public:
  explicit RecordReader(std::string_view text) : text_(text) {}

  DatabaseSchema schema(const PositionedValue& node) const {
    DatabaseSchema schema;
    record<1>(node, "DatabaseSchema", {"types"}, [&](std::size_t, const PositionedValue& value) {
      schema.types = sequence<DatabaseType>(value, [&](const auto& v) { return type(v); });
    });
    return schema;
  }

 private:
  DatabaseType type(const PositionedValue& node) const {
    DatabaseType type;
    record<2>(node, "DatabaseType", {"name", "properties"},
              [&](std::size_t field, const PositionedValue& value) {
                if (field == 0) {
                  type.name = text(value);
                } else {
                  type.properties =
                      sequence<SchemaProperty>(value, [&](const auto& v) { return property(v); });
                }
              });
    return type;
  }

  SchemaProperty property(const PositionedValue& node) const {
    SchemaProperty property{{}, SchemaPropertyType::Text, false};
    record<3>(node, "SchemaProperty", {"name", "dbtype", "indexed"},
              [&](std::size_t field, const PositionedValue& value) {
                if (field == 0) {
                  property.name = text(value);
                } else if (field == 1) {
                  property.dbtype = dbtype(value);
                } else {
                  property.indexed = boolean(value);
                }
              });
    return property;
  }

  [[noreturn]] void refuse(std::string_view what, std::size_t end) const {
    throw FileReadError(std::string(what) + position_suffix(text_, end));
  }

  [[noreturn]] void invalid_type(const PositionedValue& node, std::string_view expected) const {
    refuse(fmt::format("invalid type: {}, expected {}",
                       property_types::describe_json_kind(node.value), expected),
           node.end);
  }

  // A record as a map, read by key (unlisted keys ignored, a listed one refused when given
  // twice, every listed one required), or as an array of exactly its field values in order.
  // `field` gets the index of the field and its value.
  template <std::size_t N, class F>
  void record(const PositionedValue& node, std::string_view name,
              const std::array<std::string_view, N>& fields, F&& field) const {
    if (node.value.is_object()) {
      std::array<bool, N> seen{};
      for (const PositionedMember& member : node.members) {
        for (std::size_t i = 0; i < N; ++i) {
          if (member.key != fields[i]) continue;
          if (seen[i]) refuse(fmt::format("duplicate field `{}`", fields[i]), member.key_end);
          seen[i] = true;
          field(i, member.value);
        }
      }
      for (std::size_t i = 0; i < N; ++i) {
        if (!seen[i]) refuse(fmt::format("missing field `{}`", fields[i]), node.end);
      }
    } else if (node.value.is_array()) {
      for (std::size_t i = 0; i < N && i < node.elements.size(); ++i) field(i, node.elements[i]);
      if (node.elements.size() != N) {
        refuse(fmt::format("invalid length {}, expected struct {} with {} elements",
                           node.elements.size(), name, N),
               node.end);
      }
    } else {
      invalid_type(node, fmt::format("struct {}", name));
    }
  }

  template <class T, class F>
  std::vector<T> sequence(const PositionedValue& node, F&& element) const {
    if (!node.value.is_array()) invalid_type(node, "a sequence");
    std::vector<T> list;
    list.reserve(node.elements.size());
    for (const PositionedValue& value : node.elements) list.push_back(element(value));
    return list;
  }

  std::string text(const PositionedValue& node) const {
    if (!node.value.is_string()) invalid_type(node, "a string");
    return node.value.get<std::string>();
  }

  bool boolean(const PositionedValue& node) const {
    if (!node.value.is_boolean()) invalid_type(node, "a boolean");
    return node.value.get<bool>();
  }

  // The same spellings, and the same refusals, as a value type in a request; the one-key object
  // is refused at the part that is wrong.
  SchemaPropertyType dbtype(const PositionedValue& node) const {
    try {
      if (!node.value.is_object())
        return from_store_type(property_types::from_request_json(node.value));
      if (node.members.size() != 1) {
        refuse("invalid value: map, expected map with a single key", node.end);
      }
      const PositionedMember& only = node.members.front();
      Json variant = Json::object();
      variant[only.key] = only.value.value;
      try {
        property_types::from_request_json(Json(only.key));
      } catch (const property_types::JsonReadError& error) {
        refuse(error.what(), only.key_end);
      }
      try {
        return from_store_type(property_types::from_request_json(variant));
      } catch (const property_types::JsonReadError& error) {
        refuse(error.what(), only.value.end);
      }
    } catch (const property_types::JsonReadError& error) {
      refuse(error.what(), node.end);
    }
  }

  std::string_view text_;
};

}  // namespace

DatabaseSchema read_schema_file(std::string_view bytes) {
  return RecordReader(bytes).schema(parse_positioned(bytes));
}

}  // namespace quarn::legacy_schema
