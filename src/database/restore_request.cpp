#include "database/restore_request.hpp"

#include <optional>
#include <utility>

#include "backup/restore.hpp"
#include "database/owners.hpp"
#include "error.hpp"

namespace quarn::database {

namespace {

// A batch is worth its thread hop; the request holds one while it is written.
constexpr std::size_t kBatchBytes = 1024 * 1024;

}  // namespace

struct RestoreRequest::State {
  std::string owner;
  SecretBuffer key_text;
  std::optional<backup::Restore> restore;  // touched on the pool only, one task at a time
  std::string batch;                       // the session's side between two writes
};

RestoreRequest::RestoreRequest(RequestRunner& runner, std::string owner, SecretBuffer key_text)
    : runner_(runner), state_(std::make_shared<State>()) {
  state_->owner = std::move(owner);
  state_->key_text = std::move(key_text);
}

RestoreRequest::~RestoreRequest() {
  // On the pool, after any task still under way: removing a large staging takes a while, and the
  // restore is the pool's to touch.
  runner_.post([state = std::move(state_)] { state->restore.reset(); });
}

void RestoreRequest::start(Report ready, Cancellation cancelled) {
  runner_.post([runner = &runner_, state = state_, ready = std::move(ready),
                cancelled = std::move(cancelled)]() mutable {
    if (cancelled && cancelled->load()) return;
    try {
      if (state->key_text.empty())
        throw Error(ErrorCode::database_key_empty, "Database key is empty");
      DatabaseKey key = DatabaseKey::from(std::move(state->key_text));
      runner->admit(state->owner);
      state->restore.emplace(
          backup::Restore::begin(state->owner, std::move(key), false, runner->restore_roots()));
    } catch (...) {
      return ready(std::current_exception());
    }
    ready(nullptr);
  });
}

void RestoreRequest::write(std::string_view piece, Report resume) {
  state_->batch.append(piece);
  if (state_->batch.size() < kBatchBytes) return resume(nullptr);
  runner_.post([state = state_, batch = std::exchange(state_->batch, {}),
                resume = std::move(resume)]() mutable {
    try {
      if (!state->restore) throw Error(ErrorCode::internal_error, "Restore was not started");
      state->restore->write(batch);
    } catch (...) {
      // Gone before the answer, so that the client may try again at once.
      state->restore.reset();
      return resume(std::current_exception());
    }
    resume(nullptr);
  });
}

void RestoreRequest::finish(Report done, Cancellation) {
  runner_.post([runner = &runner_, state = state_, batch = std::exchange(state_->batch, {}),
                done = std::move(done)]() mutable {
    try {
      if (!state->restore) throw Error(ErrorCode::internal_error, "Restore was not started");
      state->restore->write(batch);
      state->restore->check();
    } catch (...) {
      state->restore.reset();
      return done(std::current_exception());
    }
    // Checked whole: installed with none of the owner's requests under way, so that no
    // connection holds a database the restore would put another beside.
    runner->run_alone(
        state->owner,
        [state] {
          try {
            state->restore->install();
          } catch (...) {
            state->restore.reset();
            throw;
          }
        },
        std::move(done), Error(ErrorCode::owner_has_database, "The owner already has a database"));
  });
}

}  // namespace quarn::database
