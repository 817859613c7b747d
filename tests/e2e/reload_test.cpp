// SIGHUP against the real server: with TLS the certificate and key are read again, for the
// connections that come afterwards; a pair that cannot be used is refused and the pair in use
// stays; plain HTTP has nothing to reload. The access log's file is opened again either way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "support/eventually.hpp"
#include "support/server.hpp"
#include "support/text.hpp"
#include "support/tls_client.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kFirstPair = "/CN=127.0.0.1";
constexpr const char* kSecondPair = "/CN=127.0.0.1/O=pair 1";

std::string certificate_of_a_new_connection(const Server& server) {
  return TlsClient(server.port(), "http/1.1").certificate_subject();
}

void reload(const Server& server, const std::string& logged) {
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  ASSERT_TRUE(server.wait_for_log(logged)) << server.log();
}

TEST(Reload, NewConnectionsGetTheNewPairAndOpenOnesKeepServing) {
  TempDir dir;
  write_test_certificate(dir.path(), "pkcs8");
  const Server server = Server::start({}, {}, dir.path());
  EXPECT_EQ(certificate_of_a_new_connection(server), kFirstPair);
  KeepAliveClient opened_before;
  HttpRequest version;
  version.method = "GET";
  version.url = server.base_url() + "/version";
  ASSERT_EQ(opened_before.send(version).status, 200);

  write_test_certificate(dir.path(), "pkcs1", 1);
  reload(server,
         "Reloaded the TLS certificate ./data/certs/quarn.crt and key ./data/certs/quarn.key");
  EXPECT_EQ(certificate_of_a_new_connection(server), kSecondPair);
  EXPECT_EQ(opened_before.send(version).status, 200);
  EXPECT_EQ(opened_before.connections_opened(), 1);
  EXPECT_EQ(send(version).status, 200);
}

// Each bad pair is logged at error level with both files and the reason, which names the one at
// fault; new connections still get the pair in use.
TEST(Reload, APairThatCannotBeUsedIsRefusedAndThePairInUseStays) {
  TempDir dir;
  write_test_certificate(dir.path(), "pkcs8");
  const Server server = Server::start({}, {}, dir.path());
  const fs::path certs = dir.path() / "data/certs";
  TempDir other;
  write_test_certificate(other.path(), "pkcs8", 1);

  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string reason;  // naming the file at fault as resolved
  };
  const Case cases[] = {
      {"the certificate is gone", [&] { fs::remove(certs / "quarn.crt"); },
       "cannot open " + (certs / "quarn.crt").string() + ": No such file or directory"},
      {"the key is not a key",
       [&] {
         fs::copy_file(certs / "quarn.crt", certs / "quarn.key",
                       fs::copy_options::overwrite_existing);
       },
       "no private key found in " + (certs / "quarn.key").string()},
      {"the key is another pair's",
       [&] {
         fs::copy_file(other.path() / "data/certs/quarn.key", certs / "quarn.key",
                       fs::copy_options::overwrite_existing);
       },
       "the private key in " + (certs / "quarn.key").string() +
           " does not match the certificate in " + (certs / "quarn.crt").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    reload(server, c.reason);
    EXPECT_THAT(server.log(),
                HasSubstr("[ERROR] - SIGHUP: the TLS certificate ./data/certs/quarn.crt and key "
                          "./data/certs/quarn.key are refused, the pair in use stays: "));
    EXPECT_EQ(certificate_of_a_new_connection(server), kFirstPair);
    write_test_certificate(dir.path(), "pkcs8");
  }
}

TEST(Reload, PlainHttpHasNothingToReload) {
  const Server server = Server::start({"--non-tls"});
  reload(server, "SIGHUP ignored: plain HTTP has no certificate to reload");
  EXPECT_TRUE(server.running());
  HttpRequest version;
  version.method = "GET";
  version.url = server.base_url() + "/version";
  EXPECT_EQ(send(version).status, 200);
}

// A rotation: the file moved away, then SIGHUP; the lines after it go to a new file of the name.
TEST(Reload, TheAccessLogIsOpenedAgainByItsName) {
  const Server server = Server::start({"--non-tls", "--access-log", "access.log"});
  HttpRequest version;
  version.method = "GET";
  version.url = server.base_url() + "/version";
  const fs::path log = server.workdir() / "access.log";
  const fs::path rotated = server.workdir() / "access.log.1";
  const auto lines_of = [](const fs::path& file) {
    const std::string text = read_file(file);
    return std::count(text.begin(), text.end(), '\n');
  };
  ASSERT_EQ(send(version).status, 200);
  ASSERT_TRUE(eventually([&] { return lines_of(log) == 1; }));
  fs::rename(log, rotated);
  reload(server, "SIGHUP: the access log access.log is opened again");
  ASSERT_EQ(send(version).status, 200);
  EXPECT_TRUE(eventually([&] { return fs::exists(log) && lines_of(log) == 1; }));
  EXPECT_EQ(lines_of(rotated), 1);
}

}  // namespace
}  // namespace quarn::test
