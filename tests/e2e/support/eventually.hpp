// Test support: waiting for what the server does on its own time (a log line written by its
// thread, a container removed), without a fixed sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quarn::test {

// Whether `condition` came to hold within `patience`, asking again every 50 ms.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds patience = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace quarn::test
