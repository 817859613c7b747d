// Start-up of the real binary: the announcement lines and the log filter, the data directories,
// validate mode, and the option exits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "command_line_interface.hpp"
#include "support/server.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string version_of(const Server& server) {
  HttpRequest request;
  request.method = "GET";
  request.url = server.base_url() + "/version";
  const HttpResponse response = send(request);
  EXPECT_EQ(response.status, 200) << response.error;
  return response.body;
}

TEST(Startup, AnnouncesVersionAndConfigurationAndRestartsInTheSameDirectory) {
  TempDir dir;
  write_test_certificate(dir.path(), "pkcs8");
  for (int run = 0; run < 2; ++run) {
    const Server server = Server::start({}, {}, dir.path());  // HTTPS with the default files
    // The port tells this run's log from the one the first run left in the same directory.
    ASSERT_TRUE(
        server.wait_for_log("listening on https://0.0.0.0:" + std::to_string(server.port())));
    const std::string log = server.log();
    EXPECT_THAT(log, HasSubstr("[INFO] - Starting Quarn version " + version_of(server) + "\n"));
    // Every option at its default but the two the test sets, as the options' own text has them.
    CliOptions expected;
    expected.port = server.port();
    expected.owners = "ANY";
    EXPECT_THAT(log, HasSubstr("[INFO] - Running Quarn with configuration " +
                               expected.to_multiline_string() + "\n"))
        << "run " << run;
    // The version line comes first, the configuration before the server's own lines.
    EXPECT_LT(log.find("Starting Quarn version"), log.find("Running Quarn with configuration"));
    EXPECT_LT(log.find("Running Quarn with configuration"), log.find("listening on"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "data" / "db"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "data" / "files"));
  }
}

TEST(Startup, LogFilterHidesTheAnnouncement) {
  // The listening line is kept visible, so that the start can be seen.
  const Server server = Server::start({"--non-tls"}, {{"QUARN_LOG", "warn,http_server=info"}});
  EXPECT_EQ(version_of(server).front(), '{');
  EXPECT_THAT(server.log(), Not(HasSubstr("Starting Quarn version")));
  EXPECT_THAT(server.log(), Not(HasSubstr("Running Quarn with configuration")));

  // With the filter off nothing at all is written, and start-up still runs to the server,
  // which here stops at the missing certificate.
  TempDir dir;
  const Exit silent = Server::run({"--owners", "ANY", "--port", std::to_string(free_port())},
                                  {{"QUARN_LOG", "off"}}, dir.path());
  EXPECT_EQ(silent.status, 1);
  EXPECT_EQ(silent.stderr_text, "");
  EXPECT_EQ(silent.stdout_text, "");
  EXPECT_TRUE(fs::is_directory(dir.path() / "data" / "db"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "data" / "files"));
}

TEST(Startup, ValidateModeWithAMissingFileFailsAndTouchesNothing) {
  for (const char* filter : {"info", "off"}) {
    TempDir dir;
    const Exit exit =
        Server::run({"--owners", "ANY", "--validate-schema", "--schema-file", "missing.json"},
                    {{"QUARN_LOG", filter}}, dir.path());
    EXPECT_EQ(exit.status, 1) << filter;
    if (std::string(filter) == "info") {
      EXPECT_THAT(exit.stderr_text,
                  HasSubstr("[ERROR] - Schema validation failed: Failed to read data from target "
                            "file, No such file or directory\n"));
      EXPECT_THAT(exit.stderr_text, Not(HasSubstr("Starting Quarn version")));
    } else {
      EXPECT_EQ(exit.stderr_text, "");
    }
    EXPECT_FALSE(fs::exists(dir.path() / "data")) << filter;
  }
}

TEST(Startup, ValidateModeReportsTheCheckAndTouchesNothing) {
  struct Case {
    // Written to bad.json; without one, the shipped file at the default path under the
    // working directory.
    std::optional<std::string> file;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {std::nullopt, 0, "[INFO] - Schema is valid!\n"},
      {R"({"types": [{"name": "Note", "properties": [{"name": "type", "dbtype": "Text"}]}]})", 1,
       "[ERROR] - Schema validation failed: Failed to parse schema file, missing field `indexed` "
       "at line 1 column 77\n"},
      {R"({"types": [{"name": "Note", "properties": [["Id", "Text", false]]}]})", 1,
       "[ERROR] - Schema validation failed: Schema property Id for type Note is invalid, Error 400 "
       "Bad Request, Blocklisted item property Id\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> args = {"--owners", "ANY", "--validate-schema"};
    if (c.file) {
      std::ofstream(dir.path() / "bad.json") << *c.file;
      args.insert(args.end(), {"--schema-file", "bad.json"});
    } else {
      fs::create_directories(dir.path() / "res");
      fs::copy_file(QUARN_DEFAULT_SCHEMA, dir.path() / "res" / "default_schema.json");
    }
    const Exit exit = Server::run(args, {}, dir.path());
    EXPECT_EQ(exit.status, c.status) << c.line;
    EXPECT_THAT(exit.stderr_text, HasSubstr(c.line));
    EXPECT_THAT(exit.stderr_text, Not(HasSubstr("Starting Quarn version")));
    EXPECT_FALSE(fs::exists(dir.path() / "data")) << c.line;
  }
}

TEST(Startup, DataInTheWayOfTheDirectoriesStopsTheStart) {
  TempDir dir;
  std::ofstream(dir.path() / "data") << "not a directory";
  const Exit exit = Server::run(
      {"--owners", "ANY", "--non-tls", "--port", std::to_string(free_port())}, {}, dir.path());
  EXPECT_NE(exit.status, 0);
  EXPECT_THAT(exit.stderr_text, HasSubstr("Failed to create database directory"));
  EXPECT_THAT(exit.stderr_text, Not(HasSubstr("listening on")));
}

fs::perms mode_of(const fs::path& path) {
  return fs::status(path).permissions() & fs::perms::mask;
}

// Owner keys are file names and the files hold the owners' data: no other local user may list
// or read them, whether the server made them or a start before it left them open.
TEST(Startup, DataIsPrivateToTheServersUser) {
  constexpr auto kDirectory = fs::perms::owner_all;
  constexpr auto kFile = fs::perms::owner_read | fs::perms::owner_write;
  const std::string owner = "0a1b";
  {
    Server server = Server::start();
    const HttpResponse created =
        post(server, "/v3/" + owner + "/create_item", envelope({{"type", "Note"}}).dump());
    ASSERT_EQ(created.status, 200) << created.body;
    const fs::path data = server.workdir() / "data";
    for (const fs::path& dir : {data, data / "db", data / "files"}) {
      EXPECT_EQ(mode_of(dir), kDirectory) << dir;
    }
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(data / "db")) {
      EXPECT_EQ(mode_of(entry.path()), kFile) << entry.path();
      ++files;
    }
    EXPECT_GE(files, 1u);
    EXPECT_THAT(server.log(), Not(HasSubstr("group and other users")));
  }

  // What an earlier start left open is closed at the next one, and said once.
  TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data / "files" / owner);
  std::ofstream(data / "files" / owner / "stored") << "content";
  fs::create_directories(data / "db");
  std::ofstream(data / "db" / (owner + ".db3")) << "";
  const auto open_dir = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  const auto open_file = kFile | fs::perms::group_read | fs::perms::others_read;
  for (const fs::path& path : {data, data / "db", data / "files", data / "files" / owner}) {
    fs::permissions(path, open_dir);
  }
  fs::permissions(data / "files" / owner / "stored", open_file);
  fs::permissions(data / "db" / (owner + ".db3"), open_file);
  {
    const Server server = Server::start({"--non-tls"}, {}, dir.path());
    EXPECT_THAT(server.log(), HasSubstr("[INFO] - Closed 6 entries of ./data, ./data/db and "
                                        "./data/files to group and other users\n"));
    for (const fs::path& path : {data, data / "db", data / "files", data / "files" / owner}) {
      EXPECT_EQ(mode_of(path), kDirectory) << path;
    }
    EXPECT_EQ(mode_of(data / "files" / owner / "stored"), kFile);
    EXPECT_EQ(mode_of(data / "db" / (owner + ".db3")), kFile);
  }
  const Server again = Server::start({"--non-tls"}, {}, dir.path());
  EXPECT_THAT(again.log(), Not(HasSubstr("group and other users")));
}

// A pair that cannot serve stops the start (status 2) with a line that names the file, resolved
// against the working directory, and what is wrong with it.
TEST(Startup, TlsFilesThatCannotServeNameTheFileAndWhy) {
  TempDir other;
  write_test_certificate(other.path(), "pkcs8", 1);
  TempDir dir;
  write_test_certificate(dir.path(), "pkcs8");
  const fs::path certs = dir.path() / "data" / "certs";
  const auto openssl = [&](std::vector<std::string> args) {
    const Exit made = run_program("/usr/bin/openssl", std::move(args), {}, certs);
    ASSERT_EQ(made.status, 0) << made.stderr_text;
  };
  openssl({"pkcs8", "-topk8", "-in", "quarn.key", "-out", "encrypted.key", "-passout", "pass:x"});
  openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "ec.key"});
  fs::create_directory(certs / "directory.key");
  const std::string resolved_certificate = (certs / "quarn.crt").lexically_normal().string();
  struct Case {
    std::string key;  // relative to the working directory
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {(other.path() / "data/certs/quarn.key").string(),
       {"does not match the certificate in " + resolved_certificate}},
      {"data/certs/directory.key",
       {"cannot read " + (certs / "directory.key").string() + ": Is a directory"}},
      {"data/certs/encrypted.key",
       {"no private key found in " + (certs / "encrypted.key").string(),
        "it holds \"ENCRYPTED PRIVATE KEY\"", "\"PRIVATE KEY\" (PKCS #8)"}},
      // The certificate is RSA: an EC key is read, and is not its key.
      {"data/certs/ec.key",
       {"the private key in " + (certs / "ec.key").string() + " does not match"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Exit refused =
        Server::run({"-o", "ANY", "-p", std::to_string(free_port()), "-k", c.key}, {}, dir.path());
    EXPECT_EQ(refused.status, 2);
    for (const std::string& text : c.said) EXPECT_THAT(refused.stderr_text, HasSubstr(text));
  }
}

// --listen takes the address HTTPS binds, IPv6 included; plain HTTP keeps its own.
TEST(Startup, HttpsListensOnTheGivenAddress) {
  TempDir dir;
  write_test_certificate(dir.path(), "pkcs1");
  const Server server = Server::start({"--listen", "::1"}, {}, dir.path());
  EXPECT_TRUE(server.wait_for_log("listening on https://[::1]:" + std::to_string(server.port())));
  EXPECT_THAT(server.log(),
              HasSubstr("TLS certificate " + (dir.path() / "data/certs/quarn.crt").string() +
                        ", private key " + (dir.path() / "data/certs/quarn.key").string()));
  HttpRequest request;
  request.method = "GET";
  request.url = "https://[::1]:" + std::to_string(server.port()) + "/version";
  EXPECT_EQ(send(request).status, 200);

  const Exit plain = Server::run({"-o", "ANY", "--non-tls", "--listen", "::1"}, {}, dir.path());
  EXPECT_EQ(plain.status, 1);
  EXPECT_THAT(plain.stderr_text, HasSubstr("excludes"));
}

// The server starts as told, but says once that it will refuse or hide everything.
TEST(Startup, SettingsThatRefuseOrHideEverythingAreWarnedOf) {
  const Server nobody = Server::start({"--non-tls", "--owners", ""});
  EXPECT_THAT(nobody.log(), HasSubstr("[WARN] - --owners admits no owner"));
  const Server short_hash = Server::start({"--non-tls", "--owners", "abcd"});
  EXPECT_THAT(short_hash.log(),
              HasSubstr("the entry \"abcd\" is not a 64-digit owner hash and admits nobody"));
  const Server verbose = Server::start({"--non-tls"}, {{"QUARN_LOG", "verbose,http_server=info"}});
  EXPECT_THAT(verbose.log(), HasSubstr("QUARN_LOG: 'verbose' names no level (off, error, warn, "
                                       "info, debug, trace)"));
  const Server threads = Server::start({"--non-tls"}, {{"QUARN_WORKER_THREADS", "two"}});
  EXPECT_THAT(threads.log(),
              HasSubstr("[WARN] - QUARN_WORKER_THREADS=two is not a number from 1 to 1024"));
}

TEST(Startup, OptionExits) {
  TempDir dir;
  const Exit version = Server::run({"--version"}, {}, dir.path());
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.stdout_text, StartsWith("Quarn personal data server {\"package_version\":"));
  EXPECT_EQ(version.stderr_text, "");

  const Exit missing_owners = Server::run({"--non-tls"}, {}, dir.path());
  EXPECT_EQ(missing_owners.status, 1);
  EXPECT_THAT(missing_owners.stderr_text, HasSubstr("--owners"));
  EXPECT_THAT(missing_owners.stderr_text, HasSubstr("Usage: quarn"));
  // Checking the schema file serves nobody: it needs no owners.
  const Exit validated =
      Server::run({"--validate-schema", "--schema-file", QUARN_DEFAULT_SCHEMA}, {}, dir.path());
  EXPECT_EQ(validated.status, 0) << validated.stderr_text;
  EXPECT_THAT(validated.stderr_text, HasSubstr("Schema is valid!"));

  const Exit bad_port = Server::run({"-o", "ANY", "--port", "65536"}, {}, dir.path());
  EXPECT_EQ(bad_port.status, 1);
  EXPECT_THAT(bad_port.stderr_text, HasSubstr("number too large to fit in target type"));
  // Nothing of the start-up ran.
  EXPECT_FALSE(fs::exists(dir.path() / "data"));
}

}  // namespace
}  // namespace quarn::test
