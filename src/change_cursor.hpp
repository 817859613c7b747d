// The change feed's cursor: the position of the last change a page delivered, as the text a
// client keeps and hands back to read on from there.
//
// A position is (dateServerModified, rowid), the order in which an owner's changes are stamped
// (item_store::change_time); "after a cursor" is after it in that order, compared as a pair. The
// text is "1." and 32 lower-case hexadecimal digits: both numbers as 64-bit two's complement,
// most significant digit first. "1." names this form, so that a later form can be told from it.
// Clients treat the text as opaque; the decoder takes exactly the texts encode writes and
// refuses every other, so a cursor is never read as a position it does not name.
//
// Thread-safety: pure functions over values.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

struct ChangeCursor {
  std::int64_t date_server_modified = 0;
  std::int64_t rowid = 0;

  // Before every change an owner can have.
  static constexpr ChangeCursor beginning() {
    return {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()};
  }

  auto operator<=>(const ChangeCursor&) const = default;
};

std::string encode_cursor(const ChangeCursor& cursor);

// The position `text` names; nothing when it is not a text encode_cursor writes.
std::optional<ChangeCursor> decode_cursor(std::string_view text);

}  // namespace quarn
