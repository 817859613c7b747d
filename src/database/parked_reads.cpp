#include "database/parked_reads.hpp"

#include <algorithm>
#include <utility>

#include "error.hpp"
#include "log.hpp"

namespace quarn::database {

namespace {

spdlog::logger& logger() {
  return log::of<"quarn::http_endpoints">();
}

}  // namespace

struct ParkedRead::State {
  enum class Phase {
    pending,  // parked by its operation, its request not yet reported
    parked,   // between two pieces
    reading,  // a piece under way on the pool
    ended,
  };

  State(ParkedReads& reads, std::string owner, Step step)
      : reads(&reads), owner(std::move(owner)), step(std::move(step)) {}

  // Ends the read: what it held, handed to the caller to destroy and run outside the lock.
  struct Taken {
    Step step;
    ParkedReads::End end;
  };
  Taken take() QUARN_REQUIRES(lock) {
    phase = Phase::ended;
    return Taken{std::move(step), std::move(end)};
  }

  ParkedReads* const reads;  // not used once ended: the reads may be gone then
  const std::string owner;
  Mutex lock;
  Phase phase QUARN_GUARDED_BY(lock) = Phase::pending;
  bool end_wanted QUARN_GUARDED_BY(lock) = false;  // dropped or cut off while pending or reading
  bool complete QUARN_GUARDED_BY(lock) = false;    // ended after its last piece
  // Taken under the lock, but run outside it: while a piece is read (reading), nothing else
  // touches the step, and it is taken only in the other phases.
  Step step;
  ParkedReads::End end QUARN_GUARDED_BY(lock);
};

namespace {

using State = ParkedRead::State;

// Runs what ends a read, outside its lock: the step goes first, since it reads in the
// transaction that the end ends.
void run_end(State::Taken&& taken, std::exception_ptr failure) {
  taken.step = nullptr;
  if (taken.end) taken.end(std::move(failure));
}

}  // namespace

ParkedRead::~ParkedRead() {
  State& state = *state_;
  MutexLock guard(state.lock);
  switch (state.phase) {
    case State::Phase::pending:
    case State::Phase::reading:
      state.end_wanted = true;
      return;
    case State::Phase::parked:
      state.reads->post_([state = state_, taken = state.take()]() mutable {
        run_end(std::move(taken), nullptr);
        state->reads->forget(*state);
      });
      return;
    case State::Phase::ended:
      return;
  }
}

void ParkedRead::next(Ready ready) {
  State& state = *state_;
  bool parked = false;
  bool complete = false;
  {
    MutexLock guard(state.lock);
    // Otherwise ended: complete, or cut off. No piece is asked for while pending or reading.
    parked = state.phase == State::Phase::parked;
    if (parked) state.phase = State::Phase::reading;
    complete = state.complete;
  }
  if (!parked) return complete ? ready(std::string()) : ready(std::nullopt);
  state.reads->post_([state = state_, ready = std::move(ready)]() mutable {
    std::string piece;
    std::exception_ptr failure;
    bool complete = false;
    try {
      complete = state->step(piece);
    } catch (const Error& error) {
      logger().warn("An answer read in pieces was cut off: {}", error.msg);
      failure = std::current_exception();
    } catch (...) {
      logger().warn("An answer read in pieces was cut off");
      failure = std::current_exception();
    }
    std::optional<State::Taken> taken;
    {
      MutexLock guard(state->lock);
      if (failure || complete || state->end_wanted) {
        state->complete = complete && !failure;
        taken = state->take();
      } else {
        state->phase = State::Phase::parked;
      }
    }
    ParkedReads* reads = state->reads;
    if (taken) {
      run_end(std::move(*taken), failure);
      reads->forget(*state);
    }
    if (failure) return ready(std::nullopt);
    ready(std::move(piece));
  });
}

ParkedReads::ParkedReads(std::size_t max, Post post) : max_(max), post_(std::move(post)) {}

ParkedReads::~ParkedReads() {
  cut_all();
}

std::shared_ptr<ParkedRead> ParkedReads::park(const std::string& owner, ParkedRead::Step step) {
  auto state = std::make_shared<State>(*this, owner, std::move(step));
  {
    MutexLock guard(lock_);
    if (parked_.size() >= max_) return nullptr;
    parked_.push_back(state);
  }
  return std::make_shared<ParkedRead>(std::move(state));
}

void ParkedReads::reported(ParkedRead& read, End end) {
  State& state = *read.state_;
  std::optional<State::Taken> taken;
  {
    MutexLock guard(state.lock);
    state.end = std::move(end);
    if (state.end_wanted) {
      taken = state.take();
    } else {
      state.phase = State::Phase::parked;
    }
  }
  if (!taken) return;
  run_end(std::move(*taken), nullptr);
  forget(state);
}

void ParkedReads::abandon(ParkedRead& read) {
  State& state = *read.state_;
  std::optional<State::Taken> taken;
  {
    MutexLock guard(state.lock);
    taken = state.take();
  }
  taken->step = nullptr;
  forget(state);
}

void ParkedReads::cut(const std::string& owner) {
  std::vector<std::shared_ptr<State>> of_owner;
  {
    MutexLock guard(lock_);
    for (const std::shared_ptr<State>& state : parked_) {
      if (state->owner == owner) of_owner.push_back(state);
    }
  }
  for (std::shared_ptr<State>& state : of_owner) {
    MutexLock guard(state->lock);
    switch (state->phase) {
      case State::Phase::pending:
      case State::Phase::reading:
        state->end_wanted = true;
        break;
      case State::Phase::parked:
        logger().debug("An answer read in pieces was cut off: its owner is to be alone");
        post_([state, taken = state->take()]() mutable {
          run_end(std::move(taken), nullptr);
          state->reads->forget(*state);
        });
        break;
      case State::Phase::ended:
        break;
    }
  }
}

void ParkedReads::cut_all() {
  std::vector<std::shared_ptr<State>> all;
  {
    MutexLock guard(lock_);
    all.swap(parked_);
  }
  // With the pools stopped, a read still reading or ending had its task dropped unrun.
  for (std::shared_ptr<State>& state : all) {
    std::optional<State::Taken> taken;
    {
      MutexLock guard(state->lock);
      if (state->phase != State::Phase::ended) taken = state->take();
    }
    if (taken) run_end(std::move(*taken), nullptr);
  }
}

std::size_t ParkedReads::count() const {
  MutexLock guard(lock_);
  return parked_.size();
}

void ParkedReads::forget(const State& state) {
  MutexLock guard(lock_);
  std::erase_if(parked_,
                [&state](const std::shared_ptr<State>& parked) { return parked.get() == &state; });
}

}  // namespace quarn::database
