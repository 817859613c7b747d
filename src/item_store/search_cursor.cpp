/*
 * Writes a search position as cursor text and reads it back. Both directions branch first on the
 * order's kind: positions by server modification go through ChangeCursor, the others through a
 * prefixed hex form of a JSON array. Decoding checks prefix, digits, array shape, order, name and
 * key type, and returns nothing at the first mismatch, so the two functions must change together.
 */
#include "item_store/search_cursor.hpp"

#include "change_cursor.hpp"
#include "hex.hpp"
#include "json.hpp"

namespace quarn::item_store {

namespace {

using Kind = sql::SearchOrder::Kind;

constexpr std::string_view kOrderedForm = "2.";

std::string_view order_name(Kind kind) {
  return kind == Kind::Rank ? "rank" : "property";
}

Json key_json(const sql::OrderKey& key) {
  return std::visit([](const auto& value) { return Json(value); }, key);
}

// The key as the order compares it, when `value` is one.
std::optional<sql::OrderKey> key_of(const sql::SearchOrder& order, const Json& value) {
  if (order.kind == Kind::Rank || order.table == sql::PropertyTable::Reals) {
    // Any JSON number will do here: an integer 3 is read as 3.0.
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
  }
  if (order.table == sql::PropertyTable::Strings) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
  }
  // What remains is an integer key; an unsigned value above 9223372036854775807 is refused before
  // the conversion could wrap it.
  if (!json::is_signed_64(value)) return std::nullopt;
  return value.get<std::int64_t>();
}

bool is_lower_hex(std::string_view text) {
  // Upper-case digits and half bytes are refused ("0A", "abc"); empty text passes, so the caller
  // tests for it.
  return text.size() % 2 == 0 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

std::string encode_search_cursor(const sql::SearchOrder& order, const sql::SearchPosition& at) {
  if (order.kind == Kind::ServerModified) {
    return encode_cursor(ChangeCursor{std::get<std::int64_t>(at.key), at.rowid});
  }
  // Property "a" with integer key 5 at rowid 7 gives ["property","a",5,7].
  const Json position =
      Json::array({order_name(order.kind), order.kind == Kind::Rank ? "" : order.name,
                   key_json(at.key), at.rowid});
  const std::string text = position.dump();
  return std::string(kOrderedForm) +
         hex::encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::optional<sql::SearchPosition> decode_search_cursor(const sql::SearchOrder& order,
                                                        std::string_view text) {
  if (order.kind == Kind::ServerModified) {
    std::optional<ChangeCursor> cursor = decode_cursor(text);
    if (!cursor) return std::nullopt;
    return sql::SearchPosition{.key = cursor->date_server_modified, .rowid = cursor->rowid};
  }
  if (!text.starts_with(kOrderedForm)) return std::nullopt;
  text.remove_prefix(kOrderedForm.size());
  if (text.empty() || !is_lower_hex(text)) return std::nullopt;
  const std::vector<std::uint8_t> bytes = hex::decode(text);
  Decoded<Json> position = json::parse_strict(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // The size is checked first because indexing a const array past its end is undefined.
  if (!position || !position->is_array() || position->size() != 4) return std::nullopt;
  const Json& kind = (*position)[0];
  const Json& name = (*position)[1];
  const Json& rowid = (*position)[3];
  if (kind != order_name(order.kind) || !name.is_string() || !json::is_signed_64(rowid)) {
    return std::nullopt;
  }
  // For the rank, the name need only be a string.
  if (order.kind == Kind::Property && name.get_ref<const std::string&>() != order.name) {
    return std::nullopt;
  }
  std::optional<sql::OrderKey> key = key_of(order, (*position)[2]);
  if (!key) return std::nullopt;
  return sql::SearchPosition{.key = std::move(*key), .rowid = rowid.get<std::int64_t>()};
}

}  // namespace quarn::item_store
