// The container image of the Dockerfile, built by a Docker engine of the test's own from a
// base image made here from the Debian archive this machine uses (no image registry is
// reachable): it serves, reports itself healthy, runs as its own user and keeps an owner's data
// in its volume across a restart and a new container; it names the commit it was built from;
// and the package it installed with scripts/install-package took only SQLCipher from
// bookworm-backports and writes its service a test certificate once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/docker_engine.hpp"
#include "support/server.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

const fs::path kSource = QUARN_SOURCE_DIR;
const std::string kImage = "quarn-deploy-test";
const std::string kContainer = "quarn-deploy-test";
const std::string kVolume = "quarn-deploy-test-data";
const std::string kOwner = "c0ffee00112233445566778899aabbccddeeff00112233445566778899aabbcc";

// The base images the Dockerfile starts from ("FROM <image> [AS <stage>]", not a stage).
std::set<std::string> base_images() {
  std::ifstream dockerfile(kSource / "Dockerfile");
  std::set<std::string> images, stages;
  for (std::string line; std::getline(dockerfile, line);) {
    std::istringstream words(line);
    std::string from, image, as, stage;
    if (!(words >> from >> image) || from != "FROM") continue;
    if (!stages.count(image)) images.insert(image);
    if (words >> as >> stage) stages.insert(stage);
  }
  return images;
}

std::string owner_digest(const std::string& owner_hex) {
  unsigned char key[32], digest[crypto_hash_sha256_BYTES];
  size_t length = 0;
  sodium_hex2bin(key, sizeof key, owner_hex.data(), owner_hex.size(), nullptr, &length, nullptr);
  crypto_hash_sha256(digest, key, length);
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// What scripts/source-version names this source tree: its description and commit count.
std::pair<std::string, std::string> source_version() {
  const Exit printed = run_program((kSource / "scripts/source-version").string(), {});
  EXPECT_EQ(printed.status, 0) << printed.stderr_text;
  std::istringstream words(printed.stdout_text);
  std::string describe, commits;
  words >> describe >> commits;
  return {describe, commits};
}

class ContainerTest : public ::testing::Test {
 protected:
  // One engine and one image for all the tests: making the image takes minutes.
  static void TearDownTestSuite() { engine_.reset(); }

  void SetUp() override {
    if (!engine_) {
      std::string reason;
      engine_ = DockerEngine::start(reason);
      if (!engine_) GTEST_SKIP() << reason;
    }
    ASSERT_TRUE(fs::exists("/usr/bin/mmdebstrap")) << "scripts/install-deps installs mmdebstrap";
    if (!image_tried_) {
      image_tried_ = true;
      build_image();
      image_built_ = !HasFailure();
    }
    ASSERT_TRUE(image_built_) << "the image was not built (the first test says why)";
  }

  static Exit docker(const std::vector<std::string>& args, double timeout_seconds = 120) {
    return engine_->docker(args, timeout_seconds);
  }

  // The image from the Dockerfile, on a base image made from this machine's Debian archive.
  void build_image() {
    TempDir dir;
    const Exit archive = run_program((kSource / "scripts/debian-archive").string(), {"bookworm"});
    ASSERT_EQ(archive.status, 0) << archive.stderr_text;
    const fs::path base = dir.path() / "base.tar";
    const Exit made = run_program("/usr/bin/mmdebstrap",
                                  {"--variant=minbase", "--mode=root", "bookworm", base.string(),
                                   archive.stdout_text.substr(0, archive.stdout_text.find('\n'))},
                                  {}, dir.path(), 900);
    ASSERT_EQ(made.status, 0) << made.stderr_text;
    const std::set<std::string> bases = base_images();
    ASSERT_FALSE(bases.empty());
    for (const std::string& tag : bases) {
      const Exit imported = docker({"import", base.string(), tag});
      ASSERT_EQ(imported.status, 0) << imported.stderr_text;
    }

    // The build stages reach the Debian archive as this machine does, proxy included.
    std::vector<std::string> build = {"build", "--network", "host", "-t", kImage};
    for (const char* name : {"http_proxy", "https_proxy", "no_proxy"}) {
      if (const char* value = std::getenv(name)) {
        build.insert(build.end(), {"--build-arg", std::string(name) + "=" + value});
      }
    }
    // The build has no .git: the version comes as the Makefile's `image` passes it.
    const Exit version_args =
        run_program((kSource / "scripts/source-version").string(), {"--build-args"});
    ASSERT_EQ(version_args.status, 0) << version_args.stderr_text;
    std::istringstream words(version_args.stdout_text);
    for (std::string word; words >> word;) build.push_back(word);
    build.push_back(kSource.string());
    const Exit built = docker(build, 1800);
    ASSERT_EQ(built.status, 0) << built.stdout_text << built.stderr_text;
  }

  // The image's container on the volume, with only its own loopback network: the test reaches
  // the server from inside, on the port and address the image's defaults give it.
  void start_container() {
    const Exit started = docker({"run", "-d", "--name", kContainer, "--network", "none", "-v",
                                 kVolume + ":/data", "--health-interval", "1s", "-e",
                                 "QUARN_OWNER_HASHES=" + owner_digest(kOwner), kImage});
    ASSERT_EQ(started.status, 0) << started.stderr_text;
    wait_healthy();
  }

  void wait_healthy() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string health;
    while (std::chrono::steady_clock::now() < deadline) {
      health = docker({"inspect", "-f", "{{.State.Health.Status}}", kContainer}).stdout_text;
      if (health == "healthy\n") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    FAIL() << "the container is not healthy (" << health << "); its log:\n"
           << docker({"logs", kContainer}).stderr_text;
  }

  // A request from inside the container: the status and the body.
  std::pair<std::string, std::string> call(const std::string& owner, const std::string& endpoint,
                                           const json& payload) {
    const Exit answer =
        docker({"exec", kContainer, "curl", "-sS", "-w", "\n%{http_code}", "-H",
                "Content-Type: application/json", "--data-binary", envelope(payload).dump(),
                "http://127.0.0.1:3030/v3/" + owner + "/" + endpoint});
    EXPECT_EQ(answer.status, 0) << answer.stderr_text;
    const auto last = answer.stdout_text.rfind('\n');
    if (last == std::string::npos) return {"", answer.stdout_text};
    return {answer.stdout_text.substr(last + 1), answer.stdout_text.substr(0, last)};
  }

  void expect_item(const std::string& id) {
    const auto [status, body] = call(kOwner, "get_item", id);
    EXPECT_EQ(status, "200") << body;
    EXPECT_THAT(body, HasSubstr("\"id\":\"" + id + "\""));
  }

  static std::unique_ptr<DockerEngine> engine_;
  static bool image_tried_;
  static bool image_built_;
};
std::unique_ptr<DockerEngine> ContainerTest::engine_;
bool ContainerTest::image_tried_ = false;
bool ContainerTest::image_built_ = false;

TEST_F(ContainerTest, ImageServesAsItsOwnUserAndKeepsTheDataInItsVolume) {
  start_container();
  if (HasFatalFailure()) return;
  const auto [status, body] = call(kOwner, "create_item", {{"type", "Person"}});
  ASSERT_EQ(status, "200") << body;
  const std::string id = json::parse(body);
  expect_item(id);
  // Only the owners of QUARN_OWNER_HASHES are admitted.
  EXPECT_NE(call(std::string(64, 'd'), "create_item", {{"type", "Person"}}).first, "200");

  EXPECT_NE(docker({"exec", kContainer, "id", "-u"}).stdout_text, "0\n");
  EXPECT_EQ(
      docker({"exec", kContainer, "stat", "-c", "%U", "/data/db/" + kOwner + ".db3"}).stdout_text,
      "quarn\n");

  const Exit restarted = docker({"restart", kContainer});
  ASSERT_EQ(restarted.status, 0) << restarted.stderr_text;
  wait_healthy();
  if (HasFatalFailure()) return;
  expect_item(id);

  // A new container (an upgrade) on the same volume finds the data too.
  ASSERT_EQ(docker({"rm", "-f", kContainer}).status, 0);
  start_container();
  if (HasFatalFailure()) return;
  expect_item(id);
}

// The image's build had no .git, yet /version and the package's version name the commit.
TEST_F(ContainerTest, ImageNamesTheCommitItWasBuiltFrom) {
  const auto [describe, commits] = source_version();
  ASSERT_FALSE(commits.empty()) << "the source tree is no git checkout";
  const Exit version =
      docker({"run", "--rm", "--network", "none", "--entrypoint", "/usr/bin/quarn", kImage, "-V"});
  EXPECT_THAT(version.stdout_text, HasSubstr("\"git_describe\":\"" + describe + "\""));
  const Exit package = docker({"run", "--rm", "--network", "none", "--entrypoint",
                               "/usr/bin/dpkg-query", kImage, "-W", "-f=${Version}", "quarn"});
  EXPECT_EQ(package.stdout_text,
            "0.3.0+git" + commits + "." + describe.substr(describe.rfind("-g") + 2));
}

// The image's runtime stage is a bare bookworm on which scripts/install-package installed the
// package: it added bookworm-backports and took only SQLCipher from it. The package's postinst,
// run as apt runs it, writes a test certificate for the service's user where the service looks
// for one, and keeps it when run again (an upgrade); the server, started as the unit starts it,
// serves HTTPS with it.
TEST_F(ContainerTest, PackageTakesOnlySqlcipherFromBackportsAndWritesItsServiceACertificate) {
  const std::string script = R"(
certs=/var/lib/quarn/data/certs
postinst=/var/lib/dpkg/info/quarn.postinst
dpkg-query -W -f='${Package} ${Version}\n' | sed -n 's/^\(.*~bpo.*\)$/from backports: \1/p'
$postinst configure
stat -c '%n %U %a' $certs/quarn.crt $certs/quarn.key
sha256sum $certs/quarn.crt $certs/quarn.key >/tmp/written
$postinst configure 0.3.0
sha256sum --check --quiet /tmp/written && echo 'certificate unchanged'
cd /var/lib/quarn
runuser -u quarn -- env QUARN_OWNER_HASHES=ANY /usr/bin/quarn >/tmp/quarn.log 2>&1 &
for attempt in $(seq 100); do
  curl -sS --cacert $certs/quarn.crt https://127.0.0.1:3030/version 2>/dev/null && exit 0
  sleep 0.1
done
cat /tmp/quarn.log
exit 1
)";
  const Exit ran = docker({"run", "--rm", "--network", "none", "--user", "root", "--entrypoint",
                           "/bin/sh", kImage, "-c", script});
  const std::string& out = ran.stdout_text;
  EXPECT_EQ(ran.status, 0) << out << ran.stderr_text;

  std::set<std::string> backported;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("from backports: "))
      backported.insert(line.substr(16, line.find(' ', 16) - 16));
  }
  EXPECT_EQ(backported, std::set<std::string>{"libsqlcipher1"}) << out;
  EXPECT_THAT(out, HasSubstr("quarn: no certificate in /var/lib/quarn/data/certs: wrote a "
                             "self-signed one for localhost and 127.0.0.1, for testing only"));
  EXPECT_THAT(out, HasSubstr("/var/lib/quarn/data/certs/quarn.crt quarn 644\n"));
  EXPECT_THAT(out, HasSubstr("/var/lib/quarn/data/certs/quarn.key quarn 600\n"));
  EXPECT_THAT(out, HasSubstr("quarn: keeping the certificate in /var/lib/quarn/data/certs\n"));
  EXPECT_THAT(out, HasSubstr("certificate unchanged\n"));
  EXPECT_THAT(out, HasSubstr("{\"package_version\":\"0.3.0\""));
}

}  // namespace
}  // namespace quarn::test
