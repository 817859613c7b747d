#include "hex.hpp"

#include <fmt/format.h>

#include "error.hpp"

namespace quarn::hex {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte outside ASCII is shown as the code point of the same value, so that the message stays
// valid UTF-8 wherever it is written (answers, log lines).
std::string shown(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x80) return std::string(1, c);
  return {static_cast<char>(0xc0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3f))};
}

[[noreturn]] void invalid(std::string_view text, std::size_t position) {
  throw Error::hex(
      fmt::format("Invalid character '{}' at position {}", shown(text[position]), position));
}

// Writes the bytes of `text` at `out`; refuses the first character that is not a digit. The
// length is judged before any character, so an odd text never reports a character.
void decode_to(std::string_view text, std::uint8_t* out) {
  if (text.size() % 2 != 0) throw Error::hex("Odd number of digits");
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit_value(text[i]);
    if (high < 0) invalid(text, i);
    const int low = digit_value(text[i + 1]);
    if (low < 0) invalid(text, i + 1);
    out[i / 2] = static_cast<std::uint8_t>((high << 4) | low);
  }
}

}  // namespace

char* encode_into(char* out, const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    *out++ = kDigits[data[i] >> 4];
    *out++ = kDigits[data[i] & 0x0f];
  }
  return out;
}

std::string encode(const std::uint8_t* data, std::size_t size) {
  std::string text(size * 2, '\0');
  encode_into(text.data(), data, size);
  return text;
}

std::vector<std::uint8_t> decode(std::string_view text) {
  std::vector<std::uint8_t> bytes(text.size() / 2);
  decode_to(text, bytes.data());
  return bytes;
}

SecretBuffer decode_secret(std::string_view text) {
  SecretBuffer bytes(text.size() / 2);
  decode_to(text, bytes.bytes());
  return bytes;
}

}  // namespace quarn::hex
