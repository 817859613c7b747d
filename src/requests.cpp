#include "requests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>
#include <iterator>
#include <span>

#include "debug_text.hpp"

namespace quarn {

namespace {

using Value = Json::value_t;
using debug_text::append_quoted;

// The readers below report a refusal by returning false after writing its reason into `why`;
// the readers of records and lists add where the refusal was met on the way out. A refusal names
// a JSON value by its kind only: it never quotes the body, which holds the credential.
bool refuse(DecodeError& why, std::string reason) {
  why.reason = std::move(reason);
  return false;
}

bool invalid_type(DecodeError& why, const Json& value, std::string_view expected) {
  return refuse(why,
                fmt::format("invalid type: {}, expected {}", json::kind_name(value), expected));
}

bool not_a_map(DecodeError& why, const Json& value, std::string_view record) {
  return invalid_type(why, value, fmt::format("a map (struct {})", record));
}

bool missing_field(DecodeError& why, std::string_view field) {
  return refuse(why, fmt::format("missing field `{}`", field));
}

// Passes `ok` on; a refusal names `field`, so that a nested refusal still says where it was met.
bool in_field(DecodeError& why, std::string_view field, bool ok) {
  if (!ok) why.reason += fmt::format(" (in field `{}`)", field);
  return ok;
}

// "a, b and c": `items` written one after the other by `write`, with `last` before the last one.
template <class Items, class Write>
std::string in_prose(const Items& items, std::string_view last, Write&& write) {
  std::string text;
  for (std::size_t i = 0; i < std::size(items); ++i) {
    if (i > 0) text += (i + 1 == std::size(items)) ? last : ", ";
    write(text, items[i]);
  }
  return text;
}

// The field table of each record, below; Tabled records are read by it.
template <class R>
struct Table;
template <class R>
concept Tabled = requires {
  Table<R>::record;
};

// How a JSON value is read into each C++ type: one overload a type, so that a field is read as
// its member's type says (std::optional: null leaves it empty; std::vector: a JSON array).
bool read_value(DecodeError& why, Json& value, std::string& out);
bool read_value(DecodeError& why, Json& value, SecretBuffer& out);
bool read_value(DecodeError& why, Json& value, std::int64_t& out);
bool read_value(DecodeError& why, Json& value, std::uint64_t& out);
bool read_value(DecodeError& why, Json& value, bool& out);
bool read_value(DecodeError& why, Json& value, JsonObject& out);
bool read_value(DecodeError& why, Json& value, SortOrder& out);
bool read_value(DecodeError& why, Json& value, EdgeDirection& out);
bool read_value(DecodeError& why, Json& value, AuthKey& out);
bool read_value(DecodeError& why, Json& value, Changes& out);
bool read_value(DecodeError& why, Json& value, DeleteItem& out);
bool read_value(DecodeError& why, Json& value, Purge& out);
template <class T>
bool read_value(DecodeError& why, Json& value, std::optional<T>& out);
template <class T>
bool read_value(DecodeError& why, Json& value, std::vector<T>& out);
template <class T>
bool read_value(DecodeError& why, Json& value, PayloadWrapper<T>& out);
template <Tabled R>
bool read_value(DecodeError& why, Json& value, R& out);

bool read_value(DecodeError& why, Json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(why, value, "a string");
  out = std::move(value.get_ref<std::string&>());
  return true;
}

// A secret text: copied to secret storage and wiped where it was parsed, so that the discarded
// value leaves no copy of it behind.
bool read_value(DecodeError& why, Json& value, SecretBuffer& out) {
  if (!value.is_string()) return invalid_type(why, value, "a string");
  std::string& text = value.get_ref<std::string&>();
  out = SecretBuffer::copy_of(text);
  wipe(text);
  return true;
}

bool read_value(DecodeError& why, Json& value, std::int64_t& out) {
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

bool read_value(DecodeError& why, Json& value, std::uint64_t& out) {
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

bool read_value(DecodeError& why, Json& value, bool& out) {
  if (!value.is_boolean()) return invalid_type(why, value, "a boolean");
  out = value.get<bool>();
  return true;
}

bool read_value(DecodeError& why, Json& value, JsonObject& out) {
  if (!value.is_object()) return invalid_type(why, value, "a map");
  out = std::move(value.get_ref<JsonObject&>());
  return true;
}

template <class T>
bool read_value(DecodeError& why, Json& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  return read_value(why, value, out.emplace());
}

template <class T>
bool read_value(DecodeError& why, Json& value, std::vector<T>& list) {
  if (!value.is_array()) return invalid_type(why, value, "a sequence");
  list.clear();
  list.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!read_value(why, value[i], list.emplace_back())) {
      why.reason += fmt::format(" (in element {})", i);
      return false;
    }
  }
  return true;
}

template <class E>
struct Variant {
  std::string_view name;
  E value;
};

template <class E, std::size_t N>
bool find_variant(DecodeError& why, std::string_view name,
                  const std::array<Variant<E>, N>& variants, E& out) {
  for (const Variant<E>& variant : variants) {
    if (variant.name == name) {
      out = variant.value;
      return true;
    }
  }
  const std::string expected = in_prose(variants, " or ", [](std::string& text, const auto& v) {
    text += fmt::format("`{}`", v.name);
  });
  return refuse(why,
                fmt::format("unknown variant, expected {}{}", N > 2 ? "one of " : "", expected));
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

bool read_value(DecodeError& why, Json& value, SortOrder& out) {
  static constexpr std::array<Variant<SortOrder>, 2> kSortOrders = {
      {{"Asc", SortOrder::Asc}, {"Desc", SortOrder::Desc}}};
  return read_variant(why, value, kSortOrders, out);
}

bool read_value(DecodeError& why, Json& value, EdgeDirection& out) {
  static constexpr std::array<Variant<EdgeDirection>, 2> kEdgeDirections = {
      {{"Outgoing", EdgeDirection::Outgoing}, {"Incoming", EdgeDirection::Incoming}}};
  return read_variant(why, value, kEdgeDirections, out);
}

// A record is described once, by the table of its fields: each with its key, whether it may be
// absent (it then keeps its default; a required field that is absent is refused), and how its
// value is read. One decoder walks every table.
enum class Presence {
  required,
  optional,
  // Optional, and no place in the sequence form: a member added after the record's sequence was
  // fixed, so that a longer sequence stays refused. Such fields come after all the others.
  object_only,
};

template <class R>
struct Field {
  const char* name;
  Presence presence;
  bool (*read)(DecodeError& why, Json& value, R& record);
  // Whether a refusal of the value ends in " (in field `<name>`)"; "Invalid cursor" stands alone.
  bool named_in_refusal = true;
};

enum class Form {
  map,              // a JSON object only
  map_or_sequence,  // a JSON object, or the JSON array of the field values in table order, where
                    // the required fields come first and only optional ones may be left out
};

template <class R>
struct Record {
  std::string_view name;
  Form form;
  std::span<const Field<R>> fields;
  // Where a record that collects them keeps the keys that are no field; other records pass over
  // such keys.
  JsonObject R::*rest = nullptr;

  constexpr bool collects_rest() const { return rest != nullptr; }
  // How many fields the sequence form holds: those before the first object-only one.
  constexpr std::size_t in_sequence() const {
    std::size_t count = 0;
    while (count < fields.size() && fields[count].presence != Presence::object_only) ++count;
    return count;
  }
};

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Owner = R;
};
template <auto Member>
using OwnerOf = typename MemberOf<decltype(Member)>::Owner;

// Reads a field as values of its member's type are read.
template <auto Member>
bool read_member(DecodeError& why, Json& value, OwnerOf<Member>& record) {
  return read_value(why, value, record.*Member);
}

// Keeps a field's value as it was given, for a reader after decoding.
template <auto Member>
bool read_as_given(DecodeError&, Json& value, OwnerOf<Member>& record) {
  (record.*Member).emplace(std::move(value));
  return true;
}

template <class R>
bool read_field(DecodeError& why, const Field<R>& field, Json& value, R& record) {
  const bool ok = field.read(why, value, record);
  return field.named_in_refusal ? in_field(why, field.name, ok) : ok;
}

// The fields of `record` from an object, in table order; the first refusal ends the reading. A
// record that collects the other keys has its fields taken out of the object.
template <Tabled R>
bool read_fields(DecodeError& why, JsonObject& object, R& record) {
  const Record<R>& table = Table<R>::record;
  for (const Field<R>& field : table.fields) {
    const auto member = object.find(field.name);
    if (member == object.end()) {
      if (field.presence != Presence::required) continue;
      missing_field(why, field.name);
      // A record that may be a sequence also names the field it was met in, as it always has.
      if (table.form == Form::map_or_sequence) in_field(why, field.name, false);
      return false;
    }
    if (!read_field(why, field, member->second, record)) return false;
    if constexpr (Table<R>::record.collects_rest()) object.erase(member);
  }
  return true;
}

template <Tabled R>
bool read_sequence(DecodeError& why, Json::array_t& values, R& record) {
  const Record<R>& table = Table<R>::record;
  const auto required = std::ranges::count(table.fields, Presence::required, &Field<R>::presence);
  if (values.size() < static_cast<std::size_t>(required) || values.size() > table.in_sequence()) {
    return refuse(why, fmt::format("invalid length {}, expected struct {} with {} elements",
                                   values.size(), table.name, table.in_sequence()));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!read_field(why, table.fields[i], values[i], record)) return false;
  }
  return true;
}

template <Tabled R>
bool read_value(DecodeError& why, Json& value, R& record) {
  const Record<R>& table = Table<R>::record;
  if (value.is_object()) {
    JsonObject& object = value.get_ref<JsonObject&>();
    if (!read_fields(why, object, record)) return false;
    if constexpr (Table<R>::record.collects_rest()) record.*table.rest = std::move(object);
    return true;
  }
  if (table.form == Form::map) return not_a_map(why, value, table.name);
  if (value.is_array()) return read_sequence(why, value.get_ref<Json::array_t&>(), record);
  return invalid_type(why, value, fmt::format("struct {}", table.name));
}

// "since": absent or null for the beginning. Anything but a cursor text is refused with
// "Invalid cursor" alone, the text the answer has always had.
bool read_since(DecodeError& why, Json& value, Changes& changes) {
  if (value.is_null()) return true;
  const auto cursor =
      value.is_string() ? decode_cursor(value.get_ref<const std::string&>()) : std::nullopt;
  if (!cursor) return refuse(why, "Invalid cursor");
  changes.since = *cursor;
  return true;
}

// "types": absent or null for every type, else a list of at least one.
bool read_types(DecodeError& why, Json& value, Changes& changes) {
  if (value.is_null()) return true;
  if (!read_value(why, value, changes.types)) return false;
  return !changes.types.empty() || refuse(why, "invalid length 0, expected at least one item type");
}

// An unsigned integer from `Low` to `High`.
template <auto Member, std::uint64_t Low, std::uint64_t High>
bool read_within(DecodeError& why, Json& value, OwnerOf<Member>& record) {
  std::uint64_t& out = record.*Member;
  if (!read_value(why, value, out)) return false;
  if (out < Low || out > High) {
    return refuse(why, fmt::format("invalid value: {}, expected {} to {}", out, Low, High));
  }
  return true;
}

// The tables, each before the records that hold it.
template <>
struct Table<PluginAuthData> {
  static constexpr Field<PluginAuthData> fields[] = {
      {"nonce", Presence::required, read_member<&PluginAuthData::nonce>},
      {"encryptedPermissions", Presence::required,
       read_member<&PluginAuthData::encrypted_permissions>},
  };
  static constexpr Record<PluginAuthData> record{"PluginAuthData", Form::map_or_sequence, fields};
};

template <>
struct Table<PluginAuth> {
  static constexpr Field<PluginAuth> fields[] = {
      {"data", Presence::required, read_member<&PluginAuth::data>},
  };
  static constexpr Record<PluginAuth> record{"PluginAuth", Form::map, fields};
};

template <>
struct Table<ClientAuth> {
  static constexpr Field<ClientAuth> fields[] = {
      {"databaseKey", Presence::required, read_member<&ClientAuth::database_key>},
  };
  static constexpr Record<ClientAuth> record{"ClientAuth", Form::map, fields};
};

template <>
struct Table<CreateItem> {
  // "deleted" and "_restored" are optional for absence only: null is refused, the members being
  // no optionals.
  static constexpr Field<CreateItem> fields[] = {
      {"rowid", Presence::optional, read_member<&CreateItem::rowid>},
      {"id", Presence::optional, read_member<&CreateItem::id>},
      {"type", Presence::required, read_member<&CreateItem::_type>},
      {"dateCreated", Presence::optional, read_member<&CreateItem::date_created>},
      {"dateModified", Presence::optional, read_member<&CreateItem::date_modified>},
      {"deleted", Presence::optional, read_member<&CreateItem::deleted>},
      {"_source", Presence::optional, read_member<&CreateItem::edge_source>},
      {"_target", Presence::optional, read_member<&CreateItem::edge_target>},
      {"_name", Presence::optional, read_member<&CreateItem::edge_name>},
      {"_restored", Presence::optional, read_member<&CreateItem::restored>},
  };
  static constexpr Record<CreateItem> record{"CreateItem", Form::map, fields, &CreateItem::fields};
};

template <>
struct Table<UpdateItem> {
  static constexpr Field<UpdateItem> fields[] = {
      {"id", Presence::required, read_member<&UpdateItem::id>},
  };
  static constexpr Record<UpdateItem> record{"UpdateItem", Form::map, fields, &UpdateItem::fields};
};

template <>
struct Table<DeleteItem> {
  static constexpr Field<DeleteItem> fields[] = {
      {"id", Presence::required, read_member<&DeleteItem::id>},
      {"_ifDateServerModified", Presence::optional,
       read_as_given<&DeleteItem::if_date_server_modified>},
  };
  static constexpr Record<DeleteItem> record{"DeleteItem", Form::map, fields};
};

// A deletion: the id alone, or the object of its table.
bool read_value(DecodeError& why, Json& value, DeleteItem& deletion) {
  if (value.is_string()) return read_value(why, value, deletion.id);
  if (!value.is_object()) return invalid_type(why, value, "a string or a map (struct DeleteItem)");
  return read_fields(why, value.get_ref<JsonObject&>(), deletion);
}

// "deleteItems": the ids stay one list, as a bulk made in code gives them, and the conditions
// go beside it.
bool read_deletions(DecodeError& why, Json& value, Bulk& bulk) {
  std::vector<DeleteItem> deletions;
  if (!read_value(why, value, deletions)) return false;
  bulk.delete_items.clear();
  bulk.delete_conditions.clear();
  for (std::size_t i = 0; i < deletions.size(); ++i) {
    bulk.delete_items.push_back(std::move(deletions[i].id));
    if (deletions[i].if_date_server_modified) {
      bulk.delete_conditions.emplace(i, std::move(*deletions[i].if_date_server_modified));
    }
  }
  return true;
}

template <>
struct Table<Search> {
  // The order and the limit are optional for absence only: null is refused.
  static constexpr Field<Search> fields[] = {
      {"id", Presence::optional, read_member<&Search::id>},
      {"type", Presence::optional, read_member<&Search::_type>},
      {"dateServerModified>=", Presence::optional, read_member<&Search::date_server_modified_gte>},
      {"dateServerModified<", Presence::optional, read_member<&Search::date_server_modified_lt>},
      {"deleted", Presence::optional, read_member<&Search::deleted>},
      {"_sortOrder", Presence::optional, read_member<&Search::sort_order>},
      {"_limit", Presence::optional, read_member<&Search::limit>},
      {"where", Presence::optional, read_member<&Search::where>},
      {"text", Presence::optional, read_member<&Search::text>},
      {"snippet", Presence::optional, read_member<&Search::snippet>},
      {"count", Presence::optional, read_member<&Search::count>},
      {"_orderBy", Presence::optional, read_member<&Search::order_by>},
      {"_after", Presence::optional, read_member<&Search::after>},
  };
  static constexpr Record<Search> record{"Search", Form::map, fields, &Search::other_properties};
};

template <>
struct Table<CreateEdge> {
  static constexpr Field<CreateEdge> fields[] = {
      {"_source", Presence::required, read_member<&CreateEdge::_source>},
      {"_target", Presence::required, read_member<&CreateEdge::_target>},
      {"_name", Presence::required, read_member<&CreateEdge::_name>},
  };
  static constexpr Record<CreateEdge> record{"CreateEdge", Form::map_or_sequence, fields};
};

template <>
struct Table<GetEdges> {
  static constexpr Field<GetEdges> fields[] = {
      {"item", Presence::required, read_member<&GetEdges::item>},
      {"direction", Presence::required, read_member<&GetEdges::direction>},
      {"expandItems", Presence::required, read_member<&GetEdges::expand_items>},
      {"edgeIds", Presence::object_only, read_member<&GetEdges::edge_ids>},
  };
  static constexpr Record<GetEdges> record{"GetEdges", Form::map_or_sequence, fields};
};

template <>
struct Table<DeleteEdge> {
  static constexpr Field<DeleteEdge> fields[] = {
      {"id", Presence::optional, read_member<&DeleteEdge::id>},
      {"_source", Presence::optional, read_member<&DeleteEdge::_source>},
      {"_target", Presence::optional, read_member<&DeleteEdge::_target>},
      {"_name", Presence::optional, read_member<&DeleteEdge::_name>},
  };
  static constexpr Record<DeleteEdge> record{"DeleteEdge", Form::map, fields};
};

template <>
struct Table<Bulk> {
  // Every list may be left out (also at the end of the sequence form), but a list given as null
  // is refused like any other value that is not a list: null does not stand for an empty list.
  static constexpr Field<Bulk> fields[] = {
      {"createItems", Presence::optional, read_member<&Bulk::create_items>},
      {"updateItems", Presence::optional, read_member<&Bulk::update_items>},
      {"deleteItems", Presence::optional, read_deletions},
      {"createEdges", Presence::optional, read_member<&Bulk::create_edges>},
      {"deleteEdges", Presence::object_only, read_member<&Bulk::delete_edges>},
  };
  static constexpr Record<Bulk> record{"Bulk", Form::map_or_sequence, fields};
};

template <>
struct Table<GetFile> {
  static constexpr Field<GetFile> fields[] = {
      {"sha256", Presence::required, read_member<&GetFile::sha256>},
  };
  static constexpr Record<GetFile> record{"GetFile", Form::map_or_sequence, fields};
};

template <>
struct Table<FullTextProperties> {
  static constexpr Field<FullTextProperties> fields[] = {
      {"properties", Presence::optional, read_member<&FullTextProperties::properties>},
  };
  static constexpr Record<FullTextProperties> record{"FullTextProperties", Form::map, fields};
};

template <>
struct Table<Backup> {
  static constexpr Record<Backup> record{"Backup", Form::map, {}};
};

template <>
struct Table<Export> {
  static constexpr Record<Export> record{"Export", Form::map, {}};
};

template <>
struct Table<ItemTypes> {
  static constexpr Record<ItemTypes> record{"ItemTypes", Form::map, {}};
};

template <>
struct Table<ChangeKey> {
  static constexpr Field<ChangeKey> fields[] = {
      {"newDatabaseKey", Presence::required, read_member<&ChangeKey::new_database_key>},
  };
  static constexpr Record<ChangeKey> record{"ChangeKey", Form::map, fields};
};

template <>
struct Table<Changes> {
  static constexpr Field<Changes> fields[] = {
      {"since", Presence::optional, read_since, /*named_in_refusal=*/false},
      {"limit", Presence::optional, read_within<&Changes::limit, 1, Changes::kMaxLimit>},
      {"types", Presence::optional, read_types},
      {"waitMs", Presence::optional, read_within<&Changes::wait_ms, 0, Changes::kMaxWaitMs>},
      {"stream", Presence::optional, read_member<&Changes::stream>},
  };
  static constexpr Record<Changes> record{"Changes", Form::map, fields};
};

template <>
struct Table<Purge> {
  static constexpr Field<Purge> fields[] = {
      {"ids", Presence::optional, read_member<&Purge::ids>},
      {"deletedBefore", Presence::optional, read_member<&Purge::deleted_before>},
  };
  static constexpr Record<Purge> record{"Purge", Form::map, fields};
};

// Every key of a Changes or Purge payload must be one of its fields: the others are refused by
// name, before any member is read, as "Cannot <action> by unknown keys: ...".
template <Tabled R>
bool only_known_keys(DecodeError& why, const JsonObject& object, std::string_view action) {
  const std::span<const Field<R>> fields = Table<R>::record.fields;
  std::string unknown;
  for (const auto& member : object) {
    const std::string& key = member.first;
    const auto known =
        std::ranges::find_if(fields, [&key](const Field<R>& field) { return key == field.name; });
    if (known != fields.end()) continue;
    if (!unknown.empty()) unknown += ", ";
    append_quoted(unknown, key);
  }
  if (unknown.empty()) return true;
  const std::string keys = in_prose(
      fields, " and ", [](std::string& text, const Field<R>& field) { text += field.name; });
  return refuse(
      why, fmt::format("Cannot {} by unknown keys: [{}]. The keys are {}.", action, unknown, keys));
}

// A Changes payload that is an object always decodes: why its members do not read is kept in
// `refusal` for the answer (requests.hpp).
bool read_value(DecodeError& why, Json& value, Changes& changes) {
  if (!value.is_object()) return not_a_map(why, value, Table<Changes>::record.name);
  JsonObject& object = value.get_ref<JsonObject&>();
  DecodeError refused;
  if (!only_known_keys<Changes>(refused, object, "read changes") ||
      !read_fields(refused, object, changes)) {
    changes.refusal = std::move(refused.reason);
  }
  return true;
}

// The same for a Purge payload, which must also name its items in exactly one way: a purge
// that a client's typo turned into another (or into none) must not run.
bool read_value(DecodeError& why, Json& value, Purge& purge) {
  if (!value.is_object()) return not_a_map(why, value, Table<Purge>::record.name);
  JsonObject& object = value.get_ref<JsonObject&>();
  DecodeError refused;
  if (!only_known_keys<Purge>(refused, object, "purge") || !read_fields(refused, object, purge)) {
    purge.refusal = std::move(refused.reason);
  } else if (purge.ids.has_value() == purge.deleted_before.has_value()) {
    purge.refusal = purge.ids ? "A purge names its items by ids or by deletedBefore, not both"
                              : "A purge names its items by ids or by deletedBefore";
  }
  return true;
}

template <class A>
bool read_alternative(DecodeError& why, Json& value, AuthKey& auth) {
  A alternative;
  if (!read_value(why, value, alternative)) return false;
  auth = std::move(alternative);
  return true;
}

// The credential: an object whose "type" names the alternative the whole object is read as.
bool read_value(DecodeError& why, Json& value, AuthKey& auth) {
  using Read = bool (*)(DecodeError&, Json&, AuthKey&);
  static constexpr std::array<Variant<Read>, 2> kKinds = {
      {{"PluginAuth", read_alternative<PluginAuth>}, {"ClientAuth", read_alternative<ClientAuth>}}};
  if (!value.is_object()) return invalid_type(why, value, "internally tagged enum AuthKey");
  const auto tag = value.find("type");
  if (tag == value.end()) return missing_field(why, "type");
  if (!tag->is_string()) return invalid_type(why, *tag, "variant identifier");
  Read read = nullptr;
  return find_variant(why, tag->get_ref<const std::string&>(), kKinds, read) &&
         read(why, value, auth);
}

// The envelope of a body: both members are found before either is read, and a refusal of either
// is the body's refusal as it stands.
template <class T>
bool read_value(DecodeError& why, Json& value, PayloadWrapper<T>& envelope) {
  Json* auth = nullptr;
  Json* payload = nullptr;
  if (value.is_object()) {
    const auto a = value.find("auth");
    const auto p = value.find("payload");
    if (a == value.end()) return missing_field(why, "auth");
    if (p == value.end()) return missing_field(why, "payload");
    auth = &*a;
    payload = &*p;
  } else if (value.is_array()) {
    if (value.size() != 2) return refuse(why, "invalid length, expected an array of 2 elements");
    auth = &value[0];
    payload = &value[1];
  } else {
    return refuse(why, "invalid type, expected struct PayloadWrapper");
  }
  return read_value(why, *auth, envelope.auth) && read_value(why, *payload, envelope.payload);
}

// Reads `value` as T, taking it apart on the way.
template <class T>
Decoded<T> decoded(Json& value) {
  DecodeError why;
  T out;
  if (!read_value(why, value, out)) return why;
  return out;
}

// Debug renderings: texts quoted with backslash escapes, JSON values by kind.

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

// With `cut_values`, each value's rendering is cut as a failure message shows a value.
void append_map(std::string& out, const JsonObject& map, bool cut_values = false) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, key);
    out += ": ";
    if (cut_values) {
      std::string rendered;
      append_json(rendered, value);
      out += debug_text::shown_value(rendered);
    } else {
      append_json(out, value);
    }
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

template <class T>
Decoded<T> decode(Json&& value) {
  return decoded<T>(value);
}

template <class T>
Decoded<PayloadWrapper<T>> decode_envelope(std::string_view body) {
  // The body holds a credential: the parser's scratch storage, and the tree's, are wiped as
  // they are freed.
  const WipedFrees wiped;
  Decoded<Json> root = json::parse_strict(body);
  if (!root) return std::move(root.error());
  return decoded<PayloadWrapper<T>>(*root);
}

template Decoded<std::string> decode<std::string>(Json&&);
template Decoded<AuthKey> decode<AuthKey>(Json&&);
template Decoded<PluginAuthData> decode<PluginAuthData>(Json&&);
template Decoded<CreateItem> decode<CreateItem>(Json&&);
template Decoded<UpdateItem> decode<UpdateItem>(Json&&);
template Decoded<DeleteItem> decode<DeleteItem>(Json&&);
template Decoded<Search> decode<Search>(Json&&);
template Decoded<CreateEdge> decode<CreateEdge>(Json&&);
template Decoded<GetEdges> decode<GetEdges>(Json&&);
template Decoded<DeleteEdge> decode<DeleteEdge>(Json&&);
template Decoded<Bulk> decode<Bulk>(Json&&);
template Decoded<GetFile> decode<GetFile>(Json&&);
template Decoded<FullTextProperties> decode<FullTextProperties>(Json&&);
template Decoded<Changes> decode<Changes>(Json&&);
template Decoded<Backup> decode<Backup>(Json&&);
template Decoded<Export> decode<Export>(Json&&);
template Decoded<ItemTypes> decode<ItemTypes>(Json&&);
template Decoded<ChangeKey> decode<ChangeKey>(Json&&);
template Decoded<Purge> decode<Purge>(Json&&);

template Decoded<PayloadWrapper<std::string>> decode_envelope<std::string>(std::string_view);
template Decoded<PayloadWrapper<CreateItem>> decode_envelope<CreateItem>(std::string_view);
template Decoded<PayloadWrapper<UpdateItem>> decode_envelope<UpdateItem>(std::string_view);
template Decoded<PayloadWrapper<DeleteItem>> decode_envelope<DeleteItem>(std::string_view);
template Decoded<PayloadWrapper<Search>> decode_envelope<Search>(std::string_view);
template Decoded<PayloadWrapper<CreateEdge>> decode_envelope<CreateEdge>(std::string_view);
template Decoded<PayloadWrapper<GetEdges>> decode_envelope<GetEdges>(std::string_view);
template Decoded<PayloadWrapper<DeleteEdge>> decode_envelope<DeleteEdge>(std::string_view);
template Decoded<PayloadWrapper<Bulk>> decode_envelope<Bulk>(std::string_view);
template Decoded<PayloadWrapper<GetFile>> decode_envelope<GetFile>(std::string_view);
template Decoded<PayloadWrapper<FullTextProperties>> decode_envelope<FullTextProperties>(
    std::string_view);
template Decoded<PayloadWrapper<Changes>> decode_envelope<Changes>(std::string_view);
template Decoded<PayloadWrapper<Backup>> decode_envelope<Backup>(std::string_view);
template Decoded<PayloadWrapper<Export>> decode_envelope<Export>(std::string_view);
template Decoded<PayloadWrapper<ItemTypes>> decode_envelope<ItemTypes>(std::string_view);
template Decoded<PayloadWrapper<ChangeKey>> decode_envelope<ChangeKey>(std::string_view);
template Decoded<PayloadWrapper<Purge>> decode_envelope<Purge>(std::string_view);

namespace {

// The search line's rendering. With `values`, the base members' values and the other
// properties' are written; without, each given value is "<given>" and the other properties show
// their names only. The members beyond the base ones never show their values (below).
std::string search_text(const Search& search, bool values) {
  auto optional_text = [&](std::string& out, const std::optional<std::string>& text) {
    if (values || !text) return append_optional_text(out, text);
    out += "<given>";
  };
  auto optional_number = [&](std::string& out, const auto& number) {
    if (values || !number) return append_optional_number(out, number);
    out += "<given>";
  };
  std::string out = "Search { id: ";
  optional_text(out, search.id);
  out += ", _type: ";
  optional_text(out, search._type);
  out += ", date_server_modified_gte: ";
  optional_number(out, search.date_server_modified_gte);
  out += ", date_server_modified_lt: ";
  optional_number(out, search.date_server_modified_lt);
  out += ", deleted: ";
  optional_number(out, search.deleted);
  out += ", sort_order: ";
  out += to_string(search.sort_order);
  out += fmt::format(", limit: {}", search.limit);
  // The members beyond the base ones show only when given, so that a search of base members
  // logs the line it always has, and without their values: conditions, words and cursors (which
  // hold a value of the order's property) are the owner's data, which the log does not keep.
  if (search.where) {
    out += ", where: [";
    const char* separator = "";
    for (const auto& [name, condition] : *search.where) {
      out += separator;
      append_quoted(out, name);
      separator = ", ";
    }
    out += "]";
  }
  if (search.text) out += fmt::format(", text: <{} bytes>", search.text->size());
  if (search.snippet) out += ", snippet: true";
  if (search.count) out += ", count: true";
  if (search.order_by) {
    out += ", order_by: ";
    append_quoted(out, *search.order_by);
  }
  if (search.after) out += search.after->empty() ? ", after: first page" : ", after: <cursor>";
  out += ", other_properties: ";
  if (values) {
    append_map(out, search.other_properties);
  } else {
    out += '[';
    const char* separator = "";
    for (const auto& [name, value] : search.other_properties) {
      out += separator;
      append_quoted(out, name);
      separator = ", ";
    }
    out += ']';
  }
  out += " }";
  return out;
}

}  // namespace

std::string Search::debug_string() const {
  return search_text(*this, true);
}

std::string Search::info_string() const {
  return search_text(*this, false);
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
  append_map(out, item.fields, true);
  out += " }";
  return out;
}

}  // namespace quarn
