#include "file_store/upload.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "file_store/posix_file.hpp"
#include "file_store/stream_cipher.hpp"
#include "hex.hpp"
#include "log.hpp"
#include "sql/items.hpp"

namespace quarn::file_store {

namespace {

spdlog::logger& logger() {
  return log::of<"quarn::file_api">();
}

// Ciphertext is gathered into writes of this size, whatever the size of the body pieces.
constexpr std::size_t kWriteBytes = 256 * 1024;
// How much written content may wait in the page cache before its write-back is started.
constexpr std::uint64_t kWriteBackBytes = 8 * 1024 * 1024;

[[noreturn]] void throw_already_exists() {
  throw Error(ErrorCode::file_exists, "File already exists");
}

[[noreturn]] void throw_create_failure(int error) {
  throw Error(ErrorCode::file_io_failure,
              fmt::format("Failed to create target file, {}", detail::os_error_text(error)));
}

// OpenSSL's digest, not libsodium's: it uses the processor's SHA instructions where there are
// any, and at several times the speed it keeps hashing from bounding the upload.
struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestFree>;

[[noreturn]] void throw_digest_failure() {
  throw Error(ErrorCode::internal_error, "Failed to compute the sha256 digest of the file");
}

}  // namespace

struct Upload::State {
  enum class Phase { Receiving, Linked, Kept, Gone };

  void flush() {
    detail::write_all(fd.get(), buffer.data(), buffered);
    written += buffered;
    buffered = 0;
    // Write-back of what is written starts now rather than at the sync of finish(), so that
    // the disk works while the rest of the body arrives and the sync has little left to do.
    // Only a hint: its failure shows at that sync.
    if (written - written_back >= kWriteBackBytes) {
      ::sync_file_range(fd.get(), static_cast<off_t>(written_back),
                        static_cast<off_t>(written - written_back), SYNC_FILE_RANGE_WRITE);
      written_back = written;
    }
  }

  void put(const std::uint8_t* data, std::size_t size, bool encrypt) {
    while (size > 0) {
      const std::size_t room = std::min(size, buffer.size() - buffered);
      if (encrypt) {
        cipher->encrypt(data, buffer.data() + buffered, room);
      } else {
        std::memcpy(buffer.data() + buffered, data, room);
      }
      buffered += room;
      data += room;
      size -= room;
      if (buffered == buffer.size()) flush();
    }
  }

  std::string owner;
  std::string digest_text;
  std::filesystem::path root;
  std::vector<std::uint8_t> expected_digest;
  std::filesystem::path final_file;
  std::filesystem::path temporary_file;
  detail::FileDescriptor fd;
  bool temporary_exists = false;
  Phase phase = Phase::Receiving;

  SecretBuffer key{StreamCipher::kKeyBytes};
  std::array<std::uint8_t, StreamCipher::kNonceBytes> nonce;
  std::optional<StreamCipher> cipher;
  DigestContext hash;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kWriteBytes);
  std::size_t buffered = 0;
  std::uint64_t received = 0;
  std::uint64_t written = 0;
  std::uint64_t written_back = 0;
};

Upload::Upload(std::string_view owner, std::string_view sha256, const std::filesystem::path& root,
               const std::function<bool()>& is_stored)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  // The digest text becomes a file name only once it has proved to be hexadecimal.
  s.expected_digest = hex::decode(sha256);
  check_owner_component(owner);
  s.owner = owner;
  s.digest_text = sha256;
  s.root = root;
  s.final_file = final_path(owner, sha256, root);
  struct stat status;
  if (::lstat(s.final_file.c_str(), &status) == 0 && (!is_stored || is_stored())) {
    throw_already_exists();
  }

  if (sodium_init() < 0) throw Error::cipher("aead::Error");
  randombytes_buf(s.key.bytes(), s.key.size());
  randombytes_buf(s.nonce.data(), s.nonce.size());
  s.cipher.emplace(s.key.bytes(), s.nonce.data());
  s.hash.reset(EVP_MD_CTX_new());
  if (!s.hash || EVP_DigestInit_ex(s.hash.get(), EVP_sha256(), nullptr) != 1) {
    throw_digest_failure();
  }

  const std::filesystem::path directory = temporary_directory(owner, root);
  std::array<std::uint8_t, 16> name;
  randombytes_buf(name.data(), name.size());
  s.temporary_file = directory / hex::encode(name.data(), name.size());
  const int fd = ::open(s.temporary_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw_create_failure(errno);
  s.fd = detail::FileDescriptor(fd);
  s.temporary_exists = true;
}

Upload::Upload(Upload&& other) noexcept = default;

Upload::~Upload() {
  discard();
}

void Upload::write(const std::uint8_t* data, std::size_t size) {
  try {
    hash(data, size);
    store(data, size);
  } catch (...) {
    discard();
    throw;
  }
}

void Upload::hash(const std::uint8_t* data, std::size_t size) {
  if (EVP_DigestUpdate(state_->hash.get(), data, size) != 1) throw_digest_failure();
}

void Upload::store(const std::uint8_t* data, std::size_t size) {
  State& s = *state_;
  if (s.phase != State::Phase::Receiving)
    throw Error(ErrorCode::internal_error, "Upload no longer receives content");
  s.put(data, size, true);
  s.received += size;
}

void Upload::finish(sql::Transaction& tx, bool replace_unstored) {
  State& s = *state_;
  if (s.phase != State::Phase::Receiving)
    throw Error(ErrorCode::internal_error, "Upload no longer receives content");
  try {
    std::array<std::uint8_t, 32> digest;
    unsigned int digest_size = 0;
    if (EVP_DigestFinal_ex(s.hash.get(), digest.data(), &digest_size) != 1 ||
        digest_size != digest.size()) {
      throw_digest_failure();
    }
    if (s.expected_digest.size() != digest.size() ||
        !std::equal(digest.begin(), digest.end(), s.expected_digest.begin())) {
      throw Error(ErrorCode::file_hash_mismatch,
                  "Expected file sha256 hash differs from calculated " +
                      hex::encode(digest.data(), digest.size()));
    }
    const StreamCipher::Tag tag = s.cipher->finish();
    s.cipher.reset();
    s.put(tag.data(), tag.size(), false);
    s.flush();
    if (::fsync(s.fd.get()) != 0) detail::throw_write_failure(detail::os_error_text(errno));

    const std::vector<std::int64_t> items = sql::search_strings(tx, s.digest_text);
    if (items.empty()) {
      throw Error(ErrorCode::file_item_not_found,
                  fmt::format("Item with sha256 {} not found in database", s.digest_text));
    }
    SecretBuffer key(2 * s.key.size());
    hex::encode_into(key.data(), s.key.bytes(), s.key.size());
    const std::string nonce = hex::encode(s.nonce.data(), s.nonce.size());
    for (const std::int64_t item : items) {
      sql::insert_string(tx, item, "key", key.view());
      sql::insert_string(tx, item, "nonce", nonce);
    }

    // The directory may have gone since the head was read; final_path makes it again.
    s.final_file = final_path(s.owner, s.digest_text, s.root);
    if (::link(s.temporary_file.c_str(), s.final_file.c_str()) == 0) {
      s.phase = State::Phase::Linked;
      if (::unlink(s.temporary_file.c_str()) == 0) s.temporary_exists = false;
    } else if (errno == EEXIST && replace_unstored) {
      // The key went in above, so no item of the digest held one: the file there is what a
      // crash left between its link and its commit, and nobody can read it.
      if (::rename(s.temporary_file.c_str(), s.final_file.c_str()) != 0) {
        throw_create_failure(errno);
      }
      s.phase = State::Phase::Linked;
      s.temporary_exists = false;
    } else if (errno == EEXIST) {
      throw_already_exists();
    } else {
      throw_create_failure(errno);
    }
    s.fd.reset();
    if (const int error = detail::sync_directory(s.final_file.parent_path())) {
      detail::throw_write_failure(detail::os_error_text(error));
    }
  } catch (...) {
    discard();
    throw;
  }
}

void Upload::keep() {
  State& s = *state_;
  if (s.phase != State::Phase::Linked)
    throw Error(ErrorCode::internal_error, "Upload was not finished");
  s.phase = State::Phase::Kept;
  // A temporary name that could not be removed at the link is tried once more here.
  if (s.temporary_exists && ::unlink(s.temporary_file.c_str()) == 0) s.temporary_exists = false;
}

void Upload::discard() noexcept {
  if (!state_) return;
  State& s = *state_;
  s.fd.reset();
  auto remove = [](const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      const int error = errno;
      logger().warn("Failed to remove {}, {}", path.string(), detail::os_error_text(error));
    }
  };
  if (s.phase == State::Phase::Linked) {
    remove(s.final_file);
    // Synced, so that the name does not come back after a crash and block the next upload.
    detail::sync_directory(s.final_file.parent_path());
  }
  if (s.temporary_exists) {
    remove(s.temporary_file);
    s.temporary_exists = false;
  }
  if (s.phase != State::Phase::Kept) s.phase = State::Phase::Gone;
}

std::uint64_t Upload::received() const {
  return state_->received;
}

const std::filesystem::path& Upload::final_file() const {
  return state_->final_file;
}

}  // namespace quarn::file_store
