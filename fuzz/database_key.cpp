// A database key as a client sends it: accepted (digits and letters, upper-cased, in the storage
// it came in) or refused with Error 400, and that storage is wiped on a refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "credentials/credentials.hpp"
#include "error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quarn::SecretBuffer text =
      quarn::SecretBuffer::copy_of(std::string_view(reinterpret_cast<const char*>(data), size));
  const char* storage = text.data();
  const std::size_t capacity = text.capacity();
  try {
    const quarn::DatabaseKey key = quarn::DatabaseKey::from(std::move(text));
    if (key.text().size() != size || key.text().data() != storage) std::abort();
    for (char c : key.text()) {
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) std::abort();
    }
  } catch (const quarn::Error& error) {
    if (error.status != 400) std::abort();
    // Released storage stays mapped in the pool of secret memory.
    for (std::size_t i = 0; i < capacity; ++i) {
      if (storage[i] != '\0') std::abort();
    }
  }
  return 0;
}
