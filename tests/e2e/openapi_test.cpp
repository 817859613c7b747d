// The API document (docs/openapi.yaml) against the real server and the tools that read it: it
// lints clean, every answer of a tour of all the routes is one it describes
// (tests/e2e/openapi/tour.py), and the TypeScript client generated from it compiles and runs an
// app's whole flow (clients/typescript). The npm packages are those scripts/install-deps put in
// clients/typescript/node_modules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/server.hpp"
#include "support/text.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kSource = QUARN_SOURCE_DIR;
const fs::path kDocument = kSource / "docs/openapi.yaml";
const fs::path kClient = kSource / "clients/typescript";

// A program of the client's npm packages (node_modules/.bin/<name>), or a script, under node.
Exit node(const std::vector<std::string>& args) {
  // The linter would otherwise try to report its use and look for a newer version of itself.
  const Env quiet = {{"REDOCLY_TELEMETRY", "off"}, {"REDOCLY_SUPPRESS_UPDATE_NOTICE", "true"}};
  return run_program(QUARN_NODE, args, quiet, kClient, 120);
}

std::string tool(const std::string& name) {
  return (kClient / "node_modules/.bin" / name).string();
}

// The digest --owners admits an owner key by.
std::string owner_digest(const std::string& owner) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < owner.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(owner.substr(i, 2), nullptr, 16));
  }
  return sha256(bytes);
}

TEST(OpenApi, DocumentLintsClean) {
  const Exit lint = node({tool("redocly"), "lint", "--format=json", "--config",
                          (kSource / "docs/redocly.yaml").string(), kDocument.string()});
  const json report = json::parse(lint.stdout_text, nullptr, false);
  ASSERT_TRUE(report.is_object()) << lint.stdout_text << lint.stderr_text;
  EXPECT_EQ(report["totals"]["errors"], 0) << lint.stdout_text;
  EXPECT_EQ(report["totals"]["warnings"], 0) << lint.stdout_text;
  EXPECT_EQ(lint.status, 0);
}

TEST(OpenApi, EveryAnswerOfATourOfTheRoutesIsDescribed) {
  // Owner keys by their part in the tour.
  const json owners = {{"main", "0a01"},
                       {"restored", "0a02"},
                       {"rekeyed", "0a03"},
                       {"two_spellings", "0a04"},
                       {"not_admitted", "0b01"}};
  TempDir dir;
  fs::create_directories(dir.path() / "data/db");
  for (const char* spelling : {"0a04", "0A04"}) {
    std::ofstream(dir.path() / "data/db" / (std::string(spelling) + ".db3"));
  }
  std::string admitted;
  for (const char* part : {"main", "restored", "rekeyed", "two_spellings"}) {
    admitted += (admitted.empty() ? "" : ",") + owner_digest(owners[part]);
  }
  // One waiting request at most, so that a wait beside an open stream is refused.
  Server server = Server::start({"--non-tls", "--max-waiters", "1"},
                                {{"QUARN_OWNER_HASHES", admitted}}, dir.path());

  const Exit tour =
      run_program(QUARN_PYTHON3,
                  {(kSource / "tests/e2e/openapi/tour.py").string(), server.base_url(),
                   dir.path().string(), kDocument.string(), owners.dump()},
                  {}, std::nullopt, 120);
  EXPECT_EQ(tour.status, 0) << tour.stderr_text << tour.stdout_text;
}

TEST(OpenApi, TheTypeScriptClientRunsAnAppsWholeFlow) {
  TempDir out;
  // The generated types are committed, so that the package can be taken as it is: they must be
  // what the generator makes of the document as it stands.
  const Exit generate = node(
      {tool("openapi-typescript"), kDocument.string(), "--output", (out.path() / "schema.ts")});
  ASSERT_EQ(generate.status, 0) << generate.stderr_text;
  EXPECT_EQ(read_file(out.path() / "schema.ts"), read_file(kClient / "src/schema.ts"))
      << "clients/typescript/src/schema.ts is not generated from docs/openapi.yaml as it stands: "
         "run `npm run generate` there";

  const fs::path built = out.path() / "js";
  const Exit compile = node(
      {tool("tsc"), "-p", (kClient / "tsconfig.test.json").string(), "--outDir", built.string()});
  ASSERT_EQ(compile.status, 0) << compile.stdout_text << compile.stderr_text;
  // The compiled modules take the package's module type and dependencies from beside them.
  fs::create_symlink(kClient / "package.json", built / "package.json");
  fs::create_symlink(kClient / "node_modules", built / "node_modules");

  Server server = Server::start();
  const Exit flow = node({(built / "test/app_flow.js").string(), server.base_url(), "0d01"});
  EXPECT_EQ(flow.status, 0) << flow.stderr_text << flow.stdout_text;
}

}  // namespace
}  // namespace quarn::test
