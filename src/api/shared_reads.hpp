// The reads of an owner's changes that its waiting requests and streams share.
//
// A commit wakes every waiting request and stream of its owner, and most of them stand at the
// same cursor: those that want a read of the same name (ChangePageAnswer::read_on_name) while it
// is under way join it, so that the owner's database is read once per commit rather than once
// per request. The read runs with the credential of the request that started it; every
// request's own was checked by its first read.
//
// Thread-safety: read() may be called from any number of threads at once; each reader is called
// once, on the thread the read ends on.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/json_request.hpp"
#include "mutex.hpp"

namespace quarn::api {

class SharedReads {
 public:
  // What a read of changes ended with: its failure, or its page (the reader's to copy).
  using Reader = std::move_only_function<void(std::exception_ptr, const ChangePageAnswer*)>;
  // Runs one read for `request` from `next`, and hands its outcome to the reader it is given.
  using ReadOnce = std::function<void(const JsonRequest& request, const NextRead& next, Reader)>;

  explicit SharedReads(ReadOnce read_once) : read_once_(std::move(read_once)) {}

  SharedReads(const SharedReads&) = delete;
  SharedReads& operator=(const SharedReads&) = delete;

  // Reads `next` for `request`, or joins the same read under way.
  void read(const JsonRequest& request, const NextRead& next, Reader reader) QUARN_EXCLUDES(lock_);
  // Once the reads can no longer come back (the pools stopped): drops their readers unrun.
  void drop() QUARN_EXCLUDES(lock_);

 private:
  void finished(const std::string& name, std::exception_ptr failure, const ChangePageAnswer* page)
      QUARN_EXCLUDES(lock_);

  const ReadOnce read_once_;
  Mutex lock_;
  // The reads under way, by owner and read name, each with the readers waiting for it.
  std::unordered_map<std::string, std::vector<Reader>> readers_ QUARN_GUARDED_BY(lock_);
};

}  // namespace quarn::api
