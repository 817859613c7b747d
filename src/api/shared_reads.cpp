/*
 * Collapses simultaneous reads of the same owner and name into one, whose outcome goes to all who
 * joined.
 */
#include "api/shared_reads.hpp"

namespace quarn::api {

void SharedReads::read(const JsonRequest& request, const NextRead& next, Reader reader) {
  std::string name = request.owner + '\n' + next.name;
  {
    MutexLock guard(lock_);
    auto [readers, first] = readers_.try_emplace(name);
    readers->second.push_back(std::move(reader));
    // The lock is released before the read starts, because finished() takes it again and may run
    // within this call.
    if (!first) return;
  }
  read_once_(request, next, [this, name](std::exception_ptr failure, const ChangePageAnswer* page) {
    finished(name, failure, page);
  });
}

void SharedReads::drop() {
  std::unordered_map<std::string, std::vector<Reader>> dropped;
  MutexLock guard(lock_);
  dropped.swap(readers_);
}

// The entry is removed before its readers run unlocked, so a reader may call read() again and
// start a fresh one.
void SharedReads::finished(const std::string& name, std::exception_ptr failure,
                           const ChangePageAnswer* page) {
  std::vector<Reader> readers;
  {
    MutexLock guard(lock_);
    auto found = readers_.find(name);
    if (found == readers_.end()) return;  // dropped
    readers = std::move(found->second);
    readers_.erase(found);
  }
  for (Reader& reader : readers) reader(failure, page);
}

}  // namespace quarn::api
