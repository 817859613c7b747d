// The version text of this build, shown at start-up, by --version and by GET /version:
// {"package_version":"0.3.0","git_describe":"<tag>-<commits>-g<commit>"}. The package version is
// fixed when the build is configured, the description of the commit at every build
// (scripts/source-version); nothing is read at run time.
//
// Thread-safety: pure; the text is computed once.
#pragma once

#include <string>

namespace quarn {

const std::string& get_project_version();

}  // namespace quarn
