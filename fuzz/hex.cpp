// Hexadecimal text from outside (keys, nonces, digests): decoded or refused with an Error, and
// what decodes encodes back to the same digits in lower case.
#include "hex.hpp"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const std::string encoded = quarn::hex::encode(quarn::hex::decode(text));
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (encoded != lower) std::abort();
  } catch (const quarn::Error& error) {
    if (error.status != 500) std::abort();
  }
  return 0;
}
