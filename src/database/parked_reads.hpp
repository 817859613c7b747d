// Parked reads: a read request whose answer is too long to hold whole keeps its transaction open
// after its first piece, and the rest of the answer is read piece by piece as its client takes
// it, every piece from the one view of the database that the first one had.
//
// A read parks while its operation runs (RequestContext::park) and is then reported at once,
// with its first piece; from then on its connection stays on loan, its transaction open and the
// request let in among its owner's requests (request_runner.hpp), and no thread is held between
// pieces: each piece is read on the request pool when the answer's body asks for it (next()). It
// ends, its transaction ended and its request let go as a finished request's are (`End`), when:
//   - its last piece has been read, or a piece failed (the answer is cut off);
//   - its ParkedRead is destroyed: the client went, or the body was dropped;
//   - it is cut off (cut()): a key change or a restore of its owner asks to run alone, and a
//     client that takes its answer slowly must not hold that up; or the server stops (cut_all()).
// A read that ends while a piece is being read ends once that piece is read. At most `max` reads
// are parked at once, since each holds an open database: beyond that an operation answers whole,
// as it would without parking.
//
// Thread-safety: every member may be called from any thread; a ParkedRead's next() by one caller
// at a time. Steps and ends run on the request pool (through `post`), outside any lock here; a
// read's step never runs once its end has.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mutex.hpp"

namespace quarn::database {

class ParkedReads;

// A parked read, as the answer's body holds it.
class ParkedRead {
 public:
  // Appends the next piece of the answer to `piece` (about as much as the first one, less only
  // at the end): true once the answer is complete. Runs in the request's transaction; throws
  // what the read failed with.
  using Step = std::move_only_function<bool(std::string& piece)>;
  // The next piece; an empty one once the answer is complete; nothing when the answer is cut off.
  using Ready = std::move_only_function<void(std::optional<std::string>)>;

  struct State;
  explicit ParkedRead(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ParkedRead(const ParkedRead&) = delete;
  ParkedRead& operator=(const ParkedRead&) = delete;
  ~ParkedRead();  // ends the read, unless it has ended

  // Reads the next piece on the request pool and hands it to `ready` there; or within the call,
  // with nothing, when the read has ended (cut off, or its server stopping).
  void next(Ready ready);

 private:
  friend class ParkedReads;
  std::shared_ptr<State> state_;
};

class ParkedReads {
 public:
  // Ends a read: the request's transaction ended and the request let go, with the failure of
  // the piece that failed, or null. Runs once.
  using End = std::move_only_function<void(std::exception_ptr)>;
  using Post = std::function<void(std::move_only_function<void()>)>;

  ParkedReads(std::size_t max, Post post);
  ~ParkedReads();  // cut_all()
  ParkedReads(const ParkedReads&) = delete;
  ParkedReads& operator=(const ParkedReads&) = delete;

  // A read of `owner` parked, not yet reported: nothing when `max` reads are parked already.
  std::shared_ptr<ParkedRead> park(const std::string& owner, ParkedRead::Step step)
      QUARN_EXCLUDES(lock_);
  // The request of a parked read has been reported: from now on `end` ends it.
  void reported(ParkedRead& read, End end);
  // The operation that parked `read` failed: the request ends as any failed request does, and
  // the read with it, unrun.
  void abandon(ParkedRead& read);

  // Cuts off the parked reads of `owner`: each ends now, or once its piece under way is read.
  void cut(const std::string& owner) QUARN_EXCLUDES(lock_);
  // The same for every parked read, ended on the caller's thread: the pools have stopped, and
  // a piece under way has been read. Idempotent.
  void cut_all() QUARN_EXCLUDES(lock_);

  std::size_t count() const QUARN_EXCLUDES(lock_);

 private:
  friend class ParkedRead;
  // A read that ended leaves the count.
  void forget(const ParkedRead::State& state) QUARN_EXCLUDES(lock_);

  const std::size_t max_;
  const Post post_;
  mutable Mutex lock_;
  std::vector<std::shared_ptr<ParkedRead::State>> parked_ QUARN_GUARDED_BY(lock_);
};

}  // namespace quarn::database
