// Secrets stay secret: after a plugin launch, a use of its credential, a file upload and its
// download, requests that fail on a wrong key, a bad credential or a body broken right after its
// key, and a change of the database key, all with debug logging on, no database key, no plugin
// credential and no file key shows in the server's log, in the command line of any process (the
// docker client's included), or in any file of the working directory other than the databases
// themselves (the stored file is encrypted content; its key lives in the database). Nor does a
// database key sent over either transport show in a core dump of the running server, freed heap
// included: every buffer that held request bytes was locked secret memory, left out of dumps and
// wiped when released.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/docker_stand_in.hpp"
#include "support/server.hpp"
#include "support/text.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kOwner = "5ec0";

// Fresh for every run, so that no other process on the machine can hold the same text.
std::string random_key() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char text[65];
  sodium_bin2hex(text, sizeof text, bytes, sizeof bytes);
  return text;
}

// A secret and the forms in which it could leak: as sent, upper-cased (the server's form of a
// database key), and as the hexadecimal of its characters (the form a database is keyed with).
struct Secret {
  std::string name;
  std::vector<std::string> forms;
};

Secret database_key(const std::string& name, const std::string& key) {
  Secret secret{name, {key, upper(key)}};
  for (const std::string& text : {key, upper(key)}) {
    std::string hex;
    for (const char c : text) hex += fmt::format("{:02x}", c);
    secret.forms.push_back(hex);
    secret.forms.push_back(upper(hex));
  }
  return secret;
}

// Where a secret turned up in `text`, or "" when it did not.
std::string leaked(const std::vector<Secret>& secrets, const std::string& text) {
  for (const Secret& secret : secrets) {
    for (const std::string& form : secret.forms) {
      if (!form.empty() && text.find(form) != std::string::npos) return secret.name;
    }
  }
  return "";
}

bool is_database(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.ends_with(".db3") || name.ends_with(".db3-wal") || name.ends_with(".db3-shm");
}

TEST(Secrets, NoKeyOrCredentialInTheLogCommandLinesOrFiles) {
  ASSERT_GE(sodium_init(), 0);
  const std::string key = random_key();
  const std::string wrong_key = random_key();
  const std::string new_key = random_key();
  DockerStandIn stand_in;
  Server server =
      Server::start({"--non-tls"}, {{"PATH", stand_in.search_path()}, {"QUARN_LOG", "debug"}});
  const auto call = [&](const std::string& path, const std::string& body) {
    return post(server, "/v3/" + kOwner + "/" + path, body);
  };
  const auto with_key = [&](const json& payload) { return envelope(payload, key).dump(); };

  // A plugin launch, and its credential used once as a plugin would.
  const HttpResponse target = call("create_item", with_key({{"type", "Note"}}));
  ASSERT_EQ(target.status, 200) << target.body;
  const HttpResponse plugin =
      call("create_item", with_key({{"type", "StartPlugin"},
                                    {"container", "img"},
                                    {"targetItemId", json::parse(target.body)}}));
  ASSERT_EQ(plugin.status, 200) << plugin.body;
  const auto launches = stand_in.wait_for(1);
  ASSERT_EQ(launches.size(), 1u);
  const std::string credential = launches[0].env.at("QUARN_AUTH_JSON");
  const json data = json::parse(credential).at("data");
  const std::string nonce = data.at("nonce");
  const std::string sealed = data.at("encryptedPermissions");
  const json plugin_auth = {{"type", "PluginAuth"}, {"data", data}};
  EXPECT_EQ(call("get_item", json{{"auth", plugin_auth}, {"payload", "x"}}.dump()).status, 200);

  // A file uploaded with the database key in its path, and downloaded again.
  const std::string content(100000, 'c');
  unsigned char digest_bytes[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest_bytes, reinterpret_cast<const unsigned char*>(content.data()),
                     content.size());
  char digest[2 * sizeof digest_bytes + 1];
  sodium_bin2hex(digest, sizeof digest, digest_bytes, sizeof digest_bytes);
  const HttpResponse file = call("create_item", with_key({{"type", "File"}, {"sha256", digest}}));
  ASSERT_EQ(file.status, 200) << file.body;
  HttpRequest upload;
  upload.url = server.base_url() + "/v3/" + kOwner + "/upload_file/" + key + "/" + digest;
  upload.body = content;
  ASSERT_EQ(send(upload).status, 200);
  const HttpResponse downloaded = call("get_file", with_key({{"sha256", digest}}));
  EXPECT_EQ(downloaded.status, 200);
  EXPECT_TRUE(downloaded.body == content);
  const HttpResponse file_item = call("get_item", with_key(json::parse(file.body)));
  ASSERT_EQ(file_item.status, 200) << file_item.body;
  const std::string file_key = json::parse(file_item.body).at(0).value("key", "");
  ASSERT_THAT(file_key, ::testing::MatchesRegex("[0-9a-f]{64}"));

  std::string key_bytes(32, '\0');  // as the cipher takes it
  ASSERT_EQ(sodium_hex2bin(reinterpret_cast<unsigned char*>(key_bytes.data()), key_bytes.size(),
                           file_key.data(), file_key.size(), nullptr, nullptr, nullptr),
            0);

  const std::vector<Secret> secrets = {
      database_key("the database key", key),
      database_key("the wrong database key", wrong_key),
      database_key("the new database key", new_key),
      {"the plugin credential", {credential, nonce, upper(nonce), sealed, upper(sealed)}},
      {"the file key", {file_key, upper(file_key), key_bytes}},
  };

  std::string tampered = sealed;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  const json bad_credential = {{"type", "PluginAuth"},
                               {"data", {{"nonce", nonce}, {"encryptedPermissions", tampered}}}};
  const std::string key_head = R"({"auth":{"type":"ClientAuth","databaseKey":")" + key + "\"";
  const std::string credential_head = R"({"auth":)" + plugin_auth.dump();
  struct Failing {
    const char* name;
    std::string path;
    std::string body;
  };
  const Failing failing[] = {
      {"wrong key", "search", envelope({{"id", "x"}}, wrong_key).dump()},
      {"bad credential", "get_item", json{{"auth", bad_credential}, {"payload", "x"}}.dump()},
      {"body ends after the key", "get_item", key_head},
      {"body ends after the auth", "get_item", key_head + "}"},
      {"garbage after the key", "get_item", key_head + "x}}"},
      {"control character after the key", "get_item", key_head + "\x01"},
      {"payload of the wrong kind", "get_item", key_head + R"(},"payload":{"a":1}})"},
      {"number overflow after the key", "get_item", key_head + R"(},"payload":1e999})"},
      {"body ends after a credential", "get_item", credential_head},
      {"key in the path of an upload", "upload_file/" + key + "/00", "content"},
  };
  for (const Failing& request : failing) {
    const HttpResponse response = call(request.path, request.body);
    EXPECT_NE(response.status, 200) << request.name << ": " << response.body;
    EXPECT_EQ(leaked(secrets, response.body), "") << request.name << ": " << response.body;
  }

  const HttpResponse changed = call("change_key", with_key({{"newDatabaseKey", new_key}}));
  ASSERT_EQ(changed.status, 200) << changed.body;
  ASSERT_TRUE(server.wait_for_log("Changed the database key of owner"));

  // The command line of every process, while the server runs; the docker client's as recorded.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string command_line = read_file(entry.path() / "cmdline");
    EXPECT_EQ(leaked(secrets, command_line), "") << "in the command line of process " << name;
  }
  for (const auto& launch : stand_in.launches()) {
    for (const std::string& arg : launch.args) {
      EXPECT_EQ(leaked(secrets, arg), "") << "in the docker command line: " << arg;
    }
  }

  // The log (debug lines included) and every other file of the working directory.
  ASSERT_TRUE(server.wait_for_log("Starting plugin docker command"));
  EXPECT_THAT(server.log(), ::testing::HasSubstr("[DEBUG]"));
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(server.workdir())) {
    if (!entry.is_regular_file() || is_database(entry.path())) continue;
    ++files;
    EXPECT_EQ(leaked(secrets, read_file(entry.path())), "") << "in " << entry.path();
  }
  EXPECT_GT(files, 0);
}

TEST(Secrets, NoRequestKeyInACoreDumpOfTheServer) {
#if defined(QUARN_SANITIZED)
  // A sanitized server's shadow memory maps terabytes: its dump would fill the disk.
  GTEST_SKIP() << "not under a sanitizer";
#endif
  ASSERT_GE(sodium_init(), 0);
  ASSERT_EQ(std::system("command -v gcore >/dev/null"), 0) << "gcore (Debian's gdb) is needed";
  const std::string http1_key = random_key();
  const std::string http2_key = random_key();
  Server server = Server::start();
  struct Sent {
    const char* name;
    std::string owner;
    std::string key;
    HttpVersion version;
  };
  const Sent sent[] = {
      {"HTTP/1.1", "5ec1", http1_key, HttpVersion::Http1},
      {"HTTP/2", "5ec2", http2_key, HttpVersion::Http2},
  };
  for (const Sent& request : sent) {
    const HttpResponse created =
        post(server, "/v3/" + request.owner + "/create_item",
             envelope({{"type", "Note"}}, request.key).dump(), request.version);
    ASSERT_EQ(created.status, 200) << request.name << ": " << created.body;
    ASSERT_EQ(created.http_version, request.version == HttpVersion::Http2 ? "2" : "1.1");
  }

  const fs::path core = server.workdir() / "core";
  const std::string command = fmt::format("gcore -o '{}' {} >'{}' 2>&1", core.string(),
                                          server.pid(), (server.workdir() / "gcore.log").string());
  ASSERT_EQ(std::system(command.c_str()), 0) << read_file(server.workdir() / "gcore.log");
  const fs::path dump = core.string() + "." + std::to_string(server.pid());
  const std::string image = read_file(dump);
  fs::remove(dump);
  ASSERT_GT(image.size(), 1u << 20);
  for (const Sent& request : sent) {
    // Halves too: what a parser's scratch buffer keeps of a text it was overwriting.
    Secret secret = database_key(request.name, request.key);
    secret.forms.push_back(request.key.substr(0, 32));
    secret.forms.push_back(request.key.substr(32));
    EXPECT_EQ(leaked({secret}, image), "")
        << "the key sent over " << request.name << " is in the server's memory";
  }
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace quarn::test
