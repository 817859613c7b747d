// Archive: one owner's backup, as the bytes of a tar archive (tar.hpp) produced piece by piece.
//
//   database.db3       the owner's database as one read transaction saw it (snapshot.hpp),
//                      encrypted under the owner's key, the write-ahead log folded in
//   files/<digest>     every stored file a File item of that database names, as stored
//                      (encrypted with the key its item holds)
//   manifest.json      the manifest (manifest.hpp), last, with every member's SHA-256
//
// Every byte of it is ciphertext but the manifest, which holds digests, lengths and the
// change feed's cursor. The whole length is known before the first byte (the manifest's length
// does not depend on its digests, which all have 64 digits), so an answer can state it.
//
//   Archive::begin(tx, owner, page key)   inside the owner's transaction: the snapshot begun
//                                         (snapshot.hpp: with the owner's writers held, it
//                                         costs a checkpoint), the file list and the cursor read
//   read(out, capacity)                   afterwards, outside any transaction: the snapshot
//                                         completed on the first call, then the next bytes,
//                                         0 once the archive is complete
//
// Thread-safety: one thread at a time; it may be handed between threads. read() does blocking
// file input and runs no statement.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "backup/snapshot.hpp"
#include "credentials/credentials.hpp"
#include "file_store/paths.hpp"
#include "sql/connection.hpp"

namespace quarn::backup {

// Where the stored files are read from and the snapshot is written to.
struct Roots {
  std::filesystem::path files = file_store::kDefaultFilesRoot;
  std::filesystem::path snapshots = kDefaultSnapshotsRoot;
};

class Archive {
 public:
  // Throws Error 500 when the snapshot cannot be taken or a stored file cannot be found.
  static Archive begin(sql::Transaction& tx, std::string_view owner, const PageKey& page_key,
                       const Roots& roots = {});
  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) = delete;
  ~Archive();

  std::uint64_t size() const;
  std::uint64_t remaining() const;
  // Fills `out` with up to `capacity` bytes and says how many; 0 when none remain. Throws Error
  // 500 "Failed to read data from target file, ..." when a member cannot be read as it was
  // listed; after a failure the archive yields nothing more.
  std::size_t read(std::uint8_t* out, std::size_t capacity);

 private:
  struct State;
  explicit Archive(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quarn::backup
