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

}  // namespace quarn
