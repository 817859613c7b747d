#include "version.hpp"

#include "source_version.hpp"  // QUARN_GIT_DESCRIBE, written by the build

namespace quarn {

const std::string& get_project_version() {
  // Both values are plain ASCII without quotes or backslashes, so no escaping is needed.
  static const std::string text = std::string(R"({"package_version":")") + QUARN_PACKAGE_VERSION +
                                  R"(","git_describe":")" + QUARN_GIT_DESCRIBE + R"("})";
  return text;
}

}  // namespace quarn
