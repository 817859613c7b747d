// The access log's writer: a request's line (line.hpp) goes into a buffer in memory, and a thread
// of the writer's own writes the buffer out, so that no request waits for the file.
//
// Bounds: at most 8 MiB of lines wait in memory. A line that finds the buffer full is dropped
// and counted; once the writer has caught up it warns how many it dropped.
//
// Durability: lines are written with write(2) and never synced; what is still in memory when the
// process is killed (the last moments' lines) is lost. flush() waits until what came before it
// is written.
//
// Reopening: reopen() makes the thread open the file again by its name before its next write,
// so that after the file was moved away (log rotation) the lines go to a new file of that name.
// A file that cannot be opened again is warned about, and the old one kept. Standard output is
// never reopened.
//
// Thread-safety: record(), reopen() and flush() may be called from any thread. The process's
// writer is installed once at start-up, before any request, and lives until the process ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "access_log/line.hpp"
#include "mutex.hpp"

namespace quarn::access_log {

class Writer {
 public:
  // "-": standard output. Otherwise the file, opened for appending and created when missing
  // (with the process's umask: 0600 in the server). Throws std::system_error when it cannot
  // be opened.
  Writer(std::string target, Format format);
  // Writes what is buffered, then stops the thread and closes the file.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void record(const Entry& entry) QUARN_EXCLUDES(lock_);
  // False, and nothing done, for standard output.
  bool reopen() QUARN_EXCLUDES(lock_);
  void flush() QUARN_EXCLUDES(lock_);
  const std::string& target() const { return target_; }

 private:
  void run() QUARN_EXCLUDES(lock_);
  void open_again();

  const std::string target_;
  const Format format_;
  int fd_ = -1;  // the thread's, once it runs

  Mutex lock_;
  CondVar wake_;     // the thread: lines came, a reopen or the stop was asked
  CondVar written_;  // flush(): the thread wrote a batch
  std::string pending_ QUARN_GUARDED_BY(lock_);
  std::uint64_t recorded_ QUARN_GUARDED_BY(lock_) = 0;  // lines taken into pending_, ever
  std::uint64_t written_lines_ QUARN_GUARDED_BY(lock_) = 0;
  std::uint64_t dropped_ QUARN_GUARDED_BY(lock_) = 0;  // since the last warning
  bool reopening_ QUARN_GUARDED_BY(lock_) = false;
  bool stopping_ QUARN_GUARDED_BY(lock_) = false;
  std::thread thread_;
};

// The process's writer, or null when the access log is off.
Writer* installed();
// Installs `writer` for the rest of the process; once, at start-up.
void install(std::unique_ptr<Writer> writer);

}  // namespace quarn::access_log
