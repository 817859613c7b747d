#include "owner_name.hpp"

namespace quarn {

std::string owner_name(std::string_view owner_text) {
  std::string name(owner_text);
  // Not std::tolower: its answer depends on the locale, and a file name must not.
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

bool is_owner_key(std::string_view owner_text) {
  constexpr std::size_t kLongest = 128;
  if (owner_text.empty() || owner_text.size() > kLongest || owner_text.size() % 2 != 0) {
    return false;
  }
  for (const char c : owner_text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace quarn
