// Download: the plain content of a stored file, verified whole before any of it is handed out,
// then decrypted piece by piece in constant memory.
//
//   Download::open(tx, owner, digest text)   inside the request's transaction, in this order:
//     500 "Error converting from hex, ..." (before any path is built); 400 for an owner text
//     that is not one path component; final_path (which creates the owner's final directory);
//     500 "Failed to read data from target file, <system error>" (a missing file included);
//     404 "Item with sha256=<d> not found"; of the first matching item, 500 "Item with required
//     hash <d> found, but it does not have a 'key' property" (then 'nonce'); the hexadecimal
//     error for `key`, then `nonce`; 500 for a key that is not 32 bytes or a nonce that is not
//     24; then a first pass over the file checks its tag: 500 "Error in symmetric encryption
//     cypher, aead::Error" for a wrong key or nonce, an altered file, or one shorter than the tag.
//   read(out, capacity)                      afterwards, outside the transaction: the next plain
//     bytes, 0 once the content is complete.
//
// The file stays open from open() to destruction, so both passes read the same file. The
// server never changes a stored file; should something else change it between the passes, the
// read that completes the content checks the tag again and throws instead of completing it.
//
// Thread-safety: one thread at a time; it may be handed between threads. read() runs no
// statement and needs neither the transaction nor the connection; it does blocking file input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "file_store/paths.hpp"
#include "sql/connection.hpp"

namespace quarn::file_store {

class Download {
 public:
  static Download open(sql::Transaction& tx, std::string_view owner, std::string_view sha256,
                       const std::filesystem::path& root = kDefaultFilesRoot);
  Download(Download&& other) noexcept;
  Download& operator=(Download&&) = delete;
  Download(const Download&) = delete;
  ~Download();

  // The length of the plain content.
  std::uint64_t size() const;
  // The plain bytes not yet read.
  std::uint64_t remaining() const;
  // Fills `out` with up to `capacity` plain bytes and says how many; 0 when none remain.
  // Throws Error 500 "Failed to read data from target file, ..." or the cipher error; after a
  // failure the download yields nothing more.
  std::size_t read(std::uint8_t* out, std::size_t capacity);

 private:
  struct State;
  explicit Download(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quarn::file_store
