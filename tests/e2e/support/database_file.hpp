// Test support: an owner database file read the way a crash left it, outside the server.
//
// Thread-safety: pure functions over files no server has open.
#pragma once

#include <filesystem>
#include <string>

namespace quarn::test {

// PRAGMA integrity_check of `file` keyed with `key` in the server's form (upper-cased, the
// hexadecimal of its characters): "ok", or what the engine found or failed with. The file is
// neither created nor checkpointed on close: the next start of the server is to find what the
// kill left.
std::string integrity_as_left(const std::filesystem::path& file, const std::string& key);

}  // namespace quarn::test
