/*
 * Turns text and JSON into item property types, and decides which property names and client-given
 * item ids are acceptable. A type arrives either from stored text, where letter case is ignored
 * and a bad value throws, or from request JSON, where the spelling must be exact and a bad value
 * comes back as a DecodeError. Name validation runs in two steps: a hand-written match of the
 * character pattern, then a lookup of the lower-cased name in a reserved set. Ids go through the
 * pattern step alone. The functions share no mutable state, so they can be called in any order.
 */
#include "property_types.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "debug_text.hpp"
#include "error.hpp"

namespace quarn::property_types {

namespace {

// Quoted in the error message only; matches_property_name_pattern does the checking, so the two
// must change together. One leading letter, 0 to 30 middle characters and one closing character
// add up to the 2 to 32 tested there.
constexpr std::string_view kPropertyNamePattern = "^[a-zA-Z][_a-zA-Z0-9]{0,30}[a-zA-Z0-9]$";
// Also message text only: its rule is enforced by matches_item_id_pattern and has to be kept in
// step with it.
constexpr std::string_view kItemIdPattern = "^[a-zA-Z0-9_-]{6,36}$";

// Plain range comparisons keep the answer independent of the locale. Bytes of multi-byte UTF-8
// characters fall outside both ranges whether char is signed or not, so non-ASCII letters are
// refused.
bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_alnum(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c);
}

// Both patterns are simple enough to match by hand; doing so avoids a regex engine on every
// property of every update, and cannot be fooled by a trailing newline the way "$" can be.
bool matches_property_name_pattern(std::string_view name) {
  // The length test has to come first, since front() and back() on an empty view are undefined.
  if (name.size() < 2 || name.size() > 32) return false;
  // The two ends are stricter than the middle: an underscore is accepted at neither, so "a_b"
  // passes while "_ab" and "ab_" fail. A digit may close the name but not open it.
  if (!is_ascii_letter(name.front()) || !is_ascii_alnum(name.back())) return false;
  // Walks only the characters between the two ends already checked. For a two-character name i + 1
  // is 2 at once, so the loop body does not run.
  for (std::size_t i = 1; i + 1 < name.size(); ++i) {
    if (!is_ascii_alnum(name[i]) && name[i] != '_') return false;
  }
  return true;
}

// Unlike property names, ids have no special rule for their first or last character: "-12345" is
// accepted.
bool matches_item_id_pattern(std::string_view id) {
  // Both limits are inclusive, so 32 hex characters fit, as does a UUID written with its hyphens,
  // which is exactly 36 long.
  if (id.size() < 6 || id.size() > 36) return false;
  for (char c : id) {
    if (!is_ascii_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// Entries must be written in lower case, because the lookup is an exact comparison with a name
// that was lower-cased beforehand; an entry with a capital would never match. The views point at
// string literals, which live as long as the program, so storing them without copies is sound. The
// trailing 256 is the initial bucket count: it exceeds the number of entries, so at the default
// load factor the set is filled without rehashing.
const std::unordered_set<std::string_view>& BLOCKLIST_COLUMN_NAMES() {
  // SQL keywords, then the base columns and the edge ends: a property with one of these names
  // could be mistaken for a column of the items or edges tables.
  static const std::unordered_set<std::string_view> names({"abort",
                                                           "action",
                                                           "add",
                                                           "after",
                                                           "all",
                                                           "alter",
                                                           "always",
                                                           "analyze",
                                                           "and",
                                                           "as",
                                                           "asc",
                                                           "attach",
                                                           "autoincrement",
                                                           "before",
                                                           "begin",
                                                           "between",
                                                           "by",
                                                           "cascade",
                                                           "case",
                                                           "cast",
                                                           "check",
                                                           "collate",
                                                           "column",
                                                           "commit",
                                                           "conflict",
                                                           "constraint",
                                                           "create",
                                                           "cross",
                                                           "current",
                                                           "current_date",
                                                           "current_time",
                                                           "current_timestamp",
                                                           "database",
                                                           "default",
                                                           "deferrable",
                                                           "deferred",
                                                           "delete",
                                                           "desc",
                                                           "detach",
                                                           "distinct",
                                                           "do",
                                                           "drop",
                                                           "each",
                                                           "else",
                                                           "end",
                                                           "escape",
                                                           "except",
                                                           "exclude",
                                                           "exclusive",
                                                           "exists",
                                                           "explain",
                                                           "fail",
                                                           "filter",
                                                           "first",
                                                           "following",
                                                           "for",
                                                           "foreign",
                                                           "from",
                                                           "full",
                                                           "generated",
                                                           "glob",
                                                           "group",
                                                           "groups",
                                                           "having",
                                                           "if",
                                                           "ignore",
                                                           "immediate",
                                                           "in",
                                                           "index",
                                                           "indexed",
                                                           "initially",
                                                           "inner",
                                                           "insert",
                                                           "instead",
                                                           "intersect",
                                                           "into",
                                                           "is",
                                                           "isnull",
                                                           "join",
                                                           "key",
                                                           "last",
                                                           "left",
                                                           "like",
                                                           "limit",
                                                           "match",
                                                           "natural",
                                                           "no",
                                                           "not",
                                                           "nothing",
                                                           "notnull",
                                                           "null",
                                                           "nulls",
                                                           "of",
                                                           "offset",
                                                           "on",
                                                           "or",
                                                           "order",
                                                           "others",
                                                           "outer",
                                                           "over",
                                                           "partition",
                                                           "plan",
                                                           "pragma",
                                                           "preceding",
                                                           "primary",
                                                           "query",
                                                           "raise",
                                                           "range",
                                                           "recursive",
                                                           "references",
                                                           "regexp",
                                                           "reindex",
                                                           "release",
                                                           "rename",
                                                           "replace",
                                                           "restrict",
                                                           "right",
                                                           "rollback",
                                                           "row",
                                                           "rows",
                                                           "savepoint",
                                                           "select",
                                                           "set",
                                                           "table",
                                                           "temp",
                                                           "temporary",
                                                           "then",
                                                           "ties",
                                                           "to",
                                                           "transaction",
                                                           "trigger",
                                                           "unbounded",
                                                           "union",
                                                           "unique",
                                                           "update",
                                                           "using",
                                                           "vacuum",
                                                           "values",
                                                           "view",
                                                           "virtual",
                                                           "when",
                                                           "where",
                                                           "window",
                                                           "with",
                                                           "without",
                                                           "rowid",
                                                           "id",
                                                           "type",
                                                           "datecreated",
                                                           "datemodified",
                                                           "dateservermodified",
                                                           "deleted",
                                                           "source",
                                                           "target"},
                                                          256);
  return names;
}

// Serves both request shapes, the bare string and the object key. The list of names is spelled out
// by hand, so a new enumerator has to be added here as well as in exact_name, to_string and
// from_database_text.
std::string unknown_variant_text(std::string_view text) {
  return fmt::format(
      "unknown variant `{}`, expected one of `Text`, `Integer`, `Real`, `Bool`, `DateTime`",
      debug_text::shown_value(text));
}

// Finds the type whose to_string text equals `text` byte for byte, so "Integer" is found and
// "integer" is not. Returns nullptr when nothing matches; otherwise the pointer refers to static
// storage and the caller must not free it.
const SchemaPropertyType* exact_name(std::string_view text) {
  // Must stay static: the function returns a pointer into this array, which would dangle if the
  // array were an ordinary local.
  static constexpr SchemaPropertyType kAll[] = {
      SchemaPropertyType::Text, SchemaPropertyType::Integer, SchemaPropertyType::Real,
      SchemaPropertyType::Bool, SchemaPropertyType::DateTime};
  // Iterating by reference matters, since the address of `type` is returned; a by-value loop
  // variable would yield the address of a temporary copy.
  for (const auto& type : kAll) {
    if (to_string(type) == text) return &type;
  }
  return nullptr;
}

}  // namespace

// These texts are also what exact_name compares requests with, so changing one changes which
// declarations are accepted, not just how messages read. The returned views refer to literals and
// stay valid.
std::string_view to_string(SchemaPropertyType type) {
  switch (type) {
    case SchemaPropertyType::Text:
      return "Text";
    case SchemaPropertyType::Integer:
      return "Integer";
    case SchemaPropertyType::Real:
      return "Real";
    case SchemaPropertyType::Bool:
      return "Bool";
    case SchemaPropertyType::DateTime:
      return "DateTime";
  }
  // Reached only by a value outside the five enumerators, such as one made by a cast. Having no
  // default case in the switch lets compilers warn when a new enumerator is not handled.
  return "Text";
}

// Works on a copy, so the caller's text is unchanged and the result owns its storage.
std::string ascii_lowercase(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    // Shifts capitals by the fixed distance between the two ranges: 'Q' is 81, and 81 - 65 + 97
    // gives 113, 'q'. Other bytes, including those of UTF-8 sequences, are left alone. The cast is
    // there because char arithmetic is done in int.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// Compares the whole text, so "DATETIME" gives DateTime, while " text" with a leading space, or an
// empty text, falls through to the throw.
SchemaPropertyType from_database_text(std::string_view text) {
  const std::string lowered = ascii_lowercase(text);
  if (lowered == "text") return SchemaPropertyType::Text;
  if (lowered == "integer") return SchemaPropertyType::Integer;
  if (lowered == "real") return SchemaPropertyType::Real;
  if (lowered == "bool") return SchemaPropertyType::Bool;
  if (lowered == "datetime") return SchemaPropertyType::DateTime;
  // The message shows the lower-cased copy, so a stored "Blob" is reported as "blob".
  throw Error(ErrorCode::stored_schema_invalid,
              fmt::format("Failed to parse {} into quarn::schema::SchemaPropertyType",
                          debug_text::shown_value(lowered)));
}

// Refusals are returned rather than thrown, unlike in from_database_text, so the caller has to
// test the result before using the type.
Decoded<SchemaPropertyType> from_request_json(const Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (const auto* type = exact_name(text)) return *type;
    return DecodeError{unknown_variant_text(text)};
  }
  if (value.is_object()) {
    // Rejects both {} and objects with several keys, which also guarantees that begin() below
    // refers to a real entry.
    if (value.size() != 1) {
      return DecodeError{"invalid value: map, expected map with a single key"};
    }
    // Binds references into `value`, so neither the key nor its value is copied.
    const auto& [key, inner] = *value.get_ref<const JsonObject&>().begin();
    const auto* type = exact_name(key);
    // The key is judged before its value: {"Foo": 1} is refused for the unknown name, not for the
    // number.
    if (type == nullptr) return DecodeError{unknown_variant_text(key)};
    // The name carries no data, so {"Text": null} is accepted and {"Text": {}} is refused.
    if (!inner.is_null()) return json::wrong_kind(inner, "unit variant");
    return *type;
  }
  // Null, booleans, numbers and arrays end up here.
  return json::wrong_kind(value, "string or map");
}

// Does no lower-casing itself: "select" gives true but "Select" gives false, so callers must pass
// the text through ascii_lowercase first.
bool is_blocklisted_column_name(std::string_view lowered_name) {
  return BLOCKLIST_COLUMN_NAMES().contains(lowered_name);
}

// The pattern is tested before the reserved names, so a name that breaks the pattern is reported
// for that alone, and whatever reaches the lookup is pure ASCII, for which ASCII lower-casing is
// complete.
void validate_property_name(std::string_view name) {
  if (!matches_property_name_pattern(name)) {
    throw Error(
        ErrorCode::property_name_invalid,
        fmt::format("Property name {} does not satisfy the format {}", name, kPropertyNamePattern));
  }
  // The lower-cased temporary lives until the condition has been evaluated, long enough for the
  // view passed on. "Order" is refused because "order" is reserved; "orders" passes, since only
  // whole names count.
  if (is_blocklisted_column_name(ascii_lowercase(name))) {
    throw Error(ErrorCode::property_blocklisted, fmt::format("Blocklisted item property {}", name));
  }
}

// Checks the form only. Reserved words are not consulted, so "select", six letters long, is a
// valid id, and whether an item with this id already exists is not looked at.
void validate_create_item_id(std::string_view id) {
  if (!matches_item_id_pattern(id)) {
    throw Error(ErrorCode::item_id_invalid,
                fmt::format("Item id '{}' does not satisfy the format {} (use 32 random hex "
                            "characters if in doubt on item id creation)",
                            id, kItemIdPattern));
  }
}

}  // namespace quarn::property_types
