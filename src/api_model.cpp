#include "api_model.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <climits>
#include <span>
#include <unordered_set>

#include "debug_text.hpp"

namespace quarn {

namespace {

// Nesting deeper than this is refused while parsing. Copying, comparing, writing and rendering a
// JSON value recurse once per level, so a body of a few MiB of brackets would otherwise overflow
// the stack of whichever worker later touches the value; no record of the API nests anywhere
// near this deep.
constexpr int kMaxNesting = 128;

using Value = Json::value_t;

// How a JSON value is named in a refusal: its kind, and for scalars the value itself.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Value::null:
      return "null";
    case Value::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Value::number_integer:
    case Value::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case Value::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Value::string:
      return fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Value::array:
      return "sequence";
    case Value::object:
      return "map";
    default:
      return "unexpected value";
  }
}

[[noreturn]] void invalid_type(const Json& value, std::string_view expected) {
  throw DecodeError(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

[[noreturn]] void missing_field(std::string_view field) {
  throw DecodeError(fmt::format("missing field `{}`", field));
}

// Runs `read` and names `field` in any refusal it throws, so that a nested refusal still says
// where it was met.
template <class F>
decltype(auto) in_field(std::string_view field, F&& read) {
  try {
    return read();
  } catch (const DecodeError& error) {
    throw DecodeError(fmt::format("{} (in field `{}`)", error.what(), field));
  }
}

// A moved-from short text keeps its characters in the inline buffer of the source; overwrite
// them so that a credential leaves no copy in the discarded JSON tree.
void wipe_moved_from(std::string& text) {
  text.assign(text.capacity(), '\0');
  volatile char* bytes = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  text.clear();
}

std::string take_string(Json& value) {
  if (!value.is_string()) invalid_type(value, "a string");
  return std::move(value.get_ref<std::string&>());
}

std::optional<std::string> take_optional_string(Json& value) {
  if (value.is_null()) return std::nullopt;
  return take_string(value);
}

std::int64_t read_i64(const Json& value) {
  switch (value.type()) {
    case Value::number_integer:
      return value.get<std::int64_t>();
    case Value::number_unsigned: {
      const std::uint64_t number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(INT64_MAX)) {
        throw DecodeError(fmt::format("invalid value: integer `{}`, expected i64", number));
      }
      return static_cast<std::int64_t>(number);
    }
    default:
      invalid_type(value, "i64");
  }
}

std::optional<std::int64_t> read_optional_i64(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return read_i64(value);
}

std::uint64_t read_u64(const Json& value) {
  switch (value.type()) {
    case Value::number_unsigned:
      return value.get<std::uint64_t>();
    case Value::number_integer: {
      const std::int64_t number = value.get<std::int64_t>();
      if (number < 0) {
        throw DecodeError(fmt::format("invalid value: integer `{}`, expected u64", number));
      }
      return static_cast<std::uint64_t>(number);
    }
    default:
      invalid_type(value, "u64");
  }
}

bool read_bool(const Json& value) {
  if (!value.is_boolean()) invalid_type(value, "a boolean");
  return value.get<bool>();
}

std::optional<bool> read_optional_bool(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return read_bool(value);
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
E find_variant(std::string_view name, const std::array<Variant<E>, N>& variants) {
  for (const Variant<E>& variant : variants) {
    if (variant.name == name) return variant.value;
  }
  throw DecodeError(
      fmt::format("unknown variant `{}`, expected {}", name, expected_variants(variants)));
}

// A variant without data: its exact name, or a map whose one key is the name and whose value
// is null.
template <class E, std::size_t N>
E read_variant(const Json& value, const std::array<Variant<E>, N>& variants) {
  if (value.is_string()) return find_variant(value.get_ref<const std::string&>(), variants);
  if (value.is_object()) {
    if (value.size() != 1) {
      throw DecodeError(
          fmt::format("invalid value: map with {} entries, expected map with a "
                      "single key",
                      value.size()));
    }
    const auto only = value.begin();
    const E variant = find_variant(only.key(), variants);
    if (!only.value().is_null()) invalid_type(only.value(), "unit variant");
    return variant;
  }
  invalid_type(value, "string or map");
}

constexpr std::array<Variant<SortOrder>, 2> kSortOrders = {
    {{"Asc", SortOrder::Asc}, {"Desc", SortOrder::Desc}}};
constexpr std::array<Variant<EdgeDirection>, 2> kEdgeDirections = {
    {{"Outgoing", EdgeDirection::Outgoing}, {"Incoming", EdgeDirection::Incoming}}};

// The members of a record written either as a map (looked up by name; unknown names ignored) or
// as a sequence of its field values in order. A sequence may leave out only trailing fields that
// have a default (`required` is the count of the others); a member that is absent reads as null.
template <std::size_t N>
std::array<Json*, N> record_members(Json& value, std::string_view record,
                                    const std::array<const char*, N>& names,
                                    std::size_t required = N) {
  std::array<Json*, N> members{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto found = value.find(names[i]);
      if (found != value.end()) members[i] = &*found;
    }
  } else if (value.is_array()) {
    if (value.size() < required || value.size() > N) {
      throw DecodeError(fmt::format("invalid length {}, expected struct {} with {} elements",
                                    value.size(), record, N));
    }
    for (std::size_t i = 0; i < value.size(); ++i) members[i] = &value[i];
  } else {
    invalid_type(value, fmt::format("struct {}", record));
  }
  return members;
}

Json& required_member(Json* member, std::string_view field) {
  if (member == nullptr) missing_field(field);
  return *member;
}

// Records that collect their unnamed keys are read from a map only.
JsonObject& record_map(Json& value, std::string_view record) {
  if (!value.is_object()) invalid_type(value, fmt::format("a map (struct {})", record));
  return value.get_ref<JsonObject&>();
}

// Removes a named key from the map and hands back its value; null when it is absent, which the
// optional fields read as absent and the required ones refuse.
std::optional<Json> take_key(JsonObject& map, const char* key) {
  auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  Json value = std::move(found->second);
  map.erase(found);
  return value;
}

template <class T>
std::vector<T> decode_list(Json& value) {
  if (!value.is_array()) invalid_type(value, "a sequence");
  std::vector<T> list;
  list.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    try {
      list.push_back(decode<T>(std::move(value[i])));
    } catch (const DecodeError& error) {
      throw DecodeError(fmt::format("{} (in element {})", error.what(), i));
    }
  }
  return list;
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

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string parse_failure(const Json::parse_error& error) {
  std::string_view text = error.what();
  if (!text.empty() && text.front() == '[') {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

Json parse_json_strict(std::string_view body) {
  // The keys seen so far in each object that is still open, innermost last.
  std::vector<std::unordered_set<std::string>> open_objects;
  int depth = 0;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        if (++depth > kMaxNesting) {
          throw DecodeError(
              fmt::format("recursion limit exceeded: more than {} levels of nesting", kMaxNesting));
        }
        if (event == Json::parse_event_t::object_start) open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        --depth;
        open_objects.pop_back();
        break;
      case Json::parse_event_t::array_end:
        --depth;
        break;
      case Json::parse_event_t::key: {
        const std::string& key = parsed.get_ref<const std::string&>();
        if (!open_objects.back().insert(key).second) {
          throw DecodeError(
              fmt::format("duplicate field {}",
                          Json(key).dump(-1, ' ', false, Json::error_handler_t::replace)));
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  // The parser would skip a byte-order mark in front of the value; only blanks may stand there.
  if (body.starts_with("\xEF\xBB\xBF")) {
    throw DecodeError("expected value at line 1 column 1: a byte-order mark is not JSON");
  }
  try {
    // Strict parsing: no comments, and nothing but blanks after the value.
    return Json::parse(body.begin(), body.end(), watch, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const Json::parse_error& error) {
    throw DecodeError(parse_failure(error));
  }
}

template <>
std::string decode<std::string>(Json&& value) {
  return take_string(value);
}

template <>
PluginAuthData decode<PluginAuthData>(Json&& value) {
  auto members = record_members<2>(value, "PluginAuthData", {"nonce", "encryptedPermissions"});
  PluginAuthData data;
  data.nonce = in_field("nonce", [&] { return take_string(required_member(members[0], "nonce")); });
  data.encrypted_permissions = in_field("encryptedPermissions", [&] {
    return take_string(required_member(members[1], "encryptedPermissions"));
  });
  return data;
}

template <>
AuthKey decode<AuthKey>(Json&& value) {
  enum class Kind { PluginAuth, ClientAuth };
  static constexpr std::array<Variant<Kind>, 2> kKinds = {
      {{"PluginAuth", Kind::PluginAuth}, {"ClientAuth", Kind::ClientAuth}}};
  if (!value.is_object()) invalid_type(value, "internally tagged enum AuthKey");
  auto tag = value.find("type");
  if (tag == value.end()) missing_field("type");
  if (!tag->is_string()) invalid_type(*tag, "variant identifier");
  switch (find_variant(tag->get_ref<const std::string&>(), kKinds)) {
    case Kind::PluginAuth: {
      auto data = value.find("data");
      if (data == value.end()) missing_field("data");
      return PluginAuth{in_field("data", [&] { return decode<PluginAuthData>(std::move(*data)); })};
    }
    case Kind::ClientAuth: {
      auto key = value.find("databaseKey");
      if (key == value.end()) missing_field("databaseKey");
      if (!key->is_string()) invalid_type(*key, "a string (in field `databaseKey`)");
      std::string& text = key->get_ref<std::string&>();
      ClientAuth auth{std::move(text)};
      wipe_moved_from(text);
      return auth;
    }
  }
  throw DecodeError("unreachable credential kind");
}

template <>
CreateItem decode<CreateItem>(Json&& value) {
  JsonObject& map = record_map(value, "CreateItem");
  CreateItem item;
  if (auto v = take_key(map, "rowid")) {
    item.rowid = in_field("rowid", [&] { return read_optional_i64(*v); });
  }
  if (auto v = take_key(map, "id")) {
    item.id = in_field("id", [&] { return take_optional_string(*v); });
  }
  auto type = take_key(map, "type");
  if (!type) missing_field("type");
  item._type = in_field("type", [&] { return take_string(*type); });
  if (auto v = take_key(map, "dateCreated")) {
    item.date_created = in_field("dateCreated", [&] { return read_optional_i64(*v); });
  }
  if (auto v = take_key(map, "dateModified")) {
    item.date_modified = in_field("dateModified", [&] { return read_optional_i64(*v); });
  }
  // "deleted" has a default for absence only: an explicit null is refused.
  if (auto v = take_key(map, "deleted")) {
    item.deleted = in_field("deleted", [&] { return read_bool(*v); });
  }
  item.fields = std::move(map);
  return item;
}

template <>
UpdateItem decode<UpdateItem>(Json&& value) {
  JsonObject& map = record_map(value, "UpdateItem");
  UpdateItem item;
  auto id = take_key(map, "id");
  if (!id) missing_field("id");
  item.id = in_field("id", [&] { return take_string(*id); });
  item.fields = std::move(map);
  return item;
}

template <>
Search decode<Search>(Json&& value) {
  JsonObject& map = record_map(value, "Search");
  Search search;
  if (auto v = take_key(map, "id")) {
    search.id = in_field("id", [&] { return take_optional_string(*v); });
  }
  if (auto v = take_key(map, "type")) {
    search._type = in_field("type", [&] { return take_optional_string(*v); });
  }
  if (auto v = take_key(map, "dateServerModified>=")) {
    search.date_server_modified_gte =
        in_field("dateServerModified>=", [&] { return read_optional_i64(*v); });
  }
  if (auto v = take_key(map, "dateServerModified<")) {
    search.date_server_modified_lt =
        in_field("dateServerModified<", [&] { return read_optional_i64(*v); });
  }
  if (auto v = take_key(map, "deleted")) {
    search.deleted = in_field("deleted", [&] { return read_optional_bool(*v); });
  }
  // The order and the limit have defaults for absence only: an explicit null is refused.
  if (auto v = take_key(map, "_sortOrder")) {
    search.sort_order = in_field("_sortOrder", [&] { return read_variant(*v, kSortOrders); });
  }
  if (auto v = take_key(map, "_limit")) {
    search.limit = in_field("_limit", [&] { return read_u64(*v); });
  }
  search.other_properties = std::move(map);
  return search;
}

template <>
CreateEdge decode<CreateEdge>(Json&& value) {
  static constexpr std::array<const char*, 3> kNames = {"_source", "_target", "_name"};
  auto members = record_members(value, "CreateEdge", kNames);
  CreateEdge edge;
  std::string* texts[] = {&edge._source, &edge._target, &edge._name};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    *texts[i] =
        in_field(kNames[i], [&] { return take_string(required_member(members[i], kNames[i])); });
  }
  return edge;
}

template <>
GetEdges decode<GetEdges>(Json&& value) {
  auto members = record_members<3>(value, "GetEdges", {"item", "direction", "expandItems"});
  GetEdges request;
  request.item = in_field("item", [&] { return take_string(required_member(members[0], "item")); });
  request.direction = in_field("direction", [&] {
    return read_variant(required_member(members[1], "direction"), kEdgeDirections);
  });
  request.expand_items = in_field(
      "expandItems", [&] { return read_bool(required_member(members[2], "expandItems")); });
  return request;
}

template <>
Bulk decode<Bulk>(Json&& value) {
  // Every list may be left out (also at the end of the sequence form), but a list given as null
  // is refused like any other value that is not a list: null does not stand for an empty list.
  auto members = record_members<4>(value, "Bulk",
                                   {"createItems", "updateItems", "deleteItems", "createEdges"}, 0);
  Bulk bulk;
  if (members[0]) {
    bulk.create_items =
        in_field("createItems", [&] { return decode_list<CreateItem>(*members[0]); });
  }
  if (members[1]) {
    bulk.update_items =
        in_field("updateItems", [&] { return decode_list<UpdateItem>(*members[1]); });
  }
  if (members[2]) {
    bulk.delete_items =
        in_field("deleteItems", [&] { return decode_list<std::string>(*members[2]); });
  }
  if (members[3]) {
    bulk.create_edges =
        in_field("createEdges", [&] { return decode_list<CreateEdge>(*members[3]); });
  }
  return bulk;
}

template <>
GetFile decode<GetFile>(Json&& value) {
  auto members = record_members<1>(value, "GetFile", {"sha256"});
  GetFile request;
  request.sha256 =
      in_field("sha256", [&] { return take_string(required_member(members[0], "sha256")); });
  return request;
}

std::string_view to_string(SortOrder order) {
  return order == SortOrder::Asc ? "Asc" : "Desc";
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

void wipe(AuthKey& auth) {
  if (auto* client = std::get_if<ClientAuth>(&auth)) {
    sodium_memzero(client->database_key.data(), client->database_key.capacity());
    client->database_key.clear();
  }
}

}  // namespace quarn
