// The change feed's cursor as clients hand it back: a text decodes only when it is exactly what
// the encoder writes for the position it names, and every position survives the round trip.
#include "change_cursor.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto cursor = quarn::decode_cursor(text)) {
    if (quarn::encode_cursor(*cursor) != text) std::abort();
  }
  // The first 16 bytes as a position, written and read back.
  if (size >= 16) {
    quarn::ChangeCursor position;
    std::memcpy(&position.date_server_modified, data, 8);
    std::memcpy(&position.rowid, data + 8, 8);
    if (quarn::decode_cursor(quarn::encode_cursor(position)) != position) std::abort();
  }
  return 0;
}
