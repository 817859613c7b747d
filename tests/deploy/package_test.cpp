// The Debian package that `make package` built: what it installs, the dependencies it declares
// against what its binary links, and the systemd unit as systemd reads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "support/server.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const fs::path kPackage = QUARN_PACKAGE_FILE;
const fs::path kSource = QUARN_SOURCE_DIR;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) found.push_back(line);
  return found;
}

// Runs a tool that must succeed; its standard output.
std::string run_ok(const std::string& program, const std::vector<std::string>& args) {
  const Exit exit = run_program(program, args, {}, std::nullopt, 120);
  EXPECT_EQ(exit.status, 0) << program << " failed: " << exit.stderr_text;
  return exit.stdout_text;
}

// The package unpacked: its files under root(), its control files under control().
class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kPackage)) << kPackage << " is missing: `make package` builds it";
    run_ok("/usr/bin/dpkg-deb", {"-x", kPackage.string(), root().string()});
    run_ok("/usr/bin/dpkg-deb", {"-e", kPackage.string(), control().string()});
  }
  fs::path root() const { return dir_.path() / "root"; }
  fs::path control() const { return dir_.path() / "control"; }

  TempDir dir_;
};

TEST_F(PackageTest, InstallsTheServerItsSchemaFileUnitAndSettings) {
  const fs::path binary = root() / "usr/bin/quarn";
  ASSERT_TRUE(fs::exists(binary));
  EXPECT_NE(fs::status(binary).permissions() & fs::perms::others_exec, fs::perms::none);
  EXPECT_THAT(run_ok(binary.string(), {"-V"}), HasSubstr("0.3.0"));

  EXPECT_EQ(read_file(root() / "usr/share/quarn/default_schema.json"),
            read_file(kSource / "res/default_schema.json"));
  EXPECT_TRUE(fs::exists(root() / "lib/systemd/system/quarn.service"));
  EXPECT_THAT(read_file(root() / "etc/default/quarn"), HasSubstr("\nQUARN_OWNER_HASHES="));
  // The settings are the operator's: an upgrade keeps their changes.
  EXPECT_THAT(lines(read_file(control() / "conffiles")), ::testing::Contains("/etc/default/quarn"));
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    EXPECT_TRUE(fs::exists(control() / script)) << script;
  }
}

TEST_F(PackageTest, DependsOnThePackageOfEveryLinkedLibrary) {
  const std::string depends = run_ok("/usr/bin/dpkg-deb", {"-f", kPackage.string(), "Depends"});
  std::set<std::string> declared;
  std::istringstream entries(depends);
  for (std::string entry; std::getline(entries, entry, ',');) {
    std::istringstream words(entry);
    std::string name;
    words >> name;
    declared.insert(name);
  }
  EXPECT_TRUE(declared.count("passwd")) << "the maintainer scripts run useradd: " << depends;

  // Where the loader finds each library, and the installed package that holds that file.
  const fs::path binary = root() / "usr/bin/quarn";
  std::map<std::string, std::string> path_of;
  for (const std::string& line : lines(run_ok("/usr/bin/ldd", {binary.string()}))) {
    std::istringstream words(line);
    std::string name, arrow, path;
    if (words >> name >> arrow >> path && arrow == "=>") path_of[name] = path;
  }
  int needed = 0;
  for (const std::string& line : lines(run_ok("/usr/bin/readelf", {"-d", binary.string()}))) {
    const auto open = line.find("Shared library: [");
    if (open == std::string::npos) continue;
    const std::string library = line.substr(open + 17, line.find(']', open) - open - 17);
    ++needed;
    ASSERT_TRUE(path_of.count(library)) << library << " is not found by the loader";
    // dpkg knows a file by the path its package ships it at, /lib or /usr/lib.
    std::string path = path_of[library];
    Exit owner = run_program("/usr/bin/dpkg", {"-S", path});
    if (owner.status != 0) {
      path = path.rfind("/usr/", 0) == 0 ? path.substr(4) : "/usr" + path;
      owner = run_program("/usr/bin/dpkg", {"-S", path});
    }
    ASSERT_EQ(owner.status, 0) << "no package holds " << path_of[library];
    // "libfoo1:amd64: /path"
    const std::string qualified = owner.stdout_text.substr(0, owner.stdout_text.find(": "));
    const std::string package = qualified.substr(0, qualified.find(':'));
    // Named directly, or by a name the package provides (a library built against one ABI).
    bool named = declared.count(package) != 0;
    std::istringstream provides(run_ok("/usr/bin/dpkg-query", {"-W", "-f=${Provides}", qualified}));
    for (std::string entry; !named && std::getline(provides, entry, ',');) {
      std::istringstream words(entry);
      std::string name;
      named = words >> name && declared.count(name) != 0;
    }
    EXPECT_TRUE(named) << library << " comes from " << package
                       << ", which Depends does not name: " << depends;
  }
  EXPECT_GT(needed, 0);
  EXPECT_TRUE(declared.count("libsqlcipher1")) << depends;
}

TEST_F(PackageTest, UnitPassesSystemdVerificationAndConfinesTheServer) {
  // systemd resolves the unit's default dependencies (sysinit.target and the like) under the
  // root it verifies in: the machine's own units, beside the package's.
  fs::copy("/lib/systemd/system", root() / "lib/systemd/system",
           fs::copy_options::recursive | fs::copy_options::skip_existing |
               fs::copy_options::copy_symlinks);
  const Exit verified =
      run_program("/usr/bin/systemd-analyze",
                  {"verify", "--root=" + root().string(), "/lib/systemd/system/quarn.service"});
  EXPECT_EQ(verified.status, 0);
  // A setting systemd cannot parse is only a warning, still with status 0.
  EXPECT_EQ(verified.stdout_text + verified.stderr_text, "");

  std::multimap<std::string, std::string> settings;
  for (const std::string& line : lines(read_file(root() / "lib/systemd/system/quarn.service"))) {
    const auto equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    settings.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  const std::vector<std::pair<std::string, std::string>> required = {
      {"User", "quarn"},
      {"WorkingDirectory", "/var/lib/quarn"},
      {"EnvironmentFile", "/etc/default/quarn"},
      {"ProtectSystem", "strict"},
      {"ReadWritePaths", "/var/lib/quarn"},
      {"PrivateTmp", "yes"},
      {"NoNewPrivileges", "yes"},
      {"Restart", "on-failure"},
  };
  for (const auto& [key, value] : required) {
    const auto [first, last] = settings.equal_range(key);
    bool found = false;
    for (auto it = first; it != last; ++it) found = found || it->second == value;
    EXPECT_TRUE(found) << key << "=" << value;
  }
  EXPECT_TRUE(fs::exists(root() / ("." + settings.find("EnvironmentFile")->second)));
}

}  // namespace
}  // namespace quarn::test
