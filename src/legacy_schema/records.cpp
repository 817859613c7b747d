// Reading the records of the schema file from the positioned tree. Values are read in file order
// and the first refusal wins, so a file with several faults is refused for the first one met
// reading it from the top.
#include <fmt/format.h>

#include <array>

#include "json.hpp"
#include "legacy_schema/legacy_schema.hpp"
#include "property_types.hpp"

namespace quarn::legacy_schema {

namespace {

using json::PositionedMember;
using json::PositionedValue;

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

// Each reader returns false once it has refused, the refusal in why().
class RecordReader {
 public:
  explicit RecordReader(std::string_view text) : text_(text) {}

  bool schema(const PositionedValue& node, DatabaseSchema& schema) {
    return record<1>(node, "DatabaseSchema", {"types"},
                     [&](std::size_t, const PositionedValue& value) {
                       return sequence(value, schema.types,
                                       [&](const auto& v, DatabaseType& t) { return type(v, t); });
                     });
  }

  DecodeError& why() { return why_; }

 private:
  bool type(const PositionedValue& node, DatabaseType& type) {
    return record<2>(node, "DatabaseType", {"name", "properties"},
                     [&](std::size_t field, const PositionedValue& value) {
                       if (field == 0) return text(value, type.name);
                       return sequence(
                           value, type.properties,
                           [&](const auto& v, SchemaProperty& p) { return property(v, p); });
                     });
  }

  bool property(const PositionedValue& node, SchemaProperty& property) {
    return record<3>(node, "SchemaProperty", {"name", "dbtype", "indexed"},
                     [&](std::size_t field, const PositionedValue& value) {
                       if (field == 0) return text(value, property.name);
                       if (field == 1) return dbtype(value, property.dbtype);
                       return boolean(value, property.indexed);
                     });
  }

  bool refuse(std::string_view what, std::size_t end) {
    why_.reason = std::string(what) + json::position_suffix(text_, end);
    return false;
  }

  bool invalid_type(const PositionedValue& node, std::string_view expected) {
    return refuse(json::wrong_kind(node.value, expected).reason, node.end);
  }

  // A record as a map, read by key (unlisted keys ignored, a listed one refused when given
  // twice, every listed one required), or as an array of exactly its field values in order.
  // `field` gets the index of the field and its value, and returns whether it read.
  template <std::size_t N, class F>
  bool record(const PositionedValue& node, std::string_view name,
              const std::array<std::string_view, N>& fields, F&& field) {
    if (node.value.is_object()) {
      std::array<bool, N> seen{};
      for (const PositionedMember& member : node.members) {
        for (std::size_t i = 0; i < N; ++i) {
          if (member.key != fields[i]) continue;
          if (seen[i]) {
            return refuse(fmt::format("duplicate field `{}`", fields[i]), member.key_end);
          }
          seen[i] = true;
          if (!field(i, member.value)) return false;
        }
      }
      for (std::size_t i = 0; i < N; ++i) {
        if (!seen[i]) return refuse(fmt::format("missing field `{}`", fields[i]), node.end);
      }
      return true;
    }
    if (node.value.is_array()) {
      for (std::size_t i = 0; i < N && i < node.elements.size(); ++i) {
        if (!field(i, node.elements[i])) return false;
      }
      if (node.elements.size() != N) {
        return refuse(fmt::format("invalid length {}, expected struct {} with {} elements",
                                  node.elements.size(), name, N),
                      node.end);
      }
      return true;
    }
    return invalid_type(node, fmt::format("struct {}", name));
  }

  template <class T, class F>
  bool sequence(const PositionedValue& node, std::vector<T>& list, F&& element) {
    if (!node.value.is_array()) return invalid_type(node, "a sequence");
    list.reserve(node.elements.size());
    for (const PositionedValue& value : node.elements) {
      if (!element(value, list.emplace_back())) return false;
    }
    return true;
  }

  bool text(const PositionedValue& node, std::string& out) {
    if (!node.value.is_string()) return invalid_type(node, "a string");
    out = node.value.get<std::string>();
    return true;
  }

  bool boolean(const PositionedValue& node, bool& out) {
    if (!node.value.is_boolean()) return invalid_type(node, "a boolean");
    out = node.value.get<bool>();
    return true;
  }

  // The same spellings, and the same refusals, as a value type in a request; the one-key object
  // is refused at the part that is wrong.
  bool dbtype(const PositionedValue& node, SchemaPropertyType& out) {
    if (!node.value.is_object()) {
      return store_type(property_types::from_request_json(node.value), node.end, out);
    }
    if (node.members.size() != 1) {
      return refuse("invalid value: map, expected map with a single key", node.end);
    }
    const PositionedMember& only = node.members.front();
    if (const auto name = property_types::from_request_json(Json(only.key)); !name) {
      return refuse(name.error().c_str_reason(), only.key_end);
    }
    Json variant = Json::object();
    variant[only.key] = only.value.value;
    return store_type(property_types::from_request_json(variant), only.value.end, out);
  }

  bool store_type(const Decoded<property_types::SchemaPropertyType>& type, std::size_t end,
                  SchemaPropertyType& out) {
    if (!type) return refuse(type.error().c_str_reason(), end);
    out = from_store_type(*type);
    return true;
  }

  std::string_view text_;
  DecodeError why_;
};

}  // namespace

Decoded<DatabaseSchema> read_schema_file(std::string_view bytes) {
  Decoded<PositionedValue> tree = json::parse_positioned(bytes);
  if (!tree) return std::move(tree.error());
  RecordReader reader(bytes);
  DatabaseSchema schema;
  if (!reader.schema(*tree, schema)) return std::move(reader.why());
  return schema;
}

}  // namespace quarn::legacy_schema
