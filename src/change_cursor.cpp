/*
 * Writes a change-feed position as fixed-width text and reads it back. Both directions take the
 * prefix and the digit count from the same constants, so what one writes the other can split
 * without separators.
 */
#include "change_cursor.hpp"

namespace quarn {

namespace {

constexpr std::string_view kForm = "1.";
constexpr std::size_t kDigits = 16;  // of one number
constexpr char kHex[] = "0123456789abcdef";

void append_number(std::string& out, std::int64_t number) {
  const auto bits = static_cast<std::uint64_t>(number);
  // The digit shifts run 60, 56 and so on down to 0. Because the bits are unsigned, -1 comes out
  // as sixteen f digits.
  for (std::size_t shift = 4 * kDigits; shift > 0; shift -= 4)
    out += kHex[(bits >> (shift - 4)) & 0xf];
}

// Lower-case digits only: an upper-case one would make a second text for the same position.
std::optional<std::int64_t> read_number(std::string_view digits) {
  std::uint64_t bits = 0;
  for (const char c : digits) {
    std::uint64_t value;
    if (c >= '0' && c <= '9') {
      value = static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value = static_cast<std::uint64_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    bits = (bits << 4) | value;
  }
  return static_cast<std::int64_t>(bits);
}

}  // namespace

std::string encode_cursor(const ChangeCursor& cursor) {
  std::string text(kForm);
  text.reserve(kForm.size() + 2 * kDigits);
  append_number(text, cursor.date_server_modified);
  append_number(text, cursor.rowid);
  return text;
}

std::optional<ChangeCursor> decode_cursor(std::string_view text) {
  // The exact length, 34, is settled first, so both halves hold sixteen digits and read_number
  // never shifts a digit out of its 64 bits.
  if (text.size() != kForm.size() + 2 * kDigits || !text.starts_with(kForm)) return std::nullopt;
  text.remove_prefix(kForm.size());
  const auto date = read_number(text.substr(0, kDigits));
  const auto rowid = read_number(text.substr(kDigits));
  if (!date || !rowid) return std::nullopt;
  return ChangeCursor{*date, *rowid};
}

}  // namespace quarn
