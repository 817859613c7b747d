// A database key as a client sends it: accepted (digits and letters, upper-cased) or refused
// with Error 400, and the text it came in is left wiped either way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "credentials/credentials.hpp"
#include "error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const quarn::DatabaseKey key = quarn::DatabaseKey::from(std::move(text));
    if (key.text().size() != size) std::abort();
    for (char c : key.text()) {
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) std::abort();
    }
  } catch (const quarn::Error& error) {
    if (error.code != 400) std::abort();
  }
  if (!text.empty()) std::abort();
  return 0;
}
