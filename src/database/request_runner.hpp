// RequestRunner: the one flow of every data request, run off the network threads.
//
// A request arrives decoded, as its owner, its credential, whether it writes, and its operation.
// The runner resolves the credential into the request's DatabaseKey, admits the owner, gets a
// connection (a warm one, one opened with a kept page key, or one opened after deriving the key),
// begins the transaction, runs the operation, commits or rolls back, gives the connection back
// and reports the outcome. The DatabaseKey, the connection and the transaction belong to the
// request from its start to its report and are released here, in reverse order, on every path.
//
// The steps of one request (the private members of the same names), and the pool each runs on:
//
//   start        request pool: the credential resolved, the owner admitted, its files put under
//                its one name (OwnerSpellings), the request let in
//     |-- the owner's key is changing: held, and let in when the change ends --> connect
//     '-- else ------------------------------------------------------------------> connect
//   connect      request pool: the cache asked
//     |-- warm connections off -------------------------------------> derive
//     |-- an idle connection of the owner and key ------------------> execute
//     |-- the page key kept for them -------------------------------> open
//     |-- the first of its owner and key: lead ---------------------> derive
//     '-- another one derives already: queued, and woken
//           with its page key --------------------------------------> open
//           or, if that one failed, to lead in its place -----------> derive
//   derive       derivation pool: the page key derived from the key and the file's salt
//     |-- no file yet: the file created while deriving -------------> execute
//     '-- else: the key handed to the requests queued behind -------> open
//   open         request pool: the connection opened with the page key ---> execute
//   execute      a write waits for the owner's earlier writes ------> execute_now
//   execute_now  BEGIN, the schema, the operation, COMMIT or ROLLBACK; a write leads the
//                writes of its key waiting behind it, each in a savepoint of the one
//                transaction (write_group.hpp); after the commit, the steps the operations
//                left for then (a purge's erasure); the owner's next write released and the
//                commit announced
//     |-- change_key, its new key given by its operation -----------> derive_new_key
//     |-- a read whose operation parked: reported, its transaction
//     |   open until the rest of its answer is read (parked_reads.hpp) --> release
//     '-- else -----------------------------------------------------> finish
//   derive_new_key  derivation pool: the new key's page key, for a new salt ---> alone
//   alone        request pool: the change waits to be the only request of its owner let in,
//                the owner's new requests held from now on
//     |-- another change of the owner waits already: refused -------> finish
//     '-- alone, at once or when the last other one is let out -----> replace
//   replace      request pool: the database copied under the new key and put in place of the
//                old file, every connection of the owner closed, its waiters woken --> finish
//
//   run_alone    any thread: a task of its own, let in with no credential nor connection --> alone
//   alone        ... as above, then the task run in place of replace ----------------> finish
//   finish       the connection kept warm or closed, the key wiped, the request let out (the
//                requests held behind a key change let in), `done` run
//   release      finish without `done`: for a parked read, once its answer's rest is read
//
// A failure at any step goes to finish with it; a cancelled request leaves at start, connect or
// derive.
//
// Threads. Everything above runs on the runner's pools, never on the caller's thread:
//  - the request pool runs admissions, openings with a known page key, and the operations;
//  - the derivation pool, smaller, runs key derivations only, so that requests for new owners
//    or with wrong keys (each about 0.4 s of CPU) queue among themselves and cannot hold up
//    requests whose connection is warm. Its queue has a lane per client address (Work::client,
//    WorkerPool): the clients with derivations waiting take turns, so that one that sends wrong
//    keys as fast as it can delays another's first request by about one derivation per thread;
//  - the background pool, one thread of the lowest priority, reads the pieces of backups and
//    exports, and runs the timed chores (the waiters' deadlines, the health check's), so that
//    these need no thread of their own.
// A key that the database refused (wrong_database_key) is refused again at connect, for a few
// seconds, without deriving (KeyFailures).
// Writes to one owner run one at a time, in order of arrival, once their connection is ready:
// the engine admits one writer per file anyway, and queueing here instead of in the engine's
// busy handler (which sleeps in growing steps) keeps commits back to back. The writes waiting
// when a write's turn comes share its transaction and its commit, up to the first one opened
// with another page key (no write runs on a connection keyed with another request's key); each
// is reported once the commit is durable. A commit that changed a row is announced to changes()
// (ChangeNotifier) once it is durable, before the reports; an
// operation that counts commits learns the owner's commit count from before its transaction.
//
// Key changes (Access::Exclusive, the change_key route). Every request of an owner is let in at
// start and let out at its finish; in between it may hold a connection to the owner's file. A
// key change first runs its operation as any request does, which proves the current key and
// gives the new one, so that a request without the key cannot hold the owner's requests up.
// Then, its new page key derived, it asks to be alone: from then until its own finish every new
// request of the owner (a waiting one that reads again included) is held at start, in order of
// arrival, and once the last of those let in before has been let out the change goes on alone.
// So the copy and the replacement of the file (owners.hpp) run with no other request of the
// owner under way, no write among them and no connection of the owner on loan; they end with
// every connection to the old file closed, so that the requests let in afterwards open the new
// file, where a retired key fails as any wrong key does. A connection to the file that is none
// of the runner's (a backup's snapshot until it is copied, also one of quarn backup)
// makes the change refuse (409) and leave the file as it was. A second change of the owner
// asking meanwhile is refused too (409): its key is the one about to be retired. A plugin
// credential cannot change a key (403): the key is the owner's to change. run_alone gives the
// same standing to a task that replaces an owner's files without a connection of its own (the
// installation of a restore).
//
// Parked reads (parked_reads.hpp). A search whose answer is longer than one piece parks: its
// request stays let in, with its connection and its transaction, until the answer's rest has been
// read piece by piece on the request pool, so that a long answer is never held whole and no
// thread waits for its client. A key change or a restore that asks to be alone cuts the owner's
// parked reads off; a read does not park while one waits, and answers whole instead.
//
// Damage (damaged_owners.hpp). A connection that met damage of its file marks the owner at its
// request's finish; from then on a write of the owner that changed a row, and a key change, are
// refused just before their commit, once the operation's reads have proven the key.
//
// Cancellation: a request whose `cancelled` flag is set before its work starts is dropped and
// never reported (the stream was reset or the connection closed); once started it runs to its
// end, since a transaction must end cleanly either way.
//
// Thread-safety: run() may be called from any thread. shutdown() (also run by the destructor)
// waits for the running work and drops the queued work, the held requests included; no `done`
// runs after it.
#pragma once

#include <atomic>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "backup/restore.hpp"
#include "database/change_notifier.hpp"
#include "database/endpoints.hpp"
#include "database/key_failures.hpp"
#include "database/owner_spellings.hpp"
#include "database/owners.hpp"
#include "database/parked_reads.hpp"
#include "database/warm_connections.hpp"
#include "database/worker_pool.hpp"
#include "error.hpp"
#include "mutex.hpp"

namespace quarn::database {

// Whether an endpoint writes. Writers begin IMMEDIATE: a DEFERRED transaction that has read and
// then wants to write gets SQLITE_BUSY at once when another writer holds the lock (the engine
// skips the busy handler to avoid a deadlock), so concurrent writes would fail at random instead
// of waiting.
// Exclusive is a key change (change_key): its transaction only reads, and what it then writes
// it writes alone among the owner's requests (above).
enum class Access { Read, Write, Exclusive };

// The credential of a request: the envelope's, or the database key text of the upload route.
using Credential = std::variant<AuthKey, SecretBuffer>;

class RequestRunner {
 public:
  struct Settings {
    CliOptions options;
    std::filesystem::path db_dir = "./data/db";
    unsigned request_threads = 8;
    unsigned derivation_threads = 2;
    // An idle timeout of zero turns warm connections off: every request derives, opens and
    // closes its own connection.
    WarmConnections::Limits warm{std::chrono::seconds(60), 256};
    // Requests that may wait for an owner's next change at once (ChangeNotifier).
    std::size_t max_waiters = 10000;
    // Owner databases open at once beyond which idle ones are closed before another opens
    // (descriptors.hpp).
    std::size_t max_open_databases = SIZE_MAX;
    // Reads that may keep their transaction open between the pieces of a long answer at once
    // (parked_reads.hpp): each holds an open database.
    std::size_t max_parked_reads = 64;
  };

  using Operation = std::move_only_function<void(Transaction&, const RequestContext&)>;
  // The outcome: null when the operation and the commit succeeded, otherwise what was thrown
  // (an Error, or anything else that escaped).
  using Done = std::move_only_function<void(std::exception_ptr)>;

  struct Work {
    std::string owner;  // the owner's one name (owner_name.hpp), which keys all it has here
    Credential credential;
    Access access = Access::Read;
    bool reads_schema = false;    // the operation gets the owner's schema in its context
    bool counts_commits = false;  // the operation gets the owner's commits_seen in its context
    // A write that shares no transaction with the owner's other writes (write_group.hpp): the
    // backup's, whose snapshot is the file as its own transaction begins.
    bool commits_alone = false;
    Operation operation;
    Done done;
    std::shared_ptr<const std::atomic<bool>> cancelled;  // may be null
    // Where the request came from (transport/client_address.hpp), which names its lane on the
    // derivation pool; empty for work of the server's own, which shares one lane.
    std::string client;
  };

  explicit RequestRunner(Settings settings);
  ~RequestRunner();  // shutdown()

  // Waits for the running work and drops the queued work; afterwards no `done` runs and nothing
  // of a request is held. Then closes the idle connections, each owner's write-ahead log emptied
  // into its file first (WarmConnections::close_all). Idempotent; must not run on a pool thread.
  void shutdown();

  // Queues the request and returns at once; `done` runs on a pool thread.
  void run(Work work);
  // Runs `task` on the request pool: the part of a request that needs no transaction (the pieces
  // of a file going to or coming from the disk). Tasks catch what they can fail with themselves;
  // a task still queued when the runner goes is dropped.
  void post(std::move_only_function<void()> task);
  // The same for the pieces of a backup or an export: on a thread of the lowest scheduling
  // priority, so that reading an owner's whole data as fast as it goes costs the other
  // requests' latency little, and still never waits for ever.
  void post_background(std::move_only_function<void()> task);
  // A short task at `when`, on the background pool's thread (WorkerPool::post_at): the server's
  // timed chores need no thread of their own.
  void post_at(WorkerPool::Clock::time_point when, std::move_only_function<void()> task);

  // Runs `task` on the request pool once no other request of `owner` is let in, holding the
  // owner's new requests until it has run, as a key change runs (above); `done` reports what it
  // threw. For what replaces an owner's files without a connection of its own: the installation
  // of a restore (restore_request.hpp). Refused with `refusal` while a key change of the owner
  // waits to run alone.
  void run_alone(std::string owner, std::move_only_function<void()> task, Done done, Error refusal)
      QUARN_EXCLUDES(owners_lock_);

  // Admits `owner` as a request is admitted (owners.hpp: 403 "Unexpected owner"), and puts its
  // files under its one name (owner_spellings.hpp: 409 "Owner has databases under two
  // spellings").
  void admit(const std::string& owner);
  // Whether admit() would let `owner` past its first check; logs nothing and opens nothing.
  bool admits(const std::string& owner) const noexcept;
  // Where a restore stages and installs an owner's database and files.
  backup::RestoreRoots restore_roots() const;

  const CliOptions& options() const { return settings_.options; }
  // Observability for tests and benchmarks: the cache, and the key derivations run so far.
  const WarmConnections& warm_connections() const { return warm_; }
  // Every write this runner commits that changed a row is announced here, once it is durable.
  ChangeNotifier& changes() { return changes_; }
  std::uint64_t derivations() const { return derivations_run_.load(); }
  // The writes of `owner` waiting for the turn that a write under way holds.
  std::size_t waiting_writes(const std::string& owner) const QUARN_EXCLUDES(writers_lock_);

 private:
  struct Job;
  using JobPtr = std::shared_ptr<Job>;

  // Every WarmConnections::sweep_period(), on the background pool, until it stops.
  void sweep_warm_connections();
  void start(JobPtr job);
  void connect(JobPtr job);
  void lead(JobPtr job);
  // Queues a derivation (derive, derive_new_key) on the derivation pool, in the lane of the
  // request's client, counted in the metrics while it waits for a thread.
  void post_derivation(const Job& job, std::move_only_function<void()> task);
  void derive(JobPtr job);
  void open(JobPtr job);
  // Opens the owner's database with the page key, making room for its descriptors first when
  // the process is short of them (descriptors.hpp): idle connections are closed, the least
  // recently used first. An opening that fails is tried once more when closing made room.
  sql::Connection open_database(const std::string& owner, const PageKey& page_key);
  // Closes idle connections until another database is within max_open_databases and its
  // descriptors are free, or none is idle; whether it closed any.
  bool make_room();
  // These take writers_lock_; the operations and the next write's start run outside it.
  void execute(JobPtr job) QUARN_EXCLUDES(writers_lock_);
  void execute_now(JobPtr job) QUARN_EXCLUDES(writers_lock_);
  // A write's turn: it and the writes it takes along (take_group) run as one group, and the turn
  // passes to the next write waiting.
  void execute_group(JobPtr leader) QUARN_EXCLUDES(writers_lock_);
  // The leader, then the writes waiting behind it that may share its transaction, in order,
  // taken out of the queue: up to the first that may not, at most kMaxGroupWrites in all.
  std::vector<JobPtr> take_group(JobPtr leader) QUARN_EXCLUDES(writers_lock_);
  // Builds the request's context and runs its operation in `tx` on `keyed`: the request's own
  // connection, or that of the group it runs in.
  void run_operation(Job& job, Transaction& tx, KeyedConnection& keyed);
  void derive_new_key(JobPtr job);
  void alone(JobPtr job) QUARN_EXCLUDES(owners_lock_);
  // What a request that is alone does: a key change replaces the file, a task of run_alone runs.
  void run_alone_step(JobPtr job);
  void replace(JobPtr job);
  // A read whose operation parked: reported now, ended when its answer's rest has been read.
  void report_parked(JobPtr job);
  void finish(JobPtr job, std::exception_ptr failure);
  // finish() but the report: the connection kept or closed, the key wiped, the request let out.
  void release(Job& job, std::exception_ptr failure);

  // Lets the request in among its owner's, or holds it behind a key change: false when held.
  bool let_in(const JobPtr& job) QUARN_EXCLUDES(owners_lock_);
  // Lets the request out, and lets in what waited for that: a key change that is now alone, or
  // the requests held behind one that ended.
  void let_out(Job& job) QUARN_EXCLUDES(owners_lock_);

  const Settings settings_;
  const AdmittedOwners admitted_;
  OwnerSpellings spellings_;
  InitializedDatabases initialized_;
  WarmConnections warm_;
  KeyFailures key_failures_;
  std::atomic<std::uint64_t> derivations_run_{0};
  ParkedReads parked_;

  mutable Mutex writers_lock_;
  // The owners with a write under way, each with the writes waiting behind it.
  std::unordered_map<std::string, std::deque<JobPtr>> writers_ QUARN_GUARDED_BY(writers_lock_);

  // The requests of an owner let in: from start to finish, or held behind a key change.
  struct OwnerRequests {
    std::size_t in = 0;
    JobPtr change;       // a key change waiting to be alone
    bool alone = false;  // a key change runs alone
    std::deque<JobPtr> held;
  };
  Mutex owners_lock_;
  std::unordered_map<std::string, OwnerRequests> owners_ QUARN_GUARDED_BY(owners_lock_);

  // Its timed tasks run on background_, declared below: it is not used before the constructor
  // has run, and the pools stop before the notifier goes.
  ChangeNotifier changes_{settings_.max_waiters, background_};

  // Declared last: destroyed first, so no task runs once the members above are gone.
  WorkerPool derivations_;
  WorkerPool requests_;
  WorkerPool background_{1, 19, "background"};
};

}  // namespace quarn::database
