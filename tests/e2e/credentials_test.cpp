// Credentials against the real server with a list of admitted owners: the credential is judged
// before the owner, so a bad key or a foreign plugin credential is answered as such even for an
// owner that is not admitted, and only an admitted owner gets a database file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/server.hpp"

namespace quarn::test {
namespace {

using nlohmann::json;

// The SHA-256 digest of the owner key bytes 01 02.
const std::string kOwnerHashes = "a12871fee210fb8619291eaea194581cbd2531e4b23759d225f6806923f63222";

json client_auth(const std::string& key) {
  return {{"type", "ClientAuth"}, {"databaseKey", key}};
}
json plugin_auth(const std::string& nonce, const std::string& sealed) {
  return {{"type", "PluginAuth"}, {"data", {{"nonce", nonce}, {"encryptedPermissions", sealed}}}};
}

TEST(Credentials, AreJudgedBeforeTheOwnerIsAdmitted) {
  Server server = Server::start({"--non-tls"}, {{"QUARN_OWNER_HASHES", kOwnerHashes}});
  const std::string cipher_failure = "Failure: Error in symmetric encryption cypher, ";
  struct Case {
    std::string owner;
    json auth;
    long status;
    std::string body;  // the whole body, or its start for the cipher failure
  };
  const std::vector<Case> cases = {
      {"0103", client_auth("not a key"), 400, "Failure: Invalid database key character"},
      // An owner that is no owner key is refused at the head, before its credential is read.
      {"zz", client_auth("a-b"), 400, "Failure: Invalid owner"},
      // Not issued by this process (as after a restart): the cipher refuses it.
      {"0103", plugin_auth(std::string(48, '0'), std::string(96, '0')), 500, cipher_failure},
      {"0103", plugin_auth(std::string(47, '0'), "zz"), 400,
       "Failure: PluginAuth nonce should be 48 hex characters"},
      {"0103", client_auth(kTestKey), 403, "Failure: Unexpected owner"},
      {"zz", client_auth(kTestKey), 400, "Failure: Invalid owner"},
      {"0102", client_auth(kTestKey), 200, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner + " " + c.auth.dump());
    const json request = {{"auth", c.auth}, {"payload", {{"id", "none"}}}};
    const HttpResponse response = post(server, "/v3/" + c.owner + "/search", request.dump());
    EXPECT_EQ(response.status, c.status) << response.body << response.error;
    if (c.body == cipher_failure) {
      EXPECT_THAT(response.body, ::testing::StartsWith(c.body));
    } else {
      EXPECT_EQ(response.body, c.body);
    }
  }

  // The database files; a database's write-ahead log and its index sit beside it while it is open.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(server.workdir() / "data/db")) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with("-wal") && !name.ends_with("-shm")) files.push_back(std::move(name));
  }
  EXPECT_THAT(files, ::testing::ElementsAre("0102.db3"));
}

}  // namespace
}  // namespace quarn::test
