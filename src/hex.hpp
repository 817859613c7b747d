// Hexadecimal text: keys, nonces, digests and owner keys travel as hexadecimal. The server
// writes lower case and reads either case.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "secret_buffer.hpp"

namespace quarn::hex {

std::string encode(const std::uint8_t* data, std::size_t size);
// Writes the 2 * size digits at `out`; returns the position after them.
char* encode_into(char* out, const std::uint8_t* data, std::size_t size);
inline std::string encode(const std::vector<std::uint8_t>& bytes) {
  return encode(bytes.data(), bytes.size());
}

// Throws Error::hex with "Invalid character 'z' at position 0" or "Odd number of digits".
// The character is reported as it stands in the text; the position counts from zero.
std::vector<std::uint8_t> decode(std::string_view text);
// The same into secret storage, which a refusal wipes: how key material is decoded.
SecretBuffer decode_secret(std::string_view text);

}  // namespace quarn::hex
