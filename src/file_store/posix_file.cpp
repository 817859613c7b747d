/*
 * Wraps the POSIX calls behind the file store and turns their failures into errors. The read and
 * write loops continue after short transfers and throw through the two shared failure functions,
 * which keep the message prefixes uniform. Directory creation and syncing return an error value
 * instead, leaving the caller to throw or log.
 */
#include "file_store/posix_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "error.hpp"

namespace quarn::file_store::detail {

std::string os_error_text(int error) {
  return std::generic_category().message(error);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor held so far before taking the new one. Without the self-assignment
    // check, this would close the very descriptor being kept.
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileDescriptor::reset() noexcept {
  // close is not retried: on Linux the descriptor is gone even when it reports EINTR.
  if (fd_ >= 0) ::close(fd_);
  // The -1 makes a second `reset`, or the destructor after it, do nothing; otherwise a reused
  // descriptor number could be closed.
  fd_ = -1;
}

// Tries the deepest directory first and climbs only on ENOENT. For a/b/c where only a exists, c
// fails, the recursive call creates b, and the second `mkdir` creates c.
std::error_code make_private_directories(const std::filesystem::path& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  int error = errno;
  // The parent tests end the recursion at a single relative name or at the root directory.
  if (error == ENOENT && path.has_parent_path() && path.parent_path() != path) {
    if (auto parent = make_private_directories(path.parent_path())) return parent;
    if (::mkdir(path.c_str(), 0700) == 0) return {};
    error = errno;
  }
  // Also reached when another thread or process creates the directory first. `stat` follows links,
  // so a symbolic link to a directory is accepted.
  if (error == EEXIST) {
    struct stat status;
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
    return std::error_code(ENOTDIR, std::generic_category());
  }
  return std::error_code(error, std::generic_category());
}

void throw_write_failure(std::string_view text) {
  throw Error(ErrorCode::file_io_failure,
              fmt::format("Failed to write data to target file, {}", text));
}

void throw_read_failure(std::string_view text, ErrorCode code) {
  throw Error(code, fmt::format("Failed to read data from target file, {}", text));
}

void write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_write_failure(os_error_text(errno));
    }
    // Going on after a write of zero bytes could loop forever, as `size` would not shrink.
    if (written == 0) throw_write_failure("failed to write whole buffer");
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// `pread` leaves the descriptor's own file offset alone, so passes over one descriptor do not
// disturb each other. After a short read of 100 out of 256 bytes, the next call asks for 156 at
// `offset` + 100.
void read_exactly_at(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t got = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_read_failure(os_error_text(errno));
    }
    if (got == 0) throw_read_failure("failed to fill whole buffer");
    data += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
}

int sync_directory(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // The error is saved before `close`, which may overwrite `errno`.
  const int result = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

}  // namespace quarn::file_store::detail
