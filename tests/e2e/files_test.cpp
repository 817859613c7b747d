// Stored files over HTTP/1.1 and HTTP/2 against the real server: a File item declares the
// digest, the content is uploaded and downloaded again, the stored bytes are checked by a
// one-shot decryption of our own, and every failure leaves no file behind (temporary files
// included), so that the digest can still be uploaded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/server.hpp"
#include "support/text.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::StartsWith;

const std::string kOwner = "6c1f0a9e3d2b4c5a69788796a5b4c3d2e1f00112233445566778899aabbccdde";
const std::string kOwner2 = "00112233445566778899aabbccddeeff6c1f0a9e3d2b4c5a69788796a5b4c3d2";
const std::string kOtherKey = "0000000000000000000000000000000000000000000000000000000000000002";

const char* name(HttpVersion version) {
  return version == HttpVersion::Http2 ? "h2" : "h1";
}

std::string random_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  return bytes;
}

std::vector<unsigned char> from_hex(const std::string& text) {
  std::vector<unsigned char> bytes(text.size() / 2);
  std::size_t size = 0;
  EXPECT_EQ(
      sodium_hex2bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &size, nullptr),
      0);
  bytes.resize(size);
  return bytes;
}

std::string upload_head(const std::string& owner, const std::string& key, const std::string& digest,
                        std::uint64_t length) {
  return "POST /v3/" + owner + "/upload_file/" + key + "/" + digest +
         " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

class Files : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (sodium_init() < 0) FAIL() << "libsodium";
    server_ = new Server(Server::start({"--non-tls"}));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static HttpResponse call(const std::string& endpoint, const json& payload,
                           HttpVersion version = HttpVersion::Http1,
                           const std::string& owner = kOwner) {
    return post(*server_, "/v3/" + owner + "/" + endpoint, envelope(payload).dump(), version);
  }
  // A File item declaring `digest`; its id.
  static std::string declare(const std::string& digest, const std::string& owner = kOwner) {
    const HttpResponse response =
        call("create_item", {{"type", "File"}, {"sha256", digest}}, HttpVersion::Http1, owner);
    EXPECT_EQ(response.status, 200) << response.body;
    return json::parse(response.body, nullptr, false).get<std::string>();
  }
  static json item(const std::string& id, const std::string& owner = kOwner) {
    const HttpResponse response = call("get_item", id, HttpVersion::Http1, owner);
    EXPECT_EQ(response.status, 200) << response.body;
    return json::parse(response.body, nullptr, false).at(0);
  }
  static HttpResponse upload(const std::string& digest, const std::string& content,
                             HttpVersion version, const std::string& key = kTestKey,
                             const std::string& owner = kOwner) {
    HttpRequest request;
    request.url = server_->base_url() + "/v3/" + owner + "/upload_file/" + key + "/" + digest;
    request.body = content;
    request.headers = {"Content-Type: application/octet-stream"};
    request.version = version;
    return send(request);
  }
  static HttpResponse download(const std::string& digest, HttpVersion version,
                               const std::string& owner = kOwner) {
    return call("get_file", {{"sha256", digest}}, version, owner);
  }

  static fs::path owner_dir(const std::string& owner = kOwner) {
    return server_->workdir() / "data/files" / owner;
  }
  static fs::path stored(const std::string& digest, const std::string& owner = kOwner) {
    return owner_dir(owner) / "final" / digest;
  }
  // Whatever the owner stored so far, apart from the files of earlier tests.
  static std::vector<std::string> new_leftovers(const std::vector<std::string>& before) {
    std::vector<std::string> now = leftovers_now();
    std::vector<std::string> added;
    for (const auto& name : now) {
      if (std::find(before.begin(), before.end(), name) == before.end()) added.push_back(name);
    }
    return added;
  }
  static std::vector<std::string> leftovers_now() {
    std::vector<std::string> names;
    for (const char* sub : {"final", "tmp"}) {
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator(owner_dir() / sub, ignored)) {
        names.push_back(std::string(sub) + "/" + entry.path().filename().string());
      }
    }
    return names;
  }

  static Server* server_;
};
Server* Files::server_ = nullptr;

// The stored file is the one-shot encryption of the content under the item's key and nonce, and
// the download gives the content back; a second upload is refused and changes nothing.
TEST_F(Files, RoundTrip) {
  const std::size_t sizes[] = {0, 1, 64 * 1024 + 7, 3 * 1024 * 1024 + 1, 64 * 1024 * 1024};
  for (HttpVersion version : {HttpVersion::Http1, HttpVersion::Http2}) {
    // An owner per transport: the empty content has one digest.
    const std::string owner = version == HttpVersion::Http1 ? kOwner : kOwner2;
    for (std::size_t size : sizes) {
      SCOPED_TRACE(std::string(name(version)) + " " + std::to_string(size) + " bytes");
      const std::string content = random_bytes(size);
      const std::string digest = sha256(content);
      const std::string id = declare(digest, owner);

      const HttpResponse uploaded = upload(digest, content, version, kTestKey, owner);
      EXPECT_EQ(uploaded.status, 200) << uploaded.body;
      EXPECT_EQ(uploaded.body, "{}");

      const json stored_item = item(id, owner);
      const std::string key = stored_item.value("key", "");
      const std::string nonce = stored_item.value("nonce", "");
      EXPECT_THAT(key, ::testing::MatchesRegex("[0-9a-f]{64}"));
      EXPECT_THAT(nonce, ::testing::MatchesRegex("[0-9a-f]{48}"));
      const std::string file = read_file(stored(digest, owner));
      ASSERT_EQ(file.size(), size + crypto_aead_xchacha20poly1305_ietf_ABYTES);
      std::string plain(size, '\0');
      unsigned long long plain_size = 0;
      ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                    reinterpret_cast<unsigned char*>(plain.data()), &plain_size, nullptr,
                    reinterpret_cast<const unsigned char*>(file.data()), file.size(), nullptr, 0,
                    from_hex(nonce).data(), from_hex(key).data()),
                0);
      EXPECT_TRUE(plain == content);

      const HttpResponse downloaded = download(digest, version, owner);
      EXPECT_EQ(downloaded.status, 200) << downloaded.error;
      EXPECT_EQ(downloaded.headers.at("content-type"), "application/octet-stream");
      EXPECT_EQ(downloaded.body.size(), size);
      EXPECT_TRUE(downloaded.body == content);

      expect_failure(upload(digest, content, version, kTestKey, owner), 409, "File already exists");
      EXPECT_EQ(item(id, owner).value("key", ""), key);
    }
    EXPECT_TRUE(fs::is_empty(owner_dir(owner) / "tmp"));
  }
}

// Upload failures: the answer, and nothing left on disk; the right upload still works after.
TEST_F(Files, FailedUploadsLeaveNoFile) {
  for (HttpVersion version : {HttpVersion::Http1, HttpVersion::Http2}) {
    SCOPED_TRACE(name(version));
    const auto before = leftovers_now();
    const std::string content = random_bytes(200000);
    const std::string digest = sha256(content);
    const std::string other = random_bytes(200000);

    // Nothing declares the digest yet.
    expect_failure(upload(digest, content, version), 404,
                   "Item with sha256 " + digest + " not found in database");
    declare(digest);
    expect_failure(upload(digest, other, version), 400,
                   "Expected file sha256 hash differs from calculated " + sha256(other));
    // An upper-case digest is another text than the item's.
    expect_failure(upload(upper(digest), content, version), 404,
                   "Item with sha256 " + upper(digest) + " not found in database");
    const HttpResponse not_hex = upload("..x", content, version);
    EXPECT_EQ(not_hex.status, 500);
    EXPECT_THAT(not_hex.body, StartsWith("Failure: Error converting from hex, "));
    const HttpResponse wrong_key = upload(digest, content, version, kOtherKey);
    EXPECT_EQ(wrong_key.status, 500);
    EXPECT_THAT(wrong_key.body, StartsWith("Failure: Database access error"));
    EXPECT_EQ(upload(digest, content, version, "not-a-key").status, 400);
    EXPECT_THAT(new_leftovers(before), ::testing::IsEmpty());

    EXPECT_EQ(upload(digest, content, version).status, 200);
    EXPECT_EQ(download(digest, version).body, content);
  }
  // Upper case on both sides matches.
  const std::string content = random_bytes(1000);
  const std::string digest = upper(sha256(content));
  declare(digest);
  EXPECT_EQ(upload(digest, content, HttpVersion::Http1).status, 200);
  EXPECT_TRUE(fs::exists(stored(digest)));
  EXPECT_EQ(download(digest, HttpVersion::Http2).body, content);
}

// The database key of an upload comes in its path, or with "-" there in "Authorization: Bearer";
// a key in the path is used whatever the header says. With "-" and no bearer token the route does
// not take the request, as with an empty key segment.
TEST_F(Files, KeyInThePathOrInTheHead) {
  struct Case {
    const char* name;
    std::string key_segment;
    std::optional<std::string> authorization;
    long status;
    std::string answer;
  };
  const std::string kNotFound = "Endpoint not found";
  const Case cases[] = {
      {"key in the path", kTestKey, std::nullopt, 200, "{}"},
      {"key in the head", "-", "Bearer " + std::string(kTestKey), 200, "{}"},
      {"wrong key in the head", "-", "Bearer " + kOtherKey, 500, "Failure: Database access error"},
      {"neither", "-", std::nullopt, 404, kNotFound},
      {"an empty bearer token", "-", "Bearer ", 404, kNotFound},
      {"another scheme", "-", "Basic " + std::string(kTestKey), 404, kNotFound},
      {"path and head, the path's right", kTestKey, "Bearer " + kOtherKey, 200, "{}"},
      {"path and head, the head's right", kOtherKey, "Bearer " + std::string(kTestKey), 500,
       "Failure: Database access error"},
  };
  for (HttpVersion version : {HttpVersion::Http1, HttpVersion::Http2}) {
    for (const Case& c : cases) {
      // HTTP/2 has no field value that ends in a blank.
      if (version == HttpVersion::Http2 && c.authorization == "Bearer ") continue;
      SCOPED_TRACE(std::string(name(version)) + " " + c.name);
      const std::string content = random_bytes(70000);
      const std::string digest = sha256(content);
      declare(digest);
      HttpRequest request;
      request.url =
          server_->base_url() + "/v3/" + kOwner + "/upload_file/" + c.key_segment + "/" + digest;
      request.body = content;
      request.version = version;
      if (c.authorization) request.headers = {"Authorization: " + *c.authorization};
      const HttpResponse response = send(request);
      EXPECT_EQ(response.status, c.status) << response.body;
      EXPECT_THAT(response.body, StartsWith(c.answer));
      EXPECT_EQ(fs::exists(stored(digest)), c.status == 200);
      if (c.status == 200) EXPECT_EQ(download(digest, version).body, content);
    }
  }
}

// One upload gives every item of the digest the same key and nonce.
TEST_F(Files, ItemsSharingADigestShareTheKey) {
  const std::string content = random_bytes(5000);
  const std::string digest = sha256(content);
  const std::string first = declare(digest);
  const std::string second = declare(digest);
  ASSERT_EQ(upload(digest, content, HttpVersion::Http2).status, 200);
  const json a = item(first);
  const json b = item(second);
  EXPECT_EQ(a.value("key", "a"), b.value("key", "b"));
  EXPECT_EQ(a.value("nonce", "a"), b.value("nonce", "b"));
}

TEST_F(Files, FailedDownloads) {
  const std::string content = random_bytes(300000);
  const std::string digest = sha256(content);
  declare(digest);
  ASSERT_EQ(upload(digest, content, HttpVersion::Http1).status, 200);
  // A stored file that no item declares.
  const std::string undeclared = sha256("undeclared");
  fs::copy_file(stored(digest), stored(undeclared));
  // A stored file with one byte altered deep inside.
  const std::string altered_content = random_bytes(300000);
  const std::string altered = sha256(altered_content);
  declare(altered);
  ASSERT_EQ(upload(altered, altered_content, HttpVersion::Http1).status, 200);
  {
    // The stored byte itself is flipped: a byte written from the content would leave the file
    // as it was whenever it happened to match (one upload in 256).
    std::fstream file(stored(altered), std::ios::binary | std::ios::in | std::ios::out);
    file.seekg(200000);
    const char byte = static_cast<char>(file.get());
    file.seekp(200000);
    file.put(static_cast<char>(byte ^ 0x5a));
  }
  const std::string never_uploaded = sha256("declared, never uploaded");
  declare(never_uploaded);

  struct Case {
    const char* name;
    std::string digest;
    long status;
    std::string message_start;
  };
  const Case cases[] = {
      {"missing file, declared", never_uploaded, 500, "Failed to read data from target file, "},
      {"missing file, undeclared", sha256("nothing"), 500,
       "Failed to read data from target file, "},
      {"file without item", undeclared, 404, "Item with sha256=" + undeclared + " not found"},
      {"altered file", altered, 500, "Error in symmetric encryption cypher, "},
      {"not hexadecimal", "..x", 500, "Error converting from hex, "},
  };
  for (HttpVersion version : {HttpVersion::Http1, HttpVersion::Http2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name(version)) + " " + c.name);
      const HttpResponse response = download(c.digest, version);
      EXPECT_EQ(response.status, c.status);
      EXPECT_THAT(response.body, StartsWith("Failure: " + c.message_start));
    }
  }
  EXPECT_EQ(download(digest, HttpVersion::Http2).body, content);
}

// A crash between the link of an upload and its commit leaves a stored file whose item holds no
// key: nobody can read it, and the next upload of the digest replaces it.
TEST_F(Files, FileLeftBeforeItsCommitIsReplaced) {
  for (HttpVersion version : {HttpVersion::Http1, HttpVersion::Http2}) {
    SCOPED_TRACE(name(version));
    const std::string content = random_bytes(70000);
    const std::string digest = sha256(content);
    const std::string id = declare(digest);
    fs::create_directories(stored(digest).parent_path());
    std::ofstream(stored(digest), std::ios::binary) << random_bytes(content.size() + 16);

    EXPECT_EQ(upload(digest, content, version).status, 200);
    EXPECT_TRUE(item(id).contains("key"));
    EXPECT_EQ(download(digest, version).body, content);
    expect_failure(upload(digest, content, version), 409, "File already exists");
  }
}

// Refusals the head decides come before any body byte is read: the client that sent only the
// head of a 500 MiB upload gets its answer.
TEST_F(Files, RefusedOnTheHead) {
  Server guarded = Server::start({"--non-tls"}, {{"QUARN_OWNER_HASHES", sha256("someone")}});
  const std::string content = random_bytes(100);
  const std::string digest = sha256(content);
  declare(digest);
  ASSERT_EQ(upload(digest, content, HttpVersion::Http1).status, 200);
  struct Case {
    const char* name;
    const Server* server;
    std::string owner, key, digest;
    std::string status_line;
    std::string message;
  };
  const Case cases[] = {
      {"owner not admitted", &guarded, kOwner, kTestKey, digest, "HTTP/1.1 403 ",
       "Failure: Unexpected owner"},
      {"wrong key", server_, kOwner, kOtherKey, digest, "HTTP/1.1 500 ",
       "Failure: Database access error"},
      {"bad key character", server_, kOwner, "not-a-key", digest, "HTTP/1.1 400 ",
       "Failure: Invalid database key character"},
      {"not hexadecimal", server_, kOwner, kTestKey, "..x", "HTTP/1.1 500 ",
       "Failure: Error converting from hex, "},
      {"already stored", server_, kOwner, kTestKey, digest, "HTTP/1.1 409 ",
       "Failure: File already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(c.server->port());
    connection.send(upload_head(c.owner, c.key, c.digest, 524288000));
    const std::string answer = connection.read_all(10);
    EXPECT_THAT(answer, StartsWith(c.status_line));
    EXPECT_NE(answer.find("\r\n\r\n" + c.message), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  }
  // HTTP/2 gets the same answer while its body is still on the way.
  HttpRequest request;
  request.url = guarded.base_url() + "/v3/" + kOwner + "/upload_file/" + kTestKey + "/" + digest;
  request.body = random_bytes(8 * 1024 * 1024);
  request.version = HttpVersion::Http2;
  const HttpResponse refused = send(request);
  expect_failure(refused, 403, "Unexpected owner");
}

// A client that goes away in the middle of its body leaves nothing: the digest uploads again.
TEST_F(Files, ClientGoneMidUploadLeavesNoFile) {
  const auto before = leftovers_now();
  const std::string content = random_bytes(6 * 1024 * 1024);
  const std::string digest = sha256(content);
  declare(digest);
  auto wait_for = [&](std::size_t count) {
    for (int attempt = 0; attempt < 100 && new_leftovers(before).size() != count; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return new_leftovers(before);
  };
  {
    // HTTP/1.1: half the body, then the connection closes.
    RawConnection connection(server_->port());
    connection.send(upload_head(kOwner, kTestKey, digest, content.size()));
    connection.send(content.substr(0, content.size() / 2));
    // Once the temporary file shows, the server is reading the body.
    EXPECT_THAT(wait_for(1), ::testing::SizeIs(1));
  }
  EXPECT_THAT(wait_for(0), ::testing::IsEmpty());

  // HTTP/2: the client resets the stream halfway.
  HttpRequest request;
  request.url = server_->base_url() + "/v3/" + kOwner + "/upload_file/" + kTestKey + "/" + digest;
  request.body = content;
  request.version = HttpVersion::Http2;
  request.abort_after = content.size() / 2;
  EXPECT_EQ(send(request).status, 0);
  EXPECT_THAT(wait_for(0), ::testing::IsEmpty());

  EXPECT_EQ(upload(digest, content, HttpVersion::Http2).status, 200);
}

}  // namespace
}  // namespace quarn::test
