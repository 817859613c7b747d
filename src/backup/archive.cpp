#include "backup/archive.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "backup/manifest.hpp"
#include "backup/sha256.hpp"
#include "backup/tar.hpp"
#include "change_cursor.hpp"
#include "error.hpp"
#include "file_store/posix_file.hpp"
#include "hex.hpp"
#include "version.hpp"

namespace quarn::backup {

namespace {

using file_store::detail::FileDescriptor;

struct Member {
  std::string name;
  std::filesystem::path path;
  std::uint64_t size = 0;
};

// The digest texts the owner's File items name: each stored file once.
std::vector<std::string> file_digests(sql::Transaction& tx) {
  auto statement = tx.prepare(
      "SELECT DISTINCT strings.value FROM items JOIN strings ON strings.item = items.rowid "
      "WHERE items.type = 'File' AND strings.name = 'sha256' ORDER BY strings.value;");
  std::vector<std::string> digests;
  while (statement.step()) digests.push_back(statement.column_text(0));
  return digests;
}

// The feed's cursor of the last change the transaction sees.
std::string last_change(sql::Transaction& tx) {
  auto statement = tx.prepare(
      "SELECT dateServerModified, rowid FROM items "
      "ORDER BY dateServerModified DESC, rowid DESC LIMIT 1;");
  ChangeCursor cursor = ChangeCursor::beginning();
  if (statement.step()) cursor = {statement.column_int64(0), statement.column_int64(1)};
  return encode_cursor(cursor);
}

// The stored files among the digests: a File item whose file was never uploaded names none.
std::vector<Member> stored_files(std::string_view owner, const std::vector<std::string>& digests,
                                 const std::filesystem::path& root) {
  std::vector<Member> members;
  for (const std::string& digest : digests) {
    std::string name = std::string(kFilesPrefix) + digest;
    // A digest text is the client's: only one that is safe as a file name names a file.
    if (!is_member_name(name)) continue;
    std::filesystem::path path = file_store::final_path(owner, digest, root);
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    members.push_back(
        Member{std::move(name), std::move(path), static_cast<std::uint64_t>(status.st_size)});
  }
  return members;
}

std::string utc_now() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", now);
}

}  // namespace

struct Archive::State {
  std::optional<Snapshot> snapshot;
  std::vector<Member> members;  // the database first
  Manifest manifest;
  std::int64_t mtime = 0;
  std::uint64_t size = 0;
  std::uint64_t produced = 0;
  bool failed = false;

  // Where read() stands: the member it is in (members.size(): the manifest, then the end) and
  // the bytes of framing (a header, padding, the manifest) still to hand out.
  bool started = false;
  std::size_t member = 0;
  std::string framing;
  std::size_t framing_at = 0;
  FileDescriptor file;
  std::uint64_t content_left = 0;
  std::uint64_t content_at = 0;
  Sha256 digest;
  bool finished = false;

  void frame(std::string_view bytes) { framing.append(bytes); }
  void frame_header(std::string_view name, std::uint64_t length) {
    const auto block = tar::header(name, length, mtime);
    frame(std::string_view(block.data(), block.size()));
  }
  void frame_padding(std::uint64_t length) { framing.append(tar::padding(length), '\0'); }

  // Moves on to the next member once the current one is handed out.
  void advance() {
    if (member < members.size()) {
      const Member& next = members[member];
      const int fd = ::open(next.path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) file_store::detail::throw_read_failure(file_store::detail::os_error_text(errno));
      file = FileDescriptor(fd);
      frame_header(next.name, next.size);
      content_left = next.size;
      content_at = 0;
      return;
    }
    const std::string text = manifest.to_text();
    frame_header(kManifestName, text.size());
    frame(text);
    frame_padding(text.size());
    framing.append(tar::kEndLength, '\0');
    finished = true;
  }

  // The member whose content just ended: its digest into the manifest, its padding framed.
  void close_member() {
    const Member& done = members[member];
    manifest.members.push_back({done.name, digest.hex_digest(), done.size});
    file.reset();
    frame_padding(done.size);
    ++member;
  }
};

Archive Archive::begin(sql::Transaction& tx, std::string_view owner, const PageKey& page_key,
                       const Roots& roots) {
  auto state = std::make_unique<State>();
  Decoded<Json> version = json::parse_strict(get_project_version());
  state->manifest.server = version ? std::move(*version) : Json(get_project_version());
  state->manifest.time = utc_now();
  state->manifest.cursor = last_change(tx);
  const std::vector<std::string> digests = file_digests(tx);
  state->snapshot.emplace(Snapshot::begin(tx.connection(), page_key, roots.snapshots));
  state->mtime = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();

  state->members.push_back(
      Member{std::string(kDatabaseName), state->snapshot->path(), state->snapshot->size()});
  for (Member& file : stored_files(owner, digests, roots.files)) {
    state->members.push_back(std::move(file));
  }

  // The manifest's length, from a copy whose digests are stand-ins of the same length.
  Manifest sized = state->manifest;
  std::uint64_t size = 0;
  for (const Member& member : state->members) {
    sized.members.push_back({member.name, std::string(64, '0'), member.size});
    size += tar::span(member.size);
  }
  state->size = size + tar::span(sized.to_text().size()) + tar::kEndLength;
  return Archive(std::move(state));
}

Archive::Archive(std::unique_ptr<State> state) : state_(std::move(state)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive::~Archive() = default;

std::uint64_t Archive::size() const {
  return state_->size;
}

std::uint64_t Archive::remaining() const {
  return state_->size - state_->produced;
}

std::size_t Archive::read(std::uint8_t* out, std::size_t capacity) {
  State& s = *state_;
  if (s.failed) return 0;
  std::size_t filled = 0;
  try {
    if (!s.started) {
      // The first read, off the owner's transaction: the snapshot's bytes are copied now.
      s.snapshot->complete();
      s.advance();
      s.started = true;
    }
    while (filled < capacity) {
      if (s.framing_at < s.framing.size()) {
        const std::size_t take = std::min(capacity - filled, s.framing.size() - s.framing_at);
        std::memcpy(out + filled, s.framing.data() + s.framing_at, take);
        s.framing_at += take;
        filled += take;
        continue;
      }
      s.framing.clear();
      s.framing_at = 0;
      if (s.finished) break;
      if (s.content_left > 0) {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(capacity - filled, s.content_left));
        file_store::detail::read_exactly_at(s.file.get(), out + filled, take, s.content_at);
        s.digest.update(std::string_view(reinterpret_cast<const char*>(out + filled), take));
        s.content_at += take;
        s.content_left -= take;
        filled += take;
        continue;
      }
      s.close_member();
      s.advance();
    }
  } catch (...) {
    s.failed = true;
    throw;
  }
  s.produced += filled;
  return filled;
}

}  // namespace quarn::backup
