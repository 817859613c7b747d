// The shell examples of README.md and docs/HTTP_API.md, run as a reader runs them: against a
// server started with `make run`'s command line, from a directory laid out as the top of the tree
// (build/quarn, res/), each file's examples in order in one shell (tests/e2e/docs/examples.py).
// What every example prints must have the shape its comment lines show.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/server.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = QUARN_SOURCE_DIR;

void run_examples(const std::string& markdown) {
  TempDir dir;
  fs::create_directories(dir.path() / "build");
  fs::create_symlink(QUARN_BINARY, dir.path() / "build/quarn");
  fs::create_directory_symlink(kSource / "res", dir.path() / "res");
  // make run: QUARN_OWNER_HASHES=ANY build/quarn --non-tls, here on a port of its own.
  Server server = Server::start({"--non-tls"}, {{"QUARN_OWNER_HASHES", "ANY"}}, dir.path());

  const Exit examples =
      run_program(QUARN_PYTHON3,
                  {(kSource / "tests/e2e/docs/examples.py").string(), (kSource / markdown).string(),
                   std::to_string(server.port()), dir.path().string()},
                  {}, std::nullopt, 120);
  EXPECT_EQ(examples.status, 0) << examples.stdout_text << examples.stderr_text;
}

TEST(DocsExamples, ReadmeRunsAsShown) {
  run_examples("README.md");
}

TEST(DocsExamples, HttpApiRunsAsShown) {
  run_examples("docs/HTTP_API.md");
}

}  // namespace
}  // namespace quarn::test
