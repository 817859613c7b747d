#include "data_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace quarn::data_lock {

namespace {

bool hold(int operation) {
  // Close-on-exec: a plugin's docker client must not keep the lock after the server ends.
  const int fd = ::open(std::string(kLockPath).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), std::string(kLockPath));
  if (::flock(fd, operation | LOCK_NB) == 0) return true;  // the descriptor stays open
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) return false;
  throw std::system_error(error, std::generic_category(), std::string(kLockPath));
}

}  // namespace

bool hold_shared() {
  return hold(LOCK_SH);
}

bool hold_exclusive() {
  return hold(LOCK_EX);
}

}  // namespace quarn::data_lock
