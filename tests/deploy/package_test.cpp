// The Debian package that `make package` built: what it installs, its version, the dependencies
// it declares against what its binary links, and the systemd unit as systemd reads it.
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

const fs::path kBuild = QUARN_BUILD_DIR;
const fs::path kSource = QUARN_SOURCE_DIR;

// The one quarn_*.deb of the build directory (`make package` removes those of earlier builds);
// empty when there is none or more than one.
fs::path built_package() {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(kBuild)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("quarn_") && name.ends_with(".deb")) found.push_back(entry.path());
  }
  return found.size() == 1 ? found[0] : fs::path();
}
const fs::path kPackage = built_package();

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
    ASSERT_TRUE(fs::exists(kPackage))
        << "no single quarn_*.deb in " << kBuild << ": `make package` builds it";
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

// The version names the commit built, as /version does, and every build of a later commit has a
// higher one, whatever its hash: apt installs it over the last.
TEST_F(PackageTest, VersionNamesTheCommitAndGrowsWithEveryCommit) {
  // "<description> <commits up to it>", as the build read it.
  std::istringstream source(run_ok((kSource / "scripts/source-version").string(), {}));
  std::string describe;
  long commits = 0;
  ASSERT_TRUE(source >> describe >> commits) << "the source tree is no git checkout";
  const std::string commit = describe.substr(describe.rfind("-g") + 2);
  std::string version = run_ok("/usr/bin/dpkg-deb", {"-f", kPackage.string(), "Version"});
  version = version.substr(0, version.find('\n'));
  EXPECT_EQ(version, "0.3.0+git" + std::to_string(commits) + "." + commit);
  EXPECT_THAT(run_ok((root() / "usr/bin/quarn").string(), {"-V"}),
              HasSubstr("\"git_describe\":\"" + describe + "\""));

  const std::string earlier[] = {
      "0.3.0",  // the packages from before versions named their commit
      "0.3.0+git" + std::to_string(commits - 1) + ".fffffff",
  };
  for (const std::string& older : earlier) {
    EXPECT_EQ(run_program("/usr/bin/dpkg", {"--compare-versions", version, ">>", older}).status, 0)
        << version << " does not come after " << older;
  }
}

// The SQLCipher library of the 4.6 series only, whose file format the databases have: the
// version the linked symbols need would let an older series in, and nothing would keep a newer
// one out.
TEST_F(PackageTest, DependsOnSqlcipherOfThe46Series) {
  const std::string depends = run_ok("/usr/bin/dpkg-deb", {"-f", kPackage.string(), "Depends"});
  // The relations of every "libsqlcipher1 (<relation> <version>)" entry.
  std::vector<std::pair<std::string, std::string>> relations;
  std::istringstream entries(depends);
  for (std::string entry; std::getline(entries, entry, ',');) {
    std::istringstream words(entry);
    std::string name, relation, version;
    if (words >> name >> relation >> version && name == "libsqlcipher1") {
      relations.emplace_back(relation.substr(1), version.substr(0, version.find(')')));
    }
  }
  ASSERT_FALSE(relations.empty()) << depends;

  auto satisfies = [&](const std::string& candidate) {
    for (const auto& [relation, version] : relations) {
      const Exit compared =
          run_program("/usr/bin/dpkg", {"--compare-versions", candidate, relation, version});
      if (compared.status != 0) return false;
    }
    return true;
  };
  // bookworm-backports' first, bookworm's own among the refused.
  for (const char* accepted : {"4.6.1-2~bpo12+1", "4.6.0-1", "4.6.9-1"}) {
    EXPECT_TRUE(satisfies(accepted)) << accepted << " against " << depends;
  }
  for (const char* refused : {"3.4.1-2", "4.5.6-1", "4.7.0-1", "5.0.0-1"}) {
    EXPECT_FALSE(satisfies(refused)) << refused << " against " << depends;
  }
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
