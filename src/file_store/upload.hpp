// Upload: the content of a File item, received piece by piece, checked against its digest,
// encrypted under a fresh key and nonce and stored at final_path(owner, digest text).
//
// An upload runs in three stages, each on one thread at a time (the object may be handed
// between threads in between):
//
//   1. Upload(owner, digest text)  at the request head, before any body byte is read. Refuses a
//      digest text that is not hexadecimal (500 "Error converting from hex, ...", before any path
//      is built), an owner text that is not one path component (400), and a digest already
//      stored (409 "File already exists"); then creates the temporary file. Runs no statement.
//   2. write(piece)                for every body piece, in order: hashes (SHA-256) and encrypts
//      it into the temporary file. Blocking file output; no database.
//   3. finish(tx)                  after the last piece, inside the request's transaction:
//      400 "Expected file sha256 hash differs from calculated <hex>", 404 "Item with sha256 <d>
//      not found in database", stores `key` and `nonce` on every item whose `sha256` is the
//      digest text, syncs the file, links it into place exclusively (409 "File already exists"
//      when another upload got there first) and syncs the directory.
//
// Then the caller commits and, only when the commit succeeded, calls keep(). Until keep(), the
// object owns what it wrote on disk: any failure of write or finish, discard(), or destruction
// (a client that went away mid-body, a failed commit) removes the temporary file and, once
// linked, the stored file as well, so the digest can be uploaded again. A crash leaves at most
// a temporary file, removed by remove_unfinished_uploads at the next start, or a crash between
// the link and the commit a stored file whose items hold no key: nobody can read it, and the
// next upload of the digest replaces it when its caller allows (is_stored, replace_unstored).
//
// The stored file is the ciphertext followed by the 16-byte tag (16 bytes for empty content),
// mode 0600. The key lives in memory wiped on release and is never logged.
//
// Thread-safety: one thread at a time; no state is shared between uploads except the files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "file_store/paths.hpp"
#include "sql/connection.hpp"

namespace quarn::file_store {

class Upload {
 public:
  // Stage 1. Throws Error as above, or 500 "Failed to create files directory for owner ..." and
  // "Failed to create target file, <system error>" for the temporary file. A file already there
  // is refused (409) unless `is_stored` is given and says it is no stored upload (no item of
  // the digest holds a key).
  Upload(std::string_view owner, std::string_view sha256,
         const std::filesystem::path& root = kDefaultFilesRoot,
         const std::function<bool()>& is_stored = {});
  Upload(Upload&& other) noexcept;
  Upload& operator=(Upload&&) = delete;
  Upload(const Upload&) = delete;
  ~Upload();  // discard()

  // Stage 2. Throws Error 500 "Failed to write data to target file, <system error>"; after any
  // failure the temporary file is gone and the upload accepts nothing more.
  void write(const std::uint8_t* data, std::size_t size);
  void write(std::string_view piece) {
    write(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
  }
  // Stage 2 in its two halves, for a caller that runs them on two threads at the same time:
  // each must see every piece, in order; hash() feeds the digest, store() encrypts into the
  // temporary file, and they share nothing. Neither discards on failure: the caller does, once
  // both have returned.
  void hash(const std::uint8_t* data, std::size_t size);
  void store(const std::uint8_t* data, std::size_t size);

  // Stage 3. Throws Error as above (and the storage failures of the statements); after any
  // failure nothing of this upload is left on disk, and the transaction must be rolled back.
  // With `replace_unstored`, a file found at the link is replaced instead of refused: the key
  // went in on every item of the digest, so none held one, and `tx` is a write transaction, so
  // no other upload of the owner is between its link and its commit; the file is a crash's.
  void finish(sql::Transaction& tx, bool replace_unstored = false);

  // After the commit succeeded: the stored file stays.
  void keep();
  // Removes whatever this upload still owns on disk; idempotent, never throws.
  void discard() noexcept;

  // The plain bytes received so far.
  std::uint64_t received() const;
  // Where the file is stored once finished (set from stage 1 on).
  const std::filesystem::path& final_file() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quarn::file_store
