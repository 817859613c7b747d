// The lock that keeps a restore and a server apart on one data directory: a server holds
// ./data/quarn.lock shared for as long as it runs (several may share the directory), and
// `quarn restore` holds it exclusively while it replaces files a server could have open.
// flock(2) locks end with their process, so a crash leaves nothing to clean up.
//
// Thread-safety: called from the main thread at start-up.
#pragma once

#include <string_view>

namespace quarn::data_lock {

inline constexpr std::string_view kLockPath = "./data/quarn.lock";

// Takes the lock shared or exclusive without waiting; false when the other kind is held. The
// lock is held until the process ends. Throws std::system_error when the file cannot be opened.
bool hold_shared();
bool hold_exclusive();

}  // namespace quarn::data_lock
