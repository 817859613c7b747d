/*
 * Reports a server state to the socket named in the environment, in a single pass that checks the
 * name, builds the address, sends one datagram and closes the descriptor, keeping nothing between
 * calls.
 */
#include "service_manager.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log.hpp"

namespace quarn::service_manager {

namespace {

spdlog::logger& logger() {
  return log::of<"quarn">();
}

}  // namespace

void notify(std::string_view state) noexcept {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return;
  const std::string_view socket_name(name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A name that fills sun_path exactly is accepted; it then has no terminating zero, and only the
  // length passed to sendto() marks its end.
  if (socket_name.size() > sizeof address.sun_path ||
      (socket_name[0] != '/' && socket_name[0] != '@')) {
    logger().warn("Could not tell the service manager {}: NOTIFY_SOCKET is no socket name", state);
    return;
  }
  std::memcpy(address.sun_path, socket_name.data(), socket_name.size());
  // An abstract name has no file: its first byte is zero, and it is as long as it is given.
  if (socket_name[0] == '@') address.sun_path[0] = '\0';
  // Passing sizeof address would make the trailing zeros part of an abstract name; "@abc" gives 2
  // + 4 = 6 on Linux.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size());

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool sent = fd >= 0 && ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                        reinterpret_cast<const sockaddr*>(&address), length) >= 0;
  // Saved before close() and the logger can overwrite errno; if socket() failed, sendto() was
  // skipped and this is still socket()'s error.
  const int error = errno;
  if (fd >= 0) ::close(fd);
  if (!sent) {
    logger().warn("Could not tell the service manager {}: {}", state, std::strerror(error));
  }
}

}  // namespace quarn::service_manager
