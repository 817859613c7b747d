/*
 * Opens a stored file for reading and hands out its plain content. All checks sit in `open`, which
 * finds the file, takes key and nonce from the matching item's text properties and runs one cipher
 * over the whole ciphertext to test the tag. Only then does it arm a second cipher in the shared
 * `State`, which `read` advances together with `position`. The file layout is ciphertext followed
 * by the tag, so sizes and offsets derive from the file's length minus the tag.
 */
#include "file_store/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "file_store/posix_file.hpp"
#include "file_store/stream_cipher.hpp"
#include "hex.hpp"
#include "metrics/metrics.hpp"
#include "sql/items.hpp"

namespace quarn::file_store {

namespace {

constexpr std::string_view kCipherFailure = "aead::Error";
// The verification pass reads the file in pieces of this size.
constexpr std::size_t kReadBytes = 256 * 1024;

// The item's text properties; `key` among them, so every value is wiped when they go.
struct ItemStrings {
  std::vector<sql::StringsNameValue> rows;
  ~ItemStrings() {
    for (auto& row : rows) wipe(row.value);
  }
  // The pointer leads into `rows`, so it is good only while this object lives. If a name occurs
  // twice, the first row wins.
  const std::string* find(std::string_view name) const {
    for (const auto& row : rows) {
      if (row.name == name) return &row.value;
    }
    return nullptr;
  }
};

// Must run before a `StreamCipher` is built: its constructor takes bare pointers and reads a fixed
// number of bytes from each.
void check_length(std::string_view digest_text, std::string_view name, std::size_t size,
                  std::size_t expected) {
  if (size != expected) {
    throw Error(ErrorCode::file_item_invalid,
                fmt::format("Item with required hash {} has a '{}' property of {} bytes, "
                            "{} expected",
                            digest_text, name, size, expected));
  }
}

}  // namespace

// What lasts from `open` to the final `read`. `position` never passes `plain_size`, so their
// difference cannot wrap below zero.
struct Download::State {
  detail::FileDescriptor fd;
  std::uint64_t plain_size = 0;
  std::uint64_t position = 0;
  // Read from the end of the file during `open` and compared twice: after the verification pass
  // and again when `read` reaches the end.
  StreamCipher::Tag tag;
  // Empty until the verification pass has succeeded, and empty again once the content is complete
  // or a read has failed, which wipes the key material early.
  std::optional<StreamCipher> cipher;
  bool failed = false;
};

Download::Download(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The source is left with a null `state_`, so afterwards it may only be destroyed. These members
// are defaulted here because destroying the state needs the complete `State` type.
Download::Download(Download&& other) noexcept = default;
Download::~Download() = default;

Download Download::open(sql::Transaction& tx, std::string_view owner, std::string_view sha256,
                        const std::filesystem::path& root) {
  // The digest text becomes a file name only once it has proved to be hexadecimal.
  hex::decode(sha256);
  check_owner_component(owner);
  const std::filesystem::path path = final_path(owner, sha256, root);

  auto state = std::make_unique<State>();
  // Non-blocking, so that something other than a file at the path (a FIFO) cannot hold the
  // request; the flag does nothing for a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // ENOENT alone maps to file_not_found. Other causes, such as a permission error, count as an I/O
  // failure.
  if (fd < 0) {
    // The item names content that is not stored (yet, or any more).
    const int error = errno;
    detail::throw_read_failure(detail::os_error_text(error), error == ENOENT
                                                                 ? ErrorCode::file_not_found
                                                                 : ErrorCode::file_io_failure);
  }
  // Ownership passes to the state at once, so every throw below closes the descriptor; the plain
  // `fd` is only borrowed from here on.
  state->fd = detail::FileDescriptor(fd);
  struct stat status;
  if (::fstat(fd, &status) != 0) detail::throw_read_failure(detail::os_error_text(errno));
  // Opening a directory read-only succeeds, so it has to be caught here and reported with the
  // error that reading it would give.
  if (S_ISDIR(status.st_mode)) detail::throw_read_failure(detail::os_error_text(EISDIR));
  if (!S_ISREG(status.st_mode)) detail::throw_read_failure("not a regular file");

  const std::vector<std::int64_t> items = sql::search_strings(tx, sha256);
  if (items.empty())
    throw Error(ErrorCode::file_item_not_found,
                fmt::format("Item with sha256={} not found", sha256));
  // With several matching items the first supplies both key and nonce; later matches are not
  // tried.
  const ItemStrings strings{sql::get_item_strings(tx, items.front())};
  const std::string* key_text = strings.find("key");
  if (key_text == nullptr) {
    throw Error(
        ErrorCode::file_item_invalid,
        fmt::format("Item with required hash {} found, but it does not have a 'key' property",
                    sha256));
  }
  const std::string* nonce_text = strings.find("nonce");
  if (nonce_text == nullptr) {
    throw Error(
        ErrorCode::file_item_invalid,
        fmt::format("Item with required hash {} found, but it does not have a 'nonce' property",
                    sha256));
  }
  // The key is decoded into secret memory, while the nonce, which is no secret, goes into an
  // ordinary vector.
  const SecretBuffer key = hex::decode_secret(*key_text);
  const std::vector<std::uint8_t> nonce = hex::decode(*nonce_text);
  check_length(sha256, "key", key.size(), StreamCipher::kKeyBytes);
  check_length(sha256, "nonce", nonce.size(), StreamCipher::kNonceBytes);

  // Must precede the subtraction below: for a 10-byte file, 10 - 16 in unsigned arithmetic would
  // become a huge size. A file of exactly 16 bytes is valid and holds empty content.
  if (static_cast<std::uint64_t>(status.st_size) < StreamCipher::kTagBytes) {
    throw Error::cipher(kCipherFailure);
  }
  // A file of 1000 bytes has 984 plain bytes, and its tag starts at offset 984.
  state->plain_size = static_cast<std::uint64_t>(status.st_size) - StreamCipher::kTagBytes;
  detail::read_exactly_at(fd, state->tag.data(), state->tag.size(), state->plain_size);

  StreamCipher verifier(key.bytes(), nonce.data());
  // Small files get a buffer of their own size. Empty content gets an empty buffer and skips the
  // loop, but its tag is still verified below.
  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(kReadBytes, state->plain_size)));
  for (std::uint64_t offset = 0; offset < state->plain_size;) {
    // The last piece is whatever remains: 600 KiB of content goes through as 256, 256 and 88 KiB.
    const std::size_t size = static_cast<std::size_t>(
        std::min<std::uint64_t>(buffer.size(), state->plain_size - offset));
    detail::read_exactly_at(fd, buffer.data(), size, offset);
    verifier.authenticate(buffer.data(), size);
    offset += size;
  }
  if (!verifier.verify(state->tag.data())) throw Error::cipher(kCipherFailure);

  // A fresh cipher is needed because `verify` has finished the first one, and decryption must
  // start again at the first keystream block.
  state->cipher.emplace(key.bytes(), nonce.data());
  metrics::registry().downloads.add();
  return Download(std::move(state));
}

std::uint64_t Download::size() const {
  return state_->plain_size;
}

std::uint64_t Download::remaining() const {
  return state_->plain_size - state_->position;
}

// Each call continues at `position`, so the pieces reach the cipher in file order whatever
// capacities the caller chooses.
std::size_t Download::read(std::uint8_t* out, std::size_t capacity) {
  State& s = *state_;
  if (s.failed) throw Error(ErrorCode::internal_error, "Download failed before");
  const std::size_t size =
      static_cast<std::size_t>(std::min<std::uint64_t>(capacity, s.plain_size - s.position));
  // Also keeps calls after completion away from the cipher and descriptor, which are released by
  // then. A zero capacity returns 0 too, even with bytes remaining.
  if (size == 0) return 0;
  try {
    detail::read_exactly_at(s.fd.get(), out, size, s.position);
    // Decrypts in place, so the caller's buffer holds ciphertext for a moment and no second buffer
    // is needed.
    s.cipher->decrypt(out, out, size);
    s.position += size;
    // The tag covers the whole message, so it can be compared only after the last piece.
    if (s.position == s.plain_size) {
      const bool intact = s.cipher->verify(s.tag.data());
      s.cipher.reset();
      if (!intact) {
        // Only this last piece can be withheld; earlier pieces are already with the caller, who
        // must treat the exception as spoiling them as well.
        wipe(out, size);
        throw Error::cipher(kCipherFailure);
      }
      s.fd.reset();
    }
  } catch (...) {
    // The cipher may have consumed bytes that `position` does not count, so a retry would decrypt
    // out of step. The flag makes every later call throw instead.
    s.failed = true;
    s.cipher.reset();
    s.fd.reset();
    throw;
  }
  // Reached only by pieces that were delivered; a failed read adds nothing to the count.
  metrics::registry().download_bytes.add(size);
  return size;
}

}  // namespace quarn::file_store
