// Small texts the end-to-end tests compare against: a file's content, hexadecimal, digests.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace quarn::test {

// The whole content of the file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Lower-case hexadecimal of `size` bytes.
std::string to_hex(const unsigned char* data, std::size_t size);

// The SHA-256 digest of `content`, in lower-case hexadecimal.
std::string sha256(const std::string& content);

// `text` with ASCII letters upper-cased.
std::string upper(std::string text);

}  // namespace quarn::test
