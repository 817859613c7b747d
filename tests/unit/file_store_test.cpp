/*
 * Exercises an encrypted file store on a scratch directory and an item database. An upload is
 * opened for a digest, takes plain bytes in pieces, and at finish puts the sealed file in place
 * and records its key and nonce with the items that declare the digest. After the caller's commit,
 * keep makes the file stay; an upload destroyed before that removes it. A download finds key and
 * nonce through the digest, checks the whole file on opening, then hands out the plaintext in
 * pieces. The tests cover the round trip, refusals, clean-up and files altered on disk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "file_store/download.hpp"
#include "file_store/paths.hpp"
#include "file_store/stream_cipher.hpp"
#include "file_store/upload.hpp"
#include "hex.hpp"
#include "item_store_fixture.hpp"
#include "scratch_directory.hpp"
#include "sql/items.hpp"

namespace quarn::file_store {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t size) {
  Bytes bytes(size);
  // An empty vector may have no storage at all, and the buffer may not be null.
  if (size != 0) randombytes_buf(bytes.data(), bytes.size());
  return bytes;
}

std::string sha256_text(const Bytes& content) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, content.data(), content.size());
  return hex::encode(digest, sizeof digest);
}

// Changes the text of a digest but not the bytes it decodes to, which separates comparisons of
// text from comparisons of hash values.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A file that cannot be opened reads as empty, so callers must check the size or content they get.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Calls `piece(offset, size)` over [0, total), the piece sizes taken in turn from `pattern`.
void split(std::size_t total, const std::vector<std::size_t>& pattern,
           const std::function<void(std::size_t, std::size_t)>& piece) {
  std::size_t offset = 0;
  for (std::size_t turn = 0; offset < total; ++turn) {
    // The last piece is cut to what is left. A total of zero makes no call at all, so an empty
    // upload goes from its head straight to finish.
    const std::size_t size = std::min(pattern[turn % pattern.size()], total - offset);
    piece(offset, size);
    offset += size;
  }
}

TEST(StreamCipherTest, PiecewiseMatchesTheOneShotConstructionInBothDirections) {
  const Bytes key = random_bytes(StreamCipher::kKeyBytes);
  const Bytes nonce = random_bytes(StreamCipher::kNonceBytes);
  const std::vector<std::size_t> sizes = {
      0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 4095, 4096, 4097, 65537, 3 * 1024 * 1024 + 7};
  // The last pattern meets a 64-byte block boundary after 1 + 63 bytes, stays on it for 64 more,
  // then leaves it with 65, so both whole and partial blocks are carried between calls.
  const std::vector<std::vector<std::size_t>> splittings = {
      {SIZE_MAX}, {1}, {7}, {64}, {100}, {16384}, {1, 63, 64, 65, 3, 200, 4096}};
  for (const std::size_t size : sizes) {
    const Bytes plain = random_bytes(size);
    Bytes sealed(size + StreamCipher::kTagBytes);
    unsigned long long sealed_size = 0;
    ASSERT_EQ(
        crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealed_size, plain.data(), size,
                                                   nullptr, 0, nullptr, nonce.data(), key.data()),
        0);
    for (const auto& pattern : splittings) {
      if (pattern[0] == 1 && size > 65537) continue;  // byte by byte only where it is quick
      SCOPED_TRACE("size " + std::to_string(size) + ", first piece " + std::to_string(pattern[0]));

      StreamCipher sealer(key.data(), nonce.data());
      Bytes out(size);
      split(size, pattern, [&](std::size_t at, std::size_t n) {
        sealer.encrypt(plain.data() + at, out.data() + at, n);
      });
      const StreamCipher::Tag tag = sealer.finish();
      out.insert(out.end(), tag.begin(), tag.end());
      // The tag was appended to out, so this one comparison covers ciphertext and tag.
      ASSERT_EQ(out, sealed);

      // Opening in place, as a download does.
      StreamCipher opener(key.data(), nonce.data());
      // Only the ciphertext is copied; the tag stays behind in sealed and is read from there by
      // verify.
      Bytes opened(sealed.begin(), sealed.end() - StreamCipher::kTagBytes);
      split(size, pattern, [&](std::size_t at, std::size_t n) {
        opener.decrypt(opened.data() + at, opened.data() + at, n);
      });
      EXPECT_TRUE(opener.verify(sealed.data() + size));
      ASSERT_EQ(opened, plain);
    }
  }
}

TEST(StreamCipherTest, OneAlteredByteFailsVerification) {
  const Bytes key = random_bytes(StreamCipher::kKeyBytes);
  const Bytes nonce = random_bytes(StreamCipher::kNonceBytes);
  const Bytes plain = random_bytes(1000);
  Bytes sealed(plain.size() + StreamCipher::kTagBytes);
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plain.data(), plain.size(),
                                             nullptr, 0, nullptr, nonce.data(), key.data());
  // Authenticates the ciphertext as it stands, without decrypting, then reads the tag that follows
  // it.
  auto verifies = [&](const Bytes& candidate, const Bytes& with_key) {
    StreamCipher checker(with_key.data(), nonce.data());
    checker.authenticate(candidate.data(), plain.size());
    return checker.verify(candidate.data() + plain.size());
  };
  EXPECT_TRUE(verifies(sealed, key));
  // First and last byte of the ciphertext, then first and last byte of the tag.
  for (const std::size_t at :
       {std::size_t{0}, std::size_t{999}, std::size_t{1000}, sealed.size() - 1}) {
    Bytes altered = sealed;
    altered[at] ^= 0x01;
    EXPECT_FALSE(verifies(altered, key)) << "byte " << at;
  }
  Bytes other_key = key;
  other_key[31] ^= 0x80;
  EXPECT_FALSE(verifies(sealed, other_key));
}

// An owner database with File items, and a files root of its own.
class FileStoreTest : public test::ItemStoreTest {
 protected:
  static constexpr const char* kOwner = "0a1b2c3d";

  void SetUp() override {
    ItemStoreTest::SetUp();
    // The root lies one level below the scratch directory, which is why TearDown removes its
    // parent.
    root_ = test::scratch_directory("files") / "files";
    fs::create_directory(root_);
  }
  void TearDown() override {
    fs::remove_all(root_.parent_path());
    ItemStoreTest::TearDown();
  }

  // Inserts an item and the sha256 string by which uploads and downloads find it. Nothing is
  // committed here: a test that rolls back later and still needs the item must commit first.
  std::int64_t declare_file(const std::string& id, const std::string& sha256) {
    const auto rowid = sql::insert_item_base(tx(), id, "File", 0, 0, 0, false);
    sql::insert_string(tx(), rowid, "sha256", sha256);
    return rowid;
  }
  // Should a name occur twice, the later row wins. A missing name is simply absent, so at() on the
  // result throws for it.
  std::map<std::string, std::string> strings_of(std::int64_t rowid) {
    std::map<std::string, std::string> map;
    for (auto& row : sql::get_item_strings(tx(), rowid)) map[row.name] = row.value;
    return map;
  }
  // Every file under the root, whichever directory it is in.
  std::vector<fs::path> files() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      // Directories are left out, so an owner's empty tmp and final directories do not count as
      // leftovers.
      if (!entry.is_directory()) found.push_back(entry.path());
    }
    return found;
  }
  // The digest text is used as given, so an upper-case digest names an upper-case file.
  fs::path stored(const std::string& sha256) const { return root_ / kOwner / "final" / sha256; }

  // A whole upload as the handler flow will run it: head, pieces, finish, commit, keep.
  void upload(const std::string& sha256, const Bytes& content, std::size_t piece = 1000) {
    Upload upload(kOwner, sha256, root_);
    split(content.size(), {piece},
          [&](std::size_t at, std::size_t n) { upload.write(content.data() + at, n); });
    upload.finish(tx());
    // The commit must stand between finish and keep. Finish writes key and nonce inside the
    // transaction, and until keep the Upload still removes its file, so a failed commit leaves
    // neither a file without a key nor a key without a file.
    commit();
    upload.keep();
  }
  Bytes download(const std::string& sha256, std::size_t piece = 777) {
    Download download = Download::open(tx(), kOwner, sha256, root_);
    Bytes content(download.size());
    std::size_t at = 0;
    // A read of zero bytes ends the loop. With 1000 bytes and the default piece, the calls ask for
    // 777, 223 and 0.
    while (const std::size_t n =
               download.read(content.data() + at, std::min(piece, content.size() - at))) {
      at += n;
    }
    EXPECT_EQ(at, content.size());
    EXPECT_EQ(download.remaining(), 0u);
    return content;
  }

  fs::path root_;
};

// Runs `action`; the Error it throws, if any.
std::optional<Error> failure_of(const std::function<void()>& action) {
  // Catches Error alone: another kind of exception passes through and fails the test. The result
  // is a copy, since the caught object does not outlive the handler.
  try {
    action();
  } catch (const Error& error) {
    return error;
  }
  return std::nullopt;
}

TEST_F(FileStoreTest, UploadStoresTheOneShotCiphertextAndDownloadsTheContent) {
  struct Case {
    std::size_t size;
    bool upper_case_digest;
    int items;
  };
  // With pieces of 1000 bytes the first case takes 103 writes, the last of 403 bytes. The second
  // has no content and stores a tag alone. The third names its file in upper case and has two
  // items sharing it.
  const Case cases[] = {{100 * 1024 + 3, false, 1}, {0, false, 1}, {1000, true, 2}};
  // Runs on across the cases because upload commits, so the items of earlier cases are still in
  // the database.
  int next_id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    const Bytes content = random_bytes(c.size);
    const std::string digest =
        c.upper_case_digest ? upper(sha256_text(content)) : sha256_text(content);
    std::vector<std::int64_t> items;
    for (int i = 0; i < c.items; ++i) {
      items.push_back(declare_file("file" + std::to_string(next_id++), digest));
    }
    upload(digest, content);

    const Bytes file = read_file(stored(digest));
    // The file holds the ciphertext and its 16-byte tag, nothing more; key and nonce are in the
    // database, so losing those rows makes the file unreadable.
    ASSERT_EQ(file.size(), c.size + 16);
    const auto properties = strings_of(items[0]);
    const std::string& key = properties.at("key");
    const std::string& nonce = properties.at("nonce");
    EXPECT_EQ(key, hex::encode(hex::decode(key)));  // lower case
    // Two hexadecimal digits a byte: 64 for the 32-byte key, 48 for the 24-byte nonce.
    ASSERT_EQ(key.size(), 64u);
    ASSERT_EQ(nonce.size(), 48u);
    // There is one file for the digest, so its items must all carry the same pair.
    for (const std::int64_t other : items) {
      EXPECT_EQ(strings_of(other).at("key"), key);
      EXPECT_EQ(strings_of(other).at("nonce"), nonce);
    }
    // Decrypting with libsodium directly shows that the stored format is the standard one, not
    // merely one that the store's own download can read back.
    Bytes plain(c.size);
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                  plain.data(), nullptr, nullptr, file.data(), file.size(), nullptr, 0,
                  hex::decode(nonce).data(), hex::decode(key).data()),
              0);
    EXPECT_EQ(plain, content);
    EXPECT_EQ(download(digest), content);

    struct stat status;
    ASSERT_EQ(::stat(stored(digest).c_str(), &status), 0);
    // The mask drops the file type bits and leaves the permissions: the file and its directory are
    // open to their user alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(stored(digest).parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(root_ / kOwner / "tmp"));
  }
  // One file for each case: the two items of the last case did not produce two.
  EXPECT_EQ(files().size(), std::size(cases));
}

TEST_F(FileStoreTest, SecondUploadOfADigestIsRefusedAtTheHead) {
  const Bytes content = random_bytes(300);
  const std::string digest = sha256_text(content);
  const auto item = declare_file("f", digest);
  upload(digest, content);
  const auto before = strings_of(item);

  // The constructor alone must refuse, before a byte of content is written.
  const auto refused = failure_of([&] { Upload again(kOwner, digest, root_); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->msg, "File already exists");
  // Key and nonce must stay as they were, or the file already stored could no longer be decrypted.
  EXPECT_EQ(strings_of(item), before);
  EXPECT_EQ(files().size(), 1u);
}

TEST_F(FileStoreTest, FileThatAppearsDuringTheUploadIsNeitherReplacedNorRemoved) {
  const Bytes content = random_bytes(300);
  const std::string digest = sha256_text(content);
  const auto item = declare_file("f", digest);
  Upload upload(kOwner, digest, root_);
  upload.write(content.data(), content.size());
  // Takes the final name after the head has found it free, so the clash can be met only in finish.
  std::ofstream(stored(digest)) << "theirs";

  const auto refused = failure_of([&] { upload.finish(tx()); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->msg, "File already exists");
  rollback();
  EXPECT_EQ(read_file(stored(digest)), Bytes({'t', 'h', 'e', 'i', 'r', 's'}));
  // The Upload is still alive here, so the failing finish itself has removed the temporary file;
  // it did not wait for the destructor.
  EXPECT_EQ(files(), std::vector<fs::path>{stored(digest)});
  EXPECT_FALSE(strings_of(item).contains("key"));
}

TEST_F(FileStoreTest, FailedFinishLeavesNoFileAndAllowsAnotherUpload) {
  const Bytes content = random_bytes(5000);
  const std::string digest = sha256_text(content);
  struct Case {
    std::string name;
    std::string declared;  // the item's sha256, none when empty
    bool has_key;          // the item already holds a key
    std::string digest;
    std::uint16_t code;
    std::string msg;  // a prefix of the message
  };
  // A digest of 16 bytes is valid hexadecimal, so it passes the head and fails when compared with
  // the calculated hash. In the upper-case row the hash matches, but items are looked up by the
  // text of the digest, hence 404. The last row fixes just the prefix, as the database's own
  // message follows it.
  const Case cases[] = {
      {"mismatch", digest, false, sha256_text(random_bytes(10)), 400,
       "Expected file sha256 hash differs from calculated " + digest},
      {"digest of 16 bytes", digest.substr(0, 32), false, digest.substr(0, 32), 400,
       "Expected file sha256 hash differs from calculated " + digest},
      {"no item", "", false, digest, 404, "Item with sha256 " + digest + " not found in database"},
      {"lower-case item, upper-case upload", digest, false, upper(digest), 404,
       "Item with sha256 " + upper(digest) + " not found in database"},
      {"item holds a key already", digest, true, digest, 500, "Database access error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::int64_t> item;
    if (!c.declared.empty()) item = declare_file("f-" + c.name, c.declared);
    if (c.has_key) sql::insert_string(tx(), *item, "key", "00");
    // Committed before the upload, so that the rollback below undoes what finish wrote and leaves
    // the item with its earlier strings.
    commit();

    const auto failed = failure_of([&] {
      Upload upload(kOwner, c.digest, root_);
      split(content.size(), {1024},
            [&](std::size_t at, std::size_t n) { upload.write(content.data() + at, n); });
      upload.finish(tx());
    });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, c.code);
    // Compares as many characters as the expected text has, which makes it a prefix.
    EXPECT_EQ(failed->msg.substr(0, c.msg.size()), c.msg);
    rollback();
    // The exception has already destroyed the Upload inside the lambda, and its file must have
    // gone with it.
    EXPECT_TRUE(files().empty());
    if (item) {
      // After the rollback a key may be present only where the case itself had put one.
      EXPECT_EQ(strings_of(*item).contains("key"), c.has_key);
    }

    // Cleared up for the next case: the same digest can be uploaded again.
    if (item) tx().prepare("DELETE FROM strings WHERE item = ?;").bind(*item).execute();
    tx().prepare("DELETE FROM strings WHERE name = 'sha256';").bind().execute();
    commit();
  }
  declare_file("last", digest);
  upload(digest, content);
  EXPECT_EQ(download(digest), content);
}

TEST_F(FileStoreTest, HeadRefusesBadDigestsAndOwnersBeforeTouchingTheDisk) {
  const std::string digest = sha256_text({});
  struct Case {
    std::string owner;
    std::string digest;
    std::uint16_t code;
    std::string msg;
  };
  // The digest must decode as hexadecimal, so a path like ../x is refused for its first character.
  // Owner texts that are empty, a dot name, or hold a slash or a zero byte are refused because the
  // owner becomes a directory name. The explicit length 3 keeps the zero byte, where a plain
  // literal would end at "a".
  const Case cases[] = {
      {kOwner, "../x", 500, "Error converting from hex, Invalid character '.' at position 0"},
      {kOwner, "abc", 500, "Error converting from hex, Odd number of digits"},
      {"", digest, 400, "Owner text cannot name a files directory"},
      {".", digest, 400, "Owner text cannot name a files directory"},
      {"..", digest, 400, "Owner text cannot name a files directory"},
      {"a/b", digest, 400, "Owner text cannot name a files directory"},
      {"/", digest, 400, "Owner text cannot name a files directory"},
      {std::string("a\0b", 3), digest, 400, "Owner text cannot name a files directory"},
  };
  declare_file("f", digest);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner + " " + c.digest);
    for (const bool is_upload : {true, false}) {
      const auto refused = failure_of([&] {
        if (is_upload) {
          Upload upload(c.owner, c.digest, root_);
        } else {
          Download::open(tx(), c.owner, c.digest, root_);
        }
      });
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, c.code);
      EXPECT_EQ(refused->msg, c.msg);
      // Not even the owner's directory may have been made.
      EXPECT_TRUE(fs::is_empty(root_));
    }
  }
}

TEST_F(FileStoreTest, UploadGoneBeforeKeepLeavesNothing) {
  const Bytes content = random_bytes(70000);
  const std::string digest = sha256_text(content);
  const auto item = declare_file("f", digest);
  // Keeps the item through the rollback further down, so that the final upload still finds it.
  commit();
  {  // the client went away in the middle of the body
    Upload upload(kOwner, digest, root_);
    upload.write(content.data(), 30000);
    // The one file is the temporary one: content goes to disk while it arrives.
    EXPECT_EQ(files().size(), 1u);
    EXPECT_EQ(upload.received(), 30000u);
  }
  EXPECT_TRUE(files().empty());
  {  // finished, then the commit failed
    Upload upload(kOwner, digest, root_);
    upload.write(content.data(), content.size());
    upload.finish(tx());
    // The file already has its final name although its key is not committed. Leaving the scope
    // without keep must remove it from there, and the rollback then drops the key and nonce.
    EXPECT_EQ(files(), std::vector<fs::path>{stored(digest)});
  }
  rollback();
  EXPECT_TRUE(files().empty());
  EXPECT_FALSE(strings_of(item).contains("key"));
  upload(digest, content);
  EXPECT_EQ(download(digest), content);
}

TEST_F(FileStoreTest, StartUpRemovesOnlyUnfinishedUploads) {
  const Bytes content = random_bytes(10);
  const std::string digest = sha256_text(content);
  declare_file("f", digest);
  upload(digest, content);
  for (const char* owner : {kOwner, "ffff"}) {
    // Each owner gets two entries in tmp, a directory and a file, which makes the 4 counted below
    // for two owners. A finished file lies beside them under final and must survive.
    fs::create_directories(root_ / owner / "tmp" / "dir");
    std::ofstream(root_ / owner / "tmp" / "left") << "x";
  }
  EXPECT_EQ(remove_unfinished_uploads(root_), 4u);
  EXPECT_EQ(files(), std::vector<fs::path>{stored(digest)});
  EXPECT_EQ(remove_unfinished_uploads(root_), 0u);
  // A root that does not exist counts as nothing to remove, not as a failure.
  EXPECT_EQ(remove_unfinished_uploads(root_ / "missing"), 0u);
}

TEST_F(FileStoreTest, DownloadFailuresInTheirOrder) {
  const Bytes content = random_bytes(2000);
  const std::string digest = sha256_text(content);
  const std::string unknown = sha256_text(random_bytes(1));
  struct Case {
    std::string name;
    // Damages the stored state after a good upload; left empty when the unknown digest is enough
    // to cause the failure.
    std::function<void(std::int64_t item)> spoil;
    std::string digest;
    std::uint16_t code;
    std::string msg;
  };
  // Replaces a string of the item; an empty value deletes it without a successor.
  auto set = [this](std::int64_t item, const char* name, std::string value) {
    sql::delete_string(tx(), item, name);
    if (!value.empty()) sql::insert_string(tx(), item, name, value);
  };
  // Flips one bit in place, so the file keeps its size and just the tag check can notice.
  auto alter_file = [this, digest](std::uint64_t at) {
    const int fd = ::open(stored(digest).c_str(), O_RDWR);
    std::uint8_t byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(at)), 1);
    byte ^= 0x04;
    ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(at)), 1);
    ::close(fd);
  };
  const std::string cipher = "Error in symmetric encryption cypher, aead::Error";
  const std::string hash = "Item with required hash " + digest;
  // The file is opened before the item is looked up: an unknown digest with no file reports the
  // read failure, and gives 404 only once a file of that name exists. Offset 2015 is the last tag
  // byte, 2000 + 16 - 1, and a cut to 10 bytes leaves less than a tag. 62 digits make a key of 31
  // bytes and 50 a nonce of 25, while the other key has the right length and fails at the tag.
  const Case cases[] = {
      {"missing file",
       {},
       unknown,
       500,
       "Failed to read data from target file, No such file or directory"},
      {"directory", [&](auto) { fs::create_directory(stored(unknown)); }, unknown, 500,
       "Failed to read data from target file, Is a directory"},
      {"no item", [&](auto) { fs::copy_file(stored(digest), stored(unknown)); }, unknown, 404,
       "Item with sha256=" + unknown + " not found"},
      {"altered ciphertext", [&](auto) { alter_file(1000); }, digest, 500, cipher},
      {"altered tag", [&](auto) { alter_file(2015); }, digest, 500, cipher},
      {"cut short", [&](auto) { fs::resize_file(stored(digest), 10); }, digest, 500, cipher},
      {"no key", [&](auto item) { set(item, "key", ""); }, digest, 500,
       hash + " found, but it does not have a 'key' property"},
      {"no nonce", [&](auto item) { set(item, "nonce", ""); }, digest, 500,
       hash + " found, but it does not have a 'nonce' property"},
      {"key not hexadecimal", [&](auto item) { set(item, "key", "xy"); }, digest, 500,
       "Error converting from hex, Invalid character 'x' at position 0"},
      {"short key", [&](auto item) { set(item, "key", std::string(62, 'a')); }, digest, 500,
       hash + " has a 'key' property of 31 bytes, 32 expected"},
      {"long nonce", [&](auto item) { set(item, "nonce", std::string(50, 'a')); }, digest, 500,
       hash + " has a 'nonce' property of 25 bytes, 24 expected"},
      {"other key", [&](auto item) { set(item, "key", std::string(64, 'a')); }, digest, 500,
       cipher},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto item = declare_file("f", digest);
    upload(digest, content);
    if (c.spoil) c.spoil(item);

    // Opening alone must fail, before any content is asked for; the tag over the whole file is
    // therefore checked in open.
    const auto failed = failure_of([&] { Download::open(tx(), kOwner, c.digest, root_); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, c.code);
    EXPECT_EQ(failed->msg, c.msg);

    rollback();
    // The rollback drops the changed strings, but upload had committed the item, so it is deleted
    // by hand. Its strings go first, as they are found through the item's row.
    tx().connection().execute_batch(
        "DELETE FROM strings WHERE item IN (SELECT rowid FROM items WHERE id = 'f');"
        "DELETE FROM items WHERE id = 'f';");
    commit();
    // Without this the next upload of the same digest would be refused with 409.
    fs::remove_all(root_ / kOwner);
  }
}

TEST_F(FileStoreTest, FileAlteredAfterItsCheckIsNeverCompleted) {
  const Bytes content = random_bytes(3000);
  const std::string digest = sha256_text(content);
  declare_file("f", digest);
  upload(digest, content);
  Download download = Download::open(tx(), kOwner, digest, root_);
  Bytes out(content.size());
  // Opening has verified the whole file, and a first part has already been handed out.
  ASSERT_EQ(download.read(out.data(), 1000), 1000u);

  const int fd = ::open(stored(digest).c_str(), O_RDWR);
  std::uint8_t byte = 0;
  // Byte 2500 lies in the part not yet read, so the check made on opening cannot have seen the
  // change.
  ASSERT_EQ(::pread(fd, &byte, 1, 2500), 1);
  byte ^= 0x01;
  ASSERT_EQ(::pwrite(fd, &byte, 1, 2500), 1);
  ::close(fd);

  // Asks for all that is left, bytes 1000 to 2999, so this read reaches the end of the file, where
  // the change must come to light.
  const auto failed = failure_of([&] { download.read(out.data() + 1000, 2000); });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->msg, "Error in symmetric encryption cypher, aead::Error");
  // The buffer started as zeros and the content is random, so zeros here mean that the failed read
  // left no plaintext with the caller.
  EXPECT_TRUE(std::all_of(out.begin() + 1000, out.end(), [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace quarn::file_store
