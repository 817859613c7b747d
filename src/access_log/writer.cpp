/*
 * Moves log lines from the recording threads to a descriptor through one writing thread. record()
 * appends to pending_ under lock_; run() swaps that buffer out and writes it with the lock
 * released, so a slow file holds up only the writing thread. The counts recorded_ and
 * written_lines_ tell flush() when its lines have been dealt with. Once the thread runs, fd_
 * belongs to it alone until the destructor has joined it, which is why fd_ has no lock.
 */
#include "access_log/writer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "log.hpp"

namespace quarn::access_log {

namespace {

constexpr std::size_t kMaxPending = 8 * 1024 * 1024;

spdlog::logger& logger() {
  return log::of<"quarn::access_log">();
}

int open_for_append(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// Writes all of `bytes`; false, with errno set, when the file refuses them.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // May take only part of the bytes; the loop goes on with the rest.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

Writer* process_writer = nullptr;

}  // namespace

Writer::Writer(std::string target, Format format) : target_(std::move(target)), format_(format) {
  if (target_ == "-") {
    fd_ = STDOUT_FILENO;
  } else {
    fd_ = open_for_append(target_);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), target_);
  }
  // Started last, when fd_ is set, because the thread uses it without a lock.
  thread_ = std::thread([this] {
    (void)::pthread_setname_np(::pthread_self(), "access-log");
    run();
  });
}

Writer::~Writer() {
  {
    MutexLock guard(lock_);
    stopping_ = true;
  }
  wake_.notify_one();
  // Joined before the close: run() still writes out what is pending after it sees stopping_.
  thread_.join();
  if (fd_ != STDOUT_FILENO) ::close(fd_);
}

void Writer::record(const Entry& entry) {
  // Formatted before the lock is taken, into storage of this thread's that keeps its size.
  thread_local std::string line;
  line.clear();
  append_line(line, entry, format_);
  bool was_empty = false;
  {
    MutexLock guard(lock_);
    // A line goes in whole or not at all, so pending_ holds only complete lines.
    if (pending_.size() + line.size() > kMaxPending) {
      ++dropped_;
      return;
    }
    was_empty = pending_.empty();
    pending_ += line;
    ++recorded_;
  }
  // Only the line that ends the emptiness needs to wake the thread; run() looks at pending_ before
  // each wait, so later lines are found without a signal.
  if (was_empty) wake_.notify_one();
}

bool Writer::reopen() {
  if (target_ == "-") return false;
  {
    MutexLock guard(lock_);
    reopening_ = true;
  }
  wake_.notify_one();
  return true;
}

void Writer::flush() {
  MutexLock guard(lock_);
  // A snapshot, so lines recorded during the wait do not prolong it.
  const std::uint64_t until = recorded_;
  while (written_lines_ < until) written_.wait(lock_);
}

void Writer::open_again() {
  if (fd_ == STDOUT_FILENO) return;
  // Opened before the old descriptor is closed, so that a failure leaves fd_ usable.
  const int fd = open_for_append(target_);
  if (fd < 0) {
    logger().warn("Could not open the access log {} again, writing on to the old file: {}", target_,
                  std::strerror(errno));
    return;
  }
  ::close(fd_);
  fd_ = fd;
}

void Writer::run() {
  // Two buffers, swapped: the one written out keeps its storage for the next time.
  std::string batch;
  MutexLock guard(lock_);
  while (true) {
    while (!stopping_ && !reopening_ && pending_.empty()) wake_.wait(lock_);
    const bool reopen = std::exchange(reopening_, false);
    const bool stop = stopping_;
    batch.swap(pending_);
    // Read under the same lock as the swap, so it counts the lines up to the end of this batch and
    // none after it.
    const std::uint64_t lines = recorded_;
    const std::uint64_t dropped = std::exchange(dropped_, 0);
    lock_.unlock();
    if (reopen) open_again();
    if (!batch.empty() && !write_all(fd_, batch)) {
      logger().warn("Could not write to the access log {}: {}", target_, std::strerror(errno));
    }
    batch.clear();
    if (dropped > 0) {
      logger().warn("The access log fell behind: {} lines were dropped", dropped);
    }
    lock_.lock();
    // Advanced even when the write failed; otherwise flush() would wait forever for lines that are
    // gone.
    written_lines_ = lines;
    written_.notify_all();
    // Uses the value read before the write: a stop asked for meanwhile takes another round, as do
    // lines that came in during the last one.
    if (stop && pending_.empty()) return;
  }
}

Writer* installed() {
  return process_writer;
}

void install(std::unique_ptr<Writer> writer) {
  // Never destroyed: the network threads may record until the very end of the process.
  process_writer = writer.release();
}

}  // namespace quarn::access_log
