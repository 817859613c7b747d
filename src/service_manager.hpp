// The service manager that started the server (systemd's Type=notify), told how the server
// stands: READY=1 once it listens, STOPPING=1 when it begins to stop. The manager names its
// socket in $NOTIFY_SOCKET: a path, or an abstract socket name written with a leading '@'; each
// state goes there as one datagram.
//
// Thread-safety: notify() may be called from any thread; it reads the environment, which the
// server does not change.
#pragma once

#include <string_view>

namespace quarn::service_manager {

// Sends `state` ("READY=1") to $NOTIFY_SOCKET. Does nothing when the variable is unset or empty;
// a failure to send is logged at warn level and otherwise ignored: the server serves either way.
void notify(std::string_view state) noexcept;

}  // namespace quarn::service_manager
