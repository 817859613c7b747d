// The few system calls the file store makes, with the system's own error texts. Internal to the
// file_store, the backup, which reads the stored files, and the database's moves of an owner's
// files (owner_spellings).
//
// Thread-safety: no state; a FileDescriptor belongs to its owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "error.hpp"

namespace quarn::file_store::detail {

// The operating system's text for an errno value ("No such file or directory").
std::string os_error_text(int error);

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// mkdir -p with mode 0700 for the directories it creates; an existing directory is accepted.
std::error_code make_private_directories(const std::filesystem::path& path);

// Writes all of `data`, retrying interrupted writes. Throws Error 500 "Failed to write data to
// target file, " + the system error ("failed to write whole buffer" for a write that takes
// nothing).
void write_all(int fd, const std::uint8_t* data, std::size_t size);

// Reads exactly `size` bytes at `offset`, retrying interrupted reads. Throws Error 500 "Failed
// to read data from target file, " + the system error ("failed to fill whole buffer" when the
// file ends first).
void read_exactly_at(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset);

// The two fixed failures above, for the callers' own checks.
[[noreturn]] void throw_write_failure(std::string_view text);
[[noreturn]] void throw_read_failure(std::string_view text,
                                     ErrorCode code = ErrorCode::file_io_failure);

// fsync of the directory `path`; errno, 0 on success.
int sync_directory(const std::filesystem::path& path);

}  // namespace quarn::file_store::detail
