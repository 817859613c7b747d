// The legacy schema file's bytes, read and checked as `--validate-schema` does. Reading either
// yields a schema or a refusal, and the check agrees with it: a file that does not read fails
// the check for that reason, one that reads fails it only for its names if at all. A reason is
// always one line.
#include "legacy_schema/legacy_schema.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::legacy_schema;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool reads = read_schema_file(bytes).has_value();
  const std::optional<std::string> reason = check_schema_file(bytes);
  constexpr std::string_view kUnread = "Failed to parse schema file, ";
  if (!reads && !(reason && reason->starts_with(kUnread))) std::abort();
  if (reads && reason && reason->starts_with(kUnread)) std::abort();
  if (reason) {
    for (char c : *reason) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7f) std::abort();
    }
  }
  return 0;
}
