#include "requests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>
#include <iterator>

#include "debug_text.hpp"

namespace quarn {

namespace {

using Value = Json::value_t;

// How a JSON value is named in a refusal: its kind only. A refusal never quotes the body, which
// holds the credential.
std::string_view describe(const Json& value) {
  return json::kind_name(value);
}

// The readers below report a refusal by returning false after writing its reason into `why`;
// nested readers add where the refusal was met on the way out.
bool refuse(DecodeError& why, std::string reason) {
  why.reason = std::move(reason);
  return false;
}

bool invalid_type(DecodeError& why, const Json& value, std::string_view expected) {
  return refuse(why, fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

bool missing_field(DecodeError& why, std::string_view field) {
  return refuse(why, fmt::format("missing field `{}`", field));
}

// Passes `ok` on; a refusal names `field`, so that a nested refusal still says where it was met.
bool in_field(DecodeError& why, std::string_view field, bool ok) {
  if (!ok) why.reason += fmt::format(" (in field `{}`)", field);
  return ok;
}

bool take_string(DecodeError& why, Json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(why, value, "a string");
  out = std::move(value.get_ref<std::string&>());
  return true;
}

bool take_optional_string(DecodeError& why, Json& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  return take_string(why, value, out.emplace());
}

bool read_i64(DecodeError& why, const Json& value, std::int64_t& out) {
  switch (value.type()) {
    case Value::number_integer:
      out = value.get<std::int64_t>();
      return true;
    case Value::number_unsigned: {
      const std::uint64_t number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(INT64_MAX)) {
        return refuse(why, "invalid value: integer out of range, expected i64");
      }
      out = static_cast<std::int64_t>(number);
      return true;
    }
    default:
      return invalid_type(why, value, "i64");
  }
}

bool read_optional_i64(DecodeError& why, const Json& value, std::optional<std::int64_t>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  return read_i64(why, value, out.emplace());
}

bool read_u64(DecodeError& why, const Json& value, std::uint64_t& out) {
  switch (value.type()) {
    case Value::number_unsigned:
      out = value.get<std::uint64_t>();
      return true;
    case Value::number_integer: {
      const std::int64_t number = value.get<std::int64_t>();
      if (number < 0) {
        return refuse(why, "invalid value: negative integer, expected u64");
      }
      out = static_cast<std::uint64_t>(number);
      return true;
    }
    default:
      return invalid_type(why, value, "u64");
  }
}

bool read_bool(DecodeError& why, const Json& value, bool& out) {
  if (!value.is_boolean()) return invalid_type(why, value, "a boolean");
  out = value.get<bool>();
  return true;
}

bool read_optional_bool(DecodeError& why, const Json& value, std::optional<bool>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  return read_bool(why, value, out.emplace());
}

template <class E>
struct Variant {
  std::string_view name;
  E value;
};

template <class E, std::size_t N>
std::string expected_variants(const std::array<Variant<E>, N>& variants) {
  std::string text;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) text += (i + 1 == N) ? " or " : ", ";
    text += fmt::format("`{}`", variants[i].name);
  }
  return N > 2 ? "one of " + text : text;
}

template <class E, std::size_t N>
bool find_variant(DecodeError& why, std::string_view name,
                  const std::array<Variant<E>, N>& variants, E& out) {
  for (const Variant<E>& variant : variants) {
    if (variant.name == name) {
      out = variant.value;
      return true;
    }
  }
  return refuse(why, fmt::format("unknown variant, expected {}", expected_variants(variants)));
}

// A variant without data: its exact name, or a map whose one key is the name and whose value
// is null.
template <class E, std::size_t N>
bool read_variant(DecodeError& why, const Json& value, const std::array<Variant<E>, N>& variants,
                  E& out) {
  if (value.is_string()) {
    return find_variant(why, value.get_ref<const std::string&>(), variants, out);
  }
  if (value.is_object()) {
    if (value.size() != 1) {
      return refuse(why, fmt::format("invalid value: map with {} entries, expected map with a "
                                     "single key",
                                     value.size()));
    }
    const auto only = value.begin();
    if (!find_variant(why, only.key(), variants, out)) return false;
    if (!only.value().is_null()) return invalid_type(why, only.value(), "unit variant");
    return true;
  }
  return invalid_type(why, value, "string or map");
}

constexpr std::array<Variant<SortOrder>, 2> kSortOrders = {
    {{"Asc", SortOrder::Asc}, {"Desc", SortOrder::Desc}}};
constexpr std::array<Variant<EdgeDirection>, 2> kEdgeDirections = {
    {{"Outgoing", EdgeDirection::Outgoing}, {"Incoming", EdgeDirection::Incoming}}};

// The members of a record written either as a map (looked up by name; unknown names ignored) or
// as a sequence of its field values in order. A sequence may leave out only trailing fields that
// have a default (`required` is the count of the others); a member that is absent stays null.
template <std::size_t N>
bool record_members(DecodeError& why, Json& value, std::string_view record,
                    const std::array<const char*, N>& names, std::array<Json*, N>& members,
                    std::size_t required = N) {
  members = {};
  if (value.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto found = value.find(names[i]);
      if (found != value.end()) members[i] = &*found;
    }
    return true;
  }
  if (value.is_array()) {
    if (value.size() < required || value.size() > N) {
      return refuse(why, fmt::format("invalid length {}, expected struct {} with {} elements",
                                     value.size(), record, N));
    }
    for (std::size_t i = 0; i < value.size(); ++i) members[i] = &value[i];
    return true;
  }
  return invalid_type(why, value, fmt::format("struct {}", record));
}

// A required string member of a record read by record_members.
bool required_string(DecodeError& why, Json* member, std::string_view field, std::string& out) {
  if (member == nullptr) return in_field(why, field, missing_field(why, field));
  return in_field(why, field, take_string(why, *member, out));
}

// Records that collect their unnamed keys are read from a map only.
JsonObject* record_map(DecodeError& why, Json& value, std::string_view record) {
  if (!value.is_object()) {
    invalid_type(why, value, fmt::format("a map (struct {})", record));
    return nullptr;
  }
  return &value.get_ref<JsonObject&>();
}

// Removes a named key from the map and hands back its value; nothing when it is absent.
std::optional<Json> take_key(JsonObject& map, const char* key) {
  auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  Json value = std::move(found->second);
  map.erase(found);
  return value;
}

bool decode_into(DecodeError& why, Json& value, std::string& out) {
  return take_string(why, value, out);
}
bool decode_into(DecodeError& why, Json& value, CreateItem& item);
bool decode_into(DecodeError& why, Json& value, UpdateItem& item);
bool decode_into(DecodeError& why, Json& value, CreateEdge& edge);

template <class T>
bool decode_list(DecodeError& why, Json& value, std::vector<T>& list) {
  if (!value.is_array()) return invalid_type(why, value, "a sequence");
  list.clear();
  list.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!decode_into(why, value[i], list.emplace_back())) {
      why.reason += fmt::format(" (in element {})", i);
      return false;
    }
  }
  return true;
}

template <class T>
Decoded<T> decoded(bool ok, T&& value, DecodeError&& why) {
  if (!ok) return std::move(why);
  return std::move(value);
}

// Debug renderings: texts quoted with backslash escapes, JSON values by kind.
using debug_text::append_quoted;

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out += "None";
    return;
  }
  out += "Some(";
  append_quoted(out, *text);
  out += ')';
}

template <class T>
void append_optional_number(std::string& out, const std::optional<T>& number) {
  if (number) {
    out += fmt::format("Some({})", *number);
  } else {
    out += "None";
  }
}

void append_json(std::string& out, const Json& value);

void append_map(std::string& out, const JsonObject& map) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, key);
    out += ": ";
    append_json(out, value);
  }
  out += '}';
}

// Recursion is bounded by the nesting limit of the parser.
void append_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Value::null:
      out += "Null";
      break;
    case Value::boolean:
      out += value.get<bool>() ? "Bool(true)" : "Bool(false)";
      break;
    case Value::number_integer:
    case Value::number_unsigned:
    case Value::number_float:
      out += fmt::format("Number({})", value.dump());
      break;
    case Value::string:
      out += "String(";
      append_quoted(out, value.get_ref<const std::string&>());
      out += ')';
      break;
    case Value::array: {
      out += "Array [";
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ", ";
        first = false;
        append_json(out, element);
      }
      out += ']';
      break;
    }
    case Value::object:
      out += "Object ";
      append_map(out, value.get_ref<const JsonObject&>());
      break;
    default:
      out += "Discarded";
  }
}

}  // namespace

template <>
Decoded<std::string> decode<std::string>(Json&& value) {
  DecodeError why;
  std::string text;
  const bool ok = take_string(why, value, text);
  return decoded(ok, std::move(text), std::move(why));
}

namespace {

bool decode_into(DecodeError& why, Json& value, PluginAuthData& data) {
  std::array<Json*, 2> members;
  return record_members<2>(why, value, "PluginAuthData", {"nonce", "encryptedPermissions"},
                           members) &&
         required_string(why, members[0], "nonce", data.nonce) &&
         required_string(why, members[1], "encryptedPermissions", data.encrypted_permissions);
}

bool decode_into(DecodeError& why, Json& value, AuthKey& auth) {
  enum class Kind { PluginAuth, ClientAuth };
  static constexpr std::array<Variant<Kind>, 2> kKinds = {
      {{"PluginAuth", Kind::PluginAuth}, {"ClientAuth", Kind::ClientAuth}}};
  if (!value.is_object()) return invalid_type(why, value, "internally tagged enum AuthKey");
  auto tag = value.find("type");
  if (tag == value.end()) return missing_field(why, "type");
  if (!tag->is_string()) return invalid_type(why, *tag, "variant identifier");
  Kind kind;
  if (!find_variant(why, tag->get_ref<const std::string&>(), kKinds, kind)) return false;
  switch (kind) {
    case Kind::PluginAuth: {
      auto data = value.find("data");
      if (data == value.end()) return missing_field(why, "data");
      PluginAuth plugin;
      if (!in_field(why, "data", decode_into(why, *data, plugin.data))) return false;
      auth = std::move(plugin);
      return true;
    }
    case Kind::ClientAuth: {
      auto key = value.find("databaseKey");
      if (key == value.end()) return missing_field(why, "databaseKey");
      if (!key->is_string()) return invalid_type(why, *key, "a string (in field `databaseKey`)");
      // Copied to secret storage and wiped where it was parsed, so that the discarded value
      // leaves no copy of the key behind.
      std::string& text = key->get_ref<std::string&>();
      auth = ClientAuth{SecretBuffer::copy_of(text)};
      wipe(text);
      return true;
    }
  }
  return refuse(why, "unreachable credential kind");
}

bool decode_into(DecodeError& why, Json& value, CreateItem& item) {
  JsonObject* map = record_map(why, value, "CreateItem");
  if (map == nullptr) return false;
  if (auto v = take_key(*map, "rowid")) {
    if (!in_field(why, "rowid", read_optional_i64(why, *v, item.rowid))) return false;
  }
  if (auto v = take_key(*map, "id")) {
    if (!in_field(why, "id", take_optional_string(why, *v, item.id))) return false;
  }
  auto type = take_key(*map, "type");
  if (!type) return missing_field(why, "type");
  if (!in_field(why, "type", take_string(why, *type, item._type))) return false;
  if (auto v = take_key(*map, "dateCreated")) {
    if (!in_field(why, "dateCreated", read_optional_i64(why, *v, item.date_created))) return false;
  }
  if (auto v = take_key(*map, "dateModified")) {
    if (!in_field(why, "dateModified", read_optional_i64(why, *v, item.date_modified))) {
      return false;
    }
  }
  // "deleted" has a default for absence only: an explicit null is refused.
  if (auto v = take_key(*map, "deleted")) {
    if (!in_field(why, "deleted", read_bool(why, *v, item.deleted))) return false;
  }
  item.fields = std::move(*map);
  return true;
}

bool decode_into(DecodeError& why, Json& value, UpdateItem& item) {
  JsonObject* map = record_map(why, value, "UpdateItem");
  if (map == nullptr) return false;
  auto id = take_key(*map, "id");
  if (!id) return missing_field(why, "id");
  if (!in_field(why, "id", take_string(why, *id, item.id))) return false;
  item.fields = std::move(*map);
  return true;
}

bool decode_into(DecodeError& why, Json& value, Search& search) {
  JsonObject* map = record_map(why, value, "Search");
  if (map == nullptr) return false;
  if (auto v = take_key(*map, "id")) {
    if (!in_field(why, "id", take_optional_string(why, *v, search.id))) return false;
  }
  if (auto v = take_key(*map, "type")) {
    if (!in_field(why, "type", take_optional_string(why, *v, search._type))) return false;
  }
  if (auto v = take_key(*map, "dateServerModified>=")) {
    if (!in_field(why, "dateServerModified>=",
                  read_optional_i64(why, *v, search.date_server_modified_gte))) {
      return false;
    }
  }
  if (auto v = take_key(*map, "dateServerModified<")) {
    if (!in_field(why, "dateServerModified<",
                  read_optional_i64(why, *v, search.date_server_modified_lt))) {
      return false;
    }
  }
  if (auto v = take_key(*map, "deleted")) {
    if (!in_field(why, "deleted", read_optional_bool(why, *v, search.deleted))) return false;
  }
  // The order and the limit have defaults for absence only: an explicit null is refused.
  if (auto v = take_key(*map, "_sortOrder")) {
    if (!in_field(why, "_sortOrder", read_variant(why, *v, kSortOrders, search.sort_order))) {
      return false;
    }
  }
  if (auto v = take_key(*map, "_limit")) {
    if (!in_field(why, "_limit", read_u64(why, *v, search.limit))) return false;
  }
  search.other_properties = std::move(*map);
  return true;
}

bool decode_into(DecodeError& why, Json& value, CreateEdge& edge) {
  static constexpr std::array<const char*, 3> kNames = {"_source", "_target", "_name"};
  std::array<Json*, 3> members;
  return record_members(why, value, "CreateEdge", kNames, members) &&
         required_string(why, members[0], kNames[0], edge._source) &&
         required_string(why, members[1], kNames[1], edge._target) &&
         required_string(why, members[2], kNames[2], edge._name);
}

bool decode_into(DecodeError& why, Json& value, GetEdges& request) {
  std::array<Json*, 3> members;
  if (!record_members<3>(why, value, "GetEdges", {"item", "direction", "expandItems"}, members) ||
      !required_string(why, members[0], "item", request.item)) {
    return false;
  }
  if (members[1] == nullptr) return in_field(why, "direction", missing_field(why, "direction"));
  if (!in_field(why, "direction",
                read_variant(why, *members[1], kEdgeDirections, request.direction))) {
    return false;
  }
  if (members[2] == nullptr) {
    return in_field(why, "expandItems", missing_field(why, "expandItems"));
  }
  return in_field(why, "expandItems", read_bool(why, *members[2], request.expand_items));
}

bool decode_into(DecodeError& why, Json& value, Bulk& bulk) {
  // Every list may be left out (also at the end of the sequence form), but a list given as null
  // is refused like any other value that is not a list: null does not stand for an empty list.
  std::array<Json*, 4> members;
  if (!record_members<4>(why, value, "Bulk",
                         {"createItems", "updateItems", "deleteItems", "createEdges"}, members,
                         0)) {
    return false;
  }
  return (!members[0] ||
          in_field(why, "createItems", decode_list(why, *members[0], bulk.create_items))) &&
         (!members[1] ||
          in_field(why, "updateItems", decode_list(why, *members[1], bulk.update_items))) &&
         (!members[2] ||
          in_field(why, "deleteItems", decode_list(why, *members[2], bulk.delete_items))) &&
         (!members[3] ||
          in_field(why, "createEdges", decode_list(why, *members[3], bulk.create_edges)));
}

bool decode_into(DecodeError& why, Json& value, GetFile& request) {
  std::array<Json*, 1> members;
  return record_members<1>(why, value, "GetFile", {"sha256"}, members) &&
         required_string(why, members[0], "sha256", request.sha256);
}

// An unsigned integer from `low` to `high`.
bool read_u64_within(DecodeError& why, const Json& value, std::uint64_t low, std::uint64_t high,
                     std::uint64_t& out) {
  if (!read_u64(why, value, out)) return false;
  if (out < low || out > high) {
    return refuse(why, fmt::format("invalid value: {}, expected {} to {}", out, low, high));
  }
  return true;
}

constexpr std::array<const char*, 5> kChangesKeys = {"since", "limit", "types", "waitMs", "stream"};

// The members of a Changes payload, each checked in the order of kChangesKeys after the keys
// themselves; the first refusal is the answer.
bool read_changes_members(DecodeError& why, JsonObject& map, Changes& changes) {
  std::string unknown;
  for (const auto& [key, value] : map) {
    if (std::find(kChangesKeys.begin(), kChangesKeys.end(), key) != kChangesKeys.end()) continue;
    if (!unknown.empty()) unknown += ", ";
    append_quoted(unknown, key);
  }
  if (!unknown.empty()) {
    return refuse(why, fmt::format("Cannot read changes by unknown keys: [{}]. The keys are since, "
                                   "limit, types, waitMs and stream.",
                                   unknown));
  }
  if (auto v = take_key(map, "since"); v && !v->is_null()) {
    const auto cursor =
        v->is_string() ? decode_cursor(v->get_ref<const std::string&>()) : std::nullopt;
    if (!cursor) return refuse(why, "Invalid cursor");
    changes.since = *cursor;
  }
  if (auto v = take_key(map, "limit")) {
    if (!in_field(why, "limit", read_u64_within(why, *v, 1, Changes::kMaxLimit, changes.limit))) {
      return false;
    }
  }
  if (auto v = take_key(map, "types"); v && !v->is_null()) {
    if (!in_field(why, "types", decode_list(why, *v, changes.types))) return false;
    if (changes.types.empty()) {
      return in_field(why, "types",
                      refuse(why, "invalid length 0, expected at least one item type"));
    }
  }
  if (auto v = take_key(map, "waitMs")) {
    if (!in_field(why, "waitMs",
                  read_u64_within(why, *v, 0, Changes::kMaxWaitMs, changes.wait_ms))) {
      return false;
    }
  }
  if (auto v = take_key(map, "stream")) {
    if (!in_field(why, "stream", read_bool(why, *v, changes.stream))) return false;
  }
  return true;
}

bool decode_into(DecodeError& why, Json& value, Changes& changes) {
  JsonObject* map = record_map(why, value, "Changes");
  if (map == nullptr) return false;
  DecodeError refused;
  if (!read_changes_members(refused, *map, changes)) changes.refusal = std::move(refused.reason);
  return true;
}

template <class T>
Decoded<T> decode_record(Json& value) {
  DecodeError why;
  T record;
  const bool ok = decode_into(why, value, record);
  return decoded(ok, std::move(record), std::move(why));
}

}  // namespace

template <>
Decoded<PluginAuthData> decode<PluginAuthData>(Json&& value) {
  return decode_record<PluginAuthData>(value);
}
template <>
Decoded<AuthKey> decode<AuthKey>(Json&& value) {
  return decode_record<AuthKey>(value);
}
template <>
Decoded<CreateItem> decode<CreateItem>(Json&& value) {
  return decode_record<CreateItem>(value);
}
template <>
Decoded<UpdateItem> decode<UpdateItem>(Json&& value) {
  return decode_record<UpdateItem>(value);
}
template <>
Decoded<Search> decode<Search>(Json&& value) {
  return decode_record<Search>(value);
}
template <>
Decoded<CreateEdge> decode<CreateEdge>(Json&& value) {
  return decode_record<CreateEdge>(value);
}
template <>
Decoded<GetEdges> decode<GetEdges>(Json&& value) {
  return decode_record<GetEdges>(value);
}
template <>
Decoded<Bulk> decode<Bulk>(Json&& value) {
  return decode_record<Bulk>(value);
}
template <>
Decoded<GetFile> decode<GetFile>(Json&& value) {
  return decode_record<GetFile>(value);
}
template <>
Decoded<Changes> decode<Changes>(Json&& value) {
  return decode_record<Changes>(value);
}

std::string Search::debug_string() const {
  std::string out = "Search { id: ";
  append_optional_text(out, id);
  out += ", _type: ";
  append_optional_text(out, _type);
  out += ", date_server_modified_gte: ";
  append_optional_number(out, date_server_modified_gte);
  out += ", date_server_modified_lt: ";
  append_optional_number(out, date_server_modified_lt);
  out += ", deleted: ";
  append_optional_number(out, deleted);
  out += ", sort_order: ";
  out += to_string(sort_order);
  out += fmt::format(", limit: {}, other_properties: ", limit);
  append_map(out, other_properties);
  out += " }";
  return out;
}

std::string debug_string(const CreateItem& item) {
  std::string out = "CreateItem { rowid: ";
  append_optional_number(out, item.rowid);
  out += ", id: ";
  append_optional_text(out, item.id);
  out += ", _type: ";
  append_quoted(out, item._type);
  out += ", date_created: ";
  append_optional_number(out, item.date_created);
  out += ", date_modified: ";
  append_optional_number(out, item.date_modified);
  out += fmt::format(", deleted: {}, fields: ", item.deleted);
  append_map(out, item.fields);
  out += " }";
  return out;
}

}  // namespace quarn
