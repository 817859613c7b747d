#include "database/upload_request.hpp"

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "error.hpp"
#include "metrics/metrics.hpp"
#include "mutex.hpp"

namespace quarn::database {

namespace {

// Body pieces are gathered into batches of this size: a batch is worth the two thread hops.
// While one batch goes to the disk on the pool the next one fills, so reading the body and
// writing it overlap; an upload holds two batches besides the Upload's own buffer.
constexpr std::size_t kBatchBytes = 1024 * 1024;

}  // namespace

struct UploadRequest::State {
  // A copy for one request of the flow.
  SecretBuffer credential() const { return SecretBuffer::copy_of(key_text.view()); }

  // On the pool: the batch that was handed over goes to the Upload, its digest computed by a
  // second task while this one encrypts and writes it; whichever half ends last goes on.
  static void write_batch(const std::shared_ptr<State>& state) {
    struct Join {
      std::atomic<int> left{2};
      std::exception_ptr hash_failure;
      std::exception_ptr store_failure;
    };
    if (!state->upload) {
      return batch_written(state, std::make_exception_ptr(
                                      Error(ErrorCode::internal_error, "Upload was not started")));
    }
    auto join = std::make_shared<Join>();
    auto half_done = [state, join] {
      if (join->left.fetch_sub(1) != 1) return;
      std::exception_ptr failure = join->store_failure ? join->store_failure : join->hash_failure;
      if (failure) state->upload->discard();
      batch_written(state, failure);
    };
    state->runner->post([state, join, half_done] {
      try {
        state->upload->hash(state->writing.data(), state->writing.size());
      } catch (...) {
        join->hash_failure = std::current_exception();
      }
      half_done();
    });
    try {
      state->upload->store(state->writing.data(), state->writing.size());
    } catch (...) {
      join->store_failure = std::current_exception();
    }
    half_done();
  }

  // Hands over the batch that filled up meanwhile, whose piece waits to be resumed, or stops.
  static void batch_written(const std::shared_ptr<State>& state, std::exception_ptr failure) {
    State& s = *state;
    s.writing.clear();
    Report resume;
    Report finish;
    bool more = false;
    {
      MutexLock guard(s.lock);
      if (failure) {
        s.failure = failure;
        s.busy = false;
      } else if (s.waiting) {
        std::swap(s.filling, s.writing);
      } else {
        s.busy = false;
      }
      resume = std::move(s.waiting);
      s.waiting = nullptr;
      more = s.busy;
      if (!more) {
        finish = std::move(s.finishing);
        s.finishing = nullptr;
      }
    }
    if (resume) resume(failure);
    if (finish) finish(nullptr);
    if (more) s.runner->post([state] { write_batch(state); });
  }

  // finish(), in three steps on the pool once no batch is being written:
  //   write_last_batch   what is left of the body goes to the Upload;
  //   complete           the write request that compares the digest, gives the items their key
  //                      and nonce and links the file into place;
  //   completed          once it committed, the Upload is kept; either way it is let go.
  static void write_last_batch(const std::shared_ptr<State>& state, Report done,
                               Cancellation cancelled) {
    try {
      std::vector<std::uint8_t> last;
      {
        MutexLock guard(state->lock);
        if (state->failure) std::rethrow_exception(state->failure);
        last.swap(state->filling);
      }
      if (!state->upload) throw Error(ErrorCode::internal_error, "Upload was not started");
      state->upload->write(last.data(), last.size());
    } catch (...) {
      return done(std::current_exception());
    }
    state->writing = {};
    complete(state, std::move(done), std::move(cancelled));
  }

  static void complete(const std::shared_ptr<State>& state, Report done, Cancellation cancelled) {
    state->runner->run(RequestRunner::Work{
        .owner = state->owner,
        .credential = state->credential(),
        .access = Access::Write,
        .operation =
            [state](Transaction& tx, const RequestContext& request) {
              upload_file(tx, request, *state->upload);
            },
        .done =
            [state, done = std::move(done)](std::exception_ptr failure) mutable {
              completed(*state, std::move(done), failure);
            },
        .cancelled = std::move(cancelled),
        .client = state->client,
    });
  }

  static void completed(State& state, Report done, std::exception_ptr failure) {
    if (!failure) {
      try {
        state.upload->keep();
        metrics::registry().uploads.add();
        metrics::registry().upload_bytes.add(state.upload->received());
      } catch (...) {
        failure = std::current_exception();
      }
    }
    state.upload.reset();
    done(failure);
  }

  RequestRunner* runner = nullptr;
  std::string owner;
  SecretBuffer key_text;
  std::string sha256;
  std::string client;
  std::optional<file_store::Upload> upload;

  Mutex lock;
  std::vector<std::uint8_t> filling QUARN_GUARDED_BY(lock);  // the session's side
  // The pool's side, while busy: only the task that writes it touches it then.
  std::vector<std::uint8_t> writing;
  bool busy QUARN_GUARDED_BY(lock) = false;
  // A batch that could not be written.
  std::exception_ptr failure QUARN_GUARDED_BY(lock);
  // The piece that filled the batch, resumed once it is handed over.
  Report waiting QUARN_GUARDED_BY(lock);
  Report finishing QUARN_GUARDED_BY(lock);  // finish(), once the last batch is written
};

UploadRequest::UploadRequest(RequestRunner& runner, std::string owner, SecretBuffer key_text,
                             std::string sha256, std::string client)
    : runner_(runner), state_(std::make_shared<State>()) {
  state_->runner = &runner;
  state_->owner = std::move(owner);
  state_->key_text = std::move(key_text);
  state_->sha256 = std::move(sha256);
  state_->client = std::move(client);
}

UploadRequest::~UploadRequest() {
  // Whoever lets go last ends the Upload, which removes its files: a task under way, or this.
  runner_.post([state = std::move(state_)]() mutable { state.reset(); });
}

void UploadRequest::start(Report ready, Cancellation cancelled) {
  runner_.run(RequestRunner::Work{
      .owner = state_->owner,
      .credential = state_->credential(),
      .access = Access::Read,
      .operation =
          [state = state_](Transaction& tx, const RequestContext& request) {
            state->upload.emplace(upload_file_head(tx, request, state->sha256));
          },
      .done = std::move(ready),
      .cancelled = std::move(cancelled),
      .client = state_->client,
  });
}

void UploadRequest::write(std::string_view piece, Report resume) {
  State& s = *state_;
  std::exception_ptr failure;
  bool handed_over = false;
  {
    MutexLock guard(s.lock);
    failure = s.failure;
    if (!failure) {
      if (s.filling.capacity() < kBatchBytes) s.filling.reserve(kBatchBytes);
      const std::size_t at = s.filling.size();
      s.filling.resize(at + piece.size());
      std::memcpy(s.filling.data() + at, piece.data(), piece.size());
      if (s.filling.size() >= kBatchBytes) {
        if (s.busy) {
          // Both batches are full: this piece is resumed when the pool takes the one it filled.
          s.waiting = std::move(resume);
          return;
        }
        s.busy = true;
        std::swap(s.filling, s.writing);
        handed_over = true;
      }
    }
  }
  if (handed_over) runner_.post([state = state_] { State::write_batch(state); });
  resume(failure);
}

void UploadRequest::finish(Report done, Cancellation cancelled) {
  // Runs once no batch is being written: at once, or when the last one is.
  Report last_batch = [state = state_, done = std::move(done),
                       cancelled = std::move(cancelled)](std::exception_ptr) mutable {
    state->runner->post(
        [state, done = std::move(done), cancelled = std::move(cancelled)]() mutable {
          State::write_last_batch(state, std::move(done), std::move(cancelled));
        });
  };
  State& s = *state_;
  {
    MutexLock guard(s.lock);
    if (s.busy) {
      s.finishing = std::move(last_batch);
      return;
    }
  }
  last_batch(nullptr);
}

}  // namespace quarn::database
