/*
 * Files each failure in a multimap by owner and keeps a deque of iterators into it by age, the two
 * changed together under one mutex. Recording and looking up both drop expired entries first, so a
 * search meets live ones only. The deque can hold iterators because a multimap's stay valid while
 * other entries come and go.
 */
#include "database/key_failures.hpp"

#include <sodium.h>

#include <algorithm>

namespace quarn::database {

KeyFailures::KeyFailures(std::chrono::milliseconds hold, std::size_t capacity)
    : hold_(hold), capacity_(capacity) {}

void KeyFailures::expire(Clock::time_point now) {
  while (!order_.empty() && order_.front()->second.until <= now) {
    // The map entry goes first, as the deque's front is the iterator that finds it.
    failures_.erase(order_.front());
    order_.pop_front();
  }
}

KeyFailures::Failures::iterator KeyFailures::find(const std::string& owner,
                                                  const Fingerprint& fingerprint, Form form) {
  auto [first, last] = failures_.equal_range(owner);
  for (auto it = first; it != last; ++it) {
    if (it->second.form == form &&
        sodium_memcmp(it->second.fingerprint.data(), fingerprint.data(), fingerprint.size()) == 0) {
      return it;
    }
  }
  return failures_.end();
}

void KeyFailures::failed(const std::string& owner, const Fingerprint& fingerprint, Form form,
                         const Error& failure, Clock::time_point now) {
  // Zero capacity remembers nothing; past this line, the eviction below would take the front of an
  // empty deque.
  if (capacity_ == 0) return;
  MutexLock guard(lock_);
  expire(now);
  // Requests queued behind one derivation of the pair fail one after the other: the first one
  // counts.
  if (find(owner, fingerprint, form) != failures_.end()) return;
  if (order_.size() >= capacity_) {
    failures_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(failures_.emplace(owner, Failure{fingerprint, form, now + hold_, failure}));
}

std::optional<Error> KeyFailures::refusal(const std::string& owner, const Fingerprint& fingerprint,
                                          Form form, Clock::time_point now) {
  MutexLock guard(lock_);
  expire(now);
  auto found = find(owner, fingerprint, form);
  if (found == failures_.end()) return std::nullopt;
  return found->second.failure;
}

void KeyFailures::forget(const std::string& owner) {
  MutexLock guard(lock_);
  // The deque is cleared first: its test reads the owner through iterators that the map's erase
  // would invalidate.
  std::erase_if(order_, [&](Failures::iterator it) { return it->first == owner; });
  failures_.erase(owner);
}

}  // namespace quarn::database
