// Test support: an owner database file read outside the server, the way a crash left it or page
// by page, decrypted.
//
// Thread-safety: pure functions over files; integrity_as_left over files no server has open,
// flip over files no server writes at the time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace quarn::test {

// PRAGMA integrity_check of `file` keyed with `key` in the server's form (upper-cased, the
// hexadecimal of its characters): "ok", or what the engine found or failed with. The file is
// neither created nor checkpointed on close: the next start of the server is to find what the
// kill left.
std::string integrity_as_left(const std::filesystem::path& file, const std::string& key);

// The plaintext of every page of the database file `file` and of every frame of its -wal (when
// there is one), one after the other, for a file keyed with the raw 32-byte page key
// `page_key`: a server's database whose key has 32 characters (the key's own characters are its
// page key), or one keyed with x'<64 digits>'. What the engine keeps in a page, freed bytes
// included, can then be looked for as it is. Pages are read as the engine's default cipher
// settings write them (4096 bytes, AES-256-CBC, the initialization vector in the 80 reserved
// bytes at their end, page 1 encrypted after its 16-byte salt); their authentication codes are
// not checked. Empty when the file cannot be read.
std::string decrypted_pages(const std::filesystem::path& file, const std::string& page_key);

// Inverts `size` bytes of `file` from `offset` on, in place, as a failing medium might.
void flip(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t size);

}  // namespace quarn::test
