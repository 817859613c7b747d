// KeyFailures: the (owner, key fingerprint) pairs whose key was just found not to open the
// owner's database, so that the same wrong key is refused for a while without deriving again.
//
// A key derivation costs about 0.4 s of CPU on purpose, so that guessing keys is slow; a client
// that sends one wrong key again and again would make the server pay that every time. A pair
// whose request failed with wrong_database_key (the engine read the file with the derived page
// key and could not decrypt it) is remembered with that failure for `hold`; a request of the
// pair meanwhile is refused at once with the same failure, the same answer the derivation would
// have ended in. Requests of another form meet the file at another statement, whose failure
// reads otherwise (a read of the schema names its query): a failure is remembered for the form
// of the request that met it, and refuses only requests of that form. Only a new database file
// under that key could make the pair's key open it (a key change, a restore): forget() lets every
// pair of the owner go when its file is replaced. Any other failure (a full disk, no descriptor
// left) says nothing of the key and is never remembered here.
//
// Bounds: at most `capacity` pairs, the oldest let go first when another fails. Pairs are filed
// under their owner, and a fingerprint is compared in constant time among its owner's, as in
// WarmConnections.
//
// Thread-safety: every member function may be called from any thread; one mutex guards the
// state.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "database/warm_connections.hpp"
#include "error.hpp"
#include "mutex.hpp"

namespace quarn::database {

class KeyFailures {
 public:
  using Clock = std::chrono::steady_clock;

  KeyFailures(std::chrono::milliseconds hold, std::size_t capacity);

  // A request's form, as the caller tells its requests apart by where they meet the file.
  using Form = unsigned;

  // The pair's key did not open the owner's database: `failure` is what its request, of `form`,
  // met.
  void failed(const std::string& owner, const Fingerprint& fingerprint, Form form,
              const Error& failure, Clock::time_point now = Clock::now()) QUARN_EXCLUDES(lock_);
  // The failure to refuse a request of the pair and `form` with, while it is remembered.
  std::optional<Error> refusal(const std::string& owner, const Fingerprint& fingerprint, Form form,
                               Clock::time_point now = Clock::now()) QUARN_EXCLUDES(lock_);
  // The owner's database file was replaced: none of its pairs is known to fail any more.
  void forget(const std::string& owner) QUARN_EXCLUDES(lock_);

 private:
  struct Failure {
    Fingerprint fingerprint;
    Form form;
    Clock::time_point until;
    Error failure;
  };
  using Failures = std::multimap<std::string, Failure>;

  // Lets go of the pairs whose time has passed.
  void expire(Clock::time_point now) QUARN_REQUIRES(lock_);
  Failures::iterator find(const std::string& owner, const Fingerprint& fingerprint, Form form)
      QUARN_REQUIRES(lock_);

  const std::chrono::milliseconds hold_;
  const std::size_t capacity_;
  Mutex lock_;
  Failures failures_ QUARN_GUARDED_BY(lock_);
  // Every pair of failures_, the oldest first; with one hold for all, also the first to expire.
  std::deque<Failures::iterator> order_ QUARN_GUARDED_BY(lock_);
};

}  // namespace quarn::database
