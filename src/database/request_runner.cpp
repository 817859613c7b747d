#include "database/request_runner.hpp"

#include <optional>
#include <utility>

#include "error.hpp"
#include "log.hpp"
#include "sql/schema.hpp"

namespace quarn::database {

namespace {

spdlog::logger& logger() {
  return log::of<"quarn::http_endpoints">();
}

bool warm_enabled(const RequestRunner::Settings& settings) {
  return settings.warm.idle_timeout.count() > 0;
}

DatabaseKey resolve(Credential&& credential) {
  if (auto* auth = std::get_if<AuthKey>(&credential)) return resolve_database_key(std::move(*auth));
  return DatabaseKey::from(std::move(std::get<SecretBuffer>(credential)));
}

}  // namespace

struct RequestRunner::Job {
  explicit Job(Work&& work) : work(std::move(work)) {}

  bool cancelled() const { return work.cancelled && work.cancelled->load(); }

  Work work;
  std::optional<DatabaseKey> key;
  Fingerprint fingerprint{};
  bool leads = false;  // derives the page key for the requests queued behind it
  std::shared_ptr<const PageKey> page_key;
  std::optional<KeyedConnection> connection;
};

RequestRunner::RequestRunner(Settings settings)
    : settings_(std::move(settings)),
      admitted_(AdmittedOwners::from(settings_.options.owners)),
      warm_(settings_.warm),
      derivations_(settings_.derivation_threads),
      requests_(settings_.request_threads) {}

RequestRunner::~RequestRunner() {
  shutdown();
}

void RequestRunner::shutdown() {
  // Waiting requests come back as new work: they go first, unrun.
  changes_.shutdown();
  // Each pool posts to the other: both stop taking work before either goes away.
  derivations_.shutdown();
  requests_.shutdown();
}

void RequestRunner::run(Work work) {
  requests_.post(
      [this, job = std::make_shared<Job>(std::move(work))]() mutable { start(std::move(job)); });
}

void RequestRunner::post(std::move_only_function<void()> task) {
  requests_.post(std::move(task));
}

void RequestRunner::start(JobPtr job) {
  if (job->cancelled()) return;
  const std::string& owner = job->work.owner;
  try {
    job->key.emplace(resolve(std::move(job->work.credential)));
    admit_owner(owner, admitted_);
  } catch (...) {
    return finish(std::move(job), std::current_exception());
  }
  if (!warm_enabled(settings_)) {
    return derivations_.post([this, job]() mutable { derive(std::move(job)); });
  }

  job->fingerprint = warm_.fingerprint(*job->key);
  // Runs when the request was queued behind the leader of its owner and key.
  auto wake = [this, job](std::shared_ptr<const PageKey> page_key) mutable {
    if (!page_key) return lead(std::move(job));
    job->page_key = std::move(page_key);
    requests_.post([this, job]() mutable { open(std::move(job)); });
  };
  WarmConnections::Found found = warm_.acquire(owner, job->fingerprint, std::move(wake));
  if (found.idle) {
    logger().debug("Reusing a warm connection of owner {}", owner);
    job->connection = std::move(found.idle);
    return execute(std::move(job));
  }
  if (found.page_key) {
    logger().debug("Opening owner {} with its kept page key", owner);
    job->page_key = std::move(found.page_key);
    return open(std::move(job));
  }
  if (found.lead) lead(std::move(job));
}

void RequestRunner::lead(JobPtr job) {
  job->leads = true;
  derivations_.post([this, job]() mutable { derive(std::move(job)); });
}

void RequestRunner::derive(JobPtr job) {
  const std::string& owner = job->work.owner;
  auto step_down = [&] {
    if (job->leads) warm_.derived(owner, job->fingerprint, nullptr);
  };
  if (job->cancelled()) return step_down();
  try {
    logger().debug("Deriving the page key of owner {}", owner);
    ++derivations_run_;
    job->page_key = std::make_shared<const PageKey>(
        derive_page_key(*job->key, owner_database_path(owner, settings_.db_dir)));
  } catch (...) {
    step_down();
    return finish(std::move(job), std::current_exception());
  }
  if (job->page_key->derives_on_open()) {
    // No file yet: the engine derives while it creates it, here on the derivation pool. The
    // requests queued behind this one then derive the page key of the file as it now stands.
    try {
      job->connection.emplace(KeyedConnection{
          open_owner_database(owner, initialized_, *job->page_key, settings_.db_dir),
          job->page_key});
    } catch (...) {
      step_down();
      return finish(std::move(job), std::current_exception());
    }
    step_down();
    return requests_.post([this, job]() mutable { execute(std::move(job)); });
  }
  if (job->leads) warm_.derived(owner, job->fingerprint, job->page_key);
  requests_.post([this, job]() mutable { open(std::move(job)); });
}

void RequestRunner::open(JobPtr job) {
  try {
    job->connection.emplace(KeyedConnection{
        open_owner_database(job->work.owner, initialized_, *job->page_key, settings_.db_dir),
        job->page_key});
  } catch (...) {
    return finish(std::move(job), std::current_exception());
  }
  execute(std::move(job));
}

void RequestRunner::execute(JobPtr job) {
  if (job->work.access == Access::Write) {
    MutexLock guard(writers_lock_);
    auto [writing, first] = writers_.try_emplace(job->work.owner);
    if (!first) {
      writing->second.push_back(std::move(job));
      return;
    }
  }
  execute_now(std::move(job));
}

void RequestRunner::execute_now(JobPtr job) {
  std::exception_ptr failure;
  try {
    using sql::TransactionMode;
    // Read before the transaction sees the database: a commit after this is either seen by the
    // operation or counted past what it saw.
    const std::uint64_t commits_seen =
        job->work.counts_commits ? changes_.commits(job->work.owner) : 0;
    Transaction tx(job->connection->connection, job->work.access == Access::Write
                                                    ? TransactionMode::Immediate
                                                    : TransactionMode::Deferred);
    std::optional<property_types::SchemaMap> schema;
    if (job->work.reads_schema) schema = sql::get_schema(tx);
    job->work.operation(tx, RequestContext{job->work.owner, *job->key, settings_.options,
                                           schema ? &*schema : nullptr, commits_seen,
                                           job->connection->page_key.get()});
    tx.commit();
  } catch (...) {
    failure = std::current_exception();
  }

  if (job->work.access == Access::Write) {
    JobPtr next;
    {
      MutexLock guard(writers_lock_);
      auto writing = writers_.find(job->work.owner);
      if (writing->second.empty()) {
        writers_.erase(writing);
      } else {
        next = std::move(writing->second.front());
        writing->second.pop_front();
      }
    }
    if (next) requests_.post([this, next]() mutable { execute_now(std::move(next)); });
    // Once the next write is on its way: waking many waiters takes a while.
    if (!failure) changes_.committed(job->work.owner);
  }
  finish(std::move(job), failure);
}

void RequestRunner::finish(JobPtr job, std::exception_ptr failure) {
  if (job->connection) {
    if (warm_enabled(settings_)) {
      // Sized once its key has proven itself, for the requests that find it warm; one that
      // cannot be sized keeps the engine's default.
      if (!failure) {
        try {
          job->connection->connection.size_page_cache(settings_.options.db_cache_mib);
        } catch (const Error&) {
        }
      }
      warm_.release(job->work.owner, job->fingerprint, std::move(*job->connection), !failure);
    }
    job->connection.reset();
  }
  job->page_key.reset();
  job->key.reset();
  job->work.operation = nullptr;
  job->work.done(failure);
}

}  // namespace quarn::database
