// Test support: a fresh, empty directory for one test's files, under $QUARN_TEST_TMP (the build
// tree's test-tmp when run by ctest) or the system's temporary directory. The test removes it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarn::test {

// A new directory named <prefix>-XXXXXX, unique even among tests run at once.
inline std::filesystem::path scratch_directory(std::string_view prefix) {
  const char* configured = std::getenv("QUARN_TEST_TMP");
  const std::filesystem::path root = configured != nullptr && *configured != '\0'
                                         ? std::filesystem::path(configured)
                                         : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(root);
  std::string pattern = (root / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a directory like " << pattern;
    return root;
  }
  return pattern;
}

}  // namespace quarn::test
