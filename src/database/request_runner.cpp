#include "database/request_runner.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "database/write_group.hpp"
#include "descriptors.hpp"
#include "error.hpp"
#include "log.hpp"
#include "metrics/metrics.hpp"
#include "sql/schema.hpp"

namespace quarn::database {

namespace {

spdlog::logger& logger() {
  return log::of<"quarn::http_endpoints">();
}

bool warm_enabled(const RequestRunner::Settings& settings) {
  return settings.warm.idle_timeout.count() > 0;
}

// How long a key the database refused is refused again without deriving, and for how many
// owners and keys at most: long enough that a client repeating a wrong key costs a derivation
// every few seconds instead of every request, short enough that nobody waits on it.
constexpr std::chrono::seconds kWrongKeyHold{5};
constexpr std::size_t kWrongKeysKept = 4096;

// Where a request meets the file first, which its failure names: a write begins with it, a read
// of the owner's schema prepares its query on it, any other read runs its own statements.
KeyFailures::Form form_of(const RequestRunner::Work& work) {
  return static_cast<KeyFailures::Form>(work.access) * 2 + (work.reads_schema ? 1 : 0);
}

// A wrong key as the database found it, when `failure` is one.
std::optional<Error> wrong_key(std::exception_ptr failure) {
  if (!failure) return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (const Error& error) {
    if (error.code == ErrorCode::wrong_database_key) return error;
  } catch (...) {
  }
  return std::nullopt;
}

constexpr const char* kPluginChangesKey = "A plugin credential cannot change the database key";
constexpr std::string_view kAnotherKeyChange = "Another change of the database key is under way";

// Whether a request's connection serves the next request of its key. A request refused for what
// it asked (a client error: an unknown item, a value of the wrong type, a conflict) leaves the
// connection as it found it once its transaction is rolled back, and is common enough (a sync
// client probing, a form with a typo) that closing would make each one cost the next request a
// key derivation. Any other failure may have left the connection unusable (a storage failure, an
// interrupted statement) and closes it; so does a connection whose key never proved itself by a
// read, which may be a wrong key.
bool keeps_serving(const sql::Connection& connection, std::exception_ptr failure) {
  if (!failure) return true;
  if (!connection.has_read() || connection.in_transaction()) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const Error& error) {
    return error.status >= 400 && error.status < 500;
  } catch (...) {
    return false;
  }
}

// The owner's schema as the transaction sees it: the connection's copy, read again only when
// the declarations changed since (sql/schema.hpp).
const property_types::SchemaMap& schema_of(Transaction& tx, KeyedConnection& keyed) {
  const sql::SchemaMark mark = sql::get_schema_mark(tx);
  if (mark != keyed.schema_mark) {
    keyed.schema = sql::get_schema(tx);
    keyed.schema_mark = mark;
  }
  return keyed.schema;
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
  Fingerprint fingerprint{};  // set at connect
  bool leads = false;         // derives the page key for the requests queued behind it
  std::shared_ptr<const PageKey> page_key;
  std::optional<KeyedConnection> connection;
  // A read's transaction; declared after the connection it is open on, so as to end first.
  std::optional<Transaction> transaction;
  // Set by a read's operation that parked (RequestContext::park), until it is reported.
  std::shared_ptr<ParkedRead> parked;
  bool in = false;     // let in among its owner's requests (owners_)
  bool alone = false;  // a key change that runs alone
  // A key change's: the key its operation gave, then the page key of its copy.
  std::optional<DatabaseKey> new_key;
  std::optional<PageKey> new_page_key;
  // A task of run_alone's, and its refusal; such a request has no credential and no connection.
  std::move_only_function<void()> alone_task;
  Error alone_refusal{ErrorCode::key_change_under_way, std::string(kAnotherKeyChange)};
  // A write's step for after its commit, as its operation left it (RequestContext).
  AfterCommit after_commit;
  // False once a write of the group that ran on this connection failed in a way that may have
  // left it unusable (keeps_serving): it closes at the finish, whatever its own outcome.
  bool connection_serves = true;
};

RequestRunner::RequestRunner(Settings settings)
    : settings_(std::move(settings)),
      admitted_(AdmittedOwners::from(settings_.options.owners)),
      spellings_(settings_.db_dir, restore_roots().files),
      warm_(settings_.warm),
      key_failures_(kWrongKeyHold, kWrongKeysKept),
      parked_(settings_.max_parked_reads,
              [this](std::move_only_function<void()> task) { requests_.post(std::move(task)); }),
      derivations_(settings_.derivation_threads, 0, "derivation"),
      requests_(settings_.request_threads, 0, "request") {
  sweep_warm_connections();
}

void RequestRunner::sweep_warm_connections() {
  background_.post_at(WorkerPool::Clock::now() + warm_.sweep_period(), [this] {
    warm_.expire();
    sweep_warm_connections();
  });
}

RequestRunner::~RequestRunner() {
  shutdown();
}

void RequestRunner::shutdown() {
  // Waiting requests come back as new work: they go first, unrun.
  changes_.shutdown();
  // Each pool posts to the other: both stop taking work before either goes away.
  derivations_.shutdown();
  requests_.shutdown();
  background_.shutdown();
  // Each ends as its request would have: its connection given back, its owner's requests let out.
  parked_.cut_all();
  // The held requests and the writes waiting their turn are queued work too; dropped here, on
  // the caller's thread, before the connections close.
  {
    std::unordered_map<std::string, OwnerRequests> held;
    std::unordered_map<std::string, std::deque<JobPtr>> writes;
    {
      MutexLock guard(owners_lock_);
      held.swap(owners_);
    }
    MutexLock guard(writers_lock_);
    writes.swap(writers_);
  }
  warm_.close_all();
}

void RequestRunner::run(Work work) {
  requests_.post(
      [this, job = std::make_shared<Job>(std::move(work))]() mutable { start(std::move(job)); });
}

void RequestRunner::post(std::move_only_function<void()> task) {
  requests_.post(std::move(task));
}

void RequestRunner::post_at(WorkerPool::Clock::time_point when,
                            std::move_only_function<void()> task) {
  background_.post_at(when, std::move(task));
}

void RequestRunner::post_background(std::move_only_function<void()> task) {
  background_.post(std::move(task));
}

void RequestRunner::start(JobPtr job) {
  if (job->cancelled()) return;
  try {
    if (job->work.access == Access::Exclusive) {
      const auto* auth = std::get_if<AuthKey>(&job->work.credential);
      if (auth != nullptr && std::holds_alternative<PluginAuth>(*auth)) {
        throw Error(ErrorCode::plugin_key_change_refused, kPluginChangesKey);
      }
    }
    job->key.emplace(resolve(std::move(job->work.credential)));
    admit(job->work.owner);
  } catch (...) {
    return finish(std::move(job), std::current_exception());
  }
  if (let_in(job)) connect(std::move(job));
}

void RequestRunner::connect(JobPtr job) {
  if (job->cancelled()) return let_out(*job);
  const std::string& owner = job->work.owner;
  job->fingerprint = warm_.fingerprint(*job->key);
  if (std::optional<Error> refusal =
          key_failures_.refusal(owner, job->fingerprint, form_of(job->work))) {
    return finish(std::move(job), std::make_exception_ptr(std::move(*refusal)));
  }
  if (!warm_enabled(settings_)) {
    return post_derivation(*job, [this, job]() mutable { derive(std::move(job)); });
  }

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
  post_derivation(*job, [this, job]() mutable { derive(std::move(job)); });
}

void RequestRunner::post_derivation(const Job& job, std::move_only_function<void()> task) {
  derivations_.post(job.work.client,
                    [queued = metrics::Held(metrics::registry().queued_key_derivations),
                     task = std::move(task)]() mutable {
                      queued.release();
                      task();
                    });
}

void RequestRunner::derive(JobPtr job) {
  const std::string& owner = job->work.owner;
  auto step_down = [&] {
    if (job->leads) warm_.derived(owner, job->fingerprint, nullptr);
  };
  if (job->cancelled()) {
    step_down();
    return let_out(*job);
  }
  try {
    logger().debug("Deriving the page key of owner {}", owner);
    ++derivations_run_;
    metrics::registry().key_derivations.add();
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
      job->connection.emplace(KeyedConnection{open_database(owner, *job->page_key), job->page_key});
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
    job->connection.emplace(
        KeyedConnection{open_database(job->work.owner, *job->page_key), job->page_key});
  } catch (...) {
    return finish(std::move(job), std::current_exception());
  }
  execute(std::move(job));
}

sql::Connection RequestRunner::open_database(const std::string& owner, const PageKey& page_key) {
  make_room();
  try {
    return open_owner_database(owner, initialized_, page_key, settings_.db_dir);
  } catch (const Error&) {
    // Descriptors taken by another thread since: once more, with the room made again.
    if (!make_room()) throw;
  }
  logger().debug("Opening owner {} again, idle connections closed for its descriptors", owner);
  return open_owner_database(owner, initialized_, page_key, settings_.db_dir);
}

bool RequestRunner::make_room() {
  auto short_of_room = [this] {
    const auto open = metrics::registry().database_connections.value();
    return (open >= 0 && static_cast<std::size_t>(open) >= settings_.max_open_databases) ||
           !descriptors_free(kDescriptorsPerDatabase);
  };
  bool closed = false;
  while (short_of_room() && warm_.close_least_recent()) closed = true;
  return closed;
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
  if (job->work.access == Access::Write) return execute_group(std::move(job));
  std::exception_ptr failure;
  try {
    Transaction& tx =
        job->transaction.emplace(job->connection->connection, sql::TransactionMode::Deferred);
    run_operation(*job, tx, *job->connection);
    if (!job->parked) tx.commit();
  } catch (...) {
    failure = std::current_exception();
  }
  if (job->parked && !failure) return report_parked(std::move(job));
  if (job->parked) {
    parked_.abandon(*job->parked);
    job->parked.reset();
  }
  job->transaction.reset();
  if (!failure && job->new_key) {
    return post_derivation(*job, [this, job]() mutable { derive_new_key(std::move(job)); });
  }
  finish(std::move(job), std::move(failure));
}

void RequestRunner::run_operation(Job& job, Transaction& tx, KeyedConnection& keyed) {
  // Read before the transaction sees the database (a read's is deferred; a write's group holds
  // the owner's writer's turn, so no commit of the owner comes between): a commit after this is
  // either seen by the operation or counted past what it saw.
  const std::uint64_t commits_seen = job.work.counts_commits ? changes_.commits(job.work.owner) : 0;
  const std::uint64_t key_changes_seen =
      job.work.counts_commits ? changes_.key_changes(job.work.owner) : 0;
  const property_types::SchemaMap* schema = job.work.reads_schema ? &schema_of(tx, keyed) : nullptr;
  const std::int64_t changes_before = keyed.connection.total_changes();
  // Parked only while no key change or restore waits to be alone: it would cut the read off.
  Park park = [this, &job](ParkedRead::Step step) -> std::shared_ptr<ParkedRead> {
    MutexLock guard(owners_lock_);
    const OwnerRequests& requests = owners_.at(job.work.owner);
    if (requests.change || requests.alone) return nullptr;
    job.parked = parked_.park(job.work.owner, std::move(step));
    return job.parked;
  };
  job.work.operation(
      tx, RequestContext{
              .owner = job.work.owner,
              .key = *job.key,
              .options = settings_.options,
              .schema = schema,
              .commits_seen = commits_seen,
              .page_key = keyed.page_key.get(),
              .key_changes_seen = key_changes_seen,
              .new_key = job.work.access == Access::Exclusive ? &job.new_key : nullptr,
              .after_commit = job.work.access == Access::Write ? &job.after_commit : nullptr,
              .park = job.work.access == Access::Read ? &park : nullptr,
          });
  // After the operation, whose reads proved the key: a client without it learns nothing of
  // the file. A write that changed no row (a backup's) is no write to refuse.
  if (job.work.access != Access::Read && initialized_.damaged.contains(job.work.owner) &&
      (job.work.access == Access::Exclusive ||
       keyed.connection.total_changes() != changes_before)) {
    throw DamagedOwners::refusal();
  }
}

void RequestRunner::report_parked(JobPtr job) {
  std::shared_ptr<ParkedRead> parked = std::move(job->parked);
  job->key.reset();  // the connection is keyed: nothing needs the key any more
  job->work.operation = nullptr;
  Done done = std::move(job->work.done);
  // Before the report: the answer's body may ask for the next piece at once.
  parked_.reported(*parked, [this, job](std::exception_ptr failure) {
    if (!failure) {
      try {
        job->transaction->commit();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    job->transaction.reset();
    release(*job, failure);
  });
  parked.reset();
  done(nullptr);
}

std::vector<RequestRunner::JobPtr> RequestRunner::take_group(JobPtr leader) {
  std::vector<JobPtr> group{leader};
  if (leader->work.commits_alone) return group;
  const PageKey& page_key = *leader->connection->page_key;
  const auto joins = [&page_key](const Job& next) {
    return !next.work.commits_alone && next.connection->page_key->same_as(page_key);
  };
  MutexLock guard(writers_lock_);
  std::deque<JobPtr>& waiting = writers_.at(leader->work.owner);
  while (group.size() < kMaxGroupWrites && !waiting.empty() && joins(*waiting.front())) {
    group.push_back(std::move(waiting.front()));
    waiting.pop_front();
  }
  return group;
}

void RequestRunner::execute_group(JobPtr leader) {
  const std::string owner = leader->work.owner;
  std::vector<JobPtr> group = take_group(std::move(leader));
  KeyedConnection& keyed = *group.front()->connection;
  std::vector<GroupedWrite> writes;
  writes.reserve(group.size());
  for (const JobPtr& job : group) {
    writes.push_back(GroupedWrite{.run = [this, &job = *job, &keyed](Transaction& savepoint) {
      run_operation(job, savepoint, keyed);
      return static_cast<bool>(job.after_commit);
    }});
  }
  const GroupOutcome outcome = run_group(keyed.connection, writes);
  // A schema read after an earlier write of the group may hold declarations that did not commit.
  if (!outcome.committed) keyed.schema_mark = {};
  for (std::size_t i = 0; i < outcome.ran; ++i) {
    Job& job = *group[i];
    if (!writes[i].failure && job.after_commit) job.after_commit(keyed.connection);
    job.after_commit = nullptr;
    if (!keeps_serving(keyed.connection, writes[i].failure)) {
      group.front()->connection_serves = false;
    }
  }

  JobPtr next;
  {
    MutexLock guard(writers_lock_);
    auto writing = writers_.find(owner);
    // The writes the group did not run keep their place, first.
    for (std::size_t i = group.size(); i > outcome.ran; --i) {
      writing->second.push_front(std::move(group[i - 1]));
    }
    if (writing->second.empty()) {
      writers_.erase(writing);
    } else {
      next = std::move(writing->second.front());
      writing->second.pop_front();
    }
  }
  if (next) requests_.post([this, next]() mutable { execute_now(std::move(next)); });
  // Once the next write is on its way: waking many waiters takes a while. A group that changed
  // no row (a backup's, which takes its turn among the writes only to begin) has nothing to show
  // them.
  if (outcome.changed) changes_.committed(owner);
  for (std::size_t i = 0; i < outcome.ran; ++i)
    finish(std::move(group[i]), std::move(writes[i].failure));
}

void RequestRunner::derive_new_key(JobPtr job) {
  try {
    metrics::registry().key_derivations.add();
    job->new_page_key.emplace(new_file_page_key(*job->new_key));
  } catch (...) {
    return finish(std::move(job), std::current_exception());
  }
  job->new_key.reset();
  requests_.post([this, job]() mutable { alone(std::move(job)); });
}

void RequestRunner::run_alone(std::string owner, std::move_only_function<void()> task, Done done,
                              Error refusal) {
  auto job = std::make_shared<Job>(Work{.owner = std::move(owner), .done = std::move(done)});
  job->alone_task = std::move(task);
  job->alone_refusal = std::move(refusal);
  requests_.post([this, job]() mutable {
    if (let_in(job)) alone(std::move(job));
  });
}

void RequestRunner::admit(const std::string& owner) {
  admit_owner(owner, admitted_);
  // Before anything opens the owner's files: the derivation reads the database's salt.
  spellings_.settle(owner);
}

std::size_t RequestRunner::waiting_writes(const std::string& owner) const {
  MutexLock guard(writers_lock_);
  const auto writing = writers_.find(owner);
  return writing == writers_.end() ? 0 : writing->second.size();
}

bool RequestRunner::admits(const std::string& owner) const noexcept {
  return is_admitted(owner, admitted_);
}

backup::RestoreRoots RequestRunner::restore_roots() const {
  return backup::RestoreRoots{.databases = settings_.db_dir};
}

void RequestRunner::alone(JobPtr job) {
  bool refused = false;
  std::optional<std::string> waits;
  {
    MutexLock guard(owners_lock_);
    OwnerRequests& requests = owners_.at(job->work.owner);
    if (requests.change) {
      refused = true;
    } else if (requests.in > 1) {
      // Goes on when the last of the others is let out (let_out); an answer read in pieces
      // would hold it up for as long as its client takes.
      waits = job->work.owner;
      requests.change = std::move(job);
    } else {
      requests.alone = true;
      job->alone = true;
    }
  }
  if (waits) return parked_.cut(*waits);
  if (refused) {
    Error refusal = job->alone_refusal;
    return finish(std::move(job), std::make_exception_ptr(std::move(refusal)));
  }
  run_alone_step(std::move(job));
}

void RequestRunner::run_alone_step(JobPtr job) {
  if (!job->alone_task) return replace(std::move(job));
  std::exception_ptr failure;
  try {
    job->alone_task();
  } catch (...) {
    failure = std::current_exception();
  }
  // The owner's files may have been replaced (a restore's installation), under another key.
  key_failures_.forget(job->work.owner);
  finish(std::move(job), std::move(failure));
}

void RequestRunner::replace(JobPtr job) {
  const std::string& owner = job->work.owner;
  const std::filesystem::path copy = key_change_copy_path(owner, settings_.db_dir);
  try {
    write_key_change_copy(job->connection->connection, *job->new_page_key, copy);
  } catch (...) {
    return finish(std::move(job), std::current_exception());
  }
  job->new_page_key.reset();
  // Nothing may keep the old file open: from the rename on, its -wal and -shm names are the new
  // file's. The request's own connection, then the idle ones, of every key; one that is none of
  // the runner's makes the change refuse (owners.hpp).
  job->connection.reset();
  job->page_key.reset();
  warm_.close_owner(owner);
  key_failures_.forget(owner);
  std::exception_ptr failure;
  try {
    put_key_change_copy_in_place(copy, owner_database_path(owner, settings_.db_dir));
    logger().info("Changed the database key of owner {}", owner);
  } catch (...) {
    failure = std::current_exception();
  }
  changes_.key_changed(owner);
  finish(std::move(job), std::move(failure));
}

void RequestRunner::finish(JobPtr job, std::exception_ptr failure) {
  release(*job, failure);
  job->work.operation = nullptr;
  job->work.done(std::move(failure));
}

void RequestRunner::release(Job& job, std::exception_ptr failure) {
  // Only a key that had its page key and met the file: a refusal at connect has none.
  if (job.page_key) {
    if (std::optional<Error> wrong = wrong_key(failure)) {
      key_failures_.failed(job.work.owner, job.fingerprint, form_of(job.work), *wrong);
    }
  }
  if (job.connection) {
    if (const std::string& damage = job.connection->connection.damage(); !damage.empty()) {
      initialized_.damaged.mark(job.work.owner,
                                owner_database_path(job.work.owner, settings_.db_dir), damage);
    }
    if (warm_enabled(settings_)) {
      const bool serves =
          job.connection_serves && keeps_serving(job.connection->connection, failure);
      // Sized once its key has proven itself, for the requests that find it warm; one that
      // cannot be sized keeps the engine's default.
      if (serves) {
        try {
          job.connection->connection.size_page_cache(settings_.options.db_cache_mib);
        } catch (const Error&) {
        }
      }
      warm_.release(job.work.owner, job.fingerprint, std::move(*job.connection), serves);
    }
    job.connection.reset();
  }
  job.page_key.reset();
  job.key.reset();
  job.new_key.reset();
  job.new_page_key.reset();
  if (job.in) let_out(job);
}

bool RequestRunner::let_in(const JobPtr& job) {
  MutexLock guard(owners_lock_);
  OwnerRequests& requests = owners_[job->work.owner];
  if (requests.change || requests.alone) {
    requests.held.push_back(job);
    return false;
  }
  ++requests.in;
  job->in = true;
  return true;
}

void RequestRunner::let_out(Job& job) {
  JobPtr change;
  std::deque<JobPtr> held;
  {
    MutexLock guard(owners_lock_);
    auto found = owners_.find(job.work.owner);
    OwnerRequests& requests = found->second;
    --requests.in;
    job.in = false;
    if (job.alone) requests.alone = false;
    if (requests.change && requests.in == 1) {
      requests.alone = true;
      requests.change->alone = true;
      change = std::move(requests.change);
    } else if (!requests.change && !requests.alone) {
      held.swap(requests.held);
      requests.in += held.size();
      for (const JobPtr& let : held) let->in = true;
    }
    if (requests.in == 0) owners_.erase(found);
  }
  if (change) requests_.post([this, change]() mutable { run_alone_step(std::move(change)); });
  for (JobPtr& let : held) {
    requests_.post([this, let = std::move(let)]() mutable {
      if (let->alone_task) return alone(std::move(let));
      connect(std::move(let));
    });
  }
}

}  // namespace quarn::database
